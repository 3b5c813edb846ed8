// The versions manifest over arbitrary bytes: reading never crashes, and a minimum is only ever
// read from a body that is one JSON document as a whole (no NUL byte, no byte-order mark).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/version_floor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto minimum = qm::app::manifest_minimum(body);
    if (minimum) {
        if (body.find('\0') != std::string_view::npos || body.starts_with("\xEF\xBB\xBF"))
            std::abort();
        (void)qm::app::is_version_older(qm::app::kAppVersion, *minimum);
    }
    return 0;
}

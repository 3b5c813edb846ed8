// The run marker's "emitted" lines come from a file anyone could have written.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "publish/atomic.hpp"
#include "publish/atomic_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::set<qm::EmittedFile> files;
    qm::read_emitted_digests(text, files);
    for (const auto& file : files) {
        // An entry never reaches past its own line, and every digest word is non-empty.
        if (file.sha256.empty() || file.sha256.find('\n') != std::string_view::npos ||
            file.name.find('\n') != std::string_view::npos) {
            __builtin_trap();
        }
    }
    return 0;
}

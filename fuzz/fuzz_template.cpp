// The template reader over arbitrary bytes, and the manifest and schema readers over the same
// bytes taken as one member. Every input must end in contents or one error, never a crash, a
// hang or unbounded memory.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "read/manifest.hpp"
#include "read/template_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);

    const auto contents = qm::read_template(bytes);
    if (contents) {
        for (std::size_t i = 1; i < contents->fields.size(); ++i) {
            if (!(contents->fields[i - 1].path < contents->fields[i].path)) std::abort();
        }
        if (contents->records.size() > 1 || contents->limitations.size() != 4 ||
            contents->notes.size() < 4)
            std::abort();
    } else if (contents.error().text().empty()) {
        std::abort();
    }

    const auto manifest = qm::read_manifest(bytes);
    if (!manifest && manifest.error().text().empty()) std::abort();
    const auto fields = qm::read_xsd_fields(bytes);
    if (!fields && fields.error().text().empty()) std::abort();
    return 0;
}

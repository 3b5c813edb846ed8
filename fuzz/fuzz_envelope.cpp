// Base64 text and attachment envelopes from arbitrary bytes: the input is tried both as base64
// text and as envelope bytes; a decoded envelope's name must come back clean.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>

#include "read/attachments.hpp"

namespace {

void check_envelope(std::span<const std::uint8_t> bytes) {
    const auto outcome = qm::parse_attachment_envelope(bytes);
    if (const auto* decoded = std::get_if<qm::DecodedAttachment>(&outcome)) {
        // A decoded name is non-empty, already clean and never a path.
        if (decoded->file_name.empty() ||
            qm::sanitize_file_name(decoded->file_name) != decoded->file_name ||
            decoded->file_name.find_first_of("/\\") != std::string_view::npos ||
            decoded->data.size() > bytes.size()) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_envelope(bytes);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = qm::decode_base64(text)) {
        if (decoded->size() > size) std::abort();
        check_envelope(*decoded);
    }
    (void)qm::sanitize_file_name(text);
    return 0;
}

/*
 * Builds an estate tool error's text: a read or write failure puts the unreadable wording first,
 * and an invalid input places the not-valid wording between path and message.
 */
#include "artefact/tool_error.hpp"

#include "base/text.hpp"

namespace qm {

std::string tool_error_text(bool not_valid, std::string_view unreadable,
                            std::string_view not_valid_words, const std::filesystem::path& path,
                            const std::string& message) {
    std::string out;
    if (!not_valid) out += unreadable;
    out += path_text(path);
    out += not_valid ? not_valid_words : std::string_view(": ");
    out += message;
    return out;
}

}  // namespace qm

/*
 * Rejects a NUL byte or leading byte-order mark itself, then hands the text to nlohmann's parser
 * with exceptions off.
 */
#include "core/whole_json.hpp"

#include <utility>

namespace qm::app {

nlohmann::json parse_whole_json(std::string_view text, nlohmann::json::parser_callback_t callback) {
    if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    // With exceptions off, malformed text or anything but white space after the value comes back
    // as a discarded value instead of throwing.
    return nlohmann::json::parse(text.begin(), text.end(), std::move(callback),
                                 /*allow_exceptions=*/false);
}

}  // namespace qm::app

// Reading a whole input as one JSON document, for every JSON text the shell reads (the versions
// manifest, its own run report).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace qm::app {

// `text` as one JSON value with nothing but white space after it, or a discarded value when it is
// not. A NUL byte anywhere and a leading byte-order mark make the text unreadable: the parser on
// its own takes a NUL for the end of the input and passes over the mark, so that bytes the
// document does not account for would go unnoticed. `callback` is handed to the parser.
nlohmann::json parse_whole_json(std::string_view text,
                                nlohmann::json::parser_callback_t callback = nullptr);

}  // namespace qm::app

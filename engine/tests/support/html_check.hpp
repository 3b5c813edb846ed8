// Pages checked by an independent HTML parser: Python's html5lib in strict mode.
#pragma once

#include <string>

namespace qm::test {

// Parses `html` with html5lib in strict mode (any parse error fails) and prints `expression`
// over the document element `v` (tag names without namespace); `text(e)` is the text of an
// element and its descendants. Returns the output, or a failure message.
std::string python_html(const std::string& html, const std::string& expression);

}  // namespace qm::test

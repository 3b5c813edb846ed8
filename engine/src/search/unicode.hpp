// The Unicode services of the estate search, from ICU.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Full Unicode default lower-casing of UTF-8 text (root locale): multi-character results (U+0130
// becomes "i" and U+0307) and the final-sigma rule. Ill-formed input bytes pass through unchanged.
std::string lower_case(std::string_view text);

// The form in which the search compares a term with a value: lower_case, then every final sigma
// (U+03C2) written as small sigma (U+03C3). The final-sigma rule lowers a capital sigma by what
// follows it, so a term ending in one ("ΑΣ") would otherwise miss the same letters inside a word
// ("ΑΣΑ"); folded, the two sigmas are one letter on both sides.
std::string search_form(std::string_view text);

// `text` in double quotation marks for a plain-text note: backslash, quotation mark, TAB, CR, LF
// and NUL as \\, \", \t, \r, \n and \0; combining marks (Grapheme_Extend) and characters that do
// not print (controls, format characters, line and paragraph separators, space separators other
// than U+0020, private use, unassigned) as \u{hex}; everything else unchanged.
std::string quoted_text(std::string_view text);

}  // namespace qm

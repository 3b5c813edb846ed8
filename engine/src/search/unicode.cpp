#include "search/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

#include "base/text.hpp"

namespace qm {

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// One case map per thread, for the root locale: no language-specific rules apply.
UCaseMap* root_case_map() {
    thread_local const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* opened = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
        return std::unique_ptr<UCaseMap, CaseMapCloser>(U_SUCCESS(status) ? opened : nullptr);
    }();
    return map.get();
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string lower_case(std::string_view text) {
    // ASCII text lowers byte by byte exactly as the full mapping does, without ICU.
    if (is_ascii(text)) return ascii_lower(text);
    UCaseMap* map = root_case_map();
    if (map == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX / 3))
        return ascii_lower(text);
    // A lower-cased character takes at most three times the bytes of its capital (U+023A, two
    // bytes, lowers to U+2C65, three bytes; U+0130, two bytes, to "i" and U+0307, three bytes).
    std::string out(text.size() * 3 / 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length =
            ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) break;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return ascii_lower(text);
}

std::string search_form(std::string_view text) {
    std::string out = lower_case(text);
    // Both sigmas take two bytes in UTF-8 (CF 82 and CF 83). 0xCF is never a continuation byte,
    // so every CF 82 is a final sigma, and the fold rewrites its second byte in place.
    for (std::size_t at = out.find("\xCF\x82"); at != std::string::npos;
         at = out.find("\xCF\x82", at + 2))
        out[at + 1] = '\x83';
    return out;
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = utf8_sequence_length(text, pos);
        if (length == 0) {  // not UTF-8: shown as U+FFFD, like any path written as text
            append_utf8(out, kReplacementChar);
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        switch (c) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case 0: out += "\\0"; continue;
        default: break;
        }
        const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
        const bool hidden = category == U_CONTROL_CHAR || category == U_FORMAT_CHAR ||
                            category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR ||
                            (category == U_SPACE_SEPARATOR && c != ' ') ||
                            category == U_PRIVATE_USE_CHAR || category == U_UNASSIGNED ||
                            category == U_SURROGATE;
        if (hidden || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
            append_code_point_escape(out, c);
            continue;
        }
        out.append(text.substr(start, pos - start));
    }
    out += '"';
    return out;
}

}  // namespace qm

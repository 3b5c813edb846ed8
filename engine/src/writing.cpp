/*
 * Encodes text as JSON strings and arrays, CSV cells and rows, and HTML. Each public function
 * first passes its input through well_formed, so ill-formed UTF-8 comes out as its lossy
 * replacement rather than as raw bytes. csv_cell puts a single quote before some leading
 * characters, while csv_row only quotes where needed and adds no prefix.
 */
#include "writing.hpp"

#include "text.hpp"

namespace qm {
namespace {

// Valid UTF-8 is used as it stands; anything else is replaced by its lossy conversion, held in
// `storage`. Every function below then works on well-formed text only, where a byte below 0x80
// is always a whole code point and never part of a longer sequence.
std::string_view well_formed(std::string_view text, std::string& storage) {
    if (is_valid_utf8(text)) return text;
    storage = lossy_utf8(text);
    return storage;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_json_escaped(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        // A byte below 0x80 is already its code point. Either way, start..pos spans the code
        // point's original bytes, which are copied at the end when no escape is needed.
        char32_t c = byte;
        const std::size_t start = pos;
        if (byte < 0x80) {
            ++pos;
        } else {
            // Advances pos past the whole multibyte sequence; well_formed guarantees that one
            // exists.
            c = next_code_point(text, pos);
        }
        switch (c) {
        // continue skips the generic branch below, because the short escape has already been
        // appended.
        case U'\t': out += "\\t"; continue;
        case U'\n': out += "\\n"; continue;
        case U'\r': out += "\\r"; continue;
        case U'"': out += "\\\""; continue;
        case U'\\': out += "\\\\"; continue;
        default: break;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            out += "\\u00";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
        } else {
            // Every other code point, non-ASCII included, is copied as its original UTF-8 bytes
            // rather than escaped.
            out.append(text.substr(start, pos - start));
        }
    }
}

bool needs_csv_quotes(std::string_view text) {
    return text.find_first_of(",\"\n\r") != std::string_view::npos;
}

void append_csv_quoted(std::string& out, std::string_view text) {
    if (!needs_csv_quotes(text)) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        // An embedded quote is doubled: a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

template <typename Range>
std::string json_string_array_of(const Range& items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        // Items are separated by a comma and a space.
        if (!first) out += ", ";
        first = false;
        out += json_string(item);
    }
    out += ']';
    return out;
}

template <typename Range>
std::string csv_row_of(const Range& cells) {
    std::string out;
    // One buffer is reused for all cells; each view is consumed by append_csv_quoted before the
    // next well_formed call can overwrite it.
    std::string storage;
    bool first = true;
    for (const auto& cell : cells) {
        if (!first) out += ',';
        first = false;
        append_csv_quoted(out, well_formed(cell, storage));
    }
    out += '\n';
    return out;
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string storage;
    const std::string_view safe = well_formed(text, storage);
    std::string out;
    out.reserve(safe.size() + 2);
    out += '"';
    append_json_escaped(out, safe);
    out += '"';
    return out;
}

std::string json_string_array(std::span<const std::string> items) { return json_string_array_of(items); }

std::string json_string_array(std::initializer_list<std::string_view> items) { return json_string_array_of(items); }

std::string json_opt_number(std::optional<std::uint32_t> value) {
    return value ? decimal(*value) : std::string("null");
}

std::string csv_cell(std::string_view text) {
    std::string storage;
    const std::string_view safe = well_formed(text, storage);
    std::string out;
    if (!safe.empty()) {
        const char first = safe.front();
        // For example, "=1+2" becomes "'=1+2" and "-5" becomes "'-5".
        if (first == '\t' || first == '\r' || first == '+' || first == '-' || first == '=' || first == '@') {
            out += '\'';
        }
    }
    out += safe;
    // The check runs on the prefixed text: a leading tab gets a quote mark but no quoting, while a
    // leading CR gets both.
    if (!needs_csv_quotes(out)) return out;
    std::string quoted;
    append_csv_quoted(quoted, out);
    return quoted;
}

std::string csv_row(std::span<const std::string> cells) { return csv_row_of(cells); }

std::string csv_row(std::initializer_list<std::string_view> cells) { return csv_row_of(cells); }

std::string html_escape(std::string_view text) {
    std::string storage;
    const std::string_view safe = well_formed(text, storage);
    std::string out;
    out.reserve(safe.size());
    // Works byte by byte. Bytes of multibyte sequences are at or above 0x80, so they never match a
    // case.
    for (const char c : safe) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&#39;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
    return out;
}

}  // namespace qm

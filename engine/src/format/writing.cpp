/*
 * Escapes and quotes text for the JSON, CSV and HTML writers, first passing each input through
 * well_formed so that every scan below sees valid UTF-8 only. JSON escaping goes through
 * append_json_escaped, which copies untouched runs in one append and stops only at bytes that
 * kJsonAttention marks. json_string, the JsonLines members and the array helpers all reach it
 * through append_json_string. write_json_string instead feeds a TextSink piece by piece and calls
 * its checkpoint after each piece. CSV cells and rows share needs_csv_quotes, and only
 * append_csv_cell adds the formula guard.
 */
#include "format/writing.hpp"

#include <array>

#include "base/text.hpp"

namespace qm {
namespace {

// Valid UTF-8 is used as it stands; anything else is replaced by its lossy conversion, held in
// `storage`. Every function below then works on well-formed text only, where a byte below 0x80
// is always a whole code point and never part of a longer sequence.
std::string_view well_formed(std::string_view text, std::string& storage) {
    // Valid input comes back as the same view with no copy, and `storage` is left untouched; the
    // caller must keep `storage` alive as long as the returned view.
    if (is_valid_utf8(text)) return text;
    storage = lossy_utf8(text);
    return storage;
}

// Copies runs of bytes that need no escape in one go. In well-formed UTF-8 the C1 controls
// U+0080..U+009F are exactly the pairs C2 80..C2 9F, and every other escaped code point is one
// ASCII byte.
// The bytes that may start an escape: the controls, quote, backslash, DEL and the lead byte C2.
constexpr std::array<bool, 256> kJsonAttention = [] {
    std::array<bool, 256> table{};
    for (unsigned b = 0; b < 0x20; ++b) table[b] = true;
    table['"'] = table['\\'] = table[0x7F] = table[0xC2] = true;
    return table;
}();

void append_json_escaped(std::string& out, std::string_view text) {
    std::size_t run_start = 0;
    std::size_t i = 0;
    // Copies the bytes from run_start up to i unchanged. It runs before each escape and once more
    // at the end, so no byte is dropped.
    const auto flush = [&] { out.append(text.substr(run_start, i - run_start)); };
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!kJsonAttention[byte]) {
            ++i;
            continue;
        }
        std::string_view escape;
        char32_t code = 0;
        std::size_t width = 1;
        if (byte == '\t') {
            escape = "\\t";
        } else if (byte == '\n') {
            escape = "\\n";
        } else if (byte == '\r') {
            escape = "\\r";
        } else if (byte == '"') {
            escape = "\\\"";
        } else if (byte == '\\') {
            escape = "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            code = byte;
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            code = static_cast<unsigned char>(text[i + 1]);
            width = 2;
        } else {
            // C2 followed by A0..BF is a Latin-1 character such as U+00A0 and stays in the run.
            // Its continuation byte is unmarked in the table, so the scan passes over it.
            ++i;
            continue;
        }
        flush();
        if (!escape.empty()) {
            out += escape;
        } else {
            out += "\\u00";
            out += kHexLower[code >> 4];
            out += kHexLower[code & 0xF];
        }
        // A width of 2 skips both bytes of a C1 pair, so its continuation byte is not copied by
        // the next flush.
        i += width;
        run_start = i;
    }
    flush();
}

bool needs_csv_quotes(std::string_view text) {
    // One pass over the bytes (a four-character find_first_of searches the set once per byte).
    for (const char c : text) {
        // Plain byte comparison is enough, because these ASCII bytes never occur inside a
        // multi-byte UTF-8 sequence.
        if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
    }
    return false;
}

void append_csv_quoted(std::string& out, std::string_view text) {
    if (!needs_csv_quotes(text)) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        // Each quote is doubled inside the quotes, so a"b is written as "a""b".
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
    // One buffer serves all cells; a view into it is used at once, before the next invalid cell
    // overwrites it.
    std::string storage;
    bool first = true;
    for (const auto& cell : cells) {
        if (!first) out += ',';
        first = false;
        append_csv_quoted(out, well_formed(cell, storage));
    }
    // One empty cell is written quoted: as an empty line, CSV readers would skip the row.
    if (std::size(cells) == 1 && out.empty()) out += "\"\"";
    out += '\n';
    return out;
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out;
    // Reserves room for the text and its two quotes; escapes may still grow the string past this.
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    std::string storage;
    const std::string_view safe = well_formed(text, storage);
    out += '"';
    append_json_escaped(out, safe);
    out += '"';
}

void write_json_string(TextSink& sink, std::string_view text) {
    sink.text() += '"';
    // Each piece is escaped on its own, and a checkpoint may hand the text collected so far to the
    // sink's consumer and clear it, so the opening quote can leave in the first handed-on piece.
    for_each_text_piece(text, TextSink::kTextPieceBytes, [&sink](std::string_view piece) {
        std::string storage;
        append_json_escaped(sink.text(), well_formed(piece, storage));
        sink.checkpoint();
    });
    sink.text() += '"';
}

void write_json_string_member(TextSink& sink, std::size_t indent, std::string_view key,
                              std::string_view value, bool last) {
    append_json_key(sink.text(), indent, key);
    write_json_string(sink, value);
    sink.text() += last ? "\n" : ",\n";
}

void append_json_key(std::string& out, std::size_t indent, std::string_view key) {
    out.append(indent, ' ');
    append_json_string(out, key);
    out += ": ";
}

void append_json_member(std::string& out, std::size_t indent, std::string_view key,
                        std::string_view value, bool last) {
    append_json_key(out, indent, key);
    out += value;
    if (!last) out += ',';
    out += '\n';
}

void JsonLines::string_member(int indent, std::string_view name, std::string_view value,
                              bool last) {
    key(indent, name);
    append_json_string(out_, value);
    end(last);
}

void JsonLines::number_member(int indent, std::string_view name, std::uint64_t value, bool last) {
    key(indent, name);
    append_decimal(out_, value);
    end(last);
}

std::string json_string_array(std::span<const std::string> items) {
    return json_string_array_of(items);
}

std::string json_string_array(std::initializer_list<std::string_view> items) {
    return json_string_array_of(items);
}

std::string json_opt_number(std::optional<std::uint32_t> value) {
    // An absent value gives the bare JSON literal null, not a quoted string.
    return value ? decimal(*value) : std::string("null");
}

std::string csv_cell(std::string_view text) {
    std::string out;
    append_csv_cell(out, text);
    return out;
}

void append_csv_cell(std::string& out, std::string_view text) {
    std::string storage;
    const std::string_view safe = well_formed(text, storage);
    // The guard depends only on the first byte of the cleaned text: "=SUM(A1)" is written as
    // '=SUM(A1), and an empty text gets no guard.
    bool guard = false;
    if (!safe.empty()) {
        const char first = safe.front();
        guard = first == '\t' || first == '\r' || first == '+' || first == '-' || first == '=' ||
                first == '@';
    }
    // The apostrophe never needs quoting, so the text alone decides whether the cell is quoted.
    const bool quoted = needs_csv_quotes(safe);
    // The apostrophe goes after the opening quote so that it is part of the cell's value: "-1,5"
    // is written as "'-1,5".
    if (quoted) out += '"';
    if (guard) out += '\'';
    if (quoted) {
        for (const char c : safe) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    } else {
        out += safe;
    }
}

std::string csv_row(std::span<const std::string> cells) { return csv_row_of(cells); }

std::string csv_row(std::initializer_list<std::string_view> cells) { return csv_row_of(cells); }

std::string html_escape(std::string_view text, Apostrophe apostrophe) {
    std::string out;
    out.reserve(text.size());
    append_html_escaped(out, text, apostrophe);
    return out;
}

void append_html_escaped(std::string& out, std::string_view text, Apostrophe apostrophe) {
    std::string storage;
    const std::string_view safe = well_formed(text, storage);
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < safe.size(); ++i) {
        std::string_view entity;
        switch (safe[i]) {
        case '"': entity = "&quot;"; break;
        case '&': entity = "&amp;"; break;
        case '\'':
            // With Kept the apostrophe simply stays in the current run and is copied with it.
            if (apostrophe == Apostrophe::Kept) continue;
            entity = "&#39;";
            break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        default: continue;
        }
        // Copies the unescaped bytes since the previous entity, then the entity replaces the
        // current byte.
        out.append(safe.substr(run_start, i - run_start));
        out += entity;
        run_start = i + 1;
    }
    // The tail after the last escaped byte, or the whole text when nothing needed escaping.
    out.append(safe.substr(run_start));
}

std::string json_opt_string(const std::optional<std::string>& text) {
    return text ? json_string(*text) : std::string("null");
}

std::string json_opt_string(const std::optional<std::string_view>& text) {
    return text ? json_string(*text) : std::string("null");
}

}  // namespace qm

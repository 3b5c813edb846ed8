// The only places where text is escaped or quoted for the CSV, JSON and HTML files that the engine
// and the estate tools write, so that every file escapes the same characters in the same way.
// Input that is not valid UTF-8 (a Linux file name, say) is written with each ill-formed part as
// U+FFFD, so the output is always valid UTF-8. None of these can fail.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// A JSON string literal: quotes around the text, with TAB, LF, CR, quote and backslash as their
// two-character escapes, every other code point of U+0000..U+001F and U+007F..U+009F as \u00xx
// (lower-case hex), everything else (solidus, U+2028 included) as raw UTF-8.
std::string json_string(std::string_view text);
// The same, appended to `out` (for writers that assemble a large file in one buffer).
void append_json_string(std::string& out, std::string_view text);

// "[" + the json_string of each item, joined by ", ", + "]" on one line; "[]" when empty.
std::string json_string_array(std::span<const std::string> items);
std::string json_string_array(std::initializer_list<std::string_view> items);

// Decimal digits, or "null" when absent.
std::string json_opt_number(std::optional<std::uint32_t> value);

// The json_string of the text, or "null" when absent.
std::string json_opt_string(const std::optional<std::string>& text);
std::string json_opt_string(const std::optional<std::string_view>& text);

// For JSON written one member per line: `indent` spaces, the key as a JSON string and ": ",
// ready for a value.
void append_json_key(std::string& out, std::size_t indent, std::string_view key);
// A whole member line: the key as above, `value` (already JSON), a comma unless `last`, a line
// feed.
void append_json_member(std::string& out, std::size_t indent, std::string_view key,
                        std::string_view value, bool last = false);

// "true" or "false".
constexpr std::string_view json_bool(bool value) { return value ? "true" : "false"; }

// A JSON document written by hand one member per line, the layout of every estate tool's document:
// each line indented by the caller, a comma after every member and element but the last of its
// object or array (the caller says which is last), LF line ends.
class JsonLines {
public:
    std::string& text() { return out_; }
    std::string take() { return std::move(out_); }

    // `"name": ` at `indent`, ready for a value.
    void key(int indent, std::string_view name) {
        append_json_key(out_, static_cast<std::size_t>(indent), name);
    }
    // A member with a value already written as JSON.
    void member(int indent, std::string_view name, std::string_view value, bool last = false) {
        append_json_member(out_, static_cast<std::size_t>(indent), name, value, last);
    }
    // A member whose value is the text as a JSON string.
    void string_member(int indent, std::string_view name, std::string_view value,
                       bool last = false);
    // A member whose value is the number in decimal.
    void number_member(int indent, std::string_view name, std::uint64_t value, bool last = false);
    // A member whose value opens with "[" or "{"; its elements follow on lines of their own.
    void open(int indent, std::string_view name, char bracket) {
        key(indent, name);
        out_ += bracket;
        out_ += '\n';
    }
    // A line of its own: "{", "}", "]" or an element already written as JSON.
    void line(int indent, std::string_view text, bool last = false) {
        out_.append(static_cast<std::size_t>(indent), ' ');
        out_ += text;
        end(last);
    }
    // The comma (unless `last`) and the line feed that close a line.
    void end(bool last) {
        if (!last) out_ += ',';
        out_ += '\n';
    }

    // The member `name` holding an array of texts: one JSON string per line at `indent` + 2, and
    // "]" at `indent`; an empty array is its opening line followed by its closing line.
    void string_array(int indent, std::string_view name, std::span<const std::string> items,
                      bool last = false) {
        open(indent, name, '[');
        for (std::size_t i = 0; i < items.size(); ++i)
            line(indent + 2, json_string(items[i]), i + 1 == items.size());
        line(indent, "]", last);
    }
    // The member `name` holding an array with one object per item: "{" and "}" at `indent` + 2,
    // the members that `members(*this, item)` writes (at `indent` + 4), and "]" at `indent`; an
    // empty array is its opening line followed by its closing line.
    template <typename Items, typename Members>
    void object_array(int indent, std::string_view name, const Items& items, Members members,
                      bool last = false) {
        open(indent, name, '[');
        std::size_t left = items.size();
        for (const auto& item : items) {
            line(indent + 2, "{", true);
            members(*this, item);
            line(indent + 2, "}", --left == 0);
        }
        line(indent, "]", last);
    }

private:
    std::string out_;
};

// One CSV cell: an apostrophe in front when the text begins with TAB, CR, "+", "-", "=" or "@"
// (so that spreadsheets do not run it as a formula), then quoted (quotes doubled) when it holds
// a comma, quote, LF or CR.
std::string csv_cell(std::string_view text);
void append_csv_cell(std::string& out, std::string_view text);

// One CSV row: each cell quoted as csv_cell quotes (no formula guard), joined by ",", then LF. A
// row of one empty cell is written as two quote characters, so that it is not an empty line.
std::string csv_row(std::span<const std::string> cells);
std::string csv_row(std::initializer_list<std::string_view> cells);

// Whether html_escape writes the apostrophe as "&#39;". Every page escapes it, except the
// integrity page, whose texts never stand in an attribute and which has always kept it as written.
enum class Apostrophe : bool { Escaped, Kept };

// The text with quote, ampersand, apostrophe, less-than and greater-than as "&quot;", "&amp;",
// "&#39;", "&lt;" and "&gt;" (the apostrophe unchanged with Apostrophe::Kept); everything else
// unchanged.
std::string html_escape(std::string_view text, Apostrophe apostrophe = Apostrophe::Escaped);
void append_html_escaped(std::string& out, std::string_view text,
                         Apostrophe apostrophe = Apostrophe::Escaped);

// A long text written in pieces. Writers append to `text()`; between entries they call
// `checkpoint()`, which hands the text collected so far to the sink's `pass_on` (when it has one)
// once it holds `piece_bytes` or more, and clears it; `finish()` hands on what is left. Without a
// `pass_on` the whole text simply collects in `text()`.
class TextSink {
public:
    static constexpr std::size_t kTextPieceBytes = std::size_t{1} << 20;

    TextSink() = default;
    explicit TextSink(std::function<void(std::string_view)> pass_on,
                      std::size_t piece_bytes = kTextPieceBytes)
        : pass_on_(std::move(pass_on)), piece_bytes_(piece_bytes) {}

    std::string& text() { return text_; }
    void checkpoint() {
        if (pass_on_ && text_.size() >= piece_bytes_) hand_on();
    }
    void finish() {
        if (pass_on_ && !text_.empty()) hand_on();
    }

private:
    void hand_on() {
        pass_on_(text_);
        text_.clear();
    }

    std::function<void(std::string_view)> pass_on_;
    std::size_t piece_bytes_ = kTextPieceBytes;
    std::string text_;
};

// The json_string of `text` added to the sink's text in pieces, the sink's checkpoint after each,
// so that a text of any length is never held escaped whole.
void write_json_string(TextSink& sink, std::string_view text);
// A member line laid out as JsonLines::string_member lays it out, its value written so.
void write_json_string_member(TextSink& sink, std::size_t indent, std::string_view key,
                              std::string_view value, bool last = false);

}  // namespace qm

/*
 * Builds the per-source HTML page in one buffer. render_source_html sizes the buffer from an
 * estimate, then writes the fixed head, the solution line, and one table per record. Each value
 * cell goes through append_value_cell, which picks in turn the "(empty)" marker, the base64
 * placeholder (from the cache or by decoding), a humanized date-and-time from humanize_datetime,
 * or the escaped text. A form without records gets its field catalogue instead, and any XSL views
 * follow as escaped text inside collapsible blocks. The returning overload only wraps the buffer
 * overload.
 */
#include "export/export_html.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"
#include "format/writing.hpp"

namespace qm {
namespace {

constexpr std::size_t kMinuteFormLength = 16;  // YYYY-MM-DDTHH:MM
constexpr std::size_t kSecondFormLength = 19;  // YYYY-MM-DDTHH:MM:SS

constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December",
};

// The unsigned value of exactly 2 or 4 ASCII digits; nothing for any other character.
std::optional<std::uint32_t> parse_digits(std::string_view text) {
    // Only the 2- and 4-digit widths occur in the date format, so the result is at most 9999 and
    // cannot overflow.
    if (text.size() != 2 && text.size() != 4) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

// Expects value below 100; callers pass only range-checked hour, minute and second, so each digit
// stays within '0'-'9'.
void append_two_digits(std::string& out, std::uint32_t value) {
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>QuillmarkEngine \xE2\x80\x94 recovered form</title>\n"
    "<style>\n"
    "body{font-family:-apple-system,Segoe UI,Arial,sans-serif;margin:2rem;color:#1a1a1a;}\n"
    "h1{font-size:1.3rem;} h2{font-size:1.05rem;margin-top:1.5rem;}\n"
    "table{border-collapse:collapse;margin:0.5rem 0 1.5rem;width:100%;max-width:760px;}\n"
    "th,td{border:1px solid #ccc;padding:6px 10px;text-align:left;vertical-align:top;}\n"
    "th{background:#f4f4f4;width:40%;font-weight:600;}\n"
    ".meta{color:#555;font-size:0.9rem;} .empty{color:#999;font-style:italic;}\n"
    "details{margin:0.5rem 0;} "
    "pre{background:#f7f7f7;padding:10px;overflow:auto;max-height:20rem;}\n"
    "</style>\n</head>\n<body>\n"
    "<h1>Recovered InfoPath form</h1>\n"
    "<p class=\"meta\">Wrenfolded by QuillmarkEngine \xE2\x80\x94 independent software, not "
    "affiliated with Microsoft Corporation.</p>\n";

constexpr std::string_view kViewsNote =
    "<p class=\"meta\">The template's XSL view transforms are preserved below verbatim. Complex "
    "XSL (conditional formatting, script, managed-code behaviours) is not executed by this tool; "
    "the data table above is the faithful recovery.</p>\n";

void append_value_cell(std::string& out, const BinaryValueCache* cache, std::size_t record,
                       std::size_t leaf, std::string_view value) {
    // Only a truly empty value gets the marker; a value of white space alone falls through and is
    // escaped as it stands. Base64 is tested before dates, though no base64-looking value can
    // match the fixed date layout anyway.
    if (value.empty()) {
        out += "<span class=\"empty\">(empty)</span>";
    } else if (looks_like_base64(value)) {
        append_html_escaped(
            out, binary_value_placeholder(value, binary_value_result(cache, record, leaf, value)));
    } else if (const auto readable = humanize_datetime(value)) {
        append_html_escaped(out, *readable);
    } else {
        append_html_escaped(out, value);
    }
}

}  // namespace

std::optional<std::string> humanize_datetime(std::string_view value) {
    // Trimming is attempted only on valid UTF-8; other input keeps its bytes, and the ASCII loop
    // below rejects it. Example: " 2024-03-05T09:07 " trims to 16 characters and goes on.
    const std::string_view text = is_valid_utf8(value) ? trim_white_space(value) : value;
    if (text.size() != kMinuteFormLength && text.size() != kSecondFormLength) return std::nullopt;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    const bool with_seconds = text.size() == kSecondFormLength;
    // Fixed offsets: '-' at 4 and 7, 'T' at 10, ':' at 13 and, with seconds, at 16; every other
    // position must parse as digits below.
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':') return std::nullopt;
    if (with_seconds && text[16] != ':') return std::nullopt;

    const auto year = parse_digits(text.substr(0, 4));
    const auto month = parse_digits(text.substr(5, 2));
    const auto day = parse_digits(text.substr(8, 2));
    const auto hour = parse_digits(text.substr(11, 2));
    const auto minute = parse_digits(text.substr(14, 2));
    // A missing seconds field counts as 0 so the range check passes; it is never printed.
    const auto second =
        with_seconds ? parse_digits(text.substr(17, 2)) : std::optional<std::uint32_t>(0);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Day 31 is accepted for every month, so "2024-02-31T10:00" is shown as "31 February 2024 at
    // 10:00".
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }

    // decimal drops leading zeros, so day "05" prints as 5 and year "0999" as 999, while the time
    // keeps two digits: "2024-03-05T09:07:30" gives "5 March 2024 at 09:07:30".
    std::string out = decimal(*day);
    out += ' ';
    out += kMonthNames[*month - 1];
    out += ' ';
    out += decimal(*year);
    out += " at ";
    append_two_digits(out, *hour);
    out += ':';
    append_two_digits(out, *minute);
    if (with_seconds) {
        out += ':';
        append_two_digits(out, *second);
    }
    return out;
}

std::string render_source_html(const FormContents& contents, const BinaryValueCache* cache) {
    std::string out;
    render_source_html(contents, cache, out);
    return out;
}

void render_source_html(const FormContents& contents, const BinaryValueCache* cache,
                        std::string& out) {
    // A guess of 32 bytes of markup per entry and 64 per view plus the head and 1024 spare;
    // catalogue rows are not counted, so a template-only page may still grow the buffer.
    std::size_t estimate = kPageHead.size() + 1024;
    for (const auto& record : contents.records) {
        for (const auto& entry : record) estimate += entry.path.size() + entry.value.size() + 32;
    }
    for (const auto& view : contents.views) estimate += view.name.size() + view.xsl.size() + 64;
    out.clear();
    out.reserve(estimate);
    out += kPageHead;
    if (contents.solution_name) {
        out += "<p class=\"meta\"><strong>Solution:</strong> ";
        append_html_escaped(out, *contents.solution_name);
        if (contents.solution_version) {
            out += " (version ";
            append_html_escaped(out, *contents.solution_version);
            out += ')';
        }
        out += "</p>\n";
    }
    // With no records the catalogue table takes the place of the record tables; with records the
    // catalogue is left out.
    if (!contents.records.empty()) {
        for (std::size_t k = 0; k < contents.records.size(); ++k) {
            const auto& record = contents.records[k];
            out += "<h2>Record ";
            // Headings number records from 1, while cache lookups use the 0-based k.
            out += decimal(static_cast<std::uint64_t>(k) + 1);
            out += "</h2>\n<table>\n<tr><th>Field</th><th>Value</th></tr>\n";
            for (std::size_t j = 0; j < record.size(); ++j) {
                out += "<tr><td>";
                append_html_escaped(out, record[j].path);
                out += "</td><td>";
                append_value_cell(out, cache, k, j, record[j].value);
                out += "</td></tr>\n";
            }
            out += "</table>\n";
        }
    } else {
        out +=
            "<p class=\"empty\">No filled-in records were present (template "
            "only). Field catalogue:</p>\n";
        out += "<table>\n<tr><th>Field</th><th>Type</th></tr>\n";
        for (const auto& field : contents.fields) {
            out += "<tr><td>";
            append_html_escaped(out, field.path);
            out += "</td><td>";
            append_html_escaped(out, field.type);
            out += "</td></tr>\n";
        }
        out += "</table>\n";
    }
    // The views section and its note appear only when the template carried at least one view.
    if (!contents.views.empty()) {
        out += "<h2>Original template views (";
        out += decimal(static_cast<std::uint64_t>(contents.views.size()));
        out += ")</h2>\n";
        out += kViewsNote;
        for (const auto& view : contents.views) {
            out += "<details><summary>";
            append_html_escaped(out, view.name);
            out += "</summary>\n<pre>";
            append_html_escaped(out, view.xsl);
            out += "</pre>\n</details>\n";
        }
    }
    out += "</body>\n</html>\n";
}

}  // namespace qm

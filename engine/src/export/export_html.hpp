// The per-source HTML page ("<stem>.html") and the readable form of date-and-time values that the
// page and the record PDF show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "export/export_data.hpp"
#include "model/contents.hpp"

namespace qm {

// A value of the form YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (white space around it allowed;
// no zone, fraction, lower-case "t" or space for the "T") as "5 March 2024 at 09:07" or
// "5 March 2024 at 09:07:30". Month 1-12, day 1-31 whatever the month, hour 0-23, minute and
// second 0-59; the year is not checked. Nothing for any other value.
std::optional<std::string> humanize_datetime(std::string_view value);

// The text of "<stem>.html": a self-contained page (inline style, no scripts, no external
// resources) with the solution line, one two-column table per record (base64-looking values as
// their display_value placeholder, date-and-time values humanized, "(empty)" for empty values),
// or the field catalogue when there are no records, then the template's XSL views as escaped
// text. Every inserted text goes through html_escape. UTF-8, LF line ends, no byte-order mark.
// `cache`, when given, supplies already decoded base64 values (see render_source_csv).
std::string render_source_html(const FormContents& contents,
                               const BinaryValueCache* cache = nullptr);
// The same page written into `out`, whose earlier contents are dropped and whose room is reused.
void render_source_html(const FormContents& contents, const BinaryValueCache* cache,
                        std::string& out);

}  // namespace qm

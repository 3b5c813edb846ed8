// The per-source HTML page ("<stem>.html") and the readable form of date-and-time values that the
// page and the record PDF show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A value of the form YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS (white space around it allowed;
// no zone, fraction, lower-case "t" or space for the "T") as "5 March 2024 at 09:07" or
// "5 March 2024 at 09:07:30". Month 1-12, day 1-31 whatever the month, hour 0-23, minute and
// second 0-59; the year is not checked. Nothing for any other value.
std::optional<std::string> humanize_datetime(std::string_view value);

}  // namespace qm

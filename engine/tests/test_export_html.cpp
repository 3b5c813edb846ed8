// The per-source HTML page and the readable date-and-time form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "export_html.hpp"

namespace qm {
namespace {

// Only YYYY-MM-DDTHH:MM and YYYY-MM-DDTHH:MM:SS are accepted, after surrounding ASCII or Unicode
// white space is trimmed. Month, day, hour, minute and second are range-checked, but the day is
// checked against 31 and not against its month. The year loses its leading zeros, so 0999 shows as
// 999 and 0000 as 0. A space or lowercase t separator, a zone or fraction suffix, slashes, a sign,
// single-digit fields, non-ASCII or non-UTF-8 bytes, and the empty string all give nullopt.
TEST(HumanizeDatetimeTest, AcceptsTheTwoFormsOnly) {
    struct Case { std::string in; std::optional<std::string> out; } cases[] = {
        {"2024-03-05T09:07", "5 March 2024 at 09:07"},
        {"2024-03-05T09:07:30", "5 March 2024 at 09:07:30"},
        {"  2024-03-05T09:07 \n", "5 March 2024 at 09:07"},
        {"\xC2\xA0" "2024-03-05T09:07:30\xE3\x80\x80", "5 March 2024 at 09:07:30"},  // U+00A0, U+3000
        {"2024-02-31T10:00", "31 February 2024 at 10:00"},  // one day bound for every month
        {"0999-01-01T00:00", "1 January 999 at 00:00"},
        {"0000-12-31T23:59:59", "31 December 0 at 23:59:59"},
        {"2024-11-10T00:00", "10 November 2024 at 00:00"},
        {"2024-13-01T10:00", std::nullopt},
        {"2024-00-01T10:00", std::nullopt},
        {"2024-03-00T10:00", std::nullopt},
        {"2024-03-32T10:00", std::nullopt},
        {"2024-03-05T24:00", std::nullopt},
        {"2024-03-05T09:60", std::nullopt},
        {"2024-03-05T09:07:60", std::nullopt},
        {"2024-03-05", std::nullopt},
        {"2024-03-05 09:07", std::nullopt},
        {"2024-03-05t09:07", std::nullopt},
        {"2024-03-05T09:07:30Z", std::nullopt},
        {"2024-03-05T09:07:30.5", std::nullopt},
        {"2024-03-05T09:07-30", std::nullopt},   // wrong separator at 16
        {"2024/03/05T09:07", std::nullopt},
        {"+024-03-05T09:07", std::nullopt},      // a sign is not a digit
        {"2024-3-05T09:07:3", std::nullopt},
        {"2024-03-05T09:0\xC3\xA9", std::nullopt},  // 16 bytes, not ASCII
        {"2024-03-05T09:07\xFF", std::nullopt},     // not UTF-8
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Shows the offending input on failure, so the case list needs no names of its own.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(humanize_datetime(c.in), c.out);
    }
}

}  // namespace
}  // namespace qm

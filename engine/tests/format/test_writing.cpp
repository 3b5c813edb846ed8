// The escaping and quoting helpers: exact bytes for each rule and its edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "format/writing.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

TEST(Writing, JsonString) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"\t\n\r\"\\", "\"\\t\\n\\r\\\"\\\\\""},
        {std::string("\0\x08\x0c\x1b\x1f", 5), "\"\\u0000\\u0008\\u000c\\u001b\\u001f\""},
        {"\x7f\xC2\x80\xC2\x85\xC2\x9F", "\"\\u007f\\u0080\\u0085\\u009f\""},
        {"\xC2\xA0\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80",
         "\"\xC2\xA0\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80\""},
        {"a/b </script>", "\"a/b </script>\""},
        // ill-formed bytes (a Linux file name) become U+FFFD, then escaping goes on as usual
        {"dir/\xFF\xFE\"x\x01", "\"dir/\xEF\xBF\xBD\xEF\xBF\xBD\\\"x\\u0001\""},
        {"\xC2", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(json_string(c.in), c.out);
    }
}

TEST(Writing, JsonStringArrayAndOptNumber) {
    // Items are joined with ", " inside brackets, each through json_string; no items gives "[]".
    EXPECT_EQ(json_string_array(std::vector<std::string>{}), "[]");
    EXPECT_EQ(json_string_array({"a", "b"}), "[\"a\", \"b\"]");
    const std::vector<std::string> items = {"x\ny", "", "q\""};
    EXPECT_EQ(json_string_array(items), "[\"x\\ny\", \"\", \"q\\\"\"]");

    // json_opt_number prints the full unsigned 32-bit range in decimal and nullopt as null.
    EXPECT_EQ(json_opt_number(0u), "0");
    EXPECT_EQ(json_opt_number(std::numeric_limits<std::uint32_t>::max()), "4294967295");
    EXPECT_EQ(json_opt_number(1000u), "1000");
    EXPECT_EQ(json_opt_number(std::nullopt), "null");
}

// A cell starting with -, +, @, =, tab or CR gets a leading apostrophe. A cell holding a quote,
// comma, CR or LF is quoted, with the apostrophe inside the quotes and quotes doubled. A leading
// LF is quoted but not guarded. Ill-formed bytes are replaced first, so "\xFF-" starts with U+FFFD
// and is not guarded.
TEST(Writing, CsvCell) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"-5", "'-5"},
        {"+1", "'+1"},
        {"@user", "'@user"},
        {"=SUM(A1,B1)", "\"'=SUM(A1,B1)\""},
        {"\tindented", "'\tindented"},
        {"\r\nx", "\"'\r\nx\""},
        {"\nx", "\"\nx\""},      // a leading LF is quoted, not guarded
        {" =1", " =1"},          // only the very first character counts
        {"\"=1", "\"\"\"=1\""},  // a leading quote does not trigger the guard
        {"\xC3\xA9=1", "\xC3\xA9=1"},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"a,b", "\"a,b\""},
        {"-", "'-"},
        {"\xFF-", "\xEF\xBF\xBD-"},
        {"-\xFF", "'-\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(csv_cell(c.in), c.out);
    }
}

// csv_row quotes cells as needed but adds no apostrophe, so "-1" and "=A1" pass as they are. Cells
// are joined by commas and the row ends with LF. A single empty cell is written as "" so the row
// is not blank.
TEST(Writing, CsvRow) {
    struct Case {
        std::vector<std::string> in;
        std::string out;
    } cases[] = {
        {{}, "\n"},
        {{""}, "\"\"\n"},  // not an empty line, which readers skip
        {{"", ""}, ",\n"},
        {{"-1"}, "-1\n"},
        {{"=A1", "@x", "\tt"}, "=A1,@x,\tt\n"},
        {{"a,b", "c"}, "\"a,b\",c\n"},
        {{"\""}, "\"\"\"\"\n"},
        {{"l1\nl2", "cr\r"}, "\"l1\nl2\",\"cr\r\"\n"},
        {{"\xE2\x82\xAC", "\xFF"}, "\xE2\x82\xAC,\xEF\xBF\xBD\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(csv_row(c.in), c.out);
    }
    EXPECT_EQ(csv_row({"x", "y,z"}), "x,\"y,z\"\n");
}

// &, <, > and " are always escaped, and ' becomes &#39; unless Kept. Controls pass unchanged, and
// ill-formed bytes become U+FFFD.
TEST(Writing, HtmlEscape) {
    struct Case {
        std::string in, out;
        Apostrophe apostrophe = Apostrophe::Escaped;
    } cases[] = {
        {"", ""},
        {"plain \xC3\xA9 \t\n\x01", "plain \xC3\xA9 \t\n\x01"},
        {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
        {"&amp;", "&amp;amp;"},
        {"\xFF<", "\xEF\xBF\xBD&lt;"},
        {"a&b <c> \"d\" 'e' \xE2\x80\x94", "a&amp;b &lt;c&gt; &quot;d&quot; 'e' \xE2\x80\x94",
         Apostrophe::Kept},
        {"''", "''", Apostrophe::Kept},
        {"\xFF'", "\xEF\xBF\xBD'", Apostrophe::Kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(html_escape(c.in, c.apostrophe), c.out);
        std::string appended = "x";
        // append_html_escaped must add exactly html_escape's output after what the string already
        // holds.
        append_html_escaped(appended, c.in, c.apostrophe);
        EXPECT_EQ(appended, "x" + c.out);
    }
}

// Every code point class that json_string treats differently, through a real JSON parser.
TEST(Writing, JsonStringRoundTripsThroughPython) {
    std::string text;
    for (char32_t c = 0; c < 0x100; ++c) {
        // Each of U+0000 to U+00FF is encoded by hand: one byte below 0x80, else two bytes. For
        // example U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // Three more characters, of three and four bytes, which json_string passes through raw.
    text += "\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80";
    test::TempDir dir;
    test::write_file(dir / "in.json", json_string(text));
    test::write_file(dir / "expected.bin", text);
    // Python parses the JSON file and compares the result with the raw bytes decoded as UTF-8. Any
    // change, lost character or bad escape prints "differ".
    const std::string script =
        "import json,sys\n"
        "v = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "e = open(sys.argv[2], 'rb').read().decode('utf-8')\n"
        "print('same' if v == e else 'differ')\n";
    const auto r =
        test::run_python(script, {(dir / "in.json").string(), (dir / "expected.bin").string()},
                         test::PythonErrors::Apart);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "same\n");
}

}  // namespace
}  // namespace qm

// The per-source HTML page and the readable date-and-time form.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "export/export_html.hpp"
#include "support/export_fixtures.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

// humanize_datetime accepts exactly YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS in ASCII digits, after
// trimming white space, Unicode included, at both ends. Month must be 1-12, day 1-31, hour 0-23,
// minute and second 0-59. Anything else gives nullopt, including a suffix, a lowercase t, a sign
// or a non-ASCII byte. The output drops leading zeros from day and year, names the month in
// English and keeps the time as written: 0999-01-01T00:00 becomes 1 January 999 at 00:00.
TEST(HumanizeDatetime, AcceptsTheTwoFormsOnly) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"2024-03-05T09:07", "5 March 2024 at 09:07"},
        {"2024-03-05T09:07:30", "5 March 2024 at 09:07:30"},
        {"  2024-03-05T09:07 \n", "5 March 2024 at 09:07"},
        {"\xC2\xA0"
         "2024-03-05T09:07:30\xE3\x80\x80",
         "5 March 2024 at 09:07:30"},                       // U+00A0, U+3000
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
        {"2024-03-05T09:07-30", std::nullopt},  // wrong separator at 16
        {"2024/03/05T09:07", std::nullopt},
        {"+024-03-05T09:07", std::nullopt},  // a sign is not a digit
        {"2024-3-05T09:07:3", std::nullopt},
        {"2024-03-05T09:0\xC3\xA9", std::nullopt},  // 16 bytes, not ASCII
        {"2024-03-05T09:07\xFF", std::nullopt},     // not UTF-8
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(humanize_datetime(c.in), c.out);
    }
}

// The fixed start of every page: doctype, charset, title, style sheet, heading and meta line;
// kTail closes the page.
constexpr std::string_view kHead =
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
constexpr std::string_view kTail = "</body>\n</html>\n";

// 240 bytes, which the placeholder reports; the envelope is wrapped over several lines, so the
// line-break form must be recognised.
const std::string kPayload(240, 'p');
const std::string kAttachment = test::attachment_value("scan.pdf", kPayload, 76);

// With records present the catalogue is not shown. Each record gets a heading and a table, and an
// empty record keeps just the header row. An empty value shows the (empty) span and blanks are
// kept. A date with surrounding spaces is humanized while one with a Z suffix stays raw. Special
// characters are escaped in both paths and values.
TEST(SourceHtml, FormDataPage) {
    FormContents c;
    c.solution_name = "Claims & <Expenses>";
    c.solution_version = "1.0";
    c.fields = {{"never", "shown", "x.never"}};
    c.records = {
        {{"x.empty", ""},
         {"x.blank", "  "},
         {"x.when", " 2024-03-05T09:07 "},
         {"x.when", "2024-03-05T09:07Z"},
         {"x.mark", "a < b & c"},
         {"x.it's", "\"q\""},
         {"x.file", kAttachment}},
        {},
    };
    EXPECT_EQ(render_source_html(c),
              std::string(kHead) +
                  "<p class=\"meta\"><strong>Solution:</strong> Claims &amp; "
                  "&lt;Expenses&gt; (version 1.0)</p>\n"
                  "<h2>Record 1</h2>\n<table>\n<tr><th>Field</th><th>Value</th></tr>\n"
                  "<tr><td>x.empty</td><td><span class=\"empty\">(empty)</span></td></tr>\n"
                  "<tr><td>x.blank</td><td>  </td></tr>\n"
                  "<tr><td>x.when</td><td>5 March 2024 at 09:07</td></tr>\n"
                  "<tr><td>x.when</td><td>2024-03-05T09:07Z</td></tr>\n"
                  "<tr><td>x.mark</td><td>a &lt; b &amp; c</td></tr>\n"
                  "<tr><td>x.it&#39;s</td><td>&quot;q&quot;</td></tr>\n"
                  "<tr><td>x.file</td><td>[Attachment: scan.pdf \xE2\x80\x94 240 bytes "
                  "\xE2\x80\x94 extracted to the attachments folder]</td></tr>\n"
                  "</table>\n"
                  "<h2>Record 2</h2>\n<table>\n<tr><th>Field</th><th>Value</th></tr>\n</table>\n" +
                  std::string(kTail));
}

// With no records the page shows the catalogue, path and type per field, then each view in a
// details block. The view's name is the summary and its content is escaped inside pre. The heading
// counts the views, and an empty view leaves pre empty. Without a version the solution line has no
// version part.
TEST(SourceHtml, TemplatePageWithCatalogueAndViews) {
    FormContents c;
    c.solution_name = "T";
    c.fields = {{"a", "xsd:string", "my.a"}, {"b", "unknown", "my.b@c"}};
    c.views = {{"view1.xsl", "<xsl:template match=\"/\">&nbsp;</xsl:template>"},
               {"view 2.xsl", ""}};
    EXPECT_EQ(render_source_html(c),
              std::string(kHead) +
                  "<p class=\"meta\"><strong>Solution:</strong> T</p>\n"
                  "<p class=\"empty\">No filled-in records were present "
                  "(template only). Field catalogue:</p>\n"
                  "<table>\n<tr><th>Field</th><th>Type</th></tr>\n"
                  "<tr><td>my.a</td><td>xsd:string</td></tr>\n"
                  "<tr><td>my.b@c</td><td>unknown</td></tr>\n"
                  "</table>\n"
                  "<h2>Original template views (2)</h2>\n"
                  "<p class=\"meta\">The template's XSL view transforms are preserved "
                  "below verbatim. Complex XSL (conditional formatting, script, "
                  "managed-code behaviours) is not executed by this tool; the data table "
                  "above is the faithful recovery.</p>\n"
                  "<details><summary>view1.xsl</summary>\n"
                  "<pre>&lt;xsl:template "
                  "match=&quot;/&quot;&gt;&amp;nbsp;&lt;/xsl:template&gt;</pre>\n</details>\n"
                  "<details><summary>view 2.xsl</summary>\n<pre></pre>\n</details>\n" +
                  std::string(kTail));
}

// The solution line depends on the name being set: a version alone adds no line, while an empty
// name still prints one. With no fields the catalogue table keeps only its header row.
TEST(SourceHtml, SolutionLineAndEmptyCatalogue) {
    FormContents version_only;
    version_only.solution_version = "2.0";
    EXPECT_EQ(render_source_html(version_only),
              std::string(kHead) +
                  "<p class=\"empty\">No filled-in records were present "
                  "(template only). Field catalogue:</p>\n"
                  "<table>\n<tr><th>Field</th><th>Type</th></tr>\n</table>\n" +
                  std::string(kTail));
    FormContents name_only;
    name_only.solution_name = "";
    name_only.records = {{{"a", "1"}}};
    EXPECT_EQ(render_source_html(name_only),
              std::string(kHead) +
                  "<p class=\"meta\"><strong>Solution:</strong> </p>\n"
                  "<h2>Record 1</h2>\n<table>\n<tr><th>Field</th><th>Value</th></tr>\n"
                  "<tr><td>a</td><td>1</td></tr>\n</table>\n" +
                  std::string(kTail));
}

// A browser's view of the page: hostile values and paths must come back as the very text they
// were, and never add an element or attribute to the page.
TEST(SourceHtml, HostileTextStaysTextInAnHtmlParser) {
    // Each string tries to close a cell or table, open an attribute, or inject a comment, CDATA or
    // element, or it is an entity that must stay literal. Multi-line and blank-only text must
    // survive as well.
    const std::vector<std::string> hostile = {
        "</td><script>alert(1)</script>",
        "\" onmouseover=\"x",
        "' onfocus='y",
        "'",
        "&amp;",
        "&lt;b&gt;",
        "<!-- comment -->",
        "<![CDATA[x]]>",
        "</table></body></html><img src=x onerror=alert(2)>",
        "two\nlines \xC3\xA9 \xE2\x82\xAC \xE2\x80\x94",
        "  ",
    };
    FormContents c;
    c.solution_name = "<i>name</i>";
    c.solution_version = "\"><b>";
    c.records.emplace_back();
    // Each text serves as both path and value, so the two cells of its row must read back
    // identical.
    for (const auto& text : hostile) c.records[0].push_back({text, text});
    c.records[0].push_back({"x.empty", ""});
    c.records[0].push_back({"x.when", "2024-03-05T09:07:30"});
    c.records[0].push_back({"x.file", kAttachment});
    // The view name and content try to break out of summary and pre.
    c.views = {{"</summary><script>", "</pre><script>alert(3)</script>"}};

    test::TempDir dir;
    test::write_file(dir / "page.html", render_source_html(c));
    // The script lists the element names, skipping comments since their tag is not a string. It
    // prints every attribute, each row's cell texts as UTF-8 hex, and the text of strong, summary
    // and pre.
    const auto out = test::python_output(
        "import html5lib,sys\n"
        "doc = html5lib.parse(open(sys.argv[1], 'rb').read(), treebuilder='etree',\n"
        "                     namespaceHTMLElements=False)\n"
        "tags = sorted({e.tag for e in doc.iter() if isinstance(e.tag, str)})\n"
        "print('TAGS', ' '.join(tags))\n"
        "for e in doc.iter():\n"
        "    for k, v in sorted(e.attrib.items()):\n"
        "        print('ATTR', e.tag, k, v)\n"
        "def text(e): return ''.join(e.itertext()).encode('utf-8').hex()\n"
        "for tr in doc.iter('tr'):\n"
        "    cells = tr.findall('td')\n"
        "    if cells: print('ROW', ' '.join(text(td) for td in cells))\n"
        "for e in doc.iter('strong'): print('SOLUTION', text(e))\n"
        "for e in doc.iter('summary'): print('SUMMARY', text(e))\n"
        "for e in doc.iter('pre'): print('PRE', text(e))\n",
        {(dir / "page.html").string()});

    // Only the page's own elements appear, and the only attributes are its own, in document order:
    // lang, charset, the meta paragraphs and the one empty-value span. The markup in the solution
    // name and version adds none.
    std::string expected =
        "TAGS body details h1 h2 head html meta p pre span strong style "
        "summary table tbody td th title tr\n"
        "ATTR html lang en\n"
        "ATTR meta charset utf-8\n"
        "ATTR p class meta\n"
        "ATTR p class meta\n"
        "ATTR span class empty\n"
        "ATTR p class meta\n";
    // Every hostile row reads back as the very text in both cells, so the entity text in the list
    // comes back as written.
    for (const auto& text : hostile)
        expected += "ROW " + test::hex_of(text) + " " + test::hex_of(text) + "\n";
    expected += "ROW " + test::hex_of("x.empty") + " " + test::hex_of("(empty)") + "\n";
    expected +=
        "ROW " + test::hex_of("x.when") + " " + test::hex_of("5 March 2024 at 09:07:30") + "\n";
    expected += "ROW " + test::hex_of("x.file") + " " +
                test::hex_of(
                    "[Attachment: scan.pdf \xE2\x80\x94 240 bytes \xE2\x80\x94 "
                    "extracted to the attachments folder]") +
                "\n";
    // Only the label sits inside strong; the name and version follow it as plain text.
    expected += "SOLUTION " + test::hex_of("Solution:") + "\n";
    expected += "SUMMARY " + test::hex_of("</summary><script>") + "\n";
    expected += "PRE " + test::hex_of("</pre><script>alert(3)</script>") + "\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace qm

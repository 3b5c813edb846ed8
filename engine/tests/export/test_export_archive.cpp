// The archive manifest and index: exact texts for a small run, parsed back with Python's csv and
// html5lib, and hostile file names that must neither create elements nor become live links.
#include <gtest/gtest.h>

#include <string>

#include "base/version.hpp"
#include "export/export_archive.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Expected manifest for test::small_run_reports: a header of eight columns, then one row per
// source in report order. A cell is quoted when it holds a comma or a double quote, and inner
// quotes are doubled, as in the Claim solution cell. The unsupported row's note carries a leading
// apostrophe that the index page does not show. So a note starting with '=' is guarded here the
// way the per-source CSV guards formula-like values. Sources without a record PDF leave record and
// pdf_file empty.
constexpr std::string_view kSmallRunManifest =
    R"golden(source_file,status,input_kind,solution_name,record,pdf_file,attachments,notes
Expense.xsn,recovered,template,Expense Claim,,,,no filled-in records in this source — field catalogue exported to CSV/JSON/HTML only
bad�.xml,unsupported,,,,,,"'=cmd|' /C calc'!A0, ""quoted"" <b>&"
big.xml,failed,,,,,,"input file is 67108865 bytes, beyond the 67108864 byte safety cap"
notes.xml,unsupported,,,,,,"unrecognized container (expected an .xsn CAB archive starting with MSCF, or an XML form-data instance); extension was xml"
claim.xml,recovered,form-data,"Claim ""Q1""	draft",1,sub/claim-record-001.pdf,scan.pdf; scan (2).pdf,
)golden";

// Expected index for the same run. It has the same rows as the manifest, with ampersand, angle
// brackets and both quote marks written as entities. A placeholder span stands where a source has
// no PDF or no attachments. A link appears only in the Archival PDF column, as "./" plus the path
// relative to the output folder. The summary counts 5 sources, 1 record PDF and 2 decoded
// attachments. In the second table two entries share the original name scan.pdf yet link distinct
// exported files, the second percent-encoded.
constexpr std::string_view kSmallRunIndex = R"golden(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Archive index — recovered InfoPath form records</title>
<style>
body{font-family:-apple-system,Segoe UI,Arial,sans-serif;margin:2rem;color:#1a1a1a;}
h1{font-size:1.3rem;} .meta{color:#555;font-size:0.9rem;}
table{border-collapse:collapse;margin:1rem 0;width:100%;}
th,td{border:1px solid #ccc;padding:6px 10px;text-align:left;font-size:0.9rem;}
th{background:#f4f4f4;} .none{color:#999;font-style:italic;}
</style>
</head>
<body>
<h1>Archive index — recovered InfoPath form records</h1>
<p class="meta">Generated 2023-11-14 by Quillmark 1.0.18 — 5 source file(s), 1 record PDF(s), 2 decoded attachment(s). Sources that yielded no record PDF are listed with the reason; nothing is dropped silently.</p>
<table>
<tr><th>Source file</th><th>Status</th><th>Kind</th><th>Solution</th><th>Record</th><th>Archival PDF</th><th>Attachments</th><th>Notes</th></tr>
<tr><td>Expense.xsn</td><td>recovered</td><td>template</td><td>Expense Claim</td><td></td><td><span class="none">none</span></td><td><span class="none">—</span></td><td>no filled-in records in this source — field catalogue exported to CSV/JSON/HTML only</td></tr>
<tr><td>bad�.xml</td><td>unsupported</td><td></td><td></td><td></td><td><span class="none">none</span></td><td><span class="none">—</span></td><td>=cmd|&#39; /C calc&#39;!A0, &quot;quoted&quot; &lt;b&gt;&amp;</td></tr>
<tr><td>big.xml</td><td>failed</td><td></td><td></td><td></td><td><span class="none">none</span></td><td><span class="none">—</span></td><td>input file is 67108865 bytes, beyond the 67108864 byte safety cap</td></tr>
<tr><td>notes.xml</td><td>unsupported</td><td></td><td></td><td></td><td><span class="none">none</span></td><td><span class="none">—</span></td><td>unrecognized container (expected an .xsn CAB archive starting with MSCF, or an XML form-data instance); extension was xml</td></tr>
<tr><td>claim.xml</td><td>recovered</td><td>form-data</td><td>Claim &quot;Q1&quot;	draft</td><td>1</td><td><a href="./sub/claim-record-001.pdf">sub/claim-record-001.pdf</a></td><td>scan.pdf; scan (2).pdf</td><td></td></tr>
</table>
<h2 style="font-size:1.1rem;">Decoded file attachments</h2>
<p class="meta">Each row is a file genuinely decoded from an InfoPath attachment envelope and written next to this index, with its SHA-256 integrity digest. Base64 that was not a decodable attachment envelope is preserved verbatim in the per-record JSON and is not listed here.</p>
<table>
<tr><th>Source file</th><th>Record</th><th>Field</th><th>Original name</th><th>Exported file</th><th>Size (bytes)</th><th>SHA-256</th></tr>
<tr><td>claim.xml</td><td>1</td><td><code>claim.receipt</code></td><td>scan.pdf</td><td><a href="./sub/claim-attachments/scan.pdf">scan.pdf</a></td><td>8</td><td><code>ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad</code></td></tr>
<tr><td>claim.xml</td><td>1</td><td><code>claim.extra[2]</code></td><td>scan.pdf</td><td><a href="./sub/claim-attachments/scan%20%282%29.pdf">scan (2).pdf</a></td><td>0</td><td><code>e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855</code></td></tr>
</table>
<p class="meta">Independent software; not affiliated with Microsoft Corporation. All source files were opened read-only.</p>
</body>
</html>
)golden";

// Both texts come from one call. "out" is the folder that links are made relative to, and
// 1700000000 is the timestamp behind the Generated line, so the whole output is fixed and can be
// compared byte for byte.
TEST(Archive, SmallRunIsWrittenExactly) {
    const ArchiveTexts texts =
        render_archive_manifest("out", test::small_run_reports(""), 1700000000);
    EXPECT_EQ(texts.manifest_csv, kSmallRunManifest);
    EXPECT_EQ(texts.index_html, kSmallRunIndex);
}

TEST(Archive, ManifestParsesBackWithPythonCsv) {
    test::TempDir dir;
    test::write_file(
        dir / "m.csv",
        render_archive_manifest("out", test::small_run_reports(""), 1700000000).manifest_csv);
    const std::string out = test::python_output(
        "import csv, sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
        "    rows = list(csv.reader(f))\n"
        "print(len(rows), set(len(r) for r in rows))\n"
        "for r in rows[1:]: print(ascii(r))\n",
        {(dir / "m.csv").string()});
    // "6 {8}" is the header plus five source rows, every row with eight cells. The reader undoes
    // doubled quotes but keeps the guarding apostrophe, which is part of the stored cell text.
    EXPECT_EQ(out,
              "6 {8}\n"
              "['Expense.xsn', 'recovered', 'template', 'Expense Claim', '', '', '', 'no filled-in "
              "records in this source \\u2014 field catalogue exported to CSV/JSON/HTML only']\n"
              "['bad\\ufffd.xml', 'unsupported', '', '', '', '', '', '\\'=cmd|\\' "
              "/C calc\\'!A0, \"quoted\" <b>&']\n"
              "['big.xml', 'failed', '', '', '', '', '', 'input file is 67108865 bytes, "
              "beyond the 67108864 byte safety cap']\n"
              "['notes.xml', 'unsupported', '', '', '', '', '', 'unrecognized container "
              "(expected an .xsn CAB archive starting with MSCF, or an XML form-data "
              "instance); extension was xml']\n"
              "['claim.xml', 'recovered', 'form-data', 'Claim \"Q1\"\\tdraft', '1', "
              "'sub/claim-record-001.pdf', 'scan.pdf; scan (2).pdf', '']\n");
}

// An empty report list at timestamp 0 must still give a well-formed manifest and index.
TEST(Archive, RunWithoutSourcesHasHeadersOnly) {
    const ArchiveTexts texts = render_archive_manifest("out", {}, 0);
    // The manifest is the header line alone, still ending in a newline.
    EXPECT_EQ(texts.manifest_csv,
              "source_file,status,input_kind,solution_name,record,pdf_file,attachments,notes\n");
    // Timestamp 0 yields the epoch day and every count is zero; kProductLabel keeps the check
    // independent of the label text.
    EXPECT_NE(texts.index_html.find(
                  "<p class=\"meta\">Generated 1970-01-01 by " + std::string(kProductLabel) +
                  " \xE2\x80\x94 0 source file(s), 0 record PDF(s), 0 decoded attachment(s)."),
              std::string::npos);
    // The record table closes straight after its header row, with the footer paragraph right
    // behind it.
    EXPECT_NE(texts.index_html.find(
                  "<th>Notes</th></tr>\n</table>\n<p class=\"meta\">Independent software;"),
              std::string::npos);
    // With no decoded attachments the attachments heading and table are left out, not printed
    // empty.
    EXPECT_EQ(texts.index_html.find("Decoded file attachments"), std::string::npos);
}

// The Record PDF(s) count and the Archival PDF column follow export_paths, not records_recovered,
// and not attachment file names that merely look like record PDFs.
TEST(Archive, RecordPdfsAreCountedFromTheExportsAndNeverTakenFromAttachments) {
    SourceReport s;
    s.source_path = "in/f.xml";
    s.status = SourceStatus::Recovered;
    s.input_kind = InputKind::FormData;
    s.records_recovered = 3;  // more than the exports hold: only the listed PDF counts
    // The CSV, JSON and HTML entries are not PDFs, and the last entry sits in the attachments
    // folder with record-PDF naming; only the PDF under /elsewhere becomes the manifest's
    // pdf_file.
    s.export_paths = {"out/f.csv", "out/f.json", "out/f.html", "/elsewhere/f-record-001.pdf",
                      "out/f-attachments/a-record-002.pdf"};
    // The attachment belongs to record 2 while the only manifest row is record 1, and that row's
    // Attachments cell stays empty.
    s.attachments = {{2, "f.x", "a-record-002.pdf", "a-record-002.pdf", 3, test::kDigestAbc}};
    // 86400 seconds is one day after the epoch, which the Generated line checked below reflects.
    const ArchiveTexts texts = render_archive_manifest("out", {s}, 86400);
    // A PDF outside the export folder is named by its file name alone.
    EXPECT_EQ(texts.manifest_csv,
              "source_file,status,input_kind,solution_name,record,pdf_file,attachments,notes\n"
              "f.xml,recovered,form-data,,1,f-record-001.pdf,,\n");
    // One source, one record PDF although three records were recovered, and one decoded
    // attachment.
    EXPECT_NE(texts.index_html.find(
                  "1970-01-02 by " + std::string(kProductLabel) +
                  " \xE2\x80\x94 1 source file(s), 1 record PDF(s), 1 decoded attachment(s)."),
              std::string::npos);
    // The outside PDF is linked as "./" plus its bare file name, matching the manifest cell.
    EXPECT_NE(texts.index_html.find("<a href=\"./f-record-001.pdf\">f-record-001.pdf</a>"),
              std::string::npos);
    // The attachment keeps its folder relative to "out" in the link, but its text shows only the
    // exported name.
    EXPECT_NE(
        texts.index_html.find("<a href=\"./f-attachments/a-record-002.pdf\">a-record-002.pdf</a>"),
        std::string::npos);
}

// relative_link percent-encodes every byte other than ASCII letters, digits, '-', '_', '.', '~'
// and the '/' separator, using uppercase hex, and prefixes "./". So ':' becomes %3A and a name
// starting javascript: cannot act as a URL scheme. Bytes are encoded one by one: the pair \xC3\xA9
// gives %C3%A9 and an ill-formed \xFF gives %FF. An empty path still yields "./".
TEST(Archive, RelativeLinksEncodeEveryReservedByte) {
    struct Case {
        fs::path relative;
        std::string link;
    } cases[] = {
        {"a.pdf", "./a.pdf"},
        {"javascript:alert(1).pdf", "./javascript%3Aalert%281%29.pdf"},
        {"sub/x y#?&=.pdf", "./sub/x%20y%23%3F%26%3D.pdf"},
        {"A-Z_a~z.0-9", "./A-Z_a~z.0-9"},
        {"\xC3\xA9\xFF\"<>%", "./%C3%A9%FF%22%3C%3E%25"},
        {"", "./"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure with the expected link of its case.
        SCOPED_TRACE(c.link);
        EXPECT_EQ(relative_link(c.relative), c.link);
    }
}

// Files whose names a user on Linux may freely choose, published where the index links them.
TEST(Archive, HostileNamesStayTextAndLinksResolveToTheirFiles) {
    // Real files are written under a temporary folder so the script below can check that each
    // link, once percent-decoded, names a file that exists.
    test::TempDir dir;
    const fs::path out = dir / "out";
    const fs::path stem_dir = out / "sub";
    // The stem holds a colon, so an unencoded link would read as a javascript: URL.
    const std::string stem = "javascript:x";
    SourceReport s;
    s.source_path = dir / "in" / "sub" / "javascript:x.xml";
    s.status = SourceStatus::Recovered;
    s.input_kind = InputKind::FormData;
    // Markup in the solution name must stay text.
    s.solution_name = "<script>alert(1)</script>";
    s.records_recovered = 2;
    // The last three paths carry quote and angle-bracket payloads. One name has a raw \xFE byte
    // plus a space, '#', '?' and a literal %41, whose '%' must itself be encoded or decoding the
    // link would change the name.
    s.export_paths = {stem_dir / (stem + ".csv"),
                      stem_dir / (stem + ".json"),
                      stem_dir / (stem + ".html"),
                      stem_dir / (stem + "-record-001.pdf"),
                      stem_dir / "\"><img src=x onerror=alert(1)>-record-002.pdf",
                      stem_dir / (stem + "-attachments") / "\"><svg onload=alert(1)>.txt",
                      stem_dir / (stem + "-attachments") / "bad\xfe #?%41.pdf"};
    // Markup sits in several attachment strings, digest included. The second entry's exported name
    // differs from the file on disk, which holds the raw \xFE byte. The expected output shows the
    // link reaching the disk file while the text shows the entry's name.
    s.attachments = {
        {2, "x.<b>", "\"><svg onload=alert(1)>.txt", "\"><svg onload=alert(1)>.txt", 1, "<i>"},
        {2, "x.y", "bad.pdf", "bad\xEF\xBF\xBD #?%41.pdf", 1, test::kDigestAbc}};
    // A failed source whose file name and error text are both markup; it yields a table row but no
    // link.
    SourceReport failed;
    failed.source_path = dir / "in" / "<b>&amp;.xml";
    failed.status = SourceStatus::Failed;
    failed.error = "<iframe src=javascript:alert(1)></iframe>";
    // Every export path gets a one-byte file, folders created first, so os.path.isfile can succeed
    // for each link.
    for (const auto& path : s.export_paths) {
        fs::create_directories(path.parent_path());
        test::write_file(path, "x");
    }
    // The index is written inside out, the folder its links are relative to; the failed source
    // comes first and the timestamp is 0.
    test::write_file(out / "archive-index.html",
                     render_archive_manifest(out, {failed, s}, 0).index_html);

    // The script parses the page with html5lib as a browser would. It reports any element outside
    // the page's fixed set and any attribute starting with 'on'. For each link it checks that the
    // href is "./" followed only by unreserved characters, uppercase %XX escapes and '/'. It also
    // checks that the decoded bytes joined to out name an existing file.
    const std::string script = R"py(
import html5lib, os, re, sys
from urllib.parse import unquote_to_bytes
out = os.fsencode(sys.argv[1])
with open(os.path.join(out, b'archive-index.html'), 'rb') as f:
    doc = html5lib.parse(f.read(), treebuilder='etree', namespaceHTMLElements=False)
allowed = {'html', 'head', 'meta', 'title', 'style', 'body', 'h1', 'h2', 'p', 'table', 'tbody', 'tr', 'th', 'td',
           'a', 'span', 'code'}
tags = {e.tag for e in doc.iter()}
print('unexpected elements:', sorted(tags - allowed))
print('event attributes:', [k for e in doc.iter() for k in e.attrib if k.lower().startswith('on')])
for a in doc.iter('a'):
    href = a.get('href')
    ok = re.fullmatch(r'\./(?:[A-Za-z0-9._~-]|%[0-9A-F]{2}|/)+', href) is not None
    target = os.path.join(out, unquote_to_bytes(href[2:]))
    print(ok, os.path.isfile(target), ascii(a.text))
)py";
    // No stray elements or event attributes, and four links, each well formed and resolving. The
    // two record PDFs are shown with their sub/ path, and the two attachments by exported name,
    // the last with the replacement character where the disk name has the raw byte.
    EXPECT_EQ(test::python_output(script, {out.string()}),
              "unexpected elements: []\n"
              "event attributes: []\n"
              "True True 'sub/javascript:x-record-001.pdf'\n"
              "True True 'sub/\"><img src=x onerror=alert(1)>-record-002.pdf'\n"
              "True True '\"><svg onload=alert(1)>.txt'\n"
              "True True 'bad\\ufffd #?%41.pdf'\n");
}

}  // namespace
}  // namespace qm

// The integrity report page: its exact text for a small run, its verdicts and digests, escaping,
// the empty run, and publishing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "run/report_html.hpp"
#include "support/html_check.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

// Covers every verdict: equal digests, both missing, the after digest missing, and a changed
// source; a failed and two unsupported sources; limitations on four entries.
RunReport small_run() { return test::small_run_report(1709629622); }

// Tests for render_integrity_report and its helpers. The exact page for a small run is compared
// byte for byte with this golden text. The structure is then checked by parsing the page with
// test::python_html queries. Further tests cover the before/after digest verdicts, short_digest
// truncation, escaping that leaves apostrophes as written, UTC formatting of second counts up to
// the uint64 maximum, and file names cut at either path separator. write_integrity_report is
// checked for publishing beside an earlier report with a " (2)" suffix and for failing with Save
// when the target is a regular file.
constexpr std::string_view kSmallPage = R"golden(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<title>Recovery &amp; Integrity Report</title>
<style>
body{font:14px/1.55 -apple-system,Segoe UI,Roboto,Helvetica,Arial,sans-serif;color:#1a1f2b;max-width:60rem;margin:1.5rem auto;padding:0 1.5rem}
header.doc{border-bottom:2px solid #1a1f2b;padding-bottom:.7rem;margin-bottom:1rem;display:flex;justify-content:space-between;gap:1rem;align-items:flex-start}
h1{font-size:1.35rem;margin:0}.sub{color:#5b6472;margin:.15rem 0 0}.brand{text-align:right;font-size:.8rem;color:#5b6472}.brand b{color:#1a1f2b}
h2{font-size:1rem;margin:1.5rem 0 .5rem;padding-bottom:.25rem;border-bottom:1px solid #e3e6ea}
.meta{display:grid;grid-template-columns:1fr 1fr;gap:.15rem 1.5rem;font-size:.86rem}.meta div{display:flex;justify-content:space-between;border-bottom:1px dotted #e3e6ea;padding:.12rem 0}.meta span:first-child{color:#5b6472}
.chips{display:flex;gap:.5rem;flex-wrap:wrap;margin:.4rem 0}.chip{border:1px solid #e3e6ea;border-radius:8px;padding:.35rem .6rem;font-size:.8rem}.chip b{font-size:1.05rem;display:block}
table{border-collapse:collapse;width:100%;font-size:.82rem;margin:.3rem 0}th,td{border:1px solid #e3e6ea;padding:.4rem .5rem;text-align:left;vertical-align:top}th{background:#f6f7f9}code{font-size:.78rem;word-break:break-all}
.ok{color:#0a7d33;font-weight:600}.warn{color:#8a6d00;font-weight:600}.lim{font-size:.82rem;color:#5b6472;margin:.15rem 0 .15rem 1rem}
.disc{background:#f6f7f9;border:1px solid #e3e6ea;border-radius:8px;padding:.7rem .9rem;font-size:.8rem;color:#5b6472;margin-top:1.4rem}footer.doc{margin-top:1.6rem;border-top:1px solid #e3e6ea;padding-top:.6rem;font-size:.78rem;color:#5b6472}
</style></head><body>
<header class="doc"><div><h1>Recovery &amp; Integrity Report</h1><p class="sub">A factual record of one recovery run — retain with your recovered data.</p></div><div class="brand"><b>QuillmarkEngine 1.0.18</b><br>by Brightmoor Works<br>Generated 2024-03-05 09:07:02</div></header>
<div class="meta"><div><span>Run date &amp; time (UTC)</span><span>2024-03-05 09:07:02</span></div><div><span>Source</span><span>in</span></div><div><span>Exported to</span><span>out</span></div><div><span>Mode</span><span>Read-only — originals opened for reading only</span></div><div><span>Network use during recovery</span><span>None</span></div></div>
<h2>1. Did the originals change while they were read?</h2>
<p style="font-size:.88rem;margin:.2rem 0 .5rem">Each source file was opened read-only. A SHA-256 checksum of its full content was taken <strong>just before and just after this run read it</strong>. Where the two match, the file's bytes did not change while it was read — you can re-compute either checksum yourself to confirm. The two checksums cover that reading only, not the whole run; <code>recovery-receipt.json</code> records each source's checksum once more, taken after every source had been read.</p>
<table><tr><th>Source file</th><th>SHA-256 before reading</th><th>SHA-256 after reading</th><th>Unchanged while read</th></tr>
<tr><td>Expense.xsn</td><td><code>ba7816bf8f…61f20015ad</code></td><td><code>ba7816bf8f…61f20015ad</code></td><td><span class="ok">yes — matched</span></td></tr>
<tr><td>bad�.xml</td><td><code>—</code></td><td><code>—</code></td><td><span class="warn">not readable</span></td></tr>
<tr><td>big.xml</td><td><code>e3b0c44298…1b7852b855</code></td><td><code>—</code></td><td><span class="warn">not readable</span></td></tr>
<tr><td>notes.xml</td><td><code>—</code></td><td><code>—</code></td><td><span class="warn">not readable</span></td></tr>
<tr><td>claim.xml</td><td><code>ba7816bf8f…61f20015ad</code></td><td><code>e3b0c44298…1b7852b855</code></td><td><span class="warn">CHANGED — investigate</span></td></tr>
</table>
<h2>2. Recovery summary</h2>
<div class="chips"><div class="chip"><b>5</b>files seen</div><div class="chip"><b>2</b>recovered</div><div class="chip"><b>1</b>failed</div><div class="chip"><b>2</b>unsupported</div><div class="chip"><b>1</b>records recovered</div><div class="chip"><b>2</b>attachments decoded</div></div>
<p style="font-size:.82rem;color:#5b6472">Every source file seen has a recorded outcome below; every recovered output is listed with its own checksum in <code>recovery-receipt.json</code> alongside this report.</p>
<h2>3. File by file</h2>
<table><tr><th>Source</th><th>Type</th><th>Form / solution</th><th>Recovered</th><th>Outcome</th></tr>
<tr><td>Expense.xsn</td><td>template</td><td>Expense Claim</td><td>4 fields · 0 records · 2 views</td><td><span class="ok">recovered</span></td></tr>
<tr><td>bad�.xml</td><td>—</td><td>—</td><td>—</td><td><span class="warn">unsupported</span> — =cmd|' /C calc'!A0, &quot;quoted&quot; &lt;b&gt;&amp;</td></tr>
<tr><td>big.xml</td><td>—</td><td>—</td><td>—</td><td><span class="warn">failed</span> — input file is 67108865 bytes, beyond the 67108864 byte safety cap</td></tr>
<tr><td>notes.xml</td><td>—</td><td>—</td><td>—</td><td><span class="warn">unsupported</span> — unrecognized container (expected an .xsn CAB archive starting with MSCF, or an XML form-data instance); extension was xml</td></tr>
<tr><td>claim.xml</td><td>form-data</td><td>Claim &quot;Q1&quot;	draft</td><td>3 fields · 1 records · 0 views</td><td><span class="ok">recovered</span></td></tr>
</table>
<p class="lim"><strong>Stated honestly — what was not fully recovered:</strong></p>
<p class="lim">• <strong>Expense.xsn</strong>: No sample record in the template.</p>
<p class="lim">• <strong>Expense.xsn</strong>: Views are kept as XSL text.</p>
<p class="lim">• <strong>bad�.xml</strong>: Input was not a recognised InfoPath .xsn template or form-data XML.</p>
<p class="lim">• <strong>big.xml</strong>: No recovery attempted after validation failure.</p>
<p class="lim">• <strong>notes.xml</strong>: Input was not a recognised InfoPath .xsn template or form-data XML.</p>
<div class="disc">This report is a factual record of what the software did during this run — the files it read, the read-only mode it used, the content checksums taken just before and just after it read each file, what it recovered, and the limitations it noted. Keep it alongside your recovered data for your own records. It describes the software's behaviour; it is not a certification of compliance with any regulation, and any assessment of suitability for your obligations remains with your organisation.</div>
<footer class="doc">Generated by QuillmarkEngine 1.0.18 · Brightmoor Works</footer>
</body></html>
)golden";

// The page must equal the golden text exactly. The parsed queries then confirm the same facts
// survive HTML parsing: the verdict is the fourth cell (index 3) of each digest row, and the chips
// are read in order.
TEST(IntegrityReport, PageOfASmallRun) {
    const std::string page = render_integrity_report(small_run());
    EXPECT_EQ(page, kSmallPage);
    EXPECT_EQ(
        test::python_html(
            page, "[text(r.findall('td')[3]) for r in v.find('.//table').findall('.//tr')[1:]]"),
        "['yes \xE2\x80\x94 matched', 'not readable', 'not readable', 'not readable', "
        "'CHANGED \xE2\x80\x94 investigate']\n");
    EXPECT_EQ(
        test::python_html(page, "[text(c) for c in v.iter('div') if c.get('class') == 'chip']"),
        "['5files seen', '2recovered', '1failed', '2unsupported', '1records recovered', "
        "'2attachments decoded']\n");
    // The unsupported error text comes back intact after entity decoding. Only <, >, & and the
    // double quote are escaped, while the apostrophe, pipe and equals sign stand as written.
    EXPECT_EQ(
        test::python_html(
            page, "ascii(text(v.findall('.//table')[1].findall('.//tr')[2].findall('td')[4]))"),
        "'unsupported \\u2014 =cmd|\\' /C calc\\'!A0, \"quoted\" <b>&'\n");
    // Six "lim" paragraphs: the heading plus five entries (two for the template and one each for
    // three other sources).
    EXPECT_EQ(test::python_html(page, "len([p for p in v.iter('p') if p.get('class') == 'lim'])"),
              "6\n");
    // The page contains no script, anchor, stylesheet link or image elements, so it loads nothing
    // else when opened.
    EXPECT_EQ(test::python_html(
                  page, "[e.tag for e in v.iter() if e.tag in ('script', 'a', 'link', 'img')]"),
              "[]\n");
}

// An empty report still renders both tables with only their header rows. Time 0 prints as the
// epoch start, the limitations section is left out entirely, and all six chips show 0.
TEST(IntegrityReport, RunWithoutSources) {
    RunReport report;
    report.input = "in";
    report.export_dir = "out";
    const std::string page = render_integrity_report(report);
    EXPECT_NE(page.find("Generated 1970-01-01 00:00:00</div></header>\n"), std::string::npos);
    EXPECT_NE(page.find("<th>Unchanged while read</th></tr>\n</table>\n"), std::string::npos);
    EXPECT_NE(page.find("<th>Outcome</th></tr>\n</table>\n<div class=\"disc\">"),
              std::string::npos);
    EXPECT_EQ(page.find("Stated honestly"), std::string::npos);
    EXPECT_EQ(test::python_html(
                  page, "[text(c.find('b')) for c in v.iter('div') if c.get('class') == 'chip']"),
              "['0', '0', '0', '0', '0', '0']\n");
}

// Verdict rule: two present, equal digests mean matched, two present but different digests mean
// changed, and either digest missing means not readable. Equality is exact, so "ABC" against "abc"
// counts as changed.
TEST(IntegrityReport, Verdicts) {
    const std::optional<std::string> a = test::kDigestAbc, b = test::kDigestEmpty, none;
    struct Case {
        std::optional<std::string> before, after;
        std::string_view verdict;
    };
    const Case cases[] = {
        {a, a, "<span class=\"ok\">yes \xE2\x80\x94 matched</span>"},
        {a, b, "<span class=\"warn\">CHANGED \xE2\x80\x94 investigate</span>"},
        {a, none, "<span class=\"warn\">not readable</span>"},
        {none, a, "<span class=\"warn\">not readable</span>"},
        {none, none, "<span class=\"warn\">not readable</span>"},
        {std::string("ABC"), std::string("abc"),
         "<span class=\"warn\">CHANGED \xE2\x80\x94 investigate</span>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.value_or("none") + " / " + c.after.value_or("none"));
        RunReport report;
        SourceReport entry;
        entry.source_path = "x.xml";
        entry.source_sha256_before = c.before;
        entry.source_sha256_after = c.after;
        report.files = {entry};
        // The expected row is built through short_digest, so this test follows its truncation
        // rather than repeating it.
        const std::string row = "<tr><td>x.xml</td><td><code>" + short_digest(c.before) +
                                "</code></td><td><code>" + short_digest(c.after) +
                                "</code></td><td>" + std::string(c.verdict) + "</td></tr>\n";
        EXPECT_NE(render_integrity_report(report).find(row), std::string::npos) << row;
    }
}

// nullopt shows an em dash, but an empty string shows as empty. Up to 19 characters are shown
// whole. From 20 characters on, the first 10 and the last 10 are kept around an ellipsis, so
// "0123456789abcdefghij" loses nothing but gains the ellipsis.
TEST(IntegrityReport, ShortDigests) {
    const std::pair<std::optional<std::string>, std::string_view> cases[] = {
        {std::nullopt, "\xE2\x80\x94"},
        {std::string(""), ""},
        {std::string("0123456789abcdefghi"), "0123456789abcdefghi"},
        {std::string("0123456789abcdefghij"),
         "0123456789\xE2\x80\xA6"
         "abcdefghij"},
        {std::string(test::kDigestAbc),
         "ba7816bf8f\xE2\x80\xA6"
         "61f20015ad"},
    };
    for (const auto& [digest, shown] : cases)
        EXPECT_EQ(short_digest(digest), shown) << digest.value_or("none");
}

// The page writes the apostrophe as it stands wherever a run's own text can carry one: source
// and export paths, file names, solution names, error texts and limitations.
TEST(IntegrityReport, ApostrophesStandAsWritten) {
    RunReport report;
    report.input = "in/O'Neil's forms";
    report.export_dir = "out/'x'";
    SourceReport entry;
    entry.source_path = "in/O'Neil's forms/Bob's claim.xml";
    entry.status = SourceStatus::Failed;
    entry.input_kind = InputKind::FormData;
    entry.solution_name = "Bob's \"claim\"";
    entry.error = "can't read <'x'> & more";
    entry.limitations = {"It's not 'recovered'."};
    report.files = {entry};
    // The file-name column shows only the part after the last separator. Double quotes in the
    // solution name become &quot;, and <, > and & in the error text become entities.
    const std::string page = render_integrity_report(report);
    const std::string_view shown[] = {
        "<div><span>Source</span><span>in/O'Neil's forms</span></div>",
        "<div><span>Exported to</span><span>out/'x'</span></div>",
        "<tr><td>Bob's claim.xml</td><td><code>",
        "<tr><td>Bob's claim.xml</td><td>form-data</td><td>Bob's "
        "&quot;claim&quot;</td><td>\xE2\x80\x94</td><td><span class=\"warn\">failed</span> "
        "\xE2\x80\x94 can't read &lt;'x'&gt; &amp; more</td></tr>\n",
        "<p class=\"lim\">\xE2\x80\xA2 <strong>Bob's claim.xml</strong>: "
        "It's not 'recovered'.</p>\n",
    };
    for (const auto text : shown) EXPECT_NE(page.find(text), std::string::npos) << text;
    // No numeric apostrophe entity appears anywhere on the page.
    EXPECT_EQ(page.find("&#39;"), std::string::npos);
}

// Covers the epoch start, a leap day in a year divisible by 400, the last February day of a
// non-leap century year, and the last second of four-digit years. The step to a five-digit year
// and the uint64 maximum show that the year is never clamped to four digits.
TEST(IntegrityReport, RunTimes) {
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {0, "1970-01-01 00:00:00"},
        {1709629622, "2024-03-05 09:07:02"},
        {951782400, "2000-02-29 00:00:00"},
        {4107542399, "2100-02-28 23:59:59"},
        {253402300799, "9999-12-31 23:59:59"},
        {253402300800, "10000-01-01 00:00:00"},
        {std::numeric_limits<std::uint64_t>::max(), "584554051223-11-09 07:00:15"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_date_time(seconds), text) << seconds;
}

// The name is cut after the last '/' or '\', whichever comes later, on any platform.
// "in/x\y/d.xml" gives d.xml, and a path ending in a separator gives an empty name.
TEST(IntegrityReport, FileNamesCutAtEitherSeparator) {
    RunReport report;
    for (const char* path :
         {"C:\\forms\\sub\\a.xml", "in/sub/b.xml", "c.xml", "in/x\\y/d.xml", "dir/"}) {
        SourceReport entry;
        entry.source_path = path;
        entry.status = SourceStatus::Unsupported;
        report.files.push_back(entry);
    }
    EXPECT_EQ(test::python_html(
                  render_integrity_report(report),
                  "[text(r.find('td')) for r in v.findall('.//table')[1].findall('.//tr')[1:]]"),
              "['a.xml', 'b.xml', 'c.xml', 'd.xml', '']\n");
}

// One Publisher serves both calls. The second report in the same directory gets a " (2)" suffix
// and leaves the first file's content untouched.
TEST(IntegrityReport, PublishedBesideEarlierReports) {
    test::TempDir dir;
    Publisher publisher;
    const auto first = write_integrity_report(publisher, dir.path(), small_run());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(*first, dir / "recovery-integrity-report.html");
    EXPECT_EQ(test::read_file(*first), kSmallPage);
    const auto second = write_integrity_report(publisher, dir.path(), RunReport{});
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_EQ(*second, dir / "recovery-integrity-report (2).html");
    EXPECT_EQ(test::read_file(*first), kSmallPage);

    // An export directory that is really a regular file makes publishing fail with a Save error.
    test::write_file(dir / "file", "x");
    const auto failed = write_integrity_report(publisher, dir / "file", small_run());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Save);
}

}  // namespace
}  // namespace qm

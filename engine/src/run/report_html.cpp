/*
 * Builds the integrity report page as one HTML text from a run head and its list of source
 * reports. The public `render_integrity_report` appends the sections in a fixed order: head,
 * originals table, summary, file table, an optional limitations list, disclaimer and footer. It
 * writes straight into `sink.text()` and calls `sink.finish()` once at the end. The source list is
 * walked once per section that needs it: four times when any source states a limitation, three
 * otherwise. The table and limitation walks call `checkpoint()` after each source. The string
 * overload renders into a default `TextSink`, and `write_integrity_report` publishes that string.
 */
#include "run/report_html.hpp"

#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "format/writing.hpp"
#include "model/records.hpp"
#include "publish/atomic.hpp"

namespace qm {

namespace {

// The page's whole style sheet, inlined in `<style>`; `append_report_head` writes each entry
// followed by a newline, in this order.
constexpr std::string_view kStyleLines[] = {
    "body{font:14px/1.55 -apple-system,Segoe "
    "UI,Roboto,Helvetica,Arial,sans-serif;color:#1a1f2b;max-width:60rem;margin:1.5rem "
    "auto;padding:0 1.5rem}",
    "header.doc{border-bottom:2px solid "
    "#1a1f2b;padding-bottom:.7rem;margin-bottom:1rem;display:flex;justify-content:"
    "space-between;gap:1rem;align-items:flex-start}",
    "h1{font-size:1.35rem;margin:0}.sub{color:#5b6472;margin:.15rem 0 "
    "0}.brand{text-align:right;font-size:.8rem;color:#5b6472}.brand b{color:#1a1f2b}",
    "h2{font-size:1rem;margin:1.5rem 0 .5rem;padding-bottom:.25rem;border-bottom:1px "
    "solid #e3e6ea}",
    ".meta{display:grid;grid-template-columns:1fr 1fr;gap:.15rem 1.5rem;font-size:.86rem}.meta "
    "div{display:flex;justify-content:space-between;border-bottom:1px dotted "
    "#e3e6ea;padding:.12rem 0}.meta span:first-child{color:#5b6472}",
    ".chips{display:flex;gap:.5rem;flex-wrap:wrap;margin:.4rem 0}.chip{border:1px "
    "solid #e3e6ea;border-radius:8px;padding:.35rem .6rem;font-size:.8rem}.chip "
    "b{font-size:1.05rem;display:block}",
    "table{border-collapse:collapse;width:100%;font-size:.82rem;margin:.3rem 0}th,td{border:1px "
    "solid #e3e6ea;"
    "padding:.4rem "
    ".5rem;text-align:left;vertical-align:top}th{background:#f6f7f9}code{font-size:.78rem;word-"
    "break:"
    "break-all}",
    ".ok{color:#0a7d33;font-weight:600}.warn{color:#8a6d00;font-weight:600}.lim{font-size:.82rem;"
    "color:#5b6472;"
    "margin:.15rem 0 .15rem 1rem}",
    ".disc{background:#f6f7f9;border:1px solid #e3e6ea;border-radius:8px;padding:.7rem "
    ".9rem;font-size:.8rem;color:"
    "#5b6472;margin-top:1.4rem}footer.doc{margin-top:1.6rem;border-top:1px solid "
    "#e3e6ea;padding-top:.6rem;"
    "font-size:.78rem;color:#5b6472}",
};

// None of the page's texts stands in an attribute, and the page has always written the
// apostrophe as it stands.
constexpr Apostrophe kApostrophe = Apostrophe::Kept;

// Shown in any cell that has no value: an absent digest, the recovered counts of a source that was
// not recovered, an unknown input kind or a missing solution name.
constexpr std::string_view kDash = "\xE2\x80\x94";
// Written into both the brand block of the header and the footer.
constexpr std::string_view kMaker = "Brightmoor Works";

// Digests shorter than this are shown whole; longer ones keep this many characters at each end.
constexpr std::size_t kShortDigestMin = 20;
constexpr std::size_t kShortDigestEnd = 10;

// The two digests of a row are taken around the reading of that one file, not around the run:
// a match says nothing of the file before or after its own reading.
constexpr std::string_view kOriginalsIntro =
    "<p style=\"font-size:.88rem;margin:.2rem 0 .5rem\">Each source file was opened read-only. "
    "A SHA-256 checksum of its full content was taken <strong>just before and just after this "
    "run read it</strong>. Where the two match, the file's bytes did not change while it was "
    "read \xE2\x80\x94 you can re-compute either checksum yourself to confirm. The two "
    "checksums cover that reading only, not the whole run; <code>recovery-receipt.json</code> "
    "records each source's checksum once more, taken after every source had been read.</p>\n";

// Placed directly after the summary chips.
constexpr std::string_view kReceiptNote =
    "<p style=\"font-size:.82rem;color:#5b6472\">Every source file seen has a "
    "recorded outcome below; every recovered output is listed with its own checksum in "
    "<code>recovery-receipt.json</code> alongside this report.</p>\n";

// Appended to every page, after the last section and before the footer.
constexpr std::string_view kDisclaimer =
    "<div class=\"disc\">This report is a factual record of what the software did during this "
    "run \xE2\x80\x94 the files it read, the read-only mode it used, the content checksums "
    "taken just before and just after it read each file, what it recovered, and the limitations "
    "it noted. Keep it alongside your recovered "
    "data for your own records. It describes the software's behaviour; it is not a certification "
    "of compliance with any regulation, and any assessment of suitability for your obligations "
    "remains with your organisation.</div>\n";

// The part of the source path after its last "/" or "\", as text.
std::string entry_file_name(const SourceReport& entry) {
    // Both separators count, so a path such as `a/b\c.xsn` gives `c.xsn`. A path ending in a
    // separator gives an empty name, and a path with neither gives the whole text.
    std::string text = path_text(entry.source_path);
    const auto cut = text.find_last_of("/\\");
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

std::string verdict(const SourceReport& entry) {
    // A missing digest on either side means the file could not be hashed, so no match can be
    // claimed even when the other digest exists.
    if (!entry.source_sha256_before || !entry.source_sha256_after)
        return "<span class=\"warn\">not readable</span>";
    // A plain text comparison of the two hex digests, so a match needs the strings to be equal,
    // case included.
    if (*entry.source_sha256_before == *entry.source_sha256_after)
        return "<span class=\"ok\">yes \xE2\x80\x94 matched</span>";
    return "<span class=\"warn\">CHANGED \xE2\x80\x94 investigate</span>";
}

std::string recovered_cell(const SourceReport& entry) {
    // Only recovered sources have meaningful counts; every other status shows the dash.
    if (entry.status != SourceStatus::Recovered) return std::string(kDash);
    return decimal(entry.fields_recovered) + " fields \xC2\xB7 " +
           decimal(entry.records_recovered) + " records \xC2\xB7 " +
           decimal(entry.views_recovered) + " views";
}

// The status word is escaped like every other text before it goes into the cell markup.
std::string outcome_cell(const SourceReport& entry) {
    const std::string_view word = status_word(entry.status);
    const std::string shown = html_escape(word, kApostrophe);
    if (entry.status == SourceStatus::Recovered) return "<span class=\"ok\">" + shown + "</span>";
    std::string out = "<span class=\"warn\">" + shown + "</span>";
    // The error text follows only for sources that were not recovered, because a recovered status
    // returns earlier.
    if (entry.error) out += " \xE2\x80\x94 " + html_escape(*entry.error, kApostrophe);
    return out;
}

// Inserts `content` unescaped: callers escape source texts themselves and pass markup such as
// `<code>` or `<span>` through on purpose.
std::string td(std::string_view content) { return "<td>" + std::string(content) + "</td>"; }

// Pads on the left to at least `width` and never cuts. A year of 10000 therefore keeps all five
// digits, and 7 at width 2 gives "07".
std::string padded(std::uint64_t value, std::size_t width) {
    std::string digits = decimal(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

}  // namespace

// With a 64-character SHA-256 hex digest this keeps characters 0–9, the ellipsis and the last 10,
// so 21 characters are shown. A digest of exactly 20 characters still gets the ellipsis between
// its two halves.
std::string short_digest(const std::optional<std::string>& digest) {
    if (!digest) return std::string(kDash);
    if (digest->size() < kShortDigestMin) return *digest;
    return digest->substr(0, kShortDigestEnd) + "\xE2\x80\xA6" +
           digest->substr(digest->size() - kShortDigestEnd);
}

std::string utc_date_time(std::uint64_t unix_seconds) {
    // The day count of any 64-bit second count fits a signed 64-bit value with room to spare.
    constexpr std::uint64_t kSecondsPerDay = 86400;
    // Worked example: 90061 seconds is day 1 (90061 / 86400) with 3661 seconds into that day. That
    // gives hours 3661 / 3600 = 1, minutes 3661 / 60 % 60 = 1 and seconds 3661 % 60 = 1, shown as
    // "01:01:01".
    const std::uint64_t second_of_day = unix_seconds % kSecondsPerDay;
    const auto [year, month, day] =
        civil_from_days(static_cast<std::int64_t>(unix_seconds / kSecondsPerDay));
    // `civil_from_days` receives a non-negative day count here, so the year, month and day it
    // returns are cast to unsigned for padding.
    return padded(static_cast<std::uint64_t>(year), 4) + "-" +
           padded(static_cast<std::uint64_t>(month), 2) + "-" +
           padded(static_cast<std::uint64_t>(day), 2) + " " + padded(second_of_day / 3600, 2) +
           ":" + padded(second_of_day / 60 % 60, 2) + ":" + padded(second_of_day % 60, 2);
}

namespace {

// The page's head and style, the title block and the run's particulars.
void append_report_head(std::string& out, const RunReportHead& report, const std::string& tool,
                        const std::string& version, const std::string& run_time) {
    // The title text is written with `&amp;` already in place, because these literals bypass
    // `html_escape`.
    out +=
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<title>Recovery &amp; Integrity Report</title>\n<style>\n";
    for (const auto style : kStyleLines) {
        out += style;
        out += '\n';
    }
    out += "</style></head><body>\n";

    out +=
        "<header class=\"doc\"><div><h1>Recovery &amp; Integrity Report</h1><p "
        "class=\"sub\">A factual record of one recovery run \xE2\x80\x94 retain "
        "with your recovered data.</p></div>";
    // `tool`, `version` and `run_time` arrive already escaped by the caller and are inserted as
    // they stand.
    out += "<div class=\"brand\"><b>" + tool + " " + version + "</b><br>by " + std::string(kMaker) +
           "<br>Generated " + run_time + "</div></header>\n";

    // Both label and value are inserted raw. Each call below passes either a fixed literal, some
    // with entities already written, or a value escaped just before.
    const auto meta_row = [](std::string_view label, std::string_view value) {
        return "<div><span>" + std::string(label) + "</span><span>" + std::string(value) +
               "</span></div>";
    };
    out += "<div class=\"meta\">";
    out += meta_row("Run date &amp; time (UTC)", run_time);
    // Paths are turned to text and escaped here, since a source or export folder name may hold
    // markup characters.
    out += meta_row("Source", html_escape(path_text(report.input), kApostrophe));
    out += meta_row("Exported to", html_escape(path_text(report.export_dir), kApostrophe));
    out += meta_row("Mode", "Read-only \xE2\x80\x94 originals opened for reading only");
    out += meta_row("Network use during recovery", "None");
    out += "</div>\n";
}

// Section 1: each original's digest just before and just after it was read.
void append_originals_table(std::string& out, const SourceReportList& files, TextSink& sink) {
    // Each row carries the file name only, not the full path. Two sources with the same name in
    // different folders therefore show identical names.
    out += "<h2>1. Did the originals change while they were read?</h2>\n";
    out += kOriginalsIntro;
    out +=
        "<table><tr><th>Source file</th><th>SHA-256 before reading</th><th>SHA-256 "
        "after reading</th><th>Unchanged while read</th></tr>\n";
    // The digests go inside `<code>` unescaped. `short_digest` returns either the dash or the
    // digest text, which is hex when it comes from the run's hashing.
    files.for_each([&](const SourceReport& entry) {
        out += "<tr>" + td(html_escape(entry_file_name(entry), kApostrophe)) +
               td("<code>" + short_digest(entry.source_sha256_before) + "</code>") +
               td("<code>" + short_digest(entry.source_sha256_after) + "</code>") +
               td(verdict(entry)) + "</tr>\n";
        // Called once per source, after its row is complete, so a row is never split across a
        // checkpoint.
        sink.checkpoint();
    });
    out += "</table>\n";
}

// Section 2: the tallies of the run; true when some source states a limitation.
bool append_summary(std::string& out, const SourceReportList& files) {
    // Indexed by the numeric value of `SourceStatus`, so every status in the list must be below 3
    // for this tally to stay in range.
    std::uint64_t counts[3] = {0, 0, 0};
    std::uint64_t records = 0;
    std::uint64_t attachments = 0;
    bool any_limitation = false;
    files.for_each([&](const SourceReport& entry) {
        ++counts[static_cast<std::size_t>(entry.status)];
        records += entry.records_recovered;
        // Counts decoded attachments across all sources, not the records that hold them.
        attachments += entry.attachments.size();
        // The result is returned to the caller, which adds the limitations section only when at
        // least one source listed a limitation.
        any_limitation = any_limitation || !entry.limitations.empty();
    });
    // The three status chips take their labels from `status_word`, the same words the outcome
    // column uses.
    const std::pair<std::uint64_t, std::string_view> chips[] = {
        {files.size(), "files seen"},
        {counts[static_cast<std::size_t>(SourceStatus::Recovered)],
         status_word(SourceStatus::Recovered)},
        {counts[static_cast<std::size_t>(SourceStatus::Failed)], status_word(SourceStatus::Failed)},
        {counts[static_cast<std::size_t>(SourceStatus::Unsupported)],
         status_word(SourceStatus::Unsupported)},
        {records, "records recovered"},
        {attachments, "attachments decoded"},
    };
    // This section walks the list without calling `checkpoint()`, because it appends only the
    // fixed-size chip block after the walk.
    out += "<h2>2. Recovery summary</h2>\n<div class=\"chips\">";
    for (const auto& [number, label] : chips)
        out += "<div class=\"chip\"><b>" + decimal(number) + "</b>" +
               html_escape(label, kApostrophe) + "</div>";
    out += "</div>\n";
    out += kReceiptNote;
    return any_limitation;
}

// Section 3: one row per source.
void append_file_table(std::string& out, const SourceReportList& files, TextSink& sink) {
    out += "<h2>3. File by file</h2>\n";
    out +=
        "<table><tr><th>Source</th><th>Type</th><th>Form / "
        "solution</th><th>Recovered</th><th>Outcome</th></tr>\n";
    // Uses the same escaped file name and dash fallbacks as the originals table, so rows line up
    // between the two sections.
    files.for_each([&](const SourceReport& entry) {
        const auto kind = input_kind_word(entry.input_kind);
        out += "<tr>" + td(html_escape(entry_file_name(entry), kApostrophe)) +
               td(kind ? html_escape(*kind, kApostrophe) : std::string(kDash)) +
               td(entry.solution_name ? html_escape(*entry.solution_name, kApostrophe)
                                      : std::string(kDash)) +
               td(recovered_cell(entry)) + td(outcome_cell(entry)) + "</tr>\n";
        sink.checkpoint();
    });
    out += "</table>\n";
}

// What was not fully recovered, source by source.
void append_limitations(std::string& out, const SourceReportList& files, TextSink& sink) {
    // Written only when `append_summary` found a limitation, so this heading never stands over an
    // empty list.
    out +=
        "<p class=\"lim\"><strong>Stated honestly \xE2\x80\x94 what was "
        "not fully recovered:</strong></p>\n";
    files.for_each([&](const SourceReport& entry) {
        // The name is escaped once per source and reused for each of that source's limitation
        // lines.
        const std::string name = html_escape(entry_file_name(entry), kApostrophe);
        for (const auto& limitation : entry.limitations) {
            out += "<p class=\"lim\">\xE2\x80\xA2 <strong>" + name +
                   "</strong>: " + html_escape(limitation, kApostrophe) + "</p>\n";
        }
        // Called for every source, including those with no limitations, keeping one checkpoint per
        // source as in the tables.
        sink.checkpoint();
    });
}

}  // namespace

void render_integrity_report(const RunReportHead& report, const SourceReportList& files,
                             TextSink& sink) {
    // Escaped once here and reused in both the header brand block and the footer.
    const std::string tool = html_escape(report.tool, kApostrophe);
    const std::string version = html_escape(report.version, kApostrophe);
    const std::string run_time =
        html_escape(utc_date_time(report.generated_unix_seconds), kApostrophe);

    // Every section appends to this string directly; `finish()` below is the only call after the
    // footer.
    std::string& out = sink.text();
    append_report_head(out, report, tool, version, run_time);
    append_originals_table(out, files, sink);
    // Runs before the file table but only decides whether the limitations list is added after it.
    const bool any_limitation = append_summary(out, files);
    append_file_table(out, files, sink);
    if (any_limitation) append_limitations(out, files, sink);

    out += kDisclaimer;
    out += "<footer class=\"doc\">Generated by " + tool + " " + version + " \xC2\xB7 " +
           std::string(kMaker) + "</footer>\n";
    out += "</body></html>\n";
    sink.finish();
}

// `report` serves as the head, and its `files` vector is walked through a `SourceReportSpan`.
std::string render_integrity_report(const RunReport& report) {
    TextSink sink;
    render_integrity_report(report, SourceReportSpan(report.files), sink);
    // Moves the accumulated page out of the sink, so the sink's text is left empty.
    return std::move(sink.text());
}

Result<std::filesystem::path> write_integrity_report(Publisher& publisher,
                                                     const std::filesystem::path& export_dir,
                                                     const RunReport& report) {
    // The page is rendered fully in memory first. The path the publisher returns, or its error, is
    // passed back unchanged.
    return publish_file(publisher, export_dir / kIntegrityReportFile,
                        render_integrity_report(report));
}

}  // namespace qm

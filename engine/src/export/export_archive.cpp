/*
 * Turns a run's source reports into the text of "archive-manifest.csv" and "archive-index.html".
 * Each source becomes ManifestRows through manifest_rows: one per record PDF that record_pdfs
 * finds, or a single row carrying the reason there is none. Both renderers walk those same rows,
 * so the CSV and the index list the same records. Record PDFs and attachments are found by
 * position in each source's export list: three pages, then the record PDFs, then the attachment
 * files. Rows are built one source at a time, and the sink is checkpointed after each source.
 */
#include "export/export_archive.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "base/path.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "format/writing.hpp"

namespace qm {

namespace {

constexpr std::string_view kNoRecordsNote =
    "no filled-in records in this source \xE2\x80\x94 field catalogue "
    "exported to CSV/JSON/HTML only";

// The per-source export lists the CSV, JSON and HTML page before the record PDFs.
constexpr std::size_t kPagesBeforePdfs = 3;

// One row shared by the CSV and the index; every cell is text, with an empty string where the
// report has no value, and `record` is the 1-based record number in decimal.
struct ManifestRow {
    std::string source_file;
    std::string status;
    std::string input_kind;
    std::string solution_name;
    std::string record;
    std::string pdf_file;
    std::filesystem::path pdf_link;  // relative path for the link; empty when `pdf_file` is
    std::string attachments;
    std::string notes;
};

// `attachment` points into the report's own attachments vector, so an entry is only usable while
// that report is alive, within one for_each callback.
struct AttachmentEntry {
    const AttachmentRecord* attachment;
    std::string source_file;
    std::optional<std::filesystem::path> link;  // relative path of the published file
};

// The file name of a path as text; the whole path as text when it has no file name.
std::string source_file_text(const std::filesystem::path& path) {
    const auto name = path.filename();
    // A path such as "dir/" has an empty file name, and "a/.." has "..", so for these the whole
    // path is shown rather than an empty or dotted cell.
    if (name.empty() || name == "." || name == "..") return path_text(path);
    return path_text(name);
}

// Where a published file stands as seen from the export folder: its path below the folder, or
// its file name when it lies elsewhere; nothing when it has neither.
std::optional<std::filesystem::path> link_target(const std::filesystem::path& published,
                                                 const std::filesystem::path& export_dir) {
    // A published path equal to the export folder itself (empty below it) is not taken as a link;
    // the file name is tried instead.
    if (auto below = path_below(published, export_dir); below && !below->empty()) return *below;
    auto name = published.filename();
    if (name.empty()) return std::nullopt;
    return name;
}

// The unreserved characters of URI syntax (RFC 3986); every other byte is percent-encoded by
// relative_link.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string html_cell(std::string_view text) { return "<td>" + html_escape(text) + "</td>"; }

// The record PDFs that a source's export list holds: the export lists the three pages, the record
// PDFs, then the attachment files; counts are held against the list so that an attachment is
// never taken for a record PDF.
std::size_t record_pdfs(const SourceReport& s) {
    const std::size_t paths = s.export_paths.size();
    const std::size_t attachments = s.attachments.size();
    // Worked numbers: 10 paths and 2 attachments leave room for 5 PDFs. When the list is shorter
    // than the three pages plus the attachments, room is 0 rather than an unsigned wrap-around.
    const std::size_t room =
        paths >= kPagesBeforePdfs + attachments ? paths - kPagesBeforePdfs - attachments : 0;
    // With records_recovered 7 and room 5 this yields 5; the result never exceeds room, so the
    // cast back to size_t cannot truncate.
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(s.records_recovered, static_cast<std::uint64_t>(room)));
}

// The manifest rows of one source: one per record PDF, or one with the reason it has none.
std::vector<ManifestRow> manifest_rows(const SourceReport& s,
                                       const std::filesystem::path& export_dir) {
    std::vector<ManifestRow> rows;
    ManifestRow base;
    base.source_file = source_file_text(s.source_path);
    base.status = std::string(status_word(s.status));
    base.input_kind = std::string(input_kind_word(s.input_kind).value_or(""));
    base.solution_name = s.solution_name.value_or("");
    const std::size_t pdfs = record_pdfs(s);
    // No record PDF: the single row keeps record, pdf_file and attachments empty.
    if (pdfs == 0) {
        base.notes = s.status == SourceStatus::Recovered ? std::string(kNoRecordsNote)
                                                         : s.error.value_or("");
        rows.push_back(std::move(base));
        return rows;
    }
    // m counts from 1 to match the record numbers attachments carry; record m's PDF sits at index
    // 3 + m - 1, so record 1 is at index 3.
    for (std::size_t m = 1; m <= pdfs; ++m) {
        ManifestRow row = base;
        row.record = decimal(static_cast<std::uint64_t>(m));
        // When link_target finds nothing, pdf_file and pdf_link stay empty and the index shows
        // "none" for the row.
        if (auto target = link_target(s.export_paths[kPagesBeforePdfs + m - 1], export_dir)) {
            row.pdf_file = path_text(*target);
            row.pdf_link = *target;
        }
        // Every attachment of the source is scanned for each row, and those of record m are joined
        // by "; ", so the cost grows with PDFs times attachments.
        for (const auto& a : s.attachments) {
            if (a.record != m) continue;
            if (!row.attachments.empty()) row.attachments += "; ";
            row.attachments += a.exported_file;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The decoded attachments of one source, each with the file it was published as when the export
// list shows it.
std::vector<AttachmentEntry> attachment_entries(const SourceReport& s,
                                                const std::filesystem::path& export_dir) {
    std::vector<AttachmentEntry> entries;
    const std::size_t paths = s.export_paths.size();
    const std::size_t attachments = s.attachments.size();
    for (std::size_t i = 0; i < attachments; ++i) {
        AttachmentEntry entry{&s.attachments[i], source_file_text(s.source_path), std::nullopt};
        // The attachment files are the last `attachments` entries of the list, in order: with 8
        // paths and 2 attachments they are indices 6 and 7. A shorter list leaves every link
        // absent.
        if (paths >= kPagesBeforePdfs + attachments) {
            entry.link = link_target(s.export_paths[paths - attachments + i], export_dir);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

std::string relative_link(const std::filesystem::path& relative) {
    // Example: "sub dir/a.pdf" becomes "./sub%20dir/a.pdf". Empty components and the "/" root
    // component are skipped, so an absolute path still yields a link beginning "./".
    std::string link = ".";
    for (const auto& component : relative) {
        const std::string& bytes = component.native();
        if (bytes.empty() || bytes == "/") continue;
        link += '/';
        for (const char ch : bytes) {
            const auto c = static_cast<unsigned char>(ch);
            if (is_unreserved(c)) {
                link += ch;
            } else {
                link += '%';
                // High nibble then low nibble: a space (0x20) becomes "%20".
                link += kHexUpper[c >> 4];
                link += kHexUpper[c & 0x0F];
            }
        }
    }
    // An empty path, or one made only of skipped components, gives "./" rather than a bare ".".
    if (link == ".") link += '/';
    return link;
}

void render_archive_csv(const std::filesystem::path& export_dir, const SourceReportList& sources,
                        TextSink& sink) {
    // The header is written once, before any source; each source's rows are then appended and
    // handed on with one checkpoint.
    sink.text() +=
        "source_file,status,input_kind,solution_name,record,pdf_file,attachments,notes\n";
    sources.for_each([&](const SourceReport& s) {
        std::string& csv = sink.text();
        for (const auto& row : manifest_rows(s, export_dir)) {
            // The eight cells, in the header's column order, each appended through append_csv_cell
            // and separated by commas.
            const std::array<const std::string*, 8> cells = {
                &row.source_file, &row.status,   &row.input_kind,  &row.solution_name,
                &row.record,      &row.pdf_file, &row.attachments, &row.notes};
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i > 0) csv += ',';
                append_csv_cell(csv, *cells[i]);
            }
            csv += '\n';
        }
        sink.checkpoint();
    });
    sink.finish();
}

namespace {

// One row of the index's table of records.
void append_index_row(std::string& html, const ManifestRow& row) {
    // Every text cell goes through html_escape; the PDF link is percent-encoded first and then
    // escaped, so it stays inside its href attribute.
    html += "<tr>" + html_cell(row.source_file) + html_cell(row.status) +
            html_cell(row.input_kind) + html_cell(row.solution_name) + html_cell(row.record) +
            "<td>";
    if (!row.pdf_file.empty()) {
        html += "<a href=\"" + html_escape(relative_link(row.pdf_link)) + "\">" +
                html_escape(row.pdf_file) + "</a>";
    } else {
        html += "<span class=\"none\">none</span>";
    }
    html += "</td><td>";
    // An em dash in a dimmed span marks a record without attachments.
    html += row.attachments.empty() ? std::string("<span class=\"none\">\xE2\x80\x94</span>")
                                    : html_escape(row.attachments);
    html += "</td>" + html_cell(row.notes) + "</tr>\n";
}

// The index's table of decoded attachments, one row each.
void append_attachments_table(const std::filesystem::path& export_dir,
                              const SourceReportList& sources, TextSink& sink) {
    std::string& html = sink.text();
    html +=
        "<h2 style=\"font-size:1.1rem;\">Decoded file attachments</h2>\n"
        "<p class=\"meta\">Each row is a file genuinely decoded from an InfoPath attachment "
        "envelope and written next to this index, with its SHA-256 integrity digest. Base64 "
        "that was not a decodable attachment envelope is preserved verbatim in the per-record "
        "JSON and is not listed here.</p>\n"
        "<table>\n"
        "<tr><th>Source file</th><th>Record</th><th>Field</th><th>Original name</th><th>Exported "
        "file</th><th>Size (bytes)</th><th>SHA-256</th></tr>\n";
    // A further pass over the sources, made only when the first pass counted at least one
    // attachment.
    sources.for_each([&](const SourceReport& s) {
        for (const auto& entry : attachment_entries(s, export_dir)) {
            const AttachmentRecord& a = *entry.attachment;
            html += "<tr>" + html_cell(entry.source_file) + "<td>" + decimal(a.record) +
                    "</td><td><code>" + html_escape(a.field_path) + "</code></td>" +
                    html_cell(a.file_name) + "<td>";
            // Without a published path (records that disagree with their exports) the name
            // stands unlinked rather than pointing somewhere else.
            if (entry.link) {
                html += "<a href=\"" + html_escape(relative_link(*entry.link)) + "\">" +
                        html_escape(a.exported_file) + "</a>";
            } else {
                html += html_escape(a.exported_file);
            }
            html += "</td><td>" + decimal(a.size_bytes) + "</td><td><code>" +
                    html_escape(a.sha256) + "</code></td></tr>\n";
        }
        sink.checkpoint();
    });
    html += "</table>\n";
}

}  // namespace

void render_archive_index(const std::filesystem::path& export_dir, const SourceReportList& sources,
                          std::uint64_t start_unix_seconds, TextSink& sink) {
    // The totals are counted in a first pass before any HTML is written, because the summary line
    // stands above the tables.
    std::uint64_t pdf_rows = 0;
    std::uint64_t attachments = 0;
    sources.for_each([&](const SourceReport& s) {
        pdf_rows += record_pdfs(s);
        attachments += s.attachments.size();
    });
    // Clamping to the largest int64_t keeps a huge unsigned start time from turning negative in
    // the signed cast.
    constexpr auto kMaxSeconds =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::string date =
        utc_date(static_cast<std::int64_t>(std::min(start_unix_seconds, kMaxSeconds)));

    std::string& html = sink.text();
    html +=
        "<!DOCTYPE html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<title>Archive index \xE2\x80\x94 recovered InfoPath form records</title>\n"
        "<style>\n"
        "body{font-family:-apple-system,Segoe UI,Arial,sans-serif;margin:2rem;color:#1a1a1a;}\n"
        "h1{font-size:1.3rem;} .meta{color:#555;font-size:0.9rem;}\n"
        "table{border-collapse:collapse;margin:1rem 0;width:100%;}\n"
        "th,td{border:1px solid #ccc;padding:6px 10px;text-align:left;font-size:0.9rem;}\n"
        "th{background:#f4f4f4;} .none{color:#999;font-style:italic;}\n"
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<h1>Archive index \xE2\x80\x94 recovered InfoPath form records</h1>\n";
    // The source count is sources.size(), so a source that produced no PDF still counts here and
    // appears as a row with its reason.
    html += "<p class=\"meta\">Generated " + html_escape(date) + " by " +
            html_escape(kProductLabel) + " \xE2\x80\x94 " +
            decimal(static_cast<std::uint64_t>(sources.size())) + " source file(s), " +
            decimal(pdf_rows) + " record PDF(s), " + decimal(attachments) +
            " decoded attachment(s). Sources that yielded no record PDF are listed with the "
            "reason; nothing is dropped silently.</p>\n";
    html +=
        "<table>\n"
        "<tr><th>Source "
        "file</th><th>Status</th><th>Kind</th><th>Solution</th><th>Record</th><th>Archival "
        "PDF</th><th>Attachments</th><th>Notes</th></tr>\n";
    // The table's rows come from the same manifest_rows as the CSV, one checkpoint per source.
    sources.for_each([&](const SourceReport& s) {
        for (const auto& row : manifest_rows(s, export_dir)) append_index_row(html, row);
        sink.checkpoint();
    });
    html += "</table>\n";
    // The attachments table is added only when the run decoded at least one attachment.
    if (attachments > 0) append_attachments_table(export_dir, sources, sink);
    html +=
        "<p class=\"meta\">Independent software; not affiliated with Microsoft Corporation. All "
        "source files were opened read-only.</p>\n"
        "</body>\n"
        "</html>\n";
    sink.finish();
}

// Wraps the vector in a SourceReportSpan, renders each text into its own in-memory sink, and moves
// both texts out once each renderer has finished its sink.
ArchiveTexts render_archive_manifest(const std::filesystem::path& export_dir,
                                     const std::vector<SourceReport>& sources,
                                     std::uint64_t start_unix_seconds) {
    const SourceReportSpan list(sources);
    TextSink csv;
    render_archive_csv(export_dir, list, csv);
    TextSink html;
    render_archive_index(export_dir, list, start_unix_seconds, html);
    return ArchiveTexts{std::move(csv.text()), std::move(html.text())};
}

}  // namespace qm

// "estate-inventory.html" and the publishing of the three inventory files.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <system_error>

#include "base/text.hpp"
#include "format/writing.hpp"
#include "inventory/inventory.hpp"
#include "inventory/inventory_internal.hpp"
#include "publish/atomic.hpp"

namespace qm {

namespace {

// Renders the estate inventory as a single self-contained HTML page, then stages and publishes the
// page, the JSON file and, optionally, the PDF. The page is appended to a TextSink's text buffer.
// A checkpoint after each census row and after each unparsed source lets a streaming sink pass on
// what has been written so far, and `finish` ends it. `stage_estate_files` writes each rendering
// to a temporary name and stops at the first failure. `publish_estate_files` then publishes the
// staged files in order and only afterwards reports that staging failure. The style sheet below
// defines the card, bar, warn, none and integrity classes the page uses.
constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>InfoPath estate inventory</title>\n"
    "<style>\n"
    "body{font-family:-apple-system,Segoe "
    "UI,Arial,sans-serif;margin:2rem;color:#1a1a1a;max-width:1000px;}\n"
    "h1{font-size:1.5rem;margin-bottom:0.2rem;} "
    "h2{font-size:1.15rem;margin-top:2rem;border-bottom:2px solid #e0e0e0;padding-bottom:0.2rem;}\n"
    "h3{font-size:1.0rem;margin-top:1.5rem;}\n"
    ".meta{color:#555;font-size:0.9rem;}\n"
    ".cards{display:flex;flex-wrap:wrap;gap:1rem;margin:1rem 0;}\n"
    ".card{border:1px solid #ddd;border-radius:8px;padding:0.8rem "
    "1.2rem;min-width:150px;background:#fafafa;}\n"
    ".card .n{font-size:1.8rem;font-weight:700;} .card .l{color:#555;font-size:0.85rem;}\n"
    "table{border-collapse:collapse;margin:0.6rem 0 1.4rem;width:100%;}\n"
    "th,td{border:1px solid #ccc;padding:5px "
    "9px;text-align:left;font-size:0.88rem;vertical-align:top;}\n"
    "th{background:#f4f4f4;} td.num{text-align:right;font-variant-numeric:tabular-nums;}\n"
    ".bar{display:inline-block;height:0.7rem;background:#4a7;border-radius:2px;vertical-align:"
    "middle;"
    "margin-right:6px;}\n"
    ".bar-bg{display:inline-block;width:60px;height:0.7rem;background:#eee;border-radius:2px;"
    "vertical-align:"
    "middle;margin-right:6px;}\n"
    ".warn{color:#a40;} .none{color:#999;font-style:italic;}\n"
    ".integrity{background:#f0f6ff;border:1px solid #cfe0ff;border-radius:8px;padding:0.8rem "
    "1.2rem;margin:1.5rem 0;font-size:0.9rem;}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n";

constexpr std::string_view kRecoverable =
    "<h2>What is recoverable, and in what format</h2>\n"
    "<p>For every filled-in record in this estate, QuillmarkEngine produces:</p>\n"
    "<ul>\n"
    "<li><strong>CSV + JSON</strong> \xE2\x80\x94 the structured field data, ready for a "
    "records system or spreadsheet.</li>\n"
    "<li><strong>HTML</strong> \xE2\x80\x94 a human-readable rendering of each form, with the "
    "original template views preserved.</li>\n"
    "<li><strong>Archival PDF</strong> \xE2\x80\x94 one self-contained, printable PDF per record "
    "(see <code>archive-index.html</code> and the per-record <code>*-record-NNN.pdf</code> files "
    "in this export), each with a recovery-metadata footer an auditor accepts.</li>\n"
    "</ul>\n"
    "<p class=\"meta\">The per-record archival PDFs and the record-level "
    "<code>archive-manifest.csv</code> / <code>archive-index.html</code> are produced by the same "
    "run that generated this inventory.</p>\n";

// Width of the grey track behind a fill bar, in pixels.
constexpr double kBarTrackPixels = 60.0;

// Returns an owned copy with a trailing newline, which keeps each fixed markup element on its own
// line of the page.
std::string line(std::string_view text) {
    std::string out(text);
    out += '\n';
    return out;
}

// Unnamed solutions (solution_named false) show their placeholder name in the greyed italic "none"
// span, so it cannot be mistaken for a real solution name.
std::string shown_name(const EstateTemplate& t) {
    const std::string escaped = html_escape(t.solution_name);
    return t.solution_named ? escaped : "<span class=\"none\">" + escaped + "</span>";
}

// The versions arrive distinct and ascending, so joining keeps their order: {"1.0", "2.0"} becomes
// "1.0, 2.0". The joined text is escaped once, after joining. An empty list shows a greyed
// "unknown" instead of an empty cell.
std::string versions_text(const EstateTemplate& t) {
    if (t.versions.empty()) return "<span class=\"none\">unknown</span>";
    std::string joined;
    for (std::size_t i = 0; i < t.versions.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += t.versions[i];
    }
    return html_escape(joined);
}

// With no percent (the solution has no records), the field comes only from the catalogue, and no
// bar is drawn. Otherwise the bar width is the percent of the 60-pixel track, rounded. For
// example, 3 filled of 8 gives 37 (truncated from 37.5), 0.37 × 60 = 22.2 gives a 22px bar, and
// the text reads "37% (3/8)".
void append_fill_cell(std::string& out, const EstateField& field) {
    const auto percent = fill_percent(field);
    if (!percent) {
        out += "<span class=\"none\">n/a (template only)</span>";
        return;
    }
    const double width =
        std::max(0.0, std::round(static_cast<double>(*percent) / 100.0 * kBarTrackPixels));
    out += "<span class=\"bar-bg\"><span class=\"bar\" style=\"width:";
    append_decimal(out, static_cast<std::uint64_t>(width));
    out += "px\"></span></span>";
    append_decimal(out, *percent);
    out += "% (";
    append_decimal(out, field.filled);
    out += '/';
    append_decimal(out, field.of_records);
    out += ')';
}

// Neither argument is escaped, so callers pass plain numbers, fixed labels or ready markup such as
// the warn span around the unparsed-source count.
std::string card(std::string_view number, std::string_view label) {
    return "<div class=\"card\"><div class=\"n\">" + std::string(number) +
           "</div><div class=\"l\">" + std::string(label) + "</div></div>\n";
}

// Writes one template's census section: a heading, a meta line with counts, volume and date range,
// any notes, then one table row per field in the template's field order. A template without fields
// gets a "none" paragraph and no table. A checkpoint after each row lets a large catalogue leave
// the buffer while it is written.
void write_census(TextSink& sink, const EstateTemplate& t) {
    std::string& out = sink.text();
    const std::string range = html_escape(date_range_text(t));
    out += "<h3>" + shown_name(t) + "</h3>\n";
    out += "<p class=\"meta\">" + decimal(static_cast<std::uint64_t>(t.fields.size())) +
           " field(s), " + decimal(t.record_count) + " record(s), " + decimal(t.leaf_values) +
           " recovered data value(s), " + format_volume(t.source_bytes) + " across " +
           decimal(t.source_files) + " source file(s). Date range: " + range + ".</p>\n";
    for (const auto& note : t.notes)
        out += "<p class=\"warn\">Note: " + html_escape(note) + "</p>\n";
    if (t.fields.empty()) {
        out += line("<p class=\"none\">No schema fields were recovered for this template.</p>");
        return;
    }
    out += line("<table>");
    out += line("<tr><th>Field</th><th>Type</th><th>Path</th><th>Fill rate</th></tr>");
    for (const auto& field : t.fields) {
        out += "<tr><td>";
        append_html_escaped(out, field.name);
        out += "</td><td>";
        append_html_escaped(out, field.type);
        out += "</td><td><code>";
        append_html_escaped(out, field.path);
        out += "</code></td><td>";
        append_fill_cell(out, field);
        out += "</td></tr>\n";
        sink.checkpoint();
    }
    out += line("</table>");
}

}  // namespace

// Writes the sections in this fixed order: head, title line, summary cards, templates table,
// per-template census, the fixed recoverable-formats section, unparsed sources, integrity
// statement. Every value taken from the inventory goes through html_escape, while generated
// numbers and volumes do not. Both template loops follow the inventory's order, which is ascending
// by solution name.
void render_estate_html(const EstateInventory& inventory, TextSink& sink) {
    std::string& out = sink.text();
    out += kHead;
    out += line("<h1>InfoPath form-library estate inventory</h1>");
    out += "<p class=\"meta\">Prepared by Quillmark " + html_escape(inventory.version) + " on " +
           html_escape(inventory.recovered_date) + " \xE2\x80\x94 scan of <code>" +
           html_escape(path_text(inventory.input)) +
           "</code>. Independent software; not affiliated with Microsoft Corporation.</p>\n";

    out += line("<h2>Executive summary</h2>");
    out += line("<div class=\"cards\">");
    out += card(decimal(static_cast<std::uint64_t>(inventory.templates.size())),
                "distinct form templates");
    out += card(decimal(inventory.total_records), "filled-in data records");
    out += card(decimal(inventory.source_files_scanned), "source files scanned");
    out += card(format_volume(inventory.total_source_bytes), "total data volume");
    // The attention card is added only when at least one source failed or was unsupported, so a
    // clean estate shows four cards.
    if (!inventory.unparsed_sources.empty()) {
        out += card("<span class=\"warn\">" +
                        decimal(static_cast<std::uint64_t>(inventory.unparsed_sources.size())) +
                        "</span>",
                    "sources needing attention");
    }
    out += line("</div>");

    out += line("<h3>Templates at a glance</h3>");
    out += line("<table>");
    out += line(
        "<tr><th>Form template "
        "(solution)</th><th>Version(s)</th><th>Fields</th><th>Records</th><th>Date "
        "range</th><th>Volume</th></tr>");
    for (const auto& t : inventory.templates) {
        out += "<tr><td>" + shown_name(t) + "</td><td>" + versions_text(t) +
               "</td><td class=\"num\">" + decimal(static_cast<std::uint64_t>(t.fields.size())) +
               "</td><td class=\"num\">" + decimal(t.record_count) + "</td><td>" +
               html_escape(date_range_text(t)) + "</td><td class=\"num\">" +
               format_volume(t.source_bytes) + "</td></tr>\n";
    }
    out += line("</table>");

    out += line("<h2>Schema census by template</h2>");
    for (const auto& t : inventory.templates) write_census(sink, t);

    out += kRecoverable;

    out += line("<h2>Sources needing attention</h2>");
    // With no unparsed sources the section stays, holding a single "None" sentence, so the page
    // always answers the question.
    if (inventory.unparsed_sources.empty()) {
        out += line("<p>None \xE2\x80\x94 every scanned source file parsed successfully.</p>");
    } else {
        out += line(
            "<p>These source files could not be parsed. They are listed here in full "
            "\xE2\x80\x94 <strong>nothing is dropped silently</strong> and no count above "
            "includes them as recovered data.</p>");
        out += line("<table>");
        out += line("<tr><th>Source file</th><th>Status</th><th>Reason</th></tr>");
        for (const auto& source : inventory.unparsed_sources) {
            out += "<tr><td>" + html_escape(source.source_file) + "</td><td>" +
                   html_escape(source.status) + "</td><td>" + html_escape(source.reason) +
                   "</td></tr>\n";
            sink.checkpoint();
        }
        out += line("</table>");
    }

    out += "<div class=\"integrity\"><strong>Integrity &amp; read-only statement.</strong> " +
           html_escape(integrity_statement(inventory.unverified_sources)) + "</div>\n";
    out += line("</body>");
    out += line("</html>");
    sink.finish();
}

// The sink here has no writer, so the whole page accumulates in its text and is moved out as the
// result.
std::string render_estate_html(const EstateInventory& inventory) {
    TextSink sink;
    render_estate_html(inventory, sink);
    return std::move(sink.text());
}

// Stages files without publishing them, so this can run ahead on any thread. An empty export_dir
// skips folder creation and stages bare file names. If the folder cannot be created, the result
// holds a Save error and no files.
StagedEstateFiles stage_estate_files(const EstateInventory& inventory,
                                     const std::filesystem::path& export_dir, bool with_pdf) {
    StagedEstateFiles staged;
    if (!export_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(export_dir, ec);
        if (ec) {
            staged.failure = fail_save(export_dir, system_error(ec.value())).error();
            return staged;
        }
    }
    // Each file is written out in pieces as it is rendered, one after the other, so that neither
    // the page nor the JSON text is ever held whole; the first failure stops, as publishing one by
    // one would.
    using Render = void (*)(const EstateInventory&, TextSink&);
    // These entries are in publishing order: page, JSON, PDF. The PDF renderer returns its bytes
    // whole, so its entry puts them into the sink at once and then finishes, which lets all three
    // share one writing loop.
    const std::pair<std::string_view, Render> files[] = {
        {kEstateHtmlFile, render_estate_html},
        {kEstateJsonFile, render_estate_json},
        {kEstatePdfFile,
         [](const EstateInventory& inventory, TextSink& sink) {
             sink.text() = render_estate_pdf(inventory);
             sink.finish();
         }},
    };
    // Taking the first two or three entries is what drops the PDF when with_pdf is false.
    for (const auto& [name, render] : std::span(files, with_pdf ? 3 : 2)) {
        // Each piece the sink passes on goes straight to the staging writer at the file's final
        // name. Finishing the writer yields the staged file, or its error.
        auto file = [&]() -> Result<StagedFile> {
            auto writer = StagingWriter::open(export_dir / name);
            if (!writer) return std::unexpected(writer.error());
            TextSink sink([&](std::string_view piece) { writer->write(piece); });
            render(inventory, sink);
            return std::move(*writer).finish();
        }();
        // The first error is recorded and ends the loop. Files staged before it stay in the list
        // so they can still be published.
        if (!file) {
            staged.failure = std::move(file.error());
            break;
        }
        staged.files.push_back(std::move(*file));
    }
    return staged;
}

// Publishes the staged files in order. A publisher error returns at once: files published before
// it remain, and the rest stay unpublished. The staging failure is returned only after every
// staged file has been published. This reproduces the stopping point of writing and publishing one
// file at a time. On any error, the paths already published are not returned.
Result<std::vector<std::filesystem::path>> publish_estate_files(Publisher& publisher,
                                                                StagedEstateFiles&& staged) {
    std::vector<std::filesystem::path> published;
    for (auto& file : staged.files) {
        auto path = publish_staged(publisher, std::move(file));
        if (!path) return std::unexpected(path.error());
        published.push_back(std::move(*path));
    }
    if (staged.failure) return std::unexpected(std::move(*staged.failure));
    return published;
}

Result<std::vector<std::filesystem::path>> write_estate_inventory(
    Publisher& publisher, const EstateInventory& inventory, const std::filesystem::path& export_dir,
    bool with_pdf) {
    return publish_estate_files(publisher, stage_estate_files(inventory, export_dir, with_pdf));
}

}  // namespace qm

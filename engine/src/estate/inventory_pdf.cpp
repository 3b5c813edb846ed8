// "estate-inventory.pdf": the printable executive summary of the inventory on A4 pages, without
// the field census. Every position follows from float arithmetic on the constants below, so the
// bytes are the same on every run.
#include <string>
#include <utility>

#include "estate/inventory.hpp"
#include "estate/inventory_internal.hpp"
#include "format/pdf.hpp"
#include "base/text.hpp"

namespace qm {

namespace {

constexpr float kLeft = 50.0f;
constexpr float kContinuationX = 60.0f;  // template lines after the first
constexpr float kRight = 545.28f;        // page width less the 50-point margin
constexpr float kWidth = 495.28f;        // kRight - kLeft
constexpr float kValueX = 270.0f;        // summary values
constexpr float kBottom = 84.0f;         // page-break limit

constexpr std::string_view kTitle = "InfoPath form-library estate inventory";
constexpr std::string_view kDocumentTitle = "InfoPath estate inventory \u2014 executive summary";

struct Layout {
    PdfCanvas canvas;

    void room(float height) { canvas.ensure_room(height, kBottom); }
    void text(PdfFont font, float size, float x, float grey, std::string_view line) {
        pdf_text(canvas, font, size, x, canvas.y, grey, line);
    }
    // Wrapped regular text at the left margin, a room check before each line.
    void paragraph(std::string_view safe_text, float size, float grey, float step) {
        for (const auto& line : wrap_text(safe_text, size, false, kWidth)) {
            room(step);
            text(PdfFont::Regular, size, kLeft, grey, line);
            canvas.y -= step;
        }
    }
    void heading(std::string_view title, float size, float step) {
        room(16.0f);
        text(PdfFont::Bold, size, kLeft, 0.0f, title);
        canvas.y -= step;
    }
};

std::string safe(std::string_view text) { return pdf_safe_text(text).text; }

}  // namespace

std::string render_estate_pdf(const EstateInventory& inventory) {
    Layout layout;
    float& y = layout.canvas.y;

    // The header of page 1 has no room checks, except that a scan line that would pass the limit
    // (only a very long input path gets there) starts a new page instead of running off this one.
    layout.text(PdfFont::Bold, 16.0f, kLeft, 0.0f, safe(kTitle));
    y -= 20.0f;
    layout.text(PdfFont::Regular, 9.5f, kLeft, 0.35f,
                safe("Prepared by Quillmark " + inventory.version + " on " + inventory.recovered_date));
    y -= 13.0f;
    layout.paragraph(safe("Scan of: " + path_text(inventory.input)), 9.5f, 0.35f, 12.0f);
    y -= 4.0f;
    pdf_rule(layout.canvas, kLeft, kRight, y, 0.55f, 0.7f);
    y -= 18.0f;
    layout.text(PdfFont::Bold, 11.0f, kLeft, 0.0f, "Executive summary");
    y -= 16.0f;

    const std::pair<std::string_view, std::string> summary[] = {
        {"Distinct form templates", decimal(static_cast<std::uint64_t>(inventory.templates.size()))},
        {"Filled-in data records", decimal(inventory.total_records)},
        {"Source files scanned", decimal(inventory.source_files_scanned)},
        {"Total data volume", format_volume(inventory.total_source_bytes)},
        {"Sources needing attention", decimal(static_cast<std::uint64_t>(inventory.unparsed_sources.size()))},
    };
    for (const auto& [label, value] : summary) {
        layout.room(14.0f);
        layout.text(PdfFont::Regular, 10.0f, kLeft, 0.0f, safe(label));
        layout.text(PdfFont::Bold, 10.0f, kValueX, 0.0f, safe(value));
        y -= 14.0f;
    }

    y -= 8.0f;
    layout.heading("Templates", 11.0f, 16.0f);
    for (const auto& t : inventory.templates) {
        const std::string entry = t.solution_name + " \u2014 " + decimal(static_cast<std::uint64_t>(t.fields.size())) +
                                  " field(s), " + decimal(t.record_count) + " record(s), " +
                                  format_volume(t.source_bytes) + ", range " + date_range_text(t);
        const auto lines = wrap_text("- " + safe(entry), 9.0f, false, kWidth);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            layout.room(11.5f);
            layout.text(PdfFont::Regular, 9.0f, i == 0 ? kLeft : kContinuationX, 0.15f, lines[i]);
            y -= 11.5f;
        }
        y -= 2.0f;
    }

    if (!inventory.unparsed_sources.empty()) {
        y -= 8.0f;
        layout.heading("Sources needing attention (listed, not dropped)", 11.0f, 15.0f);
        for (const auto& source : inventory.unparsed_sources) {
            layout.paragraph(safe("- " + source.source_file + " [" + source.status + "]: " + source.reason), 8.5f,
                             0.3f, 11.0f);
        }
    }

    y -= 10.0f;
    layout.heading("Integrity & read-only statement", 10.0f, 13.0f);
    layout.paragraph(safe(integrity_statement(inventory.unverified_sources)), 8.5f, 0.3f, 11.0f);

    layout.canvas.finish_page();
    return pdf_document(layout.canvas.pages, kDocumentTitle, inventory.recovered_date);
}

}  // namespace qm

// "estate-inventory.pdf": the printable executive summary of the inventory on A4 pages, without
// the field census, laid out with the engine's page layout.
#include <string>
#include <utility>

#include "base/text.hpp"
#include "format/pdf.hpp"
#include "inventory/inventory.hpp"
#include "inventory/inventory_internal.hpp"

namespace qm {

namespace {

constexpr float kContinuationX = 60.0f;  // template lines after the first
constexpr float kValueX = 270.0f;        // summary values
constexpr float kHeadingRoom = 16.0f;    // a heading with less room below it moves to the next page

constexpr PdfStyle kTitle{PdfFont::Bold, 16.0f, 20.0f, 0.0f};
constexpr PdfStyle kPrepared{PdfFont::Regular, 9.5f, 13.0f, 0.35f};
constexpr PdfStyle kScan{PdfFont::Regular, 9.5f, 12.0f, 0.35f};
constexpr PdfStyle kSummaryHeading{PdfFont::Bold, 11.0f, 16.0f, 0.0f};
constexpr PdfStyle kSummaryLabel{PdfFont::Regular, 10.0f, 14.0f, 0.0f};
constexpr PdfStyle kSummaryValue{PdfFont::Bold, 10.0f, 14.0f, 0.0f};
constexpr PdfStyle kTemplatesHeading{PdfFont::Bold, 11.0f, 16.0f, 0.0f};
constexpr PdfStyle kTemplateLine{PdfFont::Regular, 9.0f, 11.5f, 0.15f};
constexpr PdfStyle kAttentionHeading{PdfFont::Bold, 11.0f, 15.0f, 0.0f};
constexpr PdfStyle kIntegrityHeading{PdfFont::Bold, 10.0f, 13.0f, 0.0f};
constexpr PdfStyle kSmallPrint{PdfFont::Regular, 8.5f, 11.0f, 0.3f};

constexpr std::string_view kTitleText = "InfoPath form-library estate inventory";
constexpr std::string_view kDocumentTitle =
    "InfoPath estate inventory \xE2\x80\x94 executive summary";

std::string safe(std::string_view text) { return pdf_safe_text(text).text; }

// The title, who prepared it, the scan's input and the summary figures. This header has no room
// checks of its own, except that a scan line that would pass the limit (only a very long input
// path gets there) starts a new page: the two lines above it stand at the top of page 1, where a
// room check never breaks.
void draw_summary(PdfLayout& layout, const EstateInventory& inventory) {
    layout.heading(kTitle, kTitle.leading, safe(kTitleText));
    layout.heading(
        kPrepared, kPrepared.leading,
        safe("Prepared by Quillmark " + inventory.version + " on " + inventory.recovered_date));
    layout.paragraph(kScan, safe("Scan of: " + path_text(inventory.input)));
    layout.down(4.0f);
    layout.rule(0.55f, 0.7f);
    layout.down(18.0f);
    layout.text(kSummaryHeading, kPdfLeft, "Executive summary");
    layout.down(kSummaryHeading.leading);

    const std::pair<std::string_view, std::string> summary[] = {
        {"Distinct form templates",
         decimal(static_cast<std::uint64_t>(inventory.templates.size()))},
        {"Filled-in data records", decimal(inventory.total_records)},
        {"Source files scanned", decimal(inventory.source_files_scanned)},
        {"Total data volume", format_volume(inventory.total_source_bytes)},
        {"Sources needing attention",
         decimal(static_cast<std::uint64_t>(inventory.unparsed_sources.size()))},
    };
    for (const auto& [label, value] : summary) {
        layout.room(kSummaryLabel.leading);
        layout.text(kSummaryLabel, kPdfLeft, safe(label));
        layout.text(kSummaryValue, kValueX, safe(value));
        layout.down(kSummaryLabel.leading);
    }
}

}  // namespace

std::string render_estate_pdf(const EstateInventory& inventory) {
    PdfLayout layout;
    draw_summary(layout, inventory);

    layout.down(8.0f);
    layout.heading(kTemplatesHeading, kHeadingRoom, "Templates");
    for (const auto& t : inventory.templates) {
        const std::string entry = t.solution_name + " \xE2\x80\x94 " +
                                  decimal(static_cast<std::uint64_t>(t.fields.size())) +
                                  " field(s), " + decimal(t.record_count) + " record(s), " +
                                  format_volume(t.source_bytes) + ", range " + date_range_text(t);
        layout.paragraph(kTemplateLine, "- " + safe(entry), kContinuationX);
        layout.down(2.0f);
    }

    if (!inventory.unparsed_sources.empty()) {
        layout.down(8.0f);
        layout.heading(kAttentionHeading, kHeadingRoom,
                       "Sources needing attention (listed, not dropped)");
        for (const auto& source : inventory.unparsed_sources) {
            layout.paragraph(kSmallPrint, safe("- " + source.source_file + " [" + source.status +
                                               "]: " + source.reason));
        }
    }

    layout.down(10.0f);
    layout.heading(kIntegrityHeading, kHeadingRoom, "Integrity & read-only statement");
    layout.paragraph(kSmallPrint, safe(integrity_statement(inventory.unverified_sources)));

    const std::vector<std::string> pages = layout.finish();
    return pdf_document(pages, kDocumentTitle, inventory.recovered_date);
}

}  // namespace qm

#include "custody/pack_pdf.hpp"

#include <algorithm>
#include <cstdint>

#include "base/text.hpp"

namespace qm {

namespace {

constexpr float kLeft = 50.0f;
constexpr float kWidth = 495.28f;     // the page width less two 50-point margins
constexpr float kBottom = 84.0f;      // lowest y after a line
constexpr float kHeadingSize = 15.0f;  // the title's and the headings' size (bold)
constexpr float kHeadingAdvance = 22.0f;
constexpr float kGap = 8.0f;           // before each heading and before the statement
constexpr float kHeadingRoom = 24.0f;  // a heading with less room below it moves to the next page

constexpr std::string_view kTitle = "Chain-of-custody pack";

void heading(PdfCanvas& canvas, std::string_view text) {
    canvas.y -= kGap;
    canvas.ensure_room(kHeadingRoom, kBottom);
    pdf_text(canvas, PdfFont::Bold, kHeadingSize, kLeft, canvas.y, 0.0f, pdf_safe_text(text).text);
    canvas.y -= kHeadingAdvance;
}

void paragraph(PdfCanvas& canvas, PdfFont font, float size, std::string_view text) {
    pdf_paragraph(kWidth, kLeft, canvas, font, size, text);
}

}  // namespace

void pdf_paragraph(float width, float x, PdfCanvas& canvas, PdfFont font, float size, std::string_view text) {
    const std::string safe = pdf_safe_text(text).text;
    for (const std::string& line : wrap_text(safe, size, font == PdfFont::Bold, width)) {
        canvas.ensure_room(size + 4.0f, kBottom);
        pdf_text(canvas, font, size, x, canvas.y, 0.0f, line);
        canvas.y -= size + 4.0f;
    }
}

std::string custody_pdf(const CustodyPack& pack) {
    const std::uint64_t seconds = std::min<std::uint64_t>(pack.assembled_unix_seconds, INT64_MAX);
    const std::string date = utc_date(static_cast<std::int64_t>(seconds));
    PdfCanvas canvas;
    pdf_text(canvas, PdfFont::Bold, kHeadingSize, kLeft, canvas.y, 0.0f, kTitle);
    canvas.y -= kHeadingAdvance;
    paragraph(canvas, PdfFont::Regular, 10.0f, "Tool: QuillmarkEngine " + pack.version);
    paragraph(canvas, PdfFont::Regular, 10.0f,
              "Environment: " + pack.os + " / " + pack.arch + " \u2014 assembled " + date + " UTC");

    heading(canvas, "Invariant tally (from the run receipt)");
    paragraph(canvas, PdfFont::Regular, 10.0f,
              decimal(pack.tally.recovered) + " recovered, " + decimal(pack.tally.unsupported) + " unsupported, " +
                  decimal(pack.tally.failed) + " failed \u2014 " + decimal(pack.tally.total()) + " source(s) in total.");

    heading(canvas, "Packed artefacts");
    for (const PackEntry& entry : pack.entries) {
        paragraph(canvas, PdfFont::Regular, 9.0f, entry.name + "  (" + decimal(entry.size_bytes) + " bytes)");
        paragraph(canvas, PdfFont::Oblique, 8.0f, "   sha-256 " + entry.sha256);
    }

    heading(canvas, "Root digest");
    paragraph(canvas, PdfFont::Regular, 9.0f, std::string(kRootAlgorithm) + ":");
    paragraph(canvas, PdfFont::Bold, 9.0f, pack.root_digest);
    canvas.y -= kGap;
    paragraph(canvas, PdfFont::Oblique, 8.5f, kPackStatement);
    canvas.finish_page();
    return pdf_document(canvas.pages, kTitle, date);
}

}  // namespace qm

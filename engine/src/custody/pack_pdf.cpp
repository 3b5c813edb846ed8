/*
 * Renders a custody pack as PDF bytes: a title, the tool and environment, the receipt's tally,
 * each packed entry with its size and digest, then the root digest and the pack's statement. All
 * text flows top-down through one PdfLayout, and each piece except the title first goes through
 * pdf_safe_text. finish() yields the pages, which pdf_document wraps with the title and the UTC
 * date of assembly.
 */
#include "custody/pack_pdf.hpp"

#include <algorithm>
#include <cstdint>

#include "base/text.hpp"
#include "format/pdf.hpp"

namespace qm {

namespace {

constexpr PdfStyle kHeading{PdfFont::Bold, 15.0f, 22.0f, 0.0f};  // the title's too
constexpr float kHeadingRoom = 24.0f;  // a heading with less room below it moves to the next page
constexpr float kGap = 8.0f;           // before each heading and before the statement

// Body text: black, one line every size + 4 points.
constexpr PdfStyle body(PdfFont font, float size) {
    // The line pitch follows the size, so a 9-point entry advances 13 points and an 8-point digest
    // 12.
    return PdfStyle{font, size, size + 4.0f, 0.0f};
}
constexpr PdfStyle kText = body(PdfFont::Regular, 10.0f);
constexpr PdfStyle kEntry = body(PdfFont::Regular, 9.0f);
constexpr PdfStyle kEntryDigest = body(PdfFont::Oblique, 8.0f);
constexpr PdfStyle kRootDigest = body(PdfFont::Bold, 9.0f);
constexpr PdfStyle kStatement = body(PdfFont::Oblique, 8.5f);

constexpr std::string_view kTitle = "Chain-of-custody pack";

void heading(PdfLayout& layout, std::string_view text) {
    // The gap is taken before the heading checks its room, so it counts toward what must fit
    // below.
    layout.down(kGap);
    layout.heading(kHeading, kHeadingRoom, pdf_safe_text(text).text);
}

void paragraph(PdfLayout& layout, const PdfStyle& style, std::string_view text) {
    layout.paragraph(style, pdf_safe_text(text).text);
}

}  // namespace

std::string custody_pdf(const CustodyPack& pack) {
    // Clamps to INT64_MAX so the signed cast cannot wrap; 2^64-1 becomes 2^63-1 rather than a
    // negative time.
    const std::uint64_t seconds = std::min<std::uint64_t>(pack.assembled_unix_seconds, INT64_MAX);
    const std::string date = utc_date(static_cast<std::int64_t>(seconds));
    PdfLayout layout;
    // Unlike later headings, the title takes no gap above it.
    layout.heading(kHeading, kHeadingRoom, kTitle);  // the top of page 1: room is never short
    paragraph(layout, kText, "Tool: QuillmarkEngine " + pack.version);
    paragraph(
        layout, kText,
        "Environment: " + pack.os + " / " + pack.arch + " \xE2\x80\x94 assembled " + date + " UTC");

    heading(layout, "Invariant tally (from the run receipt)");
    paragraph(layout, kText,
              decimal(pack.tally.recovered) + " recovered, " + decimal(pack.tally.unsupported) +
                  " unsupported, " + decimal(pack.tally.failed) + " failed \xE2\x80\x94 " +
                  decimal(pack.tally.total()) + " source(s) in total.");

    heading(layout, "Packed artefacts");
    // Each entry takes two paragraphs; an empty pack leaves this heading with nothing under it.
    for (const PackEntry& entry : pack.entries) {
        paragraph(layout, kEntry, entry.name + "  (" + decimal(entry.size_bytes) + " bytes)");
        paragraph(layout, kEntryDigest, "   sha-256 " + entry.sha256);
    }

    heading(layout, "Root digest");
    paragraph(layout, kEntry, std::string(kRootAlgorithm) + ":");
    paragraph(layout, kRootDigest, pack.root_digest);
    // Separates the statement from the root digest, which has no heading of its own to supply the
    // gap.
    layout.down(kGap);
    paragraph(layout, kStatement, kPackStatement);
    const std::vector<std::string> pages = layout.finish();
    return pdf_document(pages, kTitle, date);
}

}  // namespace qm

// "custody-pack.pdf": the layout's baselines, wrapping and page breaks read from the content
// streams, and the finished file checked by qpdf, pdfinfo and pdftotext.
#include <gtest/gtest.h>

#include <sstream>

#include "custody/pack_pdf.hpp"
#include "support/pdf_tools.hpp"

namespace qm {
namespace {

struct Line {
    std::string font;
    std::string size;
    std::string y;
    std::string text;
};

// The text operations of a content stream: "BT /{font} {size} Tf {grey} g 1 0 0 1 {x} {y} Tm
// ({text}) Tj ET".
std::vector<Line> lines_of(const std::string& content) {
    std::vector<Line> out;
    std::istringstream in(content);
    for (std::string op; std::getline(in, op);) {
        if (!op.starts_with("BT /") || !op.ends_with(") Tj ET")) continue;
        std::istringstream words(op.substr(4));
        Line line;
        std::string skip;
        words >> line.font >> line.size >> skip >> skip >> skip >> skip >> skip >> skip >> skip >>
            skip >> line.y;
        const std::size_t open = op.find(" Tm (");
        line.text = op.substr(open + 5, op.size() - 7 - (open + 5));
        out.push_back(line);
    }
    return out;
}

CustodyPack pack_of(std::size_t entries, std::uint64_t seconds = 0) {
    CustodyPack pack;
    pack.version = "1.0.18";
    pack.os = "linux";
    pack.arch = "x86_64";
    pack.assembled_unix_seconds = seconds;
    pack.tally = {5, 1, 2};
    pack.root_digest = std::string(64, 'f');
    for (std::size_t i = 0; i < entries; ++i) {
        pack.entries.push_back(
            {"artifacts/file-" + std::to_string(i) + ".json", 100 + i, std::string(64, 'e'), {}});
    }
    return pack;
}

// The content streams of the pages, in order.
std::vector<std::string> pages_of(const std::string& pdf) {
    std::vector<std::string> pages;
    for (std::size_t at = 0; (at = pdf.find("stream\n", at)) != std::string::npos;) {
        if (at >= 3 && pdf.compare(at - 3, 3, "end") == 0) {
            at += 7;
            continue;
        }
        const std::size_t end = pdf.find("endstream", at);
        pages.push_back(pdf.substr(at + 7, end - (at + 7)));
        at = end + 9;
    }
    return pages;
}

TEST(CustodyPackPdf, FirstPageBaselinesAndOnePageForElevenEntries) {
    const std::string pdf = custody_pdf(pack_of(11));
    const auto pages = pages_of(pdf);
    ASSERT_EQ(pages.size(), 1u);
    const auto lines = lines_of(pages[0]);
    const std::vector<std::string> expected_y = {"777.89", "755.89", "741.89", "719.89", "697.89",
                                                 "675.89", "653.89", "640.89", "628.89", "615.89"};
    ASSERT_GE(lines.size(), expected_y.size());
    for (std::size_t i = 0; i < expected_y.size(); ++i) EXPECT_EQ(lines[i].y, expected_y[i]) << i;
    EXPECT_EQ(lines[0].text, "Chain-of-custody pack");
    EXPECT_EQ(lines[0].font + " " + lines[0].size, "F2 15.00");
    EXPECT_EQ(lines[2].text, "Environment: linux / x86_64 \\227 assembled 1970-01-01 UTC");
    EXPECT_EQ(lines[4].text,
              "5 recovered, 1 unsupported, 2 failed \\227 8 source\\(s\\) in total.");
    EXPECT_EQ(lines[6].text,
              "artifacts/file-0.json \\(100 bytes\\)");  // wrapping collapses the two spaces
    EXPECT_EQ(lines[7].font + " " + lines[7].size, "F3 8.00");
    EXPECT_EQ(lines[7].text, "sha-256 " + std::string(64, 'e'));
}

TEST(CustodyPackPdf, IndependentToolsReadTheDocument) {
    const auto inspection = test::inspect_pdf(custody_pdf(pack_of(11, 86399)));
    if (!inspection.tools_present) GTEST_SKIP() << "qpdf or poppler-utils absent";
    EXPECT_EQ(inspection.qpdf_status, 0) << inspection.qpdf_out;
    EXPECT_EQ(test::pdfinfo_field(inspection.info, "Title"), "Chain-of-custody pack");
    EXPECT_EQ(test::pdfinfo_field(inspection.info, "Pages"), "1");
    EXPECT_TRUE(test::pdfinfo_field(inspection.info, "CreationDate")
                    .starts_with("Thu Jan  1 00:00:00 1970"))
        << inspection.info;
    ASSERT_EQ(inspection.pages.size(), 1u);
    const std::string text = test::collapse_space(inspection.pages[0]);
    for (const std::string& wanted :
         {std::string("Tool: QuillmarkEngine 1.0.18"), std::string("assembled 1970-01-01 UTC"),
          std::string("Invariant tally (from the run receipt)"),
          std::string("artifacts/file-10.json (110 bytes)"), std::string("Root digest"),
          std::string("sha256-chain:"), std::string(64, 'f'),
          std::string("those are judgements this tool does not make. All "
                      "checking is local and read-only.")}) {
        EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
    }
}

TEST(CustodyPackPdf, LongNamesWrapAndPagesBreakBeforeTheBottomLimit) {
    CustodyPack pack = pack_of(0);
    pack.entries.push_back(
        {std::string(40, 'x') + " " + std::string(120, 'y') + " z", 1, std::string(64, 'e'), {}});
    const auto wrapped = lines_of(pages_of(custody_pdf(pack))[0]);
    // Name lines at 653.89, 640.89 (and further every 13 points), the digest line 13 points below
    // the last.
    ASSERT_GE(wrapped.size(), 9u);
    EXPECT_EQ(wrapped[6].y, "653.89");
    EXPECT_EQ(wrapped[7].y, "640.89");
    std::size_t digest = 6;
    while (digest < wrapped.size() && !wrapped[digest].text.starts_with("sha-256")) ++digest;
    ASSERT_LT(digest, wrapped.size());
    EXPECT_GE(digest, 8u);
    EXPECT_EQ(std::stof(wrapped[digest - 1].y) - std::stof(wrapped[digest].y), 13.0f);

    // Whatever the number of entries: no line sits below its bottom limit, and no page ends with a
    // heading (a heading without room moves to the next page with what follows it).
    for (std::size_t n = 20; n <= 70; ++n) {
        SCOPED_TRACE(n);
        const auto pages = pages_of(custody_pdf(pack_of(n)));
        for (const auto& page : pages) {
            const auto lines = lines_of(page);
            ASSERT_FALSE(lines.empty());
            for (const auto& line : lines)
                EXPECT_GE(std::stof(line.y) - std::stof(line.size) - 4.0f, 84.0f - 0.01f);
            EXPECT_FALSE(lines.back().font == "F2" && lines.back().size == "15.00")
                << lines.back().text;
        }
        if (pages.size() > 1) {
            EXPECT_EQ(lines_of(pages[1])[0].y, "777.89");
        }
    }
}

// The document byte for byte: one page, and several with long names that wrap, a name outside
// the character set and a heading moved to the next page.
TEST(CustodyPackPdf, GoldenBytes) {
    CustodyPack pages = pack_of(48, 1709596800);
    pages.entries.insert(pages.entries.begin() + 3,
                         {std::string(40, 'x') + " " + std::string(120, 'y') + " z\xCE\xA9",
                          1,
                          std::string(64, 'e'),
                          {}});
    pages.entries.push_back({"artifacts/caf\xC3\xA9\t(1).json", 7, std::string(64, 'd'), {}});
    const struct {
        const char* golden;
        CustodyPack pack;
    } cases[] = {
        {"custody_pack_small.pdf", pack_of(11)},
        {"custody_pack_pages.pdf", pages},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        test::expect_golden_bytes(custody_pdf(c.pack), c.golden);
    }
}

}  // namespace
}  // namespace qm

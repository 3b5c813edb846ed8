// Independent checks of PDF bytes with qpdf and poppler-utils (pdfinfo, pdffonts, pdftotext).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::test {

struct PdfInspection {
    bool tools_present = false;  // qpdf, pdfinfo, pdffonts and pdftotext are all on PATH
    int qpdf_status = -1;        // 0 when `qpdf --check` found no problem
    std::string qpdf_out;
    std::string info;                // pdfinfo, with the dates shown in UTC
    std::string fonts;               // pdffonts
    std::vector<std::string> pages;  // pdftotext -layout, one text per page
};

// Writes `bytes` to a temporary file and runs the four tools over it.
PdfInspection inspect_pdf(std::string_view bytes);

// The value of one "Key: value" line of pdfinfo's output, or "" when absent.
std::string pdfinfo_field(const std::string& info, std::string_view key);

// pdftotext's text with runs of white space (including line ends) collapsed to one space, so a
// value that wraps over lines or pages can be searched for as one sentence.
std::string collapse_space(std::string_view text);

// Adds a failure unless `bytes` are those of engine/tests/golden/`name`, naming the first byte
// that differs and the lines around it. The golden files pin the documents byte for byte, so that
// a change to the page layout code shows every position it moves. With QM_WRITE_GOLDEN=1 in the
// environment the file is written from `bytes` instead (to make a golden on purpose, then review
// it as a diff).
void expect_golden_bytes(std::string_view bytes, const std::string& name);

}  // namespace qm::test

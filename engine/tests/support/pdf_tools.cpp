/*
 * Runs the command-line tools qpdf, pdfinfo, pdffonts and pdftotext over PDF bytes and keeps their
 * outputs in a PdfInspection, so tests can check a document against readers other than the engine.
 * inspect_pdf is called first; pdfinfo_field then reads fields from its `info`, and collapse_space
 * flattens its per-page texts for searching. expect_golden_bytes compares bytes with a file under
 * the test source's golden folder, or rewrites that file when QM_WRITE_GOLDEN is 1.
 */
#include "support/pdf_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/test_support.hpp"

namespace qm::test {

PdfInspection inspect_pdf(std::string_view bytes) {
    PdfInspection result;
    // If any one tool is missing, the result comes back at once with tools_present false and every
    // other field at its default (qpdf_status stays -1), so callers can skip rather than fail.
    result.tools_present = have_program("qpdf") && have_program("pdfinfo") &&
                           have_program("pdffonts") && have_program("pdftotext");
    if (!result.tools_present) return result;

    // The temporary folder and the PDF in it are removed when the function returns, after every
    // tool has run.
    TempDir dir;
    const auto file = dir / "doc.pdf";
    write_file(file, bytes);
    // Quoted once so that a temporary path holding spaces or quotes reaches each tool as one
    // argument.
    const std::string quoted = shell_quote(file.string());

    const auto qpdf = run_command("qpdf --check " + quoted + " 2>&1");
    result.qpdf_status = qpdf.status;
    result.qpdf_out = qpdf.out;
    // Setting TZ to UTC makes pdfinfo's dates the same on every host.
    result.info = run_command("TZ=UTC pdfinfo " + quoted + " 2>&1").out;
    result.fonts = run_command("pdffonts " + quoted + " 2>&1").out;

    // The "-" sends the text to standard output; pdftotext ends each page with a form feed.
    const std::string text = run_command("pdftotext -enc UTF-8 -layout " + quoted + " - 2>&1").out;
    std::size_t start = 0;
    // Each page is the text before a form feed: "A\fB\f" gives pages "A" and "B", while in "A\fB"
    // the trailing "B" has no form feed and is dropped.
    while (start < text.size()) {
        const std::size_t end = text.find('\f', start);
        if (end == std::string::npos) break;
        result.pages.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::string pdfinfo_field(const std::string& info, std::string_view key) {
    std::size_t start = 0;
    while (start < info.size()) {
        std::size_t end = info.find('\n', start);
        if (end == std::string::npos) end = info.size();
        const std::string_view line(info.data() + start, end - start);
        // The colon must follow the key directly, so key "Page" does not match "Pages: 3"
        // (character 4 is 's'); the size check keeps that index inside the line.
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == ':') {
            // Only leading spaces are stripped; anything after the value is kept.
            std::string_view value = line.substr(key.size() + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        start = end + 1;
    }
    // A missing key and a key with an empty value both give "".
    return "";
}

std::string collapse_space(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f') {
            // A space is only owed once some text has been written, and it is only written before
            // the next visible character, so "  a \n\f b  " becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    return out;
}

void expect_golden_bytes(std::string_view bytes, const std::string& name) {
    const auto path = std::filesystem::path(QM_TEST_SOURCE_DIR) / "golden" / name;
    // Only the exact value "1" switches to writing.
    const char* write = std::getenv("QM_WRITE_GOLDEN");
    if (write != nullptr && std::string_view(write) == "1") {
        write_file(path, bytes);
        return;
    }
    // A missing golden file is a failure, not a prompt to create it.
    if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << "no golden file " << path;
        return;
    }
    const std::string golden = read_file(path);
    if (golden == bytes) return;
    // When one text is a prefix of the other, the first difference is at the shorter length.
    const auto differ = std::mismatch(golden.begin(), golden.end(), bytes.begin(), bytes.end());
    const auto at = static_cast<std::size_t>(differ.first - golden.begin());
    // Shows 320 bytes starting up to 160 before the difference: at byte 1000 that is bytes 840 to
    // 1159, and near the start the window begins at 0; substr trims it at the end of the text.
    const auto around = [&](std::string_view text) {
        const std::size_t from = at < 160 ? 0 : at - 160;
        return std::string(text.substr(from, 320));
    };
    ADD_FAILURE() << name << ": " << bytes.size() << " bytes where the golden has " << golden.size()
                  << "; the first difference is at byte " << at << "\n--- golden:\n"
                  << around(golden) << "\n--- now:\n"
                  << around(bytes);
}

}  // namespace qm::test

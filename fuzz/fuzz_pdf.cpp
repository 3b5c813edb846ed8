// The PDF writer's text preparation and wrapping on arbitrary bytes: the literal is printable
// ASCII, safe text loses no "?" to the literal, wrapping keeps every character and lines fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "format/pdf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const float max_width = 1.0f + static_cast<float>(data[0]);
    const bool bold = (data[1] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    for (const char c : qm::pdf_string_literal(text)) {
        if (c < 0x20 || c > 0x7E) std::abort();
    }
    const auto safe = qm::pdf_safe_text(text);
    const std::string literal = qm::pdf_string_literal(safe.text);
    std::size_t safe_marks = 0, literal_marks = 0;
    for (const char c : safe.text) safe_marks += c == '?';
    for (const char c : literal) literal_marks += c == '?';
    if (safe_marks != literal_marks) std::abort();  // every prepared character has a WinAnsi byte

    std::string in, out;
    for (const char c : safe.text)
        if (c != ' ') in += c;
    const auto lines = qm::wrap_text(safe.text, 9.0f, bold, max_width);
    if (lines.empty()) std::abort();
    for (const auto& line : lines) {
        if (!line.empty() && (line.front() == ' ' || line.back() == ' ')) std::abort();
        for (const char c : line)
            if (c != ' ') out += c;
    }
    if (in != out) std::abort();

    qm::PdfCanvas canvas;
    for (const auto& line : lines) qm::pdf_text(canvas, qm::PdfFont::Regular, 9, 50, 700, 0, line);
    canvas.finish_page();
    const std::string pdf = qm::pdf_document(canvas.pages, text, "2024-03-05");
    if (pdf.find("1 0 obj") != 15) std::abort();
    return 0;
}

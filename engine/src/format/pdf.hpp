// The engine's one PDF writer: uncompressed PDF 1.4 text with the three standard Helvetica fonts
// (not embedded) in WinAnsiEncoding, on A4 pages. Documents that use it (record PDFs, the estate
// inventory, custody packs) lay out their own pages on a `PdfCanvas` and hand the finished page
// contents to `pdf_document`. Every byte written is fixed: numbers in a locale-independent
// two-decimal form, text escaped to ASCII, objects and cross-reference table in one order.
//
// Text preparation order for callers: `pdf_safe_text`, then `wrap_text` for the available width,
// then one `pdf_text` per line (which escapes the line itself).
//
// Nothing here can fail: everything happens in memory, and any character that cannot be shown is
// replaced before it reaches a content stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A4 in PDF points (1/72 inch); the origin is the bottom left corner, y grows upwards.
inline constexpr float kPdfPageWidth = 595.28f;
inline constexpr float kPdfPageHeight = 841.89f;

// Font numbers 0, 1, 2: resources /F1 (Helvetica), /F2 (Helvetica-Bold), /F3 (Helvetica-Oblique).
enum class PdfFont : std::uint8_t { Regular = 0, Bold = 1, Oblique = 2 };

// The drawing state of one document.
// The first baseline of every page, in points from the bottom of an A4 page.
inline constexpr float kPdfPageTop = 777.89f;

struct PdfCanvas {
    std::vector<std::string> pages;  // content streams of the finished pages, in page order
    std::string content;             // content stream of the current page
    float y = kPdfPageTop;           // layout cursor in points, moved by the document's layout

    // Page break: the current content becomes the next finished page, an empty page begins and
    // the cursor goes back to the top.
    void finish_page();
    // Breaks the page first when a line of `height` points would reach below `bottom`.
    void ensure_room(float height, float bottom);
};

// A number as content streams write it: fixed notation, exactly two decimals, the two-decimal
// value nearest to the exact single-precision value (an exact tie goes to the even digit), a
// minus sign before negative values. 12 gives "12.00", 777.89f gives "777.89".
std::string pdf_number(float value);

// Appends "BT {font} {size} Tf {grey} g 1 0 0 1 {x} {y} Tm ({text}) Tj ET" and a line feed to
// the canvas's content; {text} is `pdf_string_literal(text)`. Grey 0 is black, 1 white.
void pdf_text(PdfCanvas& canvas, PdfFont font, float size, float x, float y, float grey, std::string_view text);

// Appends "{grey} G {width} w {x1} {y} m {x2} {y} l S" and a line feed: a horizontal stroke.
void pdf_rule(PdfCanvas& canvas, float x1, float x2, float y, float grey, float line_width);

// The advance width of a character in thousandths of the font size: the standard Helvetica
// metrics for U+0020..U+007E, 600 for every other character.
std::uint32_t helvetica_width(char32_t c);

// `text` broken into lines that fit `max_width` points at `size` (bold text is measured as the
// regular widths times 1.15). Lines break at spaces only; runs of spaces collapse to one; a word
// too long for a line is cut between characters. Always at least one line (an empty text, or
// spaces only, gives one empty line). Linear in the length of `text`.
std::vector<std::string> wrap_text(std::string_view text, float size, bool bold, float max_width);

// Whether wrap_text(text, size, bold, max_width) is the text itself as its one line; when false
// it may still be (a text with spaces at its ends or in pairs is not measured here).
bool wraps_to_itself(std::string_view text, float size, bool bold, float max_width);

struct PdfSafeText {
    std::string text;           // printable in WinAnsi, UTF-8
    std::uint64_t replaced = 0;  // characters written as "[U+XXXX]"
};

// `text` made printable: a tab becomes four spaces, other control characters (C0, DEL, C1) one
// space each; Latin-1 and the WinAnsi characters are kept; any other character (and any byte
// that is not valid UTF-8, as U+FFFD) becomes "[U+XXXX]" (upper-case hexadecimal, at least four
// digits) and is counted.
PdfSafeText pdf_safe_text(std::string_view text);

// Whether pdf_safe_text(text) is the text itself with nothing replaced: true for printable ASCII
// (U+0020..U+007E) throughout; when false it may still be.
bool is_plain_pdf_text(std::string_view text);

// The body of a PDF literal string, ASCII only: "(", ")" and "\" escaped with a backslash,
// U+00A0..U+00FF and the WinAnsi characters as a backslash and three octal digits of their
// Windows-1252 byte, anything else that is not printable ASCII as "?".
std::string pdf_string_literal(std::string_view text);

// The Windows-1252 byte in 0x80..0x9F of a character (27 assignments, e.g. U+20AC gives 0x80,
// U+2014 gives 0x97), or nothing.
std::optional<std::uint8_t> winansi_code(char32_t c);

// The bytes of the complete PDF file: catalogue, pages, the three fonts, the information
// dictionary (its /Title is `pdf_safe_text(title)` as a UTF-16BE string with a byte-order mark,
// its /CreationDate "D:" and `date` ("YYYY-MM-DD") without its hyphens), then one page object and
// one content stream per page, the cross-reference table and the trailer. No pages give one empty
// page. The pages are read in place, never copied.
std::string pdf_document(std::span<const std::string> pages, std::string_view title, std::string_view date);
// The same bytes written into `out`, whose earlier contents are dropped and whose room is reused.
void pdf_document(std::span<const std::string> pages, std::string_view title, std::string_view date,
                  std::string& out);

}  // namespace qm

// The engine's one PDF writer: uncompressed PDF 1.4 text with the three standard Helvetica fonts
// (not embedded) in WinAnsiEncoding, on A4 pages. Documents that use it (record PDFs, the estate
// inventory, custody packs) lay out their pages with one `PdfLayout` in text styles of their own
// (`PdfStyle`), draw anything at a fixed place (a record's footers) on a `PdfCanvas`, and hand the
// finished page contents to `pdf_document`. Every byte written is fixed: numbers in a
// locale-independent two-decimal form, text escaped to ASCII, objects and cross-reference table in
// one order.
//
// Text preparation order for callers: `pdf_safe_text`, then `wrap_text` for the available width
// (or `PdfLayout::paragraph`, which wraps), then one `pdf_text` per line (which escapes the line
// itself).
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

// The first baseline of every page, in points from the bottom of an A4 page.
inline constexpr float kPdfPageTop = 777.89f;

// The drawing state of one document.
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

// The body of every page: a 50-point margin left and right, and no body line below 84 points,
// which leaves room for a footer beneath.
inline constexpr float kPdfLeft = 50.0f;
inline constexpr float kPdfRight = 545.28f;      // page width less the margin
inline constexpr float kPdfTextWidth = 495.28f;  // kPdfRight - kPdfLeft
inline constexpr float kPdfBottom = 84.0f;

// A text style: the font, size and grey its lines are drawn in, and the leading (baseline to
// baseline, in points) by which each of its paragraph or heading lines moves the cursor down.
struct PdfStyle {
    PdfFont font = PdfFont::Regular;
    float size = 10.0f;
    float leading = 14.0f;
    float grey = 0.0f;  // 0 black, 1 white
};

// A document's body laid out top to bottom on A4 pages: a cursor that starts at kPdfPageTop and
// moves down, and a page break wherever a line would reach below kPdfBottom. Every position is
// single precision arithmetic on the callers' constants, so the bytes are the same on every run.
// Texts handed in are already printable (`pdf_safe_text`).
class PdfLayout {
public:
    // Moves the cursor (the baseline of the next line) down.
    void down(float points) { canvas_.y -= points; }
    // Breaks the page first when `height` points below the cursor would reach below kPdfBottom.
    void room(float height) { canvas_.ensure_room(height, kPdfBottom); }
    // One line in `style` at `x` on the cursor's baseline; the cursor stays.
    void text(const PdfStyle& style, float x, std::string_view line);
    // One line at the left margin after room for `room_below` points, then the cursor one
    // leading down. The line is not wrapped.
    void heading(const PdfStyle& style, float room_below, std::string_view line);
    // `words` wrapped to kPdfTextWidth (measured as bold in the bold font), each line at the left
    // margin after room for one leading, then the cursor one leading down. Lines after the first
    // start at `continuation_x`.
    void paragraph(const PdfStyle& style, std::string_view words, float continuation_x = kPdfLeft);
    // A horizontal rule from kPdfLeft to kPdfRight, `raise` points above the cursor.
    void rule(float grey, float line_width, float raise = 0.0f);
    // Ends the current page and hands over the content streams of all pages, in order.
    std::vector<std::string> finish();

private:
    PdfCanvas canvas_;
};

// A number as content streams write it: fixed notation, exactly two decimals, the two-decimal
// value nearest to the exact single-precision value (an exact tie goes to the even digit), a
// minus sign before negative values. 12 gives "12.00", 777.89f gives "777.89".
std::string pdf_number(float value);

// Appends "BT {font} {size} Tf {grey} g 1 0 0 1 {x} {y} Tm ({text}) Tj ET" and a line feed to
// the canvas's content; {text} is `pdf_string_literal(text)`. Grey 0 is black, 1 white.
void pdf_text(PdfCanvas& canvas, PdfFont font, float size, float x, float y, float grey,
              std::string_view text);

// pdf_text with the font, size and grey of `style`.
void pdf_text(PdfCanvas& canvas, const PdfStyle& style, float x, float y, std::string_view text);

// Appends "{grey} G {width} w {x1} {y} m {x2} {y} l S" and a line feed: a horizontal stroke.
void pdf_rule(PdfCanvas& canvas, float x1, float x2, float y, float grey, float line_width);

// The advance width of a character in thousandths of the font size: the standard Helvetica
// metrics for U+0020..U+007E, 600 for every other character.
std::uint32_t helvetica_width(char32_t c);

// The width in points of `text` at `size` (bold text measured as the regular widths times 1.15).
float pdf_text_width(std::string_view text, float size, bool bold);

// `text` broken into lines that fit `max_width` points at `size` (bold text is measured as the
// regular widths times 1.15). Lines break at spaces only; runs of spaces collapse to one; a word
// too long for a line is cut between characters. Always at least one line (an empty text, or
// spaces only, gives one empty line). Linear in the length of `text`.
std::vector<std::string> wrap_text(std::string_view text, float size, bool bold, float max_width);

// Whether wrap_text(text, size, bold, max_width) is the text itself as its one line; when false
// it may still be (a text with spaces at its ends or in pairs is not measured here).
bool wraps_to_itself(std::string_view text, float size, bool bold, float max_width);

struct PdfSafeText {
    std::string text;            // printable in WinAnsi, UTF-8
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
std::string pdf_document(std::span<const std::string> pages, std::string_view title,
                         std::string_view date);
// The same bytes written into `out`, whose earlier contents are dropped and whose room is reused.
void pdf_document(std::span<const std::string> pages, std::string_view title, std::string_view date,
                  std::string& out);

}  // namespace qm

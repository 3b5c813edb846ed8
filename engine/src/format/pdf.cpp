#include "format/pdf.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/text.hpp"
#include "base/version.hpp"

namespace qm {
namespace {

// Helvetica advance widths (thousandths of the size) for U+0020..U+007E, from the standard
// Type 1 font metrics of the base-14 fonts.
constexpr std::array<std::uint16_t, 95> kHelveticaWidths = {
    278, 278, 355, 556, 556, 889, 667,  191, 333, 333, 389, 584, 278, 333, 278, 278,  // space .. /
    556, 556, 556, 556, 556, 556, 556,  556, 556, 556,                                // 0 .. 9
    278, 278, 584, 584, 584, 556, 1015,                                               // : .. @
    667, 667, 722, 722, 667, 611, 778,  722, 278, 500, 667, 556, 833,                 // A .. M
    722, 778, 667, 778, 722, 667, 611,  722, 667, 944, 667, 667, 611,                 // N .. Z
    278, 278, 278, 469, 556, 333,                                                     // [ .. `
    556, 556, 500, 556, 556, 278, 556,  556, 222, 222, 500, 222, 833,                 // a .. m
    556, 556, 556, 556, 333, 500, 278,  556, 500, 722, 500, 500, 500,                 // n .. z
    334, 260, 334, 584,                                                               // { .. ~
};
constexpr std::uint32_t kOtherWidth = 600;
static_assert(kHelveticaWidths[' ' - 0x20] == 278 && kHelveticaWidths['i' - 0x20] == 222 &&
              kHelveticaWidths['m' - 0x20] == 833 && kHelveticaWidths['W' - 0x20] == 944 &&
              kHelveticaWidths['\'' - 0x20] == 191 && kHelveticaWidths['`' - 0x20] == 333 &&
              kHelveticaWidths['~' - 0x20] == 584);

constexpr float kBoldFactor = 1.15f;

// Windows-1252 in 0x80..0x9F: the character for each byte, 0 where the byte is unassigned
// (0x81, 0x8D, 0x8F, 0x90, 0x9D).
constexpr std::array<char32_t, 32> kWinAnsiHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 0x88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 0x98
};

// The next character of `text` at `pos`, advancing past it; a byte that starts no well-formed
// sequence counts as one U+FFFD.
char32_t take_char(std::string_view text, std::size_t& pos) {
    const auto first = static_cast<unsigned char>(text[pos]);
    if (first < 0x80) {
        ++pos;
        return first;
    }
    if (utf8_sequence_length(text, pos) == 0) {
        ++pos;
        return kReplacementChar;
    }
    return next_code_point(text, pos);
}

std::string_view font_resource(PdfFont font) {
    switch (font) {
    case PdfFont::Regular: return "/F1";
    case PdfFont::Bold: return "/F2";
    case PdfFont::Oblique: return "/F3";
    }
    return "/F1";
}

void append_octal_escape(std::string& out, std::uint32_t byte) {
    out += '\\';
    out += static_cast<char>('0' + ((byte >> 6) & 7));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHexUpper[(value >> shift) & 0xF];
}

// Width in points of `units` thousandths of the size, in single precision as the layout expects.
float width_points(std::uint64_t units, float size, bool bold) {
    float width = static_cast<float>(units) / 1000.0f * size;
    if (bold) width *= kBoldFactor;
    return width;
}

// Room that put_number may use: FLT_MAX has 39 integer digits, then a sign and three more.
constexpr std::size_t kNumberRoom = 48;

// Writes pdf_number(value) at `p` (with at least kNumberRoom bytes free) and returns its end.
// Any |value| below 10^15 is scaled by 100 exactly in double precision (a float's 24-bit
// significand times 100 needs 31 bits) and rounded half to even by hand, which gives the digits
// std::to_chars gives for two fixed decimals without its general algorithm; other values (and
// NaN) go through std::to_chars.
char* put_number(char* p, float value) {
    const float magnitude = std::fabs(value);
    if (!(magnitude < 1e15f)) {
        const auto result = std::to_chars(p, p + kNumberRoom, value, std::chars_format::fixed, 2);
        if (result.ec != std::errc{}) {
            constexpr std::string_view kZero = "0.00";
            return std::copy(kZero.begin(), kZero.end(), p);
        }
        return result.ptr;
    }
    const double scaled = static_cast<double>(magnitude) * 100.0;
    const double whole = std::trunc(scaled);
    const double fraction = scaled - whole;
    auto hundredths = static_cast<std::uint64_t>(whole);
    if (fraction > 0.5 || (fraction == 0.5 && (hundredths & 1) != 0)) ++hundredths;
    if (std::signbit(value)) *p++ = '-';
    p = std::to_chars(p, p + kNumberRoom - 4, hundredths / 100).ptr;
    *p++ = '.';
    *p++ = static_cast<char>('0' + hundredths % 100 / 10);
    *p++ = static_cast<char>('0' + hundredths % 10);
    return p;
}

// Copies `text` to `p` and returns its end.
char* put_text(char* p, std::string_view text) { return std::copy(text.begin(), text.end(), p); }

// Appends pdf_number(value).
void append_number(std::string& out, float value) {
    char buffer[kNumberRoom];
    out.append(buffer, put_number(buffer, value));
}

// Printable ASCII other than the three characters a literal string escapes: copied as it is.
constexpr bool plain_literal_byte(unsigned char b) {
    return b >= 0x20 && b <= 0x7E && b != '(' && b != ')' && b != '\\';
}

// Printable ASCII, which pdf_safe_text keeps as it is.
constexpr bool printable_ascii(unsigned char b) { return b >= 0x20 && b <= 0x7E; }

// The end of the run of bytes from `pos` that satisfy `keep`.
template <typename Keep>
std::size_t run_end(std::string_view text, std::size_t pos, Keep keep) {
    while (pos < text.size() && keep(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
}

// Appends pdf_string_literal(text).
void append_string_literal(std::string& out, std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (const std::size_t end = run_end(text, pos, plain_literal_byte); end != pos) {
            out.append(text.data() + pos, end - pos);
            pos = end;
            continue;
        }
        const char32_t c = take_char(text, pos);
        if (c == U'(' || c == U')' || c == U'\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else if (c >= 0xA0 && c <= 0xFF) {
            append_octal_escape(out, c);
        } else if (const auto code = winansi_code(c)) {
            append_octal_escape(out, *code);
        } else {
            out += '?';
        }
    }
}

std::string ten_digits(std::size_t offset) {
    std::string digits = decimal(static_cast<std::uint64_t>(offset));
    if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
    return digits;
}

// The objects of a document being written into `out`, numbered from 1 in the order begun, and
// where each begins.
struct PdfObjects {
    std::string& out;
    std::vector<std::size_t> offsets;

    void begin() {
        offsets.push_back(out.size());
        out += decimal(static_cast<std::uint64_t>(offsets.size()));
        out += " 0 obj\n";
    }
    void end() { out += "\nendobj\n"; }
    void object(std::string_view body) {
        begin();
        out += body;
        end();
    }
};

// Object 2: the page tree, whose pages are objects 7, 9, 11, ...
void write_page_tree(PdfObjects& objects, std::size_t page_count) {
    std::string& out = objects.out;
    objects.begin();
    out += "<< /Type /Pages /Kids [";
    for (std::size_t k = 0; k < page_count; ++k) {
        if (k > 0) out += ' ';
        out += decimal(static_cast<std::uint64_t>(7 + 2 * k));
        out += " 0 R";
    }
    out += "] /Count ";
    out += decimal(static_cast<std::uint64_t>(page_count));
    out += " >>";
    objects.end();
}

// Object 6: the information dictionary. Its strings are read as PDFDocEncoding or UTF-16BE, never
// as WinAnsi, so the title goes out as UTF-16BE with its byte-order mark.
void write_information(PdfObjects& objects, std::string_view title, std::string_view date) {
    std::string& out = objects.out;
    objects.begin();
    out += "<< /Title <FEFF";
    const std::string safe_title = pdf_safe_text(title).text;
    for (std::size_t pos = 0; pos < safe_title.size();) {
        const char32_t c = take_char(safe_title, pos);
        if (c > 0xFFFF) {
            append_hex(out, 0xD800 + ((c - 0x10000) >> 10), 4);
            append_hex(out, 0xDC00 + ((c - 0x10000) & 0x3FF), 4);
        } else {
            append_hex(out, c, 4);
        }
    }
    out += "> /Producer (";
    out += kProductLabel;
    out += ") /CreationDate (D:";
    for (const char ch : date) {
        if (ch != '-') out += ch;
    }
    out += ") >>";
    objects.end();
}

// Page `k` (from 0) and its content stream: objects 7 + 2k and 8 + 2k.
void write_page(PdfObjects& objects, std::size_t k, std::string_view content) {
    std::string& out = objects.out;
    objects.begin();
    out +=
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font << "
        "/F1 3 0 R /F2 4 0 R /F3 5 0 R >> >> /Contents ";
    out += decimal(static_cast<std::uint64_t>(8 + 2 * k));
    out += " 0 R >>";
    objects.end();

    objects.begin();
    out += "<< /Length ";
    out += decimal(static_cast<std::uint64_t>(content.size() + 1));
    out += " >>\nstream\n";
    out += content;
    out += "\nendstream";
    objects.end();
}

// The cross-reference table of every object written, and the trailer.
void write_cross_references(const PdfObjects& objects) {
    std::string& out = objects.out;
    const std::size_t xref_offset = out.size();
    const auto object_count = static_cast<std::uint64_t>(objects.offsets.size());
    out += "xref\n0 ";
    out += decimal(object_count + 1);
    out += "\n0000000000 65535 f \n";
    for (const std::size_t offset : objects.offsets) {
        out += ten_digits(offset);
        out += " 00000 n \n";
    }
    out += "trailer\n<< /Size ";
    out += decimal(object_count + 1);
    out += " /Root 1 0 R /Info 6 0 R >>\nstartxref\n";
    out += decimal(static_cast<std::uint64_t>(xref_offset));
    out += "\n%%EOF\n";
}

}  // namespace

void PdfCanvas::finish_page() {
    pages.push_back(std::move(content));
    content.clear();
    y = kPdfPageTop;
}

void PdfCanvas::ensure_room(float height, float bottom) {
    if (y - height < bottom) finish_page();
}

void PdfLayout::text(const PdfStyle& style, float x, std::string_view line) {
    pdf_text(canvas_, style, x, canvas_.y, line);
}

void PdfLayout::heading(const PdfStyle& style, float room_below, std::string_view line) {
    room(room_below);
    text(style, kPdfLeft, line);
    down(style.leading);
}

void PdfLayout::paragraph(const PdfStyle& style, std::string_view words, float continuation_x) {
    float x = kPdfLeft;
    for (const auto& line :
         wrap_text(words, style.size, style.font == PdfFont::Bold, kPdfTextWidth)) {
        room(style.leading);
        text(style, x, line);
        down(style.leading);
        x = continuation_x;
    }
}

void PdfLayout::rule(float grey, float line_width, float raise) {
    pdf_rule(canvas_, kPdfLeft, kPdfRight, canvas_.y + raise, grey, line_width);
}

std::vector<std::string> PdfLayout::finish() {
    canvas_.finish_page();
    return std::move(canvas_.pages);
}

std::string pdf_number(float value) {
    std::string out;
    append_number(out, value);
    return out;
}

void pdf_text(PdfCanvas& canvas, PdfFont font, float size, float x, float y, float grey,
              std::string_view text) {
    // The operators before the string are assembled on the stack and appended at once.
    char buffer[4 * kNumberRoom + 64];
    char* p = put_text(buffer, "BT ");
    p = put_text(p, font_resource(font));
    *p++ = ' ';
    p = put_number(p, size);
    p = put_text(p, " Tf ");
    p = put_number(p, grey);
    p = put_text(p, " g 1 0 0 1 ");
    p = put_number(p, x);
    *p++ = ' ';
    p = put_number(p, y);
    p = put_text(p, " Tm (");
    std::string& out = canvas.content;
    out.append(buffer, p);
    append_string_literal(out, text);
    out += ") Tj ET\n";
}

void pdf_text(PdfCanvas& canvas, const PdfStyle& style, float x, float y, std::string_view text) {
    pdf_text(canvas, style.font, style.size, x, y, style.grey, text);
}

void pdf_rule(PdfCanvas& canvas, float x1, float x2, float y, float grey, float line_width) {
    char buffer[5 * kNumberRoom + 64];
    char* p = put_number(buffer, grey);
    p = put_text(p, " G ");
    p = put_number(p, line_width);
    p = put_text(p, " w ");
    p = put_number(p, x1);
    *p++ = ' ';
    p = put_number(p, y);
    p = put_text(p, " m ");
    p = put_number(p, x2);
    *p++ = ' ';
    p = put_number(p, y);
    p = put_text(p, " l S\n");
    canvas.content.append(buffer, p);
}

std::uint32_t helvetica_width(char32_t c) {
    if (c >= 0x20 && c <= 0x7E) return kHelveticaWidths[c - 0x20];
    return kOtherWidth;
}

float pdf_text_width(std::string_view text, float size, bool bold) {
    std::uint64_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) units += helvetica_width(take_char(text, pos));
    return width_points(units, size, bold);
}

bool wraps_to_itself(std::string_view text, float size, bool bold, float max_width) {
    // Without a space at either end or two in a row, the words joined again are the text itself
    // and their width is the text's; widths only grow as words are added, so when the whole fits
    // every shorter line did too.
    if (text.empty() || text.front() == ' ' || text.back() == ' ' ||
        text.find("  ") != std::string_view::npos)
        return false;
    return pdf_text_width(text, size, bold) <= max_width;
}

std::vector<std::string> wrap_text(std::string_view text, float size, bool bold, float max_width) {
    const auto fits = [&](std::uint64_t units) {
        return width_points(units, size, bold) <= max_width;
    };
    const std::uint32_t space = helvetica_width(U' ');

    std::vector<std::string> lines;
    if (wraps_to_itself(text, size, bold, max_width)) {
        lines.emplace_back(text);
        return lines;
    }

    std::string line;  // the current line and its width in thousandths, kept as running sums
    std::uint64_t line_units = 0;

    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;

        std::uint64_t piece_units = 0;
        for (std::size_t pos = 0; pos < piece.size();)
            piece_units += helvetica_width(take_char(piece, pos));

        const std::uint64_t candidate =
            line.empty() ? piece_units : line_units + space + piece_units;
        if (fits(candidate)) {
            if (!line.empty()) line += ' ';
            line += piece;
            line_units = candidate;
            continue;
        }
        if (!line.empty()) lines.push_back(std::move(line));

        // The piece alone does not fit: cut it between characters.
        std::string buffer;
        std::uint64_t buffer_units = 0;
        std::size_t buffer_chars = 0;
        for (std::size_t pos = 0; pos < piece.size();) {
            const std::size_t char_start = pos;
            const std::uint32_t width = helvetica_width(take_char(piece, pos));
            buffer.append(piece.substr(char_start, pos - char_start));
            buffer_units += width;
            ++buffer_chars;
            if (!fits(buffer_units) && buffer_chars > 1) {
                buffer.resize(buffer.size() - (pos - char_start));
                lines.push_back(std::move(buffer));
                buffer.assign(piece.substr(char_start, pos - char_start));
                buffer_units = width;
                buffer_chars = 1;
            }
        }
        line = std::move(buffer);
        line_units = buffer_units;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    if (lines.empty()) lines.emplace_back();
    return lines;
}

bool is_plain_pdf_text(std::string_view text) {
    return run_end(text, 0, printable_ascii) == text.size();
}

PdfSafeText pdf_safe_text(std::string_view text) {
    PdfSafeText result;
    result.text.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        if (const std::size_t end = run_end(text, pos, printable_ascii); end != pos) {
            result.text.append(text.data() + pos, end - pos);
            pos = end;
            continue;
        }
        const std::size_t char_start = pos;
        const char32_t c = take_char(text, pos);
        if (c == U'\t') {
            result.text += "    ";
        } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            result.text += ' ';
        } else if (c <= 0xFF || winansi_code(c)) {
            result.text.append(text.substr(char_start, pos - char_start));
        } else {
            result.text += "[U+";
            append_hex(result.text, c, c > 0xFFFFF ? 6 : c > 0xFFFF ? 5 : 4);
            result.text += ']';
            ++result.replaced;
        }
    }
    return result;
}

std::string pdf_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    append_string_literal(out, text);
    return out;
}

std::optional<std::uint8_t> winansi_code(char32_t c) {
    if (c < 0x100) return std::nullopt;
    for (std::size_t i = 0; i < kWinAnsiHigh.size(); ++i) {
        if (kWinAnsiHigh[i] == c) return static_cast<std::uint8_t>(0x80 + i);
    }
    return std::nullopt;
}

std::string pdf_document(std::span<const std::string> pages, std::string_view title,
                         std::string_view date) {
    std::string out;
    pdf_document(pages, title, date, out);
    return out;
}

void pdf_document(std::span<const std::string> pages, std::string_view title, std::string_view date,
                  std::string& out) {
    // A document without pages still gets one (empty) page, as readers expect.
    const std::size_t page_count = pages.empty() ? 1 : pages.size();

    // Room for the page contents and the fixed objects around them, so that the contents are
    // copied into the document once.
    std::size_t content_bytes = 0;
    for (const auto& page : pages) content_bytes += page.size();
    out.clear();
    out.reserve(4096 + content_bytes + 256 * page_count);
    PdfObjects objects{out, {}};
    objects.offsets.reserve(6 + 2 * page_count);

    out += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    objects.object("<< /Type /Catalog /Pages 2 0 R >>");
    write_page_tree(objects, page_count);
    for (const std::string_view base_font : {"Helvetica", "Helvetica-Bold", "Helvetica-Oblique"}) {
        objects.begin();
        out += "<< /Type /Font /Subtype /Type1 /BaseFont /";
        out += base_font;
        out += " /Encoding /WinAnsiEncoding >>";
        objects.end();
    }
    write_information(objects, title, date);
    for (std::size_t k = 0; k < page_count; ++k) {
        write_page(objects, k, pages.empty() ? std::string_view() : std::string_view(pages[k]));
    }
    write_cross_references(objects);
}

}  // namespace qm

// "custody-pack.pdf": the human-readable face of a custody pack, laid out with the engine's PDF
// writer: tool and environment, the receipt's tally, every packed entry with its size and
// SHA-256, the root digest and the pack's statement. Text only, on A4 pages.
#pragma once

#include <string>
#include <string_view>

#include "custody/pack.hpp"
#include "format/pdf.hpp"

namespace qm {

// The bytes of the PDF for `pack`, dated with the UTC day of its assembly.
std::string custody_pdf(const CustodyPack& pack);

// Draws `text` (made printable, then wrapped to `width` points at `size`) at `x`, one line every
// size + 4 points from the canvas's y downwards, starting a new page before a line whose advance
// would take y below the 84-point bottom limit. Leaves y below the last line.
void pdf_paragraph(float width, float x, PdfCanvas& canvas, PdfFont font, float size, std::string_view text);

}  // namespace qm

// "custody-pack.pdf": the human-readable face of a custody pack, laid out with the engine's page
// layout: tool and environment, the receipt's tally, every packed entry with its size and
// SHA-256, the root digest and the pack's statement. Text only, on A4 pages.
#pragma once

#include <string>

#include "custody/pack.hpp"

namespace qm {

// The bytes of the PDF for `pack`, dated with the UTC day of its assembly.
std::string custody_pdf(const CustodyPack& pack);

}  // namespace qm

// The per-source data exports ("<stem>.csv", "<stem>.json") and the two value tests that every
// per-source view shares: whether a field value is embedded binary data, and what the CSV and the
// HTML page show for a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// Values with fewer base64 characters than this are shown as ordinary text by every view, even
// when they would decode (the attachment extraction tries shorter values on its own).
inline constexpr std::uint64_t kBinaryValueMinChars = 256;

// True when `value` is not empty, holds only Unicode white space and base64 characters (ASCII
// letters and digits, "+", "/", "="), and at least kBinaryValueMinChars of the latter.
// Text that is not valid UTF-8 is never base64.
bool looks_like_base64(std::string_view value);

}  // namespace qm

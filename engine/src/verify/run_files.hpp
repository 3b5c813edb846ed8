// The error of continuity verification and the delta re-scan, and the receipts and run files they
// read by path (the shared readers are in artefact/run_folder.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "artefact/run_folder.hpp"
#include "artefact/tool_error.hpp"
#include "format/json_reader.hpp"

namespace qm {

// A file that cannot be read whole as UTF-8 text (Read), or one that was read and is not a usable
// receipt (Invalid): "could not read {path}: {message}" or "{path} is not a valid receipt:
// {message}".
struct VerifyErrorWords {
    enum class Kind : std::uint8_t { Read, Invalid };
    static constexpr std::string_view kUnreadable = "could not read ";
    static constexpr std::string_view kNotValid = " is not a valid receipt: ";
};
using VerifyError = ToolError<VerifyErrorWords>;

// The whole content of the file at `path` (links followed) as UTF-8 text, read as
// read_artefact reads it. Errors: Read with the system's error text ("not a regular file" for a
// FIFO or device, kNotUtf8 for content that is not UTF-8); Invalid when the file is larger than
// kArtefactMaxBytes.
std::expected<std::string, VerifyError> read_text_file(const std::filesystem::path& path);

// The receipt at `path` read and parsed (see parse_receipt). Errors: those of read_text_file;
// Invalid with the reader's text when it is not JSON, or with "receipt has no "sources" array".
std::expected<JsonValue, VerifyError> read_receipt(const std::filesystem::path& path);

}  // namespace qm

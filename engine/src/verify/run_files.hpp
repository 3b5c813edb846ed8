// Reading back what recovery runs left in an export folder, shared by the estate tools: the error
// type of continuity and delta, whole JSON files read as UTF-8 text under a size cap, a receipt
// with its "sources" array, output paths from a receipt confined to the export folder, and the
// hand-written layout of the tools' JSON documents.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/sha256.hpp"
#include "format/json_reader.hpp"

namespace qm {

// The error of continuity verification and the delta re-scan: a file that cannot be read whole as
// UTF-8 text (Read), or one that was read and is not a usable receipt (Invalid).
struct VerifyError {
    enum class Kind : std::uint8_t { Read, Invalid };
    Kind kind = Kind::Read;
    std::filesystem::path path;
    std::string message;

    // "could not read {path}: {message}" or "{path} is not a valid receipt: {message}", the path as
    // text (invalid UTF-8 as U+FFFD).
    std::string display() const;

    friend bool operator==(const VerifyError&, const VerifyError&) = default;
};

// The largest JSON file an estate tool reads. The engine's own run files stay far below it (a
// receipt lists a few hundred bytes per output); above it a file is refused as invalid input
// rather than read into memory.
inline constexpr std::uint64_t kJsonFileCap = std::uint64_t{1} << 30;

// The message of a file that is not valid UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The whole content of the file at `path` as UTF-8 text. The file is opened without blocking and
// read only when it is a regular file (links followed), so a FIFO never hangs the caller.
// Errors: Read with the system's error text ("not a regular file" for a FIFO or device,
// kNotUtf8 for content that is not UTF-8); Invalid when the file is larger than kJsonFileCap.
std::expected<std::string, VerifyError> read_text_file(const std::filesystem::path& path);

// As read_text_file, with the final component's link policy chosen by the caller.
std::expected<std::string, VerifyError> read_text_file(const std::filesystem::path& path, LinkPolicy links);

// A receipt read and parsed: the document is an object whose first "sources" member is an array.
// Errors: those of read_text_file; Invalid with the reader's text when it is not JSON, or with
// "receipt has no "sources" array".
std::expected<JsonValue, VerifyError> read_receipt(const std::filesystem::path& path);

// The receipt's "sources" array; only for a document that read_receipt accepted.
const JsonArray& receipt_sources(const JsonValue& receipt);

// An export folder whose receipt-recorded output paths are followed only inside it. A recorded path
// is usable when it is relative, not empty, has no ".." component and resolves (links followed)
// to a place strictly inside the folder's canonical path; anything else counts as unreadable, so a
// hostile receipt cannot point a tool at a file outside the folder.
class ExportFolder {
public:
    explicit ExportFolder(const std::filesystem::path& dir);

    // The resolved path (no links left in it) of a usable recorded path; nothing otherwise.
    std::optional<std::filesystem::path> resolve(std::string_view recorded) const;

private:
    std::optional<std::filesystem::path> canonical_;
};

// The first member `key` of `value` when it is text; nothing otherwise.
std::optional<std::string_view> text_member(const JsonValue& value, std::string_view key);

// Hand-written JSON documents of the estate tools: one member per line at a given indentation,
// a comma after every member and element but the last.
class ReportJson {
public:
    // `indent` spaces, then `text`, then "," unless `last`, then LF.
    void line(int indent, std::string_view text, bool last = false);
    // `"key": value` with `value` already written as JSON.
    void member(int indent, std::string_view key, std::string_view value, bool last = false);
    // `"key": "text"`.
    void text(int indent, std::string_view key, std::string_view text, bool last = false);
    // `"key": [` or `"key": {`.
    void open(int indent, std::string_view key, char bracket);
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace qm

// Reading back what recovery runs left in their export folders, shared by the estate tools: one
// reader of whole run files under one size cap, an export folder held open by descriptor so that
// every file of a run is read from the same folder and every path a receipt records is opened
// beneath it, and the receipt's "sources" array.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artefact/tool_error.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "format/json_reader.hpp"

namespace qm {

// The largest run file an estate tool reads. The engine's own run files stay far below it (a
// receipt lists a few hundred bytes per output, a record file holds at most the 64 MiB source's
// values), and each file is held whole in memory while it is parsed; above it a file is refused
// as invalid input rather than read.
inline constexpr std::uint64_t kArtefactMaxBytes = std::uint64_t{1} << 30;

// The message of a file that is not valid UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The whole content of a file as UTF-8 text, given the result of opening it; `path` names the file
// in errors. The size measured when the file was opened is checked before anything is read, and
// the read stops one byte past the cap, so a file that grows meanwhile cannot sidestep it.
// Errors: ReadWrite with the system's text (of the open or the read; kNotUtf8 for content that is
// not UTF-8); NotValid "the file holds {n} bytes, more than the limit of {cap} bytes for a run
// file" above kArtefactMaxBytes.
std::expected<std::string, ArtefactError> read_artefact(
    const std::filesystem::path& path, std::expected<RegularFile, SystemError> opened);

// The same for the file at `path`, links followed; the open never blocks (a FIFO is refused as
// "not a regular file", a folder with the system's "Is a directory").
std::expected<std::string, ArtefactError> read_artefact(const std::filesystem::path& path);

// An export folder, opened once and held by descriptor; the empty path is the current folder.
// When the folder cannot be opened, every file in it fails with that error.
class RunFolder {
public:
    explicit RunFolder(std::filesystem::path dir);

    // The folder as given.
    const std::filesystem::path& path() const { return path_; }

    // The run file `name` (one component, such as "recovery-receipt.json"), a final link followed
    // or not as `links` says. Errors: the system error; "not a regular file" for anything but a
    // regular file, the system's EISDIR for a folder.
    std::expected<RegularFile, SystemError> open_file(std::string_view name,
                                                      LinkPolicy links) const;

    // read_artefact of the run file `name`; errors name path() joined with `name`.
    std::expected<std::string, ArtefactError> read_file(std::string_view name,
                                                        LinkPolicy links) const;

    // The file at a path that a receipt recorded, opened beneath the folder (open_beneath): a link
    // that stays inside is followed, nothing leads out, and an empty path, one holding a NUL byte,
    // an absolute one or one with a ".." component names no file. Errors: as open_file.
    std::expected<RegularFile, SystemError> open_recorded(std::string_view recorded) const;

    // read_artefact of the recorded file `recorded`; errors name path() joined with `recorded`.
    std::expected<std::string, ArtefactError> read_recorded(std::string_view recorded) const;

private:
    std::filesystem::path path_;
    std::expected<UniqueFd, SystemError> fd_;
};

// A per-source output that a receipt recorded, read back only as the run left it: the whole text
// of the file at `recorded` (RunFolder::read_recorded) when its SHA-256 equals `recorded_sha256`,
// the digest the receipt recorded for it ("" when it records none, in which case the file is not
// opened). Otherwise why it cannot be used, naming the recorded path: "{path} could not be read:
// {message}", "the receipt records no SHA-256 for {path}" or "{path} has changed since the run
// (its SHA-256 is not the one the receipt recorded)".
std::expected<std::string, std::string> read_recorded_as_run_left_it(
    const RunFolder& folder, std::string_view recorded, std::string_view recorded_sha256);

// A per-source JSON export as its run left it (read_recorded_as_run_left_it), parsed: a document
// whose "records" member is an array. Otherwise why it cannot be used: the reasons of
// read_recorded_as_run_left_it, "{path} is not valid JSON: {message}" or "{path} holds no
// "records" array".
std::expected<JsonValue, std::string> read_record_file(const RunFolder& folder,
                                                       std::string_view recorded,
                                                       std::string_view recorded_sha256);

// A receipt's text parsed strictly (JsonStrictness::Strict: a receipt is evidence, and no other
// reader may see other digests in it): the document must be an object whose "sources" member is an
// array. Errors: NotValid with `path` and the JSON reader's text, or "receipt has no "sources"
// array".
std::expected<JsonValue, ArtefactError> parse_receipt(const std::filesystem::path& path,
                                                      std::string_view text);

// The folder's "recovery-receipt.json" (links followed) read and parsed. Errors: those of
// RunFolder::read_file and parse_receipt, naming the folder joined with the receipt's name.
std::expected<JsonValue, ArtefactError> read_folder_receipt(const RunFolder& folder);

// Whether a path that a receipt recorded for an output names the file `name` directly in the
// export folder: its one component, "." components and empty ones (of a doubled "/") aside, is
// `name`.
bool recorded_path_names(std::string_view recorded, std::string_view name);

// For each of `names` (file names directly in an export folder), whether the receipt `text` lists
// it as an output of one of its sources ("path" of an element of a source's "outputs";
// recorded_path_names). The sources are read one at a time and only their outputs' paths are
// kept. Errors: those of parse_receipt, naming `path`.
std::expected<std::vector<bool>, ArtefactError> recorded_outputs_among(
    const std::filesystem::path& path, std::string_view text,
    std::span<const std::string_view> names);

// The same for the folder's "recovery-receipt.json" (links followed). Errors: those of
// RunFolder::read_file and parse_receipt.
std::expected<std::vector<bool>, ArtefactError> recorded_outputs_among(
    const RunFolder& folder, std::span<const std::string_view> names);

// Whether the file `opened` is an estate tool's own result under one of the tool's fixed names: a
// regular file that begins with `lead`, what the tool's result there begins with
// (kContinuityJsonLead and the others). A file that could not be opened is none.
bool is_tool_result(const std::expected<RegularFile, SystemError>& opened, std::string_view lead);

// The receipt's "sources" array; only for a document that parse_receipt accepted.
const JsonArray& receipt_sources(const JsonValue& receipt);

// The first member `key` of `value` when it is text; nothing otherwise.
std::optional<std::string_view> text_member(const JsonValue& value, std::string_view key);

}  // namespace qm

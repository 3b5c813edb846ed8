/*
 * Reads back the files a run left in an export folder, always as whole UTF-8 text under the
 * kArtefactMaxBytes cap, and checks the receipt and record files parsed from them. RunFolder opens
 * the folder once at construction and keeps the descriptor (or the error of opening it). Every
 * later open starts from that descriptor: open_file for one name, and open_recorded, which
 * confines a receipt's path beneath the folder. Both lead into read_artefact, which turns open,
 * size, read and encoding failures into ArtefactError. The helpers above it add a SHA-256
 * comparison against the receipt and the checks that a "records" or "sources" array is present.
 */
#include "artefact/run_folder.hpp"

#include <utility>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "model/run_files.hpp"

namespace qm {

namespace fs = std::filesystem;

std::expected<std::string, ArtefactError> read_artefact(
    const fs::path& path, std::expected<RegularFile, SystemError> opened) {
    // A failed open becomes ReadWrite carrying the system's display text, for example "No such
    // file or directory (os error 2)".
    if (!opened) return std::unexpected(ArtefactError::read_write(path, opened.error().display()));
    // The same NotValid message serves both the size seen at open time and the size actually read.
    const auto too_large = [&](std::uint64_t size_bytes) {
        return std::unexpected(ArtefactError::not_valid(
            path, "the file holds " + decimal(size_bytes) + " bytes, more than the limit of " +
                      decimal(kArtefactMaxBytes) + " bytes for a run file"));
    };
    // Checked before any buffer is reserved, so a file already known to be oversized costs no
    // read.
    if (opened->size_bytes > kArtefactMaxBytes) return too_large(opened->size_bytes);
    // The limit is the cap plus one, so a file that grew after the open still shows the excess.
    // For example, with a cap of 2^30, a file grown to 2^30+10 yields 2^30+1 bytes, which the next
    // check refuses.
    auto text = read_from_start(*opened, kArtefactMaxBytes + 1);
    if (!text) return std::unexpected(ArtefactError::read_write(path, text.error().display()));
    if (text->size() > kArtefactMaxBytes) return too_large(text->size());
    // Text that is not UTF-8 is reported as a ReadWrite error with kNotUtf8, not as NotValid.
    if (!is_valid_utf8(*text))
        return std::unexpected(ArtefactError::read_write(path, std::string(kNotUtf8)));
    return std::move(*text);
}

std::expected<std::string, ArtefactError> read_artefact(const fs::path& path) {
    // FolderIs::IsDirectory makes a folder fail with EISDIR rather than "not a regular file".
    return read_artefact(path, open_regular_file(path, LinkPolicy::Follow, FolderIs::IsDirectory));
}

// The folder is opened only here. Its failure is stored in fd_ and handed back by every later
// open, so a RunFolder is always constructed, even for a folder that cannot be opened.
RunFolder::RunFolder(fs::path dir) : path_(std::move(dir)), fd_(open_folder(path_)) {}

std::expected<RegularFile, SystemError> RunFolder::open_file(std::string_view name,
                                                             LinkPolicy links) const {
    if (!fd_) return std::unexpected(fd_.error());
    // The name is resolved relative to the held descriptor, so every file comes from the folder
    // opened at construction, even if path_ has since been renamed or replaced.
    auto fd = open_in_folder(fd_->get(), name, links);
    if (!fd) return std::unexpected(fd.error());
    return regular_file(std::move(*fd), FolderIs::IsDirectory);
}

std::expected<std::string, ArtefactError> RunFolder::read_file(std::string_view name,
                                                               LinkPolicy links) const {
    // path_ / name serves only the error text. The bytes come through the descriptor opened in
    // open_file.
    return read_artefact(path_ / name, open_file(name, links));
}

std::expected<RegularFile, SystemError> RunFolder::open_recorded(std::string_view recorded) const {
    if (!fd_) return std::unexpected(fd_.error());
    // open_beneath refuses an empty path, a NUL byte, an absolute path or a ".." component before
    // it touches the file system.
    auto fd = open_beneath(fd_->get(), recorded);
    if (!fd) return std::unexpected(fd.error());
    return regular_file(std::move(*fd), FolderIs::IsDirectory);
}

std::expected<std::string, ArtefactError> RunFolder::read_recorded(
    std::string_view recorded) const {
    return read_artefact(path_ / recorded, open_recorded(recorded));
}

std::expected<std::string, std::string> read_recorded_as_run_left_it(
    const RunFolder& folder, std::string_view recorded, std::string_view recorded_sha256) {
    // With no recorded digest, the file is never opened.
    if (recorded_sha256.empty())
        return std::unexpected("the receipt records no SHA-256 for " + std::string(recorded));
    auto text = folder.read_recorded(recorded);
    if (!text) {
        return std::unexpected(std::string(recorded) +
                               " could not be read: " + text.error().message);
    }
    // The digest is compared as text with sha256_hex's output, so it matches only when the receipt
    // writes it in exactly the same form.
    if (sha256_hex(*text) != recorded_sha256) {
        return std::unexpected(std::string(recorded) +
                               " has changed since the run (its SHA-256 is not the one the "
                               "receipt recorded)");
    }
    return std::move(*text);
}

std::expected<JsonValue, std::string> read_record_file(const RunFolder& folder,
                                                       std::string_view recorded,
                                                       std::string_view recorded_sha256) {
    const auto text = read_recorded_as_run_left_it(folder, recorded, recorded_sha256);
    if (!text) return std::unexpected(text.error());
    // Parsed with the reader's default strictness, unlike the receipt, which parse_receipt parses
    // strictly.
    auto document = parse_json(*text);
    if (!document)
        return std::unexpected(std::string(recorded) + " is not valid JSON: " + document.error());
    const JsonValue* records = document->get("records");
    // A "records" member that is missing or not an array is refused. The whole document is
    // returned, not just the array.
    if (records == nullptr || records->as_array() == nullptr)
        return std::unexpected(std::string(recorded) + " holds no \"records\" array");
    return std::move(*document);
}

std::expected<JsonValue, ArtefactError> parse_receipt(const fs::path& path, std::string_view text) {
    auto document = parse_json(text, JsonStrictness::Strict);
    if (!document)
        return std::unexpected(ArtefactError::not_valid(path, std::move(document.error())));
    // A receipt passes only with an array "sources"; receipt_sources relies on this.
    const JsonValue* sources = document->get("sources");
    if (sources == nullptr || sources->as_array() == nullptr) {
        return std::unexpected(ArtefactError::not_valid(path, "receipt has no \"sources\" array"));
    }
    return std::move(*document);
}

std::expected<JsonValue, ArtefactError> read_folder_receipt(const RunFolder& folder) {
    const auto text = folder.read_file(kReceiptFile, LinkPolicy::Follow);
    if (!text) return std::unexpected(text.error());
    // Errors name the folder as given, joined with the receipt's name.
    return parse_receipt(folder.path() / kReceiptFile, *text);
}

bool is_tool_result(const std::expected<RegularFile, SystemError>& opened, std::string_view lead) {
    if (!opened) return false;
    // Only lead.size() bytes are read. A shorter file or a failed read gives false, and an empty
    // lead matches every file that opened.
    const auto head = read_from_start(*opened, lead.size());
    return head && *head == lead;
}

// Walks the slash-separated parts, skipping empty and "." ones. It is true only when exactly one
// part is left and that part equals name. For example, "./a.json" and "a.json/" name "a.json",
// while "sub/a.json" and "" do not.
bool recorded_path_names(std::string_view recorded, std::string_view name) {
    bool named = false;
    while (true) {
        const std::size_t slash = recorded.find('/');
        const std::string_view part = recorded.substr(0, slash);
        if (!part.empty() && part != ".") {
            // A second real component, or a first one that differs, ends the walk at once.
            if (named || part != name) return false;
            named = true;
        }
        if (slash == std::string_view::npos) return named;
        recorded.remove_prefix(slash + 1);
    }
}

std::expected<std::vector<bool>, ArtefactError> recorded_outputs_among(
    const fs::path& path, std::string_view text, std::span<const std::string_view> names) {
    // One flag per entry of names, in the same order; names given twice get a flag each.
    std::vector<bool> recorded(names.size(), false);
    const auto note_outputs = [&](const JsonValue& source) {
        const JsonValue* outputs = source.get("outputs");
        if (outputs == nullptr || outputs->as_array() == nullptr) return;
        for (const JsonValue& output : *outputs->as_array()) {
            const auto output_path = text_member(output, "path");
            // Outputs whose "path" is missing or not text are skipped.
            if (!output_path) continue;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (recorded_path_names(*output_path, names[i])) recorded[i] = true;
            }
        }
    };
    // Only the sources' outputs' paths are kept, each source dropped once it has been looked at:
    // a receipt lists every source of a run.
    const auto document =
        parse_json(text, {.strictness = JsonStrictness::Strict,
                          .streamed_key = "sources",
                          .take_element = [&](JsonValue&& source) { note_outputs(source); },
                          .keep =
                              [](std::size_t depth, std::optional<std::string_view> member) {
                                  // Keeps "sources" at depth 1, "outputs" at 3 and "path" at 5,
                                  // plus any element at depths 2 and 4. Nothing else is retained,
                                  // so a large receipt never sits whole in the parsed document.
                                  switch (depth) {
                                  case 1: return member == "sources";
                                  case 3: return member == "outputs";
                                  case 5: return member == "path";
                                  default: return depth == 2 || depth == 4;
                                  }
                              },
                          .max_string_bytes = std::nullopt,
                          .view_strings = true});
    if (!document) return std::unexpected(ArtefactError::not_valid(path, document.error()));
    // The same refusal as parse_receipt, made after streaming, so a receipt without an array
    // "sources" still fails.
    const JsonValue* sources = document->get("sources");
    if (sources == nullptr || sources->as_array() == nullptr)
        return std::unexpected(ArtefactError::not_valid(path, "receipt has no \"sources\" array"));
    return recorded;
}

std::expected<std::vector<bool>, ArtefactError> recorded_outputs_among(
    const RunFolder& folder, std::span<const std::string_view> names) {
    const auto text = folder.read_file(kReceiptFile, LinkPolicy::Follow);
    if (!text) return std::unexpected(text.error());
    return recorded_outputs_among(folder.path() / kReceiptFile, *text, names);
}

const JsonArray& receipt_sources(const JsonValue& receipt) {
    // Dereferences without any check, which is why it takes only a document that parse_receipt
    // accepted.
    return *receipt.get("sources")->as_array();
}

std::optional<std::string_view> text_member(const JsonValue& value, std::string_view key) {
    const JsonValue* member = value.get(key);
    // A member that is present but not text gives nothing, just like an absent one.
    return member != nullptr ? member->as_str() : std::nullopt;
}

}  // namespace qm

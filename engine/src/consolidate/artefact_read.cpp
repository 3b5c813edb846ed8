// Reading the files that runs left in their export folders: whole, as UTF-8 text, from regular
// files only, never blocking and never above kRunArtefactMaxBytes.
#include <cstdlib>
#include <utility>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "consolidate/consolidate_internal.hpp"
#include "publish/atomic.hpp"

namespace qm {

namespace {

enum class ReadFault : std::uint8_t { System, TooLarge, NotUtf8 };

struct ReadFailure {
    ReadFault fault = ReadFault::System;
    SystemError system;       // for System
    std::uint64_t bytes = 0;  // for TooLarge
};

// The whole of the regular file at `path`, within the cap. The descriptor that is measured is
// the one that is read, and reading stops one byte past the cap, so a file that grows meanwhile
// cannot sidestep it.
std::expected<std::string, ReadFailure> read_path(const std::filesystem::path& path, LinkPolicy links) {
    const auto file = open_regular_file(path, links, FolderIs::IsDirectory);
    if (!file) return std::unexpected(ReadFailure{ReadFault::System, file.error()});
    if (file->size_bytes > kRunArtefactMaxBytes) {
        return std::unexpected(ReadFailure{ReadFault::TooLarge, {}, file->size_bytes});
    }
    auto bytes = read_from_start(*file, kRunArtefactMaxBytes + 1);
    if (!bytes) return std::unexpected(ReadFailure{ReadFault::System, bytes.error()});
    if (bytes->size() > kRunArtefactMaxBytes) {
        return std::unexpected(ReadFailure{ReadFault::TooLarge, {}, bytes->size()});
    }
    if (!is_valid_utf8(*bytes)) return std::unexpected(ReadFailure{ReadFault::NotUtf8, {}});
    return std::move(*bytes);
}

}  // namespace

ConsolidationResult<std::string> read_run_artefact(const std::filesystem::path& path) {
    auto text = read_path(path, LinkPolicy::Follow);
    if (text) return std::move(*text);
    const ReadFailure& failure = text.error();
    switch (failure.fault) {
    case ReadFault::System:
        return std::unexpected(ConsolidationError::read_write(path, failure.system.display()));
    case ReadFault::TooLarge:
        return std::unexpected(ConsolidationError::not_valid(
            path, "the file holds " + decimal(failure.bytes) + " bytes, more than the limit of " +
                      decimal(kRunArtefactMaxBytes) + " bytes for a run file"));
    case ReadFault::NotUtf8:
        return std::unexpected(ConsolidationError::read_write(path, "stream did not contain valid UTF-8"));
    }
    std::unreachable();
}

namespace consolidate_detail {

std::optional<std::string> read_record_file(const std::filesystem::path& canonical_folder, std::string_view recorded) {
    // A NUL would end the path early at the system call: it names no file the run wrote.
    if (recorded.empty() || recorded.find('\0') != std::string_view::npos) return std::nullopt;
    const std::filesystem::path relative(recorded);
    if (relative.is_absolute()) return std::nullopt;
    for (const auto& part : relative) {
        if (part == "..") return std::nullopt;
    }
    // The path with every link resolved must still lie inside the folder; the resolved file itself
    // is then opened without following a link that may have appeared there since.
    char* resolved = ::realpath((canonical_folder / relative).c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    const std::filesystem::path target(resolved);
    std::free(resolved);
    const auto below = path_below(target, canonical_folder);
    if (!below || below->empty()) return std::nullopt;
    auto text = read_path(target, LinkPolicy::NoFollow);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace consolidate_detail

}  // namespace qm

// The publisher's own parts: its state, the candidate names, the marker's "emitted"
// lines and the hooks its tests use. For the publish layer's files and tests only.
#pragma once

#ifndef QM_ENGINE_INTERNAL
#error "publish/atomic_internal.hpp is internal to the engine's publish layer and its tests"
#endif

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "publish/atomic.hpp"

namespace qm {

// One "emitted" line of a marker: the file name and the digest word before it. Ordered by name
// first, so that the entries of one name can be found without hashing the file.
struct EmittedFile {
    std::string name;    // the rest of the line after the one separating white-space character
    std::string sha256;  // the first word after "emitted ", unchanged (normally 64 lower-case hex)
    friend auto operator<=>(const EmittedFile&, const EmittedFile&) = default;
};

// What a `Publisher` holds.
struct PublisherState {
    // Every path `publish_file` returned through the publisher since its last `begin_run_marker`,
    // in order, as its native bytes: a path object keeps a heap list of its components besides its
    // text, and a long run publishes several files per source.
    std::vector<std::string> published;
    // This run's "RUN-INCOMPLETE", open for writing (appending after an adoption).
    UniqueFd marker;
    // True while the current run has adopted the marker of an interrupted run.
    bool adopted = false;
    // What the adopted marker's "emitted" lines recorded: a file there may be replaced only when
    // both its name and the digest of its content match one entry.
    std::set<EmittedFile> adopted_digests;
    // Files this run published while adopted: never taken for a leftover of the earlier run, so
    // that a second publish under the same wanted name cannot replace this run's own output.
    std::set<FileIdentity> adopted_run_outputs;
};

// What `publisher` holds.
PublisherState& publisher_state(Publisher& publisher);

// The candidate final names for `path`, produced one at a time: the path itself, then
// "{stem} (n){ext}" in its folder for n = 2 .. 1000 (1000 names in all). The stem and extension
// split at the last "."; a name whose only "." is its first character has no extension; a name
// ending in "." has the extension ".". Numbered names are built as text (invalid UTF-8 as U+FFFD).
class CandidateNames {
public:
    static constexpr unsigned kLastNumber = 1000;

    explicit CandidateNames(std::filesystem::path path);
    // The next candidate, or nothing when all 1000 were given out.
    std::optional<std::filesystem::path> next();

private:
    std::filesystem::path path_;
    std::string stem_;
    std::string extension_;
    unsigned number_ = 1;
};
CandidateNames candidate_names(const std::filesystem::path& path);

// True when the entry at `candidate` may be replaced: `state` has adopted a marker, the entry
// is a regular file (not followed when it is a link), it is not a file this run published, and
// its name and the SHA-256 of its content together match one "emitted" line of that marker.
// Any failure on the way gives false.
bool is_own_leftover(const PublisherState& state, const std::filesystem::path& candidate);

enum class RemoveOutcome : std::uint8_t {
    Removed,    // removed, or already absent
    LeftAlone,  // the name now holds another file
    Failed,
};
// Removes the entry at `path` when it is the file `identity` names (the name itself is examined,
// never followed).
RemoveOutcome remove_if_same_file(const std::filesystem::path& path, const FileIdentity& identity);

// After a failed write into the open file `fd` named `path`: removes that file when the name
// still holds it. Returns `error` unchanged when the file is gone, else `error` with the sentence
// that an empty or incomplete file may have been left under `path`.
SystemError discard_partial_file(const SystemError& error, int fd,
                                 const std::filesystem::path& path);

// Appends "emitted {sha256} {file name}" to the open marker of `state`, with the SHA-256
// (lower-case hex) of the file's bytes; does nothing without a marker. Control characters of the
// name are written as U+FFFD. Write failures are ignored.
void note_emitted_digest(const PublisherState& state, const std::filesystem::path& path,
                         std::string_view sha256);

// Adds to `files` one entry per line of marker `text` that begins with "emitted " and has a word
// after it. Lines end at LF, one CR before the LF dropped; a last line without LF counts. Words
// are separated by Unicode White_Space.
void read_emitted_digests(std::string_view text, std::set<EmittedFile>& files);

namespace detail {
// The temporary file name for `file_name`: "{file_name}.tmp-{pid}-{n}", the name part shortened
// at a UTF-8 boundary when the whole would exceed NAME_MAX while `file_name` does not.
std::string temporary_file_name(std::string_view file_name, std::uint64_t pid, std::uint64_t n);
// The value the next temporary-name attempt will take (for tests).
std::uint64_t peek_temporary_counter();
// Makes this thread's hard links fail with EPERM, as on a file system without them (for tests).
void simulate_no_hard_links(bool on);
}  // namespace detail

}  // namespace qm

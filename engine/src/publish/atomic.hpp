// The atomic publisher and the run-in-progress marker.
//
// Every file that the engine puts into an export folder goes through `publish_file`: the bytes are
// written and flushed under a temporary name beside the target, then hard-linked to the first free
// name among the target and its numbered siblings "{stem} (n){ext}" (n = 2 .. 1000). A reader
// never sees a partly written file under a final name, and no existing file is ever replaced, with
// one exception: a file that an interrupted earlier run into the same folder recorded, by name and
// content digest, in the "RUN-INCOMPLETE" marker that the current run adopted.
//
// The publisher keeps per-thread state (`PublisherState`): the list of files published on the
// thread since the last `begin_run_marker`, the open marker and what an adopted marker recorded.
// A run and all its publishes happen on one thread; the shell reads `published_files` on that
// thread right after the run. Writing and flushing may happen ahead on other threads
// (`stage_file`): only the choice of the final name, the link and the marker line are the
// publishing thread's, so names, lists and marker lines do not depend on those threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qm {

// The identity of a file as the file system reports it: device and inode number.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// An owned file descriptor, closed on destruction.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// One "emitted" line of a marker: the file name and the digest word before it. Ordered by name
// first, so that the entries of one name can be found without hashing the file.
struct EmittedFile {
    std::string name;    // the rest of the line after the one separating white-space character
    std::string sha256;  // the first word after "emitted ", unchanged (normally 64 lower-case hex)
    friend auto operator<=>(const EmittedFile&, const EmittedFile&) = default;
};

// The publisher's per-thread state; see `publisher_state`.
struct PublisherState {
    // Every path `publish_file` returned on this thread since the last `begin_run_marker`, in order.
    std::vector<std::filesystem::path> published;
    // This run's "RUN-INCOMPLETE", open for writing (appending after an adoption).
    FileHandle marker;
    // True while the current run has adopted the marker of an interrupted run.
    bool adopted = false;
    // What the adopted marker's "emitted" lines recorded: a file there may be replaced only when
    // both its name and the digest of its content match one entry.
    std::set<EmittedFile> adopted_digests;
    // Files this run published while adopted: never taken for a leftover of the earlier run, so
    // that a second publish under the same wanted name cannot replace this run's own output.
    std::set<FileIdentity> adopted_run_outputs;
};

// The calling thread's state, created empty on first use and living as long as the thread.
PublisherState& publisher_state();

// Writes `bytes` as a whole new file under `path` or, when that name is taken, under the first
// free numbered sibling, and returns the path actually written. Creates missing parent folders.
// Records the path in the thread's published list and, while a marker is open, as an "emitted"
// line in it.
// Errors: Save (the wanted path or the candidate, and the system error; also "every name up to
// (1000) is already taken in this folder; nothing was overwritten"); Refused when 100 temporary
// names beside the target are already in use.
Result<std::filesystem::path> publish_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes);
Result<std::filesystem::path> publish_file(const std::filesystem::path& path, std::string_view bytes);

// A file written and flushed under a temporary name beside the path it is meant for, and not yet
// published. `stage_file` makes one on any thread (it touches no per-thread publisher state);
// `publish_staged` puts it under its final name on the publishing thread. One dropped without
// being published removes its working file, so a run that stops early leaves none behind.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { discard(); }

    // The path the file is meant for (the publisher may still choose a numbered sibling).
    const std::filesystem::path& wanted() const { return wanted_; }
    // Removes the working file now, when there is one.
    void discard();

private:
    friend Result<StagedFile> stage_file(const std::filesystem::path&, std::span<const std::uint8_t>);
    friend Result<std::filesystem::path> publish_staged(StagedFile&&);

    std::filesystem::path wanted_;
    std::filesystem::path working_;  // empty for an empty file: that one is created under its final name
    FileIdentity identity_;
    std::string sha256_;  // of the bytes, for the marker's "emitted" line
};

// Creates the missing parent folders of `path`, writes `bytes` under a temporary name beside it,
// flushes them and takes their SHA-256. Safe on any thread.
// Errors: those of `publish_file` before a name is chosen (Save, Refused), with the same texts.
Result<StagedFile> stage_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
Result<StagedFile> stage_file(const std::filesystem::path& path, std::string_view bytes);

// Publishes a staged file exactly as `publish_file` publishes bytes (first free name, own
// leftovers, the published list, the marker line), on the publishing thread.
// Errors: those of `publish_file` once the bytes are written (Save).
Result<std::filesystem::path> publish_staged(StagedFile&& file);

// A copy of the thread's published list, in publishing order.
std::vector<std::filesystem::path> published_files();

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

// True when the entry at `candidate` may be replaced: the thread has adopted a marker, the entry
// is a regular file (not followed when it is a link), it is not a file this run published, and
// its name and the SHA-256 of its content together match one "emitted" line of that marker.
// Any failure on the way gives false.
bool is_own_leftover(const std::filesystem::path& candidate);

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
SystemError discard_partial_file(const SystemError& error, int fd, const std::filesystem::path& path);

// Appends "emitted {sha256 of bytes} {file name}" to the thread's open marker; does nothing
// without one. Control characters of the name are written as U+FFFD. Write failures are ignored.
void note_emitted(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The same with the SHA-256 (lower-case hex) of the bytes already taken.
void note_emitted_digest(const std::filesystem::path& path, std::string_view sha256);

// The marker's file name and the prefix by which a marker is recognised as the engine's own.
inline constexpr std::string_view kMarkerName = "RUN-INCOMPLETE";
inline constexpr std::string_view kMarkerPrefix = "QuillmarkEngine run in progress since unix ";

// Opens the run marker in `export_dir` (creating the folder) and resets the thread's state.
// Returns false when it created a new marker, true when it adopted the marker of an interrupted
// run (appending "redo since unix {secs}").
// Errors: Save (the folder or the marker path, and the system error); Refused when an entry
// named "RUN-INCOMPLETE" is there that is not a regular file holding UTF-8 text that begins with
// the prefix (the entry is left untouched).
Result<bool> begin_run_marker(const std::filesystem::path& export_dir, std::uint64_t unix_seconds);

// Closes the thread's marker and removes "RUN-INCOMPLETE" from `export_dir` when it is still the
// file this run wrote to (or, without a usable handle, when its text is the engine's). A marker
// already gone or replaced is left alone, and that is a success. The published list is kept.
// Errors: Save (the marker path and the system error) when the removal fails.
Result<void> finish_run_marker(const std::filesystem::path& export_dir);

// Closes the thread's marker and forgets what an adopted marker recorded, keeping the published
// list; the marker file stays where it is. Safe to call at any time.
void close_run_marker();

// Held by a run from before `begin_run_marker` to its return: whatever way the run returns, the
// thread's marker is closed, so that later publishes on the thread neither write into that run's
// marker nor replace the interrupted run's leftovers.
class RunMarkerGuard {
public:
    RunMarkerGuard() = default;
    RunMarkerGuard(const RunMarkerGuard&) = delete;
    RunMarkerGuard& operator=(const RunMarkerGuard&) = delete;
    ~RunMarkerGuard() { close_run_marker(); }
};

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

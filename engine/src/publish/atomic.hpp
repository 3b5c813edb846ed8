// The atomic publisher and the run-in-progress marker.
//
// Every file that the engine puts into an export folder goes through `publish_file`: the bytes are
// written and flushed under a temporary name beside the target, then hard-linked to the first free
// name among the target and its numbered siblings "{stem} (n){ext}" (n = 2 .. 1000). A reader
// never sees a partly written file under a final name, and no existing file is ever replaced, with
// one exception: a file that an interrupted earlier run into the same folder recorded, by name and
// content digest, in the "RUN-INCOMPLETE" marker that the current run adopted.
//
// A `Publisher` is owned by whoever publishes (a run, an estate command) and passed to every
// publish: it holds the list of files it published, the open marker and what an adopted marker
// recorded. Writing and flushing may happen ahead on other threads (`stage_file`): only the choice
// of the final name, the link and the marker line are the publisher's, made by the one thread that
// uses it at a time, so names, lists and marker lines do not depend on those threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"

namespace qm {

struct PublisherState;

// The state of one publishing operation: the files it published, in order, its open run marker and
// what an adopted marker recorded. Move-only (one moved from may only be assigned to or dropped);
// one thread uses it at a time. Dropping it closes the marker (the file stays) and forgets the
// adopted leftovers.
class Publisher {
public:
    Publisher();
    Publisher(Publisher&&) noexcept;
    Publisher& operator=(Publisher&&) noexcept;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;
    ~Publisher();

    // A copy of the published list, in publishing order.
    std::vector<std::filesystem::path> published_files() const;
    // The length of the published list (what `published_files().size()` gives, without the copy).
    std::size_t published_count() const;

private:
    friend PublisherState& publisher_state(Publisher&);

    std::unique_ptr<PublisherState> state_;
};

// Writes `bytes` as a whole new file under `path` or, when that name is taken, under the first
// free numbered sibling, and returns the path actually written. Creates missing parent folders.
// Records the path in the publisher's list and, while a marker is open, as an "emitted"
// line in it.
// Errors: Save (the wanted path or the candidate, and the system error; also "every name up to
// (1000) is already taken in this folder; nothing was overwritten"); Refused when 100 temporary
// names beside the target are already in use.
Result<std::filesystem::path> publish_file(Publisher& publisher, const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes);
Result<std::filesystem::path> publish_file(Publisher& publisher, const std::filesystem::path& path,
                                           std::string_view bytes);

// The longest file stem, in bytes, that the engine makes from a recorded name (a source's file
// name, a template's solution name). Every name made from a stem adds to it ("-record-NNNN.pdf",
// "-attachments", "__xsn-N", "-merged.json", a "-N" that keeps stems apart) and the publisher may
// add " (1000)"; a stem near the file system's 255-byte name limit would fail on its own files.
inline constexpr std::size_t kMaxStemBytes = 200;

// `stem` when it is no longer than kMaxStemBytes, else its longest beginning within that bound
// that does not cut a UTF-8 character in two.
std::string_view bounded_stem(std::string_view stem);

// A file written and flushed under a temporary name beside the path it is meant for, and not yet
// published. `stage_file` makes one on any thread (it needs no publisher); `publish_staged` puts
// it under its final name through a publisher. One dropped without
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
    // The SHA-256 of the staged bytes, as lower-case hex.
    const std::string& sha256() const { return sha256_; }
    // Removes the working file now, when there is one.
    void discard();

private:
    friend Result<StagedFile> stage_file(const std::filesystem::path&,
                                         std::span<const std::uint8_t>);
    friend Result<std::filesystem::path> publish_staged(Publisher&, StagedFile&&);
    friend class StagingWriter;

    std::filesystem::path wanted_;
    std::filesystem::path
        working_;  // empty for an empty file: that one is created under its final name
    FileIdentity identity_;
    std::string sha256_;  // of the bytes, for the marker's "emitted" line
};

// Creates the missing parent folders of `path`, writes `bytes` under a temporary name beside it,
// flushes them and takes their SHA-256. Safe on any thread.
// Errors: those of `publish_file` before a name is chosen (Save, Refused), with the same texts.
Result<StagedFile> stage_file(const std::filesystem::path& path,
                              std::span<const std::uint8_t> bytes);
Result<StagedFile> stage_file(const std::filesystem::path& path, std::string_view bytes);

// A file written in pieces under a temporary name beside `path` and staged when complete, for texts
// too long to hold whole. Safe on any thread, like `stage_file` (one writer is used by one thread
// at a time). Dropped unfinished, it removes its working file.
class StagingWriter {
public:
    // Creates the missing parent folders of `path` and the working file.
    // Errors: those of `stage_file` before it writes (Save, Refused), with the same texts.
    static Result<StagingWriter> open(const std::filesystem::path& path);

    StagingWriter(StagingWriter&&) noexcept = default;
    StagingWriter& operator=(StagingWriter&&) noexcept = default;
    StagingWriter(const StagingWriter&) = delete;
    StagingWriter& operator=(const StagingWriter&) = delete;
    ~StagingWriter() = default;  // the staged part removes an unfinished working file

    // Appends `bytes` straight to the working file. After a failed write the partial working file
    // is removed at once; later writes do nothing and `finish` reports the failure.
    void write(std::string_view bytes);
    void write(std::span<const std::uint8_t> bytes);

    // Flushes and hands the file over: the same `StagedFile` that `stage_file(path, all bytes
    // written)` gives (the same digest for the marker's "emitted" line; nothing written gives the
    // empty file, which has no working file, exactly as `stage_file` with no bytes).
    // Errors: those of `stage_file` once it writes (Save; the partial working file removed, or
    // named as left behind, with the same texts).
    Result<StagedFile> finish() &&;

private:
    StagingWriter() = default;
    // Removes the partial working file after `error` and keeps what is to be reported.
    void give_up(const SystemError& error);

    StagedFile staged_;  // the wanted path, the working file and its identity
    UniqueFd fd_;        // declared after `staged_`: closed before the working file is removed
    Sha256 hash_;
    bool wrote_ = false;  // at least one byte went to the working file
    std::optional<SystemError>
        failure_;  // the first failed write, the partial file already handled
};

// Publishes a staged file exactly as `publish_file` publishes bytes (first free name, own
// leftovers, the published list, the marker line).
// Errors: those of `publish_file` once the bytes are written (Save).
Result<std::filesystem::path> publish_staged(Publisher& publisher, StagedFile&& file);

// The marker's file name and the prefix by which a marker is recognised as the engine's own.
inline constexpr std::string_view kMarkerName = "RUN-INCOMPLETE";
inline constexpr std::string_view kMarkerPrefix = "QuillmarkEngine run in progress since unix ";

// Opens the publisher's run marker in `export_dir` (creating the folder) and resets its state.
// Returns false when it created a new marker, true when it adopted the marker of an interrupted
// run (appending "redo since unix {secs}").
// A marker to adopt that is one of `originals` (the run's sources, by identity: a hard link of a
// source, or the source itself) is never written to.
// Errors: Save (the folder or the marker path, and the system error); Refused when an entry
// named "RUN-INCOMPLETE" is there that is not a regular file holding UTF-8 text that begins with
// the prefix, or that is one of `originals` (the entry is left untouched either way).
Result<bool> begin_run_marker(Publisher& publisher, const std::filesystem::path& export_dir,
                              std::uint64_t unix_seconds,
                              const std::set<FileIdentity>& originals = {});

// Closes the publisher's marker and removes "RUN-INCOMPLETE" from `export_dir` when it is still the
// file this run wrote to (or, without a usable handle, when its text is the engine's). A marker
// already gone or replaced is left alone, and that is a success. The published list is kept.
// Errors: Save (the marker path and the system error) when the removal fails.
Result<void> finish_run_marker(Publisher& publisher, const std::filesystem::path& export_dir);

// Closes the publisher's marker and forgets what an adopted marker recorded, keeping the
// published list; the marker file stays where it is. Safe to call at any time.
void close_run_marker(Publisher& publisher);

}  // namespace qm

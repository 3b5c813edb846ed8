#include "publish/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "publish/atomic_internal.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// The longest file name (one path component) that Linux file systems accept, in bytes.
constexpr std::size_t kNameMax = 255;
// Temporary names tried before giving up: a name is taken only when an earlier process with the
// same process id left its temporary file behind, so a hundred in a row means something is wrong.
constexpr int kTemporaryAttempts = 100;
constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask, as for any new file

constexpr std::string_view kAllNamesTaken =
    "every name up to (1000) is already taken in this folder; nothing was overwritten";
constexpr std::string_view kNoIdentity =
    "could not establish the identity of the working file; nothing was published";
constexpr std::string_view kMarkerLine2 =
    "If this file is present, the run did NOT finish cleanly and its outputs must not be trusted "
    "\xE2\x80\x94 re-run the wrenfold to regenerate them.\n";
constexpr std::string_view kForeignMarker =
    "A file named \"RUN-INCOMPLETE\" is already in the export folder, and Quillmark can't confirm "
    "it made it: it may be from an earlier version or from something else. Quillmark marks a run "
    "in progress with a file of that name and will not overwrite one it can't confirm is its own. "
    "Nothing was written, and that file was not touched. Move it, or choose another export folder.";
constexpr std::string_view kMarkerIsAnOriginal =
    "The file named \"RUN-INCOMPLETE\" in the export folder is one of the forms being recovered "
    "(the same file), and marking this run in it would change that form. Nothing was written. "
    "Choose another export folder.";
constexpr std::string_view kEmittedPrefix = "emitted ";
constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Shared by every thread of the process; with the process id it keeps temporary names unique.
std::atomic<std::uint64_t> g_temporary_counter{0};
thread_local bool t_no_hard_links = false;

std::string left_behind(const fs::path& path) {
    return ". An empty or incomplete file named \"" + path_text(path) +
           "\" may have been left: it is one of ours from this export, not one of yours "
           "from before, and it is safe to delete.";
}

std::expected<void, SystemError> flush(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(last_system_error());
    }
    return {};
}

// Creates the missing parent folders of `path`.
Result<void> create_parent_folders(const fs::path& path) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail_save(path, system_error(ec.value()));
    return {};
}

int create_exclusive(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
}

int hard_link(const fs::path& from, const fs::path& to) {
    if (t_no_hard_links) {
        errno = EPERM;
        return -1;
    }
    return ::link(from.c_str(), to.c_str());
}

// The whole content of the regular file at `path` when it is valid UTF-8. A link is not followed
// and a FIFO or device is never opened.
std::optional<std::string> read_utf8_file(const fs::path& path) {
    auto text =
        read_regular_file(path, LinkPolicy::NoFollow, std::numeric_limits<std::uint64_t>::max());
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// A file name as it is written into a marker line: UTF-8 text with its control characters
// replaced, so that a name holding a line break cannot add a line of its own.
std::string marker_name_text(const fs::path& file_name) {
    const std::string text = path_text(file_name);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            append_utf8(out, kReplacementChar);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Byte length of the White_Space character at text[pos], 0 when there is none.
std::size_t white_space_length(std::string_view text, std::size_t pos) {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) return 0;
    std::size_t at = pos;
    return is_white_space(next_code_point(text, at)) ? length : 0;
}

// Byte length of the character at text[pos], taking a stray byte as one character.
std::size_t character_length(std::string_view text, std::size_t pos) {
    const std::size_t length = utf8_sequence_length(text, pos);
    return length == 0 ? 1 : length;
}

void read_emitted_line(std::string_view line, std::set<EmittedFile>& files) {
    if (!line.starts_with(kEmittedPrefix)) return;
    const std::string_view rest = line.substr(kEmittedPrefix.size());
    std::size_t pos = 0;
    while (pos < rest.size()) {
        const std::size_t space = white_space_length(rest, pos);
        if (space == 0) break;
        pos += space;
    }
    const std::size_t word_start = pos;
    while (pos < rest.size() && white_space_length(rest, pos) == 0)
        pos += character_length(rest, pos);
    if (pos == word_start) return;
    const std::string_view word = rest.substr(word_start, pos - word_start);
    // The writer puts exactly one separator between the digest and the name; the name may itself
    // begin with blanks.
    if (pos < rest.size()) pos += white_space_length(rest, pos);
    files.insert(EmittedFile{std::string(rest.substr(pos)), std::string(word)});
}

std::string marker_head(std::uint64_t unix_seconds) {
    return std::string(kMarkerPrefix) + decimal(unix_seconds) + ".\n" + std::string(kMarkerLine2);
}

// After a successful publish: the publisher's list, the adopted run's own outputs and the marker.
void record_published(PublisherState& state, const fs::path& published,
                      std::optional<FileIdentity> identity, std::string_view sha256) {
    state.published.push_back(published.native());
    if (state.adopted && identity) state.adopted_run_outputs.insert(*identity);
    note_emitted_digest(state, published, sha256);
}

// Copies the working file `working` (which must still be the file `identity` names) into `fd`.
std::expected<void, SystemError> copy_working_file(int fd, const fs::path& working,
                                                   const FileIdentity& identity) {
    const auto from = open_for_reading(working, LinkPolicy::NoFollow);
    if (!from) return std::unexpected(from.error());
    if (handle_identity(from->get()) != identity)
        return std::unexpected(io_error(std::string(kNoIdentity)));
    constexpr std::uint64_t kChunk = 1 << 20;
    std::string buffer;
    buffer.reserve(kChunk);
    for (std::uint64_t copied = 0;; copied += buffer.size()) {
        buffer.clear();
        if (auto read = read_fd(from->get(), copied, kChunk, buffer); !read) return read;
        if (auto written = write_all(fd, buffer); !written) return written;
        if (buffer.size() < kChunk) return {};  // read_fd stops short only at the end of the file
    }
}

Result<fs::path> publish_empty(PublisherState& state, const fs::path& path) {
    CandidateNames names(path);
    while (auto candidate = names.next()) {
        const int fd = create_exclusive(*candidate);
        if (fd < 0) {
            // An own leftover is not replaced here: there is no working file to rename onto it.
            if (errno == EEXIST) continue;
            return fail_save(*candidate, last_system_error());
        }
        UniqueFd handle(fd);
        if (auto flushed = flush(fd); !flushed) {
            return fail_save(*candidate,
                             io_error(flushed.error().display() + left_behind(*candidate)));
        }
        const auto identity = handle_identity(fd);
        handle.reset();
        record_published(state, *candidate, identity, kEmptyDigest);
        return *std::move(candidate);
    }
    return fail_save(path, io_error(std::string(kAllNamesTaken)));
}

// Puts the flushed working file `temp_path` (identity `temp_identity`) under the first free
// candidate name, or in place of an own leftover. Returns the name used and the identity of the
// file now under it.
Result<std::pair<fs::path, std::optional<FileIdentity>>> place_working_file(
    const PublisherState& state, const fs::path& path, const fs::path& temp_path,
    const FileIdentity& temp_identity) {
    using Placed = std::pair<fs::path, std::optional<FileIdentity>>;
    CandidateNames names(path);
    while (auto candidate = names.next()) {
        if (hard_link(temp_path, *candidate) == 0) return Placed{*candidate, temp_identity};
        if (errno != EEXIST) {
            // No hard link here (a file system without them, for one): write this candidate
            // directly.
            const int fd = create_exclusive(*candidate);
            if (fd >= 0) {
                const UniqueFd direct(fd);
                auto copied = copy_working_file(fd, temp_path, temp_identity);
                if (copied) copied = flush(fd);
                if (!copied)
                    return fail_save(*candidate,
                                     discard_partial_file(copied.error(), fd, *candidate));
                return Placed{*candidate, handle_identity(fd)};
            }
            if (errno != EEXIST) return fail_save(*candidate, last_system_error());
        }
        // The name is taken: replaced only when it holds a leftover of the interrupted run.
        if (is_own_leftover(state, *candidate)) {
            if (::rename(temp_path.c_str(), candidate->c_str()) != 0) {
                return fail_save(*candidate, last_system_error());
            }
            return Placed{*candidate, temp_identity};
        }
    }
    return fail_save(path, io_error(std::string(kAllNamesTaken)));
}

}  // namespace

Publisher::Publisher() : state_(std::make_unique<PublisherState>()) {}
Publisher::Publisher(Publisher&&) noexcept = default;
Publisher& Publisher::operator=(Publisher&&) noexcept = default;
Publisher::~Publisher() = default;

std::vector<fs::path> Publisher::published_files() const {
    const auto& published = state_->published;
    return std::vector<fs::path>(published.begin(), published.end());
}

std::size_t Publisher::published_count() const { return state_->published.size(); }

PublisherState& publisher_state(Publisher& publisher) { return *publisher.state_; }

std::string_view bounded_stem(std::string_view stem) {
    return stem.substr(0, utf8_cut(stem, kMaxStemBytes));
}

CandidateNames::CandidateNames(fs::path path) : path_(std::move(path)) {
    const std::string name = path_text(path_.filename());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        stem_ = name;
    } else {
        stem_ = name.substr(0, dot);
        extension_ = name.substr(dot);
    }
}

std::optional<fs::path> CandidateNames::next() {
    if (number_ > kLastNumber) return std::nullopt;
    const unsigned number = number_++;
    if (number == 1) return path_;
    return path_.parent_path() / (stem_ + " (" + decimal(number) + ")" + extension_);
}

CandidateNames candidate_names(const fs::path& path) { return CandidateNames(path); }

bool is_own_leftover(const PublisherState& state, const fs::path& candidate) {
    if (!state.adopted) return false;
    struct stat info;
    if (::lstat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (state.adopted_run_outputs.contains(identity_of(info))) return false;
    // Only a name the marker recorded is worth hashing.
    const std::string name = marker_name_text(candidate.filename());
    const auto first = state.adopted_digests.lower_bound(EmittedFile{name, ""});
    if (first == state.adopted_digests.end() || first->name != name) return false;
    const auto digest = sha256_file(candidate);
    if (!digest) return false;
    return state.adopted_digests.contains(EmittedFile{name, hex_lower(*digest)});
}

RemoveOutcome remove_if_same_file(const fs::path& path, const FileIdentity& identity) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? RemoveOutcome::Removed : RemoveOutcome::Failed;
    if (identity_of(info) != identity) return RemoveOutcome::LeftAlone;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return RemoveOutcome::Removed;
    return RemoveOutcome::Failed;
}

SystemError discard_partial_file(const SystemError& error, int fd, const fs::path& path) {
    if (const auto identity = handle_identity(fd)) {
        if (remove_if_same_file(path, *identity) != RemoveOutcome::Failed) return error;
    }
    return io_error(error.display() + left_behind(path));
}

void note_emitted_digest(const PublisherState& state, const fs::path& path,
                         std::string_view sha256) {
    if (!state.marker.is_open()) return;
    const std::string line = std::string(kEmittedPrefix) + std::string(sha256) + " " +
                             marker_name_text(path.filename()) + "\n";
    // One write per line, so that a crash leaves at most the last line short; a failure is not
    // reported, the publish itself has succeeded.
    (void)write_all(state.marker.get(), line);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : wanted_(std::move(other.wanted_)),
      working_(std::exchange(other.working_, fs::path())),
      identity_(other.identity_),
      sha256_(std::move(other.sha256_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        wanted_ = std::move(other.wanted_);
        working_ = std::exchange(other.working_, fs::path());
        identity_ = other.identity_;
        sha256_ = std::move(other.sha256_);
    }
    return *this;
}

void StagedFile::discard() {
    if (working_.empty()) return;
    // A working file that cannot be removed stays; it never holds a final name.
    (void)remove_if_same_file(working_, identity_);
    working_.clear();
}

Result<StagingWriter> StagingWriter::open(const fs::path& path) {
    if (auto made = create_parent_folders(path); !made)
        return std::unexpected(std::move(made.error()));
    const fs::path folder = path.parent_path();
    const std::string file_name = path.filename().native();
    const auto pid = static_cast<std::uint64_t>(::getpid());
    UniqueFd temp;
    fs::path temp_path;
    for (int attempt = 0; attempt < kTemporaryAttempts && !temp.is_open(); ++attempt) {
        const std::uint64_t n = g_temporary_counter.fetch_add(1);
        temp_path = folder / detail::temporary_file_name(file_name, pid, n);
        const int fd = create_exclusive(temp_path);
        if (fd >= 0) {
            temp = UniqueFd(fd);
        } else if (errno != EEXIST) {
            return fail_save(path, last_system_error());
        }
    }
    if (!temp.is_open()) {
        return fail(ErrorKind::Refused,
                    "Couldn't write \"" + path_text(path) +
                        "\": 100 temporary-file names next to it are already in use. "
                        "Nothing was written, and none of those files was touched.");
    }
    const auto temp_identity = handle_identity(temp.get());
    if (!temp_identity)
        return fail_save(path, io_error(std::string(kNoIdentity) + left_behind(temp_path)));
    StagingWriter writer;
    writer.staged_.wanted_ = path;
    writer.staged_.working_ = std::move(temp_path);
    writer.staged_.identity_ = *temp_identity;
    writer.fd_ = std::move(temp);
    return writer;
}

void StagingWriter::write(std::string_view bytes) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void StagingWriter::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || failure_ || !fd_.is_open()) return;
    if (auto written = write_all(fd_.get(), bytes); !written) {
        give_up(written.error());
        return;
    }
    hash_.update(bytes);
    wrote_ = true;
}

void StagingWriter::give_up(const SystemError& error) {
    failure_ = discard_partial_file(error, fd_.get(), staged_.working_);
    // Removed, or named in the error as left behind: either way no longer this writer's to remove.
    staged_.working_.clear();
    fd_.reset();
}

Result<StagedFile> StagingWriter::finish() && {
    StagingWriter self = std::move(*this);  // spent whatever the outcome
    if (self.failure_) return fail_save(self.staged_.wanted_, *self.failure_);
    if (!self.wrote_) {
        // The empty file is created under its final name when published, without a working file.
        self.fd_.reset();
        self.staged_.discard();
        self.staged_.sha256_ = kEmptyDigest;
        return std::move(self.staged_);
    }
    if (auto flushed = flush(self.fd_.get()); !flushed) {
        self.give_up(flushed.error());
        return fail_save(self.staged_.wanted_, *self.failure_);
    }
    self.fd_.reset();
    self.staged_.sha256_ = hex_lower(self.hash_.finish());
    return std::move(self.staged_);
}

Result<StagedFile> stage_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        // No working file: the empty file is created under its final name when published.
        if (auto made = create_parent_folders(path); !made)
            return std::unexpected(std::move(made.error()));
        StagedFile staged;
        staged.wanted_ = path;
        staged.sha256_ = kEmptyDigest;
        return staged;
    }
    auto writer = StagingWriter::open(path);
    if (!writer) return std::unexpected(std::move(writer.error()));
    writer->write(bytes);
    return std::move(*writer).finish();
}

Result<StagedFile> stage_file(const fs::path& path, std::string_view bytes) {
    return stage_file(path,
                      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<fs::path> publish_staged(Publisher& publisher, StagedFile&& file) {
    PublisherState& state = publisher_state(publisher);
    StagedFile staged = std::move(file);
    if (staged.working_.empty()) return publish_empty(state, staged.wanted_);
    auto placed = place_working_file(state, staged.wanted_, staged.working_, staged.identity_);
    // The working file goes whatever the outcome; one that cannot be removed stays.
    staged.discard();
    if (!placed) return std::unexpected(std::move(placed.error()));
    record_published(state, placed->first, placed->second, staged.sha256_);
    return std::move(placed->first);
}

Result<fs::path> publish_file(Publisher& publisher, const fs::path& path,
                              std::span<const std::uint8_t> bytes) {
    auto staged = stage_file(path, bytes);
    if (!staged) return std::unexpected(std::move(staged.error()));
    return publish_staged(publisher, std::move(*staged));
}

Result<fs::path> publish_file(Publisher& publisher, const fs::path& path, std::string_view bytes) {
    return publish_file(
        publisher, path,
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void read_emitted_digests(std::string_view text, std::set<EmittedFile>& files) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        read_emitted_line(line, files);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

void close_run_marker(Publisher& publisher) {
    PublisherState& state = publisher_state(publisher);
    state.marker.reset();
    state.adopted = false;
    state.adopted_digests.clear();
    state.adopted_run_outputs.clear();
}

Result<bool> begin_run_marker(Publisher& publisher, const fs::path& export_dir,
                              std::uint64_t unix_seconds, const std::set<FileIdentity>& originals) {
    if (!export_dir.empty()) {
        std::error_code ec;
        fs::create_directories(export_dir, ec);
        if (ec) return fail_save(export_dir, system_error(ec.value()));
    }
    PublisherState& state = publisher_state(publisher);
    close_run_marker(publisher);
    state.published.clear();

    const fs::path marker_path = export_dir / kMarkerName;
    const int fd = create_exclusive(marker_path);
    if (fd >= 0) {
        UniqueFd marker(fd);
        if (auto written = write_all(fd, marker_head(unix_seconds)); !written)
            return fail_save(marker_path, written.error());
        state.marker = std::move(marker);
        return false;
    }
    if (errno != EEXIST) return fail_save(marker_path, last_system_error());

    // Something is there already: adopt it only when it is recognisably an engine marker.
    const auto text = read_utf8_file(marker_path);
    if (!text || !text->starts_with(kMarkerPrefix))
        return fail(ErrorKind::Refused, std::string(kForeignMarker));
    std::set<EmittedFile> recorded;
    read_emitted_digests(*text, recorded);
    const int append_fd =
        ::open(marker_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (append_fd < 0) return fail_save(marker_path, last_system_error());
    UniqueFd marker(append_fd);
    // Asked of the open file, so that what is appended to is the very file that was checked.
    const auto identity = handle_identity(append_fd);
    if (!identity) return fail_save(marker_path, last_system_error());
    if (originals.contains(*identity))
        return fail(ErrorKind::Refused, std::string(kMarkerIsAnOriginal));
    // An interrupted run may have left its last line short; the redo line starts a line of its own
    // rather than running on from it.
    const std::string redo = (text->ends_with('\n') ? "" : "\n") + std::string("redo since unix ") +
                             decimal(unix_seconds) + "\n";
    if (auto written = write_all(append_fd, redo); !written)
        return fail_save(marker_path, written.error());
    state.adopted_digests = std::move(recorded);
    state.adopted = true;
    state.marker = std::move(marker);
    return true;
}

Result<void> finish_run_marker(Publisher& publisher, const fs::path& export_dir) {
    PublisherState& state = publisher_state(publisher);
    UniqueFd marker = std::move(state.marker);
    close_run_marker(publisher);

    const fs::path marker_path = export_dir / kMarkerName;
    const auto held = marker.is_open() ? handle_identity(marker.get()) : std::nullopt;
    if (held) {
        struct stat info;
        const bool same = ::lstat(marker_path.c_str(), &info) == 0 && identity_of(info) == *held;
        marker.reset();
        // Replaced or removed meanwhile: not ours to remove any more.
        if (!same) return {};
    } else {
        marker.reset();
        const auto text = read_utf8_file(marker_path);
        if (!text || !text->starts_with(kMarkerPrefix)) return {};
    }
    if (::unlink(marker_path.c_str()) != 0 && errno != ENOENT)
        return fail_save(marker_path, last_system_error());
    return {};
}

namespace detail {

std::string temporary_file_name(std::string_view file_name, std::uint64_t pid, std::uint64_t n) {
    const std::string suffix = ".tmp-" + decimal(pid) + "-" + decimal(n);
    std::size_t keep = file_name.size();
    if (keep <= kNameMax && keep + suffix.size() > kNameMax) {
        keep =
            utf8_cut(file_name, kNameMax - suffix.size());  // never a multi-byte character in two
    }
    return std::string(file_name.substr(0, keep)) + suffix;
}

std::uint64_t peek_temporary_counter() { return g_temporary_counter.load(); }

void simulate_no_hard_links(bool on) { t_no_hard_links = on; }

}  // namespace detail

}  // namespace qm

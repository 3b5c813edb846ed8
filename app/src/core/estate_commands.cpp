#include "core/estate_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "consolidate/consolidate.hpp"
#include "consolidate/register_files.hpp"
#include "custody/pack.hpp"
#include "custody/verify_pack.hpp"
#include "publish/atomic.hpp"
#include "search/search.hpp"
#include "verify/continuity.hpp"
#include "verify/delta.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

// Tries this many temporary names before giving up on a side file.
constexpr unsigned kSideFileAttempts = 100;
// Bytes of the side file's name kept in its temporary name: with ".tmp-{pid}-{n}" (at most 36
// bytes) the temporary name stays within the 255-byte name limit. A cut inside a UTF-8 sequence
// does no harm: the name is only used until the rename.
constexpr std::size_t kSideFileNameKeep = 200;

constexpr std::string_view kNothingChanged = "Nothing has been changed.";

// "{lead} ({error}). {closing}"
std::string failure(std::string_view lead, std::string_view error,
                    std::string_view closing = kNothingChanged) {
    std::string text(lead);
    text += " (";
    text += error;
    text += "). ";
    text += closing;
    return text;
}

}  // namespace

std::string kept_files_sentence(const std::vector<fs::path>& published) {
    if (published.empty()) return std::string(kNothingChanged);
    std::string text = "These files had already been written and were kept: ";
    for (std::size_t i = 0; i < published.size(); ++i) {
        if (i != 0) text += ", ";
        text += path_text(published[i].filename());
    }
    text += ".";
    return text;
}

std::optional<fs::path> verification_side_file(const fs::path& pack) {
    if (pack.empty() || pack == pack.root_path()) return std::nullopt;
    const fs::path name = pack.filename();
    const bool named = !name.empty() && name != "." && name != "..";
    const std::string stem = named ? path_text(pack.stem()) : std::string("custody-pack");
    return pack.parent_path() / fs::path(stem + "-verification.txt");
}

namespace {

// Replaces the file at `target` with what `write` writes to a new temporary file beside it.
SideFileResult replace_side_file_with(const fs::path& target,
                                      const std::function<SideFileResult(int fd)>& write) {
    // A bare file name has an empty folder part: the temporary name then stays bare too, in the
    // current folder beside the target.
    const fs::path folder = target.parent_path();
    const std::string name = target.filename().native();
    const auto pid = static_cast<std::uint64_t>(::getpid());
    for (unsigned attempt = 0; attempt < kSideFileAttempts; ++attempt) {
        const fs::path temporary = folder / (name.substr(0, kSideFileNameKeep) + ".tmp-" +
                                             decimal(pid) + "-" + decimal(attempt));
        const int fd =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(last_system_error());
        }
        SideFileResult written = write(fd);
        if (written && ::fsync(fd) != 0) written = std::unexpected(last_system_error());
        if (::close(fd) != 0 && written) written = std::unexpected(last_system_error());
        if (written && ::rename(temporary.c_str(), target.c_str()) != 0)
            written = std::unexpected(last_system_error());
        if (!written) ::unlink(temporary.c_str());
        return written;
    }
    return std::unexpected(system_error(EEXIST));
}

// Removes an earlier side file at `target` (a link under its name is removed, not followed):
// true when there was one, false when there was none. A folder under the name is no side file and
// stays.
std::expected<bool, SystemError> remove_side_file(const fs::path& target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(last_system_error());
    }
    if (S_ISDIR(st.st_mode)) return false;
    if (::unlink(target.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(last_system_error());
}

// Whether `path` names something other than a folder: only then is the side file under its stem
// this path's own (a folder's is that of a pack inside it, and a mistyped name must not cost the
// verification of the pack it was meant to be).
bool names_a_file(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

SideFileResult replace_side_file(const fs::path& target, std::string_view text) {
    return replace_side_file_with(target, [text](int fd) { return write_all(fd, text); });
}

SideFileResult replace_side_file(const fs::path& target,
                                 const std::function<void(TextSink&)>& render) {
    return replace_side_file_with(target, [&render](int fd) {
        SideFileResult written;
        TextSink sink([&](std::string_view piece) {
            if (written) written = write_all(fd, piece);
        });
        render(sink);
        return written;
    });
}

EstateAnswer verify_continuity_blocking(const fs::path& export_dir) {
    const auto report = check_continuity(export_dir);
    if (!report)
        return std::unexpected(
            failure("Couldn't verify that export folder", report.error().display()));
    std::string answer = continuity_json(*report);
    (void)replace_side_file(export_dir / kContinuityJsonName, answer);
    (void)replace_side_file(export_dir / kContinuityTextName, continuity_text(*report));
    return answer;
}

EstateAnswer verify_delta_blocking(const fs::path& receipt_a, const fs::path& receipt_b) {
    const auto report = compare_runs(receipt_a, receipt_b);
    if (!report)
        return std::unexpected(
            failure("Couldn't compare those two runs", report.error().display()));
    return delta_json(*report);
}

EstateAnswer search_estate_blocking(const std::vector<fs::path>& export_dirs,
                                    std::string_view query) {
    const auto corpus = load_search_corpus(export_dirs);
    if (!corpus)
        return std::unexpected(
            failure("Couldn't index that recovered estate", corpus.error().display()));
    const SearchReport report = search_corpus(*corpus, query);
    std::string answer = search_json(report);
    if (!export_dirs.empty()) {
        (void)replace_side_file(export_dirs.front() / kSearchJsonName, answer);
        (void)replace_side_file(export_dirs.front() / kSearchMethodologyName,
                                search_methodology_text(report));
    }
    return answer;
}

EstateAnswer consolidate_estate_blocking(const fs::path& out_dir,
                                         const std::vector<fs::path>& export_dirs) {
    const auto reg = consolidate_runs(export_dirs);
    if (!reg)
        return std::unexpected(failure("Couldn't consolidate those runs", reg.error().display()));
    std::string answer = register_json(*reg);
    Publisher publisher;
    const auto written = write_master_register(publisher, *reg, out_dir);
    if (!written) {
        return std::unexpected(failure("Couldn't write the master register",
                                       written.error().display(),
                                       kept_files_sentence(publisher.published_files())));
    }
    return answer;
}

EstateAnswer create_custody_pack_blocking(const fs::path& export_dir) {
    Publisher publisher;
    const auto pack = build_custody_pack(publisher, export_dir);
    if (!pack) {
        return std::unexpected(failure("Couldn't build a custody pack from that export folder",
                                       pack.error().display(),
                                       kept_files_sentence(publisher.published_files())));
    }
    return custody_result_json(*pack);
}

EstateAnswer verify_custody_pack_blocking(const fs::path& pack) {
    std::string answer;
    const auto done = verify_custody_pack_to(
        pack, [&answer](std::string_view piece) { answer += piece; }, [](std::string_view) {});
    if (!done) return std::unexpected(done.error());
    return answer;
}

std::expected<void, std::string> verify_custody_pack_to(
    const fs::path& pack, const std::function<void(std::string_view)>& write,
    const std::function<void(std::string_view)>& warn) {
    const auto side_file = verification_side_file(pack);
    const auto verification = check_custody_pack(pack);
    if (!verification) {
        // An earlier verification of this pack must not stay beside it looking current.
        std::string closing(kNothingChanged);
        if (side_file && names_a_file(pack)) {
            const std::string name = path_text(side_file->filename());
            const auto removed = remove_side_file(*side_file);
            if (!removed) {
                closing = "The earlier " + name + " beside it could not be removed (" +
                          removed.error().display() +
                          ") and does not describe the pack as it is now.";
            } else if (*removed) {
                closing = "The earlier " + name + " beside it was removed.";
            }
        }
        return std::unexpected(
            failure("Couldn't read that custody pack", verification.error().display(), closing));
    }
    if (side_file) {
        const auto written = replace_side_file(
            *side_file, [&](TextSink& sink) { render_verify_pack_text(*verification, sink); });
        if (!written) {
            std::string text = "warning: couldn't write the verification to " +
                               path_text(*side_file) + " (" + written.error().display() + ")";
            const auto removed = remove_side_file(*side_file);
            if (!removed) {
                text += "; the earlier file of that name could not be removed (" +
                        removed.error().display() + ") and does not hold this verification";
            } else if (*removed) {
                text += "; the earlier file of that name was removed";
            }
            warn(text + ".\n");
        }
    }
    TextSink sink(write);
    render_verify_pack_json(*verification, sink);
    return {};
}

}  // namespace qm::app

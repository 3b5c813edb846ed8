#include "core/estate_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "artefact/run_folder.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "consolidate/consolidate.hpp"
#include "consolidate/register_files.hpp"
#include "custody/pack.hpp"
#include "custody/verify_pack.hpp"
#include "format/writing.hpp"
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

// Where each check's side files are, as its sentences about them say.
constexpr std::string_view kContinuityWhere = "that folder";
constexpr std::string_view kSearchWhere = "the first folder";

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

namespace {

// " could not be removed ({error}) and holds an earlier check's result, not this one.": the end
// of both sentences about an earlier side file that stays.
std::string kept_copy(const SystemError& error) {
    return " could not be removed (" + error.display() +
           ") and holds an earlier check's result, not this one.";
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// Whether the file at `target` is an earlier result of the check: a regular file (not a link)
// that begins with `lead`.
bool is_own_result(const fs::path& target, std::string_view lead) {
    return is_tool_result(open_regular_file(target, LinkPolicy::NoFollow, FolderIs::NotRegular),
                          lead);
}

// What stands under a side file's name, as far as the check may touch it.
enum class Standing : std::uint8_t {
    Free,      // nothing, or the check's own earlier result: it may be replaced or removed
    Recorded,  // one of the export's outputs, as the folder's receipt lists them: never touched
    NotOwn,    // anything else (someone's file, a link, a folder): never touched
};

Standing standing(const fs::path& target, std::string_view lead, bool recorded) {
    if (recorded) return Standing::Recorded;
    // Nothing there, or nothing that can be looked at: then the write fails and says why, and
    // nothing is removed.
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) return Standing::Free;
    return is_own_result(target, lead) ? Standing::Free : Standing::NotOwn;
}

// Removes the check's own earlier result at `target`: true when one was removed, false when there
// was none (nothing there, or a file that is not the check's, which stays).
std::expected<bool, SystemError> remove_own_result(const fs::path& target, std::string_view lead) {
    if (!is_own_result(target, lead)) return false;
    if (::unlink(target.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(last_system_error());
}

// What became of a side file that a check which succeeded meant to write.
struct SideFileFate {
    Standing standing = Standing::Free;  // anything but Free: it was not written
    // Free: why the write failed, and then whether an earlier result under the name was removed.
    std::optional<SystemError> write_error;
    std::expected<bool, SystemError> earlier_removed = false;
};

// Writes the side file at `target` with `write` when what stands there may be replaced.
SideFileFate place_side_file(const fs::path& target, std::string_view lead, bool recorded,
                             const std::function<SideFileResult(const fs::path&)>& write) {
    SideFileFate fate;
    fate.standing = standing(target, lead, recorded);
    if (fate.standing != Standing::Free) return fate;
    if (auto written = write(target); !written) {
        fate.write_error = std::move(written.error());
        // An earlier result under the name would pass for this check's.
        fate.earlier_removed = remove_own_result(target, lead);
    }
    return fate;
}

constexpr std::string_view kRecordedOutput = "is one of the export's recorded outputs";
constexpr std::string_view kNotOwn = "is not an earlier result of this check";
constexpr std::string_view kReceiptUnread =
    ", and the folder's receipt, which would say whether it is one of the export's recorded "
    "outputs, could not be read";

// The sentence that an answer's "side_files_not_written" holds for the side file `name`, or
// nothing when it was written. `receipt_read` says whether the folder's receipt could say which of
// its files are the export's outputs; `where` names the folder for the user.
std::optional<std::string> not_written_sentence(std::string_view name, const SideFileFate& fate,
                                                bool receipt_read, std::string_view where) {
    std::string text(name);
    switch (fate.standing) {
    case Standing::Recorded:
        return text + " was not written (the file " + std::string(kRecordedOutput) + ").";
    case Standing::NotOwn:
        return text + " was not written (the file there " + std::string(kNotOwn) +
               std::string(receipt_read ? "" : kReceiptUnread) + ").";
    case Standing::Free: break;
    }
    if (!fate.write_error) return std::nullopt;
    text += " could not be written (" + fate.write_error->display() + ")";
    if (!fate.earlier_removed) {
        text +=
            "; the earlier copy in " + std::string(where) + kept_copy(fate.earlier_removed.error());
    } else if (*fate.earlier_removed) {
        text += "; the earlier copy in " + std::string(where) + " was removed.";
    } else {
        text += ".";
    }
    return text;
}

// Where the pack check's side file is, as its sentences about it say.
constexpr std::string_view kPackWhere = "the pack's folder";

}  // namespace

RecordedSideFiles recorded_side_files(const fs::path& folder, std::span<const SideFileName> files) {
    std::vector<std::string_view> names;
    for (const SideFileName& file : files) names.push_back(file.name);
    auto recorded = recorded_outputs_among(RunFolder(folder), names);
    if (!recorded) return std::nullopt;
    return std::move(*recorded);
}

std::vector<std::string> write_side_files(const fs::path& folder,
                                          std::span<const SideFileName> files,
                                          std::span<const std::string_view> texts,
                                          const RecordedSideFiles& recorded,
                                          std::string_view where) {
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string_view text = texts[i];
        const SideFileFate fate = place_side_file(
            folder / files[i].name, files[i].lead, recorded && (*recorded)[i],
            [text](const fs::path& target) { return replace_side_file(target, text); });
        if (auto problem = not_written_sentence(files[i].name, fate, recorded.has_value(), where))
            problems.push_back(std::move(*problem));
    }
    return problems;
}

std::string remove_side_files(const fs::path& folder, std::span<const SideFileName> files,
                              const RecordedSideFiles& recorded, std::string_view where) {
    // A folder that is not there, or a file given as the folder, holds no side file.
    struct stat st;
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string(kNothingChanged);
    std::vector<std::string> removed;
    std::string kept;
    std::string left;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string name(files[i].name);
        const fs::path target = folder / name;
        switch (standing(target, files[i].lead, recorded && (*recorded)[i])) {
        case Standing::Recorded:
            left += "The " + name + " in " + std::string(where) + " " +
                    std::string(kRecordedOutput) + " and was left as it is. ";
            continue;
        case Standing::NotOwn:
            left += "The " + name + " in " + std::string(where) + " was left as it is: it " +
                    std::string(kNotOwn) + std::string(recorded ? "" : kReceiptUnread) + ". ";
            continue;
        case Standing::Free: break;
        }
        const auto gone = remove_own_result(target, files[i].lead);
        if (!gone) {
            kept +=
                "The earlier " + name + " in " + std::string(where) + kept_copy(gone.error()) + " ";
        } else if (*gone) {
            removed.push_back(name);
        }
    }
    if (removed.empty() && kept.empty()) return left + std::string(kNothingChanged);
    std::string text = left + kept;
    if (!removed.empty()) {
        text += "The earlier " + listed(removed) + " in " + std::string(where) + " " +
                (removed.size() == 1 ? "was" : "were") +
                " removed, so that no earlier result stands beside this failure. ";
    }
    return text + "Nothing else has been changed.";
}

std::string with_side_file_problems(std::string document,
                                    const std::vector<std::string>& problems) {
    if (problems.empty() || !document.ends_with("\n}\n")) return document;
    std::string member = ",\n  \"side_files_not_written\": [\n";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        member += "    " + json_string(problems[i]) + (i + 1 == problems.size() ? "\n" : ",\n");
    }
    member += "  ]";
    document.insert(document.size() - 3, member);
    return document;
}

EstateAnswer verify_continuity_blocking(const fs::path& export_dir) {
    const auto report = check_continuity(export_dir);
    if (!report) {
        return std::unexpected(
            failure("Couldn't verify that export folder", report.error().display(),
                    remove_side_files(export_dir, kContinuitySideFiles,
                                      recorded_side_files(export_dir, kContinuitySideFiles),
                                      kContinuityWhere)));
    }
    // The receipt the check read lists every output it checked.
    std::vector<bool> recorded(std::size(kContinuitySideFiles), false);
    for (const ContinuityEntry& entry : report->files) {
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            if (recorded_path_names(entry.path, kContinuitySideFiles[i].name)) recorded[i] = true;
        }
    }
    std::string answer = continuity_json(*report);
    const std::string text = continuity_text(*report);
    const std::string_view texts[] = {answer, text};
    return with_side_file_problems(
        std::move(answer),
        write_side_files(export_dir, kContinuitySideFiles, texts, recorded, kContinuityWhere));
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
    if (!corpus) {
        // The first folder holds the side files of an earlier search, which this one does not
        // confirm.
        const std::string closing =
            export_dirs.empty()
                ? std::string(kNothingChanged)
                : remove_side_files(export_dirs.front(), kSearchSideFiles,
                                    recorded_side_files(export_dirs.front(), kSearchSideFiles),
                                    kSearchWhere);
        return std::unexpected(
            failure("Couldn't index that recovered estate", corpus.error().display(), closing));
    }
    const SearchReport report = search_corpus(*corpus, query);
    std::string answer = search_json(report);
    if (export_dirs.empty()) return answer;
    const fs::path& first = export_dirs.front();
    const std::string note = search_methodology_text(report);
    const std::string_view texts[] = {answer, note};
    return with_side_file_problems(
        std::move(answer),
        write_side_files(first, kSearchSideFiles, texts,
                         recorded_side_files(first, kSearchSideFiles), kSearchWhere));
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

namespace {

// The pack check's side file and what became of it.
struct PackSideFile {
    fs::path path;
    SideFileFate fate;
};

// Checks the pack, writes its side file where it may and hands the verification document to
// `write`; what became of the side file (nothing for a path that has none), or the error text.
std::expected<std::optional<PackSideFile>, std::string> check_pack(
    const fs::path& pack, const std::function<void(std::string_view)>& write) {
    const auto side_file = verification_side_file(pack);
    const auto verification = check_custody_pack(pack);
    if (!verification) {
        // An earlier verification of this pack must not stay beside it looking current; a file
        // that is not one stays.
        std::string closing(kNothingChanged);
        if (side_file && names_a_file(pack)) {
            const std::string name = path_text(side_file->filename());
            if (standing(*side_file, kVerificationTextLead, false) == Standing::NotOwn) {
                closing = "The " + name + " beside it was left as it is: it " +
                          std::string(kNotOwn) + ". " + std::string(kNothingChanged);
            } else if (const auto removed = remove_own_result(*side_file, kVerificationTextLead);
                       !removed) {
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
    std::optional<PackSideFile> placed;
    if (side_file) {
        placed = PackSideFile{
            *side_file,
            place_side_file(*side_file, kVerificationTextLead, false, [&](const fs::path& target) {
                return replace_side_file(
                    target, [&](TextSink& sink) { render_verify_pack_text(*verification, sink); });
            })};
    }
    TextSink sink(write);
    render_verify_pack_json(*verification, sink);
    return placed;
}

}  // namespace

EstateAnswer verify_custody_pack_blocking(const fs::path& pack) {
    std::string answer;
    const auto checked = check_pack(pack, [&answer](std::string_view piece) { answer += piece; });
    if (!checked) return std::unexpected(checked.error());
    std::vector<std::string> problems;
    if (*checked) {
        const PackSideFile& side = **checked;
        if (auto problem =
                not_written_sentence(path_text(side.path.filename()), side.fate, true, kPackWhere))
            problems.push_back(std::move(*problem));
    }
    return with_side_file_problems(std::move(answer), problems);
}

std::expected<void, std::string> verify_custody_pack_to(
    const fs::path& pack, const std::function<void(std::string_view)>& write,
    const std::function<void(std::string_view)>& warn) {
    const auto checked = check_pack(pack, write);
    if (!checked) return std::unexpected(checked.error());
    if (!*checked) return {};
    const PackSideFile& side = **checked;
    if (side.fate.standing == Standing::NotOwn) {
        warn("warning: the verification was not written to " + path_text(side.path) +
             ": the file there is not an earlier verification.\n");
    } else if (side.fate.write_error) {
        std::string text = "warning: couldn't write the verification to " + path_text(side.path) +
                           " (" + side.fate.write_error->display() + ")";
        if (!side.fate.earlier_removed) {
            text += "; the earlier file of that name could not be removed (" +
                    side.fate.earlier_removed.error().display() +
                    ") and does not hold this verification";
        } else if (*side.fate.earlier_removed) {
            text += "; the earlier file of that name was removed";
        }
        warn(text + ".\n");
    }
    return {};
}

}  // namespace qm::app

/*
 * Runs the command-line recovery mode. select_mode picks a mode from the arguments and
 * scan_run_arguments reads the run's switches. run_recovery_mode then checks them, lists the
 * input, asks the version floor, performs the checked run, writes the report, and turns the
 * outcome into an exit code and messages. Usage comes first, then the refusal to overwrite a
 * source, then the version floor, and only then listing errors or an empty input, so every refusal
 * returns before the run writes anything. Writing the report guards against replacing files the
 * run published, and the report's JSON is read back to count failures and build the closing
 * summary.
 */
#include "core/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "core/version_floor.hpp"
#include "core/whole_json.hpp"
#include "model/records.hpp"
#include "publish/atomic.hpp"
#include "read/discovery.hpp"

namespace qm::app {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoForms = 4;
constexpr int kExitRefused = 5;
constexpr int kExitSourcesFailed = 6;

// Returned both when the report path is a published export before opening and when the file
// actually opened turns out to be one.
constexpr std::string_view kReportIsAnExport = "the file is one of this run's exports";

// The report's "files" array, or null when the text is not an object holding such an array;
// callers treat null as an unreadable report.
const nlohmann::json* report_files(const nlohmann::json& doc) {
    if (!doc.is_object()) return nullptr;
    const auto files = doc.find("files");
    if (files == doc.end() || !files->is_array()) return nullptr;
    return &*files;
}

constexpr std::string_view kUsage =
    "usage: quillmark --wrenfold-run --input <path> --report <path> --export-dir <path> "
    "[--mask-sensitive]";

// stat follows links, so a link to a regular file counts; a missing file, a directory or a
// non-string entry does not.
bool names_regular_file(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    struct stat st;
    return ::stat(value.get_ref<const std::string&>().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares the status text with status_word of the wanted value; an entry without a string status
// never matches.
bool has_status(const nlohmann::json& entry, SourceStatus wanted) {
    if (!entry.is_object()) return false;
    const auto status = entry.find("status");
    return status != entry.end() && status->is_string() &&
           status->get_ref<const std::string&>() == status_word(wanted);
}

// A recovery counts only when every listed export path still names a regular file; a missing or
// empty export_paths list does not count.
bool is_written_recovery(const nlohmann::json& entry) {
    if (!has_status(entry, SourceStatus::Recovered)) return false;
    const auto paths = entry.find("export_paths");
    if (paths == entry.end() || !paths->is_array() || paths->empty()) return false;
    for (const auto& path : *paths) {
        if (!names_regular_file(path)) return false;
    }
    return true;
}

}  // namespace

Mode select_mode(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        // Checked before the first-argument test, so "verify-pack --wrenfold-run" still selects
        // the recovery run.
        if (arg == "--wrenfold-run") return Mode::RecoveryRun;
    }
    if (!args.empty() && args.front() == "verify-pack") return Mode::VerifyPack;
    return Mode::Desktop;
}

RunArguments scan_run_arguments(const std::vector<std::string>& args) {
    RunArguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string>* field = nullptr;
        // Each value switch takes the next argument even if it looks like a switch: "--input
        // --report" sets input to "--report".
        if (arg == "--input") field = &out.input;
        else if (arg == "--report") field = &out.report_file;
        else if (arg == "--export-dir") field = &out.export_dir;
        if (field != nullptr) {
            if (i + 1 < args.size()) {
                *field = args[++i];
            } else {
                // A value switch given as the last argument clears any earlier value, so the
                // missing-argument check fails instead of using a stale one.
                field->reset();
            }
        } else if (arg == "--mask-sensitive") {
            out.mask_sensitive = true;
        } else if (arg != "--wrenfold-run" && !out.unknown) {
            out.unknown = arg;
        }
    }
    return out;
}

Result<std::vector<std::filesystem::path>> list_sources(const std::filesystem::path& input) {
    auto listed = collect_inputs(input);
    // Only a read error on the input path itself with ENOENT becomes an empty listing; ENOENT on
    // something inside it, or any other error, is passed on.
    if (!listed && listed.error().kind() == ErrorKind::Read && listed.error().path() == input &&
        listed.error().system().code == ENOENT) {
        return std::vector<std::filesystem::path>{};
    }
    return listed;
}

bool is_one_of(const std::filesystem::path& path, std::span<const std::filesystem::path> files) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && identities_of(files).contains(identity_of(info));
}

std::expected<void, std::string> write_outcome_report(
    const std::filesystem::path& report_file, const RunOutcome& outcome,
    std::span<const std::filesystem::path> run_exports) {
    const std::string text = outcome_json_pretty(outcome);
    const std::set<FileIdentity> exports = identities_of(run_exports);
    // Looked at before opening (a published file may not be writable) and again once open, without
    // truncating, so that nothing of a file this run published changes: the receipt has hashed it.
    struct stat info;
    if (::stat(report_file.c_str(), &info) == 0 && exports.contains(identity_of(info))) {
        return std::unexpected(std::string(kReportIsAnExport));
    }
    // Opened without O_TRUNC so the second identity check can run before any byte changes; the
    // 0666 mode is reduced by the umask.
    const int fd = ::open(report_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(last_system_error().display());
    // fstat on the descriptor describes the file actually opened, which may differ from what the
    // stat above saw if the path changed in between.
    if (::fstat(fd, &info) != 0) {
        const SystemError error = last_system_error();
        ::close(fd);
        return std::unexpected(error.display());
    }
    if (exports.contains(identity_of(info))) {
        ::close(fd);
        return std::unexpected(std::string(kReportIsAnExport));
    }
    // Only regular files are truncated; a device or pipe is written to as it is.
    if (S_ISREG(info.st_mode) &&
        ::ftruncate(fd, 0) != 0) {  // as O_TRUNC would (a device keeps its contents)
        const SystemError error = last_system_error();
        ::close(fd);
        return std::unexpected(error.display());
    }
    // A write failure can leave the file truncated or partly written; only the error text is
    // returned.
    if (auto written = write_all(fd, text); !written) {
        ::close(fd);
        return std::unexpected(written.error().display());
    }
    // close can report a deferred write error, so its result is checked too.
    if (::close(fd) != 0) return std::unexpected(last_system_error().display());
    return {};
}

std::uint64_t count_failed_sources(const std::string& report_json) {
    const auto doc = parse_whole_json(report_json);
    const nlohmann::json* files = report_files(doc);
    // An unreadable report counts as one failure, so the run never exits as successful on a report
    // it cannot read.
    if (files == nullptr) return 1;
    std::uint64_t failed = 0;
    for (const auto& entry : *files) {
        if (has_status(entry, SourceStatus::Failed)) ++failed;
    }
    return failed;
}

std::string run_summary(const std::string& report_json, OriginalsState originals) {
    const auto doc = parse_whole_json(report_json);
    const nlohmann::json* files = report_files(doc);
    // An empty files array is treated like an unreadable report, since there is nothing to count.
    if (files == nullptr || files->empty()) {
        return "FAILED: this run could not produce a readable report, so it cannot "
               "say which forms were recovered. Treat the run as failed and run it "
               "again. " +
               originals_sentence(originals);
    }
    std::uint64_t recovered = 0;
    std::uint64_t unsupported = 0;
    for (const auto& entry : *files) {
        // A recovered entry whose exports are not all on disk counts as neither recovered nor
        // unsupported, so it is counted among the failures.
        if (is_written_recovery(entry)) ++recovered;
        else if (has_status(entry, SourceStatus::Unsupported)) ++unsupported;
    }
    // Unsupported files are taken out of the form count: 5 files with 1 unsupported and 3 written
    // recoveries give "1 of 4 form(s) could not be recovered".
    const std::uint64_t forms = files->size() - unsupported;
    // Appended piece by piece: g++ 12 at -O2 and above warns (-Wrestrict) wrongly on a literal
    // put before a temporary string.
    std::string not_forms;
    if (unsupported != 0) {
        not_forms += " ";
        not_forms += decimal(unsupported);
        not_forms += " other file(s) were not InfoPath forms.";
    }
    // With nothing recovered, forms - 0 equals forms, so both numbers are the form count, e.g. "(4
    // of 4 failed)".
    if (recovered == 0) {
        return "FAILED: No form could be recovered (" + decimal(forms) + " of " + decimal(forms) +
               " failed) \xE2\x80\x94 the report lists each one and why." + not_forms + " " +
               originals_sentence(originals, /*report_says_why=*/true);
    }
    return "PARTIAL: " + decimal(forms - recovered) + " of " + decimal(forms) +
           " form(s) could not be recovered \xE2\x80\x94 the report lists each one and why. The "
           "other " +
           decimal(recovered) + " were recovered and written." + not_forms + " " +
           originals_sentence(originals, /*report_says_why=*/true);
}

std::string report_write_error(const std::filesystem::path& report_file,
                               const std::string& error_text, OriginalsState originals) {
    return "error: the run report could not be written to " + path_text(report_file) + " (" +
           error_text +
           "). Treat the run as failed. Files this run wrote are in the export folder, but without "
           "the report they cannot be told apart from files that were already there \xE2\x80\x94 "
           "run it again with a report location you can write to. " +
           originals_sentence(originals);
}

int run_recovery_mode(const std::vector<std::string>& args, std::string& err) {
    const auto say = [&err](const std::string& message) { err += message + "\n"; };
    const RunArguments parsed = scan_run_arguments(args);
    // An unknown argument is reported before missing ones, so a mistyped switch is named in the
    // message.
    if (parsed.unknown) {
        say("unknown argument \"" + *parsed.unknown + "\"; " + std::string(kUsage));
        return kExitUsage;
    }
    if (!parsed.input || !parsed.report_file || !parsed.export_dir) {
        say(std::string(kUsage));
        return kExitUsage;
    }
    // The very listing that is counted below; the engine's run lists the input the same way.
    const auto sources = list_sources(*parsed.input);
    // A listing failure is not reported yet: this refusal needs a listing that worked, and the
    // listing error waits until after the version floor.
    if (sources && is_one_of(*parsed.report_file, *sources)) {
        say("REFUSED: the report file " + path_text(*parsed.report_file) +
            " is one of the forms being recovered, and writing the report would replace it. "
            "Nothing has been written.");
        return kExitUsage;
    }
    // Checked after usage and the report-file refusal but before any listing error, so a refused
    // version takes precedence over an unreadable input.
    const auto refusal = check_version_floor(kAppVersion);
    if (refusal) {
        say("REFUSED: " + refusal_text(*refusal));
        return kExitRefused;
    }
    if (!sources) {
        say("error: the input could not be listed: " + sources.error().display() +
            ". No form was read, and nothing has been written.");
        return kExitFailed;
    }
    // Empty covers both an input that does not exist, via list_sources, and one that holds no
    // forms.
    if (sources->empty()) {
        say("REFUSED: no InfoPath forms (.xml or .xsn) were found at the input path. Nothing has "
            "been written. Check that the folder is the right one and is mounted.");
        return kExitNoForms;
    }
    const auto outcome = perform_checked_run(*parsed.input, *parsed.export_dir,
                                             /*export_run=*/true, parsed.mask_sensitive);
    // The originals as the digests show them, said before whatever ends the run.
    const auto warn = [&](OriginalsState originals, const std::optional<std::string>& report,
                          bool report_says_why = false) {
        if (auto warning = originals_warning(originals, report, report_says_why)) say(*warning);
    };
    if (!outcome) {
        // With no outcome, the integrity carried by the error is judged with false for whether the
        // report flags a source.
        warn(originals_state(outcome.error().integrity, false), std::nullopt);
        say("error: " + outcome.error().text);
        return kExitFailed;
    }
    // flagged may be empty; the last warning says the report explains why only when it holds a
    // value.
    const std::optional<bool> flagged = report_flags_a_source(outcome->report_json);
    const OriginalsState originals = originals_state(outcome->integrity, flagged);
    if (const auto written =
            write_outcome_report(*parsed.report_file, *outcome, outcome->published);
        !written) {
        // After a failed report write, the warning gets no report path, since there is no report
        // to point to.
        warn(originals, std::nullopt);
        say(report_write_error(*parsed.report_file, written.error(), originals));
        return kExitFailed;
    }
    warn(originals, path_text(*parsed.report_file), /*report_says_why=*/flagged.has_value());
    // Exit 0 only when the report can be read and lists no failed source; otherwise the summary
    // line follows the warning.
    if (count_failed_sources(outcome->report_json) == 0) return kExitOk;
    say(run_summary(outcome->report_json, originals));
    return kExitSourcesFailed;
}

}  // namespace qm::app

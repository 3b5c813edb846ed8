/*
 * Runs one recovery under checks. perform_checked_run confirms the input exists and creates the
 * export folder, remembering which levels it made. It digests the originals before and after
 * run_recovery, and turns the result into either a RunOutcome or a RunFailure carrying one
 * user-facing text. Engine errors become sentences through engine_error_text and wrap_engine_text,
 * whose words about the originals follow the integrity check. outcome_document shapes an outcome
 * for the compact and pretty dumps: the report read back as UTF-8, its engine version, and the
 * published files sorted by name with their sizes.
 */
#include "core/run_wrapper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "core/whole_json.hpp"
#include "publish/atomic.hpp"
#include "read/discovery.hpp"
#include "run/run.hpp"

namespace qm::app {

namespace {

// The engine's shorter texts in the shell's own sentence; only originals shown untouched are
// called so.
std::string wrap_engine_text(const std::string& inner, OriginalsState originals) {
    // Untouched originals get their own two reassuring sentences around the engine text; every
    // other state ends with originals_sentence instead.
    if (originals == OriginalsState::Untouched) {
        return "Sorry \xE2\x80\x94 I can't open this one yet, and don't worry, "
               "I haven't touched your original. " +
               inner + " Your file is exactly as it was \xE2\x80\x94 nothing has been changed.";
    }
    return "Sorry \xE2\x80\x94 I can't open this one yet. " + inner + " " +
           originals_sentence(originals);
}

// Creates `dir` and its missing parents one level at a time; returns the folders it created,
// outermost first, so that a refused run can take back exactly those.
std::expected<std::vector<std::filesystem::path>, SystemError> create_export_folder(
    const std::filesystem::path& dir) {
    // Walks up from `dir`, collecting each level that stat cannot see, and stops at the first
    // level that exists, at an empty path, or at the root (whose parent is itself). Example: for
    // /a/b/c with only /a present, `missing` is [/a/b/c, /a/b], which is reversed so that /a/b is
    // made first.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path current = dir;
    for (;;) {
        struct stat st;
        if (current.empty() || ::stat(current.c_str(), &st) == 0) break;
        missing.push_back(current);
        const std::filesystem::path parent = current.parent_path();
        if (parent == current) break;
        current = parent;
    }
    std::reverse(missing.begin(), missing.end());
    std::vector<std::filesystem::path> created;
    for (const auto& folder : missing) {
        // EEXIST is not treated as a failure, since the level may have appeared meanwhile. Such a
        // level is not recorded, so it is never removed here.
        if (::mkdir(folder.c_str(), 0777) == 0) {
            created.push_back(folder);
        } else if (errno != EEXIST) {
            return std::unexpected(last_system_error());
        }
    }
    // A final stat is needed because a non-folder already sitting at `dir` stops the walk at once
    // and creates nothing; that case is refused with ENOTDIR.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(last_system_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(system_error(ENOTDIR));
    return created;
}

void remove_created_folders(const std::vector<std::filesystem::path>& created) {
    // Innermost first, so that each parent is already empty of what was made here by its turn.
    // Failures are ignored.
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        ::rmdir(it->c_str());  // only while empty
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    // The report is read with no size cap. Invalid UTF-8 counts the same as an unreadable file.
    auto text =
        read_regular_file(path, LinkPolicy::Follow, std::numeric_limits<std::uint64_t>::max());
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// ordered_json keeps the keys in the order written here. `files_listed` and `published` are not
// serialised.
nlohmann::ordered_json outcome_document(const RunOutcome& outcome) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& file : outcome.exported_files) {
        files.push_back(nlohmann::ordered_json{{"name", file.name}, {"bytes", file.bytes}});
    }
    return nlohmann::ordered_json{
        {"reportJson", outcome.report_json},
        {"exportDir", outcome.export_dir},
        {"exportedFiles", std::move(files)},
        {"integrity",
         {{"algorithm", outcome.integrity.algorithm},
          {"before", outcome.integrity.before},
          {"after", outcome.integrity.after},
          {"verified", outcome.integrity.verified},
          {"files_hashed", outcome.integrity.files_hashed}}},
        {"engineVersion", outcome.engine_version},
    };
}

}  // namespace

OriginalsDigest digest_originals(const std::filesystem::path& input,
                                 const std::filesystem::path& left_out) {
    Sha256 hash;
    std::uint64_t files_hashed = 0;
    std::uint64_t files_listed = 0;
    // A failed listing leaves both counts at 0, which integrity_check never verifies.
    const auto listed = collect_inputs(input, left_out);
    if (listed) {
        files_listed = listed->size();
        for (const auto& path : *listed) {
            // The path text is hashed ahead of the bytes, so a change to a listed path changes the
            // digest even when contents match.
            hash.update(path_text(path));
            // A file that cannot be hashed still leaves its path in the digest but is not counted,
            // so files_hashed falls below files_listed.
            if (sha256_update_file(hash, path, LinkPolicy::Follow)) ++files_hashed;
        }
    }
    return OriginalsDigest{hex_lower(hash.finish()), files_hashed, files_listed};
}

IntegrityCheck integrity_check(const OriginalsDigest& before, const OriginalsDigest& after) {
    IntegrityCheck check;
    check.before = before.hex_digest;
    check.after = after.hex_digest;
    check.files_hashed = before.files_hashed;
    check.files_listed = before.files_listed;
    // Example: if before lists and hashes 3 files, and after lists 3 but hashes 2, the check is
    // not verified even with equal digests. An input listing no originals is never verified.
    check.verified = before.files_listed != 0 && before.files_hashed == before.files_listed &&
                     after.files_listed == before.files_listed &&
                     after.files_hashed == after.files_listed &&
                     before.hex_digest == after.hex_digest;
    return check;
}

std::string engine_error_text(const EngineError& error, OriginalsState originals) {
    switch (error.kind()) {
    case ErrorKind::Read:
        return wrap_engine_text(
            path_text(error.path()) + " couldn't be read (" + error.system().display() + ").",
            originals);
    case ErrorKind::Save:
        return "Sorry \xE2\x80\x94 Quillmark couldn't save \"" + path_text(error.path()) +
               "\": " + error.system().display() + ". " + originals_sentence(originals);
    // Refusal texts are already complete and pass through without the shell's wrapping.
    case ErrorKind::Refused: return error.text();
    case ErrorKind::Invalid: return wrap_engine_text(error.text(), originals);
    case ErrorKind::Unsafe:
        return wrap_engine_text("This file doesn't look safe to read. " + error.text(), originals);
    case ErrorKind::NotInfoPath:
        return wrap_engine_text("This doesn't look like an InfoPath form. " + error.text(),
                                originals);
    case ErrorKind::Cabinet:
        return wrap_engine_text("The .xsn archive couldn't be unpacked. " + error.text(),
                                originals);
    case ErrorKind::FormXml:
        return wrap_engine_text("The form's XML couldn't be read. " + error.text(), originals);
    }
    // Reached only for a kind value outside the cases above.
    return wrap_engine_text(error.display(), originals);
}

std::string report_engine_version(const std::string& report_json) {
    // Text that does not parse to an object with a string "version" yields "unknown".
    const auto doc = parse_whole_json(report_json);
    if (doc.is_object()) {
        const auto version = doc.find("version");
        if (version != doc.end() && version->is_string()) return version->get<std::string>();
    }
    return "unknown";
}

std::expected<RunOutcome, RunFailure> perform_checked_run(const std::filesystem::path& input,
                                                          const std::filesystem::path& export_dir,
                                                          bool export_run, bool mask_sensitive,
                                                          const std::filesystem::path& left_out) {
    // Every failure is built here. The default integrity is an empty check (files_listed 0), used
    // for failures before any digest was taken.
    const auto fail = [](std::string text, IntegrityCheck integrity = {}) {
        return std::unexpected(RunFailure{std::move(text), std::move(integrity)});
    };
    struct stat st;
    if (::stat(input.c_str(), &st) != 0) {
        return fail("Sorry \xE2\x80\x94 the chosen item no longer exists (" + path_text(input) +
                    "). Nothing has been written.");
    }
    // The folder is prepared before the originals are read, so a failure here leaves them
    // unopened, as the message says.
    const auto created = create_export_folder(export_dir);
    if (!created) {
        return fail("Sorry \xE2\x80\x94 the export folder couldn't be prepared (" +
                    created.error().display() + "). Your originals were not opened.");
    }

    RunOptions options;
    options.input = input;
    options.export_dir = export_dir;
    options.report_path = export_dir / "recovery-report.json";
    options.export_run = export_run;
    options.mask_sensitive = mask_sensitive;
    options.left_out = left_out;

    // The two digests bracket the engine run, so the check covers what the run could have touched.
    const OriginalsDigest before = digest_originals(input, left_out);
    auto tally = run_recovery(options);
    const OriginalsDigest after = digest_originals(input, left_out);
    const IntegrityCheck integrity = integrity_check(before, after);

    if (!tally) {
        const EngineError& error = tally.error();
        // Only this refusal removes the folders made above; every other failure leaves them in
        // place.
        if (error.reason() == ErrorReason::ExportInsideOriginals) {
            remove_created_folders(*created);  // the refusal says nothing was changed
        }
        // A run that failed left no report: no source was flagged, and the digests taken here
        // cover the whole run.
        return fail(engine_error_text(error, originals_state(integrity, false)), integrity);
    }

    RunOutcome outcome;
    outcome.integrity = integrity;

    // This run's own report: the publisher may have put it under a numbered name.
    const std::filesystem::path report_path =
        tally->report_path.empty() ? options.report_path : tally->report_path;
    // An unreadable report leaves report_json empty and the version "unknown" without failing the
    // run.
    outcome.report_json = read_utf8_file(report_path).value_or(std::string());
    outcome.engine_version = report_engine_version(outcome.report_json);

    for (const auto& path : tally->published) {
        ExportedFile file;
        file.name = path.has_filename() ? path_text(path.filename()) : std::string();
        struct stat file_stat;
        // A published file that cannot be examined is listed with 0 bytes.
        file.bytes = ::stat(path.c_str(), &file_stat) == 0
                         ? static_cast<std::uint64_t>(file_stat.st_size)
                         : 0;
        outcome.exported_files.push_back(std::move(file));
    }
    // A successful engine run that published nothing is still reported as a failure, carrying its
    // integrity check.
    if (outcome.exported_files.empty()) {
        return fail(
            "The export finished but wrote no files, so there is nothing in that folder yet "
            "\xE2\x80\x94 and I would rather tell you that than show you a tick. Please send us "
            "this form and we will find out why.",
            integrity);
    }
    // Only the displayed list is sorted by name; `published` keeps publishing order.
    std::stable_sort(outcome.exported_files.begin(), outcome.exported_files.end(),
                     [](const ExportedFile& a, const ExportedFile& b) { return a.name < b.name; });
    outcome.export_dir = path_text(export_dir);
    outcome.published = std::move(tally->published);
    return outcome;
}

std::expected<RunOutcome, std::string> perform_run(const std::filesystem::path& input,
                                                   const std::filesystem::path& export_dir,
                                                   bool export_run, bool mask_sensitive,
                                                   const std::filesystem::path& left_out) {
    auto outcome = perform_checked_run(input, export_dir, export_run, mask_sensitive, left_out);
    // The integrity check of the failure is dropped here.
    if (!outcome) return std::unexpected(std::move(outcome.error().text));
    return std::move(*outcome);
}

std::string outcome_json_compact(const RunOutcome& outcome) {
    // The replace handler substitutes invalid UTF-8 in strings instead of throwing. An indent of
    // -1 gives the compact form.
    return outcome_document(outcome).dump(-1, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace);
}

std::string outcome_json_pretty(const RunOutcome& outcome) {
    return outcome_document(outcome).dump(2, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qm::app

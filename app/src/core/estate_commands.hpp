// The job bodies of the page's six estate commands: each runs one estate tool over the paths the
// page sent, answers with the tool's JSON document (or one user-facing error text) and, for three
// of them, leaves plain text files beside its inputs. All are synchronous and run to completion on
// the calling thread; the pack check is also what the "verify-pack" command line runs.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/run_files.hpp"

namespace qm {
class TextSink;
}

namespace qm::app {

// The JSON document a command answers with, or its one error text.
using EstateAnswer = std::expected<std::string, std::string>;

inline constexpr std::string_view kContinuityJsonName = kContinuityJsonFile;
inline constexpr std::string_view kContinuityTextName = kContinuityTextFile;
inline constexpr std::string_view kSearchJsonName = kSearchJsonFile;
inline constexpr std::string_view kSearchMethodologyName = kSearchMethodologyFile;

// A side file of a check: its name in the folder, and the text that the check's own result under
// that name begins with. Only a regular file there (a link is not followed) that begins with it is
// an earlier result of the check, which the check may replace or remove; anything else under the
// name (someone's file, a link, a folder) is left as it is.
struct SideFileName {
    std::string_view name;
    std::string_view lead;
};

inline constexpr SideFileName kContinuitySideFiles[] = {
    {kContinuityJsonName, kContinuityJsonLead},
    {kContinuityTextName, kContinuityTextLead},
};
inline constexpr SideFileName kSearchSideFiles[] = {
    {kSearchJsonName, kSearchJsonLead},
    {kSearchMethodologyName, kSearchMethodologyLead},
};

// Checks `export_dir` against its receipt; on success writes the continuity JSON and text into it
// (write_side_files; a side file that is not written, because the receipt lists a file of its name
// as one of the export's outputs, because a file there is not an earlier result of the check or
// because it cannot be written, is named in the answer's "side_files_not_written"). Error:
// "Couldn't verify that export folder ({error}). {closing}", where the closing sentence
// (remove_side_files) says which side files of an earlier check were removed or left as they are,
// or "Nothing has been changed."
EstateAnswer verify_continuity_blocking(const std::filesystem::path& export_dir);

// Compares the run of receipt A with the run of receipt B; writes nothing.
// Error: "Couldn't compare those two runs ({error}). Nothing has been changed."
EstateAnswer verify_delta_blocking(const std::filesystem::path& receipt_a,
                                   const std::filesystem::path& receipt_b);

// Searches the export folders, in this order, for `query` (passed on unchanged); on success writes
// the search JSON and its methodology note into the first folder (nothing with an empty list), as
// verify_continuity_blocking writes its own. Error: "Couldn't index that recovered estate
// ({error}). {closing}", the closing sentence as verify_continuity_blocking's, for the side files
// in "the first folder".
EstateAnswer search_estate_blocking(const std::vector<std::filesystem::path>& export_dirs,
                                    std::string_view query);

// Consolidates the export folders, in this order, and publishes the master register's files into
// `out_dir`; answers with the register JSON. Errors: "Couldn't consolidate those runs ({error}).
// Nothing has been changed." when reading fails; "Couldn't write the master register ({error}).
// Nothing has been changed." when publishing fails before any file was written, and with the
// closing sentence of `kept_files_sentence` in place of "Nothing has been changed." after some
// were.
EstateAnswer consolidate_estate_blocking(const std::filesystem::path& out_dir,
                                         const std::vector<std::filesystem::path>& export_dirs);

// Builds and publishes a custody pack of `export_dir`; answers with the pack's JSON document.
// Error: "Couldn't build a custody pack from that export folder ({error}). Nothing has been
// changed.", the closing sentence naming the kept files when some had already been published.
EstateAnswer create_custody_pack_blocking(const std::filesystem::path& export_dir);

// Checks the pack at `pack` (the path exactly as given). On success writes the text report to
// "<pack stem>-verification.txt" beside the pack, unless a file there is not an earlier
// verification (a regular file beginning with kVerificationTextLead), which is left as it is, and
// returns the verification JSON document, whatever its verdict; a side file not written is named
// in its "side_files_not_written" as write_side_files names it, the folder called "the pack's
// folder". When the pack cannot be read as a custody pack, returns "Couldn't read that custody
// pack ({error}). {closing}" and writes nothing. So that no earlier verification is left beside a
// pack it no longer describes, the earlier verification beside a path that names a file (not a
// folder) is removed then; {closing} is "The earlier {side file name} beside it was removed.",
// "The earlier {side file name} beside it could not be removed ({system error}) and does not
// describe the pack as it is now." when removing it failed, "The {side file name} beside it was
// left as it is: it is not an earlier result of this check. Nothing has been changed." for a file
// that is not an earlier verification, and "Nothing has been changed." when there was none.
EstateAnswer verify_custody_pack_blocking(const std::filesystem::path& pack);
// The same, the JSON document handed to `write` in pieces as it is rendered rather than returned
// whole: a manifest may list millions of elements. The error is the same text. A side file not
// written is said in one line to `warn` (ending in a line break) instead: "warning: the
// verification was not written to {side file}: the file there is not an earlier verification.";
// or, when it could not be written (and an earlier verification under its name was then
// removed), "warning: couldn't write the verification to {side file} ({system error})", then
// "; the earlier file of that name was removed" or "; the earlier file of that name could not be
// removed ({system error}) and does not hold this verification" when there was one, and ".".
std::expected<void, std::string> verify_custody_pack_to(
    const std::filesystem::path& pack, const std::function<void(std::string_view)>& write,
    const std::function<void(std::string_view)>& warn);

// Where the side file of `pack` goes: its folder (the current folder for a bare file name) joined
// with its stem (the name without its last extension; "custody-pack" when the path has no file
// name) and "-verification.txt". Nothing for a root or an empty path.
std::optional<std::filesystem::path> verification_side_file(const std::filesystem::path& pack);

// Nothing, or the system's error that stopped a side file being written.
using SideFileResult = std::expected<void, SystemError>;

// Replaces the file at `target` with `text`: the bytes go to a new temporary file beside it
// (created exclusively, never through a link) which is then renamed over the target, so whatever
// stands under the target's name is replaced whole and a link there is never followed: callers
// first make sure that nothing but an earlier result of their check stands there. Returns the first
// error on any failure (a folder under the name, a read-only folder), leaving no temporary file
// behind and the target as it was.
SideFileResult replace_side_file(const std::filesystem::path& target, std::string_view text);
// The same with the text written in the pieces `render` hands to its sink.
SideFileResult replace_side_file(const std::filesystem::path& target,
                                 const std::function<void(TextSink&)>& render);

// The sentence that closes a failure answer when the failed operation had already published
// `published` (which stay where they are): "These files had already been written and were kept:
// {file names, comma-separated}." With no files: "Nothing has been changed."
std::string kept_files_sentence(const std::vector<std::filesystem::path>& published);

// For each of `files`, whether the receipt of `folder` lists a file of its name as one of the
// export's outputs (recorded_outputs_among); nothing when the receipt cannot be read.
using RecordedSideFiles = std::optional<std::vector<bool>>;
RecordedSideFiles recorded_side_files(const std::filesystem::path& folder,
                                      std::span<const SideFileName> files);

// Replaces each side file in `folder` with its text (`texts`, in the order of `files`;
// replace_side_file) where nothing stands under its name or an earlier result of the check does,
// and leaves anything else there as it is: a name that `recorded` marks as one of the export's
// outputs ("{name} was not written (the file is one of the export's recorded outputs)."), or any
// other file, link or folder ("{name} was not written (the file there is not an earlier result of
// this check)."; when the receipt could not be read, the parenthesis goes on ", and the folder's
// receipt, which would say whether it is one of the export's recorded outputs, could not be
// read)."). A side file that cannot be written gives "{name} could not be written ({system
// error})" followed by "." when there was no earlier result, "; the earlier copy in {where} was
// removed." when the earlier result was removed (so that it cannot pass for this check's), or
// "; the earlier copy in {where} could not be removed ({system error}) and holds an earlier
// check's result, not this one." `where` names the folder for the user ("that folder"). Returns
// those sentences, in order; none when all were written.
std::vector<std::string> write_side_files(const std::filesystem::path& folder,
                                          std::span<const SideFileName> files,
                                          std::span<const std::string_view> texts,
                                          const RecordedSideFiles& recorded,
                                          std::string_view where);

// After a check failed: removes the side files `files` that an earlier check left in `folder`,
// leaving anything else under their names as write_side_files leaves it, and returns the sentence
// that closes the error text. For each file left: "The {name} in {where} is one of the export's
// recorded outputs and was left as it is. " or "The {name} in {where} was left as it is: it is not
// an earlier result of this check. " (", and the folder's receipt, which would say whether it is
// one of the export's recorded outputs, could not be read" before the full stop when the receipt
// could not be read); for each that could not be removed: "The earlier {name} in {where} could
// not be removed ({system error}) and holds an earlier check's result, not this one. "; then "The
// earlier {names} in {where} was/were removed, so that no earlier result stands beside this
// failure. " when any was, and "Nothing else has been changed." when any was removed or could not
// be, else "Nothing has been changed.".
std::string remove_side_files(const std::filesystem::path& folder,
                              std::span<const SideFileName> files,
                              const RecordedSideFiles& recorded, std::string_view where);

// The answer `document` (a JSON object ending with "\n}\n") with one more member,
// "side_files_not_written": the sentences of write_side_files, when there are any.
std::string with_side_file_problems(std::string document, const std::vector<std::string>& problems);

}  // namespace qm::app

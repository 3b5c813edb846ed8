// The page's two recovery runs: a preview into a throw-away working folder under the preview
// staging folder, and an export into the folder the user chose. Both go through perform_run and
// run start to finish on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "core/run_wrapper.hpp"
#include "core/version_floor.hpp"

namespace qm::app {

using RunResult = std::expected<RunOutcome, std::string>;

// "preview-staging" inside the application's data folder.
std::filesystem::path preview_staging_folder(const std::filesystem::path& app_data_folder);

inline constexpr std::string_view kTokenFileName = ".qmk-run-token";
// Attempts at a free working-folder name before giving up.
inline constexpr int kWorkingFolderAttempts = 999;

// "{pid}-{nanos}-{n}": the process, the clock in nanoseconds since 1970 (0 before it) and the next
// value of the process-wide working-folder counter.
std::string next_run_token();

struct WorkingFolder {
    std::filesystem::path path;
    std::string token;
    // The token file, open, with an exclusive flock held on it: a preview keeps it until its folder
    // is removed, and no clean-up removes a folder whose lock it cannot take.
    UniqueFd lock;
};

// Creates the staging folder (with its parents) and then one fresh "run-{token}" folder inside it,
// taking tokens from `next_token` until a name is free (at most kWorkingFolderAttempts), creates
// the token file, locks it and writes the token. Returns the one user-facing text on failure; a
// folder whose token could not be written is removed again.
std::expected<WorkingFolder, std::string> make_working_folder(
    const std::filesystem::path& staging, const std::function<std::string()>& next_token);

// Removes the working folders that previews of processes which no longer run left in `staging`
// (the window closed mid-preview, a crash): only a folder named "run-{pid}-{nanos}-{n}" (digits
// only) that is no link, whose token file is a regular file whose lock no preview holds (taken
// without waiting, wherever that preview runs: another machine sharing the folder, another pid
// namespace) and that holds exactly that token, and whose pid names no running process here. Its
// contents go without following any link and without recursion, the token file last, so that a
// folder whose contents resist keeps its token and is tried again next time. Everything else, and
// whatever cannot be read or removed, is left as it is. Returns how many folders were removed.
std::size_t remove_stale_working_folders(const std::filesystem::path& staging);

using RunFunction = std::function<RunResult(const std::filesystem::path& input,
                                            const std::filesystem::path& export_dir)>;

// A preview: stale working folders removed, a working folder, the run (perform_run without export
// run or masking, the staging folder left out of the originals, unless `run` says otherwise), then
// the folder removed when its token file still holds its token (the token file last), and only then
// the token file's lock let go.
RunResult analyze_blocking(const std::string& input, const std::filesystem::path& staging);
RunResult analyze_blocking_with(const std::string& input, const std::filesystem::path& staging,
                                const std::function<std::string()>& next_token,
                                const RunFunction& run);

// An export: the version floor's refusal, then the refusal of the originals folder itself
// (canonical paths, so a link to it counts), then perform_run with export run on.
RunResult export_all_blocking(const std::string& input, const std::string& dest,
                              const std::optional<FloorRefusal>& floor, bool mask_sensitive);

}  // namespace qm::app

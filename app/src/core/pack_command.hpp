// Checking a custody pack for the shell: the job body that the page's pack-verification command
// and the "verify-pack" command line share, its side file, and the command-line mode itself.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::app {

// Checks the pack at `pack` (the path exactly as given). On success writes the text report to
// "<pack stem>-verification.txt" beside the pack (a failure to write it is ignored) and returns
// the verification JSON document, whatever its verdict. When the pack cannot be read as a custody
// pack, returns "Couldn't read that custody pack ({error}). Nothing has been changed." and writes
// nothing.
std::expected<std::string, std::string> verify_custody_pack_blocking(const std::filesystem::path& pack);

// Where the side file of `pack` goes: its folder (the current folder for a bare file name) joined
// with its stem (the name without its last extension; "custody-pack" when the path has no file
// name) and "-verification.txt". Nothing for a root or an empty path.
std::optional<std::filesystem::path> verification_side_file(const std::filesystem::path& pack);

// Replaces the file at `target` with `text`: the bytes go to a new temporary file beside it
// (created exclusively, never through a link) which is then renamed over the target, so a link
// planted under the target's name is replaced, never followed. Returns false on any failure, and
// leaves no temporary file behind.
bool replace_side_file(const std::filesystem::path& target, std::string_view text);

// The pack-verification mode for the arguments without the program name ("verify-pack" first).
// Appends everything it prints to `out` (each text with a line break) and returns the exit code:
// 0 when the pack was checked (whatever the verdict), 1 when it cannot be read as a custody pack
// (a one-member {"error": ...} object), 2 without a pack path (the usage line).
int run_verify_pack_mode(const std::vector<std::string>& args, std::string& out);

}  // namespace qm::app

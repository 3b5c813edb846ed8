// The "verify-pack" command line: the page's pack-verification job body
// (`verify_custody_pack_blocking`, core/estate_commands.hpp), run on the main thread.
#pragma once

#include <string>
#include <vector>

namespace qm::app {

// The pack-verification mode for the arguments without the program name ("verify-pack" first).
// Appends everything it prints to `out` (each text with a line break) and returns the exit code:
// 0 when the pack was checked (whatever the verdict), 1 when it cannot be read as a custody pack
// (a one-member {"error": ...} object), 2 without a pack path (the usage line).
int run_verify_pack_mode(const std::vector<std::string>& args, std::string& out);

}  // namespace qm::app

// The "verify-pack" command line: the page's pack-verification job body
// (`verify_custody_pack_blocking`, core/estate_commands.hpp), run on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

// The pack-verification mode for the arguments without the program name ("verify-pack" first).
// Hands everything it prints to `write` (standard output) as it goes (each text with a line break:
// the verification document in pieces as it is rendered) and returns the exit code:
// 0 when the pack was checked (whatever the verdict), 1 when it cannot be read as a custody pack
// (a one-member {"error": ...} object), 2 without a pack path (the usage line). A side file that
// could not be written is said to `warn` (standard error) in one line; the exit code stays.
int run_verify_pack_mode(const std::vector<std::string>& args,
                         const std::function<void(std::string_view)>& write,
                         const std::function<void(std::string_view)>& warn);

}  // namespace qm::app

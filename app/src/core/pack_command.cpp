/*
 * Runs the verify-pack command-line mode. It checks that a pack path was given, streams the
 * verification through write and warn, and maps the outcome to an exit code.
 */
#include "core/pack_command.hpp"

#include <nlohmann/json.hpp>

#include "core/estate_commands.hpp"

namespace qm::app {

namespace fs = std::filesystem;

namespace {

constexpr int kExitChecked = 0;
constexpr int kExitUnreadable = 1;
constexpr int kExitUsage = 2;

}  // namespace

int run_verify_pack_mode(const std::vector<std::string>& args,
                         const std::function<void(std::string_view)>& write,
                         const std::function<void(std::string_view)>& warn) {
    // args[0] is the mode itself and args[1] the pack; any further arguments are ignored.
    if (args.size() < 2) {
        write("usage: verify-pack <custody-pack.zip>\n");
        return kExitUsage;
    }
    const auto answer = verify_custody_pack_to(fs::path(args[1]), write, warn);
    if (answer) {
        write("\n");
        return kExitChecked;
    }
    // The failure goes to write, not to warn, as a one-line JSON object, with invalid UTF-8
    // replaced.
    const nlohmann::json error = {{"error", answer.error()}};
    write(error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    return kExitUnreadable;
}

}  // namespace qm::app

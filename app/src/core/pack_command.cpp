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

int run_verify_pack_mode(const std::vector<std::string>& args, std::string& out) {
    if (args.size() < 2) {
        out += "usage: verify-pack <custody-pack.zip>\n";
        return kExitUsage;
    }
    const auto answer = verify_custody_pack_blocking(fs::path(args[1]));
    if (answer) {
        out += *answer;
        out += "\n";
        return kExitChecked;
    }
    const nlohmann::json error = {{"error", answer.error()}};
    out += error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += "\n";
    return kExitUnreadable;
}

}  // namespace qm::app

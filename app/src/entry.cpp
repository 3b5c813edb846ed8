// The program's entry: picks the recovery-run mode, the pack-verification mode or the desktop.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "core/cli.hpp"
#include "core/desktop_module.hpp"
#include "core/pack_command.hpp"

int main(int argc, char** argv) {
    // Drops argv[0] when present; with argc 0 the vector is simply empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    switch (qm::app::select_mode(args)) {
    case qm::app::Mode::RecoveryRun: {
        std::string err;
        // err collects the mode's message, which is written to stderr whatever the exit code; a
        // failed write is ignored.
        const int code = qm::app::run_recovery_mode(args, err);
        (void)qm::write_all(STDERR_FILENO, err);
        return code;
    }
    case qm::app::Mode::VerifyPack: {
        return qm::app::run_verify_pack_mode(
            args, [](std::string_view piece) { (void)qm::write_all(STDOUT_FILENO, piece); },
            [](std::string_view piece) { (void)qm::write_all(STDERR_FILENO, piece); });
    }
    // Leaves the switch so that the desktop module gets the untouched argc and argv, argv[0]
    // included.
    case qm::app::Mode::Desktop: break;
    }
    return qm::app::run_desktop_module(argc, argv);
}

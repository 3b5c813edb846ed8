// The desktop mode: the window "main" with the embedded page, the page's bridge to the commands,
// its file pickers, message dialogs and dropped files.
#pragma once

#include <string>
#include <vector>

namespace qm::shell {

// Runs the window until it is closed (0), or returns 101 after one line on the error stream when
// the window cannot start. `args` only matters to a build made for automated tests.
int run_desktop_mode(const std::vector<std::string>& args);

}  // namespace qm::shell

// The module's entry (app::kDesktopEntryName), found by the program with dlsym: the process's own
// arguments, program name first.
extern "C" [[gnu::visibility("default")]] int quillmark_desktop_main(int argc, char** argv);

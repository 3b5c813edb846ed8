// The desktop mode's way in. The window (GTK 3, WebKitGTK and the page) is a module of its own
// that the program loads only when it starts the desktop mode, so that the command-line modes map
// none of the desktop libraries and start no thread before their work.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::app {

// The first words of the one line written when the desktop mode cannot start (exit code 101).
inline constexpr std::string_view kDesktopStartFailure =
    "error while running the InfoPath wrenfold app: ";
inline constexpr int kExitDesktopStartFailure = 101;

// The function the module exports: runs the desktop mode with the process's own arguments and
// returns its exit code.
inline constexpr char kDesktopEntryName[] = "quillmark_desktop_main";
using DesktopEntry = int (*)(int argc, char** argv);

// Where the module of the program at `program` lies: the program's folder joined with the module's
// place relative to it, fixed at build time (installed: <libdir>/quillmark/quillmark-desktop.so).
std::filesystem::path desktop_module_path(const std::filesystem::path& program);

// Loads the module of the running program (/proc/self/exe) and runs the desktop mode in it. When
// the module cannot be found, loaded or lacks its entry, writes kDesktopStartFailure and the
// loader's description as one line to the error stream and returns kExitDesktopStartFailure.
int run_desktop_module(int argc, char** argv);

// What follows "cannot open display: " when no display could be opened: the displays that were
// tried (WAYLAND_DISPLAY's value, then DISPLAY's, joined by " or "), or that neither is set. An
// empty value counts as not set.
std::string display_description(const char* wayland_display, const char* display);

}  // namespace qm::app

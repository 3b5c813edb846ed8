/*
 * Starts the desktop mode by loading the window module from beside the running program and calling
 * its exported entry. Any failure to locate, load or enter the module becomes one error line and
 * the desktop start-failure exit code. display_description builds the text naming which displays
 * were tried.
 */
#include "core/desktop_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace qm::app {

namespace fs = std::filesystem;

fs::path desktop_module_path(const fs::path& program) {
    return (program.parent_path() / QM_DESKTOP_MODULE).lexically_normal();
}

int run_desktop_module(int argc, char** argv) {
    const auto fail = [](const char* description) {
        if (description == nullptr) description = "the window module could not be loaded";
        (void)write_all(STDERR_FILENO,
                        std::string(kDesktopStartFailure) + std::string(description) + "\n");
        return kExitDesktopStartFailure;
    };
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    // Without the program's real path the module cannot be found relative to it, so this is also a
    // start failure.
    if (ec) return fail(system_error(ec.value()).display().c_str());
    // Kept loaded for the rest of the process: the window runs until the process ends.
    void* module = ::dlopen(desktop_module_path(program).c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlerror's text becomes the failure line; when it is null, fail uses its generic description.
    if (module == nullptr) return fail(::dlerror());
    const auto entry = reinterpret_cast<DesktopEntry>(::dlsym(module, kDesktopEntryName));
    if (entry == nullptr) return fail(::dlerror());
    return entry(argc, argv);
}

std::string display_description(const char* wayland_display, const char* display) {
    std::string tried;
    // WAYLAND_DISPLAY is listed first: with both set, the result reads "wayland-0 or :0".
    for (const char* name : {wayland_display, display}) {
        if (name == nullptr || name[0] == '\0') continue;
        if (!tried.empty()) tried += " or ";
        tried += name;
    }
    return tried.empty() ? std::string("neither DISPLAY nor WAYLAND_DISPLAY is set") : tried;
}

}  // namespace qm::app

// What the page and the desktop hand the window: a message (command and arguments) decoded and
// dispatched with no thread to run jobs on, the open dialog's options, and a dropped URI list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bridge.hpp"
#include "core/ipc.hpp"

namespace {

class NoThreads final : public qm::app::JobPool {
public:
    std::expected<void, std::string> submit(std::function<void()>) override {
        return std::unexpected("no thread");
    }
};

class NoOpener final : public qm::app::FolderOpener {
public:
    std::expected<void, std::string> open_folder(const std::filesystem::path&) override {
        return std::unexpected("not here");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static NoThreads pool;
    static NoOpener opener;
    static const qm::app::IpcEnvironment env = [] {
        qm::app::IpcEnvironment e;
        e.pool = &pool;
        e.opener = &opener;
        e.app_data_folder = []() -> std::expected<std::filesystem::path, std::string> {
            return std::filesystem::path("/nonexistent/qm-fuzz");
        };
        e.version_floor = [] { return std::optional<qm::app::FloorRefusal>(); };
        return e;
    }();
    if (const auto message = qm::app::parse_message(text)) {
        int answers = 0;
        qm::app::invoke_handler(message->command, message->args, env,
                                [&](qm::app::Answer) { ++answers; });
        if (answers > 1) __builtin_trap();
        (void)qm::app::decode_dialog_options(message->args);
    }
    (void)qm::app::paths_from_uri_list(text);
    return 0;
}

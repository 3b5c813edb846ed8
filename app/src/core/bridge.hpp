// What the window takes from the page and from the desktop besides commands: the options of an
// open dialog, and the file URIs of a drop turned into paths. Kept free of GTK so that it is
// tested and fuzzed on its own.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

// The reserved command name of the open dialog; it is not in the command table.
inline constexpr std::string_view kDialogOpenCommand = "plugin:dialog|open";

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct DialogOptions {
    bool directory = false;
    std::string title;
    std::vector<DialogFilter> filters;
};

// {directory?: bool, multiple?: bool, title?: text, filters?: [{name: text, extensions: [text]}]}.
// Only one path is ever chosen, whatever `multiple` says. One sentence on a malformed member.
std::expected<DialogOptions, std::string> decode_dialog_options(const nlohmann::json& args);

// A glob that matches "*.<extension>" in any letter case ("xsn" gives "*.[xX][sS][nN]"); every
// other character stands for itself.
std::string any_case_pattern(std::string_view extension);

// The local paths of a text/uri-list: one URI a line, "#" lines skipped, only file URIs with no
// host or "localhost", percent escapes decoded. URIs of other kinds are passed over. A path whose
// name is not valid UTF-8, or that encodes "/" or NUL, gives one sentence instead: such a name
// cannot be handed on without changing it.
std::expected<std::vector<std::string>, std::string> paths_from_uri_list(std::string_view uri_list);

// The text the page shows when a chosen path cannot be handed on unchanged.
std::string unusable_name_text(std::string_view raw_path);

}  // namespace qm::app

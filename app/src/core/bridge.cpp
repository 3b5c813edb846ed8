/*
 * Turns input from the page and the desktop into plain values. decode_dialog_options checks the
 * JSON of an open-dialog request member by member, and any_case_pattern makes a case-blind glob
 * from one filter extension. paths_from_uri_list reads a dropped text/uri-list line by line,
 * keeping file URIs and percent-decoding their paths. Both decoders reject rather than repair: a
 * bad member or an undecodable path ends with one user-facing sentence, and a decoded name that is
 * not valid UTF-8 gets the text of unusable_name_text.
 */
#include "core/bridge.hpp"

#include <optional>

#include "base/text.hpp"

namespace qm::app {

namespace {

// The single sentence given for every malformed member of the dialog options, so the page is not
// told which member was wrong.
constexpr std::string_view kBadOptions =
    "Sorry \xE2\x80\x94 the file picker was asked for something it can't show.";

// Both letter cases are accepted, so "%2f" and "%2F" decode alike.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes decoded; nothing when an escape is malformed or stands for "/" or NUL.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A "%" needs two more characters. For "ab%4" at i = 2, i + 2 = 4 equals the size, so the
        // text is rejected rather than read past its end.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char byte = static_cast<char>(hi * 16 + lo);
        // A decoded "/" would split one path component into two, and a NUL would cut the name
        // short as a C string, so either one refuses the whole URI.
        if (byte == '/' || byte == '\0') return std::nullopt;
        out.push_back(byte);
        // Skips the two hex digits; the loop's ++i then moves past the last one.
        i += 2;
    }
    return out;
}

// Only the text is lowered, so the prefix must already be lower-case, as every caller here passes
// it.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string unusable_name_text(std::string_view raw_path) {
    return "Sorry \xE2\x80\x94 Quillmark can't open \"" + lossy_utf8(raw_path) +
           "\": its name is not valid UTF-8 text, so it can't be passed on without changing "
           "it. Please rename it and try again.";
}

std::expected<DialogOptions, std::string> decode_dialog_options(const nlohmann::json& args) {
    DialogOptions options;
    // A null args means no options were given, so every default is used.
    if (args.is_null()) return options;
    if (!args.is_object()) return std::unexpected(std::string(kBadOptions));
    if (const auto directory = args.find("directory"); directory != args.end()) {
        if (!directory->is_boolean()) return std::unexpected(std::string(kBadOptions));
        options.directory = directory->get<bool>();
    }
    // "multiple" is checked only for its type; its value is not kept.
    if (const auto multiple = args.find("multiple");
        multiple != args.end() && !multiple->is_boolean()) {
        return std::unexpected(std::string(kBadOptions));
    }
    if (const auto title = args.find("title"); title != args.end()) {
        if (!title->is_string()) return std::unexpected(std::string(kBadOptions));
        options.title = title->get<std::string>();
    }
    if (const auto filters = args.find("filters"); filters != args.end()) {
        if (!filters->is_array()) return std::unexpected(std::string(kBadOptions));
        for (const auto& filter : *filters) {
            if (!filter.is_object()) return std::unexpected(std::string(kBadOptions));
            const auto name = filter.find("name");
            const auto extensions = filter.find("extensions");
            // A filter needs both members, but a filter with an empty extensions array is kept
            // with no extensions.
            if (name == filter.end() || !name->is_string() || extensions == filter.end() ||
                !extensions->is_array()) {
                return std::unexpected(std::string(kBadOptions));
            }
            DialogFilter decoded;
            decoded.name = name->get<std::string>();
            for (const auto& extension : *extensions) {
                // One non-string extension rejects the whole options object, not just that filter.
                if (!extension.is_string()) return std::unexpected(std::string(kBadOptions));
                decoded.extensions.push_back(extension.get<std::string>());
            }
            options.filters.push_back(std::move(decoded));
        }
    }
    return options;
}

std::string any_case_pattern(std::string_view extension) {
    // Worked examples: "x-1" gives "*.[xX]-1"; "a?" gives "*.[aA][?]".
    std::string pattern = "*.";
    for (const char c : extension) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            const char l = lower ? c : static_cast<char>(c - 'A' + 'a');
            const char u = upper ? c : static_cast<char>(c - 'a' + 'A');
            pattern += '[';
            pattern += l;
            pattern += u;
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '[';  // a glob character matched literally
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

std::expected<std::vector<std::string>, std::string> paths_from_uri_list(
    std::string_view uri_list) {
    std::vector<std::string> paths;
    std::size_t pos = 0;
    // pos moves past each "\n". A last line with no break runs to the end, and a trailing break
    // leaves pos at the size, so the loop ends without an extra empty line.
    while (pos < uri_list.size()) {
        std::size_t end = uri_list.find('\n', pos);
        if (end == std::string_view::npos) end = uri_list.size();
        std::string_view line = uri_list.substr(pos, end - pos);
        pos = end + 1;
        // CRLF line endings, as text/uri-list uses them, lose their "\r" before anything else is
        // checked.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (!starts_with_ascii_nocase(line, "file://")) continue;
        std::string_view rest = line.substr(7);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && (host.size() != 9 || !starts_with_ascii_nocase(host, "localhost")))
            continue;
        std::string_view encoded = rest.substr(slash);
        // Query and fragment are cut before decoding, so an encoded "%23" survives in the name as
        // "#".
        if (const auto cut = encoded.find_first_of("?#"); cut != std::string_view::npos)
            encoded = encoded.substr(0, cut);
        const auto decoded = percent_decode(encoded);
        // Unlike a non-file URI, a file URI with bad escapes ends the whole list with an error,
        // and paths already collected are dropped.
        if (!decoded) {
            return std::unexpected("Sorry \xE2\x80\x94 Quillmark can't open the dropped item \"" +
                                   lossy_utf8(line) + "\": its address doesn't name a file.");
        }
        // Checked after decoding, since escapes can produce any byte.
        if (!is_valid_utf8(*decoded)) return std::unexpected(unusable_name_text(*decoded));
        paths.push_back(*decoded);
    }
    return paths;
}

}  // namespace qm::app

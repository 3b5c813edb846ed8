// The one shape of the estate tools' errors. Each tool has its own error type (its own name and
// the wording of its two texts), and every one of them has the same two kinds, numbered alike: a
// file that cannot be read or written (0), and an input that was read but is not valid (1). Each
// carries the path it concerns and a message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// "{unreadable}{path}: {message}" or "{path}{not_valid}{message}", the path as text (invalid UTF-8
// as U+FFFD).
std::string tool_error_text(bool not_valid, std::string_view unreadable,
                            std::string_view not_valid_words, const std::filesystem::path& path,
                            const std::string& message);

// `Words` names the kind enumeration (`Kind`, whose values 0 and 1 are the two kinds) and the two
// fixed parts of the texts (`kUnreadable`, `kNotValid`).
template <typename Words>
struct ToolError {
    using Kind = typename Words::Kind;
    Kind kind = Kind{};
    std::filesystem::path path;
    std::string message;

    static ToolError read_write(std::filesystem::path path, std::string message) {
        return ToolError{Kind{0}, std::move(path), std::move(message)};
    }
    static ToolError not_valid(std::filesystem::path path, std::string message) {
        return ToolError{Kind{1}, std::move(path), std::move(message)};
    }

    bool is_not_valid() const { return static_cast<std::uint8_t>(kind) == 1; }

    // The same error told in another tool's words.
    template <typename Other>
    ToolError<Other> as() const {
        return ToolError<Other>{typename Other::Kind{static_cast<std::uint8_t>(kind)}, path,
                                message};
    }

    std::string display() const {
        return tool_error_text(is_not_valid(), Words::kUnreadable, Words::kNotValid, path, message);
    }

    friend bool operator==(const ToolError&, const ToolError&) = default;
};

// The error of the shared readers below the tools (artefact/run_folder.hpp), which each tool tells
// in its own words with `as`.
struct ArtefactErrorWords {
    enum class Kind : std::uint8_t { ReadWrite, NotValid };
    static constexpr std::string_view kUnreadable = "could not read ";
    static constexpr std::string_view kNotValid = " is not a valid run file: ";
};
using ArtefactError = ToolError<ArtefactErrorWords>;

}  // namespace qm

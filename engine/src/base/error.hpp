// The engine's one error type. Every engine operation returns std::expected<T, EngineError>;
// no exception leaves the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

// The order is the kind's number (0 to 7); the shell branches on it.
enum class ErrorKind : std::uint8_t {
    Read,         // a file or folder cannot be read (carries a path and a system error)
    Save,         // a file or folder cannot be written (carries a path and a system error)
    Refused,      // a refusal whose message the shell shows unchanged
    Invalid,      // an input or a check is not acceptable; the shell wraps the message
    Unsafe,       // a safety limit is exceeded
    NotInfoPath,  // not a recognised InfoPath source, or nothing recoverable in it
    Cabinet,      // a template cabinet cannot be opened, or a member not read or unpacked
    FormXml,      // form XML cannot be decoded or parsed
};

// Why an error was raised, where a caller acts on the cause rather than on the kind alone. Most
// errors carry None.
enum class ErrorReason : std::uint8_t {
    None,
    // The run refused an export folder that is, or lies within, the originals folder; it changed
    // nothing before refusing.
    ExportInsideOriginals,
};

// The error a file-system call returned, kept whole. `code` is the errno value when the
// operating system reported the error, 0 when the engine's own I/O layer raised it (then
// `text` is a short description such as "failed to write whole buffer").
struct SystemError {
    int code = 0;
    std::string text;

    // "{strerror(code)} (os error {code})" for a system error; `text` alone otherwise.
    std::string display() const;

    friend bool operator==(const SystemError&, const SystemError&) = default;
};

// The system's message for errno `code`, independent of the process locale.
SystemError system_error(int code);
// The system's message for the current errno.
SystemError last_system_error();
// An error raised by the engine's I/O layer itself.
SystemError io_error(std::string text);

class EngineError {
public:
    static EngineError read(std::filesystem::path path, SystemError error);
    static EngineError save(std::filesystem::path path, SystemError error);
    // One of the six message kinds (Refused .. FormXml).
    static EngineError message(ErrorKind kind, std::string text,
                               ErrorReason reason = ErrorReason::None);

    ErrorKind kind() const { return kind_; }
    ErrorReason reason() const { return reason_; }
    // The path of Read and Save; empty for the message kinds.
    const std::filesystem::path& path() const { return path_; }
    // The system error of Read and Save.
    const SystemError& system() const { return system_; }
    // The message of the six message kinds; empty for Read and Save.
    const std::string& text() const { return text_; }

    // Read and Save: "{path}: {system error}" with the path as text (invalid UTF-8 as U+FFFD);
    // every other kind: the message unchanged.
    std::string display() const;

    friend bool operator==(const EngineError&, const EngineError&) = default;

private:
    EngineError() = default;
    ErrorKind kind_ = ErrorKind::Invalid;
    ErrorReason reason_ = ErrorReason::None;
    std::filesystem::path path_;
    SystemError system_;
    std::string text_;
};

template <typename T>
using Result = std::expected<T, EngineError>;

// Shorthands for the raising sites.
inline std::unexpected<EngineError> fail(ErrorKind kind, std::string text,
                                         ErrorReason reason = ErrorReason::None) {
    return std::unexpected(EngineError::message(kind, std::move(text), reason));
}
inline std::unexpected<EngineError> fail_read(std::filesystem::path path, SystemError error) {
    return std::unexpected(EngineError::read(std::move(path), std::move(error)));
}
inline std::unexpected<EngineError> fail_save(std::filesystem::path path, SystemError error) {
    return std::unexpected(EngineError::save(std::move(path), std::move(error)));
}

}  // namespace qm

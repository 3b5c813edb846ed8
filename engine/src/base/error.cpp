/*
 * Implements the engine's errors. SystemError pairs an errno value with locale-independent text,
 * or code 0 with a message from the engine's own I/O layer. EngineError's factories fill the path
 * and system error for Read and Save, or the text and reason for the message kinds, and display()
 * picks the matching form.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace qm {

std::string SystemError::display() const {
    // Code 0 marks the engine's own I/O error, whose text stands alone. Otherwise the text reads,
    // for example, "Permission denied (os error 13)".
    if (code == 0) return text;
    return text + " (os error " + decimal(static_cast<std::int64_t>(code)) + ")";
}

SystemError system_error(int code) {
    // strerrordesc_np gives the untranslated text, whatever locale a GUI toolkit has set.
    const char* description = ::strerrordesc_np(code);
    // strerrordesc_np returns null for a number it does not know, giving "Unknown error 9999", for
    // example.
    std::string text = description != nullptr
                           ? description
                           : "Unknown error " + decimal(static_cast<std::int64_t>(code));
    return SystemError{code, std::move(text)};
}

// Reads errno, so it must run directly after the failing call, before anything else can overwrite
// errno.
SystemError last_system_error() { return system_error(errno); }

SystemError io_error(std::string text) { return SystemError{0, std::move(text)}; }

EngineError EngineError::read(std::filesystem::path path, SystemError error) {
    // Read and Save leave text_ empty and reason_ None.
    EngineError e;
    e.kind_ = ErrorKind::Read;
    e.path_ = std::move(path);
    e.system_ = std::move(error);
    return e;
}

EngineError EngineError::save(std::filesystem::path path, SystemError error) {
    EngineError e;
    e.kind_ = ErrorKind::Save;
    e.path_ = std::move(path);
    e.system_ = std::move(error);
    return e;
}

EngineError EngineError::message(ErrorKind kind, std::string text, ErrorReason reason) {
    EngineError e;
    e.kind_ = kind;
    e.reason_ = reason;
    // The message kinds leave path_ and system_ empty.
    e.text_ = std::move(text);
    return e;
}

std::string EngineError::display() const {
    if (kind_ == ErrorKind::Read || kind_ == ErrorKind::Save) {
        return path_text(path_) + ": " + system_.display();
    }
    return text_;
}

}  // namespace qm

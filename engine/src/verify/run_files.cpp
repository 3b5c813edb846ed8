#include "verify/run_files.hpp"

#include <climits>
#include <cstdlib>
#include <memory>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "format/writing.hpp"
#include "publish/atomic.hpp"

namespace qm {

namespace fs = std::filesystem;

std::string VerifyError::display() const {
    const std::string shown = path_text(path);
    return kind == Kind::Read ? "could not read " + shown + ": " + message
                              : shown + " is not a valid receipt: " + message;
}

namespace {

std::unexpected<VerifyError> read_failure(const fs::path& path, std::string message) {
    return std::unexpected(VerifyError{VerifyError::Kind::Read, path, std::move(message)});
}

std::unexpected<VerifyError> invalid(const fs::path& path, std::string message) {
    return std::unexpected(VerifyError{VerifyError::Kind::Invalid, path, std::move(message)});
}

}  // namespace

std::expected<std::string, VerifyError> read_text_file(const fs::path& path) {
    return read_text_file(path, LinkPolicy::Follow);
}

std::expected<std::string, VerifyError> read_text_file(const fs::path& path, LinkPolicy links) {
    const auto file = open_regular_file(path, links, FolderIs::IsDirectory);
    if (!file) return read_failure(path, file.error().display());
    const auto too_big = [&] {
        return invalid(path, "file is larger than the " + decimal(kJsonFileCap) + "-byte limit for JSON files");
    };
    if (file->size_bytes > kJsonFileCap) return too_big();
    // One byte past the cap tells a file that grew beyond it while being read.
    auto text = read_from_start(*file, kJsonFileCap + 1);
    if (!text) return read_failure(path, text.error().display());
    if (text->size() > kJsonFileCap) return too_big();
    if (!is_valid_utf8(*text)) return read_failure(path, std::string(kNotUtf8));
    return std::move(*text);
}

std::expected<JsonValue, VerifyError> read_receipt(const fs::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    auto document = parse_json(*text);
    if (!document) return invalid(path, document.error());
    const JsonValue* sources = document->get("sources");
    if (sources == nullptr || sources->as_array() == nullptr) {
        return invalid(path, "receipt has no \"sources\" array");
    }
    return std::move(*document);
}

const JsonArray& receipt_sources(const JsonValue& receipt) { return *receipt.get("sources")->as_array(); }

namespace {

std::optional<fs::path> real_path(const fs::path& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return fs::path(resolved.get());
}

}  // namespace

ExportFolder::ExportFolder(const fs::path& dir) : canonical_(real_path(dir.empty() ? fs::path(".") : dir)) {}

std::optional<fs::path> ExportFolder::resolve(std::string_view recorded) const {
    if (!canonical_ || recorded.empty()) return std::nullopt;
    const fs::path relative(recorded);
    if (relative.is_absolute() || relative.has_root_path()) return std::nullopt;
    for (const auto& part : relative) {
        if (part == "..") return std::nullopt;
    }
    auto resolved = real_path(*canonical_ / relative);
    if (!resolved) return std::nullopt;
    const auto below = path_below(*resolved, *canonical_);
    if (!below || below->empty()) return std::nullopt;
    return resolved;
}

std::optional<std::string_view> text_member(const JsonValue& value, std::string_view key) {
    const JsonValue* member = value.get(key);
    return member != nullptr ? member->as_str() : std::nullopt;
}

void ReportJson::line(int indent, std::string_view text, bool last) {
    out_.append(static_cast<std::size_t>(indent), ' ');
    out_ += text;
    if (!last) out_ += ',';
    out_ += '\n';
}

void ReportJson::member(int indent, std::string_view key, std::string_view value, bool last) {
    append_json_member(out_, static_cast<std::size_t>(indent), key, value, last);
}

void ReportJson::text(int indent, std::string_view key, std::string_view text, bool last) {
    member(indent, key, json_string(text), last);
}

void ReportJson::open(int indent, std::string_view key, char bracket) {
    append_json_key(out_, static_cast<std::size_t>(indent), key);
    out_ += bracket;
    out_ += '\n';
}

}  // namespace qm

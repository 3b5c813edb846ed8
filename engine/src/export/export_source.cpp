#include "export/export_source.hpp"

#include <ctime>

#include "publish/atomic.hpp"
#include "read/attachments.hpp"
#include "export/export_data.hpp"
#include "export/export_html.hpp"
#include "export/export_record_pdf.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"

namespace qm {

namespace {

// Extraction tries every value of this many base64 characters or more.
constexpr std::uint64_t kMinExtractChars = 32;

std::uint64_t now_seconds() {
    const std::time_t now = std::time(nullptr);
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

}  // namespace

std::string shorten_attachment_name(const std::string& name) {
    if (name.size() <= kMaxAttachmentNameBytes) return name;
    std::string extension;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
        extension = name.substr(dot);
    }
    const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
    std::size_t keep = std::min(stem.size(), kMaxAttachmentNameBytes - extension.size());
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;  // character boundary
    return std::string(stem.substr(0, keep)) + extension;
}

std::string AttachmentNames::choose(const std::string& name) {
    if (used_.insert(name).second) return name;
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > 0;
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : std::string();
    // Numbering resumes where it stopped for this name, so many duplicates stay linear.
    std::uint64_t& n = next_number_.try_emplace(name, 2).first->second;
    for (;; ++n) {
        std::string candidate = stem + " (" + decimal(n) + ")" + extension;
        if (used_.insert(candidate).second) {
            ++n;
            return candidate;
        }
    }
}

std::string record_pdf_name(std::string_view stem, std::uint64_t record_number) {
    std::string digits = decimal(record_number);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return std::string(stem) + "-record-" + digits + ".pdf";
}

Result<SourceExports> export_source(std::string_view stem, const std::filesystem::path& output_folder,
                                    const FormContents& contents, const std::filesystem::path& source_path) {
    std::error_code ec;
    std::filesystem::create_directories(output_folder, ec);
    if (ec) return fail_save(output_folder, system_error(ec.value()));
    const std::filesystem::path attachments_folder = output_folder / (std::string(stem) + "-attachments");

    SourceExports result;
    std::vector<std::filesystem::path> attachment_paths;
    AttachmentNames names;
    BinaryValueCache cache;
    for (std::size_t k = 0; k < contents.records.size(); ++k) {
        const FormRecord& record = contents.records[k];
        for (std::size_t leaf = 0; leaf < record.size(); ++leaf) {
            const FieldValue& entry = record[leaf];
            if (entry.value.empty()) continue;
            const auto chars = base64_char_count(entry.value);
            if (!chars || *chars < kMinExtractChars) continue;
            const bool shown_as_binary = looks_like_base64(entry.value);

            std::optional<std::string> reason;
            const auto bytes = decode_base64(entry.value);
            if (!bytes) {
                reason = "value is not valid base64 — preserved verbatim, not decoded";
            } else {
                EnvelopeOutcome envelope = parse_attachment_envelope(*bytes);
                if (auto* decoded = std::get_if<DecodedAttachment>(&envelope)) {
                    const std::string chosen = names.choose(shorten_attachment_name(decoded->file_name));
                    auto published = publish_file(attachments_folder / chosen, decoded->data);
                    if (!published) return std::unexpected(published.error());
                    const std::string digest = sha256_hex(decoded->data);
                    AttachmentDecoded outcome;
                    outcome.field_path = entry.path;
                    outcome.file_name = decoded->file_name;
                    outcome.exported_file = path_text(published->filename());
                    outcome.sha256 = digest;
                    outcome.record = k;
                    outcome.size_bytes = decoded->data.size();
                    outcome.leaf = leaf;
                    if (shown_as_binary) {
                        cache.insert(k, leaf, AttachmentSummary{decoded->file_name, outcome.size_bytes, digest});
                    }
                    attachment_paths.push_back(std::move(*published));
                    result.attachments.push_back(std::move(outcome));
                    continue;
                }
                if (std::holds_alternative<NotEnvelope>(envelope)) {
                    reason = "base64 data is not an InfoPath file-attachment envelope (e.g. an inline picture or other "
                             "binary) — preserved verbatim, not decoded";
                } else {
                    reason = "InfoPath attachment envelope is malformed (" +
                             std::string(std::get<MalformedEnvelope>(envelope).reason()) +
                             ") — preserved verbatim, not decoded";
                }
            }
            if (shown_as_binary) {
                cache.insert(k, leaf, std::nullopt);
                AttachmentNotDecoded outcome;
                outcome.field_path = entry.path;
                outcome.reason = std::move(*reason);
                outcome.record = k;
                outcome.base64_chars = *chars;
                outcome.leaf = leaf;
                result.attachments.push_back(std::move(outcome));
            }
        }
    }

    const std::string stem_text(stem);
    const std::pair<const char*, std::string> views[] = {
        {".csv", render_source_csv(contents, &cache)},
        {".json", render_source_json(contents, &cache)},
        {".html", render_source_html(contents, &cache)},
    };
    std::string json_name;  // as published, so that the record PDFs name this run's file
    for (const auto& [suffix, text] : views) {
        auto published = publish_file(output_folder / (stem_text + suffix), text);
        if (!published) return std::unexpected(published.error());
        if (std::string_view(suffix) == ".json") json_name = path_text(published->filename());
        result.outputs.push_back(std::move(*published));
    }

    const std::uint64_t now = now_seconds();
    for (std::size_t k = 0; k < contents.records.size(); ++k) {
        const std::string pdf = render_record_pdf(contents, k, source_path, stem, now, result.attachments, json_name);
        auto published = publish_file(output_folder / record_pdf_name(stem, k + 1), pdf);
        if (!published) return std::unexpected(published.error());
        result.outputs.push_back(std::move(*published));
    }

    for (auto& path : attachment_paths) result.outputs.push_back(std::move(path));
    return result;
}

}  // namespace qm

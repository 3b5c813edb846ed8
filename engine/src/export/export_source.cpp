#include "export/export_source.hpp"

#include <ctime>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "export/export_data.hpp"
#include "export/export_html.hpp"
#include "export/export_record_pdf.hpp"
#include "publish/atomic.hpp"
#include "read/attachments.hpp"

namespace qm {

namespace {

// Extraction tries every value of this many base64 characters or more.
constexpr std::uint64_t kMinExtractChars = 32;

// A render buffer kept for the thread's next source up to this size, so that rendering one source
// after another does not fault in fresh memory for every file.
constexpr std::size_t kKeptRenderBytes = std::size_t{16} << 20;

// The thread's render buffer: every view and record PDF of a source is rendered into it in turn,
// each written out before the next.
std::string& render_buffer() {
    // One buffer per thread, so sources staged on different threads never share it.
    thread_local std::string buffer;
    return buffer;
}

// Empties the thread's render buffer when it goes out of scope, giving its room back when it grew
// beyond kKeptRenderBytes, so that no source's bytes stay behind in it.
struct RenderBufferUse {
    std::string& bytes = render_buffer();
    RenderBufferUse() = default;
    RenderBufferUse(const RenderBufferUse&) = delete;
    RenderBufferUse& operator=(const RenderBufferUse&) = delete;
    // clear() keeps the capacity, so a buffer of up to 16 MiB (16 << 20 bytes) is reused by the
    // next source; only a larger one is given back.
    ~RenderBufferUse() {
        bytes.clear();
        if (bytes.capacity() > kKeptRenderBytes) bytes.shrink_to_fit();
    }
};

std::uint64_t now_seconds() {
    const std::time_t now = std::time(nullptr);
    // std::time returns -1 on failure, and a clock before the epoch is negative; both become 0.
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// Stages `bytes` at `path` and adds the file to `into`; when that fails, staging stops at `stage`.
template <class Bytes>
bool stage_into(StagedExports& staged, ExportStage stage, std::vector<StagedFile>& into,
                const std::filesystem::path& path, const Bytes& bytes) {
    auto file = stage_file(path, bytes);
    if (!file) {
        // Callers stop as soon as this returns false, so stopped_at always holds the first
        // failure.
        staged.stopped_at = StagingStop{stage, std::move(file.error())};
        return false;
    }
    into.push_back(std::move(*file));
    return true;
}

// The value at `leaf` of record `record`: decoded to a staged file when it is an attachment
// envelope, else noted as not decoded when the views show it as binary; what the views show for
// it goes into `cache`. False when staging stopped.
bool stage_attachment(StagedExports& staged, const std::filesystem::path& folder,
                      AttachmentNames& names, BinaryValueCache& cache, const FieldValue& entry,
                      std::size_t record, std::size_t leaf) {
    const auto chars = base64_char_count(entry.value);
    // Values with no base64 count, or fewer than 32 base64 characters, leave no file, outcome or
    // cache entry.
    if (!chars || *chars < kMinExtractChars) return true;
    // Decides only whether a not-decoded outcome and cache entry are recorded; a valid envelope is
    // staged as a file either way.
    const bool shown_as_binary = looks_like_base64(entry.value);

    std::string reason;
    const auto bytes = decode_base64(entry.value);
    if (!bytes) {
        reason = "value is not valid base64 \xE2\x80\x94 preserved verbatim, not decoded";
    } else {
        EnvelopeOutcome envelope = parse_attachment_envelope(*bytes);
        if (auto* decoded = std::get_if<DecodedAttachment>(&envelope)) {
            // Shortened first, then numbered, so two attachments named "a.txt" become "a.txt" and
            // "a (2).txt".
            const std::string chosen = names.choose(shorten_attachment_name(decoded->file_name));
            if (!stage_into(staged, ExportStage::Attachments, staged.attachment_files,
                            folder / chosen, decoded->data)) {
                return false;
            }
            // stage_into has just appended this file on success, so back() is its staged file.
            const std::string& digest = staged.attachment_files.back().sha256();
            AttachmentDecoded outcome;
            outcome.field_path = entry.path;
            outcome.file_name = decoded->file_name;
            // The name asked for; publish_exports overwrites it with the name the file was
            // actually published under.
            outcome.exported_file = path_text(std::filesystem::path(chosen).filename());
            outcome.sha256 = digest;
            outcome.record = record;
            outcome.size_bytes = decoded->data.size();
            outcome.leaf = leaf;
            if (shown_as_binary) {
                cache.insert(record, leaf,
                             AttachmentSummary{decoded->file_name, outcome.size_bytes, digest});
            }
            // Maps the file's index in attachment_files to its entry in attachments, since
            // not-decoded entries are interleaved with the decoded ones.
            staged.attachment_outcomes.push_back(staged.attachments.size());
            staged.attachments.push_back(std::move(outcome));
            return true;
        }
        if (std::holds_alternative<NotEnvelope>(envelope)) {
            reason =
                "base64 data is not an InfoPath file-attachment envelope (e.g. an inline picture "
                "or other binary) \xE2\x80\x94 preserved verbatim, not decoded";
        } else {
            reason = "InfoPath attachment envelope is malformed (" +
                     std::string(std::get<MalformedEnvelope>(envelope).reason()) +
                     ") \xE2\x80\x94 preserved verbatim, not decoded";
        }
    }
    // A value that is neither decoded nor shown as binary leaves no trace.
    if (shown_as_binary) {
        // No summary marks a binary value that the views show without a decoded file.
        cache.insert(record, leaf, std::nullopt);
        AttachmentNotDecoded outcome;
        outcome.field_path = entry.path;
        outcome.reason = std::move(reason);
        outcome.record = record;
        outcome.base64_chars = *chars;
        outcome.leaf = leaf;
        staged.attachments.push_back(std::move(outcome));
    }
    return true;
}

// Every value long enough to be tried, record by record. False when staging stopped.
bool stage_attachments(StagedExports& staged, const FormContents& contents,
                       BinaryValueCache& cache) {
    const std::filesystem::path folder = staged.output_folder / (staged.stem + "-attachments");
    AttachmentNames names;
    // Leaf positions count every leaf, empty ones included, so they match the positions the views
    // and PDFs use.
    for (std::size_t k = 0; k < contents.records.size(); ++k) {
        const FormRecord& record = contents.records[k];
        for (std::size_t leaf = 0; leaf < record.size(); ++leaf) {
            if (record[leaf].value.empty()) continue;
            if (!stage_attachment(staged, folder, names, cache, record[leaf], k, leaf))
                return false;
        }
    }
    return true;
}

// "<stem>.csv", "<stem>.json" and "<stem>.html", each rendered into `buffer` in turn. False when
// staging stopped.
bool stage_views(StagedExports& staged, const FormContents& contents, const BinaryValueCache& cache,
                 std::string& buffer) {
    const auto view = [&](const char* extension) {
        return staged.output_folder / (staged.stem + extension);
    };
    // Each view is rendered into the same buffer, so it must be staged before the next render
    // replaces it.
    render_source_csv(contents, &cache, buffer);
    if (!stage_into(staged, ExportStage::Views, staged.views, view(".csv"), buffer)) return false;
    render_source_json(contents, &cache, buffer);
    if (!stage_into(staged, ExportStage::Views, staged.views, view(".json"), buffer)) return false;
    render_source_html(contents, &cache, buffer);
    return stage_into(staged, ExportStage::Views, staged.views, view(".html"), buffer);
}

// One PDF per record, rendered into `buffer` in turn at the current time.
void stage_pdfs(StagedExports& staged, const FormContents& contents,
                const std::filesystem::path& source_path, std::string& buffer) {
    // One time for every PDF of the source, kept so publish_exports can compare it with
    // earliest_pdf_time.
    staged.pdf_time = now_seconds();
    for (std::size_t k = 0; k < contents.records.size(); ++k) {
        // Rendered with the names the attachments asked for and an empty json_name, i.e. as if
        // every file kept its wanted name.
        render_record_pdf(contents, k, source_path, staged.stem, staged.pdf_time,
                          staged.attachments, {}, buffer);
        // Record numbers are 1-based: record 0 becomes "<stem>-record-001.pdf".
        const auto path = staged.output_folder / record_pdf_name(staged.stem, k + 1);
        if (!stage_into(staged, ExportStage::Pdfs, staged.pdfs, path, buffer)) return;
    }
}

}  // namespace

std::string shorten_attachment_name(const std::string& name) {
    if (name.size() <= kMaxAttachmentNameBytes) return name;
    std::string extension;
    const std::size_t dot = name.rfind('.');
    // A name starting with its only dot has no extension, and an extension longer than 16 bytes
    // (dot included) is not kept, so the whole name is cut. Example: a 300-byte name ending ".pdf"
    // keeps its first 196 bytes plus ".pdf", 200 bytes in all.
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionBytes) {
        extension = name.substr(dot);
    }
    const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
    // The cut falls on a character boundary, so the result can be a few bytes under the limit.
    return std::string(stem.substr(0, utf8_cut(stem, kMaxAttachmentNameBytes - extension.size()))) +
           extension;
}

std::string AttachmentNames::choose(const std::string& name) {
    // A name not used before is returned unchanged.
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
            // Returning skips the loop's own increment, so the next duplicate starts at the
            // following number.
            ++n;
            return candidate;
        }
    }
}

std::string record_pdf_name(std::string_view stem, std::uint64_t record_number) {
    std::string digits = decimal(record_number);
    // Padded to at least three digits: 7 becomes "007", while 1234 stays as it is.
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return std::string(stem) + "-record-" + digits + ".pdf";
}

StagedExports stage_exports(std::string_view stem, const std::filesystem::path& output_folder,
                            const FormContents& contents,
                            const std::filesystem::path& source_path) {
    StagedExports staged;
    staged.output_folder = output_folder;
    staged.stem = std::string(stem);
    std::error_code ec;
    // If the folder cannot be made, nothing else is staged and the error is reported at the Folder
    // stage.
    std::filesystem::create_directories(output_folder, ec);
    if (ec) {
        staged.stopped_at = StagingStop{ExportStage::Folder,
                                        fail_save(output_folder, system_error(ec.value())).error()};
        return staged;
    }
    BinaryValueCache cache;
    // Attachments go first because the views read the cache they fill.
    if (!stage_attachments(staged, contents, cache)) return staged;
    // Lives until stage_exports returns, so the buffer is emptied after the last PDF or on an
    // early return.
    const RenderBufferUse buffer;
    if (!stage_views(staged, contents, cache, buffer.bytes)) return staged;
    stage_pdfs(staged, contents, source_path, buffer.bytes);
    return staged;
}

Result<SourceExports> publish_exports(Publisher& publisher, StagedExports&& staged,
                                      const FormContents& contents,
                                      const std::filesystem::path& source_path,
                                      std::uint64_t earliest_pdf_time,
                                      std::uint64_t& pdf_time_used) {
    // Stays the staged time unless the PDFs are rendered again below.
    pdf_time_used = staged.pdf_time;
    SourceExports result;
    result.attachments = std::move(staged.attachments);
    // The PDFs name the attachments (and the data export) by the names they were published under.
    bool renamed = false;
    // Wraps views as well as attachments, so a numbered JSON file also forces new PDFs.
    const auto publish = [&](StagedFile& file) -> Result<std::filesystem::path> {
        const std::filesystem::path wanted = file.wanted();
        auto published = publish_staged(publisher, std::move(file));
        if (published && published->filename() != wanted.filename()) renamed = true;
        return published;
    };

    std::vector<std::filesystem::path> attachment_paths;
    for (std::size_t i = 0; i < staged.attachment_files.size(); ++i) {
        auto published = publish(staged.attachment_files[i]);
        if (!published) return std::unexpected(published.error());
        // Valid because attachment_outcomes indexes only decoded entries.
        auto& outcome =
            std::get<AttachmentDecoded>(result.attachments[staged.attachment_outcomes[i]]);
        outcome.exported_file = path_text(published->filename());
        attachment_paths.push_back(std::move(*published));
    }
    std::string json_name;  // as published, so that the record PDFs name this run's file
    for (auto& view : staged.views) {
        // Read before publishing, since publish moves the file away.
        const bool is_json = view.wanted().extension() == ".json";
        auto published = publish(view);
        if (!published) return std::unexpected(published.error());
        if (is_json) json_name = path_text(published->filename());
        result.outputs.push_back(std::move(*published));
    }
    // A stop among attachments or views ends here, after every file staged before it was
    // published. A stop among the PDFs falls through.
    if (staged.stopped_at && staged.stopped_at->stage != ExportStage::Pdfs) {
        return std::unexpected(std::move(staged.stopped_at->error));
    }

    // The staged PDFs would name a file or time that is no longer true, so all of them are
    // rendered anew.
    if (renamed || staged.pdf_time < earliest_pdf_time) {
        // The staged PDFs are dropped unpublished.
        for (auto& pdf : staged.pdfs) pdf.discard();
        pdf_time_used = now_seconds();
        const RenderBufferUse buffer;
        for (std::size_t k = 0; k < contents.records.size(); ++k) {
            // Uses the published attachment names and JSON name gathered above.
            render_record_pdf(contents, k, source_path, staged.stem, pdf_time_used,
                              result.attachments, json_name, buffer.bytes);
            auto published =
                publish_file(publisher, staged.output_folder / record_pdf_name(staged.stem, k + 1),
                             buffer.bytes);
            if (!published) return std::unexpected(published.error());
            result.outputs.push_back(std::move(*published));
        }
    } else {
        for (auto& pdf : staged.pdfs) {
            auto published = publish_staged(publisher, std::move(pdf));
            if (!published) return std::unexpected(published.error());
            result.outputs.push_back(std::move(*published));
        }
        // A stop during PDF staging is reported only on this path, after the PDFs staged before it
        // were published.
        if (staged.stopped_at) return std::unexpected(std::move(staged.stopped_at->error));
    }

    // Attachments come last in outputs, after the views and PDFs.
    for (auto& path : attachment_paths) result.outputs.push_back(std::move(path));
    return result;
}

Result<SourceExports> export_source(Publisher& publisher, std::string_view stem,
                                    const std::filesystem::path& output_folder,
                                    const FormContents& contents,
                                    const std::filesystem::path& source_path) {
    std::uint64_t pdf_time = 0;
    // An earliest time of 0 never exceeds pdf_time, so only a rename can cause new PDFs; the time
    // used is ignored.
    return publish_exports(publisher, stage_exports(stem, output_folder, contents, source_path),
                           contents, source_path, 0, pdf_time);
}

}  // namespace qm

// The per-source export: decoded attachments, "<stem>.csv", "<stem>.json", "<stem>.html" and one
// archival PDF per record, every file through the atomic publisher.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "model/contents.hpp"
#include "model/records.hpp"
#include "publish/atomic.hpp"

namespace qm {

// Exported attachment names are kept well below the file system's 255-byte name limit, leaving
// room for the " (n)" suffixes of the per-source and the publisher's numbering.
inline constexpr std::size_t kMaxAttachmentNameBytes = 200;
inline constexpr std::size_t kMaxKeptExtensionBytes = 16;

struct SourceExports {
    // CSV, JSON, HTML, the record PDFs in record order, then the attachments in extraction order.
    std::vector<std::filesystem::path> outputs;
    std::vector<AttachmentOutcome> attachments;  // records in order, entries in order
};

// Publishes everything of one recovered source into `output_folder`. Errors: Save when the folder
// cannot be created; the publisher's error unchanged (files published before it stay).
// The same as `publish_exports(stage_exports(...), ...)`.
Result<SourceExports> export_source(Publisher& publisher, std::string_view stem,
                                    const std::filesystem::path& output_folder,
                                    const FormContents& contents,
                                    const std::filesystem::path& source_path);

// The steps of staging one source's exports, in their order.
enum class ExportStage : std::uint8_t {
    Folder,       // the output folder made
    Attachments,  // the decoded attachments
    Views,        // CSV, JSON, HTML
    Pdfs,         // the record PDFs
};

// Where staging stopped, and why: every step before `stage` staged whole, `stage` in part (the
// files before the failure), none after it.
struct StagingStop {
    ExportStage stage;
    EngineError error;
};

// Everything of one source rendered and written ahead under temporary names (see `stage_file`),
// in publishing order, nothing published. The record PDFs are rendered as if every file were
// published under the name it asks for, at `pdf_time`.
struct StagedExports {
    std::filesystem::path output_folder;
    std::string stem;
    std::vector<AttachmentOutcome> attachments;    // decoded ones name the file they ask for
    std::vector<StagedFile> attachment_files;      // in extraction order
    std::vector<std::size_t> attachment_outcomes;  // for each of them, its entry in `attachments`
    std::vector<StagedFile> views;                 // CSV, JSON, HTML
    std::vector<StagedFile> pdfs;                  // in record order
    std::uint64_t pdf_time = 0;
    // The first failure, after the files above: where today's export would have stopped. Nothing
    // when every file was staged.
    std::optional<StagingStop> stopped_at;
};

// Renders and stages one source's exports. Touches no publisher state: safe on any thread.
StagedExports stage_exports(std::string_view stem, const std::filesystem::path& output_folder,
                            const FormContents& contents, const std::filesystem::path& source_path);

// Publishes staged exports in their order through `publisher`, with the result and errors of
// `export_source`. When a file was published under another name than it asked for, or `pdf_time`
// lies before `earliest_pdf_time` (a later source was published first), the record PDFs are
// rendered again here, at the current time, so that they match what `export_source` would have
// written. `pdf_time_used` receives the time the PDFs carry.
Result<SourceExports> publish_exports(Publisher& publisher, StagedExports&& staged,
                                      const FormContents& contents,
                                      const std::filesystem::path& source_path,
                                      std::uint64_t earliest_pdf_time,
                                      std::uint64_t& pdf_time_used);

// "{stem} ({n}){ext}" numbering within one source: the first free name for `name`.
class AttachmentNames {
public:
    std::string choose(const std::string& name);

private:
    std::unordered_set<std::string> used_;
    std::unordered_map<std::string, std::uint64_t> next_number_;
};

// `name` cut to at most kMaxAttachmentNameBytes at a character boundary, keeping an extension of
// up to kMaxKeptExtensionBytes; shorter names unchanged.
std::string shorten_attachment_name(const std::string& name);

// "{stem}-record-{NNN}.pdf" with the 1-based record number padded to at least three digits.
std::string record_pdf_name(std::string_view stem, std::uint64_t record_number);

}  // namespace qm

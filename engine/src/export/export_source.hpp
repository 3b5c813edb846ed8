// The per-source export: decoded attachments, "<stem>.csv", "<stem>.json", "<stem>.html" and one
// archival PDF per record, every file through the atomic publisher.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/contents.hpp"
#include "base/error.hpp"
#include "model/records.hpp"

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
Result<SourceExports> export_source(std::string_view stem, const std::filesystem::path& output_folder,
                                    const FormContents& contents, const std::filesystem::path& source_path);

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

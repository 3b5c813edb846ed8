// Per-source recovery: recognise one input file by its content, read it with the template or
// form-data reader, flag and optionally mask sensitive-looking fields, and publish its exports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "export/export_source.hpp"
#include "model/contents.hpp"
#include "model/records.hpp"

namespace qm {

// How much of a file the recognition looks at.
inline constexpr std::size_t kFirstBytesWindow = 65536;
// The largest source that is read.
inline constexpr std::uint64_t kInputSizeLimit = 67108864;

enum class Recognised { Template, FormData, Unrecognised };

// Recognition from a file's first bytes: "MSCF" is a template; a UTF-16 byte-order mark, or "<"
// as the first byte after an optional UTF-8 byte-order mark and TAB/LF/CR/space, is form data.
Recognised recognise_content(std::span<const std::uint8_t> first_bytes);

struct RecoveredSource {
    FormContents contents;                       // after masking, with the notes added here
    std::vector<std::filesystem::path> outputs;  // CSV, JSON, HTML, record PDFs, then attachments
    InputKind input_kind = InputKind::None;
    std::vector<AttachmentRecord> attachments;  // `record` counted from 0
};

// One source read, recognised, parsed and masked, with its exports staged (see `stage_exports`);
// nothing published yet.
struct StagedSource {
    FormContents contents;  // after masking, with the sensitive-field notes and summary added
    InputKind input_kind = InputKind::None;
    StagedExports exports;
};

// Everything of `recover_source` before the first publish. Touches no publisher state: safe on
// any thread. Errors: those of `recover_source` up to the export.
Result<StagedSource> stage_source(const std::filesystem::path& source,
                                  const std::filesystem::path& output_folder,
                                  const std::string& stem, bool mask_sensitive);

// The rest of `recover_source`: publishes the staged exports through `publisher` (see
// `publish_exports` for `earliest_pdf_time` and `pdf_time_used`) and adds the export notes.
Result<RecoveredSource> publish_source(Publisher& publisher, StagedSource&& staged,
                                       const std::filesystem::path& source,
                                       std::uint64_t earliest_pdf_time,
                                       std::uint64_t& pdf_time_used);

// Reads and exports one source. The file is only ever opened for reading. Errors: NotInfoPath for
// a wrong extension, unrecognised content or nothing recovered; Read for file-system failures;
// Unsafe beyond kInputSizeLimit; the reader's and the export's errors unchanged.
Result<RecoveredSource> recover_source(const std::filesystem::path& source,
                                       const std::filesystem::path& output_folder,
                                       const std::string& stem, bool mask_sensitive);

}  // namespace qm

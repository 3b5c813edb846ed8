// The records that pass between the run, its callees and the shell: a run's options and tally,
// the outcome of one source, and what the per-source export did with base64-looking values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

struct RunOptions {
    std::filesystem::path input;        // the form file or folder of forms
    std::filesystem::path report_path;  // where the run report is published
    std::filesystem::path export_dir;   // receives every output and the run marker
    bool export_run = false;            // true: export run; false: preview run
    bool mask_sensitive = false;        // mask values of sensitive-looking fields
    // A folder that is not part of the originals even where it lies inside the input folder (the
    // program's preview staging folder, which holds the export folder of a preview): the listing
    // leaves it out, and an export folder inside it passes the originals guard. Empty: none.
    std::filesystem::path left_out;
    // Threads that read, render and write sources ahead of the publishing thread: 0 means the
    // machine's cores, at most kMaxRunWorkers; 1 means none (the run thread does everything).
    // The outputs do not depend on it.
    unsigned workers = 0;
};

inline constexpr unsigned kMaxRunWorkers = 8;

struct RunTally {
    std::uint64_t total = 0;
    std::uint64_t recovered = 0;
    std::uint64_t failed = 0;
    std::uint64_t unsupported = 0;
    // Where this run's report was actually published (the publisher may have chosen a numbered
    // name when the wanted one was taken).
    std::filesystem::path report_path;

    friend bool operator==(const RunTally&, const RunTally&) = default;
};

enum class SourceStatus : std::uint8_t { Recovered, Failed, Unsupported };
enum class InputKind : std::uint8_t { Template, FormData, None };

// "recovered", "failed", "unsupported".
std::string_view status_word(SourceStatus status);
// The status a word names, or nothing for any other text.
std::optional<SourceStatus> status_from_word(std::string_view word);
// "template", "form-data"; nothing for None (written as JSON null).
std::optional<std::string_view> input_kind_word(InputKind kind);

struct AttachmentRecord {
    std::uint64_t record = 0;  // record number counted from 1
    std::string field_path;
    std::string file_name;      // cleaned name from the envelope
    std::string exported_file;  // name published in the "-attachments" folder
    std::uint64_t size_bytes = 0;
    std::string sha256;

    friend bool operator==(const AttachmentRecord&, const AttachmentRecord&) = default;
};

struct SourceReport {
    std::filesystem::path source_path;
    SourceStatus status = SourceStatus::Failed;
    InputKind input_kind = InputKind::None;
    std::optional<std::string> solution_name;
    std::uint64_t fields_recovered = 0;
    std::uint64_t records_recovered = 0;
    std::uint64_t views_recovered = 0;
    std::vector<std::filesystem::path> export_paths;
    std::vector<std::string> integrity_notes;
    std::vector<std::string> limitations;
    std::vector<AttachmentRecord> attachments;
    bool source_modified = false;
    std::optional<std::string> source_sha256_before;
    std::optional<std::string> source_sha256_after;
    std::optional<std::string> error;

    friend bool operator==(const SourceReport&, const SourceReport&) = default;
};

// The run's source reports in input order, visited one at a time wherever they are kept, so that a
// long run need not hold them all as objects.
class SourceReportList {
public:
    virtual ~SourceReportList() = default;
    virtual std::size_t size() const = 0;
    // Calls `visit` with every report, in order. Safe to call from several threads at once.
    virtual void for_each(const std::function<void(const SourceReport&)>& visit) const = 0;
};

// Reports held in memory.
class SourceReportSpan final : public SourceReportList {
public:
    explicit SourceReportSpan(std::span<const SourceReport> reports) : reports_(reports) {}
    std::size_t size() const override { return reports_.size(); }
    void for_each(const std::function<void(const SourceReport&)>& visit) const override {
        for (const auto& report : reports_) visit(report);
    }

private:
    std::span<const SourceReport> reports_;
};

// A base64-looking value that the per-source export decoded and published.
struct AttachmentDecoded {
    std::string field_path;
    std::string file_name;
    std::string exported_file;
    std::string sha256;
    std::uint64_t record = 0;  // counted from 0
    std::uint64_t size_bytes = 0;
    std::size_t leaf = 0;  // position of the leaf within its record (internal, not written)

    friend bool operator==(const AttachmentDecoded&, const AttachmentDecoded&) = default;
};

// A base64-looking value that was not exported as an attachment.
struct AttachmentNotDecoded {
    std::string field_path;
    std::string reason;
    std::uint64_t record = 0;  // counted from 0
    std::uint64_t base64_chars = 0;
    std::size_t leaf = 0;  // position of the leaf within its record (internal, not written)

    friend bool operator==(const AttachmentNotDecoded&, const AttachmentNotDecoded&) = default;
};

using AttachmentOutcome = std::variant<AttachmentDecoded, AttachmentNotDecoded>;

}  // namespace qm

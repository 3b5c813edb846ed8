// The run's source reports written down as the run goes, so that a run of any length holds none of
// them as objects until its own files are written. They are kept in a file of the export folder
// that has no name (nothing is left behind, whatever becomes of the run), or as compact bytes in
// memory where the folder's file system cannot make such a file or stops taking writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "model/records.hpp"

namespace qm {

class ReportLog final : public SourceReportList {
public:
    // Where the log is kept: an unnamed file in `folder`, or memory.
    enum class Keep : bool { FileOrMemory, Memory };

    explicit ReportLog(const std::filesystem::path& folder, Keep keep = Keep::FileOrMemory);
    ReportLog(const ReportLog&) = delete;
    ReportLog& operator=(const ReportLog&) = delete;

    // Adds the next report. Not to be called while the log is being read.
    void append(const SourceReport& report);

    std::size_t size() const override { return count_; }
    // Reads the reports back in order and calls `visit` with each. Should reading fail, the visit
    // stops early and `failure` says why.
    void for_each(const std::function<void(const SourceReport&)>& visit) const override;

    // The first failure to read the log back: whatever was made from a visit since is incomplete.
    std::optional<EngineError> failure() const;
    // True while reports still go to the file (for tests).
    bool in_file() const { return file_.is_open() && !file_stopped_; }

private:
    void fail(SystemError error) const;

    std::filesystem::path folder_;
    UniqueFd file_;
    bool file_stopped_ = false;     // a write failed: the rest stays in memory
    std::uint64_t file_bytes_ = 0;  // bytes in the file, all before `tail_`
    std::string tail_;              // bytes not in the file
    std::size_t count_ = 0;
    mutable std::mutex failure_mutex_;
    mutable std::optional<SystemError> failure_;
};

}  // namespace qm

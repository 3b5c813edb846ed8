// The delta re-scan: compares two earlier runs of an estate by the source digests their receipts
// recorded and, when both estate inventories lie beside the receipts, by each template field's
// fill rate. Reads only; no source file is opened and nothing is re-hashed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "verify/run_files.hpp"

namespace qm {

// The order numbers the change words: "new", "removed", "modified", "unchanged".
enum class SourceChange : std::uint8_t { New, Removed, Modified, Unchanged };

struct DeltaSource {
    std::string source_path;
    SourceChange change = SourceChange::Unchanged;
    std::optional<std::string> sha_a;  // absent when receipt A does not count the path
    std::optional<std::string> sha_b;
};

struct FillDrift {
    std::string solution_name;
    std::string field_path;
    std::optional<std::uint32_t> fill_a;  // whole percent; absent when run A has no usable value
    std::optional<std::uint32_t> fill_b;
};

struct DeltaReport {
    std::filesystem::path receipt_a;  // exactly as the caller gave them
    std::filesystem::path receipt_b;
    std::vector<DeltaSource> sources;   // every path either receipt counts, ascending byte order
    std::vector<FillDrift> fill_drift;  // by solution name, then field path; empty unless available
    bool fill_rate_available = false;   // both inventories were read
};

// Source path -> the digest text the receipt recorded, for the sources with a non-empty string
// "source_sha256" (a later duplicate path replaces an earlier one).
using ReceiptDigests = std::map<std::string, std::string>;

// Solution name -> (field path -> fill value, absent when the inventory gives no usable number).
using FillRates = std::map<std::string, std::map<std::string, std::optional<std::uint32_t>>>;

// Errors: those of read_receipt, for this path.
std::expected<ReceiptDigests, VerifyError> read_receipt_digests(
    const std::filesystem::path& receipt);

// The fill rates of "estate-inventory.json" beside the receipt (a bare file name: in the current
// folder); nothing when it is absent, unreadable, not JSON, or not of the expected shape. A
// percentage is truncated toward zero and saturates at 4294967295.
std::optional<FillRates> read_fill_rates(const std::filesystem::path& receipt);

// Receipt A is read first; when it fails, receipt B is not read. No partial report is returned.
std::expected<DeltaReport, VerifyError> compare_runs(const std::filesystem::path& receipt_a,
                                                     const std::filesystem::path& receipt_b);

// The "delta-rescan" JSON document, ending with LF.
std::string delta_json(const DeltaReport& report);

}  // namespace qm

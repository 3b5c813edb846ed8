// The run receipt "recovery-receipt.json": the SHA-256 of every source and of each of its exports
// as they stand when the run ends, each source's disposition and error, and the completeness
// invariant (every input file has one disposition and is accounted for by an export or a reason).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/path.hpp"
#include "format/writing.hpp"
#include "model/records.hpp"
#include "model/run_files.hpp"

namespace qm {

struct ReceiptOutput {
    std::string path;  // relative to the export folder when inside it, else the whole path; as text
    std::uint64_t size_bytes = 0;  // bytes hashed; 0 when the file could not be read
    std::string sha256;  // 64 lower-case hex digits; empty when the file could not be read

    friend bool operator==(const ReceiptOutput&, const ReceiptOutput&) = default;
};

struct ReceiptSource {
    std::filesystem::path source_path;
    std::optional<std::string> source_sha256;  // none when the source could not be read
    std::string disposition;                   // "recovered", "failed" or "unsupported"
    std::optional<std::string> error;
    std::vector<ReceiptOutput> outputs;  // one per export path, in export order

    friend bool operator==(const ReceiptSource&, const ReceiptSource&) = default;
};

struct RunReceipt {
    std::vector<ReceiptSource> sources;  // one per source report, in input order
    std::string tool;
    std::string version;
    std::uint64_t generated_unix_seconds = 0;
    bool prior_run_incomplete = false;

    friend bool operator==(const RunReceipt&, const RunReceipt&) = default;
};

// The receipt of a run: every source and every export path is hashed again now, streamed from
// disk (no file is held in memory, no size limit). Cannot fail: an unreadable source gets no
// digest, an unreadable export size 0 and the empty digest (and stays listed). The files are hashed
// on up to `threads` threads; the receipt is the same for any number.
RunReceipt build_receipt(const std::vector<SourceReport>& sources,
                         const std::filesystem::path& export_dir,
                         std::uint64_t generated_unix_seconds, bool prior_run_incomplete,
                         unsigned threads = 1);

// The complete text of "recovery-receipt.json", the invariant computed against `sources_seen`
// (the number of input files the run listed). UTF-8, LF line ends, a final LF. Cannot fail.
std::string render_receipt(const RunReceipt& receipt, std::uint64_t sources_seen);

// The text of "recovery-receipt.json" for a run whose reports are kept anywhere, written in pieces
// to `out` (then finished): the same text as `render_receipt(build_receipt(...), sources_seen)`,
// the files hashed a window of sources at a time on up to `threads` threads. Returns what
// `check_completeness` gives for that receipt.
Result<void> render_receipt(const SourceReportList& sources,
                            const std::filesystem::path& export_dir,
                            std::uint64_t generated_unix_seconds, bool prior_run_incomplete,
                            unsigned threads, std::uint64_t sources_seen, TextSink& out);

// Succeeds when the receipt records exactly `sources_seen` dispositions and every one is accounted
// for (a recovered source by at least one output, any other by an error). Otherwise Invalid with
// the "COMPLETENESS INVARIANT FAILED: ..." text that names the shortfall.
Result<void> check_completeness(const RunReceipt& receipt, std::uint64_t sources_seen);

}  // namespace qm

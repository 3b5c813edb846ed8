/*
 * Builds and writes the run receipt. Each source report becomes a PendingSource, an entry without
 * digests plus its export paths. hash_pending then fills in the SHA-256 of every source and output
 * in parallel, and append_head, append_source and kTail print the JSON by hand. Accounting sorts
 * each disposition as recovered-with-output, failed-with-error or unaccounted, and completeness
 * turns that tally into the invariant check. The in-memory path builds a whole RunReceipt and then
 * renders it. The streaming render_receipt accounts for every report first, so the head can carry
 * the invariant, then hashes and writes one window of sources at a time.
 */
#include "run/receipt.hpp"

#include "base/parallel.hpp"
#include "base/path.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "format/writing.hpp"
#include "run/run_report.hpp"

namespace qm {

namespace {

// Dispositions are stored as status words (see pending_source), so accounting compares text rather
// than the enum.
const std::string_view kRecovered = status_word(SourceStatus::Recovered);

// Sources hashed together when the receipt is written in pieces, per thread.
constexpr std::size_t kWindowPerThread = 64;

// Each add raises recorded by one and lands in exactly one place: outputs, failures or one entry
// of unaccounted. So recorded always equals outputs + failures + the number of unaccounted
// entries.
struct Accounting {
    std::uint64_t recorded = 0;
    std::uint64_t outputs = 0;   // recovered with at least one output
    std::uint64_t failures = 0;  // not recovered, with an error
    std::string unaccounted;     // the sources that are neither, described

    void add(const std::filesystem::path& source_path, std::string_view disposition,
             std::size_t output_count, bool has_error) {
        ++recorded;
        const bool recovered = disposition == kRecovered;
        if (recovered ? output_count > 0 : has_error) {
            ++(recovered ? outputs : failures);
            return;
        }
        // The separator goes only between entries, never before the first.
        if (!unaccounted.empty()) unaccounted += "; ";
        unaccounted += path_text(source_path) + " (disposition=" + std::string(disposition) +
                       ", outputs=" + decimal(static_cast<std::uint64_t>(output_count)) +
                       ", error=" + (has_error ? "yes" : "no") + ")";
    }
    void add(const ReceiptSource& s) {
        add(s.source_path, s.disposition, s.outputs.size(), s.error.has_value());
    }
};

Accounting account(const RunReceipt& receipt) {
    Accounting a;
    for (const auto& s : receipt.sources) a.add(s);
    return a;
}

// The count check comes first; the accounting check is reached only when every scanned file has
// exactly one disposition.
Result<void> completeness(const Accounting& a, std::uint64_t sources_seen) {
    if (sources_seen != a.recorded) {
        // Written signed: more dispositions than files shows as a negative number dropped.
        std::string dropped;
        // Example: sources_seen 5 and recorded 7 gives "-2 source(s) were silently dropped"; seen
        // 7 and recorded 5 gives "2".
        if (sources_seen < a.recorded) dropped = "-";
        dropped += sources_seen > a.recorded ? decimal(sources_seen - a.recorded)
                                             : decimal(a.recorded - sources_seen);
        return fail(ErrorKind::Invalid, "COMPLETENESS INVARIANT FAILED: " + decimal(sources_seen) +
                                            " source file(s) were scanned but " +
                                            decimal(a.recorded) +
                                            " disposition(s) were recorded \xE2\x80\x94 " +
                                            dropped + " source(s) were silently dropped.");
    }
    // Here recorded equals sources_seen, so this holds exactly when nothing was appended to
    // unaccounted.
    if (a.outputs + a.failures == sources_seen) return {};
    return fail(ErrorKind::Invalid,
                "COMPLETENESS INVARIANT FAILED: " + decimal(sources_seen) +
                    " source(s) seen but only " + decimal(a.outputs + a.failures) +
                    " accounted for (" + decimal(a.outputs) + " recovered-with-output + " +
                    decimal(a.failures) + " failed-with-reason). Unaccounted: " + a.unaccounted);
}

// One output as a single-line JSON object; path and digest go through json_string, size_bytes is a
// bare number.
std::string output_line(const ReceiptOutput& o) {
    std::string out = "{ \"path\": ";
    out += json_string(o.path);
    out += ", \"size_bytes\": ";
    out += decimal(o.size_bytes);
    out += ", \"sha256\": ";
    out += json_string(o.sha256);
    out += " }";
    return out;
}

// A source's entry without digests, and the export paths to hash for its outputs.
struct PendingSource {
    ReceiptSource source;
    std::vector<std::filesystem::path> exports;
};

// Output paths are shown relative to export_dir when path_below gives a result, else as given.
// Size and digest keep their defaults until hash_pending fills them. exports keeps the full paths,
// index-aligned with source.outputs.
PendingSource pending_source(const SourceReport& report, const std::filesystem::path& export_dir) {
    PendingSource pending;
    ReceiptSource& source = pending.source;
    source.source_path = report.source_path;
    source.disposition = std::string(status_word(report.status));
    source.error = report.error;
    // Sized up front so hash_pending can write each output by index from any thread.
    source.outputs.resize(report.export_paths.size());
    for (std::size_t j = 0; j < report.export_paths.size(); ++j) {
        const auto& export_path = report.export_paths[j];
        const auto below = path_below(export_path, export_dir);
        source.outputs[j].path = path_text(below ? *below : export_path);
    }
    pending.exports = report.export_paths;
    return pending;
}

// Hashes every source and output of `pending` again, on up to `threads` threads, each digest to its
// own place.
void hash_pending(std::span<PendingSource> pending, unsigned threads) {
    // Every file to hash again: a source (output == kSourceItself) or one of its outputs.
    constexpr std::size_t kSourceItself = static_cast<std::size_t>(-1);
    // A flat list of single files lets for_each_index spread outputs, not whole sources, across
    // threads. Each item writes only its own source's digest or its own output slot, so no two
    // items write the same place.
    struct Hashing {
        std::size_t source = 0;
        std::size_t output = kSourceItself;
    };
    // Example: a source with 3 exports adds 4 items: (i, kSourceItself), (i, 0), (i, 1), (i, 2).
    std::vector<Hashing> hashing;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        hashing.push_back(Hashing{i, kSourceItself});
        for (std::size_t j = 0; j < pending[i].exports.size(); ++j)
            hashing.push_back(Hashing{i, j});
    }
    for_each_index(hashing.size(), threads, [&](std::size_t k) {
        const Hashing item = hashing[k];
        PendingSource& entry = pending[item.source];
        if (item.output == kSourceItself) {
            // When the source cannot be read, source_sha256 stays empty, and when an export cannot
            // be read its size stays 0 and its digest empty.
            if (auto digest = sha256_file(entry.source.source_path, LinkPolicy::Follow)) {
                entry.source.source_sha256 = hex_lower(*digest);
            }
            return;
        }
        ReceiptOutput& output = entry.source.outputs[item.output];
        if (auto digest = sha256_file_sized(entry.exports[item.output])) {
            output.size_bytes = digest->size_bytes;
            output.sha256 = hex_lower(digest->digest);
        }
    });
}

// Writes everything up to the opening of the sources array. ok comes from the same completeness
// function check_completeness uses, so the head agrees with the returned result.
void append_head(std::string& out, std::string_view tool, std::string_view version,
                 std::uint64_t generated_unix_seconds, bool prior_run_incomplete,
                 std::uint64_t sources_seen, const Accounting& a) {
    const bool ok = completeness(a, sources_seen).has_value();
    out += "{\n";
    out += "  \"tool\": " + json_string(tool) + ",\n";
    out += "  \"version\": " + json_string(version) + ",\n";
    out += "  \"generated_unix_seconds\": " + decimal(generated_unix_seconds) + ",\n";
    out += std::string("  \"prior_run_incomplete\": ") +
           std::string(json_bool(prior_run_incomplete)) + ",\n";
    out += "  \"invariant\": {\n";
    out += "    \"sources_seen\": " + decimal(sources_seen) + ",\n";
    out += "    \"dispositions_recorded\": " + decimal(a.recorded) + ",\n";
    out += "    \"outputs_accounted\": " + decimal(a.outputs) + ",\n";
    out += "    \"failures_accounted\": " + decimal(a.failures) + ",\n";
    out += std::string("    \"ok\": ") + std::string(json_bool(ok)) + "\n";
    out += "  },\n";
    out += "  \"sources\": [\n";
}

// last drops the trailing comma after the final source; an output list with no entries prints as
// "[]" on one line.
void append_source(std::string& out, const ReceiptSource& s, bool last) {
    out += "    {\n";
    out += "      \"source_path\": " + json_string(path_text(s.source_path)) + ",\n";
    out += "      \"source_sha256\": " + json_opt_string(s.source_sha256) + ",\n";
    out += "      \"disposition\": " + json_string(s.disposition) + ",\n";
    out += "      \"error\": " + json_opt_string(s.error) + ",\n";
    out += "      \"outputs\": [";
    if (!s.outputs.empty()) {
        out += '\n';
        for (std::size_t j = 0; j < s.outputs.size(); ++j) {
            if (j > 0) out += ",\n";
            out += "        " + output_line(s.outputs[j]);
        }
        out += "\n      ";
    }
    out += "]\n";
    out += last ? "    }\n" : "    },\n";
}

// Closes the sources array and the object. With no sources the array prints as "[" followed
// directly by this tail.
constexpr std::string_view kTail = "  ]\n}\n";

}  // namespace

RunReceipt build_receipt(const std::vector<SourceReport>& sources,
                         const std::filesystem::path& export_dir,
                         std::uint64_t generated_unix_seconds, bool prior_run_incomplete,
                         unsigned threads) {
    std::vector<PendingSource> pending;
    pending.reserve(sources.size());
    for (const auto& report : sources) pending.push_back(pending_source(report, export_dir));
    hash_pending(pending, threads);
    RunReceipt receipt;
    receipt.sources.reserve(pending.size());
    for (auto& entry : pending) receipt.sources.push_back(std::move(entry.source));
    receipt.tool = std::string(kToolName);
    receipt.version = std::string(kVersion);
    receipt.generated_unix_seconds = generated_unix_seconds;
    receipt.prior_run_incomplete = prior_run_incomplete;
    return receipt;
}

// The accounting is recomputed from the receipt's own entries, not from the original reports.
std::string render_receipt(const RunReceipt& receipt, std::uint64_t sources_seen) {
    std::string out;
    append_head(out, receipt.tool, receipt.version, receipt.generated_unix_seconds,
                receipt.prior_run_incomplete, sources_seen, account(receipt));
    for (std::size_t i = 0; i < receipt.sources.size(); ++i)
        append_source(out, receipt.sources[i], i + 1 == receipt.sources.size());
    out += kTail;
    return out;
}

Result<void> check_completeness(const RunReceipt& receipt, std::uint64_t sources_seen) {
    return completeness(account(receipt), sources_seen);
}

// Walks sources twice, once to account and once to hash and write, so the list must yield the same
// reports in the same order both times.
Result<void> render_receipt(const SourceReportList& sources,
                            const std::filesystem::path& export_dir,
                            std::uint64_t generated_unix_seconds, bool prior_run_incomplete,
                            unsigned threads, std::uint64_t sources_seen, TextSink& sink) {
    // The invariant stands at the top, so the sources are accounted for first; what it needs does
    // not depend on the digests.
    Accounting a;
    // This pass reads only statuses and counts and touches no file.
    sources.for_each([&](const SourceReport& report) {
        a.add(report.source_path, status_word(report.status), report.export_paths.size(),
              report.error.has_value());
    });
    append_head(sink.text(), kToolName, kVersion, generated_unix_seconds, prior_run_incomplete,
                sources_seen, a);

    // Example: threads 0 is treated as 1, giving a window of 64 sources; threads 4 gives 256.
    const std::size_t window = kWindowPerThread * std::max(threads, 1u);
    const std::size_t count = sources.size();
    std::size_t done = 0;
    std::vector<PendingSource> pending;
    const auto write_window = [&] {
        hash_pending(pending, threads);
        // done runs across all windows, so only the source at position count overall gets no
        // trailing comma.
        for (const auto& entry : pending) append_source(sink.text(), entry.source, ++done == count);
        pending.clear();
        sink.checkpoint();
    };
    sources.for_each([&](const SourceReport& report) {
        pending.push_back(pending_source(report, export_dir));
        if (pending.size() == window) write_window();
    });
    // Writes the remainder. When the count is a multiple of the window this hashes nothing but
    // still checkpoints, and with no sources only the head and tail are written.
    write_window();
    sink.text() += kTail;
    sink.finish();
    // Computed from the same Accounting the head used, so the returned result matches the head's
    // ok.
    return completeness(a, sources_seen);
}

}  // namespace qm

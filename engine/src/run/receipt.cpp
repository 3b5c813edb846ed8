#include "run/receipt.hpp"

#include "run/run_report.hpp"
#include "base/parallel.hpp"
#include "base/sha256.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "format/writing.hpp"

namespace qm {

namespace {

const std::string_view kRecovered = status_word(SourceStatus::Recovered);

struct Accounting {
    std::uint64_t recorded = 0;
    std::uint64_t outputs = 0;   // recovered with at least one output
    std::uint64_t failures = 0;  // not recovered, with an error
};

Accounting account(const RunReceipt& receipt) {
    Accounting a;
    a.recorded = receipt.sources.size();
    for (const auto& s : receipt.sources) {
        if (s.disposition == kRecovered) {
            if (!s.outputs.empty()) ++a.outputs;
        } else if (s.error) {
            ++a.failures;
        }
    }
    return a;
}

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

}  // namespace

RunReceipt build_receipt(const std::vector<SourceReport>& sources, const std::filesystem::path& export_dir,
                         std::uint64_t generated_unix_seconds, bool prior_run_incomplete, unsigned threads) {
    RunReceipt receipt;
    receipt.sources.reserve(sources.size());
    // Every file to hash again: a source (output == kSourceItself) or one of its outputs.
    constexpr std::size_t kSourceItself = static_cast<std::size_t>(-1);
    struct Hashing {
        std::size_t source = 0;
        std::size_t output = kSourceItself;
    };
    std::vector<Hashing> hashing;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const SourceReport& report = sources[i];
        ReceiptSource source;
        source.source_path = report.source_path;
        source.disposition = std::string(status_word(report.status));
        source.error = report.error;
        source.outputs.resize(report.export_paths.size());
        hashing.push_back(Hashing{i, kSourceItself});
        for (std::size_t j = 0; j < report.export_paths.size(); ++j) {
            const auto& export_path = report.export_paths[j];
            const auto below = path_below(export_path, export_dir);
            source.outputs[j].path = path_text(below ? *below : export_path);
            hashing.push_back(Hashing{i, j});
        }
        receipt.sources.push_back(std::move(source));
    }
    for_each_index(hashing.size(), threads, [&](std::size_t k) {
        const Hashing item = hashing[k];
        ReceiptSource& source = receipt.sources[item.source];
        if (item.output == kSourceItself) {
            if (auto digest = sha256_file(source.source_path, LinkPolicy::Follow)) {
                source.source_sha256 = hex_lower(*digest);
            }
            return;
        }
        ReceiptOutput& output = source.outputs[item.output];
        if (auto digest = sha256_file_sized(sources[item.source].export_paths[item.output])) {
            output.size_bytes = digest->size_bytes;
            output.sha256 = hex_lower(digest->digest);
        }
    });
    receipt.tool = std::string(kToolName);
    receipt.version = std::string(kVersion);
    receipt.generated_unix_seconds = generated_unix_seconds;
    receipt.prior_run_incomplete = prior_run_incomplete;
    return receipt;
}

std::string render_receipt(const RunReceipt& receipt, std::uint64_t sources_seen) {
    const Accounting a = account(receipt);
    const bool ok = check_completeness(receipt, sources_seen).has_value();
    std::string out = "{\n";
    out += "  \"tool\": " + json_string(receipt.tool) + ",\n";
    out += "  \"version\": " + json_string(receipt.version) + ",\n";
    out += "  \"generated_unix_seconds\": " + decimal(receipt.generated_unix_seconds) + ",\n";
    out += std::string("  \"prior_run_incomplete\": ") + std::string(json_bool(receipt.prior_run_incomplete)) + ",\n";
    out += "  \"invariant\": {\n";
    out += "    \"sources_seen\": " + decimal(sources_seen) + ",\n";
    out += "    \"dispositions_recorded\": " + decimal(a.recorded) + ",\n";
    out += "    \"outputs_accounted\": " + decimal(a.outputs) + ",\n";
    out += "    \"failures_accounted\": " + decimal(a.failures) + ",\n";
    out += std::string("    \"ok\": ") + std::string(json_bool(ok)) + "\n";
    out += "  },\n";
    out += "  \"sources\": [\n";
    for (std::size_t i = 0; i < receipt.sources.size(); ++i) {
        const auto& s = receipt.sources[i];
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
        out += i + 1 < receipt.sources.size() ? "    },\n" : "    }\n";
    }
    out += "  ]\n}\n";
    return out;
}

Result<void> check_completeness(const RunReceipt& receipt, std::uint64_t sources_seen) {
    const Accounting a = account(receipt);
    if (sources_seen != a.recorded) {
        // Written signed: more dispositions than files shows as a negative number dropped.
        std::string dropped;
        if (sources_seen < a.recorded) dropped = "-";
        dropped += sources_seen > a.recorded ? decimal(sources_seen - a.recorded) : decimal(a.recorded - sources_seen);
        return fail(ErrorKind::Invalid, "COMPLETENESS INVARIANT FAILED: " + decimal(sources_seen) +
                                            " source file(s) were scanned but " + decimal(a.recorded) +
                                            " disposition(s) were recorded \u2014 " + dropped +
                                            " source(s) were silently dropped.");
    }
    if (a.outputs + a.failures == sources_seen) return {};
    std::string unaccounted;
    for (const auto& s : receipt.sources) {
        const bool recovered = s.disposition == kRecovered;
        if (recovered ? !s.outputs.empty() : s.error.has_value()) continue;
        if (!unaccounted.empty()) unaccounted += "; ";
        unaccounted += path_text(s.source_path) + " (disposition=" + s.disposition +
                       ", outputs=" + decimal(static_cast<std::uint64_t>(s.outputs.size())) +
                       ", error=" + (s.error ? "yes" : "no") + ")";
    }
    return fail(ErrorKind::Invalid, "COMPLETENESS INVARIANT FAILED: " + decimal(sources_seen) +
                                        " source(s) seen but only " + decimal(a.outputs + a.failures) +
                                        " accounted for (" + decimal(a.outputs) + " recovered-with-output + " +
                                        decimal(a.failures) + " failed-with-reason). Unaccounted: " + unaccounted);
}

}  // namespace qm

/*
 * Re-hashes every output that a run's receipt lists and compares each digest with the SHA-256 the
 * receipt recorded. check_continuity opens the receipt and each output through one RunFolder and
 * gives every listed output a verdict. summarise counts the verdicts for both renderers:
 * continuity_json writes the "continuity-verify" document and continuity_text a plain note. A
 * verdict's numeric value indexes both kVerdictWords and Summary::counts.
 */
#include "verify/continuity.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "format/writing.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// The words are indexed by the verdict's value: 0 unchanged, 1 changed, 2 missing, 3 unverifiable,
// the same order the summary counts are read in.
constexpr std::array<std::string_view, 4> kVerdictWords = {"unchanged", "CHANGED", "missing",
                                                           "unverifiable"};

constexpr std::string_view kStatement =
    "This attestation states a fact about file bytes only: for each output file, the SHA-256 "
    "computed now either equals the SHA-256 the original run recorded (unchanged) or does "
    "not (changed / missing). It is a byte-identity check, not a judgement about the meaning, "
    "completeness, or standing of any file. All checking is local and read-only.";

std::string_view verdict_word(ContinuityVerdict verdict) {
    return kVerdictWords[static_cast<std::size_t>(verdict)];
}

// A finite number truncated toward zero and clamped to 0 .. 2^64 - 1; an infinite one gives 0.
std::uint64_t seconds_figure(const JsonValue& receipt) {
    // A missing member, a non-number, NaN, zero or a negative number all give 0. For example,
    // 1700.9 gives 1700.
    const JsonValue* member = receipt.get("generated_unix_seconds");
    const auto number = member != nullptr ? member->as_number() : std::nullopt;
    if (!number || !std::isfinite(*number) || *number <= 0) return 0;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    // Converting a double at or above 2^64 to std::uint64_t is undefined behaviour, so such values
    // are clamped before the cast.
    if (*number >= kTwoTo64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*number);  // truncates toward zero
}

struct Summary {
    // Each count is indexed by the verdict's value, as in kVerdictWords.
    std::uint64_t counts[4] = {};
    std::uint64_t total = 0;
    bool all_unchanged = false;
};

Summary summarise(const ContinuityReport& report) {
    Summary s;
    for (const auto& entry : report.files) ++s.counts[static_cast<std::size_t>(entry.verdict)];
    s.total = report.files.size();
    // A report with no files is not all unchanged, so the text note says there is nothing to check
    // instead of claiming a match.
    s.all_unchanged = s.total > 0 && s.counts[0] == s.total;
    return s;
}

}  // namespace

// Sources that are not objects, or have no "outputs" array, add no entries. A non-object output
// element is read as an empty object: its path and digest are both "", so it becomes Unverifiable.
std::expected<ContinuityReport, VerifyError> check_continuity(const fs::path& export_dir) {
    // The receipt and every output it lists are opened from the one descriptor of the folder.
    const RunFolder folder(export_dir);
    const auto receipt = read_folder_receipt(folder);
    if (!receipt) return std::unexpected(receipt.error().as<VerifyErrorWords>());
    ContinuityReport report;
    report.export_dir = export_dir;
    report.run_generated_unix_seconds = seconds_figure(*receipt);

    // This empty object makes every text_member lookup on a non-object element come back empty.
    static const JsonValue kNoMembers{JsonObject{}};
    for (const JsonValue& source : receipt_sources(*receipt)) {
        if (source.as_object() == nullptr) continue;
        const std::string source_path(text_member(source, "source_path").value_or(""));
        const JsonValue* outputs = source.get("outputs");
        if (outputs == nullptr || outputs->as_array() == nullptr) continue;
        for (const JsonValue& element : *outputs->as_array()) {
            const JsonValue& output = element.as_object() != nullptr ? element : kNoMembers;
            ContinuityEntry entry;
            entry.source_path = source_path;
            entry.path = text_member(output, "path").value_or("");
            entry.recorded_sha256 = text_member(output, "sha256").value_or("");
            // If the recorded path cannot be opened beneath the folder, or hashing fails,
            // actual_sha256 stays empty.
            if (const auto file = folder.open_recorded(entry.path)) {
                Sha256 hash;
                if (sha256_update_open_file(hash, *file))
                    entry.actual_sha256 = hex_lower(hash.finish());
            }
            // A missing recorded digest takes precedence, so the file is Unverifiable even if it
            // was hashed. Otherwise a missing actual digest means Missing. Last, the recorded text
            // is compared exactly with the lower-case hex just computed.
            if (entry.recorded_sha256.empty()) {
                entry.verdict = ContinuityVerdict::Unverifiable;
            } else if (!entry.actual_sha256) {
                entry.verdict = ContinuityVerdict::Missing;
            } else {
                entry.verdict = *entry.actual_sha256 == entry.recorded_sha256
                                    ? ContinuityVerdict::Unchanged
                                    : ContinuityVerdict::Changed;
            }
            report.files.push_back(std::move(entry));
        }
    }
    return report;
}

// actual_sha256 is written as JSON null when no digest could be computed, and as a string
// otherwise.
std::string continuity_json(const ContinuityReport& report) {
    const Summary s = summarise(report);
    JsonLines json;
    json.line(0, "{", true);
    json.string_member(2, "report", "continuity-verify");
    json.string_member(2, "export_dir", path_text(report.export_dir));
    json.member(2, "run_generated_unix_seconds", decimal(report.run_generated_unix_seconds));
    json.open(2, "summary", '{');
    json.member(4, "files_checked", decimal(s.total));
    json.member(4, "unchanged", decimal(s.counts[0]));
    json.member(4, "changed", decimal(s.counts[1]));
    json.member(4, "missing", decimal(s.counts[2]));
    json.member(4, "unverifiable", decimal(s.counts[3]));
    json.member(4, "all_unchanged", json_bool(s.all_unchanged), true);
    json.line(2, "}");
    json.object_array(2, "files", report.files, [](JsonLines& j, const ContinuityEntry& entry) {
        j.string_member(6, "source_path", entry.source_path);
        j.string_member(6, "path", entry.path);
        j.string_member(6, "recorded_sha256", entry.recorded_sha256);
        j.member(6, "actual_sha256",
                 entry.actual_sha256 ? json_string(*entry.actual_sha256) : "null");
        j.string_member(6, "verdict", verdict_word(entry.verdict), true);
    });
    json.string_member(2, "statement", kStatement, true);
    json.line(0, "}", true);
    return json.take();
}

std::string continuity_text(const ContinuityReport& report) {
    const Summary s = summarise(report);
    std::string out = "Continuity verification\n" + std::string(23, '=') + "\n\n";
    out += "Export directory: " + line_safe_path(report.export_dir) + "\n";
    out += "Files checked: " + decimal(s.total) + " \xE2\x80\x94 " + decimal(s.counts[0]) +
           " unchanged, " + decimal(s.counts[1]) + " CHANGED, " + decimal(s.counts[2]) +
           " missing, " + decimal(s.counts[3]) + " unverifiable.\n\n";
    // There are three outcomes: every file unchanged; no files at all (all_unchanged is false when
    // the total is 0); or at least one file not Unchanged, including unverifiable ones.
    if (s.all_unchanged) {
        out +=
            "Every recorded output re-hashed to the SHA-256 the run recorded: the files are "
            "byte-for-byte the ones this run produced.\n";
    } else if (s.total == 0) {
        out += "The receipt records no output files, so there is nothing to check.\n";
    } else {
        out +=
            "One or more recorded outputs did NOT match. Each is listed below with its recorded "
            "and current digest.\n";
    }
    out += '\n';
    // Fourteen spaces is the width of "  [CHANGED]   ", so the recorded and current digests line
    // up under the path.
    const std::string continuation(14, ' ');
    for (const ContinuityEntry& entry : report.files) {
        // The receipt's texts may hold anything; escaped, none of them can start a line of its own.
        const std::string path = line_safe_text(entry.path);
        switch (entry.verdict) {
        case ContinuityVerdict::Unchanged: out += "  [unchanged] " + path + "\n"; break;
        case ContinuityVerdict::Changed:
            out += "  [CHANGED]   " + path + "\n";
            out += continuation + "recorded " + line_safe_text(entry.recorded_sha256) + "\n";
            // A Changed entry always has an actual digest, and it is hex computed here, so it is
            // written without escaping.
            out += continuation + "now      " + entry.actual_sha256.value_or("") + "\n";
            break;
        case ContinuityVerdict::Missing:
            out += "  [missing]   " + path + " (recorded " + line_safe_text(entry.recorded_sha256) +
                   ", not found on disk)\n";
            break;
        case ContinuityVerdict::Unverifiable:
            out += "  [unverifiable] " + path + " (the run recorded no digest for this file)\n";
            break;
        }
    }
    out += '\n';
    out += kStatement;
    out += '\n';
    return out;
}

}  // namespace qm

/*
 * Compares two runs by the source digests their receipts recorded, merging two path-ordered maps
 * into one ascending list of new, removed, modified and unchanged sources. When the estate
 * inventories beside both receipts can be read, it also lists each template field whose fill value
 * differs or that only one run lists. read_receipt_digests and read_fill_rates feed compare_runs,
 * and delta_json renders its report. delta_json counts sources by using the SourceChange value as
 * an index, so the enum order, kChangeWords and the four summary members must stay in the same
 * order.
 */
#include "verify/delta.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include "base/text.hpp"
#include "format/writing.hpp"
#include "model/run_files.hpp"

namespace qm {

namespace fs = std::filesystem;

namespace {

// Indexed by the SourceChange value, so this order must match New, Removed, Modified, Unchanged.
constexpr std::array<std::string_view, 4> kChangeWords = {"new", "removed", "modified",
                                                          "unchanged"};

constexpr std::string_view kStatement =
    "This report states facts derived from two runs' recorded SHA-256 digests and fill-rate "
    "counts: which sources are new, removed, or have different bytes, and how each template "
    "field's fill-rate moved. It draws no conclusion about the meaning or standing of either "
    "estate. All checking is local and read-only.";

// A usable "fill_percent": finite and not below zero, truncated toward zero, saturating at the
// largest 32-bit value (an inventory written by a run holds 0 to 100).
std::optional<std::uint32_t> fill_value(const JsonValue* member) {
    // A field without "fill_percent" gives a null member, which is handled here like a non-number.
    const auto number = member != nullptr ? member->as_number() : std::nullopt;
    // NaN and infinities fail isfinite; -0.0 is not below zero, so it passes and becomes 0.
    if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
    constexpr double kLimit = std::numeric_limits<std::uint32_t>::max();
    // Checked before the cast because converting a double at or above 2^32 to uint32 is undefined;
    // 5e9, for example, becomes 4294967295 here.
    if (*number >= kLimit) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(*number);
}

// Renders an optional digest as a JSON string or the literal null, as sha_a and sha_b need.
std::string opt_text(const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
}

}  // namespace

std::expected<ReceiptDigests, VerifyError> read_receipt_digests(const fs::path& receipt) {
    const auto document = read_receipt(receipt);
    if (!document) return std::unexpected(document.error());
    ReceiptDigests digests;
    for (const JsonValue& source : receipt_sources(*document)) {
        const auto path = text_member(source, "source_path");
        const auto digest = text_member(source, "source_sha256");
        // Sources without a text path, or with a missing or empty digest, are left out of the map,
        // so compare_runs sees them as absent from that run. A digest that is empty in A and real
        // in B therefore comes out as New, not Modified.
        if (!path || !digest || digest->empty()) continue;
        digests.insert_or_assign(std::string(*path), std::string(*digest));
    }
    return digests;
}

std::optional<FillRates> read_fill_rates(const fs::path& receipt) {
    if (!receipt.has_relative_path()) return std::nullopt;  // a root has no parent folder
    // For a bare receipt name such as "r.json", parent_path() is empty and the join yields the
    // inventory name alone, which is then read from the current folder.
    const auto text = read_text_file(receipt.parent_path() / kEstateJsonFile);
    // Read failures, a missing file included, give no rates rather than an error, so compare_runs
    // still returns a report, with fill_rate_available false.
    if (!text) return std::nullopt;
    const auto document = parse_json(*text);
    if (!document) return std::nullopt;
    const JsonValue* templates = document->get("templates");
    if (templates == nullptr || templates->as_array() == nullptr) return std::nullopt;
    FillRates rates;
    for (const JsonValue& entry : *templates->as_array()) {
        const auto name = text_member(entry, "solution_name");
        if (!name) return std::nullopt;  // one malformed template spoils the whole inventory
        // operator[] creates the solution's entry before its fields are checked, so a template
        // without usable "fields" still counts as listed with no fields. A repeated solution name
        // merges into the same map, and a later value for a path replaces an earlier one.
        auto& fields = rates[std::string(*name)];
        const JsonValue* listed = entry.get("fields");
        if (listed == nullptr || listed->as_array() == nullptr) continue;
        for (const JsonValue& field : *listed->as_array()) {
            const auto path = text_member(field, "path");
            if (!path) continue;
            // An unusable number is stored as an absent value rather than skipped, so the path
            // still counts as listed by this run.
            fields.insert_or_assign(std::string(*path), fill_value(field.get("fill_percent")));
        }
    }
    return rates;
}

std::expected<DeltaReport, VerifyError> compare_runs(const fs::path& receipt_a,
                                                     const fs::path& receipt_b) {
    const auto a = read_receipt_digests(receipt_a);
    if (!a) return std::unexpected(a.error());
    const auto b = read_receipt_digests(receipt_b);
    if (!b) return std::unexpected(b.error());

    DeltaReport report;
    // Copied before anything else, so the report names the receipts even when neither inventory is
    // found.
    report.receipt_a = receipt_a;
    report.receipt_b = receipt_b;
    // Both maps are ordered by path: one merge walk gives the union in ascending byte order.
    auto ia = a->begin();
    auto ib = b->begin();
    while (ia != a->end() || ib != b->end()) {
        DeltaSource source;
        // Take A alone when B is used up or A's key is smaller. For A {x, y} and B {y, z}, the
        // walk yields x Removed, y compared, then z New.
        if (ib == b->end() || (ia != a->end() && ia->first < ib->first)) {
            source = {ia->first, SourceChange::Removed, ia->second, std::nullopt};
            ++ia;
        } else if (ia == a->end() || ib->first < ia->first) {
            source = {ib->first, SourceChange::New, std::nullopt, ib->second};
            ++ib;
        } else {
            // Digests are compared as bytes, so the same digest written in a different letter case
            // counts as Modified.
            const bool same = ia->second == ib->second;
            source = {ia->first, same ? SourceChange::Unchanged : SourceChange::Modified,
                      ia->second, ib->second};
            ++ia;
            ++ib;
        }
        report.sources.push_back(std::move(source));
    }

    // Read only after both receipts succeeded. Failure of either inventory drops the whole fill
    // comparison but keeps the source list.
    const auto rates_a = read_fill_rates(receipt_a);
    const auto rates_b = read_fill_rates(receipt_b);
    report.fill_rate_available = rates_a.has_value() && rates_b.has_value();
    if (!report.fill_rate_available) return report;

    // The views point into the keys of rates_a and rates_b, which outlive this loop. The set gives
    // the sorted union of the solution names with duplicates removed.
    std::set<std::string_view> solutions;
    for (const auto& [name, fields] : *rates_a) solutions.insert(name);
    for (const auto& [name, fields] : *rates_b) solutions.insert(name);
    using FieldMap = FillRates::mapped_type;
    // The maps are keyed by std::string with the default comparator, so a std::string is built for
    // each find.
    const auto fields_of = [](const FillRates& rates, std::string_view name) -> const FieldMap* {
        const auto it = rates.find(std::string(name));
        return it != rates.end() ? &it->second : nullptr;
    };
    for (const std::string_view name : solutions) {
        const FieldMap* fields_a = fields_of(*rates_a, name);
        const FieldMap* fields_b = fields_of(*rates_b, name);
        std::set<std::string_view> paths;
        for (const FieldMap* fields : {fields_a, fields_b}) {
            if (fields == nullptr) continue;
            for (const auto& [path, value] : *fields) paths.insert(path);
        }
        for (const std::string_view path : paths) {
            // The outer optional is absent when the run does not list the solution or the path.
            // The inner one is the listed fill value, which may itself be absent.
            const auto lookup =
                [&](const FieldMap* fields) -> std::optional<std::optional<std::uint32_t>> {
                if (fields == nullptr) return std::nullopt;
                const auto it = fields->find(std::string(path));
                if (it == fields->end()) return std::nullopt;
                return it->second;
            };
            const auto listed_a = lookup(fields_a);
            const auto listed_b = lookup(fields_b);
            const auto fill_a = listed_a.value_or(std::nullopt);
            const auto fill_b = listed_b.value_or(std::nullopt);
            // Skipped only when both runs list the path with equal values, so a path listed by
            // both without usable numbers is skipped. A path only one run lists is reported even
            // when its value is absent; for example, A listing 40 while B lacks the path gives
            // (40, null).
            if (listed_a && listed_b && fill_a == fill_b) continue;
            // Entries follow the sorted solution set and then the sorted path set, giving the
            // order DeltaReport promises.
            report.fill_drift.push_back({std::string(name), std::string(path), fill_a, fill_b});
        }
    }
    return report;
}

std::string delta_json(const DeltaReport& report) {
    // Indexed by the SourceChange value, so counts[0] through counts[3] are the new, removed,
    // modified and unchanged totals written below.
    std::uint64_t counts[4] = {};
    for (const DeltaSource& source : report.sources)
        ++counts[static_cast<std::size_t>(source.change)];
    JsonLines json;
    json.line(0, "{", true);
    json.string_member(2, "report", "delta-rescan");
    json.string_member(2, "receipt_a", path_text(report.receipt_a));
    json.string_member(2, "receipt_b", path_text(report.receipt_b));
    json.open(2, "summary", '{');
    json.member(4, "new", decimal(counts[0]));
    json.member(4, "removed", decimal(counts[1]));
    json.member(4, "modified", decimal(counts[2]));
    json.member(4, "unchanged", decimal(counts[3]));
    json.member(4, "fill_rate_available", json_bool(report.fill_rate_available), true);
    json.line(2, "}");
    json.object_array(2, "sources", report.sources, [](JsonLines& j, const DeltaSource& source) {
        j.string_member(6, "source_path", source.source_path);
        j.string_member(6, "change", kChangeWords[static_cast<std::size_t>(source.change)]);
        j.member(6, "sha_a", opt_text(source.sha_a));
        j.member(6, "sha_b", opt_text(source.sha_b), true);
    });
    json.object_array(2, "fill_drift", report.fill_drift, [](JsonLines& j, const FillDrift& drift) {
        j.string_member(6, "solution_name", drift.solution_name);
        j.string_member(6, "field_path", drift.field_path);
        j.member(6, "fill_a", json_opt_number(drift.fill_a));
        j.member(6, "fill_b", json_opt_number(drift.fill_b));
        // The difference is null unless both runs have a value.
        std::string delta = "null";
        if (drift.fill_a && drift.fill_b) {
            // Widening before subtracting keeps a drop negative: 70 to 45 gives -25, where uint32
            // arithmetic would wrap to 4294967271.
            const std::int64_t difference =
                static_cast<std::int64_t>(*drift.fill_b) - static_cast<std::int64_t>(*drift.fill_a);
            delta = decimal(difference);
        }
        j.member(6, "delta", delta, true);
    });
    // The fixed statement is always the last member of the document.
    json.string_member(2, "statement", kStatement, true);
    json.line(0, "}", true);
    return json.take();
}

}  // namespace qm

// consolidate_runs: receipts (folded by digest), then inventories (columns in two passes, strongly
// typed fields first), then the record files of the folded sources (rows), then one merged
// template per solution.
#include "consolidate/consolidate.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "consolidate/consolidate_internal.hpp"
#include "format/json_reader.hpp"
#include "model/run_files.hpp"

namespace qm {

std::string_view orphan_kind_text(OrphanKind kind) {
    switch (kind) {
    case OrphanKind::RecordsWithoutTemplate: return "records-without-template";
    case OrphanKind::TemplateWithoutRecords: return "template-without-records";
    }
    std::unreachable();
}

const std::string* MergedRow::value(std::size_t column) const {
    const auto it =
        std::lower_bound(values.begin(), values.end(), column,
                         [](const MergedValue& v, std::size_t c) { return v.column < c; });
    return it != values.end() && it->column == column ? &it->text : nullptr;
}

std::uint64_t MasterRegister::orphan_count() const {
    return static_cast<std::uint64_t>(
        std::count_if(templates.begin(), templates.end(),
                      [](const MergedTemplate& t) { return t.orphan.has_value(); }));
}

namespace consolidate_detail {

namespace {

const JsonArray* array_member(const JsonValue& value, std::string_view key) {
    const JsonValue* member = value.get(key);
    return member ? member->as_array() : nullptr;
}

bool ends_with_json(std::string_view path) {
    if (path.size() < 5) return false;
    return ascii_lower(path.substr(path.size() - 5)) == ".json";
}

// The first output whose "path" ends in ".json" (ASCII case ignored), as written.
const JsonValue* first_record_output(const JsonValue& source) {
    const JsonArray* outputs = array_member(source, "outputs");
    if (outputs == nullptr) return nullptr;
    for (const JsonValue& output : *outputs) {
        if (output.as_object() == nullptr) continue;
        const auto path = text_member(output, "path");
        if (path && ends_with_json(*path)) return &output;
    }
    return nullptr;
}

// The document parsed, when it is an object whose `key` is an array; else the parser's message or
// `missing`.
std::expected<JsonValue, std::string> parse_with_array(std::string_view document,
                                                       std::string_view key,
                                                       std::string_view missing,
                                                       JsonStrictness strictness) {
    auto parsed = parse_json(document, strictness);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (array_member(*parsed, key) == nullptr) return std::unexpected(std::string(missing));
    return parsed;
}

}  // namespace

std::string_view last_segment(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

std::expected<std::vector<ReceiptEntry>, std::string> read_receipt_entries(
    std::string_view document) {
    // A receipt is read strictly, as every reader of a receipt does.
    const auto parsed = parse_with_array(document, "sources", "receipt has no \"sources\" array",
                                         JsonStrictness::Strict);
    if (!parsed) return std::unexpected(parsed.error());
    const JsonArray* sources = array_member(*parsed, "sources");
    std::vector<ReceiptEntry> entries;
    entries.reserve(sources->size());
    for (const JsonValue& source : *sources) {
        ReceiptEntry& entry = entries.emplace_back();
        // An element that is not an object has no members: every look-up below finds nothing.
        entry.source_path = std::string(text_member(source, "source_path").value_or(""));
        entry.disposition = std::string(text_member(source, "disposition").value_or(""));
        const auto digest = text_member(source, "source_sha256");
        if (digest && !digest->empty()) entry.sha256 = std::string(*digest);
        if (const JsonValue* output = first_record_output(source)) {
            entry.record_file = std::string(*text_member(*output, "path"));
            entry.record_sha256 = std::string(text_member(*output, "sha256").value_or(""));
        }
    }
    return entries;
}

std::expected<std::vector<InventoryTemplate>, std::string> read_inventory_templates(
    std::string_view document) {
    const auto parsed = parse_with_array(
        document, "templates", "inventory has no \"templates\" array", JsonStrictness::Lenient);
    if (!parsed) return std::unexpected(parsed.error());
    const JsonArray* templates = array_member(*parsed, "templates");
    std::vector<InventoryTemplate> result;
    result.reserve(templates->size());
    for (const JsonValue& element : *templates) {
        InventoryTemplate& t = result.emplace_back();
        t.solution_name =
            std::string(text_member(element, "solution_name").value_or(kNoSolutionName));
        const JsonValue* has_source = element.get("has_template_source");
        t.has_template_source = has_source != nullptr && has_source->as_bool().value_or(false);
        const JsonArray* fields = array_member(element, "fields");
        if (fields == nullptr) continue;
        for (const JsonValue& field : *fields) {
            if (field.as_object() == nullptr) continue;
            const auto path = text_member(field, "path");
            if (!path) continue;
            const auto name = text_member(field, "name");
            const auto type = text_member(field, "type");
            t.fields.push_back(MergedColumn{std::string(*path),
                                            std::string(name ? *name : last_segment(*path)),
                                            std::string(type.value_or("unknown"))});
        }
    }
    return result;
}

namespace {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};
template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// A row before its template's columns are final: (key number, value) pairs, one per record key,
// in the order the keys were first taken.
struct PendingRow {
    std::string source_file;
    std::uint64_t run = 0;
    std::vector<MergedValue> values;  // `column` holds the accumulator's key number here
};

// Everything one solution gathers. Key numbers: the inventory columns are 0 .. columns.size()-1
// in column order; record keys that are no inventory column follow in the order first met.
struct TemplateAccumulator {
    std::vector<MergedColumn> columns;
    StringMap<std::size_t> key_numbers;
    std::vector<std::string> extra_paths;  // key number columns.size() + i holds extra_paths[i]
    std::vector<PendingRow> pending_rows;
    bool has_template_source = false;
    // The weakly typed inventory paths met so far (only while the inventories are read).
    std::unordered_set<std::string, StringHash, std::equal_to<>> weak_paths;

    // Per key number, the last row that took the key and where in that row (a record's later
    // value of a key replaces the earlier one).
    std::vector<std::size_t> last_row;
    std::vector<std::size_t> slot_in_row;

    std::size_t key_number(std::string_view key) {
        if (const auto it = key_numbers.find(key); it != key_numbers.end()) return it->second;
        const std::size_t number = columns.size() + extra_paths.size();
        extra_paths.emplace_back(key);
        key_numbers.emplace(std::string(key), number);
        return number;
    }

    void add_column(const MergedColumn& field) {
        if (key_numbers.contains(field.path)) return;
        key_numbers.emplace(field.path, columns.size());
        columns.push_back(field);
    }
};

using Accumulators = std::map<std::string, TemplateAccumulator, std::less<>>;

TemplateAccumulator& accumulator_of(Accumulators& accumulators, std::string_view solution_name) {
    auto it = accumulators.find(solution_name);
    if (it == accumulators.end())
        it = accumulators.emplace(std::string(solution_name), TemplateAccumulator{}).first;
    return it->second;
}

bool weakly_typed(const MergedColumn& field) {
    return field.type == "unknown" || field.type == "inferred";
}

// The value a record member gives its row: a string as it is, an attachment its file name.
std::optional<std::string> taken_value(JsonValue& value) {
    if (auto* text = std::get_if<std::string>(&value.data)) return std::move(*text);
    const JsonValue* attachment = value.get("attachment");
    if (attachment == nullptr) return std::nullopt;
    const JsonObject* members = attachment->as_object();
    if (members == nullptr || members->empty()) return std::nullopt;
    const auto file_name = text_member(*attachment, "file_name");
    if (!file_name) return std::nullopt;
    return std::string(*file_name);
}

// The rows of one record file, as read_record_file gives it (its "records" member an array).
void add_record_file(Accumulators& accumulators, JsonValue& document,
                     const std::string& source_file, std::uint64_t run) {
    auto* members = std::get_if<JsonObject>(&document.data);
    JsonValue* records_value = nullptr;
    for (auto& [key, value] : members != nullptr ? std::span(*members) : std::span<JsonMember>{}) {
        if (key == "records") {
            records_value = &value;
            break;
        }
    }
    auto* records = records_value ? std::get_if<JsonArray>(&records_value->data) : nullptr;
    if (records == nullptr) return;
    const auto name = text_member(document, "solution_name");
    TemplateAccumulator& acc =
        accumulator_of(accumulators, name && !name->empty() ? *name : kNoSolutionName);

    for (JsonValue& record : *records) {
        auto* members = std::get_if<JsonObject>(&record.data);
        if (members == nullptr) continue;
        const std::size_t row_number = acc.pending_rows.size();
        PendingRow& row = acc.pending_rows.emplace_back();
        row.source_file = source_file;
        row.run = run;
        for (auto& [key, value] : *members) {
            auto taken = taken_value(value);
            if (!taken) continue;
            const std::size_t number = acc.key_number(key);
            if (number >= acc.last_row.size()) {
                acc.last_row.resize(number + 1, static_cast<std::size_t>(-1));
                acc.slot_in_row.resize(number + 1, 0);
            }
            if (acc.last_row[number] == row_number) {
                row.values[acc.slot_in_row[number]].text = std::move(*taken);
            } else {
                acc.last_row[number] = row_number;
                acc.slot_in_row[number] = row.values.size();
                row.values.push_back(MergedValue{number, std::move(*taken)});
            }
        }
    }
}

MergedTemplate merge_template(std::string solution_name, TemplateAccumulator&& acc) {
    MergedTemplate merged;
    merged.solution_name = std::move(solution_name);
    const std::size_t inventory_columns = acc.columns.size();
    merged.columns = std::move(acc.columns);

    // Record-only columns in byte order of their paths; `column_of` maps key numbers to columns.
    std::vector<std::size_t> order(acc.extra_paths.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return acc.extra_paths[a] < acc.extra_paths[b];
    });
    std::vector<std::size_t> column_of(acc.extra_paths.size());
    merged.columns.reserve(inventory_columns + order.size());
    for (const std::size_t i : order) {
        column_of[i] = merged.columns.size();
        std::string& path = acc.extra_paths[i];
        std::string name(last_segment(path));
        merged.columns.push_back(MergedColumn{std::move(path), std::move(name), "inferred"});
    }

    merged.rows.reserve(acc.pending_rows.size());
    for (PendingRow& pending : acc.pending_rows) {
        for (MergedValue& value : pending.values) {
            if (value.column >= inventory_columns)
                value.column = column_of[value.column - inventory_columns];
        }
        std::sort(pending.values.begin(), pending.values.end(),
                  [](const MergedValue& a, const MergedValue& b) { return a.column < b.column; });
        merged.rows.push_back(
            MergedRow{std::move(pending.source_file), std::move(pending.values), pending.run});
    }

    merged.has_template_source = acc.has_template_source;
    const bool has_rows = !merged.rows.empty();
    if (has_rows && !merged.has_template_source) merged.orphan = OrphanKind::RecordsWithoutTemplate;
    if (!has_rows && merged.has_template_source) merged.orphan = OrphanKind::TemplateWithoutRecords;
    return merged;
}

void add_record_copy(RegisterSource& source, ReceiptEntry& entry, std::uint64_t run) {
    if (!entry.record_file) return;
    source.record_copies.push_back({run, std::move(entry.source_path),
                                    std::move(*entry.record_file), std::move(entry.record_sha256)});
}

// Reads every run's receipt and folds its entries into `result.sources` by digest, as they come.
ConsolidationResult<void> fold_receipts(const std::vector<std::filesystem::path>& runs,
                                        MasterRegister& result) {
    StringMap<std::size_t> source_of_digest;
    for (std::uint64_t run = 0; run < runs.size(); ++run) {
        const auto path = runs[run] / kReceiptFile;
        const auto text = RunFolder(runs[run]).read_file(kReceiptFile, LinkPolicy::Follow);
        if (!text) return std::unexpected(text.error().as<ConsolidationErrorWords>());
        auto entries = read_receipt_entries(*text);
        if (!entries)
            return std::unexpected(ConsolidationError::not_valid(path, std::move(entries.error())));
        result.total_sources += entries->size();
        for (ReceiptEntry& entry : *entries) {
            if (entry.sha256) {
                const auto known = source_of_digest.find(*entry.sha256);
                if (known != source_of_digest.end()) {
                    RegisterSource& source = result.sources[known->second];
                    source.provenance.push_back({entry.source_path, run});
                    add_record_copy(source, entry, run);
                    continue;
                }
                source_of_digest.emplace(*entry.sha256, result.sources.size());
            }
            RegisterSource& source = result.sources.emplace_back();
            source.disposition = std::move(entry.disposition);
            source.provenance.push_back({entry.source_path, run});
            source.sha256 = std::move(entry.sha256);
            add_record_copy(source, entry, run);
        }
    }
    return {};
}

// Columns: every path that some inventory types strongly comes before the paths that are only
// ever typed "unknown" or "inferred", and takes the name and type of its first strong field.
// Strong fields become columns as the inventories come (runs in order); of the weak ones only
// the first of each path per solution is kept, for a second walk after the last inventory, so
// that the same catalogue listed by several runs is held once.
ConsolidationResult<void> collect_columns(const std::vector<std::filesystem::path>& runs,
                                          Accumulators& accumulators) {
    struct WeakField {
        TemplateAccumulator* accumulator;  // std::map nodes stay where they are
        MergedColumn field;
    };
    std::vector<WeakField> weak_fields;
    for (const auto& folder : runs) {
        const auto path = folder / kEstateJsonFile;
        const auto text = RunFolder(folder).read_file(kEstateJsonFile, LinkPolicy::Follow);
        if (!text) return std::unexpected(text.error().as<ConsolidationErrorWords>());
        auto templates = read_inventory_templates(*text);
        if (!templates)
            return std::unexpected(
                ConsolidationError::not_valid(path, std::move(templates.error())));
        for (InventoryTemplate& t : *templates) {
            TemplateAccumulator& acc = accumulator_of(accumulators, t.solution_name);
            acc.has_template_source = acc.has_template_source || t.has_template_source;
            for (MergedColumn& field : t.fields) {
                if (!weakly_typed(field)) {
                    acc.add_column(field);
                } else if (acc.weak_paths.insert(field.path).second) {
                    weak_fields.push_back({&acc, std::move(field)});
                }
            }
        }
    }
    for (const WeakField& weak : weak_fields) weak.accumulator->add_column(weak.field);
    weak_fields.clear();
    weak_fields.shrink_to_fit();
    for (auto& [name, acc] : accumulators) acc.weak_paths = {};
    return {};
}

// Rows: once per folded source, from the first of its record files (in the order its locations
// were seen) that is as its run left it and holds records. A source none of whose record files
// gives rows is named with the reason of each, and so is a recovered source that lists none.
void collect_rows(const std::vector<std::filesystem::path>& runs,
                  const std::vector<RegisterSource>& sources, Accumulators& accumulators,
                  std::vector<RecordsNotTaken>& not_taken) {
    // Each run's folder is opened once, when a record file of it is first wanted.
    std::vector<std::optional<RunFolder>> folders(runs.size());
    for (const RegisterSource& source : sources) {
        RecordsNotTaken missed{source.provenance.front().source_path, source.sha256, {}};
        if (source.record_copies.empty()) {
            // A recovered source has records; without a record file to read them from, say so.
            if (source.disposition == status_word(SourceStatus::Recovered)) {
                missed.copies.push_back({source.provenance.front().run,
                                         "the receipt lists no per-source JSON export for it"});
                not_taken.push_back(std::move(missed));
            }
            continue;
        }
        for (const RecordCopy& copy : source.record_copies) {
            std::optional<RunFolder>& folder = folders[copy.run];
            if (!folder) folder.emplace(runs[copy.run]);
            auto document = read_record_file(*folder, copy.record_file, copy.sha256);
            if (document) {
                add_record_file(accumulators, *document, copy.source_path, copy.run);
                break;
            }
            missed.copies.push_back({copy.run, std::move(document.error())});
        }
        if (missed.copies.size() == source.record_copies.size())
            not_taken.push_back(std::move(missed));
    }
}

}  // namespace

}  // namespace consolidate_detail

ConsolidationResult<MasterRegister> consolidate_runs(
    const std::vector<std::filesystem::path>& runs) {
    using namespace consolidate_detail;
    MasterRegister result;
    if (auto folded = fold_receipts(runs, result); !folded)
        return std::unexpected(std::move(folded.error()));
    Accumulators accumulators;
    if (auto columns = collect_columns(runs, accumulators); !columns) {
        return std::unexpected(std::move(columns.error()));
    }
    collect_rows(runs, result.sources, accumulators, result.records_not_taken);

    // std::map keeps the solution names in byte order already.
    result.templates.reserve(accumulators.size());
    for (auto& [name, acc] : accumulators) {
        result.templates.push_back(merge_template(name, std::move(acc)));
    }
    result.runs = runs;
    return result;
}

}  // namespace qm

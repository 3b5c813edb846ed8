/*
 * Wraps parse_form_data for one form-data file. On success, read_form_data fills an empty field
 * catalogue from infer_fields, appends a summary note and, when a solution name was found, a
 * solution note, then replaces the limitations with three fixed sentences. infer_fields walks each
 * record's leaves in order and keeps the first occurrence of each element path.
 */
#include "read/formdata_reader.hpp"

#include "base/name_index.hpp"
#include "base/text.hpp"
#include "read/formdata.hpp"

namespace qm {

std::vector<FieldDefinition> infer_fields(const std::vector<FormRecord>& records) {
    std::vector<FieldDefinition> fields;
    NameIndex<bool> seen;  // views of the records' paths
    for (const FormRecord& record : records) {
        for (const FieldValue& leaf : record) {
            // Paths containing '@' are attribute leaves, and they get no field definition.
            if (leaf.path.find('@') != std::string::npos) continue;
            if (!seen.try_emplace(leaf.path, true).second) continue;
            // The name is the text after the last dot, so "a.b.c" gives "c". A path without a dot
            // names itself.
            const std::size_t dot = leaf.path.rfind('.');
            fields.push_back(
                FieldDefinition{dot == std::string::npos ? leaf.path : leaf.path.substr(dot + 1),
                                "inferred", leaf.path});
        }
    }
    return fields;
}

Result<FormContents> read_form_data(std::string_view bytes) {
    auto contents = parse_form_data(bytes);
    // A failed parse is passed back with its error unchanged.
    if (!contents) return contents;
    if (contents->fields.empty()) contents->fields = infer_fields(contents->records);
    contents->notes.push_back(
        "Read InfoPath form-data XML: " + decimal(std::uint64_t{contents->records.size()}) +
        " record(s), " + decimal(std::uint64_t{contents->fields.size()}) + " distinct field(s).");
    if (contents->solution_name)
        contents->notes.push_back("Referenced template solution: " + *contents->solution_name);
    contents->limitations = {
        "Without the .xsn template, field data types and display labels are "
        "inferred from element names only.",
        "Repeating/nested sections are flattened using dotted paths with 1-based indices; the CSV "
        "is a best-effort tabular view of a tree.",
        "Digital signatures present in the data are surfaced as fields "
        "but not cryptographically verified.",
    };
    return contents;
}

}  // namespace qm

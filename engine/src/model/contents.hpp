// What a reader recovers from one source: field catalogue, flattened records, XSL views, notes,
// limitations and the solution's name and version. Plain owned values, moved from reader to
// pipeline to exports. All texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm {

// One catalogue entry.
struct FieldDefinition {
    std::string name;  // schema: the declaration's name; inferred: the path's last "."-segment
    std::string type;  // schema: the declared type as written, or "unknown"; inferred: "inferred"
    std::string path;  // field path; schema paths never carry repeat suffixes

    friend bool operator==(const FieldDefinition&, const FieldDefinition&) = default;
};

// One leaf of a record.
struct FieldValue {
    std::string path;   // e.g. myFields.group[2].amount or myFields.group[2]@id
    std::string value;  // element text trimmed; attribute value as written, entities resolved

    friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

// One filled-in record: element leaves in document order, then attribute leaves in document order.
using FormRecord = std::vector<FieldValue>;

// An XSL view of a template.
struct TemplateView {
    std::string name;  // the cabinet member's name as stored
    std::string xsl;   // the member's bytes as UTF-8, invalid sequences as U+FFFD

    friend bool operator==(const TemplateView&, const TemplateView&) = default;
};

struct FormContents {
    std::vector<FieldDefinition> fields;
    std::vector<FormRecord> records;
    std::vector<TemplateView> views;
    std::vector<std::string> notes;
    std::vector<std::string> limitations;
    std::optional<std::string> solution_name;
    std::optional<std::string> solution_version;

    friend bool operator==(const FormContents&, const FormContents&) = default;
};

}  // namespace qm

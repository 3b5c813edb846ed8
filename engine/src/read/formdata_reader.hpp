// The reader for a filled-in form: flattens one form-data file and infers its field catalogue,
// since form data carries no schema.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/contents.hpp"

namespace qm {

// Takes a form-data file's bytes. Returns its FormContents: the one flattened record, the
// catalogue inferred from it, the notes of the flattening followed by a summary and the
// solution reference, and the three fixed limitations of reading form data without its
// template. Errors: those of parse_form_data (FormXml, Unsafe), unchanged.
Result<FormContents> read_form_data(std::string_view bytes);

// The catalogue of some records: one "inferred" definition per distinct element-leaf path
// (attribute leaves skipped), in order of first appearance, named by the path's last "."-segment.
std::vector<FieldDefinition> infer_fields(const std::vector<FormRecord>& records);

}  // namespace qm

// The reader for an InfoPath form template (.xsn, a cabinet): the field catalogue from its XML
// schemas, the solution's name and version from manifest.xsf, its XSL views and the default or
// sample record it carries, with summary notes and the fixed limitations of a template reading.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "model/contents.hpp"

namespace qm {

// Takes the whole template file's bytes (already held in memory). Returns its FormContents:
// every schema member's definitions sorted by path (bytewise, stable) with each path once, the
// first gathered kept; the records of the bundled sampledata.xml (or, when there is none,
// template.xml), whose failure is reported as a note and not as an error; one view per ".xsl"
// member in member order; the manifest's name (else the sample record's) and its solution
// version. A manifest.xsf that cannot be parsed is passed over silently.
// Errors: those of read_cab_members (Cabinet, Unsafe; members are capped at 67108864 bytes and
// 268435456 together), unchanged; the FormXml error of the first schema member that cannot be
// read ("XSD parse error: ..."), the schemas' definitions sharing one kMaxSchemaFieldBytes budget.
Result<FormContents> read_template(std::span<const std::uint8_t> bytes);

namespace detail {
// read_template with another budget for the schemas' definitions, so that tests reach it.
Result<FormContents> read_template(std::span<const std::uint8_t> bytes,
                                   std::uint64_t schema_budget);
}  // namespace detail

}  // namespace qm

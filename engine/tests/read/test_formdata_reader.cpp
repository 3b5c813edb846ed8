/*
 * Checks that read_form_data flattens form-data XML into one record, infers a field catalogue from
 * the record's dotted paths, and attaches notes and a fixed limitations list. It also checks
 * infer_fields directly. Results are compared as name|type|path lines, notes in order, the
 * verbatim limitations, a single record and no views. Failures from flattening must come through
 * with their kind and text unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read/formdata_reader.hpp"

namespace qm {
using namespace std::string_literals;
namespace {

using Lines = std::vector<std::string>;

// Every successful result must carry exactly these lines whatever the input, so any rewording in
// the reader has to be mirrored here.
const Lines kLimitations = {
    "Without the .xsn template, field data types and display labels are "
    "inferred from element names only.",
    "Repeating/nested sections are flattened using dotted paths with 1-based indices; the CSV "
    "is a best-effort tabular view of a tree.",
    "Digital signatures present in the data are surfaced as fields but "
    "not cryptographically verified.",
};

// Renders each field as name|type|path in catalogue order, so a whole catalogue compares as one
// vector and a mismatch prints every line.
Lines catalogue(const FormContents& c) {
    Lines lines;
    for (const auto& f : c.fields) lines.push_back(f.name + "|" + f.type + "|" + f.path);
    return lines;
}

TEST(ReadFormData, InfersTheCatalogueAndAddsNotesAndLimitations) {
    struct Case {
        const char* what;
        std::string doc;
        Lines fields;
        Lines notes;
    };
    // In the first case the second <g> gets [2] while the first stays unindexed, the attribute k
    // gives no field, and an element named x.y yields the path r.x.y with name y. Equal paths from
    // two roots merge into one record's fields. A solution note appears only when the processing
    // instruction is present, even with an empty name. The last case is UTF-16LE with a byte-order
    // mark; its transcoding and mixed-content notes precede the record summary, and the inline <b>
    // adds no field.
    const Case cases[] = {
        {"repeated sections are distinct fields, attributes are not fields",
         "<?mso-infoPathSolution name=\"urn:s\"?><r "
         "k='1'><g><amount>1</amount></g><g><amount>2</amount></g><x.y>3</x.y></r>",
         {"amount|inferred|r.g.amount", "amount|inferred|r.g[2].amount", "y|inferred|r.x.y"},
         {"Read InfoPath form-data XML: 1 record(s), 3 distinct field(s).",
          "Referenced template solution: urn:s"}},
        {"equal paths of several roots are one field",
         "<r><a>1</a><b>2</b></r><r><a>3</a></r>",
         {"a|inferred|r.a", "b|inferred|r.b"},
         {"Read InfoPath form-data XML: 1 record(s), 2 distinct field(s)."}},
        {"a top-level leaf names itself",
         "<solo>v</solo>",
         {"solo|inferred|solo"},
         {"Read InfoPath form-data XML: 1 record(s), 1 distinct field(s)."}},
        {"an empty solution name",
         "<?mso-infoPathSolution name=\"\"?><r>1</r>",
         {"r|inferred|r"},
         {"Read InfoPath form-data XML: 1 record(s), 1 distinct field(s).",
          "Referenced template solution: "}},
        {"the flattening's notes come first",
         "\xFF\xFE<\0?\0m\0s\0o\0-\0i\0n\0f\0o\0P\0a\0t\0h\0S\0o\0l\0u\0t\0i\0o\0n\0 "
         "\0n\0a\0m\0e\0=\0\"\0s\0\"\0?\0>\0"
         "<\0r\0>\0<\0p\0>\0a\0<\0b\0>\0b\0<\0/\0b\0>\0<\0/\0p\0>\0<\0/\0r\0>\0"s,
         {"p|inferred|r.p"},
         {"Form data was stored in utf-16le and transcoded to UTF-8 for export (56 "
          "character(s)); no character was dropped.",
          "Reconstructed the full visible text of 1 rich-text / mixed-content field(s) by "
          "concatenating every inline text node in document order \xE2\x80\x94 surrounding words "
          "around inline formatting are preserved, not discarded.",
          "Read InfoPath form-data XML: 1 record(s), 1 distinct field(s).",
          "Referenced template solution: s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // ASSERT_TRUE returns from the whole test on the first failed read, because the checks
        // after it dereference r; SCOPED_TRACE tags any failure with the case's label.
        const auto r = read_form_data(c.doc);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(catalogue(*r), c.fields);
        EXPECT_EQ(r->notes, c.notes);
        EXPECT_EQ(r->limitations, kLimitations);
        EXPECT_EQ(r->records.size(), 1u);
        EXPECT_TRUE(r->views.empty());
    }
}

TEST(ReadFormData, PassesFlatteningErrorsOnUnchanged) {
    // An entity outside XML's predefined set is a FormXml error naming it. Empty input fails with
    // a different kind, Unsafe.
    const auto r = read_form_data("<r>&nbsp;</r>");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::FormXml);
    EXPECT_EQ(r.error().text(), "unrecognised entity reference: &nbsp;");
    const auto empty = read_form_data("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().kind(), ErrorKind::Unsafe);
    // A form cut short is refused, not read as a record of its attributes alone.
    const auto cut = read_form_data("<r a='1'><b>2</b>");
    // The reported offset is the input length: <r a='1'> is 9 bytes and <b>2</b> is 8, so the end
    // comes at byte 17 while <r> is still open.
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), ErrorKind::FormXml);
    EXPECT_EQ(cut.error().text(),
              "form-data XML ends at byte 17 before element <r> is closed; the file looks cut "
              "short");
}

TEST(InferFields, WalksEveryRecordInOrder) {
    // Fields come out in first-seen order across records. The second record's r.a adds nothing
    // new, the attribute path r@id gives no field, r.g[2].b keeps its index in the path with name
    // b, and an empty value still yields field c.
    const std::vector<FormRecord> records = {
        {{"r.a", "1"}, {"r@id", "2"}, {"r.g[2].b", "3"}},
        {{"r.c", ""}, {"r.a", "4"}},
    };
    // The other FormContents members are left empty; only the fields matter to catalogue.
    EXPECT_EQ(catalogue(FormContents{infer_fields(records), {}, {}, {}, {}, {}, {}}),
              (Lines{"a|inferred|r.a", "b|inferred|r.g[2].b", "c|inferred|r.c"}));
    EXPECT_TRUE(infer_fields({}).empty());
}

}  // namespace
}  // namespace qm

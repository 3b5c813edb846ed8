// g++ 12 at -O1 misjudges the resize in the test cabinet writer's MSZIP block once inlined here.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "read/cab.hpp"
#include "read/formdata_reader.hpp"
#include "read/manifest.hpp"
#include "read/template_reader.hpp"
#include "support/cab_builder.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

using test::Bytes;
using test::CabBuilder;
using Lines = std::vector<std::string>;
using Members = std::vector<std::pair<std::string, std::string>>;

// The exact limitation lines every successful read is expected to carry, in this order; each test
// that checks `limitations` compares against this whole list.
const Lines kLimitations = {
    "Field TYPES come from the XSD; complex xsd:restriction facets (patterns, enumerations) are "
    "recorded as the base type, not fully modelled.",
    "The HTML rendering re-lays-out the recovered fields; it applies the template's "
    "XSL where a value maps cleanly, but complex XSL views (conditional formatting, "
    "script, ActiveX/managed-code behaviours) may render only partially \xE2\x80\x94 "
    "stated honestly, never faked.",
    "Digital signatures, form code-behind (managed code / script), external data "
    "connections, and user-role logic are NOT executed or recovered; only the data "
    "and static layout are wrenfolded.",
    "File attachments stored in InfoPath's documented base64 envelope are decoded to real files "
    "(original name + SHA-256) under a <name>-attachments/ folder; base64 that is not a decodable "
    "attachment envelope (e.g. an inline picture) is preserved verbatim in the data export and "
    "honestly marked as not decoded \xE2\x80\x94 never guessed.",
};

// One "name|type|path" line per recovered field, in the order the reader returns them, so a test
// can check content and sort order in a single comparison.
Lines catalogue(const FormContents& c) {
    Lines lines;
    for (const auto& f : c.fields) lines.push_back(f.name + "|" + f.type + "|" + f.path);
    return lines;
}

// Flattens every record to "path=value" lines and ends each record with "--", so an empty result
// means no records at all, while one record with no leaves would still give a lone "--".
Lines leaves(const FormContents& c) {
    Lines lines;
    for (const auto& record : c.records) {
        for (const auto& v : record) lines.push_back(v.path + "=" + v.value);
        lines.push_back("--");
    }
    return lines;
}

// View names in the reader's order, which the view test checks is member order.
Lines view_names(const FormContents& c) {
    Lines lines;
    for (const auto& v : c.views) lines.push_back(v.name);
    return lines;
}

// Builds the warning note the reader puts first in `notes` when a bundled sample cannot be read.
// `looked_for` is the member name the reader searched for, not the member's stored name, and
// `error` is the parse failure's text.
std::string warning(std::string_view looked_for, std::string_view error) {
    return "INTEGRITY WARNING: the template's bundled " + std::string(looked_for) +
           " could not be read (" + std::string(error) +
           "). Its default/sample record(s) were NOT recovered and are NOT in this export "
           "\xE2\x80\x94 this is reported loudly, never silently dropped. The field "
           "catalogue above is still complete.";
}

// The minimal manifest: `name` and `solutionVersion` on the root element become `solution_name`
// and `solution_version`, and its view list is empty.
const std::string kManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xsf:xDocumentClass "
    "solutionVersion=\"1.0.0.7\" productVersion=\"14.0.0\" name=\"urn:demo\" "
    "xmlns:xsf=\"urn:xsf\"><xsf:views/></xsf:xDocumentClass>";
// A valid sample record with one filled leaf and one empty leaf. Its processing instruction names
// a solution, which is used only when the manifest gives no name; its `solutionVersion` is never
// taken as the version.
const std::string kSample =
    "<?xml version=\"1.0\"?><?mso-infoPathSolution name=\"urn:sample\" solutionVersion=\"9.9\"?>"
    "<my:myFields xmlns:my=\"urn:my\"><my:amount>12</my:amount><my:note/></my:myFields>";
// Ill-formed on purpose: `<my:amount>` is closed by `</my:note>`.
const std::string kBadSample = "<my:myFields><my:amount>12</my:note></my:myFields>";
// The form-data reader's text for `kBadSample`, embedded verbatim in the warning note.
const std::string kBadSampleError =
    "form-data XML parse error: ill-formed document: expected `</my:amount>`, "
    "but `</my:note>` was found";

// Wraps element declarations in an XSD root with the standard namespace, so each test writes only
// the body.
std::string schema(const std::string& body) {
    return "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">" + body + "</xsd:schema>";
}

// The note that opens every successful read; `n` counts all CAB members, including ones the reader
// ignores.
std::string summary_members(std::size_t n) {
    return "Unpacked .xsn CAB archive: " + std::to_string(n) + " member file(s).";
}
// Second note whenever a manifest member exists, even one that fails to parse.
const std::string kManifestRead = "Read manifest.xsf form definition.";
// Second note when no member is named manifest.xsf.
const std::string kNoManifest =
    "No manifest.xsf found in this CAB (unusual for a genuine template).";
// `x` counts only members whose name ends in .xsd, in any case, not members that merely contain
// xsd.
std::string summary_fields(int f, int x) {
    return "Recovered " + std::to_string(f) + " field definition(s) from " + std::to_string(x) +
           " XSD schema file(s).";
}
// `v` counts members ending in .xsl, in any case; .xslt members are not views.
std::string summary_views(int v) {
    return "Found " + std::to_string(v) + " XSL view transform(s) for HTML rendering.";
}
// Last note only when a sample record was read; a failed sample gives the warning instead and no
// such note.
const std::string kOneRecord = "Read 1 default/sample record(s) bundled in the template.";

// Packs `members` into an in-memory cabinet, either uncompressed or MSZIP-compressed, and reads it
// back, so each test can drive the reader from plain name/content pairs.
Result<FormContents> read(const Members& members, bool mszip = false) {
    const Bytes bytes = (mszip ? CabBuilder::mszip(members) : CabBuilder::stored(members)).bytes();
    return read_template(bytes);
}

// No schema and no view: the field and view counts are still reported, as zero.
TEST(ReadTemplate, ManifestAndSampleOnly) {
    const auto r = read({{"manifest.xsf", kManifest}, {"sampledata.xml", kSample}});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->fields.empty());
    // The empty `<my:note/>` still becomes a leaf, with an empty value.
    EXPECT_EQ(leaves(*r), (Lines{"myFields.amount=12", "myFields.note=", "--"}));
    EXPECT_TRUE(r->views.empty());
    EXPECT_EQ(r->notes, (Lines{summary_members(2), kManifestRead, summary_fields(0, 0),
                               summary_views(0), kOneRecord}));
    EXPECT_EQ(r->limitations, kLimitations);
    EXPECT_EQ(r->solution_name, "urn:demo");
    EXPECT_EQ(r->solution_version, "1.0.0.7");
}

// Also checks which members are schemas: .xsd in any case and in a subfolder counts, while
// notes.txt and the unparseable schema.xsd.bak are never read.
TEST(ReadTemplate, CatalogueIsSortedBytewiseWithEachPathOnceFromTheEarliestSchema) {
    const Members members = {
        {"manifest.xsf", kManifest},
        {"myschema.xsd",
         schema("<xsd:element name=\"myFields\"><xsd:complexType><xsd:sequence><xsd:element "
                "name=\"amount\" type=\"xsd:decimal\"/><xsd:element "
                "name=\"group\"><xsd:complexType><xsd:element name=\"item\" "
                "type=\"xsd:string\"/></xsd:complexType></xsd:element><xsd:element name=\"group\" "
                "type=\"my:dup\"/></xsd:sequence></xsd:complexType></xsd:element><xsd:element "
                "name=\"alpha\" type=\"a\"/><xsd:element name=\"Zeta\" type=\"z\"/><xsd:element "
                "name=\"group\" type=\"top\"/>")},
        {"notes.txt", "not a schema"},
        {"Forms\\Other.XSD", schema("<xsd:element name=\"myFields\"><xsd:complexType><xsd:element "
                                    "name=\"amount\" type=\"xsd:string\"/><xsd:element "
                                    "name=\"\xC3\xA9t\xC3\xA9\" "
                                    "type=\"x\"/></xsd:complexType></xsd:element>")},
        {"schema.xsd.bak", "<broken"},
    };
    // MSZIP so the compressed path is what feeds the schema reader here.
    const auto r = read(members, true);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Sorted bytewise, so "Zeta" comes before "alpha" and the non-ASCII name, whose first byte
    // after the dot is above any ASCII letter, sorts last. Elements with a complex type (myFields
    // and the first group) give their children but no line of their own. myFields.amount keeps
    // xsd:decimal from myschema.xsd, the earlier member, over the later xsd:string. Top-level
    // "group" and myFields.group differ in path, so both stay.
    EXPECT_EQ(catalogue(*r), (Lines{
                                 "Zeta|z|Zeta",
                                 "alpha|a|alpha",
                                 "group|top|group",
                                 "amount|xsd:decimal|myFields.amount",
                                 "group|my:dup|myFields.group",
                                 "item|xsd:string|myFields.group.item",
                                 "\xC3\xA9t\xC3\xA9|x|myFields.\xC3\xA9t\xC3\xA9",
                             }));
    // Seven distinct paths survive from two schema files; the duplicate myFields.amount from the
    // second schema is not counted.
    EXPECT_EQ(r->notes,
              (Lines{summary_members(5), kManifestRead, summary_fields(7, 2), summary_views(0)}));
}

// Views keep member order rather than being sorted, and .xsl matches in any case and in a
// subfolder.
TEST(ReadTemplate, ViewsAreTheXslMembersInMemberOrder) {
    const Members members = {
        {"manifest.xsf", kManifest},
        {"Views\\View2.XSL", "<xsl:stylesheet>b\xFF</xsl:stylesheet>"},
        {"view1.xslt", "<not-a-view/>"},
        {"view1.xsl", "<xsl:stylesheet>a</xsl:stylesheet>"},
        {"upgrade.xsl", ""},
    };
    const auto r = read(members);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // view1.xslt is left out even though its content parses as XML.
    ASSERT_EQ(view_names(*r), (Lines{"Views\\View2.XSL", "view1.xsl", "upgrade.xsl"}));
    // The byte that is not valid UTF-8 is replaced by a valid UTF-8 sequence, so view text is
    // always valid UTF-8.
    EXPECT_EQ(r->views[0].xsl, "<xsl:stylesheet>b\xEF\xBF\xBD</xsl:stylesheet>");
    EXPECT_EQ(r->views[1].xsl, "<xsl:stylesheet>a</xsl:stylesheet>");
    // An empty .xsl member is still a view, with empty text.
    EXPECT_EQ(r->views[2].xsl, "");
    EXPECT_EQ(r->notes,
              (Lines{summary_members(5), kManifestRead, summary_fields(0, 0), summary_views(3)}));
}

// Table-driven: each case gives the members and the records, notes, solution name and version
// expected from them.
TEST(ReadTemplate, SampleRecordLookUpNamesAndNotes) {
    const std::string sample_bom = "\xEF\xBB\xBF<r><p>a<b>b</b></p></r>";
    // 23 counts the characters after the byte-order mark; the mark itself is not counted.
    const std::string sample_bom_note =
        "Form data was stored in utf-8 and transcoded to UTF-8 for export (23 "
        "character(s)); no character was dropped.";
    struct Case {
        const char* what;
        Members members;
        Lines records;
        Lines notes;
        std::optional<std::string> name;
        std::optional<std::string> version;
    };
    // Names no solution, so the name has to come from the sample; the version still comes from
    // here.
    const std::string manifest_no_name = "<xDocumentClass solutionVersion=\"3.0\"/>";
    // Ill-formed before the root element, so its `name` and version are never used.
    const std::string manifest_broken =
        "<a></b><xDocumentClass name=\"never\" solutionVersion=\"1\"/>";
    // Only sampledata.xml and template.xml are looked for, by the last component of the member
    // name and ignoring case. sampledata.xml is tried first, and if it exists its failure is
    // final. The solution name falls back from the manifest to the sample's processing
    // instruction, while the version comes only from a manifest that parses. When more than one
    // member matches, the first in member order counts.
    const Case cases[] = {
        {"the sample is found by its last name component, in any case",
         {{"manifest.xsf", kManifest}, {"Forms\\SampleData.XML", kSample}},
         {"myFields.amount=12", "myFields.note=", "--"},
         {summary_members(2), kManifestRead, summary_fields(0, 0), summary_views(0), kOneRecord},
         "urn:demo",
         "1.0.0.7"},
        {"a failing sample warns under the looked-for name and template.xml is not tried",
         {{"manifest.xsf", kManifest},
          {"Forms\\SampleData.XML", kBadSample},
          {"template.xml", kSample}},
         {},
         {warning("sampledata.xml", kBadSampleError), summary_members(3), kManifestRead,
          summary_fields(0, 0), summary_views(0)},
         "urn:demo",
         "1.0.0.7"},
        {"without sampledata.xml, template.xml is the record",
         {{"manifest.xsf", kManifest}, {"template.xml", kSample}},
         {"myFields.amount=12", "myFields.note=", "--"},
         {summary_members(2), kManifestRead, summary_fields(0, 0), summary_views(0), kOneRecord},
         "urn:demo",
         "1.0.0.7"},
        {"a failing template.xml warns under its name",
         {{"manifest.xsf", kManifest}, {"template.xml", ""}},
         {},
         {warning("template.xml", "form-data XML has no recoverable leaf values"),
          summary_members(2), kManifestRead, summary_fields(0, 0), summary_views(0)},
         "urn:demo",
         "1.0.0.7"},
        {"no sample member: no records and no note about them",
         {{"manifest.xsf", kManifest},
          {"sampledata.xml.old", kSample},
          {"mysampledata.xml", kSample}},
         {},
         {summary_members(3), kManifestRead, summary_fields(0, 0), summary_views(0)},
         "urn:demo",
         "1.0.0.7"},
        {"without a manifest the sample names the solution, and there is no version",
         {{"sampledata.xml", kSample}},
         {"myFields.amount=12", "myFields.note=", "--"},
         {summary_members(1), kNoManifest, summary_fields(0, 0), summary_views(0), kOneRecord},
         "urn:sample",
         std::nullopt},
        {"a manifest without a name: the sample's name, the manifest's version",
         {{"manifest.xsf", manifest_no_name}, {"sampledata.xml", kSample}},
         {"myFields.amount=12", "myFields.note=", "--"},
         {summary_members(2), kManifestRead, summary_fields(0, 0), summary_views(0), kOneRecord},
         "urn:sample",
         "3.0"},
        {"a manifest that cannot be parsed is passed over without a note of its own",
         {{"manifest.xsf", manifest_broken}, {"sampledata.xml", kSample}},
         {"myFields.amount=12", "myFields.note=", "--"},
         {summary_members(2), kManifestRead, summary_fields(0, 0), summary_views(0), kOneRecord},
         "urn:sample",
         std::nullopt},
        {"a sample without a solution leaves the name absent",
         {{"manifest.xsf", manifest_no_name}, {"sampledata.xml", "<r><a>1</a></r>"}},
         {"r.a=1", "--"},
         {summary_members(2), kManifestRead, summary_fields(0, 0), summary_views(0), kOneRecord},
         std::nullopt,
         "3.0"},
        {"only the sample's transcoding note is kept",
         {{"manifest.xsf", kManifest}, {"sampledata.xml", sample_bom}},
         {"r.p=ab", "--"},
         {sample_bom_note, summary_members(2), kManifestRead, summary_fields(0, 0),
          summary_views(0), kOneRecord},
         "urn:demo",
         "1.0.0.7"},
        {"the first manifest.xsf member counts",
         {{"Forms/MANIFEST.XSF", manifest_no_name},
          {"manifest.xsf", kManifest},
          {"manifest.xsf.bak", kManifest}},
         {},
         {summary_members(3), kManifestRead, summary_fields(0, 0), summary_views(0)},
         std::nullopt,
         "3.0"},
    };
    // Every case also expects no fields (no schema member) and the standard limitations.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read(c.members);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(leaves(*r), c.records);
        EXPECT_EQ(r->notes, c.notes);
        EXPECT_EQ(r->solution_name, c.name);
        EXPECT_EQ(r->solution_version, c.version);
        EXPECT_EQ(r->limitations, kLimitations);
        EXPECT_TRUE(r->fields.empty());
    }
}

// Unlike a bad sample, which only adds a warning, these failures make the whole read return an
// error with a specific kind and text.
TEST(ReadTemplate, FailuresOfTheCabinetAndOfASchemaEndTheReading) {
    struct Case {
        const char* what;
        Bytes bytes;
        ErrorKind kind;
        std::string text;
    };
    // One tiny real member, then five members each declared at 64 MiB (67108864 bytes). Five of
    // those is 320 MiB, over the 268435456-byte (256 MiB) budget, without the test ever storing
    // that much data.
    CabBuilder over_budget = CabBuilder::stored({{"a.xsd", "x"}});
    for (int i = 0; i < 5; ++i)
        over_budget.file("big" + std::to_string(i) + ".xml", 0, 0, 67108864);
    // The last case puts good members around the bad schemas, so no other member's success can
    // hide the schema failure, and its kind is FormXml, not Cabinet.
    const Case cases[] = {
        {"not a cabinet", test::to_bytes("<xml/>"), ErrorKind::Cabinet,
         "not a valid CAB: Not a cabinet file (invalid file signature)"},
        {"no members", CabBuilder{}.bytes(), ErrorKind::Cabinet,
         "CAB archive contains no member files"},
        {"members beyond the budget", over_budget.bytes(), ErrorKind::Unsafe,
         "CAB archive expands beyond the 268435456 byte safety budget"},
        {"one failing schema among good members",
         CabBuilder::mszip({{"manifest.xsf", kManifest},
                            {"a.xsd", schema("<xsd:element name=\"a\" type=\"t\"/>")},
                            {"b.xsd", schema("<xsd:element name=\"b\">")},
                            {"c.xsd", "<xsd:schema><xsd:element name=\"c\"></xsd:schema>"},
                            {"view1.xsl", "<x/>"},
                            {"sampledata.xml", kSample}})
             .bytes(),
         ErrorKind::FormXml,
         "XSD parse error: ill-formed document: expected `</xsd:element>`, "
         "but `</xsd:schema>` was found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read_template(c.bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

// Truncating a valid cabinet anywhere, including to zero bytes, must be reported as a cabinet
// error and never reach the member parsers.
TEST(ReadTemplate, EveryPrefixOfAGoodTemplateFailsAsACabinet) {
    const Bytes bytes =
        CabBuilder::mszip({{"manifest.xsf", kManifest},
                           {"myschema.xsd", schema("<xsd:element name=\"a\" type=\"t\"/>")},
                           {"view1.xsl", "<x/>"},
                           {"sampledata.xml", kSample}})
            .bytes();
    // Confirms the full bytes read, so each failure below comes from the truncation alone.
    ASSERT_TRUE(read_template(bytes).has_value());
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        SCOPED_TRACE(n);
        const auto r = read_template(std::span(bytes).first(n));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Cabinet);
    }
}

// The size budget for field definitions is shared by all schema files, not granted per file: the
// exact total passes, and one byte less fails while reading the second schema.
TEST(ReadTemplate, SchemasShareOneBudgetForTheirDefinitions) {
    const Members members = {
        {"a.xsd", schema("<xsd:element name=\"a\" type=\"t\"/>")},
        {"b.xsd", schema("<xsd:element name=\"b\" type=\"t\"/><xsd:element name=\"c\"/>")},
    };
    const Bytes bytes = CabBuilder::stored(members).bytes();
    const auto all = read_template(bytes);
    ASSERT_TRUE(all.has_value()) << all.error().display();
    std::uint64_t total = 0;
    for (const auto& f : all->fields) total += field_definition_bytes(f);
    // Each field costs its struct size plus the bytes of name, type and path: a|t|a is 3, b|t|b is
    // 3, and c|unknown|c is 1 + 7 + 1 = 9, since an element with no type is recorded as "unknown".
    EXPECT_EQ(total, 3 * sizeof(FieldDefinition) + 3 + 3 + 9);

    // Same bytes with the budget set to exactly what the fields need.
    const auto exact = detail::read_template(bytes, total);
    ASSERT_TRUE(exact.has_value()) << exact.error().display();
    EXPECT_EQ(catalogue(*exact), (Lines{"a|t|a", "b|t|b", "c|unknown|c"}));
    const auto over = detail::read_template(bytes, total - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), ErrorKind::FormXml);
    EXPECT_EQ(over.error().text(),
              "XSD parse error: schema field definitions expand beyond a safe size");
}

// Checks the reader against a cabinet made by the external gcab tool, skipping when that tool is
// not installed.
TEST(ReadTemplate, ReadsACabinetWrittenByGcab) {
    if (!test::have_program("gcab")) GTEST_SKIP() << "gcab is not installed";
    test::TempDir dir;
    const Members members = {
        {"manifest.xsf", kManifest},
        {"myschema.xsd",
         schema("<xsd:element name=\"myFields\"><xsd:complexType><xsd:sequence>"
                "<xsd:element name=\"amount\" type=\"xsd:decimal\"/><xsd:element name=\"note\"/>"
                "</xsd:sequence></xsd:complexType></xsd:element>")},
        {"view1.xsl", "<xsl:stylesheet version=\"1.0\"/>"},
        {"sampledata.xml", kSample},
    };
    // Writes each member into the temporary directory and collects the quoted names for the
    // command line.
    std::string files;
    for (const auto& [name, data] : members) {
        test::write_file(dir / name, data);
        files.append(" ").append(test::shell_quote(name));
    }
    // `-c` creates the archive and `-z` compresses it, so this exercises compressed data written
    // by an independent tool.
    const auto made = test::run_command("cd " + test::shell_quote(dir.path().string()) +
                                        " && gcab -c -z out.xsn" + files);
    ASSERT_EQ(made.status, 0);
    const std::string cabinet = test::read_file(dir / "out.xsn");
    const auto r = read_template(test::to_bytes(cabinet));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The `note` element has no type, so it is catalogued as "unknown".
    EXPECT_EQ(catalogue(*r),
              (Lines{"amount|xsd:decimal|myFields.amount", "note|unknown|myFields.note"}));
    EXPECT_EQ(view_names(*r), Lines{"view1.xsl"});
    EXPECT_EQ(leaves(*r), (Lines{"myFields.amount=12", "myFields.note=", "--"}));
    EXPECT_EQ(r->notes, (Lines{summary_members(4), kManifestRead, summary_fields(2, 1),
                               summary_views(1), kOneRecord}));
    EXPECT_EQ(r->solution_name, "urn:demo");
    EXPECT_EQ(r->solution_version, "1.0.0.7");
}

// Reads the checked-in sample template and compares its view and record with the source files it
// was built from.
TEST(ReadTemplate, TheBundledSampleTemplate) {
    const std::filesystem::path& samples = test::kSamples;
    const std::string bytes = test::read_file(test::kSampleTemplate);
    const auto r = read_template(test::to_bytes(bytes));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->solution_name,
              "urn:schemas-microsoft-com:office:infopath:ExpenseClaim:-myXSD-2024-01-08T10-15-00");
    EXPECT_EQ(r->solution_version, "1.0.0.12");
    EXPECT_FALSE(r->fields.empty());
    ASSERT_EQ(view_names(*r), Lines{"view1.xsl"});
    EXPECT_EQ(r->views[0].xsl, test::read_file(samples / "template-src/expense-claim/view1.xsl"));
    const auto sample =
        read_form_data(test::read_file(samples / "template-src/expense-claim/sampledata.xml"));
    ASSERT_TRUE(sample.has_value());
    // The template's record must equal what the form-data reader gets from the source
    // sampledata.xml.
    EXPECT_EQ(r->records, sample->records);
    EXPECT_EQ(r->notes.front(), summary_members(5));
    EXPECT_EQ(r->notes.back(), kOneRecord);
}

// What the independent oracle (cabextract and regular expressions) reads from one template.
struct OracleView {
    // Absent when the oracle prints "-", as for every optional field here.
    std::optional<std::string> name;
    std::optional<std::string> version;
    Lines views;
    // Set when the oracle found a sample record; only its presence is checked.
    std::optional<std::string> sample;
    // The solution name from the sample, used when the manifest gives none.
    std::optional<std::string> sample_solution;
    // Set when the oracle itself could not read the template; such a template fails the test
    // before the reader is checked.
    std::optional<std::string> error;
};

// Turns an oracle hex field back into bytes two digits at a time; "-" means absent. An odd
// trailing digit is dropped because the loop needs a full pair.
std::optional<std::string> unhex(std::string_view field) {
    if (field == "-") return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i + 1 < field.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(field.substr(i, 2)), nullptr, 16)));
    return out;
}

// Runs the Python oracle once over all templates and parses its output into one `OracleView` per
// template, in argument order.
std::vector<OracleView> run_oracle(const std::vector<std::filesystem::path>& templates) {
    std::vector<std::string> args;
    for (const auto& t : templates) args.push_back(t.string());
    const auto result = test::run_oracle("template_oracle.py", args, test::PythonErrors::Apart);
    EXPECT_EQ(result.status, 0);
    std::vector<OracleView> views;
    std::size_t at = 0;
    // One "KEY value" line per fact; the last line may lack a newline, and `find` returning npos
    // then ends the line at the end of the output.
    while (at < result.out.size()) {
        std::size_t end = result.out.find('\n', at);
        if (end == std::string::npos) end = result.out.size();
        const std::string_view line(result.out.data() + at, end - at);
        at = end + 1;
        const std::size_t space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        // A line with no space is a bare key with an empty value.
        const std::string_view value =
            space == std::string_view::npos ? "" : line.substr(space + 1);
        // FILE starts the next template's view, and every later key fills that view; unknown keys
        // are ignored.
        if (key == "FILE") views.emplace_back();
        else if (key == "NAME") views.back().name = unhex(value);
        else if (key == "VERSION") views.back().version = unhex(value);
        else if (key == "VIEW") views.back().views.push_back(*unhex(value));
        else if (key == "SAMPLE") views.back().sample = unhex(value);
        else if (key == "SOLUTION") views.back().sample_solution = unhex(value);
        else if (key == "ERROR") views.back().error = unhex(value);
    }
    return views;
}

// Checks each template in the real-data corpus against the oracle's independent reading. It is
// skipped when the corpus or cabextract is unavailable.
TEST(ReadTemplate, EveryRealTemplateRecovers) {
    QM_REQUIRE_REAL_DATA(real);
    if (!test::have_program("cabextract")) GTEST_SKIP() << "cabextract is not installed";
    const auto templates = test::files_below(real, {".xsn", ".xtp"});
    // Guards against a corpus that is missing files and so would pass with fewer checks.
    ASSERT_GE(templates.size(), 24u);
    const auto oracle = run_oracle(templates);
    // One oracle view per template, so index `i` lines them up.
    ASSERT_EQ(oracle.size(), templates.size());
    for (std::size_t i = 0; i < templates.size(); ++i) {
        SCOPED_TRACE(templates[i].string());
        const OracleView& expected = oracle[i];
        ASSERT_FALSE(expected.error) << *expected.error;
        const std::string bytes = test::read_file(templates[i]);
        const auto r = read_template(test::to_bytes(bytes));
        ASSERT_TRUE(r.has_value()) << r.error().display();

        // The reader must use the same name fallback the oracle applies: manifest first, then the
        // sample.
        EXPECT_EQ(r->solution_name, expected.name ? expected.name : expected.sample_solution);
        EXPECT_EQ(r->solution_version, expected.version);
        // Every real template in the corpus is expected to carry a manifest version.
        ASSERT_TRUE(r->solution_version.has_value());
        // The template part's schema declares only its empty myFields group, so it has no field to
        // give.
        const bool no_fields = templates[i].filename() == "PeoplesBankHeader.xtp";
        EXPECT_EQ(r->fields.empty(), no_fields);
        if (no_fields) {
            EXPECT_NE(std::find(r->notes.begin(), r->notes.end(), summary_fields(0, 1)),
                      r->notes.end());
        }
        // Strictly increasing paths prove the catalogue is both sorted and free of duplicates.
        for (std::size_t f = 1; f < r->fields.size(); ++f)
            EXPECT_LT(r->fields[f - 1].path, r->fields[f].path);

        // Sorted before comparing, because the reader gives member order and the comparison is
        // made against a sorted list.
        Lines views = view_names(*r);
        std::sort(views.begin(), views.end());
        EXPECT_EQ(views, expected.views);
        EXPECT_FALSE(r->views.empty());
        for (const auto& v : r->views) EXPECT_FALSE(v.xsl.empty()) << v.name;

        // Every real template is expected to bundle a sample, read as exactly one record with no
        // integrity warning.
        ASSERT_TRUE(expected.sample.has_value());
        EXPECT_EQ(r->records.size(), 1u);
        for (const auto& note : r->notes)
            EXPECT_FALSE(note.starts_with("INTEGRITY WARNING")) << note;
        EXPECT_EQ(r->notes.back(), kOneRecord);
        EXPECT_EQ(r->limitations, kLimitations);
    }
}

// Spot-checks three corpus files by path for their exact solution name, version and member count.
TEST(ReadTemplate, RealTemplatesByName) {
    QM_REQUIRE_REAL_DATA(real);
    struct Case {
        const char* path;
        const char* name;
        const char* version;
        std::size_t members;
    };
    const Case cases[] = {
        {"Apress__office-2003-programming/Chapter05/Code/EventIssues/InfoPathForms/TaskForm.xsn",
         "urn:schemas-microsoft-com:office:infopath:TaskForm:-myXSD-2004-07-12T03-02-23",
         "1.0.0.11", 7},
        {"Apress__office-2010-workflow/WF_Chapter10/LunchOrderTask.xsn",
         "urn:schemas-microsoft-com:office:infopath:list:-AutoGen-2010-03-22T05:27:51:642Z",
         "1.0.0.6", 17},
        {"Apress__pro-sp-solution-dev/1-59059-808-3/Chapter13/LoanApplication/"
         "PeoplesBankHeader.xtp",
         "urn:schemas-microsoft-com:office:infopath:PeoplesBankHeader:-myXSD-2006-12-26T17-51-55",
         "1.0.0.1", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string bytes = test::read_file(real / c.path);
        const auto r = read_template(test::to_bytes(bytes));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->solution_name, c.name);
        EXPECT_EQ(r->solution_version, c.version);
        ASSERT_FALSE(r->notes.empty());
        // The first note carries the CAB member count, which checks that every member was listed.
        EXPECT_EQ(r->notes[0], summary_members(c.members));
    }
}

}  // namespace
}  // namespace qm

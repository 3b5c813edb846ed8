/*
 * Tests read_manifest, which takes the name and solutionVersion attributes, as written, from the
 * first xDocumentClass element in manifest bytes. Tests read_xsd_fields, which turns schema
 * element declarations into definitions whose path joins the names of enclosing named declarations
 * with dots. Both readers report XML faults as ErrorKind::FormXml with a reader-specific prefix.
 * The schema reader also enforces a nesting depth, kMaxSchemaDepth, and a byte budget on the
 * definitions it builds. Prefix sweeps check that truncated input ends in a result or a FormXml
 * error. An optional test reads a real extracted template folder.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "read/manifest.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

using Lines = std::vector<std::string>;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    // Views the text's bytes without copying, so the span is valid only while the text lives;
    // every caller here passes it straight into a reader call.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Lines catalogue(const std::vector<FieldDefinition>& fields) {
    Lines lines;
    for (const auto& f : fields) lines.push_back(f.name + "|" + f.type + "|" + f.path);
    return lines;
}

// Wraps each test body in a schema root; the expected paths show that the root adds no path part.
const std::string kSchemaOpen = "<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
const std::string kSchemaClose = "</xsd:schema>";

TEST(ReadManifest, TakesNameAndSolutionVersionRawFromTheFirstDocumentClass) {
    struct Case {
        const char* what;
        std::string xml;
        std::optional<std::string> name;
        std::optional<std::string> version;
    };
    // Values come back raw, so &amp; stays unresolved, and a missing attribute is nullopt while an
    // empty one is an empty string. The element is matched case-sensitively by its local name,
    // with or without a prefix. Only the first match is read, and a fault after it is not
    // reported. For attributes, a later prefixed name replaces an earlier one, but an exact repeat
    // keeps the first. Empty input succeeds with both values absent.
    const Case cases[] = {
        {"prefixed root, references left unresolved",
         "<?xml version=\"1.0\"?><xsf:xDocumentClass xmlns:xsf=\"urn:x\" productVersion=\"12.0.0\" "
         "solutionVersion=\"1.0.0.68\" name=\"urn:a &amp; b\"><xsf:views/></xsf:xDocumentClass>",
         "urn:a &amp; b", "1.0.0.68"},
        {"no prefix, empty-element tag, single quotes",
         "<xDocumentClass name='n' solutionVersion='2'/>", "n", "2"},
        {"deeper in the document", "<root><!-- c --><x:xDocumentClass name=\"deep\"/></root>",
         "deep", std::nullopt},
        {"no document class", "<xsf:solution name=\"n\" solutionVersion=\"1\"/>", std::nullopt,
         std::nullopt},
        {"the element name is case-sensitive", "<xdocumentclass name=\"n\"/>", std::nullopt,
         std::nullopt},
        {"only the first document class counts",
         "<r><xDocumentClass name=\"a\"/><xDocumentClass name=\"b\" "
         "solutionVersion=\"9\"/></r>",
         "a", std::nullopt},
        {"attributes count by what follows the last colon, a later one replacing",
         "<xDocumentClass a:b:name=\"first\" solutionVersion=\"1\" "
         "x:name=\"second\" y:solutionVersion=\"2\"/>",
         "second", "2"},
        {"a malformed attribute is passed over",
         "<xDocumentClass bogus name=\"n\" odd=unquoted solutionVersion=\"3\"/>", "n", "3"},
        {"a repeated name is passed over, the first kept",
         "<xDocumentClass name=\"one\" name=\"two\"/>", "one", std::nullopt},
        {"empty values are present", "<xDocumentClass name=\"\" solutionVersion=\"\"/>", "", ""},
        {"invalid UTF-8 becomes U+FFFD",
         "<xDocumentClass name=\"a\xFF"
         "b\"/>",
         "a\xEF\xBF\xBD"
         "b",
         std::nullopt},
        {"a fault after the element goes unnoticed", "<xDocumentClass name=\"n\"></wrong>", "n",
         std::nullopt},
        {"an empty member", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read_manifest(bytes_of(c.xml));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->name, c.name);
        EXPECT_EQ(r->solution_version, c.version);
    }
}

TEST(ReadManifest, FaultsBeforeTheDocumentClassFailWithTheReadersText) {
    struct Case {
        const char* what;
        std::string xml;
        std::string text;
    };
    // A fault met before the document class fails the whole read. The text after the manifest.xsf
    // prefix is the XML reader's own message, passed through verbatim, so these strings track that
    // library's wording.
    const Case cases[] = {
        {"mismatched end tag", "<a><b></a><xDocumentClass name=\"n\"/>",
         "manifest.xsf parse error: ill-formed document: expected `</b>`, but `</a>` was found"},
        {"unclosed comment", "<!-- never closed",
         "manifest.xsf parse error: syntax error: comment not closed: "
         "`-->` not found before end of input"},
        {"declaration without version first",
         "<?xml encoding=\"utf-8\"?><xDocumentClass name=\"n\"/>",
         "manifest.xsf parse error: ill-formed document: an XML declaration must start with "
         "`version` attribute, but in starts with `encoding`"},
        {"unclosed tag", "<xDocumentClass name=\"n\"",
         "manifest.xsf parse error: syntax error: tag not closed: "
         "`>` not found before end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read_manifest(bytes_of(c.xml));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::FormXml);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(ReadXsdFields, NamedDeclarationsGiveDottedPaths) {
    struct Case {
        const char* what;
        std::string body;
        Lines fields;
    };
    // An untyped named parent with content only extends the path. A typed declaration with content
    // is both a field and a path part. An empty untyped declaration is a field of type unknown.
    // References, attribute declarations and groups give nothing, and a named complexType adds no
    // path part, which is why inner sits at the top. In the last case after closes back to r.after
    // once g has closed. Types stay raw, prefixes and entity references included.
    const Case cases[] = {
        {"a named parent without type is a path part only",
         "<xsd:element name=\"myFields\"><xsd:complexType><xsd:sequence>"
         "<xsd:element name=\"amount\" type=\"xsd:string\"></xsd:element>"
         "</xsd:sequence></xsd:complexType></xsd:element>",
         {"amount|xsd:string|myFields.amount"}},
        {"an empty-element declaration without type is unknown",
         "<xsd:element name=\"note\"/>",
         {"note|unknown|note"}},
        {"a reference with content pushes nothing",
         "<xsd:element name=\"g\"><xsd:sequence><xsd:element name=\"a\" type=\"t\"/>"
         "<xsd:element ref=\"my:x\"><xsd:annotation/></xsd:element>"
         "<xsd:element name=\"b\" type=\"t\"/></xsd:sequence></xsd:element>",
         {"a|t|g.a", "b|t|g.b"}},
        {"empty references, attributes, types and groups give nothing",
         "<xsd:element ref=\"my:a\"/><xsd:attribute name=\"id\" "
         "type=\"xsd:string\"/><xsd:complexType name=\"T\"><xsd:sequence><xsd:element "
         "name=\"inner\" type=\"xsd:int\"/></xsd:sequence></xsd:complexType><xsd:group "
         "name=\"G\"/>",
         {"inner|xsd:int|inner"}},
        {"a typed declaration with content is a field and a path part",
         "<xsd:element name=\"p\" type=\"my:T\"><xsd:annotation><xsd:element "
         "name=\"c\"/></xsd:annotation></xsd:element>",
         {"p|my:T|p", "c|unknown|p.c"}},
        {"the same name twice at one level gives two fields",
         "<xsd:element name=\"a\" type=\"x\"/><xsd:element name=\"a\" type=\"y\"/>",
         {"a|x|a", "a|y|a"}},
        {"types are raw, prefix and references kept",
         "<element name=\"v\" type=\"my:a&amp;b\"/>",
         {"v|my:a&amp;b|v"}},
        {"any prefix or none; names case-sensitive",
         "<xs:element name=\"a\" type=\"t\"/><element name=\"b\" "
         "type=\"t\"/><xsd:Element name=\"c\" type=\"t\"/>",
         {"a|t|a", "b|t|b"}},
        {"attributes by their last colon part, later ones replacing, bad ones passed over",
         "<xsd:element x:name=\"first\" y:z:name=\"second\" bogus type=\"t1\" type=\"t2\"/>",
         {"second|t1|second"}},
        {"names as written, invalid UTF-8 as U+FFFD",
         "<xsd:element name=\" a.b\xC3\" type=\"t\"/>",
         {" a.b\xEF\xBF\xBD|t| a.b\xEF\xBF\xBD"}},
        {"nested named declarations build the path",
         "<xsd:element name=\"r\"><xsd:complexType><xsd:sequence><xsd:element "
         "name=\"g\"><xsd:complexType><xsd:element name=\"leaf\" "
         "type=\"xsd:date\"/></xsd:complexType></xsd:element><xsd:element name=\"after\" "
         "type=\"xsd:int\"/></xsd:sequence></xsd:complexType></xsd:element>",
         {"leaf|xsd:date|r.g.leaf", "after|xsd:int|r.after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each body is wrapped so its declarations sit under the schema root.
        const std::string xsd = kSchemaOpen + c.body + kSchemaClose;
        const auto r = read_xsd_fields(bytes_of(xsd));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(catalogue(*r), c.fields);
    }
}

TEST(ReadXsdFields, AnyReaderFaultFailsTheWholeSchema) {
    struct Case {
        const char* what;
        std::string xml;
        std::string text;
    };
    // Any fault fails the whole schema with the XSD parse error prefix, even after good fields
    // have been read, as the first case shows.
    const Case cases[] = {
        {"mismatched end tag after good fields",
         kSchemaOpen + "<xsd:element name=\"a\" type=\"t\"/><xsd:element name=\"b\"></xsd:schema>",
         "XSD parse error: ill-formed document: expected `</xsd:element>`, "
         "but `</xsd:schema>` was found"},
        {"end tag with nothing open", "</xsd:schema>",
         "XSD parse error: ill-formed document: close tag `</xsd:schema>` "
         "does not match any open tag"},
        {"unclosed CDATA", kSchemaOpen + "<![CDATA[x",
         "XSD parse error: syntax error: CDATA not closed: `]]>` not found before end of input"},
        {"unknown version", "<?xml version=\"2.0\"?>" + kSchemaOpen + kSchemaClose,
         "XSD parse error: ill-formed document: unknown XML version: "
         "either 1.0 or 1.1 is expected"},
        {"unclosed reference in text", kSchemaOpen + "a &amp b",
         "XSD parse error: ill-formed document: entity or character reference not closed: "
         "`;` not found before end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read_xsd_fields(bytes_of(c.xml));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::FormXml);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(ReadXsdFields, UnclosedElementsAtTheEndAreNotAFault) {
    // Unlike a mismatched end tag, elements still open at the end are tolerated: a never closes,
    // yet b still gets the path a.b.
    const std::string xsd =
        kSchemaOpen + "<xsd:element name=\"a\"><xsd:element name=\"b\" type=\"t\"/>";
    const auto r = read_xsd_fields(bytes_of(xsd));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(catalogue(*r), Lines{"b|t|a.b"});
}

// Nested named declarations, `open` elements deep in all, with one typed leaf innermost.
std::string nested_schema(std::size_t open) {
    // For open = 2 this builds two nested n declarations around the leaf, giving the path
    // n.n.leaf. No schema root is added, because the reader accepts bare elements.
    std::string xsd;
    for (std::size_t i = 0; i < open; ++i) xsd += "<element name=\"n\">";
    xsd += "<element name=\"leaf\" type=\"t\"/>";
    for (std::size_t i = 0; i < open; ++i) xsd += "</element>";
    return xsd;
}

TEST(ReadXsdFields, NestingIsBounded) {
    const std::string deepest = nested_schema(kMaxSchemaDepth);
    const auto ok = read_xsd_fields(bytes_of(deepest));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    ASSERT_EQ(ok->size(), 1u);
    // Each n. adds 2 bytes and leaf adds 4, so at the deepest allowed nesting the path has
    // kMaxSchemaDepth * 2 + 4 bytes.
    EXPECT_EQ(ok->front().path.size(), kMaxSchemaDepth * 2 + 4);

    // One more level than kMaxSchemaDepth is refused with the depth error rather than truncated.
    const std::string too_deep = nested_schema(kMaxSchemaDepth + 1);
    const auto r = read_xsd_fields(bytes_of(too_deep));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::FormXml);
    EXPECT_EQ(r.error().text(), "XSD parse error: schema elements are nested beyond a safe depth");

    // Every element counts, not only declarations; closed elements give their depth back.
    std::string other;
    // kMaxSchemaDepth plain <a> elements plus one <b> fail even without declarations. Many closed
    // siblings pass because each close gives its level back.
    for (std::size_t i = 0; i < kMaxSchemaDepth; ++i) other += "<a>";
    other += "<b>";
    EXPECT_FALSE(read_xsd_fields(bytes_of(other)).has_value());
    std::string siblings;
    for (std::size_t i = 0; i < kMaxSchemaDepth + 10; ++i) siblings += "<a></a>";
    EXPECT_TRUE(read_xsd_fields(bytes_of(siblings)).has_value());
}

// Sums field_definition_bytes over every definition, giving the figure the size budget is checked
// against.
std::uint64_t total_bytes(const std::vector<FieldDefinition>& fields) {
    std::uint64_t total = 0;
    for (const auto& f : fields) total += field_definition_bytes(f);
    return total;
}

TEST(ReadXsdFields, DefinitionsAreBoundedInSize) {
    const std::string xsd =
        kSchemaOpen +
        "<xsd:element name=\"group\"><xsd:element name=\"a\" type=\"xsd:string\"/>"
        "<xsd:element name=\"b\"/></xsd:element>" +
        kSchemaClose;
    const auto all = read_xsd_fields(bytes_of(xsd));
    ASSERT_TRUE(all.has_value()) << all.error().display();
    const std::uint64_t total = total_bytes(*all);
    // Each definition costs sizeof(FieldDefinition) plus the bytes of its name, type and path.
    // Here a, xsd:string and group.a give 1 + 10 + 7, and b, unknown and group.b give 1 + 7 + 7.
    EXPECT_EQ(total, 2 * sizeof(FieldDefinition) + (1 + 10 + 7) + (1 + 7 + 7));

    // detail::read_xsd_fields takes the budget explicitly. A budget equal to the total passes and
    // yields the same definitions, while one byte less fails, so the limit is inclusive.
    const auto exact = detail::read_xsd_fields(bytes_of(xsd), total);
    ASSERT_TRUE(exact.has_value()) << exact.error().display();
    EXPECT_EQ(*exact, *all);
    const auto over = detail::read_xsd_fields(bytes_of(xsd), total - 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), ErrorKind::FormXml);
    EXPECT_EQ(over.error().text(),
              "XSD parse error: schema field definitions expand beyond a safe size");

    // A long name repeated into every path: 1 MiB of input asking for 300 MiB of paths.
    std::string hostile = "<element name=\"" + std::string(1 << 20, 'n') + "\">";
    // Each of the 300 children carries the 1 MiB parent name in its path, so the budget error must
    // come before all those paths exist.
    for (int i = 0; i < 300; ++i) hostile += "<element name=\"x\"/>";
    const auto r = read_xsd_fields(bytes_of(hostile));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(),
              "XSD parse error: schema field definitions expand beyond a safe size");
}

// Cuts each text at every length from 0 to its full size and runs both readers on each cut. A
// failure must be FormXml and never another kind; each reader also gets the other's document.
TEST(ManifestAndSchemaReaders, EveryPrefixEndsInAResultOrAFormXmlError) {
    const std::string manifest =
        "<?xml version=\"1.0\"?><!-- c --><xsf:xDocumentClass name=\"n &amp; m\" "
        "solutionVersion='1.2'><xsf:views/></xsf:xDocumentClass>";
    const std::string xsd =
        kSchemaOpen +
        "<xsd:element name=\"r\"><xsd:complexType><![CDATA[x]]><xsd:element ref=\"my:a\">"
        "<xsd:annotation/></xsd:element><xsd:element name=\"b\" type=\"t\"/></xsd:complexType>"
        "</xsd:element>" +
        kSchemaClose;
    // Each reader also reads the other's document, since the schema reader accepts any XML and the
    // manifest reader simply finds no document class in the schema.
    for (const std::string* text : {&manifest, &xsd}) {
        for (std::size_t n = 0; n <= text->size(); ++n) {
            SCOPED_TRACE(text->substr(0, n));
            const auto m = read_manifest(bytes_of(std::string_view(*text).substr(0, n)));
            if (!m) {
                EXPECT_EQ(m.error().kind(), ErrorKind::FormXml);
            }
            const auto f = read_xsd_fields(bytes_of(std::string_view(*text).substr(0, n)));
            if (!f) {
                EXPECT_EQ(f.error().kind(), ErrorKind::FormXml);
            }
        }
    }
    // The whole manifest, and every prefix that holds its document class tag, gives both values.
    const std::size_t tag_end = manifest.find("<xsf:views");
    for (std::size_t n = tag_end; n <= manifest.size(); ++n) {
        const auto m = read_manifest(bytes_of(std::string_view(manifest).substr(0, n)));
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->name, "n &amp; m");
        EXPECT_EQ(m->solution_version, "1.2");
    }
}

// Path of an extracted form template folder, relative to the real-data root.
const char* const kExtractedTemplate =
    "Apress__pro-sp-solution-dev/1-59059-808-3/Chapter13/LoanApplication/LoanApplication/InfoPath "
    "Form Template";

TEST(ManifestAndSchemaReaders, ReadTheMembersOfARealTemplate) {
    QM_REQUIRE_REAL_DATA(real);
    // real, introduced by the macro above, is the base folder for the sample files read below.
    const auto folder = real / kExtractedTemplate;
    const std::string manifest = test::read_file(folder / "manifest.xsf");
    const auto info = read_manifest(bytes_of(manifest));
    ASSERT_TRUE(info.has_value()) << info.error().display();
    EXPECT_EQ(
        info->name,
        "urn:schemas-microsoft-com:office:infopath:LoanApplication:-myXSD-2007-01-21T17-56-39");
    // productVersion (12.0.0) sits beside it and is not the solution's version.
    EXPECT_EQ(info->solution_version, "1.0.0.68");

    const std::string schema = test::read_file(folder / "myschema.xsd");
    const auto fields = read_xsd_fields(bytes_of(schema));
    ASSERT_TRUE(fields.has_value()) << fields.error().display();
    // Every path equals its field name, so no enclosing named declaration adds a path part in this
    // schema.
    const Lines expected = {
        "SSN|xsd:string|SSN",           "FirstName|xsd:string|FirstName",
        "LastName|xsd:string|LastName", "Street|xsd:string|Street",
        "City|xsd:string|City",         "State|xsd:string|State",
        "Zip|xsd:string|Zip",           "Income|xsd:double|Income",
        "LoanAmt|xsd:double|LoanAmt",
    };
    EXPECT_EQ(catalogue(*fields), expected);

    // The other members are not schemas, but the reader takes any XML: the views parse cleanly.
    for (const char* name : {"view1.xsl", "upgrade.xsl", "template.xml", "sampledata.xml"}) {
        SCOPED_TRACE(name);
        const std::string member = test::read_file(folder / name);
        // Only a successful read is checked here; the fields these members yield are not asserted.
        EXPECT_TRUE(read_xsd_fields(bytes_of(member)).has_value());
    }
}

}  // namespace
}  // namespace qm

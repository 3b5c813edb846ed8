/*
 * Checks parse_form_data, which decodes a form file and flattens its XML into one record of
 * "path=value" leaves, together with notes and the solution name and version. Any bad, truncated,
 * too deep or too large document gives a single typed error instead. leaf_lines and leaves render
 * records for comparison, and detail::parse_form_data takes an explicit byte budget so the size
 * cap can be tested with small numbers. The second half compares results with a Python xml.etree
 * script: run_oracle parses its hex-coded output and normalised adjusts our values to what an XML
 * processor reports. Inputs for that comparison are the sample folder's files, re-encoded copies
 * of them, and documents made by DocumentMaker.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "read/encoding.hpp"
#include "read/formdata.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

using namespace std::string_literals;

// Renders leaves in record order, so one EXPECT_EQ checks both the values and their order.
std::vector<std::string> leaf_lines(const FormRecord& record) {
    std::vector<std::string> lines;
    for (const auto& leaf : record) lines.push_back(leaf.path + "=" + leaf.value);
    return lines;
}

// The leaves of a document that must parse, one "path=value" line each.
std::vector<std::string> leaves(std::string_view doc) {
    const auto r = parse_form_data(doc);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // Returning here keeps the at(0) below from being reached on an error value.
    if (!r) return {};
    EXPECT_EQ(r->records.size(), 1u);
    // Documents given to this helper must yield none of these side lists; only the leaves are
    // returned.
    EXPECT_TRUE(r->fields.empty() && r->views.empty() && r->limitations.empty());
    return leaf_lines(r->records.at(0));
}

using Lines = std::vector<std::string>;

TEST(ParseFormData, FlattensTheTreeIntoLeaves) {
    struct Case {
        const char* what;
        std::string doc;
        Lines leaves;
    };
    // In the repeat case the counter is kept per parent and name: the note between the groups does
    // not reset it, so the second and third group become [2] and [3], while the group under x
    // starts again without a suffix. Attribute leaves come after all element leaves and drop
    // namespace declarations and the xsi prefix. They keep only the part after the first colon,
    // which is why a:b:c gives @b:c.
    const Case cases[] = {
        {"containers give no leaf",
         "<root><a>1</a><group><b>2</b><c>3</c></group><d/></root>",
         {"root.a=1", "root.group.b=2", "root.group.c=3", "root.d="}},
        {"repeat suffixes count per parent and name",
         "<r><group><v>1</v></group><note>n</note><group><v>2</v></group><group><v>3</v></group>"
         "<x><group>4</group></x></r>",
         {"r.group.v=1", "r.note=n", "r.group[2].v=2", "r.group[3].v=3", "r.x.group=4"}},
        {"values are trimmed of Unicode white space",
         "<r><a> \n\t \r\n</a><b>  x  </b><c>\xC2\xA0y z\xE3\x80\x80</c><e></e></r>",
         {"r.a=", "r.b=x", "r.c=y z", "r.e="}},
        {"mixed content keeps its whole visible text",
         "<r><p>Hello <b>World</b>!</p></r>",
         {"r.p=Hello World!"}},
        {"white space between children is not mixed content",
         "<r>\n  <a>1</a>\n  <b>2</b>\n</r>",
         {"r.a=1", "r.b=2"}},
        {"mixed text keeps its inner white space as written",
         "<r><p> a\r\n<i> b </i>\tc </p></r>",
         {"r.p=a\r\n b \tc"}},
        {"references in character data",
         "<r><a>a &amp; b</a><b>&#x41;&#65;&lt;&gt;&quot;&apos;</b></r>",
         {"r.a=a & b", "r.b=AA<>\"'"}},
        {"a reference alone makes mixed content", "<r><p><b>x</b>&#65;</p></r>", {"r.p=xA"}},
        {"a blank character reference is white space", "<r><p><b>x</b>&#32;</p></r>", {"r.p.b=x"}},
        {"CDATA is text as written",
         "<r><a><![CDATA[ a &amp; <b> ]]></a></r>",
         {"r.a=a &amp; <b>"}},
        {"comments and instructions inside text are dropped",
         "<r><a>x<!-- c -->y<?pi z?></a></r>",
         {"r.a=xy"}},
        {"text outside the root is dropped", "lead<r><a>1</a></r>trail &amp; more", {"r.a=1"}},
        {"attribute leaves follow every element leaf",
         "<my:r xmlns=\"u\" xmlns:my=\"m\" my:id=\"7\" xsi:nil=\"true\"><my:a "
         "k=\"&lt;\">1</my:a><b>2</b></my:r>",
         {"r.a=1", "r.b=2", "r@id=7", "r.a@k=<"}},
        {"prefixes are dropped, so two attributes may share a path",
         "<r my:id='1' other:id='2' a:b:c='3'/>",
         {"r=", "r@id=1", "r@id=2", "r@b:c=3"}},
        {"attribute values are kept as written", "<r a=' x\t\r\ny '/>", {"r=", "r@a= x\t\r\ny "}},
        {"xsi is skipped only as a prefix",
         "<r xsi='1' xsix:a='2' xmlnsfoo='3'/>",
         {"r=", "r@xsi=1", "r@a=2", "r@xmlnsfoo=3"}},
        {"several top-level elements share one record",
         "<r><a>1</a></r><r><a>2</a></r><s>3</s>",
         {"r.a=1", "r.a=2", "s=3"}},
        {"a top-level leaf", "<only> v </only>", {"only=v"}},
        {"a local name with a dot", "<r><x.y>1</x.y></r>", {"r.x.y=1"}},
        {"empty-element children are leaves",
         "<r><e/><e a='1'/></r>",
         {"r.e=", "r.e[2]=", "r.e[2]@a=1"}},
        {"an element holding only an empty child is a container", "<r><g><e/></g></r>", {"r.g.e="}},
        {"end tags may carry blanks", "<r><a>1</a  ></r\n>", {"r.a=1"}},
    };
    // Vector equality covers the count, the content and the order of the leaves.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(leaves(c.doc), c.leaves);
    }
}

// The name and version come from the first instruction with the solution target, possibly after
// blanks, placed before the root's start tag. Only double-quoted values are read, and they are
// kept raw, so a&amp;b stays escaped. The mixed note counts each mixed element, so p and the
// nested i give 2. The transcoding note appears for any marked or non-UTF-8 input and counts
// decoded characters, the declaration included: 45 for the declaration, 3 for <r>, 1 for the byte
// 0x80 and 4 for </r> make 53. The marked case counts the 8 characters after the mark.
TEST(ParseFormData, NotesAndSolution) {
    struct Case {
        const char* what;
        std::string doc;
        Lines notes;
        // An empty optional means the attribute was not found, unlike the empty string in the "an
        // empty name" case.
        std::optional<std::string> name, version;
    };
    const std::string mixed_note =
        "Reconstructed the full visible text of 2 rich-text / mixed-content field(s) by "
        "concatenating every inline text node in document order \xE2\x80\x94 surrounding words "
        "around inline formatting are preserved, not discarded.";
    const Case cases[] = {
        {"plain utf-8 gets no note",
         "<?mso-infoPathSolution name=\"urn:a\" solutionVersion=\"1.0.0.2\"?><r>1</r>",
         {},
         "urn:a",
         "1.0.0.2"},
        {"leading blanks before the target",
         "<?xml version=\"1.0\"?><?mso-application x?><? \tmso-infoPathSolution "
         "solutionVersion=\"2\" name=\"a&amp;b\"?><r>1</r>",
         {},
         "a&amp;b",
         "2"},
        {"only the first solution instruction counts",
         "<?mso-infoPathSolution name=\"one\"?><?mso-infoPathSolution name=\"two\" "
         "solutionVersion=\"2\"?><r>1</r>",
         {},
         "one",
         std::nullopt},
        {"single quotes are not read",
         "<?mso-infoPathSolution name='x' solutionVersion=\"3\"?><r>1</r>",
         {},
         std::nullopt,
         "3"},
        {"an empty name", "<?mso-infoPathSolution name=\"\"?><r>1</r>", {}, "", std::nullopt},
        {"an instruction after the root's start tag is not read",
         "<r><?mso-infoPathSolution name=\"x\"?>1</r>",
         {},
         std::nullopt,
         std::nullopt},
        {"the target must lead",
         "<?other mso-infoPathSolution name=\"x\"?><r>1</r>",
         {},
         std::nullopt,
         std::nullopt},
        {"nested mixed content counts twice",
         "<r><p>a<i>b<b>c</b>d</i>e</p></r>",
         {mixed_note},
         std::nullopt,
         std::nullopt},
        {"utf-8 with a byte-order mark gets the transcoding note",
         "\xEF\xBB\xBF<r>\xC3\xA9</r>",
         {"Form data was stored in utf-8 and transcoded to UTF-8 for export (8 "
          "character(s)); no character was dropped."},
         std::nullopt,
         std::nullopt},
        {"windows-1252",
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80</r>",
         {"Form data was stored in windows-1252 and transcoded to UTF-8 for export (53 "
          "character(s)); no character was dropped."},
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = parse_form_data(c.doc);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(r->notes, c.notes);
        EXPECT_EQ(r->solution_name, c.name);
        EXPECT_EQ(r->solution_version, c.version);
    }
}

// The value is the text after name=" up to the next double quote, taken from the first place the
// name occurs. A blank around "=" or a missing closing quote gives no value.
TEST(PiAttributeValue, FindsTheFirstDoubleQuotedValue) {
    EXPECT_EQ(pi_attribute_value("x name=\"a\" name=\"b\"", "name"), "a");
    EXPECT_EQ(pi_attribute_value("x solutionName=\"a\"", "name"),
              std::nullopt);                                       // case-sensitive: "Name"
    EXPECT_EQ(pi_attribute_value("x myname=\"a\"", "name"), "a");  // found anywhere
    EXPECT_EQ(pi_attribute_value("x name = \"a\"", "name"), std::nullopt);
    EXPECT_EQ(pi_attribute_value("x name=\"a", "name"), std::nullopt);
}

// Errors from the XML reader keep its own wording behind a prefix naming the stage. Attribute
// positions count from the start of the document: in "attribute name twice" the first my:id starts
// at byte 6 and the second at 22, after "my:id='1' b='2' ". Only documents with no leaf at all
// give Unsafe. For a cut-short file the byte is its length in the file's own encoding: the UTF-16
// case is 2 mark bytes plus 6 units of 2 bytes, so 14, and the windows-1252 case ends at 52
// although its last byte decodes to three. An element whose start tag is itself cut off is not yet
// open, so "<r><a>1</a><b" names r.
TEST(ParseFormData, BadDocumentsGiveOneErrorWithTheFixedText) {
    struct Case {
        const char* what;
        std::string doc;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"decoding fails", "<r>\xFF</r>", ErrorKind::FormXml,
         "form-data XML is not valid utf-8: invalid utf-8 sequence of 1 bytes from index "
         "3. The record was NOT dropped silently; if it is legacy-encoded, re-save it with "
         "a correct encoding declaration or BOM."},
        {"mismatched end tag", "<r><a>1</b></r>", ErrorKind::FormXml,
         "form-data XML parse error: ill-formed document: expected `</a>`, but `</b>` was found"},
        {"end tag without an open element", "<r>1</r></r>", ErrorKind::FormXml,
         "form-data XML parse error: ill-formed document: close tag "
         "`</r>` does not match any open tag"},
        {"unclosed comment", "<r>1</r><!-- x", ErrorKind::FormXml,
         "form-data XML parse error: syntax error: comment not closed: "
         "`-->` not found before end of input"},
        {"unclosed tag after the root", "<r>1</r><s", ErrorKind::FormXml,
         "form-data XML parse error: syntax error: tag not closed: "
         "`>` not found before end of input"},
        {"unclosed attribute value before the root opens", "<r a='1", ErrorKind::FormXml,
         "form-data XML parse error: syntax error: attribute value not closed: "
         "`'` not found before end of input"},
        {"unknown markup", "<r><!x></r>", ErrorKind::FormXml,
         "form-data XML parse error: syntax error: unknown or missed symbol in markup"},
        {"declaration without version", "<?xml encoding=\"utf-8\"?><r>1</r>", ErrorKind::FormXml,
         "form-data XML parse error: ill-formed document: an XML declaration must start with "
         "`version` attribute, but in starts with `encoding`"},
        {"reference without ;", "<r>a & b</r>", ErrorKind::FormXml,
         "form-data XML parse error: ill-formed document: entity or character reference not "
         "closed: `;` not found before end of input"},
        {"attribute without =", "<r>\n<a b>1</a></r>", ErrorKind::FormXml,
         "attribute parse error: position 8: attribute key must be "
         "directly followed by `=` or space"},
        {"unquoted attribute value", "<r a=1>1</r>", ErrorKind::FormXml,
         "attribute parse error: position 5: attribute value must be enclosed in `\"` or `'`"},
        {"= without a value", "<r a= >1</r>", ErrorKind::FormXml,
         "attribute parse error: position 6: `=` must be followed by an attribute value"},
        {"attribute name twice", "<r><a my:id='1' b='2' my:id='3'>1</a></r>", ErrorKind::FormXml,
         "attribute parse error: position 22: duplicated attribute, "
         "previous declaration at position 6"},
        {"attribute name twice on an empty tag", "<r x='1' x='1'/>", ErrorKind::FormXml,
         "attribute parse error: position 9: duplicated attribute, "
         "previous declaration at position 3"},
        {"unknown entity in an attribute", "<r a='x&nbsp;'>1</r>", ErrorKind::FormXml,
         "attribute unescape error: at 8..12: unrecognized entity `nbsp`"},
        {"& without ; in an attribute", "<r><a b=\"x & y\"/></r>", ErrorKind::FormXml,
         "attribute unescape error: Error while escaping character at range "
         "11..14: Cannot find ';' after '&'"},
        {"bad character reference in an attribute", "<r a='&#xD800;'>1</r>", ErrorKind::FormXml,
         "attribute unescape error: invalid character reference: `55296` is not a valid codepoint"},
        {"upper-case X in character data", "<r>&#X41;</r>", ErrorKind::FormXml,
         "character reference error: invalid character reference: invalid digit found in string"},
        {"zero in character data", "<r>&#0;</r>", ErrorKind::FormXml,
         "character reference error: invalid character reference: 0x0 "
         "character is not permitted in XML"},
        {"surrogate in character data", "<r>&#xD800;</r>", ErrorKind::FormXml,
         "character reference error: invalid character reference: "
         "`55296` is not a valid codepoint"},
        {"above U+10FFFF in character data", "<r>&#1114112;</r>", ErrorKind::FormXml,
         "character reference error: invalid character reference: "
         "`1114112` is not a valid codepoint"},
        {"sign in character data", "<r>&#+65;</r>", ErrorKind::FormXml,
         "character reference error: invalid character reference: unexpected number sign"},
        {"empty number in character data", "<r>&#;</r>", ErrorKind::FormXml,
         "character reference error: invalid character reference: cannot "
         "parse integer from empty string"},
        {"huge number in character data", "<r>&#99999999999;</r>", ErrorKind::FormXml,
         "character reference error: invalid character reference: number "
         "too large to fit in target type"},
        {"bad reference outside the root still fails", "<r>1</r>&#0;", ErrorKind::FormXml,
         "character reference error: invalid character reference: 0x0 "
         "character is not permitted in XML"},
        {"nbsp", "<r>a&nbsp;b</r>", ErrorKind::FormXml, "unrecognised entity reference: &nbsp;"},
        {"an entity the DTD declares", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>",
         ErrorKind::FormXml, "unrecognised entity reference: &e;"},
        {"empty file", "", ErrorKind::Unsafe, "form-data XML has no recoverable leaf values"},
        {"only a declaration and comments", "<?xml version=\"1.0\"?><!-- a --><!-- b -->",
         ErrorKind::Unsafe, "form-data XML has no recoverable leaf values"},
        // A file cut short names the innermost element left open and its own size, whether it
        // ends between tags or inside markup; leaves already read are not given as a record.
        {"cut after a closing tag", "<r><a>1</a>", ErrorKind::FormXml,
         "form-data XML ends at byte 11 before element <r> is closed; the file looks cut short"},
        {"cut with attribute leaves already read", "<r a='1'><b>2</b><c>3", ErrorKind::FormXml,
         "form-data XML ends at byte 21 before element <c> is closed; the file looks cut short"},
        {"cut after a closed top-level element", "<s>1</s><my:r><my:g><b>2</b>", ErrorKind::FormXml,
         "form-data XML ends at byte 28 before element <my:g> is closed; the file looks cut "
         "short"},
        {"cut inside an end tag", "<r>1</r", ErrorKind::FormXml,
         "form-data XML ends at byte 7 before element <r> is closed; the file looks cut short"},
        {"cut inside a start tag", "<r><a>1</a><b", ErrorKind::FormXml,
         "form-data XML ends at byte 13 before element <r> is closed; the file looks cut short"},
        {"cut inside an attribute value", "<r><a>1</a><b x=\"y", ErrorKind::FormXml,
         "form-data XML ends at byte 18 before element <r> is closed; the file looks cut short"},
        {"cut inside a reference", "<r><a>1 &am", ErrorKind::FormXml,
         "form-data XML ends at byte 11 before element <a> is closed; the file looks cut short"},
        {"cut inside a comment", "<r><a>1</a><!-- c", ErrorKind::FormXml,
         "form-data XML ends at byte 17 before element <r> is closed; the file looks cut short"},
        {"cut inside CDATA", "<r><a><![CDATA[x", ErrorKind::FormXml,
         "form-data XML ends at byte 16 before element <a> is closed; the file looks cut short"},
        {"cut straight after <!", "<r><a>1</a><!", ErrorKind::FormXml,
         "form-data XML ends at byte 13 before element <r> is closed; the file looks cut short"},
        {"the byte is the file's, not the decoded text's", "\xFF\xFE<\0r\0>\0<\0a\0>\0"s,
         ErrorKind::FormXml,
         "form-data XML ends at byte 14 before element <a> is closed; the file looks cut short"},
        {"a windows-1252 file cut inside a value",
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r><a>\x80", ErrorKind::FormXml,
         "form-data XML ends at byte 52 before element <a> is closed; the file looks cut short"},
        {"malformed markup with elements open is not cut short", "<r><a><!x>", ErrorKind::FormXml,
         "form-data XML parse error: syntax error: unknown or missed symbol in markup"},
        {"the first failure wins over a later one", "<r a='&bad;'><b>&nbsp;</b></r>",
         ErrorKind::FormXml, "attribute unescape error: at 7..10: unrecognized entity `bad`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = parse_form_data(c.doc);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

// Wraps inner in depth levels of <e>, so the count of open elements reaches depth just before
// inner.
std::string nested(std::size_t depth, std::string_view inner) {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i) doc += "<e>";
    doc += inner;
    for (std::size_t i = 0; i < depth; ++i) doc += "</e>";
    return doc;
}

// The second call shows that an empty-element tag one level below the cap is accepted, while text
// under one more <e> is refused as Unsafe.
TEST(ParseFormData, NestingIsCappedAtTheSafeDepth) {
    EXPECT_TRUE(parse_form_data(nested(kMaxFormDepth, "x")).has_value());
    EXPECT_TRUE(parse_form_data(nested(kMaxFormDepth, "<c/>")).has_value());
    const auto deep = parse_form_data(nested(kMaxFormDepth + 1, "x"));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().kind(), ErrorKind::Unsafe);
    EXPECT_EQ(deep.error().text(), "form-data XML is nested beyond a safe depth");
    // The cap applies to open elements, not to how many have been seen.
    std::string wide = "<r>";
    for (std::size_t i = 0; i < 2 * kMaxFormDepth; ++i) wide += "<a>1</a>";
    EXPECT_TRUE(parse_form_data(wide + "</r>").has_value());
}

TEST(ParseFormData, RefusesLeavesBeyondTheBudget) {
    // Leaves r.a=12 (3 + 2 bytes), r.b= (3 + 0) and r@k=xyz (3 + 3): 14 bytes in all.
    const std::string doc = "<r k='xyz'><a>12</a><b/></r>";
    // The budget check is inclusive: a total of exactly 14 passes and 13 fails.
    EXPECT_TRUE(detail::parse_form_data(doc, 14).has_value());
    const auto r = detail::parse_form_data(doc, 13);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Unsafe);
    EXPECT_EQ(r.error().text(), "form-data XML expands beyond a safe size when flattened");
    // Leaves that mixed content drops were built and count: r.p.i=c (5 + 1); the mixed element's
    // content is counted whole, since it is read again, then its leaf: " ab <i>c</i> " (13),
    // r.p=ab c (3 + 4).
    EXPECT_TRUE(detail::parse_form_data("<r><p> ab <i>c</i> </p></r>", 26).has_value());
    EXPECT_FALSE(detail::parse_form_data("<r><p> ab <i>c</i> </p></r>", 25).has_value());
    // Nested mixed elements each copy their subtree's text: 200 levels of 1000 characters would
    // copy 200 * 1000 * 201 / 2 bytes, and are refused long before.
    std::string text_heavy;
    for (int i = 0; i < 200; ++i) text_heavy += "<m>" + std::string(1000, 'x');
    for (int i = 0; i < 200; ++i) text_heavy += "</m>";
    // Every <m> holds text and a child, so each level is mixed content. The copying described
    // above, about 20 million bytes, is far over this budget of one million.
    const auto heavy = detail::parse_form_data(text_heavy, 1000000);
    ASSERT_FALSE(heavy.has_value());
    EXPECT_EQ(heavy.error().kind(), ErrorKind::Unsafe);
    // Deep paths are what makes small documents expensive.
    const std::string deep =
        nested(1000, "<b/><b/>");  // paths e.e...e.b and e.e...e.b[2]: 2001 + 2004 bytes
    EXPECT_TRUE(detail::parse_form_data(deep, 4005).has_value());
    EXPECT_FALSE(detail::parse_form_data(deep, 4004).has_value());
    // The default budget is 2^30 bytes.
    EXPECT_EQ(kMaxFlattenedBytes, 1073741824u);
}

TEST(ParseFormData, EveryPrefixOfAGoodDocumentIsRefusedAndCutShortOnceTheRootIsOpen) {
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?mso-infoPathSolution name=\"urn:x\" "
        "solutionVersion=\"1.0\"?><my:r xmlns:my=\"m\" xmlns:xsi=\"i\" my:id='7'><my:a>1 "
        "&amp; 2</my:a><my:g><my:b xsi:nil=\"true\"/><my:b>&#x41;</my:b></my:g><!-- c "
        "--><my:p>x<my:i>y</my:i></my:p><my:c><![CDATA[z]]></my:c></my:r>";
    // xsi:nil gives no leaf, my:id becomes the single attribute leaf at the end, the mixed my:p
    // gives "xy", and the CDATA text is kept.
    const Lines full = {"r.a=1 & 2", "r.g.b=", "r.g.b[2]=A", "r.p=xy", "r.c=z", "r@id=7"};
    EXPECT_EQ(leaves(doc), full);
    // Adding the 10 characters of "my:id='7'>" makes root_open the first prefix length at which
    // the root's start tag is complete.
    const std::size_t root_open = doc.find("my:id='7'>") + 10;
    // Every strict prefix is tried, from the empty string up to one byte short of the whole
    // document.
    for (std::size_t n = 0; n < doc.size(); ++n) {
        SCOPED_TRACE(n);
        const auto r = parse_form_data(std::string_view(doc).substr(0, n));
        ASSERT_FALSE(r.has_value());
        const std::string& text = r.error().text();
        // Before the root opens, a prefix may fail as bad XML or, having no leaves, as Unsafe;
        // only a non-empty message is required.
        if (n < root_open) {
            EXPECT_TRUE(r.error().kind() == ErrorKind::FormXml ||
                        r.error().kind() == ErrorKind::Unsafe);
            EXPECT_FALSE(text.empty());
            continue;
        }
        // Once the root is open, the failure is always the cut-short one, naming n as the byte and
        // some prefixed element still open.
        EXPECT_EQ(r.error().kind(), ErrorKind::FormXml);
        EXPECT_TRUE(text.starts_with("form-data XML ends at byte " + std::to_string(n) +
                                     " before element <my:"))
            << text;
        EXPECT_TRUE(text.ends_with("> is closed; the file looks cut short")) << text;
    }
}

// A form of several MiB: its leaf and path logs move to pages of their own and grow by remapping
// them, which small documents never reach. Its leaves must still be exactly those of the rule.
TEST(ParseFormData, LargeDocumentsKeepEveryLeafInOrder) {
    constexpr std::size_t kItems = 70000;
    std::string doc = "<r>";
    Lines elements;
    Lines attributes;
    for (std::size_t i = 1; i <= kItems; ++i) {
        const std::string n = std::to_string(i);
        // The first g has no suffix; from the second on the count is added.
        const std::string path = i == 1 ? "r.g" : "r.g[" + n + "]";
        doc += "<g k=\"" + n + "\" e='a&amp;b'><v>text " + n + "</v><w> &lt;" + n +
               "&gt; </w><m>x<b>" + n + "</b>z</m><n/></g>\r\n";
        elements.insert(elements.end(), {path + ".v=text " + n, path + ".w=<" + n + ">",
                                         path + ".m=x" + n + "z", path + ".n="});
        // Attribute leaves are collected apart because they follow every element leaf of the
        // record.
        attributes.insert(attributes.end(), {path + "@k=" + n, path + "@e=a&b"});
    }
    doc += "</r>";
    // Confirms that the document is above 5 MiB, the size the comment above needs.
    ASSERT_GT(doc.size(), std::size_t{5} << 20);
    Lines expected = elements;
    expected.insert(expected.end(), attributes.begin(), attributes.end());
    const auto r = parse_form_data(doc);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(leaf_lines(r->records.at(0)), expected);
    // Each of the 70000 m elements is mixed, and the note counts them all in one line.
    ASSERT_EQ(r->notes.size(), 1u);
    EXPECT_TRUE(r->notes[0].starts_with("Reconstructed the full visible text of 70000 rich-text"))
        << r->notes[0];
}

// ---------------------------------------------------------------------------------------------
// The differential test against xml.etree.
//
// Where the two must differ, and how the comparison deals with it:
//  - xml.etree (expat) normalises line ends ("\r\n" and "\r" become "\n") and, in attribute
//    values, turns tabs and line ends into blanks, as XML processors must. Our flattening keeps
//    text and attribute values exactly as written, so our values are normalised the same way
//    before they are compared.
//  - expat resolves entities that a DTD declares and our reader refuses them; it refuses several
//    top-level elements and a lone "&", which our reader treats as it does. The generated
//    documents use none of these.
//  - The oracle skips schema-instance attributes by their namespace, we by their "xsi" prefix;
//    the generated documents bind "xsi" to that namespace only.

struct OracleResult {
    // Set by a FILE line and cleared by an ERROR line; name and version stay empty when the oracle
    // prints "-".
    bool parsed = false;
    std::optional<std::string> name, version;
    Lines leaves;
};

// Turns pairs of hex digits into bytes. "=" stands for the empty string, and a trailing odd digit
// is dropped by the loop condition.
std::string unhex(std::string_view hex) {
    if (hex == "=") return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// All files go to one run of the script, whose output is read line by line. FILE opens a new
// result, ERROR marks it refused, NAME and VERSION carry hex or "-", and LEAF carries a hex path
// and a hex value separated by a space. Results are matched to files by position, so their count
// is checked at the end.
std::vector<OracleResult> run_oracle(const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> args;
    for (const auto& f : files) args.push_back(f.native());
    const auto result = test::run_oracle("formdata_oracle.py", args, test::PythonErrors::Apart);
    EXPECT_EQ(result.status, 0);
    std::vector<OracleResult> out;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "FILE") {
            out.emplace_back().parsed = true;
        } else if (line.starts_with("ERROR ")) {
            out.back().parsed = false;
        } else if (line.starts_with("NAME ")) {
            if (line != "NAME -") out.back().name = unhex(line.substr(5));
        } else if (line.starts_with("VERSION ")) {
            if (line != "VERSION -") out.back().version = unhex(line.substr(8));
        } else if (line.starts_with("LEAF ")) {
            // Hex text holds no blanks, so the first space after the path's start separates the
            // path from the value.
            const std::size_t space = line.find(' ', 5);
            out.back().leaves.push_back(unhex(line.substr(5, space - 5)) + "=" +
                                        unhex(line.substr(space + 1)));
        }
    }
    EXPECT_EQ(out.size(), files.size());
    return out;
}

// Our leaves as an XML processor would report them (see above).
Lines normalised(const FormRecord& record) {
    Lines lines;
    for (const auto& leaf : record) {
        std::string value;
        for (std::size_t i = 0; i < leaf.value.size(); ++i) {
            char c = leaf.value[i];
            // A "\r\n" pair collapses to one "\n" and a lone "\r" becomes "\n"; for example
            // "cr\r\nlf" becomes "cr\nlf".
            if (c == '\r') {
                if (i + 1 < leaf.value.size() && leaf.value[i + 1] == '\n') ++i;
                c = '\n';
            }
            // Attribute leaves are those whose path holds '@'. There the line end just produced
            // and any tab become a blank, so the attribute value "cr\r\nlf" compares as "cr lf".
            if (leaf.path.find('@') != std::string::npos && (c == '\n' || c == '\t')) c = ' ';
            value.push_back(c);
        }
        lines.push_back(leaf.path + "=" + value);
    }
    return lines;
}

// The form-data files that the sample folder's SOURCES.md lists, by their rows' kind.
std::vector<std::filesystem::path> real_form_data_files(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    std::istringstream sources(test::read_file(root / "SOURCES.md"));
    std::string line, folder;
    while (std::getline(sources, line)) {
        // A "## " heading names the folder of the rows below it, with its first slash turned into
        // "__"; for example "## a/b" gives the folder a__b.
        if (line.starts_with("## ")) {
            folder = line.substr(3);
            const auto slash = folder.find('/');
            if (slash != std::string::npos) folder.replace(slash, 1, "__");
        } else if (line.starts_with("| `") && line.find("| form-data") != std::string::npos) {
            const auto end = line.find('`', 3);
            files.push_back(root / folder / line.substr(3, end - 3));
        }
    }
    return files;
}

TEST(ParseFormDataReal, EverySampleFormMatchesXmlEtree) {
    QM_REQUIRE_REAL_DATA(root);
    const auto files = real_form_data_files(root);
    ASSERT_FALSE(files.empty());
    const auto expected = run_oracle(files);
    ASSERT_EQ(expected.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].native());
        const auto r = parse_form_data(test::read_file(files[i]));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        ASSERT_TRUE(expected[i].parsed);
        // Our leaves are normalised first, since the script reports line ends and attribute blanks
        // as an XML processor does.
        EXPECT_EQ(normalised(r->records.at(0)), expected[i].leaves);
        // Every sample names its solution and version in the instruction.
        ASSERT_TRUE(r->solution_name.has_value());
        EXPECT_FALSE(r->solution_name->empty());
        EXPECT_EQ(r->solution_name, expected[i].name);
        EXPECT_EQ(r->solution_version, expected[i].version);
        EXPECT_TRUE(r->solution_version.has_value());
    }
}

// Re-encodes UTF-8 text as UTF-16 with the chosen mark. Code points above 0xFFFF are split into a
// surrogate pair: for 0x1F600, subtracting 0x10000 leaves 0xF600, whose top ten bits give 0xD800 +
// 0x3D = 0xD83D and whose low ten bits give 0xDC00 + 0x200 = 0xDE00.
std::string utf16_with_bom(std::string_view utf8, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    std::size_t pos = 0;
    auto put = [&](char32_t unit) {
        const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
        out.push_back(little_endian ? lo : hi);
        out.push_back(little_endian ? hi : lo);
    };
    while (pos < utf8.size()) {
        char32_t c = next_code_point(utf8, pos);
        if (c >= 0x10000) {
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(c);
        }
    }
    return out;
}

// The document with its declaration naming windows-1252, and one character only that code page
// has (U+20AC, byte 0x80) added as a comment before the root, so that the bytes differ from UTF-8.
std::string as_windows_1252(const std::string& ascii) {
    // The 16 replaced bytes are exactly encoding="UTF-8". Without that attribute, the label goes
    // right after the 19 bytes of <?xml version="1.0", which the EXPECT checks are there. The
    // comment holding 0x80 goes straight after the first "?>", so it comes before the root and
    // adds no leaf.
    std::string doc = ascii;
    const auto enc = doc.find("encoding=\"UTF-8\"");
    if (enc != std::string::npos) {
        doc.replace(enc, 16, "encoding=\"windows-1252\"");
    } else {
        EXPECT_TRUE(doc.starts_with("<?xml version=\"1.0\"")) << doc.substr(0, 30);
        doc.insert(19, " encoding=\"windows-1252\"");
    }
    const auto root_start = doc.find("?>") + 2;
    doc.insert(root_start, "<!-- \x80 -->");
    return doc;
}

// Three samples (the first, the middle and the last) are each turned into UTF-16LE, UTF-16BE and
// windows-1252 bytes. Each copy must give the same records, name and version as the plain parse,
// plus exactly one transcoding note. For UTF-16 the character count is the code points of the
// original, the mark excluded; for windows-1252 every byte is one character, so it is the byte
// count.
TEST(ParseFormDataReal, ReEncodedSamplesGiveTheSameLeavesAndTheTranscodingNote) {
    QM_REQUIRE_REAL_DATA(root);
    const auto files = real_form_data_files(root);
    ASSERT_GE(files.size(), 3u);
    for (const auto& file : {files.front(), files[files.size() / 2], files.back()}) {
        SCOPED_TRACE(file.native());
        const std::string original = test::read_file(file);
        const auto plain = parse_form_data(original);
        ASSERT_TRUE(plain.has_value());
        // The plain parse must have no notes, so the single note expected below can only be the
        // transcoding one.
        ASSERT_TRUE(plain->notes.empty());
        struct Variant {
            std::string bytes;
            std::string encoding;
            std::size_t characters;
        };
        const std::string cp1252 = as_windows_1252(original);
        const Variant variants[] = {
            {utf16_with_bom(original, true), "utf-16le", code_point_count(original)},
            {utf16_with_bom(original, false), "utf-16be", code_point_count(original)},
            {cp1252, "windows-1252", cp1252.size()},
        };
        for (const auto& v : variants) {
            SCOPED_TRACE(v.encoding);
            const auto r = parse_form_data(v.bytes);
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->records, plain->records);
            EXPECT_EQ(r->solution_name, plain->solution_name);
            EXPECT_EQ(r->solution_version, plain->solution_version);
            EXPECT_EQ(r->notes,
                      Lines{"Form data was stored in " + v.encoding +
                            " and transcoded to UTF-8 for export (" + std::to_string(v.characters) +
                            " character(s)); no character was dropped."});
        }
    }
}

// Random form-data documents: repeated and prefixed names, attributes of several prefixes,
// references, CDATA, comments, instructions, Unicode white space and mixed content.
class DocumentMaker {
public:
    // The generator is a seeded std::mt19937, so one seed gives the same sequence of documents
    // every time.
    explicit DocumentMaker(unsigned seed) : rng_(seed) {}

    // Each document binds my, other and xsi on the root, optionally a default namespace, and puts
    // a comment before the root. The prolog and the solution instruction are each present about
    // half the time.
    std::string document() {
        std::string doc = pick({"", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"});
        if (chance(2))
            doc += "<?mso-infoPathSolution solutionVersion=\"1.0." + std::to_string(rng_() % 100) +
                   "\" name=\"urn:gen:" + std::to_string(rng_() % 1000) + "\"?>";
        doc +=
            "<!-- generated -->\n<my:root xmlns:my=\"urn:my\" xmlns:other=\"urn:other\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"" +
            std::string(chance(2) ? " xmlns=\"urn:default\"" : "") + attributes() + ">";
        body(doc, 1);
        doc += "</my:root>\n";
        return doc;
    }

private:
    // True about once in one_in draws.
    bool chance(unsigned one_in) { return rng_() % one_in == 0; }
    std::string pick(std::initializer_list<const char*> options) {
        return *(options.begin() + rng_() % options.size());
    }

    // Draws 0 to 3 names and skips a name drawn twice, since a repeated attribute is an error for
    // both parsers, so fewer may be written. my:id and other:id can still meet and share the @id
    // path. Values include tabs, line ends and references, which normalised has to match.
    std::string attributes() {
        std::string out;
        std::vector<std::string> used;
        const unsigned n = rng_() % 4;
        for (unsigned i = 0; i < n; ++i) {
            const std::string name =
                pick({"id", "my:id", "other:id", "xsi:nil", "kind", "my:kind"});
            if (std::find(used.begin(), used.end(), name) != used.end()) continue;
            used.push_back(name);
            out += " " + name + "=\"" +
                   pick({"v", " spaced ", "a&amp;b", "&lt;x&gt;", "&#65;&#x263A;", "tab\there",
                         "line\nbreak", "cr\r\nlf", "\xC3\xA9", "&quot;q&quot;", "'", ""}) +
                   "\"";
        }
        return out;
    }

    // Pieces that are valid in element content. Several are only white space, so a value built
    // from them may be empty after trimming.
    std::string text_piece() {
        return pick({"alpha",         "x y",         " ",        "\n  ",
                     "\r\n",          "\t",          "\xC2\xA0", "\xE3\x80\x80",
                     "&amp;",         "&lt;",        "&gt;",     "&quot;",
                     "&apos;",        "&#65;",       "&#x263A;", "<![CDATA[c<&]]>",
                     "<!-- note -->", "<?pi data?>", "\xC3\xA9", "<![CDATA[ ]]>",
                     "&#32;"});
    }

    // Only white space, comments and instructions, so placing these between children does not make
    // an element mixed.
    std::string blank_piece() {
        return pick({"", " ", "\n    ", "\r\n\t", "<!-- c -->", "<?pi x?>"});
    }

    void body(std::string& doc, int depth) {
        // No children are made once depth reaches 5, which bounds the nesting and the document
        // size.
        const unsigned children = depth >= 5 ? 0 : rng_() % 5;
        // Only an element with children can be mixed; then about half of its gaps get a text piece
        // instead of a blank one.
        const bool mixed = children > 0 && chance(4);
        for (unsigned i = 0; i < children; ++i) {
            doc += mixed && chance(2) ? text_piece() : blank_piece();
            const std::string name =
                pick({"a", "b", "item", "my:item", "my:group", "other:item", "x.y"});
            // About one child in six is an empty-element tag, which the flattening gives an empty
            // value.
            if (chance(6)) {
                doc += "<" + name + attributes() + "/>";
                continue;
            }
            doc += "<" + name + attributes() + ">";
            // Otherwise the child is either a text leaf of 0 to 3 pieces or a nested body.
            if (chance(2)) {
                const unsigned pieces = rng_() % 4;
                for (unsigned k = 0; k < pieces; ++k) doc += text_piece();
            } else {
                body(doc, depth + 1);
            }
            doc += "</" + name + ">";
        }
        doc += mixed ? text_piece() : blank_piece();
    }

    std::mt19937 rng_;
};

TEST(ParseFormDataGenerated, RandomDocumentsMatchXmlEtree) {
    test::TempDir dir;
    // A fixed seed keeps the 300 documents the same from run to run, so a mismatch can be
    // reproduced.
    DocumentMaker maker(20261213);
    std::vector<std::filesystem::path> files;
    std::vector<std::string> docs;
    for (int i = 0; i < 300; ++i) {
        docs.push_back(maker.document());
        files.push_back(dir / ("doc" + std::to_string(i) + ".xml"));
        // Documents are written to files because the oracle reads paths; our parser gets the same
        // string from memory.
        test::write_file(files.back(), docs.back());
    }
    const auto expected = run_oracle(files);
    ASSERT_EQ(expected.size(), files.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // Tracing the whole document shows the input that failed.
        SCOPED_TRACE(docs[i]);
        ASSERT_TRUE(expected[i].parsed);
        const auto r = parse_form_data(docs[i]);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(normalised(r->records.at(0)), expected[i].leaves);
        EXPECT_EQ(r->solution_name, expected[i].name);
        EXPECT_EQ(r->solution_version, expected[i].version);
    }
}

}  // namespace
}  // namespace qm

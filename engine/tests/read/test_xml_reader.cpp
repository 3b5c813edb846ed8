/*
 * Tests for a pull-style XML reader. Each call to `XmlReader::next` yields one event (its kind,
 * name, raw content and byte position) or a failure that `describe` turns into fixed wording.
 * After the last event the reader can report which elements are still open and whether the input
 * ran out inside markup. `XmlAttributes` walks the raw attribute text of one tag event, either
 * stopping at the first bad attribute or, when recovering, reporting it and moving on.
 * `unescape_attribute` resolves entity and character references and reports failures as ranges of
 * the whole input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read/xml_reader.hpp"

namespace qm {
namespace {

// One line per event: kind, name and content, and the event's position.
std::string event_line(const XmlEvent& e) {
    // Indexed by the event kind's numeric value, so this order must match the enum's declaration
    // order; the eleven names are also what the expected lines below spell.
    static const char* const kKinds[] = {"start", "end", "empty",   "text", "cdata", "comment",
                                         "decl",  "pi",  "doctype", "ref",  "eof"};
    // Content is raw and, for start and empty tags, is the attribute text after the name,
    // including the leading space.
    std::string line = kKinds[static_cast<int>(e.kind)];
    if (!e.name.empty()) line += " " + std::string(e.name);
    if (!e.content.empty()) line += " [" + std::string(e.content) + "]";
    line += " @" + std::to_string(e.position);
    return line;
}

// Every event up to the end, or the failure's text as the last line.
std::vector<std::string> read_all(std::string_view input) {
    XmlReader reader(input);
    std::vector<std::string> lines;
    // The guard turns a reader that never reaches end of input into a test failure instead of a
    // hang.
    for (int guard = 0; guard < 10000; ++guard) {
        const auto e = reader.next();
        // A failure ends the list with its described text.
        if (!e) {
            lines.push_back("error: " + describe(e.error()));
            return lines;
        }
        lines.push_back(event_line(*e));
        if (e->kind == XmlEventKind::EndOfInput) return lines;
    }
    ADD_FAILURE() << "reader did not finish";
    return lines;
}

// Positions are byte offsets of each event's first byte. CRLF is kept as written, and references
// split the text into separate events. A comment containing "--" is accepted, text after the root
// element is still text, and the end tag's trailing blanks are allowed.
TEST(XmlReader, YieldsEveryEventAsWritten) {
    const std::string doc =
        "<?xml version=\"1.0\"?>\r\n<!DOCTYPE r [<!ENTITY e \"x\">]><?pi  a=\"1\"?><!-- c -- c -->"
        "<my:r a='1'>\r\n  t &amp; &#65;<![CDATA[<x&>]]><e/><e x=\"2\" /></my:r  >tail";
    const std::vector<std::string> expected = {
        "decl [xml version=\"1.0\"] @0",
        "text [\r\n] @21",
        "doctype [r [<!ENTITY e \"x\">]] @23",
        "pi [pi  a=\"1\"] @53",
        "comment [ c -- c ] @66",
        "start my:r [ a='1'] @81",
        "text [\r\n  t ] @93",
        "ref [amp] @99",
        "text [ ] @104",
        "ref [#65] @105",
        "cdata [<x&>] @110",
        "empty e @126",
        "empty e [ x=\"2\" ] @130",
        "end my:r @141",
        "text [tail] @150",
        "eof @154",
    };
    EXPECT_EQ(read_all(doc), expected);
}

// Text and tags are scanned sixteen bytes at a time while sixteen are left, then byte by byte:
// every run length and start offset around those steps must stop at the same byte.
TEST(XmlReader, ScansStopAtTheirByteWhateverTheRunLengthAndOffset) {
    // `shift` moves the document across every offset in one sixteen-byte block, and `n` up to 40
    // carries runs across two block boundaries.
    for (std::size_t shift = 0; shift < 16; ++shift) {
        for (std::size_t n = 0; n <= 40; ++n) {
            for (const char* stop : {"&amp;", "<x/>"}) {
                SCOPED_TRACE("shift " + std::to_string(shift) + ", run " + std::to_string(n) +
                             ", " + stop);
                const std::string lead(shift, 'p');
                const std::string blanks(n + 1, ' ');
                const std::string value(n, 'v');
                const std::string text(n, 't');
                // Blanks, quoted values of both kinds, and more blanks make the tag body as long
                // as the text runs.
                const std::string tag_content =
                    blanks + "a=\"" + value + "\" b='" + value + "'" + blanks;
                const std::string doc =
                    lead + "<r" + tag_content + ">" + text + stop + text + "</r>";
                std::vector<std::string> expected;
                if (shift) expected.push_back("text [" + lead + "] @0");
                expected.push_back("start r [" + tag_content + "] @" + std::to_string(shift));
                // The text starts after "<r", the tag body and ">". For shift 0 and n 0 the body
                // is 11 bytes, so this is 0 + 2 + 11 + 1 = 14.
                std::size_t at = shift + 2 + tag_content.size() + 1;
                // With `n` zero there is no text run, so no text event is expected before or after
                // the stop.
                if (n) expected.push_back("text [" + text + "] @" + std::to_string(at));
                at += n;
                expected.push_back(std::string(stop) == "&amp;" ? "ref [amp] @" + std::to_string(at)
                                                                : "empty x @" + std::to_string(at));
                at += std::string_view(stop).size();
                if (n) expected.push_back("text [" + text + "] @" + std::to_string(at));
                at += n;
                expected.push_back("end r @" + std::to_string(at));
                // Four more bytes for "</r>".
                expected.push_back("eof @" + std::to_string(at + 4));
                EXPECT_EQ(read_all(doc), expected);
            }
        }
    }
}

// Stopping inside open elements is not a failure: the reader simply yields end of input.
TEST(XmlReader, EndOfInputWithOpenElementsIsNoFailure) {
    EXPECT_EQ(read_all("<a><b>x"),
              (std::vector<std::string>{"start a @0", "start b @3", "text [x] @6", "eof @7"}));
    // The leading byte-order mark gives no event but still counts in positions, so the root starts
    // at 3.
    EXPECT_EQ(read_all("\xEF\xBB\xBF<a/>"), (std::vector<std::string>{"empty a @3", "eof @7"}));
    EXPECT_EQ(read_all(""), (std::vector<std::string>{"eof @0"}));
}

// A "<", ">" or quote inside a quoted literal, a comment or a processing instruction of the
// document type declaration neither opens nor closes anything.
TEST(XmlReader, DoctypeIsClosedByItsOwnGrammar) {
    // Each declaration puts a "<", ">" or quote where a naive scan would end the declaration too
    // early or too late.
    const char* const doctypes[] = {
        "<!DOCTYPE r [<!ENTITY x \"<\">]>",
        "<!DOCTYPE r [<!-- a < b -->]>",
        "<!DOCTYPE r [<!-- a > b -->]>",
        "<!DOCTYPE r [<!ENTITY x '>'>]>",
        "<!DOCTYPE r [<!ENTITY x \"it's\"><!-- it's -->]>",
        "<!DOCTYPE r [<!ATTLIST r a CDATA \"x>y\">]>",
        "<!DOCTYPE r [<?pi a > b ?>]>",
        "<!DOCTYPE r SYSTEM \"a>b.dtd\">",
        "<!DOCTYPE r [<!ELEMENT r (#PCDATA)><!ENTITY y \"<a>\">\n]  >",
    };
    for (const std::string doctype : doctypes) {
        SCOPED_TRACE(doctype);
        const std::string n = std::to_string(doctype.size());
        const std::vector<std::string> expected = {
            "doctype [" + doctype.substr(10, doctype.size() - 11) + "] @0",
            "start r @" + n,
            "text [1] @" + std::to_string(doctype.size() + 3),
            "end r @" + std::to_string(doctype.size() + 4),
            "eof @" + std::to_string(doctype.size() + 8),
        };
        EXPECT_EQ(read_all(doctype + "<r>1</r>"), expected);
    }
}

// Only the last line is checked, so the events yielded before the failure do not matter here.
TEST(XmlReader, MalformedMarkupGivesItsFixedText) {
    struct Case {
        const char* input;
        const char* text;
    };
    // An unclosed literal, comment or processing instruction inside the DOCTYPE makes the DOCTYPE
    // itself unclosed. "<?>" is an unclosed processing instruction rather than an empty one, and a
    // reference without ";" fails even when the input goes on.
    const Case cases[] = {
        {"<a><!x></a>", "syntax error: unknown or missed symbol in markup"},
        {"<a><!", "syntax error: unknown or missed symbol in markup"},
        {"<?pi x",
         "syntax error: processing instruction not closed: `?>` not found before end of input"},
        {"<?>",
         "syntax error: processing instruction not closed: `?>` not found before end of input"},
        {"<?xml version=\"1.0\"",
         "syntax error: XML declaration not closed: `?>` not found before end of input"},
        {"<a><!-- x ->", "syntax error: comment not closed: `-->` not found before end of input"},
        {"<a><!-->", "syntax error: comment not closed: `-->` not found before end of input"},
        {"<a><!-x-->", "syntax error: comment not closed: `-->` not found before end of input"},
        {"<!DOCTYPE a [<!ENTITY x 'y'>",
         "syntax error: DOCTYPE not closed: `>` not found before end of input"},
        {"<!DOCTYPE r [<!ENTITY x \"<\">]<r>1</r>",
         "syntax error: DOCTYPE not closed: `>` not found before end of input"},
        {"<!DOCTYPE r [<!-- a > b ]><r>1</r>",
         "syntax error: DOCTYPE not closed: `>` not found before end of input"},
        {"<!DOCTYPE r [<!ENTITY x \"a>]><r>1</r>",
         "syntax error: DOCTYPE not closed: `>` not found before end of input"},
        {"<!DOCTYPE r [<?pi >]><r>1</r>",
         "syntax error: DOCTYPE not closed: `>` not found before end of input"},
        {"<!Dx>", "syntax error: DOCTYPE not closed: `>` not found before end of input"},
        {"<a><![CDATA[x]>", "syntax error: CDATA not closed: `]]>` not found before end of input"},
        {"<a><![CDAT[x]]>", "syntax error: CDATA not closed: `]]>` not found before end of input"},
        {"<a", "syntax error: tag not closed: `>` not found before end of input"},
        {"<a></a", "syntax error: tag not closed: `>` not found before end of input"},
        {"<", "syntax error: tag not closed: `>` not found before end of input"},
        {"<a b='x>", "syntax error: attribute value not closed: `'` not found before end of input"},
        {"<a b=\"x>",
         "syntax error: attribute value not closed: `\"` not found before end of input"},
        {"<?xml?><a/>",
         "ill-formed document: an XML declaration does not contain `version` attribute"},
        {"<?xml encoding=\"utf-8\" version=\"1.0\"?>",
         "ill-formed document: an XML declaration must start with `version` "
         "attribute, but in starts with `encoding`"},
        {"<?xml version=\"2.0\"?>",
         "ill-formed document: unknown XML version: either 1.0 or 1.1 is expected"},
        {"<?xml version=\"1.0?>", "position 18: missing closing quote `\"` in attribute value"},
        {"<!DOCTYPE  >",
         "ill-formed document: `<!DOCTYPE>` declaration does not "
         "contain a name of a document type"},
        {"<a/></a>", "ill-formed document: close tag `</a>` does not match any open tag"},
        {"<my:a></a>", "ill-formed document: expected `</my:a>`, but `</a>` was found"},
        {"<a>x &amp y</a>",
         "ill-formed document: entity or character reference not closed: "
         "`;` not found before end of input"},
        {"<a>x &amp</a>",
         "ill-formed document: entity or character reference not closed: "
         "`;` not found before end of input"},
        {"<a>x &",
         "ill-formed document: entity or character reference not closed: "
         "`;` not found before end of input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto lines = read_all(c.input);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("error: ") + c.text);
    }
}

// Where the reader stops, which elements are still open and whether the input ran out inside
// markup: what tells a document cut short from a malformed one.
TEST(XmlReader, TellsWhatIsOpenAndWhetherTheInputEndedInsideMarkup) {
    struct Case {
        const char* input;
        bool failed;
        bool at_end;
        std::vector<std::string> open;
    };
    // `at_end` is true only when the input ran out inside markup. A failure earlier in the input,
    // or a clean stop inside open elements, leaves it false.
    const Case cases[] = {
        {"<a><my:b>x", false, false, {"a", "my:b"}},
        {"<a><b>x</b>", false, false, {"a"}},
        {"<a><b/></a>", false, false, {}},
        {"<a><b x='1", true, true, {"a"}},
        {"<a><b x=\"1", true, true, {"a"}},
        {"<a><b", true, true, {"a"}},
        {"<a><", true, true, {"a"}},
        {"<a><b></b", true, true, {"a", "b"}},
        {"<a>x &am", true, true, {"a"}},
        {"<a><!", true, true, {"a"}},
        {"<a><!-- x", true, true, {"a"}},
        {"<a><![CDATA[x", true, true, {"a"}},
        {"<a><?pi", true, true, {"a"}},
        {"<?xml version='1.0'", true, true, {}},
        {"<!DOCTYPE a [", true, true, {}},
        // Malformed before the end: not cut short.
        {"<a><!x></a>", true, false, {"a"}},
        {"<a><!-x--></a>", true, false, {"a"}},
        {"<a><?></a>", true, false, {"a"}},
        {"<a>x &amp y</a>", true, false, {"a"}},
        {"<a><b></c></a>", true, false, {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        XmlReader reader(c.input);
        std::expected<XmlEvent, XmlFailure> e;
        // Drains events until end of input or the first failure, leaving the reader in its final
        // state.
        do {
            e = reader.next();
        } while (e && e->kind != XmlEventKind::EndOfInput);
        EXPECT_EQ(!e.has_value(), c.failed);
        EXPECT_EQ(reader.failed_at_end(), c.at_end);
        const std::vector<std::string> open(reader.open_elements().begin(),
                                            reader.open_elements().end());
        EXPECT_EQ(open, c.open);
    }
}

// Once next() has failed, later calls keep returning that same failure instead of resuming.
TEST(XmlReader, AFailureSticks) {
    XmlReader reader("<a></b><c/>");
    ASSERT_TRUE(reader.next().has_value());
    const auto first = reader.next();
    ASSERT_FALSE(first.has_value());
    const auto again = reader.next();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), first.error());
}

// These faults are not raised by the reader's default settings, yet `describe` must still word
// them; MissingEndTag names the element and TextNotUtf8 appends `other`.
TEST(XmlReader, TheTextsNoSettingProducesAreStillWorded) {
    XmlFailure f;
    f.fault = XmlFault::DoubleHyphenInComment;
    EXPECT_EQ(describe(f), "ill-formed document: forbidden string `--` was found in a comment");
    f.fault = XmlFault::MissingEndTag;
    f.name = "my:a";
    EXPECT_EQ(describe(f),
              "ill-formed document: start tag not closed: `</my:a>` not found before end of input");
    f.fault = XmlFault::TextNotUtf8;
    f.other = "invalid utf-8 sequence of 1 bytes from index 3";
    EXPECT_EQ(describe(f),
              "cannot decode input using UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
}

// The attributes of the first tag of `doc`, one line each, or the failure's text.
template <bool Recover>
std::vector<std::string> attributes_of(std::string_view doc) {
    // The first event must be the tag whose attributes are walked.
    XmlReader reader(doc);
    auto tag = reader.next();
    EXPECT_TRUE(tag.has_value());
    if (!tag) return {};
    XmlAttributes<Recover> it(doc, *tag);
    std::vector<std::string> lines;
    // The guard catches an iterator that neither ends nor fails.
    for (int guard = 0; guard < 1000; ++guard) {
        const auto a = it.next();
        // In recovering mode a failure is recorded and iteration goes on; otherwise the first
        // failure ends the list.
        if (!a) {
            lines.push_back("error: " + describe(a.error()));
            if (!Recover) return lines;
            continue;
        }
        // An empty result means no attributes are left.
        if (!*a) return lines;
        lines.push_back(std::string((*a)->name) + "=" + std::string((*a)->value) + " @" +
                        std::to_string((*a)->position) + "/" +
                        std::to_string((*a)->value_position));
    }
    ADD_FAILURE() << "iterator did not finish";
    return lines;
}

TEST(XmlAttributes, YieldsNamesAndRawValuesWithInputPositions) {
    // Values stay raw, so "&lt;" is not resolved. The first position is the name's first byte and
    // the second is the value's first byte after the opening quote: `a` at 3, `1` at 6. Blanks
    // around "=" are allowed, and an empty value sits at the byte of its closing quote.
    EXPECT_EQ(attributes_of<false>("<r a=\"1\" my:b = '&lt;x\"' c=\"\"/>"),
              (std::vector<std::string>{"a=1 @3/6", "my:b=&lt;x\" @9/17", "c= @25/28"}));
    // Tabs and newlines separate attributes, and none is needed after a closing quote.
    EXPECT_EQ(attributes_of<false>("<r\n\ta='1'b=\"2\">"),
              (std::vector<std::string>{"a=1 @4/7", "b=2 @9/12"}));
    EXPECT_TRUE(attributes_of<false>("<r>").empty());
    EXPECT_TRUE(attributes_of<false>("<r   />").empty());
}

TEST(XmlAttributes, MalformedAttributesNameTheirPosition) {
    struct Case {
        const char* doc;
        const char* text;
    };
    // A positioned failure points at the offending byte: for "<root a>" that is the ">" at 7,
    // right after the name. Duplicates also name the first declaration's position.
    const Case cases[] = {
        {"<root a>", "position 7: attribute key must be directly followed by `=` or space"},
        {"<root a b='1'>", "position 8: attribute key must be directly followed by `=` or space"},
        {"<root a=>", "position 8: `=` must be followed by an attribute value"},
        {"<root a = >", "position 10: `=` must be followed by an attribute value"},
        {"<root a=1>", "position 8: attribute value must be enclosed in `\"` or `'`"},
        {"<root a='1' b='2' a=\"3\">",
         "position 18: duplicated attribute, previous declaration at position 6"},
        {"<root a='1' a>", "position 12: duplicated attribute, previous declaration at position 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const auto lines = attributes_of<false>(c.doc);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("error: ") + c.text);
    }
}

// Forces the duplicate check to look back across a hundred earlier names.
TEST(XmlAttributes, ManyAttributesStillFindTheFirstDeclaration) {
    std::string doc = "<r";
    for (int i = 0; i < 100; ++i) doc += " a" + std::to_string(i) + "='v'";
    doc += " a57='again'>";
    // 100 attributes are yielded, then one failure line for the repeated a57.
    const auto lines = attributes_of<false>(doc);
    ASSERT_EQ(lines.size(), 101u);
    // " a57='v'" starts at 2 + 10 * 7 + 47 * 8 = 448 (a0..a9 take 7 bytes each, a10..a99 take 8).
    EXPECT_EQ(lines.back(), "error: position " + std::to_string(doc.size() - 12) +
                                ": duplicated attribute, previous declaration at position 449");
}

TEST(XmlAttributes, RecoveringPassesOverBadAttributes) {
    // Each bad attribute gives one failure line and the walk resumes at the next. The duplicate
    // `b` is reported against the first `b` at 5 and not yielded, and the trailing `f` at 34 fails
    // because it meets ">" with no value.
    EXPECT_EQ(attributes_of<true>("<r a b='1' c=2 d='3' b='4' e='5' f>"),
              (std::vector<std::string>{
                  "error: position 5: attribute key must be directly followed by `=` or space",
                  "b=1 @5/8", "error: position 13: attribute value must be enclosed in `\"` or `'`",
                  "d=3 @15/18",
                  "error: position 21: duplicated attribute, previous declaration at position 5",
                  "e=5 @27/30",
                  "error: position 34: attribute key must be directly followed by `=` or space"}));
    // After "a=" the following `b='1'` is taken up by that bad value, so b is never yielded.
    EXPECT_EQ(attributes_of<true>("<r a= b='1'>"),
              (std::vector<std::string>{
                  "error: position 6: attribute value must be enclosed in `\"` or `'`"}));
    // Without recovery the first failure ends the iteration.
    EXPECT_EQ(attributes_of<false>("<r a b='1'>"),
              (std::vector<std::string>{
                  "error: position 5: attribute key must be directly followed by `=` or space"}));
}

TEST(UnescapeAttribute, ResolvesTheFiveEntitiesAndCharacterReferences) {
    std::string out;
    // Character references are written into `out` as UTF-8, one to four bytes each, and text
    // around the references is copied unchanged.
    ASSERT_TRUE(unescape_attribute("&lt;&gt;&amp;&apos;&quot; &#65;&#x263A;&#x1F600; plain", 0, out)
                    .has_value());
    EXPECT_EQ(out, "<>&'\" A\xE2\x98\xBA\xF0\x9F\x98\x80 plain");
}

TEST(UnescapeAttribute, FailuresNameTheirInputRange) {
    struct Case {
        const char* raw;
        std::size_t at;
        const char* text;
    };
    // `at` is the offset of `raw` within the document, added to every reported range. For
    // "a&nbsp;b" at 100 the name covers 102..106. A "&" with no ";" before the next "&" or the end
    // reports from the "&" to the end of `raw`. Character references reject signs, an uppercase
    // "X", empty digits, zero, surrogates and values above the Unicode range. 4294967296 overflows
    // a 32-bit number, while 4294967295 parses and is then rejected as a codepoint.
    const Case cases[] = {
        {"a&nbsp;b", 100, "at 102..106: unrecognized entity `nbsp`"},
        {"&;", 0, "at 1..1: unrecognized entity ``"},
        {"x & y", 10, "Error while escaping character at range 12..15: Cannot find ';' after '&'"},
        {"&a&b;", 0, "Error while escaping character at range 0..5: Cannot find ';' after '&'"},
        {"&#x+41;", 0, "invalid character reference: unexpected number sign"},
        {"&#-1;", 0, "invalid character reference: unexpected number sign"},
        {"&#xD800;", 0, "invalid character reference: `55296` is not a valid codepoint"},
        {"&#1114112;", 0, "invalid character reference: `1114112` is not a valid codepoint"},
        {"&#0;", 0, "invalid character reference: 0x0 character is not permitted in XML"},
        {"&#x00;", 0, "invalid character reference: 0x0 character is not permitted in XML"},
        {"&#;", 0, "invalid character reference: cannot parse integer from empty string"},
        {"&#x;", 0, "invalid character reference: cannot parse integer from empty string"},
        {"&#X41;", 0, "invalid character reference: invalid digit found in string"},
        {"&#12a;", 0, "invalid character reference: invalid digit found in string"},
        {"&#4294967296;", 0, "invalid character reference: number too large to fit in target type"},
        {"&#x100000000;", 0, "invalid character reference: number too large to fit in target type"},
        {"&#4294967295;", 0, "invalid character reference: `4294967295` is not a valid codepoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        std::string out;
        const auto r = unescape_attribute(c.raw, c.at, out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(describe(r.error()), c.text);
    }
}

// Cutting a document covering every construct at any byte, from empty to whole, must end in end of
// input or a failure, never a hang.
TEST(XmlReader, EveryPrefixOfAGoodDocumentEndsCleanly) {
    const std::string doc =
        "<?xml version=\"1.0\"?><?mso-infoPathSolution name=\"n\"?><!DOCTYPE r><my:r "
        "xmlns:my=\"u\" a='&amp;'><!-- c --><g><v>1 &lt; 2</v><![CDATA[x]]><e/></g></my:r>";
    for (std::size_t n = 0; n <= doc.size(); ++n) {
        SCOPED_TRACE(n);
        const auto lines = read_all(std::string_view(doc).substr(0, n));
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("eof") || lines.back().starts_with("error: "))
            << lines.back();
    }
}

}  // namespace
}  // namespace qm

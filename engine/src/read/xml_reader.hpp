// A pull reader for XML held in memory: it hands out one markup or text event at a time as views
// into the input, checks end tags against their start tags, and fails with one `XmlFailure`
// whose text (`describe`) reaches users inside the callers' messages. It resolves nothing
// itself: references in character data come as events of their own, attribute values come raw,
// and `unescape_attribute` resolves them on request. It reads bytes; callers decide whether the
// input must be UTF-8. No document type declaration is interpreted.
//
// Settings, fixed for every caller:
//   - an end tag must name the innermost open element (prefix included); an end tag with no open
//     element is a failure too;
//   - the end of input with elements still open is not a failure: the reader reports EndOfInput
//     (callers that need whole documents ask `open_elements`);
//   - an empty-element tag is one event (EmptyTag), not a start and an end;
//   - text is delivered exactly as written: not trimmed, line ends not normalised;
//   - comments are not checked for "--";
//   - the XML declaration must begin with a `version` attribute of 1.0 or 1.1;
//   - a UTF-8 byte-order mark at the very start is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Every fault of the reader, its attribute iterator and the unescape operation. describe()
// gives the fixed text; the comment names the values of `XmlFailure` that the text shows.
enum class XmlFault : std::uint8_t {
    // "syntax error: ..."
    InvalidBangMarkup,  // "<!" followed by none of "--", "[CDATA[", "DOCTYPE"
    UnclosedProcessingInstruction,
    UnclosedXmlDeclaration,
    UnclosedComment,
    UnclosedDoctype,
    UnclosedCData,
    UnclosedTag,
    UnclosedSingleQuotedValue,  // the input ends inside a tag's '...' value
    UnclosedDoubleQuotedValue,  // the input ends inside a tag's "..." value
    // "ill-formed document: ..."
    MissingDeclarationVersion,  // the XML declaration has no attribute
    DeclarationNotVersion,      // its first attribute is `name`
    UnknownVersion,
    MissingDoctypeName,
    UnmatchedEndTag,        // `name`: the end tag's name
    MismatchedEndTag,       // `name`: the open element's name; `other`: the end tag's name
    UnclosedReference,      // "&" in character data without ";" before the next "&", "<" or the end
    DoubleHyphenInComment,  // never produced by these settings
    MissingEndTag,          // never produced by these settings; `name`: the open element
    // attribute iterator; `a`: byte position in the input
    AttributeExpectedEq,
    AttributeExpectedValue,
    AttributeUnquotedValue,
    AttributeExpectedQuote,  // `b`: the quote character
    AttributeDuplicated,     // `b`: the position of the earlier declaration
    // attribute unescape; `a`..`b`: byte range in the input
    UnrecognizedEntity,  // `name`: the entity name
    UnterminatedEntity,
    // character references (in attribute values and in character data)
    CharRefSign,
    CharRefInvalidCodepoint,  // `a`: the number
    CharRefNotPermitted,      // `a`: the number
    CharRefEmpty,
    CharRefInvalidDigit,
    CharRefTooLarge,
    // text that is not UTF-8; `other`: the UTF-8 reason
    TextNotUtf8,
};

struct XmlFailure {
    XmlFault fault = XmlFault::UnclosedTag;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::string name;
    std::string other;

    friend bool operator==(const XmlFailure&, const XmlFailure&) = default;
};

// The fixed text of a failure. Parse faults carry their class ("syntax error: " or
// "ill-formed document: "); attribute, unescape, character-reference and text faults do not.
// Names are shown as UTF-8, invalid sequences as U+FFFD; numbers in decimal.
std::string describe(const XmlFailure& failure);

enum class XmlEventKind : std::uint8_t {
    StartTag,
    EndTag,
    EmptyTag,
    Text,
    CData,
    Comment,
    Declaration,            // <?xml ...?>
    ProcessingInstruction,  // any other <?...?>
    DocType,
    Reference,  // &name; or &#...; in character data
    EndOfInput,
};

struct XmlEvent {
    XmlEventKind kind = XmlEventKind::EndOfInput;
    // StartTag, EmptyTag, EndTag: the qualified name as written (an end tag's without trailing
    // blanks).
    std::string_view name;
    // Text: as written. CData: between "<![CDATA[" and "]]>". Comment: between "<!--" and "-->".
    // Declaration and ProcessingInstruction: between "<?" and "?>", target included. DocType:
    // after the keyword and the blanks that follow it. Reference: between "&" and ";".
    // StartTag and EmptyTag: the attribute part after the name (without an empty tag's "/").
    std::string_view content;
    std::size_t position = 0;          // byte offset of the event's first byte in the input
    std::size_t content_position = 0;  // byte offset of `content`
};

class XmlReader {
public:
    // The input must outlive the reader and every view it hands out.
    explicit XmlReader(std::string_view input);
    // Reads `input` from `start`, which must lie outside markup (for example just after a start
    // tag, to read an element's content again); no byte-order mark is looked for there, and
    // positions stay those of `input`.
    XmlReader(std::string_view input, std::size_t start);

    // The next event, or the failure. After EndOfInput it returns EndOfInput again; after a
    // failure it returns the same failure again.
    std::expected<XmlEvent, XmlFailure> next();

    // The qualified names of the elements open at this point, outermost first.
    std::span<const std::string_view> open_elements() const { return open_; }

    // Whether the failure that next() returned is the input ending where markup or a reference
    // still had to be closed: inside a tag or one of its attribute values, a comment, a CDATA
    // section, an instruction, a declaration, a document type declaration or a reference, or
    // straight after "<!". False while nothing has failed.
    bool failed_at_end() const { return failed_at_end_; }

private:
    std::expected<XmlEvent, XmlFailure> markup();
    std::expected<XmlEvent, XmlFailure> bang(std::size_t start);
    std::expected<XmlEvent, XmlFailure> question(std::size_t start);
    std::expected<XmlEvent, XmlFailure> end_tag(std::size_t start);
    std::expected<XmlEvent, XmlFailure> start_tag(std::size_t start);
    std::unexpected<XmlFailure> stop(XmlFailure failure);
    // stop() for a failure that the end of the input caused; the reader stays at the end.
    std::unexpected<XmlFailure> stop_at_end(XmlFailure failure);

    std::string_view input_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;  // names of the open elements, outermost first
    std::optional<XmlFailure> failed_;
    bool failed_at_end_ = false;
};

struct XmlAttribute {
    std::string_view name;           // as written, prefix included
    std::string_view value;          // raw, between the quotes
    std::size_t position = 0;        // byte offset of the name in the input
    std::size_t value_position = 0;  // byte offset of the value in the input
};

// The attributes of one StartTag or EmptyTag, in written order. Each is a name, "=" and a value
// in single or double quotes, blanks allowed around "="; a name that occurs twice in one tag
// (compared as written) is a failure naming both positions.
//
// Recover = false: the first failure ends the iteration (it is returned again on every later
// call). Recover = true: a failure is returned once and the iteration goes on after the bad
// attribute, so a caller that passes over bad attributes still sees every good one; a repeated
// name is then skipped and the first one kept. The mode is chosen per document.
template <bool Recover>
class XmlAttributes {
public:
    // `input` is the reader's whole input; `tag` a StartTag or EmptyTag event of it.
    XmlAttributes(std::string_view input, const XmlEvent& tag);
    ~XmlAttributes();
    XmlAttributes(const XmlAttributes&) = delete;
    XmlAttributes& operator=(const XmlAttributes&) = delete;

    // The next attribute, nothing after the last, or a failure.
    std::expected<std::optional<XmlAttribute>, XmlFailure> next();

private:
    std::expected<std::size_t, XmlFailure> check_duplicate(std::string_view name,
                                                           std::size_t position);

    std::string_view input_;
    std::size_t pos_;  // offset in input_ where the next attribute is looked for
    std::size_t end_;  // end of the tag's attribute part
    bool done_ = false;
    std::optional<XmlFailure> failed_;
    // Names seen so far with the position of their first declaration, in place for the few
    // attributes of a usual tag; a hash index takes over when a tag has many, so hostile tags
    // cannot make the check quadratic.
    static constexpr std::size_t kSeenInPlace = 16;
    struct Seen {  // left uninitialised: only the first seen_count_ are ever read
        const char* name;
        std::size_t name_size;
        std::size_t position;
    };
    Seen seen_[kSeenInPlace];
    std::size_t seen_count_ = 0;
    struct Index;
    std::unique_ptr<Index> index_;
};

extern template class XmlAttributes<false>;
extern template class XmlAttributes<true>;

// Appends the raw attribute value `raw` to `out` with the references to the five predefined
// entities (lt, gt, amp, apos, quot) and character references ("&#" decimal digits ";" or
// "&#x" hexadecimal digits ";") resolved. `raw_position` is the byte offset of `raw` in the
// input, so that failures name input ranges. Fails for any other name after "&", for "&"
// without ";" before the next "&" or the end, and for a bad character reference.
std::expected<void, XmlFailure> unescape_attribute(std::string_view raw, std::size_t raw_position,
                                                   std::string& out);

// The code point of a character reference's content (what stands between "&#" and ";"): decimal
// digits, or "x" and hexadecimal digits. Fails for a sign, a number that cannot be read, zero, a
// surrogate or a number above 0x10FFFF.
std::expected<char32_t, XmlFailure> character_reference(std::string_view digits);

// The local part of a qualified name: what follows its first ":" (all of it without one).
constexpr std::string_view local_name(std::string_view qualified) {
    const std::size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Resolves a reference's content (what stands between "&" and ";"): a character reference
// ("#" and digits, as above) or one of the five predefined entities. Appends its text to `out`
// and gives true; gives false, appending nothing, for any other name; a bad character reference
// is its failure.
std::expected<bool, XmlFailure> append_reference(std::string& out, std::string_view content);

}  // namespace qm

/*
 * Implements a pull reader over XML text held in a string_view, and an iterator over the
 * attributes in a tag's content. XmlReader::next dispatches on the byte at pos_; markup goes to
 * bang, question, end_tag or start_tag, each of which finds its closing delimiter first and checks
 * the content afterwards. Events hold views into the input, and open_ records start-tag names so
 * that each end tag is matched against the innermost one. A failure is stored and returned again
 * on later calls. XmlAttributes walks an event's content range, and its Recover flag chooses
 * between stopping at the first fault and skipping past it.
 */
#include "read/xml_reader.hpp"

#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/name_index.hpp"
#include "base/text.hpp"

namespace qm {
namespace {

// XML's own blanks: the only white space markup knows.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bit flags for kCharClass; a byte may carry several, and scan tests one flag at a time.
enum : std::uint8_t { kTextStop = 1, kTagStop = 2, kBlank = 4 };
// Built at compile time as 256 entries indexed by unsigned byte value, so that classifying a byte
// takes one lookup.
constexpr auto kCharClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c == '<' || c == '&') t[c] |= kTextStop;
        if (c == '>' || c == '"' || c == '\'') t[c] |= kTagStop;
        if (is_blank(static_cast<char>(c))) t[c] |= kBlank;
    }
    return t;
}();
// Compile-time spot checks of the table; the 0xA0 entry confirms that only the four XML blanks
// count as blank.
static_assert((kCharClass['<'] & kTextStop) != 0 && (kCharClass['&'] & kTextStop) != 0 &&
              (kCharClass['a'] & kTextStop) == 0);
static_assert((kCharClass['>'] & kTagStop) != 0 && (kCharClass['\n'] & kBlank) != 0 &&
              (kCharClass[0xA0] & kBlank) == 0);

// The cast to unsigned char keeps bytes at or above 0x80 from indexing below zero where char is
// signed.
std::uint8_t char_class(char c) { return kCharClass[static_cast<unsigned char>(c)]; }

// The bytes of one class, for the vector scan below.
constexpr int class_size(std::uint8_t cls) {
    int n = 0;
    for (int c = 0; c < 256; ++c) n += (kCharClass[c] & cls) ? 1 : 0;
    return n;
}
// The SSE2 branch of scan compares against exactly these two and three bytes, so these counts and
// that branch must change together.
static_assert(class_size(kTextStop) == 2 && class_size(kTagStop) == 3);
static_assert((kCharClass['"'] & kTagStop) != 0 && (kCharClass['\''] & kTagStop) != 0);

// First offset at or after `from` whose byte is of class `Stop`, or the size. Where the target
// has SSE2, sixteen bytes are compared at once while sixteen are left, each with every byte of
// the class (the static_assert above pins them); the bytes left over, or all of them elsewhere,
// go through the table.
template <std::uint8_t Stop>
std::size_t scan(std::string_view s, std::size_t from) {
    static_assert(Stop == kTextStop || Stop == kTagStop);
    const char* p = s.data() + from;
    const char* const end = s.data() + s.size();
#if defined(__SSE2__)
    // Each 16-byte block is compared with every stop byte. The movemask gives one bit per byte,
    // and the lowest set bit (ctz) is the first stop: e.g. hits at bytes 5 and 9 give mask 0x220
    // and ctz 5.
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit;
        if constexpr (Stop == kTextStop) {
            hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
        } else {
            hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                            _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                               _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
        }
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0)
            return static_cast<std::size_t>(p - s.data()) +
                   static_cast<std::size_t>(__builtin_ctz(mask));
        p += 16;
    }
#endif
    while (p < end && !(char_class(*p) & Stop)) ++p;
    return static_cast<std::size_t>(p - s.data());
}

// Returns s.size(), not npos, when the byte is absent or from is past the end, so callers compare
// results against the size.
std::size_t find_byte(std::string_view s, std::size_t from, char c) {
    if (from >= s.size()) return s.size();
    const void* hit = std::memchr(s.data() + from, c, s.size() - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : s.size();
}

// Upper-cases ASCII letters on both sides before comparing, so that "<!doctype" and "<![cdata["
// match upper-case prefixes; all other bytes must be equal.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        char p = prefix[i];
        if (p >= 'a' && p <= 'z') p = static_cast<char>(p - 32);
        if (c != p) return false;
    }
    return true;
}

// A name runs to the first XML blank or to the end of content; no other byte ends it.
std::size_t name_length(std::string_view content) {
    std::size_t i = 0;
    while (i < content.size() && !is_blank(content[i])) ++i;
    return i;
}

// a and b are numeric details whose meaning depends on the fault (positions, a code point or a
// quote byte), as describe reads them.
XmlFailure failure(XmlFault fault, std::uint64_t a = 0, std::uint64_t b = 0) {
    XmlFailure f;
    f.fault = fault;
    f.a = a;
    f.b = b;
    return f;
}

// The texts are copied into std::string, so the failure outlives the input it was taken from.
XmlFailure named_failure(XmlFault fault, std::string_view name, std::string_view other = {}) {
    XmlFailure f;
    f.fault = fault;
    f.name = std::string(name);
    f.other = std::string(other);
    return f;
}

// An integer as the number parser reads it: digits of the radix only, no sign, at most 32 bits.
std::expected<std::uint32_t, XmlFailure> parse_u32(std::string_view digits, unsigned radix) {
    // An empty digit string, as in "&#;" or "&#x;", fails before the loop.
    if (digits.empty()) return std::unexpected(failure(XmlFault::CharRefEmpty));
    std::uint64_t value = 0;
    for (const char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'z') {
            d = static_cast<unsigned>(c - 'a') + 10;
        } else if (c >= 'A' && c <= 'Z') {
            d = static_cast<unsigned>(c - 'A') + 10;
        } else {
            // 99 exceeds both radixes in use (10 and 16), so any other byte fails the d >= radix
            // test.
            d = 99;
        }
        if (d >= radix) return std::unexpected(failure(XmlFault::CharRefInvalidDigit));
        value = value * radix + d;
        // Checked after each digit, so the 64-bit accumulator stays below overflow: value is at
        // most 0xFFFFFFFF before a multiply by at most 16. E.g. hex "100000000" fails at its ninth
        // digit.
        if (value > 0xFFFFFFFFull) return std::unexpected(failure(XmlFault::CharRefTooLarge));
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// Maps each fault to fixed message text, filling in names decoded with lossy_utf8, positions or
// values from the failure's fields.
std::string describe(const XmlFailure& f) {
    const std::string syntax = "syntax error: ";
    const std::string ill = "ill-formed document: ";
    switch (f.fault) {
    case XmlFault::InvalidBangMarkup: return syntax + "unknown or missed symbol in markup";
    case XmlFault::UnclosedProcessingInstruction:
        return syntax + "processing instruction not closed: `?>` not found before end of input";
    case XmlFault::UnclosedXmlDeclaration:
        return syntax + "XML declaration not closed: `?>` not found before end of input";
    case XmlFault::UnclosedComment:
        return syntax + "comment not closed: `-->` not found before end of input";
    case XmlFault::UnclosedDoctype:
        return syntax + "DOCTYPE not closed: `>` not found before end of input";
    case XmlFault::UnclosedCData:
        return syntax + "CDATA not closed: `]]>` not found before end of input";
    case XmlFault::UnclosedTag: return syntax + "tag not closed: `>` not found before end of input";
    case XmlFault::UnclosedSingleQuotedValue:
        return syntax + "attribute value not closed: `'` not found before end of input";
    case XmlFault::UnclosedDoubleQuotedValue:
        return syntax + "attribute value not closed: `\"` not found before end of input";
    case XmlFault::MissingDeclarationVersion:
        return ill + "an XML declaration does not contain `version` attribute";
    case XmlFault::DeclarationNotVersion:
        return ill +
               "an XML declaration must start with `version` attribute, but in starts with `" +
               lossy_utf8(f.name) + "`";
    case XmlFault::UnknownVersion:
        return ill + "unknown XML version: either 1.0 or 1.1 is expected";
    case XmlFault::MissingDoctypeName:
        return ill + "`<!DOCTYPE>` declaration does not contain a name of a document type";
    case XmlFault::UnmatchedEndTag:
        return ill + "close tag `</" + lossy_utf8(f.name) + ">` does not match any open tag";
    case XmlFault::MismatchedEndTag:
        return ill + "expected `</" + lossy_utf8(f.name) + ">`, but `</" + lossy_utf8(f.other) +
               ">` was found";
    case XmlFault::UnclosedReference:
        return ill + "entity or character reference not closed: `;` not found before end of input";
    case XmlFault::DoubleHyphenInComment:
        return ill + "forbidden string `--` was found in a comment";
    case XmlFault::MissingEndTag:
        return ill + "start tag not closed: `</" + lossy_utf8(f.name) +
               ">` not found before end of input";
    case XmlFault::AttributeExpectedEq:
        return "position " + decimal(f.a) +
               ": attribute key must be directly followed by `=` or space";
    case XmlFault::AttributeExpectedValue:
        return "position " + decimal(f.a) + ": `=` must be followed by an attribute value";
    case XmlFault::AttributeUnquotedValue:
        return "position " + decimal(f.a) + ": attribute value must be enclosed in `\"` or `'`";
    case XmlFault::AttributeExpectedQuote:
        return "position " + decimal(f.a) + ": missing closing quote `" +
               std::string(1, static_cast<char>(f.b)) + "` in attribute value";
    case XmlFault::AttributeDuplicated:
        return "position " + decimal(f.a) +
               ": duplicated attribute, previous declaration at position " + decimal(f.b);
    case XmlFault::UnrecognizedEntity:
        return "at " + decimal(f.a) + ".." + decimal(f.b) + ": unrecognized entity `" +
               lossy_utf8(f.name) + "`";
    case XmlFault::UnterminatedEntity:
        return "Error while escaping character at range " + decimal(f.a) + ".." + decimal(f.b) +
               ": Cannot find ';' after '&'";
    case XmlFault::CharRefSign: return "invalid character reference: unexpected number sign";
    case XmlFault::CharRefInvalidCodepoint:
        return "invalid character reference: `" + decimal(f.a) + "` is not a valid codepoint";
    // Formats f.a in lower-case hex, most significant digit first; the do-while gives "0" for
    // zero, so a rejected "&#0;" reads as 0x0.
    case XmlFault::CharRefNotPermitted: {
        std::string hex;
        std::uint64_t v = f.a;
        do {
            hex.insert(hex.begin(), kHexLower[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        return "invalid character reference: 0x" + hex + " character is not permitted in XML";
    }
    case XmlFault::CharRefEmpty:
        return "invalid character reference: cannot parse integer from empty string";
    case XmlFault::CharRefInvalidDigit:
        return "invalid character reference: invalid digit found in string";
    case XmlFault::CharRefTooLarge:
        return "invalid character reference: number too large to fit in target type";
    case XmlFault::TextNotUtf8: return "cannot decode input using UTF-8: " + f.other;
    }
    // Reached only for a fault value outside the enumerators, and it yields empty text.
    return {};
}

// A leading "x" selects hex, so "&#x41;" arrives as "x41" and yields 0x41; an upper-case "X" is no
// prefix and fails as an invalid decimal digit.
std::expected<char32_t, XmlFailure> character_reference(std::string_view digits) {
    const bool hex = digits.starts_with('x');
    if (hex) digits.remove_prefix(1);
    // A sign is reported as its own fault; parse_u32 would otherwise reject it only as an invalid
    // digit.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        return std::unexpected(failure(XmlFault::CharRefSign));
    const auto value = parse_u32(digits, hex ? 16 : 10);
    if (!value) return std::unexpected(value.error());
    // Zero is reported as not permitted, while surrogates and values above 0x10FFFF are reported
    // as invalid code points.
    if (*value == 0) return std::unexpected(failure(XmlFault::CharRefNotPermitted, 0));
    if ((*value >= 0xD800 && *value <= 0xDFFF) || *value > 0x10FFFF)
        return std::unexpected(failure(XmlFault::CharRefInvalidCodepoint, *value));
    return static_cast<char32_t>(*value);
}

// Returns true when content was a character reference or one of the five predefined names and its
// text was appended; false, with nothing appended, for any other name; an error for a bad
// character reference.
std::expected<bool, XmlFailure> append_reference(std::string& out, std::string_view content) {
    if (content.starts_with('#')) {
        const auto c = character_reference(content.substr(1));
        if (!c) return std::unexpected(c.error());
        append_utf8(out, *c);
        return true;
    }
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& [entity, c] : kPredefined) {
        if (content == entity) {
            out.push_back(c);
            return true;
        }
    }
    return false;
}

// Copies raw into out with its references resolved. raw_position is raw's offset in the input, so
// fault positions are input offsets. E.g. raw "a&amp;b" appends "a", "&" and then "b".
std::expected<void, XmlFailure> unescape_attribute(std::string_view raw, std::size_t raw_position,
                                                   std::string& out) {
    std::size_t last = 0;
    for (;;) {
        const std::size_t amp = find_byte(raw, last, '&');
        if (amp == raw.size()) break;
        // The reference ends at the next ";"; another "&" first, or none, leaves it open.
        std::size_t end = amp + 1;
        while (end < raw.size() && raw[end] != ';' && raw[end] != '&') ++end;
        // An "&" met before any ";" leaves the first reference open: "a&b&lt;" fails at the first
        // "&", with the range running to raw's end.
        if (end == raw.size() || raw[end] != ';')
            return std::unexpected(failure(XmlFault::UnterminatedEntity, raw_position + amp,
                                           raw_position + raw.size()));
        out.append(raw.substr(last, amp - last));
        const std::string_view name = raw.substr(amp + 1, end - amp - 1);
        const auto resolved = append_reference(out, name);
        if (!resolved) return std::unexpected(resolved.error());
        // An unknown name such as "nbsp" fails with that name and the range between "&" and ";".
        if (!*resolved) {
            XmlFailure f =
                failure(XmlFault::UnrecognizedEntity, raw_position + amp + 1, raw_position + end);
            f.name = std::string(name);
            return std::unexpected(std::move(f));
        }
        last = end + 1;
    }
    out.append(raw.substr(last));
    return {};
}

// ---------------------------------------------------------------------------------------------
// The reader. At each call it stands at the start of an event:
//   "<"  -> markup: "<!" comment, CDATA or DOCTYPE; "<?" declaration or processing instruction;
//           "</" end tag; anything else a start or empty-element tag
//   "&"  -> a reference, up to ";" (an "&" or "<" first, or the end, is UnclosedReference)
//   else -> text up to the next "<" or "&" or the end
//   end  -> EndOfInput, whatever is still open
// Each markup kind is found by its closing delimiter alone; what it holds is checked after.

XmlReader::XmlReader(std::string_view input) : input_(input) {
    // Three leading bytes are skipped when present, so the first event starts after them while
    // positions remain input offsets.
    if (input_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

XmlReader::XmlReader(std::string_view input, std::size_t start) : input_(input), pos_(start) {}

// Stores the failure so that next returns it again on every later call.
std::unexpected<XmlFailure> XmlReader::stop(XmlFailure f) {
    failed_ = f;
    return std::unexpected(std::move(f));
}

// For faults found by running out of input: pos_ moves to the end and failed_at_end_ records that
// it did.
std::unexpected<XmlFailure> XmlReader::stop_at_end(XmlFailure f) {
    pos_ = input_.size();
    failed_at_end_ = true;
    return stop(std::move(f));
}

std::expected<XmlEvent, XmlFailure> XmlReader::next() {
    // A reader that has failed repeats its failure and reads no further.
    if (failed_) return std::unexpected(*failed_);
    XmlEvent event;
    if (pos_ >= input_.size()) {
        event.kind = XmlEventKind::EndOfInput;
        event.position = event.content_position = input_.size();
        return event;
    }
    const char c = input_[pos_];
    if (c == '<') return markup();
    if (c == '&') {
        // A reference stops at ";". Reaching the end fails at the end, while an "&" or "<" met
        // first fails in place. E.g. "&amp;x" gives content "amp", and pos_ moves past the ";";
        // names are not resolved here.
        std::size_t end = pos_ + 1;
        while (end < input_.size() && input_[end] != ';' && input_[end] != '&' &&
               input_[end] != '<')
            ++end;
        if (end == input_.size()) return stop_at_end(failure(XmlFault::UnclosedReference));
        if (input_[end] != ';') return stop(failure(XmlFault::UnclosedReference));
        event.kind = XmlEventKind::Reference;
        event.position = pos_;
        event.content_position = pos_ + 1;
        event.content = input_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        return event;
    }
    // Text runs to the next "<" or "&"; the current byte is neither, so a text event is never
    // empty.
    const std::size_t end = scan<kTextStop>(input_, pos_);
    event.kind = XmlEventKind::Text;
    event.position = event.content_position = pos_;
    event.content = input_.substr(pos_, end - pos_);
    pos_ = end;
    return event;
}

std::expected<XmlEvent, XmlFailure> XmlReader::markup() {
    const std::size_t start = pos_;
    // A lone "<" as the last byte falls through to start_tag, which then fails at the end as
    // UnclosedTag.
    if (start + 1 < input_.size()) {
        switch (input_[start + 1]) {
        case '!': return bang(start);
        case '?': return question(start);
        case '/': return end_tag(start);
        default: break;
        }
    }
    return start_tag(start);
}

namespace {

// The offset of the ">" that closes a document type declaration in `body` (which starts at its
// "!"), or npos. The internal subset holds "<...>" declarations, counted so that their ">" do not
// close it; quoted literals, comments and processing instructions are skipped whole, so that a
// "<", ">" or quote inside them counts for nothing.
std::size_t doctype_close(std::string_view body) {
    constexpr std::size_t npos = std::string_view::npos;
    std::size_t depth = 0;
    // Starts at 1 to pass the "!". E.g. in `!DOCTYPE a [<!ENTITY b "x>">]>` the quoted "x>" is
    // skipped whole, the "<" raises depth to 1, the ">" after the literal lowers it to 0, and the
    // final ">" at depth 0 closes the declaration.
    for (std::size_t i = 1; i < body.size(); ++i) {
        const char c = body[i];
        std::size_t end = npos;
        if (c == '"' || c == '\'') {
            end = body.find(c, i + 1);
        } else if (body.compare(i, 4, "<!--") == 0) {
            end = body.find("-->", i + 4);
            // end points at the last byte of the skipped construct (the ">" of "-->"), and the
            // loop's ++i steps past it.
            if (end != npos) end += 2;
        } else if (body.compare(i, 2, "<?") == 0) {
            end = body.find("?>", i + 2);
            if (end != npos) end += 1;
        } else {
            if (c == '<') {
                ++depth;
            } else if (c == '>') {
                if (depth == 0) return i;
                --depth;
            }
            continue;
        }
        // An unclosed literal, comment or instruction leaves the whole declaration unclosed.
        if (end == npos) return npos;
        i = end;
    }
    return npos;
}

}  // namespace

std::expected<XmlEvent, XmlFailure> XmlReader::bang(std::size_t start) {
    // `body` starts at the "!"; the markup is closed by the first ">" that suits its kind.
    const std::string_view body = input_.substr(start + 1);
    enum class Kind { Comment, CData, DocType } kind;
    // The kind is chosen from the byte after "!" alone, and the full opening is checked only once
    // a close is found: "<!-x-->" finds its close and then fails as UnclosedComment.
    const char first = body.size() > 1 ? body[1] : '\0';
    if (first == '-') {
        kind = Kind::Comment;
    } else if (first == '[') {
        kind = Kind::CData;
    } else if (first == 'D' || first == 'd') {
        kind = Kind::DocType;
    } else if (body.size() < 2) {
        return stop_at_end(failure(XmlFault::InvalidBangMarkup));
    } else {
        return stop(failure(XmlFault::InvalidBangMarkup));
    }
    const XmlFault unclosed = kind == Kind::Comment ? XmlFault::UnclosedComment
                              : kind == Kind::CData ? XmlFault::UnclosedCData
                                                    : XmlFault::UnclosedDoctype;
    std::size_t close = std::string_view::npos;  // offset of the closing ">" in body
    if (kind == Kind::DocType) {
        close = doctype_close(body);
    } else {
        // Each ">" is tried in turn until one follows "--" (comment) or "]]" (CDATA); any other
        // ">" inside the content is passed over.
        for (std::size_t i = find_byte(body, 1, '>'); i < body.size();
             i = find_byte(body, i + 1, '>')) {
            // A comment needs at least "!----" before its ">", so "<!-->" does not close itself.
            if (kind == Kind::Comment && i > 4 && body.substr(0, i).ends_with("--")) {
                close = i;
                break;
            }
            if (kind == Kind::CData && body.substr(0, i).ends_with("]]")) {
                close = i;
                break;
            }
        }
    }
    if (close == std::string_view::npos) return stop_at_end(failure(unclosed));
    const std::string_view buf = body.substr(0, close);
    XmlEvent event;
    event.position = start;
    switch (kind) {
    case Kind::Comment:
        if (!buf.starts_with("!--")) return stop(failure(unclosed));
        event.kind = XmlEventKind::Comment;
        // Strips "!--" and the trailing "--": e.g. "<!-- a -->" gives " a " at start + 4.
        event.content = buf.substr(3, buf.size() - 5);
        event.content_position = start + 4;
        break;
    case Kind::CData:
        if (!starts_with_ignoring_ascii_case(buf, "![CDATA[")) return stop(failure(unclosed));
        event.kind = XmlEventKind::CData;
        // Strips "![CDATA[" and "]]". buf is at least 10 bytes here, because the prefix ends in
        // "[" and cannot share a byte with the closing "]]".
        event.content = buf.substr(8, buf.size() - 10);
        event.content_position = start + 9;
        break;
    case Kind::DocType: {
        // The keyword is matched without regard to ASCII case, and content is everything after the
        // blanks that follow it, the name and any internal subset together.
        if (!starts_with_ignoring_ascii_case(buf, "!DOCTYPE")) return stop(failure(unclosed));
        std::size_t name = 8;
        while (name < buf.size() && is_blank(buf[name])) ++name;
        if (name == buf.size()) return stop(failure(XmlFault::MissingDoctypeName));
        event.kind = XmlEventKind::DocType;
        event.content = buf.substr(name);
        event.content_position = start + 1 + name;
        break;
    }
    }
    // body starts one byte after start, so its offset close is input offset start + 1 + close, and
    // pos_ moves past that ">".
    pos_ = start + 1 + close + 1;
    return event;
}

std::expected<XmlEvent, XmlFailure> XmlReader::question(std::size_t start) {
    // `body` starts at the "?"; it closes at the first ">" with a "?" before it that is not the
    // opening one.
    const std::string_view body = input_.substr(start + 1);
    std::size_t close = std::string_view::npos;
    for (std::size_t i = find_byte(body, 1, '>'); i < body.size();
         i = find_byte(body, i + 1, '>')) {
        // i starts at 1, so body[i - 1] is the opening "?" only for "<?>", which is rejected
        // below.
        if (body[i - 1] == '?') {
            close = i;
            break;
        }
    }
    auto is_declaration = [](std::string_view content) {
        return content.starts_with("xml") && (content.size() == 3 || is_blank(content[3]));
    };
    if (close == std::string_view::npos) {
        // The fault is named by whether the text after "<?" starts with "xml" followed by a blank
        // or by nothing.
        return stop_at_end(failure(is_declaration(body.substr(1))
                                       ? XmlFault::UnclosedXmlDeclaration
                                       : XmlFault::UnclosedProcessingInstruction));
    }
    if (close < 2) {  // "<?>" ends with its own "?": it is no instruction either
        pos_ = start + 1 + close + 1;
        return stop(failure(XmlFault::UnclosedProcessingInstruction));
    }
    XmlEvent event;
    event.position = start;
    // Content excludes the "?" at both ends: e.g. `<?xml version="1.0"?>` gives `xml
    // version="1.0"` at start + 2.
    event.content = body.substr(1, close - 2);
    event.content_position = start + 2;
    pos_ = start + 1 + close + 1;
    // Only a lower-case "xml" target is a declaration; "<?xml-stylesheet ...?>" becomes a
    // processing instruction, because "-" is not a blank.
    if (!is_declaration(event.content)) {
        event.kind = XmlEventKind::ProcessingInstruction;
        return event;
    }
    event.kind = XmlEventKind::Declaration;
    // The version must be the declaration's first attribute.
    XmlEvent attrs = event;
    attrs.content = event.content.substr(3);
    attrs.content_position = event.content_position + 3;
    XmlAttributes<false> it(input_, attrs);
    const auto first = it.next();
    // Any attribute fault in the declaration fails the reader.
    if (!first) return stop(first.error());
    if (!*first) return stop(failure(XmlFault::MissingDeclarationVersion));
    if ((*first)->name != "version")
        return stop(named_failure(XmlFault::DeclarationNotVersion, (*first)->name));
    if ((*first)->value != "1.0" && (*first)->value != "1.1")
        return stop(failure(XmlFault::UnknownVersion));
    return event;
}

std::expected<XmlEvent, XmlFailure> XmlReader::end_tag(std::size_t start) {
    // An end tag takes everything up to the next ">" as its name, trailing blanks removed; leading
    // blanks or other bytes stay in the name.
    const std::size_t close = find_byte(input_, start + 2, '>');
    if (close == input_.size()) return stop_at_end(failure(XmlFault::UnclosedTag));
    std::string_view name = input_.substr(start + 2, close - start - 2);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    pos_ = close + 1;
    // Names are compared exactly as written, prefixes included, so "</a:x>" closes only an open
    // "<a:x>".
    if (open_.empty()) return stop(named_failure(XmlFault::UnmatchedEndTag, name));
    if (open_.back() != name)
        return stop(named_failure(XmlFault::MismatchedEndTag, open_.back(), name));
    open_.pop_back();
    XmlEvent event;
    event.kind = XmlEventKind::EndTag;
    event.name = name;
    event.position = start;
    event.content_position = start + 2;
    return event;
}

std::expected<XmlEvent, XmlFailure> XmlReader::start_tag(std::size_t start) {
    // The tag closes at the first ">" outside quotes; a quote anywhere in it opens a value.
    std::size_t i = start + 1;
    // quote holds the opening quote byte while inside a value, so a ">" inside it does not close
    // the tag. E.g. in "<a b='>'>" the scan stops at the first "'", find_byte jumps to the second
    // one, and the following ">" closes the tag.
    char quote = 0;
    for (;;) {
        if (quote == 0) {
            i = scan<kTagStop>(input_, i);
            if (i == input_.size()) break;
            if (input_[i] == '>') break;
            quote = input_[i++];
        } else {
            i = find_byte(input_, i, quote);
            if (i == input_.size()) break;
            quote = 0;
            ++i;
        }
    }
    if (i == input_.size()) {
        // The fault depends on whether the input ended inside a value and on which quote opened
        // that value.
        return stop_at_end(failure(quote == '\''  ? XmlFault::UnclosedSingleQuotedValue
                                   : quote == '"' ? XmlFault::UnclosedDoubleQuotedValue
                                                  : XmlFault::UnclosedTag));
    }
    std::string_view content = input_.substr(start + 1, i - start - 1);
    XmlEvent event;
    event.position = start;
    event.kind = XmlEventKind::StartTag;
    // A "/" just before ">" makes an empty-element tag, which is not pushed onto open_ and takes
    // no end tag.
    if (content.ends_with('/')) {
        content.remove_suffix(1);
        event.kind = XmlEventKind::EmptyTag;
    }
    const std::size_t name_len = name_length(content);
    event.name = content.substr(0, name_len);
    event.content = content.substr(name_len);
    event.content_position = start + 1 + name_len;
    pos_ = i + 1;
    // Only start tags push; the name is a view into the input, compared later by end_tag.
    if (event.kind == XmlEventKind::StartTag) open_.push_back(event.name);
    return event;
}

// ---------------------------------------------------------------------------------------------
// The attribute iterator. From `pos_`: skip blanks; the name runs to "=" or a blank; blanks;
// "="; blanks; a quote; the value runs to the same quote. Positions are input offsets.

template <bool Recover>
struct XmlAttributes<Recover>::Index {
    // Maps each attribute name to its position; it is built only when a tag has more names than
    // seen_ holds in place.
    NameIndex<std::size_t> first;
};

// The range is the tag's content, from content_position for content.size() bytes, both in input
// offsets.
template <bool Recover>
XmlAttributes<Recover>::XmlAttributes(std::string_view input, const XmlEvent& tag)
    : input_(input), pos_(tag.content_position), end_(tag.content_position + tag.content.size()) {}

template <bool Recover>
XmlAttributes<Recover>::~XmlAttributes() = default;

// Compares name with every earlier name of this tag. Up to kSeenInPlace names sit in the fixed
// seen_ array and are compared one by one; past that, all of them move into a NameIndex and are
// looked up there. A repeat returns AttributeDuplicated with the new position and the first one.
template <bool Recover>
std::expected<std::size_t, XmlFailure> XmlAttributes<Recover>::check_duplicate(
    std::string_view name, std::size_t position) {
    if (index_) {
        const auto [first, inserted] = index_->first.try_emplace(name, position);
        if (!inserted)
            return std::unexpected(failure(XmlFault::AttributeDuplicated, position, *first));
        return position;
    }
    for (std::size_t i = 0; i < seen_count_; ++i) {
        const Seen& seen = seen_[i];
        if (std::string_view(seen.name, seen.name_size) == name)
            return std::unexpected(failure(XmlFault::AttributeDuplicated, position, seen.position));
    }
    if (seen_count_ < kSeenInPlace) {
        // Stores a view into the input, so the input must outlive the iterator.
        seen_[seen_count_++] = Seen{name.data(), name.size(), position};
    } else {
        index_ = std::make_unique<Index>();
        for (const Seen& seen : seen_)
            index_->first.try_emplace(std::string_view(seen.name, seen.name_size), seen.position);
        index_->first.try_emplace(name, position);
    }
    return position;
}

template <bool Recover>
std::expected<std::optional<XmlAttribute>, XmlFailure> XmlAttributes<Recover>::next() {
    // A stored failure repeats, and done_ ends the iteration with an empty optional.
    if (failed_) return std::unexpected(*failed_);
    if (done_) return std::optional<XmlAttribute>{};
    // Cutting the input at end_ keeps every search inside the tag's content.
    const std::string_view s = input_.substr(0, end_);
    auto skip_blanks = [&](std::size_t at) {
        while (at < end_ && is_blank(s[at])) ++at;
        return at;
    };
    // A failure ends the iteration, or (recovering) resumes it at `resume`.
    auto fail_at =
        [&](XmlFailure f,
            std::size_t resume) -> std::expected<std::optional<XmlAttribute>, XmlFailure> {
        // When recovering, a failure is returned once and the next call resumes at resume;
        // otherwise it is stored and repeated on later calls.
        if constexpr (Recover) {
            pos_ = resume;
            if (pos_ >= end_) done_ = true;
        } else {
            (void)resume;
            failed_ = f;
        }
        return std::unexpected(std::move(f));
    };
    // Past an unquoted value: up to the next blank.
    auto after_unquoted = [&](std::size_t at) {
        while (at < end_ && !is_blank(s[at])) ++at;
        return at;
    };

    const std::size_t key = skip_blanks(pos_);
    if (key >= end_) {
        done_ = true;
        return std::optional<XmlAttribute>{};
    }
    std::size_t key_end = key;
    while (key_end < end_ && s[key_end] != '=' && !is_blank(s[key_end])) ++key_end;
    const std::string_view name = s.substr(key, key_end - key);

    // A repeated name fails before its value is looked at; recovering, "=" and the value are
    // passed over.
    if (const auto dup = check_duplicate(name, key); !dup) {
        std::size_t resume = skip_blanks(key_end);
        if (resume < end_ && s[resume] == '=') {
            resume = skip_blanks(resume + 1);
            if (resume < end_ && (s[resume] == '"' || s[resume] == '\'')) {
                const std::size_t close = find_byte(s, resume + 1, s[resume]);
                // An unclosed quote runs resume to end_.
                resume = close >= end_ ? end_ : close + 1;
            } else {
                resume = after_unquoted(resume);
            }
        }
        return fail_at(dup.error(), resume);
    }

    const std::size_t eq = skip_blanks(key_end);
    // A name with nothing after it, as in "<a b>", ends the iteration with AttributeExpectedEq at
    // end_.
    if (eq >= end_) {
        done_ = true;
        return fail_at(failure(XmlFault::AttributeExpectedEq, end_), end_);
    }
    // Recovering, what stands where "=" belongs is taken as the next attribute's name.
    if (s[eq] != '=') return fail_at(failure(XmlFault::AttributeExpectedEq, eq), eq);

    const std::size_t open = skip_blanks(eq + 1);
    if (open >= end_) {
        done_ = true;
        return fail_at(failure(XmlFault::AttributeExpectedValue, end_), end_);
    }
    const char quote = s[open];
    if (quote != '"' && quote != '\'')
        return fail_at(failure(XmlFault::AttributeUnquotedValue, open), after_unquoted(open));
    const std::size_t close = find_byte(s, open + 1, quote);
    if (close >= end_) {
        done_ = true;
        return fail_at(
            failure(XmlFault::AttributeExpectedQuote, end_, static_cast<unsigned char>(quote)),
            end_);
    }
    pos_ = close + 1;
    // Returns views into the input: the name, the raw value between the quotes with references
    // unresolved, and the offsets of the name and of the value's first byte.
    return XmlAttribute{name, s.substr(open + 1, close - open - 1), key, open + 1};
}

// Explicit instantiations for both modes, so that the member definitions can stay in this file.
template class XmlAttributes<false>;
template class XmlAttributes<true>;

}  // namespace qm

// The JSON reader: exact error texts and offsets, the lenient string rules, the nesting bound, and
// agreement with Python's json module on generated documents.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "format/json_reader.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

// Views the text's bytes as unsigned and writes each as two lowercase hex digits, so NUL, control
// and multi-byte bytes compare exactly, in the same form as Python's bytes.hex(); e.g. "k" becomes
// "6b".
std::string hex_bytes(std::string_view text) {
    return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// One token per value: N, T, F, D<bits of the double>, S<hex of the text>, A<count> then the
// items, O<count> then K<hex of the key> and the value per member. The Python side writes the same.
void dump(const JsonValue& v, std::string& out) {
    // Tokens are joined by one space, and the first token gets none because the caller passes an
    // empty string. Each recursive call appends to the same string, so an array's items follow its
    // count token.
    if (!out.empty()) out.push_back(' ');
    // The kinds are tried in a fixed order, null first, and each as_* accessor yields nothing for
    // a value of another kind, so exactly one branch writes a token.
    if (v.is_null()) {
        out += "N";
    } else if (const auto b = v.as_bool()) {
        out += *b ? "T" : "F";
    } else if (const auto d = v.as_number()) {
        // The double is written as its raw 64-bit pattern in decimal, so -0.0 and 0.0 differ and a
        // one-ulp difference shows; e.g. 1.0 gives D4607182418800017408 and 2.0 gives
        // D4611686018427387904.
        out += "D" + decimal(std::bit_cast<std::uint64_t>(*d));
    } else if (const auto s = v.as_str()) {
        out += "S" + hex_bytes(*s);
    } else if (const auto* items = v.as_array()) {
        // The count comes before the items, so nesting can be read back without closing tokens;
        // e.g. [true,false,null] gives "A3 T F N".
        out += "A" + decimal(static_cast<std::uint64_t>(items->size()));
        for (const auto& item : *items) dump(item, out);
    } else if (const auto* members = v.as_object()) {
        // Members are written in document order with repeated names left in place, which is why
        // the Python side reads objects as lists of pairs.
        out += "O" + decimal(static_cast<std::uint64_t>(members->size()));
        for (const auto& [key, value] : *members) {
            // The key token brings its own leading space; the value that follows gets its space
            // from the non-empty check at the top of dump.
            out += " K" + hex_bytes(key);
            dump(value, out);
        }
    }
}

// Reads with the default options, which the strictness test treats as lenient reading.
std::string dumped(std::string_view doc) {
    const auto parsed = parse_json(doc);
    // A failure becomes "error: " plus the reader's message, so it can never equal a token line
    // and the mismatch shows the message.
    if (!parsed) return "error: " + parsed.error();
    std::string out;
    dump(*parsed, out);
    return out;
}

// Builds an expected string token from the decoded text; e.g. "ab" gives "S6162".
std::string str_token(std::string_view text) { return std::string("S").append(hex_bytes(text)); }

// Each document must fail lenient reading with exactly this text. Offsets are byte indices into
// the document, "None" stands for the end of input, and "Some(n)" gives the offending byte in
// decimal; e.g. in "[1 2]" the '2' sits at byte 3 and is byte 50.
TEST(JsonReader, ErrorTextsAndOffsets) {
    struct Case {
        std::string doc, error;
    } cases[] = {
        {"", "unexpected byte None at 0"},
        {"   ", "unexpected byte None at 3"},
        {"1 2", "trailing data at byte 2"},
        {"[1 2]", "expected ',' or ']' at 3, got Some(50)"},
        {"[1,]", "unexpected byte Some(93) at 3"},
        {"{\"a\":1,}", "expected object key at 7"},
        {"{\"a\" 1}", "expected ':' at 5"},
        {"{\"a\"", "expected ':' at 4"},
        {"[", "unexpected byte None at 1"},
        {"{", "expected object key at 1"},
        {"{1:2}", "expected object key at 1"},
        {"[1", "expected ',' or ']' at 2, got None"},
        {"{\"a\":1", "expected ',' or '}' at 6, got None"},
        {"{\"a\":1 ]", "expected ',' or '}' at 7, got Some(93)"},
        {"{\"a\":}", "unexpected byte Some(125) at 5"},
        {"tru", "bad literal at 0"},
        {"[nul]", "bad literal at 1"},
        {"True", "unexpected byte Some(84) at 0"},
        {".5", "unexpected byte Some(46) at 0"},
        {"\xEF\xBB\xBF{}", "unexpected byte Some(239) at 0"},
        {"\x0C[]", "unexpected byte Some(12) at 0"},
        {"truex", "trailing data at byte 4"},
        {"-", "bad number '-'"},
        {"1e", "bad number '1e'"},
        {"1-2", "bad number '1-2'"},
        {"1.2.3", "bad number '1.2.3'"},
        {"[-.e5]", "bad number '-.e5'"},
        {"[1e+]", "bad number '1e+'"},
        // A token is quoted by its first 32 bytes at most.
        {std::string(32, '-'), "bad number '" + std::string(32, '-') + "'"},
        {"[" + std::string(33, '-') + "]", "bad number '" + std::string(32, '-') + "\xE2\x80\xA6'"},
        {"\"abc", "unterminated string"},
        {"\"abc\\", "unterminated escape"},
        {"\"\\x\"", "bad escape \\x"},
        {"\"\\\xE9\"", "bad escape \\\xC3\xA9"},
        {"\"\\u+041\"", "bad \\u hex"},
        {"\"\\u12G4\"", "bad \\u hex"},
        {"\"\\u12\xC3\xA9\"", "bad \\u hex"},
        {"\"\\u12\xC3\"", "bad \\u escape"},
        {"\"\\u123", "truncated \\u escape"},
        {"\"\\uD800\\n\"", "bad surrogate pair"},
        {"\"\\uD800\\", "bad surrogate pair"},
        {"\"\\uD800\\u12\"", "truncated \\u escape"},
        {"\"\xE2", "truncated UTF-8 in string"},
        {"\"ab\xF0\x9F\x98", "truncated UTF-8 in string"},
        {"\"a\xC3\"", "unterminated string"},
        {"{\"k\\q\":1}", "bad escape \\q"},
    };
    // ASSERT_FALSE returns from the whole test on the first document that parses, so error() is
    // only read from failed readings.
    for (const auto& c : cases) {
        // Labels any failure with the document that caused it.
        SCOPED_TRACE(c.doc);
        const auto parsed = parse_json(c.doc);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// Each document reads leniently to the given tokens. These cases show the lenient string rules: a
// surrogate escape without a partner is dropped, malformed UTF-8 is dropped, and raw control bytes
// and NUL are kept. Members with a repeated name are also all kept.
TEST(JsonReader, ValuesAndStrings) {
    // Lets expected strings be written as the text they decode to, not as hex.
    const auto s = [](std::string_view text) { return str_token(text); };
    struct Case {
        std::string doc, tokens;
    } cases[] = {
        {"{}", "O0"},
        {"[]", "A0"},
        {" [ ] ", "A0"},
        {"\t\r\n null", "N"},
        {"[true,false,null]", "A3 T F N"},
        {"{\"k\":1,\"k\":2}", "O2 K6b D" + decimal(std::bit_cast<std::uint64_t>(1.0)) + " K6b D" +
                                  decimal(std::bit_cast<std::uint64_t>(2.0))},
        {"\"\\uD83D\\uDE00\"", s("\xF0\x9F\x98\x80")},
        {"\"a\\uD800b\"", s("ab")},
        {"\"\\uDC00\"", s("")},
        {"\"\\uD800\\u0041\"", s("A")},
        {"\"\\uD800\\uD800\"", s("")},
        {"\"\\uD800\\uDBFF\\uDC00\"",
         s("")},  // the second escape stands alone: a lone high surrogate
        {"\"\\uDBFF\\uDFFF\"", s("\xF4\x8F\xBF\xBF")},
        {"\"\\u0000\\u00e9\\u20AC\"", s(std::string("\0\xC3\xA9\xE2\x82\xAC", 6))},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", s("\"\\/\b\f\n\r\t")},
        {std::string("\"a\tb\0c\"", 7), s(std::string("a\tb\0c", 5))},
        {"\"a\xC3(b\"", s("ab")},
        {"\"a\xC3\"b\"",
         s("ab")},  // the lone lead byte swallows the quote; the string ends at the next
        {"\"\xFF\xC0\xAF\xED\xA0\x80x\"",
         s("x")},                           // a stray byte, an overlong, an encoded surrogate
        {"\"\xF4\x90\x80\x80y\"", s("y")},  // above U+10FFFF
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", s("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
    };
    // Compares the whole token line, so a wrong kind, count, order or byte shows up, and a parse
    // failure shows its message in the diff.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(dumped(c.doc), c.tokens);
    }
}

// Lenient numbers: a leading zero, a bare trailing point and a missing integer part are accepted.
// Results are the correctly rounded double, overflow gives a signed infinity and underflow a
// signed zero. In the mantissa cases the digits and exponent combine before rounding: 1e-30 times
// 1e330 gives 1e300, not infinity. In the tie case 2^53+1 lies halfway between 2^53 and 2^53+2 and
// rounds to the even 2^53.
TEST(JsonReader, Numbers) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string doc;
        double value;
    } cases[] = {
        {"01", 1.0},
        {"1.", 1.0},
        {"-.5", -0.5},
        {"-0", -0.0},
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.000000000000000000000000000001e330", 1e300},
        {"100000000000000000000000000000e-330", 1e-301},
        {"1E+2", 100.0},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"0.1", 0.1},
        {"9007199254740993", 9007199254740992.0},  // ties to even
        {"1e99999999999999999999999", inf},
        {"0e99999999999999999999999", 0.0},
    };
    // The last two cases show an exponent too large for any integer type still giving infinity, or
    // zero when the digits are zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const auto parsed = parse_json(c.doc);
        // ASSERT stops the test before as_number is dereferenced on a failed reading.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        ASSERT_TRUE(parsed->as_number().has_value());
        // Compares bit patterns, because comparing doubles with == treats -0.0 and 0.0 as equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*parsed->as_number()),
                  std::bit_cast<std::uint64_t>(c.value));
    }
}

// get finds the first member with the name and returns null for a missing name or a non-object.
// The as_* accessors return an empty result for a value of another kind. Names compare byte for
// byte, so "a" and "A" are distinct.
TEST(JsonReader, LookUpsTakeTheFirstMemberAndTheRightKind) {
    const auto doc = parse_json(R"({"sources": 1, "sources": [2], "a": "x", "A": true})");
    ASSERT_TRUE(doc.has_value());
    ASSERT_NE(doc->get("sources"), nullptr);
    EXPECT_EQ(doc->get("sources")->as_array(), nullptr);  // the later array is never consulted
    // EXPECT_EQ on an optional and a double passes only when the optional holds 1.0.
    EXPECT_EQ(doc->get("sources")->as_number(), 1.0);
    EXPECT_EQ(doc->get("a")->as_str(), "x");
    EXPECT_EQ(doc->get("A")->as_bool(), true);
    EXPECT_EQ(doc->get("A")->as_str(), std::nullopt);
    EXPECT_EQ(doc->get("b"), nullptr);
    EXPECT_EQ(doc->get("sources")->get("x"), nullptr);  // not an object
    EXPECT_EQ(doc->as_array(), nullptr);
    // All four members remain, including both "sources", even though lookups only see the first.
    EXPECT_EQ(doc->as_object()->size(), 4u);
}

// Strict reading refuses, at its byte offset, each thing that lenient reading lets through and
// that two JSON readers could take differently; where it accepts, both read the same tree.
TEST(JsonReader, StrictReadingRefusesWhatReadersCouldTakeDifferently) {
    // Twenty distinct members k0 to k19 are shared by two documents. One ends with a new name,
    // k20; the other repeats k13 as its last member.
    std::string wide = "{";
    for (int i = 0; i < 20; ++i) wide += "\"k" + std::to_string(i) + "\":0,";
    // Built before wide gains its last member, so wide_repeat holds k0 to k19 and then k13. Its
    // error offset, size minus 8, is the opening quote of the closing `"k13":1}`, which is 8 bytes
    // long.
    const std::string wide_repeat = wide + "\"k13\":1}";
    wide += "\"k20\":1}";
    // Offsets point at the first byte of what is refused. For a repeated name that is its opening
    // quote; in {"a":1,"a":2} that is byte 7. For a surrogate it is the backslash, for a leading
    // zero the first zero digit after any minus, and for a bad point the point itself.
    struct Case {
        std::string doc;
        std::string strict;  // the error text, or empty when strict reading accepts the document
    } cases[] = {
        {R"({"a":1,"a":2})", "repeated member name at byte 7"},
        {R"({"a":{"b":1,"b":1}})", "repeated member name at byte 12"},
        {R"({"a":1,"\u0061":2})", "repeated member name at byte 7"},  // the same name once read
        {R"({"a":1,"A":2,"a ":3})", ""},
        {R"([{"a":1},{"a":1}])", ""},  // one name in two objects
        {wide_repeat, "repeated member name at byte " + std::to_string(wide_repeat.size() - 8)},
        {wide, ""},
        {R"("a\ud800")", "unpaired surrogate escape at byte 2"},
        {R"("\ud800x")", "unpaired surrogate escape at byte 1"},
        {R"("\udc00")", "unpaired surrogate escape at byte 1"},
        {R"("\ud800\u0041")", "unpaired surrogate escape at byte 1"},
        {R"("\ud800\ud800")", "unpaired surrogate escape at byte 1"},
        {R"(["\ud83d\ude00", "\u0001\u001f\u0000"])", ""},  // a pair and escaped control bytes
        {"\"a\x01\"", "raw control byte 1 in string at byte 2"},
        {"{\"k\ty\":1}", "raw control byte 9 in string at byte 3"},
        {"[\"\n\"]", "raw control byte 10 in string at byte 2"},
        {"\"a\xFF\"", "invalid UTF-8 in string at byte 2"},
        {"\"\x80\"", "invalid UTF-8 in string at byte 1"},
        {"\"\xC0\xAF\"", "invalid UTF-8 in string at byte 1"},          // overlong
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at byte 1"},      // an encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at byte 1"},  // beyond U+10FFFF
        {"{\"\xE2\x80\x94\":\"\xF0\x9F\x98\x80\"}", ""},
        // Numbers only as the JSON grammar writes them.
        {"01", "number with a leading zero at byte 0"},
        {"[-007]", "number with a leading zero at byte 2"},
        {R"({"generated_unix_seconds": 001797264224})", "number with a leading zero at byte 27"},
        {"00.5", "number with a leading zero at byte 0"},
        {"1.", "number with a point not between digits at byte 1"},
        {R"({"sources_seen": 5.})", "number with a point not between digits at byte 18"},
        {"-.5", "number with a point not between digits at byte 1"},
        {"1.e5", "number with a point not between digits at byte 1"},
        {"[0, -0, 0.5, 1e5, -1E-5, 10, 100.25e+3, 0e0]", ""},
    };
    // Every case must read leniently; strict reading then either fails with exactly the given text
    // or gives the same tokens as lenient reading.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const auto lenient = parse_json(c.doc);
        EXPECT_TRUE(lenient.has_value()) << lenient.error();
        const auto strict = parse_json(c.doc, JsonStrictness::Strict);
        if (c.strict.empty()) {
            ASSERT_TRUE(strict.has_value()) << strict.error();
            // dumped reads leniently, so this checks that strict and lenient readings build the
            // same tree.
            EXPECT_EQ(dumped(c.doc), [&] {
                std::string out;
                dump(*strict, out);
                return out;
            }());
        } else {
            // ASSERT returns before error() is read from a successful strict reading.
            ASSERT_FALSE(strict.has_value());
            EXPECT_EQ(strict.error(), c.strict);
        }
    }
}

// A take_element that keeps each element dumped.
std::function<void(JsonValue&&)> dumped_into(std::vector<std::string>& taken) {
    // Captures the vector by reference, so the vector must outlive every reading that uses these
    // options. Each element gets a fresh string, so its tokens start without a leading space.
    return [&taken](JsonValue&& element) {
        std::string out;
        dump(element, out);
        taken.push_back(out);
    };
}

// The streamed array's elements reach the caller in order and are not kept; only the top-level
// object's first member of that name is streamed.
TEST(JsonReader, StreamedArrayElementsAreHandedOver) {
    // Only the top-level "entries" is streamed. The nested x.entries keeps its one item; the first
    // top-level "entries" hands over its three elements and is left as an empty array. The second
    // top-level "entries" keeps its [4].
    std::vector<std::string> taken;
    const JsonReadOptions options{.strictness = JsonStrictness::Lenient,
                                  .streamed_key = "entries",
                                  .take_element = dumped_into(taken),
                                  .keep = {},
                                  .max_string_bytes = {},
                                  .view_strings = false};
    const auto doc = parse_json(
        R"({"x": {"entries": [1]}, "entries": [{"n": "a"}, [2], 3], "entries": [4], "y": 5})",
        options);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    // The three handed-over elements are {"n": "a"} as "O1 K6e S61", [2] as an array holding 2.0's
    // bits, and 3 as 3.0's bits.
    EXPECT_EQ(taken, (std::vector<std::string>{"O1 K6e S61", "A1 D4611686018427387904",
                                               "D4613937818241073152"}));
    // get returns the first "entries", which is the streamed one, now empty.
    EXPECT_EQ(doc->get("entries")->as_array()->size(), 0u);
    EXPECT_EQ(doc->get("x")->get("entries")->as_array()->size(), 1u);
    // Member 2 is the second top-level "entries"; it is reached by position because get would
    // return the first.
    EXPECT_EQ(doc->as_object()->at(2).second.as_array()->size(), 1u);
    EXPECT_EQ(doc->get("y")->as_number(), 5.0);

    // A first member that is not an array is kept as it is, and no later one is streamed.
    taken.clear();
    // The first "entries" holds a number, so nothing is streamed and the later array is not taken
    // in its place.
    const auto number_first = parse_json(R"({"entries": 1, "entries": [2]})", options);
    ASSERT_TRUE(number_first.has_value());
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(number_first->get("entries")->as_number(), 1.0);
}

// A value the options do not keep is left out, whatever it holds, and is checked all the same:
// the reading fails where it would fail with everything kept.
TEST(JsonReader, ValuesNotKeptAreCheckedAndDropped) {
    // keep is asked with a depth and the member name, or no name for an array item. Top-level
    // members are depth 1, streamed elements depth 2 and their members depth 3. "entries" itself
    // stays as an empty array even though keep refuses its name, and streamed elements are handed
    // over whatever keep says.
    std::vector<std::string> taken;
    const JsonReadOptions options{.strictness = JsonStrictness::Strict,
                                  .streamed_key = "entries",
                                  .take_element = dumped_into(taken),
                                  .keep =
                                      [](std::size_t depth, std::optional<std::string_view> name) {
                                          // At depth 3, "x" and the nameless item 4 fail the test.
                                          // So {"n": "a", "x": [3]} loses x, and [4] reaches the
                                          // caller empty, as "A0".
                                          return (depth == 1 && name == "keep") ||
                                                 (depth == 3 && name == "n");
                                      },
                                  .max_string_bytes = {},
                                  .view_strings = false};
    // "drop" and "list" fail keep and are absent, though their contents were still read.
    const auto doc = parse_json(R"({"keep": "k", "drop": {"a": [1, {"b": 2}]}, "list": [1, 2],)"
                                R"( "entries": [{"n": "a", "x": [3]}, [4], 5]})",
                                options);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->get("keep")->as_str(), "k");
    EXPECT_EQ(doc->get("drop"), nullptr);
    EXPECT_EQ(doc->get("list"), nullptr);
    EXPECT_EQ(doc->get("entries")->as_array()->size(), 0u);
    // Streamed elements are handed over whole at their own level; their members are asked about.
    EXPECT_EQ(taken, (std::vector<std::string>{"O1 K6e S61", "A0", "D4617315517961601024"}));

    // Each document fails strict reading with everything kept. Reading with keep must fail with
    // the same text, so skipping a value still checks repeats, trailing commas, surrogates,
    // control bytes and syntax, and in the same order.
    const std::string_view faulty[] = {
        R"({"drop": {"a": 1, "a": 2}})",
        R"({"drop": [1, 2,]})",
        R"({"drop": "\ud800"})",
        "{\"drop\": \"\x01\"}",
        R"({"entries": [{"n": "a", "x": {"y": 1, "y": 2}}]})",
        // The first fault in the document is the one reported, however deep the repeat lies.
        R"({"drop": {"a": 1, "a": 2, "b" 3}})",
        R"({"drop": {"a": 1, "a" 2}})",
        R"({"drop": {"a": {"x": 1, "x": 2}, "a": 3}})",
        R"({"drop": {"a": 1, "a": {"x": 1, "x" 2}}})",
        R"({"drop": {"b": 1, "a": [{"c": 1, "c": 2}], "b": 2}})",
        R"({"drop": {"\u0061": 1, "a": 2}})",
        R"({"drop": {"k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8,)"
        R"( "k9": 9, "k3": 10, "k1": 11}})",
        // A repeat between a member kept and one left out, in either order.
        R"({"keep": 1, "drop": 2, "keep": 3})",
        R"({"drop": 1, "keep": 2, "drop": 3})",
        R"({"entries": [{"n": "a", "x": 1, "n": "b"}]})",
        R"({"drop": 1, "drop": 2, "entries": [1})",
    };
    // Many names, none repeated: a dropped object reads.
    std::string many = R"({"drop": {)";
    // 5000 distinct names "0" to "4999" inside a dropped object, so the dropped path must track
    // many names without a false repeat.
    for (int i = 0; i < 5000; ++i) many += (i > 0 ? ", \"" : "\"") + std::to_string(i) + "\": 1";
    many += "}}";
    EXPECT_TRUE(parse_json(many, options).has_value());
    // Inserts a second "4321" as the last member of "drop", just before the closing "}}".
    many.insert(many.size() - 2, ", \"4321\": 2");
    const auto repeated = parse_json(many, options);
    ASSERT_FALSE(repeated.has_value());
    // The dropped reading must name the same byte as a full strict reading.
    EXPECT_EQ(repeated.error(), parse_json(many, JsonStrictness::Strict).error());
    EXPECT_TRUE(repeated.error().starts_with("repeated member name at byte ")) << repeated.error();
    // Covers each faulty document in turn, including a repeat that comes before a later syntax
    // fault; the repeat is the one reported.
    for (const std::string_view doc_text : faulty) {
        SCOPED_TRACE(doc_text);
        const auto all_kept = parse_json(doc_text, JsonStrictness::Strict);
        ASSERT_FALSE(all_kept.has_value());
        const auto some_kept = parse_json(doc_text, options);
        ASSERT_FALSE(some_kept.has_value());
        EXPECT_EQ(some_kept.error(), all_kept.error());
    }
}

// A reading that leaves members out finds the same first repeated name as one that keeps them,
// among many keys, through escapes, long names and values it has to step over again.
TEST(JsonReader, RepeatedNamesAmongManyKeysAreFoundAsByAFullReading) {
    // Only members named "keep" are kept at any depth, so everything under "drop" is checked while
    // being skipped.
    const JsonReadOptions options{
        .strictness = JsonStrictness::Strict,
        .streamed_key = {},
        .take_element = {},
        .keep = [](std::size_t, std::optional<std::string_view> name) { return name == "keep"; },
        .max_string_bytes = {},
        .view_strings = false};
    // An object under "drop" of `count` members named by `name`, each holding `value`, then `tail`.
    const auto object = [](int count, const std::function<std::string(int)>& name,
                           std::string_view value, std::string_view tail = "") {
        // Every document starts with "keep": 1, which a successful reading must still hold
        // afterwards.
        std::string doc = R"({"keep": 1, "drop": {)";
        for (int i = 0; i < count; ++i) {
            if (i > 0) doc += ", ";
            doc += '"';
            doc += name(i);
            doc += "\": ";
            doc += value;
        }
        doc += tail;
        doc += "}}";
        return doc;
    };
    // Names an index with two letters in base 26, e.g. 0 gives "aa", 27 gives "bb" and 77 gives
    // "cz"; it returns to "aa" at index 676.
    const auto two_letters = [](int i) {
        return std::string{static_cast<char>('a' + i / 26 % 26), static_cast<char>('a' + i % 26)};
    };
    // 5000-byte names exercise comparison of long names, with or without an escape in front.
    const std::string long_name(5000, 'x');
    // A value whose strings hold quotes, brackets and braces and whose arrays nest, so stepping
    // over it must track strings and depth.
    const std::string nested = R"({"x": "a\"]}", "y": [1, [2, "}", -0.5e3], {"z": null}]})";
    struct Case {
        std::string what;
        std::string doc;
        bool repeats;
    } cases[] = {
        {"one short name over and over",
         object(
             3000, [](int) { return "a"; }, "0"),
         true},
        {"many short names, one repeated late",
         object(1500, two_letters, "0", R"(, "cz": 1, "bb": 2)"), true},
        {"many names, none repeated",
         object(
             3000, [](int i) { return "k" + std::to_string(i); }, "0"),
         false},
        {"a name written with escapes repeats one written plainly",
         object(
             3000,
             [](int i) {
                 // The escapes decode to "k123", the same name as the plain member at index 123.
                 return i == 2500 ? R"(\u006b\u0031\u0032\u0033)" : "k" + std::to_string(i);
             },
             "0"),
         true},
        {"long names, one escaped repeating a plain one",
         object(
             3, [&](int i) { return (i == 1 ? std::string("\\/") : std::string("/")) + long_name; },
             "1"),
         true},
        {"long names that differ only after their escape",
         object(
             2, [&](int i) { return "\\/" + long_name + std::to_string(i); }, "1"),
         false},
        {"values stepped over again",
         object(
             2000, [](int i) { return "n" + std::to_string(i % 1999); }, nested),
         true},
        {"a repeat before a later fault",
         object(
             1200, [](int i) { return "n" + std::to_string(i % 1100); }, "0", R"(, "z" 1)"),
         true},
    };
    // Both readings must agree on success. On failure they must give the same text, and whether
    // that text is a repeated-name error must match the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto all_kept = parse_json(c.doc, JsonStrictness::Strict);
        const auto some_kept = parse_json(c.doc, options);
        ASSERT_EQ(some_kept.has_value(), all_kept.has_value());
        if (!all_kept) {
            EXPECT_EQ(some_kept.error(), all_kept.error());
            EXPECT_EQ(all_kept.error().starts_with("repeated member name at byte "), c.repeats)
                << all_kept.error();
        } else {
            EXPECT_FALSE(c.repeats);
            // A successful reading that drops members must still have kept "keep".
            EXPECT_EQ(some_kept->get("keep")->as_number(), 1.0);
        }
    }
    // Enough names that some share their 32-bit hash: only a real repeat fails.
    std::string distinct = object(
        300000, [](int i) { return std::to_string(i); }, "0");
    // 300000 distinct decimal names; the existing comment gives the reason for this count.
    EXPECT_TRUE(parse_json(distinct, options).has_value());
    // The inserted text ", "299998": 1" is 13 bytes, placed before the closing "}}". It starts at
    // size minus 2 minus 13, and 2 more bytes skip ", " to the repeated name's opening quote,
    // which is the expected offset.
    distinct.insert(distinct.size() - 2, R"(, "299998": 1)");
    const auto repeated = parse_json(distinct, options);
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error(),
              "repeated member name at byte " + std::to_string(distinct.size() - 2 - 13 + 2));
}

// Strings viewed in the document read as copied ones; only those the document holds as they read
// (no escape) are views.
TEST(JsonReader, ViewedStringsReadAsCopiedOnes) {
    // Asks for strings to be views into the document where possible; the document must then
    // outlive the parsed value.
    const JsonReadOptions viewing{.strictness = JsonStrictness::Strict,
                                  .streamed_key = {},
                                  .take_element = {},
                                  .keep = {},
                                  .max_string_bytes = {},
                                  .view_strings = true};
    // The "raw" value holds a multi-byte character written directly; the others need escapes
    // decoded.
    const std::string doc = R"({"unicode": "caf\u00e9", "raw": "café", "line": "a\nb"})";
    const auto viewed = parse_json(doc, viewing);
    ASSERT_TRUE(viewed.has_value()) << viewed.error();
    std::string out, copied_out;
    dump(*viewed, out);
    // A copying strict reading of the same text must give identical tokens.
    dump(*parse_json(doc, JsonStrictness::Strict), copied_out);
    EXPECT_EQ(out, copied_out);
    // A string is a view when its data pointer lies inside the document's buffer.
    const auto within = [&](const char* key) {
        const std::string_view text = *viewed->get(key)->as_str();
        return text.data() >= doc.data() && text.data() < doc.data() + doc.size();
    };
    // Both escaped strings are copies because their decoded bytes differ from the source; the
    // unescaped raw one is a view.
    EXPECT_FALSE(within("unicode"));
    EXPECT_TRUE(within("raw"));
    EXPECT_FALSE(within("line"));
}

// With max_string_bytes, a kept string or a member name longer than the bound fails the reading
// at its opening quote however it is written (escapes decode to fewer bytes than they take), and
// a string that is not kept may be of any length.
TEST(JsonReader, KeptStringsAndNamesAreBoundedWhenAsked) {
    // Only members named "a" are kept, so the bound is tested on kept values, on names, and on
    // values that are skipped.
    const auto keep_a = [](std::size_t, std::optional<std::string_view> name) {
        return name == "a";
    };
    // The bound is 8, so 8 bytes fit and 9 do not.
    const std::string fits(8, 'x');
    const std::string over(9, 'x');
    struct Case {
        std::string doc;
        std::string error;  // empty: reads, "a" holding `fits` or "x\u00e9" decoded
    };
    const Case cases[] = {
        {R"({"a": ")" + fits + R"("})", ""},
        {R"({"a": ")" + over + R"("})", "string longer than 8 bytes at byte 6"},
        {R"({"a": "xxxxxx\u00e9"})", ""},                                       // 8 bytes
        {R"({"a": "xxxxxxx\u00e9"})", "string longer than 8 bytes at byte 6"},  // 9 bytes
        {R"({"a": "\/\/\/\/\/\/\/\/\/"})", "string longer than 8 bytes at byte 6"},
        {R"({"a": "\/)" + std::string(100, 'x') + R"("})", "string longer than 8 bytes at byte 6"},
        {R"({"b": ")" + std::string(100, 'x') + R"(", "a": "xxxxxx\u00e9"})", ""},
        {R"({"a": "xxxxxx\u00e9", ")" + over + R"(": 1})", "string longer than 8 bytes at byte 22"},
        {R"({"a": "xxxxxx\u00e9", "\u00e9\u00e9\u00e9\u00e9x": 1})",
         "string longer than 8 bytes at byte 22"},
    };
    // Every case must give the same result in both strict and lenient reading, with viewing on.
    for (const JsonStrictness strictness : {JsonStrictness::Lenient, JsonStrictness::Strict}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.doc);
            const auto parsed = parse_json(c.doc, {.strictness = strictness,
                                                   .streamed_key = {},
                                                   .take_element = {},
                                                   .keep = keep_a,
                                                   .max_string_bytes = 8,
                                                   .view_strings = true});
            if (c.error.empty()) {
                ASSERT_TRUE(parsed.has_value()) << parsed.error();
                // value_or gives "-" when "a" is not a string, which then fails the check below
                // with that text.
                const auto a = std::string(parsed->get("a")->as_str().value_or("-"));
                EXPECT_TRUE(a == fits || a == "xxxxxx\xC3\xA9") << a;
            } else {
                ASSERT_FALSE(parsed.has_value());
                EXPECT_EQ(parsed.error(), c.error);
            }
        }
    }
}

TEST(JsonReader, NestingIsBounded) {
    // Builds levels of nesting around inner. Object levels are `{"k":`, 5 bytes each, and array
    // levels are one byte each.
    const auto nested = [](std::size_t levels, char open, char close, std::string_view inner) {
        std::string doc;
        for (std::size_t i = 0; i < levels; ++i)
            doc += open == '{' ? std::string("{\"k\":") : std::string(1, open);
        doc += inner;
        doc.append(levels, close);
        return doc;
    };
    // Exactly kJsonMaxDepth levels still read, for arrays and for objects.
    EXPECT_TRUE(parse_json(nested(kJsonMaxDepth, '[', ']', "")).has_value());
    EXPECT_TRUE(parse_json(nested(kJsonMaxDepth, '{', '}', "1")).has_value());
    // One level more fails where it opens. For arrays that is byte 128; for objects it is 128
    // levels of 5 bytes in, at byte 640.
    EXPECT_EQ(parse_json(nested(kJsonMaxDepth + 1, '[', ']', "")).error(),
              "nesting deeper than 128 levels at byte 128");
    EXPECT_EQ(
        parse_json(nested(kJsonMaxDepth + 1, '{', '}', "1")).error(),
        "nesting deeper than 128 levels at byte " + decimal(std::uint64_t{kJsonMaxDepth * 5}));
    // Depth counts what is open, not what was opened: many siblings at level 2 are fine.
    std::string wide = "[";
    // 1000 siblings each opening two levels; more than 2000 containers are opened in all, yet the
    // reading succeeds.
    for (int i = 0; i < 1000; ++i) wide += i == 0 ? "[[]]" : ",[[]]";
    EXPECT_TRUE(parse_json(wide + "]").has_value());
    // The bound is hit before the end of input is reached, so the error is about nesting rather
    // than truncation.
    EXPECT_EQ(parse_json(std::string(100000, '[')).error(),
              "nesting deeper than 128 levels at byte 128");
    // The second '{' is not a name, so object reading fails at byte 1 before any depth is reached.
    EXPECT_EQ(parse_json(std::string(100000, '{')).error(), "expected object key at 1");
    std::string deep_objects;
    // Each level `{"":` takes 4 bytes, so level 129 opens at byte 512.
    for (int i = 0; i < 100000; ++i) deep_objects += "{\"\":";
    EXPECT_EQ(parse_json(deep_objects).error(), "nesting deeper than 128 levels at byte 512");
}

// Every prefix of a document with all kinds either fails or (for the whole) parses; none crashes.
TEST(JsonReader, EveryPrefixFailsCleanly) {
    // The document holds every value kind, escapes including a surrogate pair, and nested
    // containers.
    const std::string doc =
        R"({"a": [1, -2.5e3, true, false, null], "b\u00e9": "x\uD83D\uDE00\n", "c": {"d": []}})";
    // The whole document must read, so any failure in the loop is about a prefix.
    ASSERT_TRUE(parse_json(doc).has_value());
    // Prefixes of length 0 up to one byte short; each must fail with an error and not crash.
    for (std::size_t n = 0; n < doc.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(parse_json(doc.substr(0, n)).has_value());
    }
}

// A generator of valid documents: the strings mix ASCII, escapes, control bytes, multi-byte
// characters and surrogate pairs; the numbers mix integers, fractions, exponents and extremes.
class DocumentGenerator {
public:
    // A fixed seed gives the same sequence of documents each run, so failures repeat.
    explicit DocumentGenerator(std::uint32_t seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        value(out, 0);
        return out;
    }

private:
    // Uniform over 0 to n-1. n must be at least 1, since n - 1 would wrap for 0.
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    void space(std::string& out) {
        // Two of the six choices are empty, so no whitespace comes up a third of the time.
        static constexpr const char* kSpaces[] = {"", "", " ", "\n  ", "\t", "\r\n"};
        out += kSpaces[pick(6)];
    }

    void number(std::string& out) {
        // Fixed cases, picked a quarter of the time, cover signed zero, overflow and underflow,
        // the largest and smallest doubles, inexact and over-long mantissas, and a tie.
        static constexpr const char* kFixed[] = {"0",
                                                 "-0",
                                                 "1e400",
                                                 "-1e-400",
                                                 "1.7976931348623157e308",
                                                 "5e-324",
                                                 "0.1",
                                                 "123456789012345678901234567890",
                                                 "2.2250738585072011e-308",
                                                 "9007199254740993"};
        if (pick(4) == 0) {
            out += kFixed[pick(std::size(kFixed))];
            return;
        }
        // Otherwise a random number: an optional minus, then 1 to 20 integer digits with a nonzero
        // first digit, so there is no leading zero and both readers accept it.
        if (pick(2)) out += '-';
        const std::size_t int_digits = 1 + pick(20);
        out += static_cast<char>('1' + pick(9));
        for (std::size_t i = 1; i < int_digits; ++i) out += static_cast<char>('0' + pick(10));
        // Optional fraction of 1 to 25 digits, long enough to need correct rounding.
        if (pick(2)) {
            out += '.';
            for (std::size_t i = 0, n = 1 + pick(25); i < n; ++i)
                out += static_cast<char>('0' + pick(10));
        }
        if (pick(2)) {
            out += "eE"[pick(2)];
            if (pick(2)) out += "+-"[pick(2)];
            // Exponent 0 to 339 with an optional sign and either letter case, reaching overflow
            // and underflow.
            out += decimal(static_cast<std::uint64_t>(pick(340)));
        }
    }

    void string(std::string& out) {
        // Each piece is a complete escape or a complete UTF-8 character, and surrogates appear
        // only as pairs. Both readers therefore decode every string the same way.
        static constexpr const char* kPieces[] = {"a",
                                                  "Z",
                                                  " ",
                                                  "\\\"",
                                                  "\\\\",
                                                  "\\/",
                                                  "\\b",
                                                  "\\f",
                                                  "\\n",
                                                  "\\r",
                                                  "\\t",
                                                  "\\u0000",
                                                  "\\u001f",
                                                  "\\u00E9",
                                                  "\\u20ac",
                                                  "\\uD83D\\uDE00",
                                                  "\\uDBFF\\uDFFF",
                                                  "\xC3\xA9",
                                                  "\xE2\x82\xAC",
                                                  "\xF0\x9F\x98\x80",
                                                  "\xCE\xA3",
                                                  "\xEF\xBF\xBF",
                                                  "\x7F",
                                                  "key",
                                                  "\xC2\x80"};
        out += '"';
        // Zero to seven pieces, so empty strings occur.
        for (std::size_t i = 0, n = pick(8); i < n; ++i) out += kPieces[pick(std::size(kPieces))];
        out += '"';
    }

    void value(std::string& out, std::size_t depth) {
        space(out);
        // From depth 6 only literals, numbers and strings are picked, which ends the nesting far
        // below the nesting bound. Strings take two of the kinds, so they are picked twice as
        // often.
        const std::size_t kind = depth >= 6 ? pick(4) : pick(6);
        switch (kind) {
        case 0: {
            static constexpr const char* kLiterals[] = {"null", "true", "false"};
            out += kLiterals[pick(3)];
            break;
        }
        case 1: number(out); break;
        case 2:
        case 3: string(out); break;
        case 4: {
            out += '[';
            const std::size_t n = pick(5);
            // Empty containers sometimes get inner whitespace; non-empty ones get it from each
            // value's own leading and trailing space.
            if (n == 0) space(out);
            for (std::size_t i = 0; i < n; ++i) {
                // A comma goes before every item but the first, so no trailing comma is ever
                // written.
                if (i) out += ',';
                value(out, depth + 1);
            }
            out += ']';
            break;
        }
        default: {
            out += '{';
            const std::size_t n = pick(5);
            if (n == 0) space(out);
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out += ',';
                // Keys are generated strings too, so names carry escapes and multi-byte
                // characters.
                space(out);
                // Repeated keys on purpose: both sides must keep every member in order.
                if (pick(3) == 0) {
                    out += "\"dup\"";
                } else {
                    string(out);
                }
                space(out);
                out += ':';
                value(out, depth + 1);
            }
            out += '}';
            break;
        }
        }
        // Whitespace may follow any value, including the whole document, which both readers
        // accept.
        space(out);
    }

    // The only state; every pick draws from it in order.
    std::mt19937 rng_;
};

// The C++ reader's tokens for 400 generated documents must match, line for line, what Python's
// json module reads from the same files.
TEST(JsonReader, AgreesWithPythonOnGeneratedDocuments) {
    // 400 documents, written as doc0.json onward and read back by the script in the same order.
    constexpr std::size_t kDocuments = 400;
    test::TempDir dir;
    // A fixed seed keeps the documents, and so any mismatch, the same across runs.
    DocumentGenerator generator(20261213);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kDocuments; ++i) {
        const std::string doc = generator.document();
        test::write_file(dir / ("doc" + decimal(static_cast<std::uint64_t>(i)) + ".json"), doc);
        // Read leniently; a failure shows as "error: …", which cannot match Python's line.
        expected.push_back(dumped(doc));
    }
    // The script reads integers as floats to match the C++ doubles, and keeps objects as Pairs
    // lists so repeated names stay in order. strict=False lets control characters stand in
    // strings. Pairs subclasses list, so the array branch excludes it and objects fall to the last
    // branch. One space-joined line is printed per document.
    const auto oracle =
        test::run_python(R"PY(
import json, struct, sys
def dump(v, out):
    if v is None: out.append("N")
    elif v is True: out.append("T")
    elif v is False: out.append("F")
    elif isinstance(v, float): out.append("D%d" % struct.unpack("<Q", struct.pack("<d", v))[0])
    elif isinstance(v, str): out.append("S" + v.encode("utf-8").hex())
    elif isinstance(v, list) and not isinstance(v, Pairs):
        out.append("A%d" % len(v))
        for item in v: dump(item, out)
    else:
        out.append("O%d" % len(v))
        for key, value in v:
            out.append("K" + key.encode("utf-8").hex())
            dump(value, out)
class Pairs(list): pass
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    with open("%s/doc%d.json" % (folder, i), "rb") as f:
        text = f.read().decode("utf-8")
    value = json.loads(text, parse_int=float, object_pairs_hook=Pairs, strict=False)
    out = []
    dump(value, out)
    print(" ".join(out))
)PY",
                         {dir.path().string(), decimal(static_cast<std::uint64_t>(kDocuments))},
                         test::PythonErrors::Apart);

    // A nonzero status means the script stopped before printing every line.
    ASSERT_EQ(oracle.status, 0);
    // Walks the script's output one newline-ended line per document, in file order.
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < kDocuments; ++i) {
        SCOPED_TRACE(i);
        const std::size_t line_end = oracle.out.find('\n', line_start);
        // ASSERT stops the test if output ran short, before substr is used with npos.
        ASSERT_NE(line_end, std::string::npos);
        EXPECT_EQ(expected[i], oracle.out.substr(line_start, line_end - line_start));
        // The next line starts just past the newline.
        line_start = line_end + 1;
    }
}

}  // namespace
}  // namespace qm

// The per-source CSV and JSON exports and the value tests that every view shares.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "export/export_data.hpp"
#include "support/export_fixtures.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

// Concatenates piece times times; zero gives an empty string. Used to build inputs whose base64
// character counts are easy to work out.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// An envelope whose base64 text is exactly 252 characters (189 bytes), and one of 256 or more.
const std::string kShortAttachment = test::attachment_value("a.txt", std::string(153, 'x'));
// Eight characters repeated 30 times make 240 bytes, the size every envelope placeholder in this
// file reports and the bytes the JSON digest is taken over.
const std::string kPayload = repeated("payload-", 30);
const std::string kLongAttachment = test::attachment_value("scan.pdf", kPayload);

// looks_like_base64 holds when the value has at least 256 base64 characters (letters, digits, '+',
// '/', and '=' in any position). The value may hold nothing else except white space next to line
// breaks and at its two ends. White space inside a line, TAB and U+00A0 included, makes it false,
// as does any other byte; U+2028 is not a line break. Worked: 255 'A' is false and 256 is true. 64
// lines of QUFB give 256 characters and pass, while 63 such lines plus "QU FB" fail on the one
// inner blank.
TEST(LooksLikeBase64, CountsBase64CharactersPastWhiteSpace) {
    struct Case {
        const char* what;
        std::string value;
        bool binary;
    } cases[] = {
        {"empty", "", false},
        {"255 characters", std::string(255, 'A'), false},
        {"256 characters", std::string(256, 'A'), true},
        {"the whole alphabet", repeated("Az09+/=", 37), true},
        {"pad counts wherever it stands", std::string(256, '='), true},
        {"line breaks between groups", repeated("QUFB\r\n", 64), true},
        {"indented lines", repeated("\r\n    QUFB", 64), true},
        {"blanks before the line break, blanks around the value",
         " " + repeated("QUFB \t\n", 64) + " ", true},
        {"Unicode white space beside a line break", repeated("QUFB\xC2\xA0\n\xE3\x80\x80", 64),
         true},
        {"a blank inside a line", std::string(150, 'A') + " " + std::string(150, 'A'), false},
        {"a TAB inside a line", std::string(150, 'A') + "\t" + std::string(150, 'A'), false},
        {"U+00A0 inside a line", repeated("QUFB\xC2\xA0", 64), false},
        {"U+2028 is no line break", repeated("QUFB\xE2\x80\xA8", 64), false},
        {"one blank inside one of many lines", repeated("QUFB\n", 63) + "QU FB", false},
        {"white space alone", std::string(400, ' '), false},
        {"one '!' among 300", std::string(150, 'A') + "!" + std::string(150, 'A'), false},
        {"one '-' among 300", std::string(150, 'A') + "-" + std::string(150, 'A'), false},
        {"non-white non-ASCII", std::string(300, 'A') + "\xC3\xA9", false},
        {"U+200B is not white space", std::string(300, 'A') + "\xE2\x80\x8B", false},
        {"ill-formed byte", std::string(300, 'A') + "\xFF", false},
        {"NUL", std::string(300, 'A') + std::string(1, '\0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(looks_like_base64(c.value), c.binary);
    }
}

// base64_char_count is looser than looks_like_base64. It skips white space anywhere, even inside a
// line: "Q Q", a line break, '=', U+00A0 and '=' count 4. It counts '=' in any position, so "=A="
// counts 3. It returns nullopt when any other byte appears, ASCII or not.
TEST(LooksLikeBase64, Base64CharacterCount) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> count;
    } cases[] = {
        {"", 0},
        {" \r\n\t", 0},
        {"QQ==", 4},
        {"Q Q\n=\xC2\xA0=", 4},
        {"=A=", 3},
        {"QQ==!", std::nullopt},
        {"QQ\xC3\xA9", std::nullopt},
        {"QQ\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(base64_char_count(c.value), c.count);
    }
}

// display_value keeps a value unchanged below 256 base64 characters or when it is ordinary text.
// Above that, a value that decodes as an attachment envelope becomes the Attachment placeholder
// with the name and decoded payload size. Any other base64 becomes the preserved-data placeholder,
// whose number counts base64 characters only.
TEST(DisplayValue, PlaceholdersFromTwoHundredFiftySixCharacters) {
    // Guards the premise of the third case: 252 characters is below the 256 threshold.
    ASSERT_EQ(kShortAttachment.size(), 252u);
    // 240 bytes encode to 240 / 3 × 4 = 320 base64 characters, over the threshold but not an
    // envelope, hence the preserved-data placeholder reporting 320.
    std::string not_envelope = test::base64_encode(std::string(240, '\x01'));
    // Built as envelope bytes, then broken before encoding, so it passes the character test but
    // does not decode.
    std::string malformed = test::envelope_bytes("m.bin", std::string(200, 'm'));
    malformed[4] = 21;  // header size other than 20
    // For the indented case, 37 × 8 + 5 = 301 base64 characters, with the indentation after line
    // breaks where it is allowed; the expected result is the preserved-data placeholder. U+00A0
    // between groups with no line break, and blanks between words, make a value plain text.
    struct Case {
        const char* what;
        std::string value, shown;
    } cases[] = {
        {"plain", "hello", "hello"},
        {"empty", "", ""},
        {"envelope below the threshold stays text", kShortAttachment, kShortAttachment},
        {"envelope", kLongAttachment,
         "[Attachment: scan.pdf \xE2\x80\x94 240 bytes \xE2\x80\x94 "
         "extracted to the attachments folder]"},
        {"envelope with line breaks", test::attachment_value("scan.pdf", kPayload, 76),
         "[Attachment: scan.pdf \xE2\x80\x94 240 bytes \xE2\x80\x94 "
         "extracted to the attachments folder]"},
        {"not an envelope", not_envelope,
         "[Attachment data preserved \xE2\x80\x94 320 base64 characters "
         "\xE2\x80\x94 see the JSON export]"},
        {"malformed envelope", test::base64_encode(malformed),
         "[Attachment data preserved \xE2\x80\x94 316 base64 characters "
         "\xE2\x80\x94 see the JSON export]"},
        {"301 characters on indented lines do not decode",
         repeated("QUFBQUFB\n  ", 37) + repeated("A", 5),
         "[Attachment data preserved \xE2\x80\x94 301 base64 characters "
         "\xE2\x80\x94 see the JSON export]"},
        {"U+00A0 between groups makes it text", repeated("QUFB\xC2\xA0", 70),
         repeated("QUFB\xC2\xA0", 70)},
        {"words without punctuation are text", repeated("Minutes of the meeting ", 20),
         repeated("Minutes of the meeting ", 20)},
        {"one '!' in 300", std::string(150, 'A') + "!" + std::string(150, 'A'),
         std::string(150, 'A') + "!" + std::string(150, 'A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(display_value(c.value), c.shown);
    }
}

// The catalogue lists my.name twice plus my.unused, which no record uses. The first record adds
// my.note, which is not in the catalogue, and the second repeats my.name and adds my.extra.
FormContents small_source() {
    FormContents c;
    c.fields = {{"name", "xsd:string", "my.name"},
                {"unused", "xsd:string", "my.unused"},
                {"name", "xsd:string", "my.name"}};
    c.records = {
        {{"my.name", "Ann"}, {"my.note", "=SUM(A1,B1)"}},
        {{"my.name", "Bob"}, {"my.name", "Bobby"}, {"my.extra", "x"}},
    };
    return c;
}

// render_source_csv takes its columns from catalogue paths first, each once, then from paths met
// in the records, in first-seen order. It writes one row per record with the first value of each
// path and empty cells for paths the record lacks. Worked: the Ann row is Ann, an empty my.unused,
// =SUM(A1,B1) guarded with an apostrophe and quoted for its comma, then an empty my.extra. A lone
// empty cell is written as "" so the row is not a blank line, and empty contents give just a
// newline.
TEST(SourceCsv, ColumnsAndCells) {
    struct Case {
        const char* what;
        FormContents contents;
        std::string csv;
    } cases[] = {
        {"nothing at all", {}, "\n"},
        {"catalogue without records",
         FormContents{{{"a", "t", "x.a"}, {"b", "t", "x@b"}}, {}, {}, {}, {}, {}, {}}, "x.a,x@b\n"},
        {"records without catalogue", FormContents{{}, {{{"p", "-1"}}, {}}, {}, {}, {}, {}, {}},
         "p\n'-1\n\"\"\n"},
        {"two columns, both empty", FormContents{{}, {{{"p", ""}, {"q", ""}}}, {}, {}, {}, {}, {}},
         "p,q\n,\n"},
        {"catalogue first, duplicate paths once, first value of a record wins, late paths last",
         small_source(),
         "my.name,my.unused,my.note,my.extra\n"
         "Ann,,\"'=SUM(A1,B1)\",\n"
         "Bob,,,x\n"},
        {"values unchanged: no trimming, no date formatting",
         FormContents{{}, {{{"d", " 2024-03-05T09:07 "}, {"q", "say \"hi\""}}}, {}, {}, {}, {}, {}},
         "d,q\n 2024-03-05T09:07 ,\"say \"\"hi\"\"\"\n"},
        {"binary values as placeholders",
         FormContents{{}, {{{"f", kLongAttachment}, {"g", kShortAttachment}}}, {}, {}, {}, {}, {}},
         "f,g\n[Attachment: scan.pdf \xE2\x80\x94 240 bytes \xE2\x80\x94 "
         "extracted to the attachments folder]," +
             kShortAttachment + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(render_source_csv(c.contents), c.csv);
    }
}

// What a spreadsheet user gets back: every cell read by Python's csv module equals the value,
// less the apostrophe that guards values starting like a formula.
TEST(SourceCsv, ReadsBackThroughPythonCsv) {
    // Covers quoting triggers, line breaks, and each leading byte the guard covers. It also covers
    // near misses such as a leading LF, a leading space and an existing apostrophe, plus non-ASCII
    // text and U+2028.
    const std::vector<std::string> values = {
        "plain",
        "",
        "a,b",
        "say \"hi\"",
        "two\nlines",
        "cr\r\nlf",
        "\rstarts with CR",
        "\tstarts with TAB",
        "+1",
        "-2",
        "=HYPERLINK(\"http://x\",\"y\")",
        "@SUM(1)",
        "\nstarts with LF",
        " =space first",
        "'already quoted",
        "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xE2\x80\x94",
        "trailing space ",
        "\"",
        ",",
        "\xE2\x80\xA8",
    };
    FormContents contents;
    // Two records; the second holds the values in reverse, so each value is read back in two
    // column positions.
    contents.records.emplace_back();
    contents.records.emplace_back();
    for (std::size_t i = 0; i < values.size(); ++i) {
        contents.records[0].push_back({"f" + std::to_string(i), values[i]});
        contents.records[1].push_back({"f" + std::to_string(i), values[values.size() - 1 - i]});
    }
    test::TempDir dir;
    test::write_file(dir / "out.csv", render_source_csv(contents));
    // Each cell is printed as UTF-8 hex, so line breaks and commas inside cells cannot blur the
    // comparison.
    const auto out = test::python_output(
        "import csv,sys\n"
        "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
        "    for row in csv.reader(f):\n"
        "        print(','.join(cell.encode('utf-8').hex() for cell in row))\n",
        {(dir / "out.csv").string()});
    // Mirrors the expected guard: an apostrophe goes before values starting with TAB, CR, '+',
    // '-', '=' or '@' and nothing else, so a leading LF or space is left alone.
    const auto guarded = [](const std::string& v) {
        return !v.empty() && std::string_view("\t\r+-=@").find(v.front()) != std::string_view::npos;
    };
    std::string expected;
    // Row 0 is the header f0, f1 and so on; rows 1 and 2 are the two records, the second in
    // reverse order.
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) expected += ',';
            if (row == 0) {
                expected += test::hex_of("f" + std::to_string(i));
                continue;
            }
            const std::string& v = row == 1 ? values[i] : values[values.size() - 1 - i];
            expected += test::hex_of(guarded(v) ? "'" + v : v);
        }
        expected += '\n';
    }
    EXPECT_EQ(out, expected);
}

// A record whose only cell is empty is still a row for a CSV reader (an empty line is skipped).
TEST(SourceCsv, EveryRecordOfOneColumnIsARowForPythonCsv) {
    // The first case has five records, one without the field, which must still read as a one-cell
    // row. The script prints the row count without the header and lists any row whose length is
    // not 1, so each case expects its record count and [].
    struct Case {
        const char* what;
        std::vector<FormRecord> records;
        std::size_t rows;
    } cases[] = {
        {"empty values and a record without the field",
         {{{"f.note", ""}}, {{"f.note", "x"}}, {}, {{"f.note", ""}}, {{"f.note", "y"}}},
         5},
        {"one record, empty", {{{"f.note", ""}}}, 1},
        {"white space is a value of its own", {{{"f.note", " "}}, {{"f.note", ""}}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FormContents contents;
        contents.records = c.records;
        test::TempDir dir;
        test::write_file(dir / "out.csv", render_source_csv(contents));
        const auto out = test::python_output(
            "import csv,sys\n"
            "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
            "    rows = list(csv.reader(f))\n"
            "print(len(rows) - 1, [row for row in rows[1:] if len(row) != 1])\n",
            {(dir / "out.csv").string()});
        EXPECT_EQ(out, std::to_string(c.rows) + " []\n");
    }
}

// An unset solution name or version prints null while an empty string prints "". Empty arrays and
// objects keep their brackets on separate lines at the two-space indent.
TEST(SourceJson, EmptyShapes) {
    EXPECT_EQ(
        render_source_json({}),
        "{\n  \"solution_name\": null,\n  \"solution_version\": null,\n  \"fields\": [\n  ],\n"
        "  \"records\": [\n  ]\n}\n");
    FormContents c;
    c.solution_name = "";
    c.records = {{}, {}};
    EXPECT_EQ(
        render_source_json(c),
        "{\n  \"solution_name\": \"\",\n  \"solution_version\": null,\n  \"fields\": [\n  ],\n"
        "  \"records\": [\n    {\n    },\n    {\n    }\n  ]\n}\n");
}

// One record exercising the JSON rules. A value starting with '=' stays unguarded, and the long
// attachment becomes an attachment object. claim.note appears twice and both keys are kept in
// order. Non-ASCII bytes are written raw while LF and TAB are escaped, and '/' is left alone.
FormContents golden_source() {
    FormContents c;
    c.solution_name = "Expense \"Claims\"";
    c.solution_version = "1.0.0.7";
    c.fields = {{"amount", "xsd:decimal", "claim.amount"},
                {"receipt", "xsd:base64Binary", "claim.receipt"}};
    c.records = {{
        {"claim.amount", "=12.50"},
        {"claim.receipt", kLongAttachment},
        {"claim.note", "line one\nline \xC3\xA9\t2"},
        {"claim.note", ""},
        {"claim@id", "A/7"},
    }};
    return c;
}

// Checked with python3's json module before it was written here.
constexpr std::string_view kGoldenJson =
    "{\n"
    "  \"solution_name\": \"Expense \\\"Claims\\\"\",\n"
    "  \"solution_version\": \"1.0.0.7\",\n"
    "  \"fields\": [\n"
    "    { \"name\": \"amount\", \"type\": \"xsd:decimal\", \"path\": \"claim.amount\" },\n"
    "    { \"name\": \"receipt\", \"type\": \"xsd:base64Binary\", \"path\": \"claim.receipt\" }\n"
    "  ],\n"
    "  \"records\": [\n"
    "    {\n"
    "      \"claim.amount\": \"=12.50\",\n"
    "      \"claim.receipt\": { \"attachment\": { \"file_name\": \"scan.pdf\", \"size_bytes\": "
    "240, \"sha256\": \"SHA\", \"note\": \"binary attachment extracted to the attachments "
    "folder; not inlined as base64\" } },\n"
    "      \"claim.note\": \"line one\\nline \xC3\xA9\\t2\",\n"
    "      \"claim.note\": \"\",\n"
    "      \"claim@id\": \"A/7\"\n"
    "    }\n"
    "  ]\n"
    "}\n";

TEST(SourceJson, GoldenOfASmallSource) {
    // The digest is computed at run time over kPayload, the decoded bytes, not over the base64
    // text.
    std::string golden(kGoldenJson);
    golden.replace(golden.find("SHA"), 3, sha256_hex(kPayload));
    const std::string json = render_source_json(golden_source());
    EXPECT_EQ(json, golden);

    // The estate tools read it back with a JSON reader: duplicate keys and all.
    test::TempDir dir;
    test::write_file(dir / "out.json", json);
    // object_pairs_hook keeps every object as a list of pairs, so both claim.note keys survive;
    // rec[1][1] is the claim.receipt value.
    const auto out = test::python_output(
        "import json,sys\n"
        "d = json.load(open(sys.argv[1], encoding='utf-8'),\n"
        "              object_pairs_hook=lambda pairs: pairs)\n"
        "top = dict(d)\n"
        "print(top['solution_name'])\n"
        "print([dict(f)['path'] for f in top['fields']])\n"
        "rec = top['records'][0]\n"
        "print([k for k, _ in rec])\n"
        "att = dict(dict(rec[1][1])['attachment'])\n"
        "print(att['file_name'], att['size_bytes'], len(att['sha256']))\n",
        {(dir / "out.json").string()});
    // 64 is the length of a SHA-256 hex digest.
    EXPECT_EQ(out,
              "Expense \"Claims\"\n"
              "['claim.amount', 'claim.receipt']\n"
              "['claim.amount', 'claim.receipt', 'claim.note', 'claim.note', 'claim@id']\n"
              "scan.pdf 240 64\n");
}

// Values not turned into attachment objects keep their text in JSON. These are a short envelope
// below the threshold, a long value with blanks inside lines, and "=1", which JSON does not guard
// the way CSV does.
TEST(SourceJson, ValuesThatAreNotDecodedStayVerbatim) {
    // Counting base64 characters only, 37 × 8 + 5 = 301; the blanks inside lines keep it from
    // counting as base64.
    const std::string broken = repeated("QUFB QUFB\n", 37) + "AAAAA";  // 301 characters
    FormContents c;
    c.records = {{{"a", kShortAttachment}, {"b", broken}, {"c", "=1"}}};
    const std::string json = render_source_json(c);
    EXPECT_NE(json.find("\"a\": \"" + kShortAttachment + "\""), std::string::npos);
    // The line breaks come back escaped as \n.
    EXPECT_NE(json.find("\"b\": \"" + repeated("QUFB QUFB\\n", 37) + "AAAAA\""), std::string::npos);
    EXPECT_NE(json.find("\"c\": \"=1\"\n"), std::string::npos);
}

// The export passes in what the attachment extraction already worked out, keyed by position, so
// two leaves with the same path keep their own results and nothing is decoded twice.
TEST(BinaryValueCache, ViewsUseTheResultOfEachPosition) {
    // Two leaves with the same path in one record; the cache marks position 0 as not an attachment
    // and gives position 1 its own summary.
    FormContents c;
    c.records = {{{"f", kLongAttachment}, {"f", kLongAttachment}}};
    BinaryValueCache cache;
    // Both entries are for record 0, at positions 0 and 1. In the CSV cell the first position's
    // nullopt yields the preserved-data placeholder, and 376 counts the base64 characters of
    // kLongAttachment.
    cache.insert(0, 0, std::nullopt);
    cache.insert(0, 1, AttachmentSummary{"cached.bin", 7, "digest"});
    // For a CSV cell the first entry of the path counts.
    EXPECT_EQ(render_source_csv(c, &cache),
              "f\n[Attachment data preserved \xE2\x80\x94 376 base64 characters "
              "\xE2\x80\x94 see the JSON export]\n");
    // In JSON the first leaf stays verbatim text and the second shows the cached name, size and
    // digest rather than decoded ones.
    const std::string json = render_source_json(c, &cache);
    EXPECT_NE(json.find("\"f\": \"" + kLongAttachment + "\",\n"), std::string::npos);
    EXPECT_NE(json.find("\"file_name\": \"cached.bin\", \"size_bytes\": 7, \"sha256\": \"digest\""),
              std::string::npos);
    // A position without an entry is read on the spot.
    BinaryValueCache partial;
    // Position 0 has no entry, so it is decoded on the spot and reports scan.pdf.
    partial.insert(0, 1, std::nullopt);
    EXPECT_NE(render_source_json(c, &partial).find("\"file_name\": \"scan.pdf\""),
              std::string::npos);
}

}  // namespace
}  // namespace qm

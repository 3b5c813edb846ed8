// The cabinet reader, the LZX decoder and a template's members.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "read/cab.hpp"
#include "read/cab_internal.hpp"
#include "read/lzx_internal.hpp"
#include "support/cab_builder.hpp"
#include "support/lzx_writer.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

using test::Bytes;
using test::CabBuilder;
using test::to_bytes;

// Copies member bytes into a string so they compare with expected text and print readably on
// failure.
std::string text_of(const std::vector<std::uint8_t>& data) {
    return std::string(data.begin(), data.end());
}

// A tiny pattern match: '*' stands for any text, '#' for one or more decimal digits, '%' for one or
// more lower-case hexadecimal digits. (std::regex draws a false warning from g++ 12.)
bool matches(std::string_view pattern, std::string_view text) {
    // Matches recursively, one pattern character at a time; an empty pattern matches only empty
    // text, so a pattern must consume the whole text.
    if (pattern.empty()) return text.empty();
    const char p = pattern.front();
    if (p == '*') {
        // '*' tries every split from the empty prefix to the whole text, so "*" stands for any
        // member name, empty or not.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (matches(pattern.substr(1), text.substr(i))) return true;
        }
        return false;
    }
    if (p == '#' || p == '%') {
        auto ok = [&](char c) {
            // '%' adds only a to f, so "0x%" accepts "0x0e" but not "0x0E".
            return (c >= '0' && c <= '9') || (p == '%' && c >= 'a' && c <= 'f');
        };
        // Counts the longest run of allowed digits, then tries runs from that length down to one;
        // a run of zero is never tried, so "#" needs at least one digit: "#.#" against "1.4" takes
        // "1", then ".#" takes ".4".
        std::size_t n = 0;
        while (n < text.size() && ok(text[n])) ++n;
        for (std::size_t i = n; i >= 1; --i) {
            if (matches(pattern.substr(1), text.substr(i))) return true;
        }
        return false;
    }
    // Any other pattern character must equal the next text character exactly, including '.', '('
    // and ':' in the messages.
    return !text.empty() && text.front() == p && matches(pattern.substr(1), text.substr(1));
}

// Every text the reader may give.
bool is_listed_error(const EngineError& e) {
    // Patterns for matches(), built once; each may follow any of the three leads below, e.g.
    // "Folder index # is out of range (cabinet has # folders)".
    static const std::vector<std::string_view> kMessages = {
        "Not a cabinet file (invalid file signature)",
        "Version #.# cabinet files are not supported",
        "Cabinet total size field is too large (# bytes; max is # bytes)",
        "Folder index # is out of range (cabinet has # folders)",
        "File entry folder index out of bounds",
        "No such file in cabinet: *",
        "Checksum error in data block # (expected %, actual %)",
        "Invalid compression type: 0x%",
        "Invalid LZX window: 0x%",
        "Quantum decompression is not yet supported.",
        "MSZIP decompression failed: *",
        "OverreadBlock",
        "UnexpectedEof",
        "InvalidBlock",
        "InvalidBlockSize",
        "InvalidPretreeElement",
        "InvalidPretreeRle",
        "InvalidPathLengths",
        "EmptyTree",
        "WindowTooSmall",
        "ChunkTooLong",
        "failed to fill whole buffer"};
    // Unsafe errors are accepted only as the budget text or the per-member cap text with the
    // member name in place of '*'.
    if (e.kind() == ErrorKind::Unsafe) {
        return e.text() == "CAB archive expands beyond the 268435456 byte safety budget" ||
               matches("CAB member * exceeds the 67108864 byte safety cap", e.text());
    }
    // Errors of any kind other than Unsafe and Cabinet are never listed.
    if (e.kind() != ErrorKind::Cabinet) return false;
    if (e.text() == "CAB archive contains no member files") return true;
    // The last two leads hold '*' for the member name, and a lead joined to a message forms one
    // pattern, so "not a valid CAB: Version #.# cabinet files are not supported" accepts the
    // version 1.4 case.
    for (const std::string_view lead :
         {"not a valid CAB: ", "cannot read CAB member *: ", "cannot decompress CAB member *: "}) {
        for (const std::string_view message : kMessages) {
            if (matches(std::string(lead) + std::string(message), e.text())) return true;
        }
    }
    return false;
}

// What cabextract (an independent implementation) makes of a cabinet: the files it wrote whole,
// and whether it reported any error.
struct Extraction {
    // Set from cabextract's exit status being 0; files holds only what it wrote whole.
    bool ok = false;
    std::map<std::string, std::string> files;  // path below the output folder -> bytes
};

Extraction cabextract(const std::filesystem::path& cab) {
    test::TempDir dir;
    // -q and 2>&1 put cabextract's messages on the captured standard output, where the failed-file
    // lines are picked out below.
    const auto r = test::run_command("cabextract -q -d " + test::shell_quote(dir.path().string()) +
                                     " " + test::shell_quote(cab.string()) + " 2>&1");
    Extraction out;
    out.ok = r.status == 0;
    // Files it failed on are named in its messages as "<output folder>/<name>: <reason>".
    std::set<std::string> failed;
    const std::string prefix = dir.path().string() + "/";
    std::size_t at = 0;
    while (at < r.out.size()) {
        // find returns npos for a last line without '\n', and std::min turns that into the text
        // end, so the final line is still read; at then passes the end and the loop stops.
        const std::size_t nl = std::min(r.out.find('\n', at), r.out.size());
        const std::string line = r.out.substr(at, nl - at);
        at = nl + 1;
        // rfind(prefix, 0) == 0 tests whether the line starts with the output folder; the failed
        // name runs from there up to the last ": " of the line.
        if (line.rfind(prefix, 0) == 0)
            failed.insert(line.substr(prefix.size(), line.rfind(": ") - prefix.size()));
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = entry.path().lexically_relative(dir.path()).string();
        // Files named in a failure line are left out even if cabextract wrote part of them, so
        // only whole files are compared.
        if (!failed.contains(rel)) out.files[rel] = test::read_file(entry.path());
    }
    return out;
}

// Member names use backslashes, e.g. "Forms\\small.xml"; turning them into slashes gives
// "Forms/small.xml", the form of the relative paths gathered from cabextract's output.
std::string slashed(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Cabinets under the real sample folder that cabextract or we do not read whole, and our text.
const std::map<std::string, std::string>& expected_failures() {
    // Keyed by file name only, so a sample of that name in any subfolder must fail with exactly
    // this text, and each text must also pass is_listed_error.
    static const std::map<std::string, std::string> kExpected = {
        {"bad_signature.cab", "not a valid CAB: Not a cabinet file (invalid file signature)"},
        // The header and tables claim more bytes than the file holds.
        {"cve-2015-4471-lzx-under-read.cab", "not a valid CAB: failed to fill whole buffer"},
        {"hidden-file-beyond-eof.cab", "not a valid CAB: failed to fill whole buffer"},
        {"lzx-main-tree-no-lengths.cab", "cannot decompress CAB member file.txt: EmptyTree"},
        // Its pretree runs go past the end of the tree before any match is reached.
        {"lzx-premature-matches.cab", "cannot decompress CAB member file.txt: InvalidPretreeRle"},
        // cabextract decodes Quantum; we refuse it, after the MSZIP and LZX members agree.
        {"mszip_lzx_qtm.cab",
         "cannot read CAB member qtm.txt: Quantum decompression is not yet supported."},
        // Parts of a cabinet set: the files continue into (or from) another cabinet.
        {"multi_basic_pt1.cab",
         "cannot read CAB member test1.txt: Folder index 65534 is out "
         "of range (cabinet has 1 folders)"},
        {"multi_basic_pt2.cab",
         "cannot read CAB member test1.txt: Folder index 65535 is out "
         "of range (cabinet has 1 folders)"},
        // Tables whole, data blocks missing.
        {"partial_nodata.cab", "cannot decompress CAB member hello.c: failed to fill whole buffer"},
        {"partial_shortfile1.cab", "not a valid CAB: failed to fill whole buffer"},
    };
    return kExpected;
}

TEST(CabDifferential, EveryRealCabinetAgreesWithCabextract) {
    QM_REQUIRE_REAL_DATA(real);
    if (!test::have_program("cabextract")) GTEST_SKIP() << "cabextract is not installed";
    // Files with any of the three extensions are read as cabinets; the test fails if none are
    // found, so an empty folder cannot pass.
    const auto cabinets = test::files_below(real, {".xsn", ".xtp", ".cab"});
    ASSERT_FALSE(cabinets.empty());
    std::size_t compared = 0;
    for (const auto& path : cabinets) {
        SCOPED_TRACE(path.string());
        const std::string bytes = test::read_file(path);
        // The span views the string's bytes in place; bytes lives through every use below.
        const auto span =
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        // read_cab_members returns all members or one error, while CabArchive::open below extracts
        // entries singly, so a cabinet that fails as a whole can still be compared file by file.
        const auto ours = read_cab_members(span);
        const Extraction theirs = cabextract(path);
        const auto expected = expected_failures().find(path.filename().string());

        // A listed sample must fail with its exact text; any other must read fully, cabextract
        // must report success, and both must yield the same number of files.
        if (expected != expected_failures().end()) {
            ASSERT_FALSE(ours.has_value());
            EXPECT_TRUE(is_listed_error(ours.error())) << ours.error().text();
            EXPECT_EQ(ours.error().text(), expected->second);
        } else {
            ASSERT_TRUE(ours.has_value()) << ours.error().text();
            EXPECT_TRUE(theirs.ok);
            EXPECT_EQ(ours->size(), theirs.files.size());
        }
        // Every file cabextract wrote whole, we read the same, one entry at a time.
        const auto archive = CabArchive::open(span);
        // Each file cabextract wrote whole must be found by name among our entries and extract to
        // the same bytes; archive must have opened whenever such a file exists.
        for (const auto& [name, data] : theirs.files) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(archive.has_value());
            const auto entry =
                std::find_if(archive->files().begin(), archive->files().end(),
                             [&](const CabFileEntry& e) { return slashed(e.name) == name; });
            ASSERT_NE(entry, archive->files().end());
            const auto mine = archive->extract(entry->name);
            // qtm.txt is a Quantum member, which we refuse while cabextract decodes it, so its
            // extraction must fail and it is not counted.
            if (name == "qtm.txt") {
                EXPECT_FALSE(mine.has_value());
                continue;
            }
            ASSERT_TRUE(mine.has_value()) << describe(mine.error());
            EXPECT_EQ(text_of(*mine), data);
            ++compared;
        }
        // The other direction: each member we read must exist among cabextract's whole files with
        // equal bytes.
        if (ours) {
            for (const CabMember& m : *ours) {
                const auto it = theirs.files.find(slashed(m.name));
                ASSERT_NE(it, theirs.files.end()) << m.name;
                EXPECT_EQ(text_of(m.data), it->second) << m.name;
            }
        }
    }
    // More than 100 compared files are required, so a sample folder yielding few comparisons
    // fails.
    EXPECT_GT(compared, 100u);
}

// Reads every member of a built cabinet held in a byte vector.
Result<std::vector<CabMember>> read(const Bytes& bytes) {
    return read_cab_members(std::span(bytes));
}

// Fills from the last digit backwards, four bits at a time, so 0x1 gives "00000001" and 0x12345678
// gives "12345678", the form of the checksum error text.
std::string hex8(std::uint32_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
    return out;
}

// The checksum the reader computes for a block of `b`.
std::uint32_t block_checksum(const CabBuilder::Block& b) {
    // The header part is the compressed size then the uncompressed size, 16 bits each; the
    // checksum of the data, started from 0, seeds the checksum of those four header bytes.
    Bytes head;
    test::put16(head, static_cast<std::uint32_t>(b.data.size()));
    test::put16(head, b.uncompressed);
    return test::cab_checksum(head.data(), head.size(),
                              test::cab_checksum(b.data.data(), b.data.size(), 0));
}

// An LZX folder whose one block holds `data` as compressed bits.
CabBuilder lzx_raw(Bytes data, std::uint16_t uncompressed) {
    // The folder type 3 | 16 << 8 = 0x1003 keeps the window field 16 in the high byte, the byte
    // the window errors print (0x0e03 gives "0x0e"); one block holds data as given, and one file
    // a.xml covers the whole uncompressed size.
    CabBuilder b;
    b.folders.push_back(CabBuilder::Folder{
        static_cast<std::uint16_t>(3 | 16 << 8), {{std::move(data), uncompressed, true, {}}}, {}});
    b.file("a.xml", 0, 0, uncompressed);
    return b;
}

TEST(CabReader, DamagedCabinetsGiveTheirFixedText) {
    // good holds two stored members; mszip holds one member of 1000 'x' plus "<a/>", 1004 bytes,
    // the count the size errors below report.
    const auto good = [] { return CabBuilder::stored({{"a.xml", "<a/>"}, {"b.xml", "<b/>"}}); };
    const auto mszip = [] {
        return CabBuilder::mszip({{"a.xml", std::string(1000, 'x') + "<a/>"}});
    };
    struct Case {
        const char* what;
        Bytes bytes;
        ErrorKind kind;
        std::string text;
    };
    std::vector<Case> cases;
    // add serialises b at once, so later changes to the same builder in a block add further cases
    // without altering earlier ones.
    auto add = [&](const char* what, const CabBuilder& b, ErrorKind kind, std::string text) {
        cases.push_back(Case{what, b.bytes(), kind, std::move(text)});
    };
    {
        auto b = good();
        b.signature = "MSCE";
        add("bad signature", b, ErrorKind::Cabinet,
            "not a valid CAB: Not a cabinet file (invalid file signature)");
    }
    // Two bytes cannot hold the signature, so the short read fails before the signature is
    // compared.
    cases.push_back(Case{"shorter than a signature", to_bytes("MS"), ErrorKind::Cabinet,
                         "not a valid CAB: failed to fill whole buffer"});
    {
        auto b = good();
        b.version_minor = 4;
        // Changes accumulate: the first case alters only the minor version, the second both; each
        // text prints major.minor.
        add("version 1.4", b, ErrorKind::Cabinet,
            "not a valid CAB: Version 1.4 cabinet files are not supported");
        b.version_major = 2;
        b.version_minor = 3;
        add("version 2.3", b, ErrorKind::Cabinet,
            "not a valid CAB: Version 2.3 cabinet files are not supported");
    }
    {
        auto b = good();
        b.total_size = 0x80000000u;
        // 0x80000000 is 2147483648, one past the maximum 2147483647 (0x7FFFFFFF), which the next
        // case shows is accepted.
        add("total size", b, ErrorKind::Cabinet,
            "not a valid CAB: Cabinet total size field is too large (2147483648 "
            "bytes; max is 2147483647 bytes)");
        b.total_size = 0x7FFFFFFFu;  // at the maximum: read as usual
        // An empty text marks a case that must read; the checking loop below treats it that way.
        cases.push_back(Case{"total size at the maximum", b.bytes(), ErrorKind::Cabinet, ""});
    }
    {
        auto b = good();
        b.files[1].folder = 1;
        // Folder 1 of one folder and 0xFFFC fail when the file table is read; 0xFFFD and 0xFFFE
        // pass that check and fail only when the member is read, printed as 65533 and 65534.
        add("file names folder 1 of 1", b, ErrorKind::Cabinet,
            "not a valid CAB: File entry folder index out of bounds");
        b.files[1].folder = 0xFFFC;
        add("file names folder 0xFFFC", b, ErrorKind::Cabinet,
            "not a valid CAB: File entry folder index out of bounds");
        b.files[1].folder = 0xFFFD;
        add("file continued from another cabinet", b, ErrorKind::Cabinet,
            "cannot read CAB member b.xml: Folder index 65533 is out "
            "of range (cabinet has 1 folders)");
        b.files[1].folder = 0xFFFE;
        add("file continued into another cabinet", b, ErrorKind::Cabinet,
            "cannot read CAB member b.xml: Folder index 65534 is out "
            "of range (cabinet has 1 folders)");
    }
    {
        auto b = good();
        b.folders[0].blocks[0].csum = 0x12345678u;
        // The stored value 0x12345678 is the expected checksum, and block_checksum gives the one
        // the reader computes, in that order in the text.
        add("checksum", b, ErrorKind::Cabinet,
            "cannot decompress CAB member a.xml: Checksum error in data "
            "block 0 (expected 12345678, actual " +
                hex8(block_checksum(b.folders[0].blocks[0])) + ")");
    }
    {
        // The damaged block lies wholly before the only member: opening it fails.
        CabBuilder b;
        // With four-byte blocks, "0123456789" fills blocks 0 to 2; late.txt starts at offset 8 in
        // block 2, so damaged block 1 is only passed over, which fails while reaching the member
        // ("cannot read") rather than while decompressing it.
        b.stored_folder(to_bytes("0123456789"), 4);
        b.file("late.txt", 0, 8, 2);
        b.folders[0].blocks[1].csum = 1;
        add("checksum before the member", b, ErrorKind::Cabinet,
            "cannot read CAB member late.txt: Checksum error in data "
            "block 1 (expected 00000001, actual " +
                hex8(block_checksum(b.folders[0].blocks[1])) + ")");
    }
    {
        auto b = mszip();
        // An MSZIP block starts with "CK" (see the inflate case below); changing the second byte,
        // or leaving a single byte, gives the signature error.
        b.folders[0].blocks[0].data[1] = 'J';
        add("missing CK", b, ErrorKind::Cabinet,
            "cannot decompress CAB member a.xml: MSZIP decompression "
            "failed: Invalid block signature");
        b.folders[0].blocks[0].data.resize(1);
        add("block of one byte", b, ErrorKind::Cabinet,
            "cannot decompress CAB member a.xml: MSZIP decompression "
            "failed: Invalid block signature");
    }
    {
        auto b = mszip();
        // The block inflates to 1004 bytes; stating 1005 or 10 as both block and member size is
        // refused with the real count.
        b.folders[0].blocks[0].uncompressed = 1005;
        b.files[0].size = 1005;
        add("stated size too large", b, ErrorKind::Cabinet,
            "cannot decompress CAB member a.xml: MSZIP decompression failed: Incorrect "
            "uncompressed size (expected 1005, was actually 1004)");
        b.folders[0].blocks[0].uncompressed = 10;
        b.files[0].size = 10;
        add("stated size too small", b, ErrorKind::Cabinet,
            "cannot decompress CAB member a.xml: MSZIP decompression failed: Incorrect "
            "uncompressed size (expected 10, was actually 1004)");
    }
    {
        auto b = mszip();
        b.folders[0].blocks[0].data = {'C', 'K', 0xFF, 0xFF};  // final block of the reserved type 3
        add("inflate error", b, ErrorKind::Cabinet,
            "cannot decompress CAB member a.xml: MSZIP decompression failed: invalid block type");
    }
    {
        auto b = good();
        // Changes accumulate on one builder: 0x1222 is accepted at open and refused as Quantum
        // when read, while type 4 and the window fields 0x0e and 0x16 are refused at open.
        b.folders[0].type = 0x1222;
        add("Quantum", b, ErrorKind::Cabinet,
            "cannot read CAB member a.xml: Quantum decompression is not yet supported.");
        b.folders[0].type = 0x0004;
        add("compression type 4", b, ErrorKind::Cabinet,
            "not a valid CAB: Invalid compression type: 0x0004");
        b.folders[0].type = 0x0e03;
        add("LZX window 14", b, ErrorKind::Cabinet, "not a valid CAB: Invalid LZX window: 0x0e");
        b.folders[0].type = 0x1603;
        add("LZX window 22", b, ErrorKind::Cabinet, "not a valid CAB: Invalid LZX window: 0x16");
    }
    {
        const Bytes whole = good().bytes();
        // Dropping the last three bytes cuts the data, so opening works and decompressing a.xml
        // fails; keeping 30 bytes cuts the header itself.
        cases.push_back(Case{"truncated data", Bytes(whole.begin(), whole.end() - 3),
                             ErrorKind::Cabinet,
                             "cannot decompress CAB member a.xml: failed to fill whole buffer"});
        cases.push_back(Case{"truncated header", Bytes(whole.begin(), whole.begin() + 30),
                             ErrorKind::Cabinet, "not a valid CAB: failed to fill whole buffer"});
    }
    {
        auto b = good();
        // Without file entries the cabinet is refused with no lead, whether or not folders remain.
        b.files.clear();
        add("folders, no files", b, ErrorKind::Cabinet, "CAB archive contains no member files");
        b.folders.clear();
        add("no folders, no files", b, ErrorKind::Cabinet, "CAB archive contains no member files");
    }
    {
        // Whole folder data shorter than the member: an error, never a short member.
        auto b = good();
        // b.xml at size 40 runs past the folder's data and fails while decompressing; moved to
        // offset 100, even an empty member fails while being reached; with no blocks the folder
        // has no data and a.xml fails first.
        b.files[1].size = 40;
        add("member longer than its folder", b, ErrorKind::Cabinet,
            "cannot decompress CAB member b.xml: failed to fill whole buffer");
        b.files[1].offset = 100;
        b.files[1].size = 0;
        add("member starting past its folder", b, ErrorKind::Cabinet,
            "cannot read CAB member b.xml: failed to fill whole buffer");
        b.folders[0].block_count = 0;
        add("folder without blocks", b, ErrorKind::Cabinet,
            "cannot decompress CAB member a.xml: failed to fill whole buffer");
    }
    // Block type 0 is not a valid LZX block type.
    add("LZX block type 0", lzx_raw({0, 0, 0, 0}, 10), ErrorKind::Cabinet,
        "cannot decompress CAB member a.xml: InvalidBlock");
    // E8 flag 0, type 3 (uncompressed), size 0.
    add("LZX block size 0", lzx_raw({0x00, 0x30, 0, 0}, 10), ErrorKind::Cabinet,
        "cannot decompress CAB member a.xml: InvalidBlockSize");
    // 40000 uncompressed bytes exceed one 32768-byte frame, so the block fails as too long.
    add("LZX frame over 32 KiB", lzx_raw({0, 0x30, 0, 0}, 40000), ErrorKind::Cabinet,
        "cannot decompress CAB member a.xml: ChunkTooLong");
    {
        CabBuilder b;
        b.lzx_uncompressed_folder(to_bytes("hello, world"));
        // Removing the last four bytes leaves the uncompressed block shorter than it states.
        b.folders[0].blocks[0].data.resize(b.folders[0].blocks[0].data.size() - 4);
        b.file("a.xml", 0, 0, 12);
        add("LZX data cut short", b, ErrorKind::Cabinet,
            "cannot decompress CAB member a.xml: UnexpectedEof");
    }
    {
        // Verbatim block (type 1, size 16) whose pretree is all zero: the first length needs a
        // symbol.
        add("LZX empty pretree",
            lzx_raw({0x00, 0x10, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16),
            ErrorKind::Cabinet, "cannot decompress CAB member a.xml: EmptyTree");
    }

    {
        // A block declared one byte shorter than its symbols: the last match runs past its end.
        test::LzxWriter w(16, 11);
        w.declare_one_short = true;
        w.write(5000, 0);
        ASSERT_FALSE(w.declare_one_short);
        CabBuilder b;
        CabBuilder::Folder folder;
        folder.type = 3 | 16 << 8;
        // Each chunk from the writer becomes one CAB data block with its compressed bytes and
        // uncompressed size.
        for (const auto& c : w.chunks())
            folder.blocks.push_back({c.data, c.uncompressed, true, {}});
        b.folders.push_back(std::move(folder));
        b.file("a.xml", 0, 0, 5000);
        add("LZX match past its block", b, ErrorKind::Cabinet,
            "cannot decompress CAB member a.xml: OverreadBlock");
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read(c.bytes);
        // An empty expected text means success is required; other cases must fail with the exact
        // kind and text, and the text must be one is_listed_error accepts.
        if (c.text.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_TRUE(is_listed_error(r.error()));
    }
}

TEST(CabReader, StoredMszipAndLzxFoldersRead) {
    std::string big;
    // i * 7919 % 1000 varies the numbers, so lines differ and the text is not one repeated line;
    // the loop stops once the text reaches 100000 characters.
    for (int i = 0; big.size() < 100000; ++i)
        big += "line " + std::to_string(i * 7919 % 1000) + " of the member\n";
    // The same three members, including a backslash path and an empty member, are read from a
    // stored and from an MSZIP cabinet.
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "MSZIP" : "stored");
        const auto b =
            compress
                ? CabBuilder::mszip({{"big.txt", big}, {"Forms\\small.xml", "<a/>"}, {"empty", ""}})
                : CabBuilder::stored(
                      {{"big.txt", big}, {"Forms\\small.xml", "<a/>"}, {"empty", ""}});
        const auto r = read(b.bytes());
        ASSERT_TRUE(r.has_value()) << r.error().text();
        ASSERT_EQ(r->size(), 3u);
        EXPECT_EQ((*r)[0].name, "big.txt");
        EXPECT_EQ(text_of((*r)[0].data), big);
        EXPECT_EQ((*r)[1].name, "Forms\\small.xml");
        EXPECT_EQ(text_of((*r)[1].data), "<a/>");
        EXPECT_TRUE((*r)[2].data.empty());
    }
    {
        // An MSZIP block stating more than 32 KiB that does inflate to it is read whole.
        const std::string text = big.substr(0, 40000);
        CabBuilder b;
        // Folder type 1 with one block stating 40000 uncompressed bytes, more than 32 KiB in a
        // single block.
        b.folders.push_back(CabBuilder::Folder{
            1, {{CabBuilder::mszip_block(to_bytes(text), {}), 40000, true, {}}}, {}});
        b.file("long.txt", 0, 0, 40000);
        const auto r = read(b.bytes());
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(text_of((*r)[0].data), text);
    }
    // LZX: uncompressed blocks over several frames, odd sizes with their pad byte, every window
    // size.
    for (unsigned bits = kLzxMinWindowBits; bits <= kLzxMaxWindowBits; ++bits) {
        SCOPED_TRACE(bits);
        CabBuilder b;
        // 70001 bytes span three 32768-byte frames and end on an odd count; the two files cover
        // all of it, the second being just the final byte.
        Bytes content = to_bytes(big.substr(0, 70001));
        b.lzx_uncompressed_folder(content, bits);
        b.file("a.bin", 0, 0, 70000).file("b.bin", 0, 70000, 1);
        const auto r = read(b.bytes());
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(text_of((*r)[0].data), big.substr(0, 70000));
        EXPECT_EQ(text_of((*r)[1].data), big.substr(70000, 1));
    }
}

TEST(CabReader, HeaderReservesAndCabinetSetNamesAreSkipped) {
    auto b = CabBuilder::mszip({{"a.xml", "<a/>"}, {"b.xml", "<b>text</b>"}});
    // The three flag bits announce a previous cabinet, a next cabinet and reserve fields, so the
    // names, disk labels and reserves below are all written and must be skipped.
    b.flags = 0x0001 | 0x0002 | 0x0004;
    b.header_reserve = 7;
    b.folder_reserve = 3;
    b.data_reserve = 5;  // the data reserve counts in each block's checksum
    b.prev_cabinet = "prev.cab";
    b.prev_disk = "Disk 1";
    b.next_cabinet = "next.cab";
    b.next_disk = "Disk 3";
    const auto r = read(b.bytes());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(text_of((*r)[1].data), "<b>text</b>");
}

TEST(CabReader, LzxUndoesE8TranslationOnOutput) {
    // Stored as the encoder leaves it: E8 followed by an absolute target. The reader gives relative
    // targets back where the absolute one lies within the translation size.
    constexpr std::uint32_t kSize = 1000;
    // Filler 0x90 spans two frames (32768 + 40 bytes); put_call writes E8 and a 32-bit
    // little-endian target. From these cases, at position p a target t with -p <= t < 1000 becomes
    // t - p when t >= 0 and t + 1000 when negative; any other target stays, and so does a call in
    // a frame's last 10 bytes.
    Bytes content(32768 + 40, 0x90);
    auto put_call = [&](std::size_t at, std::int32_t target) {
        content[at] = 0xE8;
        for (int i = 0; i < 4; ++i)
            content[at + 1 + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(static_cast<std::uint32_t>(target) >> (8 * i));
    };
    put_call(16, 100);         // 100 - 16
    put_call(32, -10);         // -10 + 1000 (at least -32)
    put_call(48, -100);        // before -48: unchanged
    put_call(64, 2000);        // not below 1000: unchanged
    put_call(32763, 500);      // in the frame's last 10 bytes: unchanged
    put_call(32768 + 5, 999);  // second frame: 999 - 32773
    Bytes expected = content;
    // Values are written as 64-bit and cut to four bytes, so 999 - 32773 = -31774 is stored as its
    // 32-bit two's complement.
    auto put = [&](std::size_t at, std::int64_t v) {
        for (int i = 0; i < 4; ++i)
            expected[at + 1 + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
    };
    put(16, 100 - 16);
    put(32, -10 + 1000);
    // The position counts from the folder start, not the frame start, hence 32773 rather than 5.
    put(32768 + 5, 999 - (32768 + 5));
    CabBuilder b;
    // kSize here is the 1000 that the translation rules above use.
    b.lzx_uncompressed_folder(content, 16, kSize);
    b.file("x.exe", 0, 0, static_cast<std::uint32_t>(content.size()));
    const auto r = read(b.bytes());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ((*r)[0].data, expected);
}

TEST(CabMembers, OrderDuplicatesAndOverlaps) {
    {
        // Two entries of one name: both members carry the first entry's bytes.
        const auto r =
            read(CabBuilder::stored({{"a.xml", "first"}, {"b.xml", "bee"}, {"a.xml", "second"}})
                     .bytes());
        ASSERT_TRUE(r.has_value()) << r.error().text();
        ASSERT_EQ(r->size(), 3u);
        EXPECT_EQ((*r)[2].name, "a.xml");
        EXPECT_EQ(text_of((*r)[0].data), "first");
        EXPECT_EQ(text_of((*r)[2].data), "first");
    }
    {
        // Members are grouped by folder even where the file table interleaves them; a duplicate in
        // an earlier folder still takes the bytes of the first entry in the table.
        CabBuilder b;
        b.stored_folder(to_bytes("zeroOne"));
        b.mszip_folder(to_bytes("oneTwo"));
        // Entries are (name, folder, offset, size); folder 0 holds "zeroOne", folder 1 "oneTwo".
        // Members come out folder 0 first (p = "zero", then x), then folder 1 (x, q = "Two"); the
        // second x covers "One" but takes "one" from the first table entry.
        b.file("x", 1, 0, 3).file("p", 0, 0, 4).file("q", 1, 3, 3).file("x", 0, 4, 3);
        const auto r = read(b.bytes());
        ASSERT_TRUE(r.has_value()) << r.error().text();
        std::vector<std::string> got;
        for (const auto& m : *r) got.push_back(m.name + "=" + text_of(m.data));
        EXPECT_EQ(got, (std::vector<std::string>{"p=zero", "x=one", "x=one", "q=Two"}));
    }
    {
        // Entries out of order and overlapping within one folder each get their own range.
        CabBuilder b;
        b.mszip_folder(to_bytes("0123456789"));
        // Each entry keeps its own range and its table order: c covers 5..9, b 2..7, d 3, and e an
        // empty range at the folder's end.
        b.file("c", 0, 5, 5)
            .file("a", 0, 0, 4)
            .file("b", 0, 2, 6)
            .file("d", 0, 3, 1)
            .file("e", 0, 10, 0);
        const auto r = read(b.bytes());
        ASSERT_TRUE(r.has_value()) << r.error().text();
        std::vector<std::string> got;
        for (const auto& m : *r) got.push_back(m.name + "=" + text_of(m.data));
        EXPECT_EQ(got, (std::vector<std::string>{"c=56789", "a=0123", "b=234567", "d=3", "e="}));
    }
    {
        // The first failing member in member order names the error, whichever is read first.
        CabBuilder b;
        b.stored_folder(to_bytes("0123456789"), 4);
        // Blocks of four bytes put 8..9 in block 2; late (6 to 9) and early (0 to 8) both need
        // that block, and late comes first in the table, so it names the error.
        b.folders[0].blocks[2].csum = 7;  // bytes 8..9
        b.file("late", 0, 6, 4).file("early", 0, 0, 9);
        const auto r = read(b.bytes());
        ASSERT_FALSE(r.has_value());
        // 35 characters is exactly the lead with the member name, so the rest of the text is not
        // compared.
        EXPECT_EQ(r.error().text().substr(0, 35), "cannot decompress CAB member late: ");
    }
}

TEST(CabMembers, SizeCapAndBudget) {
    {
        CabBuilder b;
        // kCabMemberCap is 67108864, as the error texts show; the folder holds one byte more, so a
        // member of exactly the cap reads whole.
        b.mszip_zeros_folder(kCabMemberCap + 1);
        b.file("exact.bin", 0, 0, static_cast<std::uint32_t>(kCabMemberCap));
        auto r = read(b.bytes());
        ASSERT_TRUE(r.has_value()) << r.error().text();
        ASSERT_EQ((*r)[0].data.size(), kCabMemberCap);
        EXPECT_TRUE(std::all_of((*r)[0].data.begin(), (*r)[0].data.end(),
                                [](std::uint8_t c) { return c == 0; }));
        r = {};
        // One byte over the cap is refused as Unsafe, with the member's name in the text.
        b.files[0].size = static_cast<std::uint32_t>(kCabMemberCap + 1);
        b.files[0].name = "over.bin";
        const auto over = read(b.bytes());
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error().kind(), ErrorKind::Unsafe);
        EXPECT_EQ(over.error().text(), "CAB member over.bin exceeds the 67108864 byte safety cap");
    }
    {
        // Many entries over one small range: refused from the file table, before anything is read.
        CabBuilder b;
        b.stored_folder(to_bytes("tiny"));
        for (int i = 0; i < 5; ++i)
            b.file("m" + std::to_string(i), 0, 0, static_cast<std::uint32_t>(kCabMemberCap));
        const auto r = read(b.bytes());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Unsafe);
        EXPECT_EQ(r.error().text(), "CAB archive expands beyond the 268435456 byte safety budget");
        // Exactly at the budget: four members over one 64 MiB range are read (the range once).
        CabBuilder at_budget;
        at_budget.mszip_zeros_folder(kCabMemberCap);
        // Four caps equal the budget exactly; the one-byte member added below makes 268435457, one
        // over.
        for (int i = 0; i < 4; ++i)
            at_budget.file("z" + std::to_string(i), 0, 0,
                           static_cast<std::uint32_t>(kCabMemberCap));
        {
            const auto ok = read(at_budget.bytes());
            ASSERT_TRUE(ok.has_value()) << ok.error().text();
            EXPECT_EQ(ok->size(), 4u);
            EXPECT_EQ((*ok)[3].data.size(), kCabMemberCap);
        }
        at_budget.file("one-more", 0, 0, 1);
        const auto over = read(at_budget.bytes());
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error().text(),
                  "CAB archive expands beyond the 268435456 byte safety budget");
        // A member counts at most the cap and one byte (all that is read of it), so a single huge
        // entry is judged as a member, not refused by the budget.
        b.files.resize(1);
        // 0xFFFFFFFF counts only as cap + 1 bytes, within the budget, and the four-byte folder
        // makes the read fail before any cap error.
        b.files[0].size = 0xFFFFFFFF;
        const auto one = read(b.bytes());
        ASSERT_FALSE(one.has_value());
        EXPECT_EQ(one.error().text(),
                  "cannot decompress CAB member m0: failed to fill whole buffer");
    }
}

TEST(CabReader, EveryPrefixOfAGoodCabinetIsAnError) {
    CabBuilder lzx;
    // A 3000-byte LZX stream with window bits 16 makes the second cabinet, beside an MSZIP one.
    test::LzxWriter w(16, 7);
    w.write(3000, 0);
    CabBuilder::Folder folder;
    folder.type = 3 | 16 << 8;
    for (const auto& c : w.chunks()) folder.blocks.push_back({c.data, c.uncompressed, true, {}});
    lzx.folders.push_back(std::move(folder));
    lzx.file("w.bin", 0, 0, 3000);
    for (const CabBuilder& b :
         {CabBuilder::mszip({{"manifest.xsf", "<xsf:xDocumentClass name=\"x\"/>"},
                             {"a.xsd", std::string(300, 's')}}),
          lzx}) {
        const Bytes whole = b.bytes();
        // The whole cabinet must read, so every failure below comes from the cut alone; each
        // shorter prefix, down to none, must fail with a text is_listed_error accepts.
        ASSERT_TRUE(read(whole).has_value());
        for (std::size_t n = 0; n < whole.size(); ++n) {
            const auto r =
                read(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
            ASSERT_FALSE(r.has_value()) << n;
            EXPECT_TRUE(is_listed_error(r.error())) << r.error().text();
        }
    }
}

TEST(CabMembers, LookUps) {
    const std::vector<CabMember> members = {{"manifest.xsf.bak", to_bytes("bak")},
                                            {"mymanifest.xsf", to_bytes("my")},
                                            {"Forms\\MANIFEST.XSF", to_bytes("forms")},
                                            {"manifest.xsf", to_bytes("plain")},
                                            {"a/b/View1.XSL", {}},
                                            {"view1.xslt", {}},
                                            {"forms\\myschema.xsd", {}},
                                            {"Schema.XSD", {}}};
    // find_member compares the query with each name's last component after a slash or backslash,
    // ignoring case, and returns the first match in list order: "Forms\\MANIFEST.XSF" wins over
    // the later "manifest.xsf".
    const auto found = find_member(members, "manifest.xsf");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(std::string(found->begin(), found->end()), "forms");
    EXPECT_FALSE(find_member(members, "view1.xsl.bak").has_value());
    EXPECT_TRUE(find_member(members, "VIEW1.xsl").has_value());
    // A query holding a path part matches nothing, since it is compared only with the last
    // component.
    EXPECT_FALSE(find_member(members, "b/View1.XSL").has_value());
    struct Case {
        std::size_t member;
        const char* suffix;
        bool expected;
    };
    // member_has_suffix ignores case: "view1.xslt" does not end in ".xsl", the whole name
    // "manifest.xsf" counts as its own suffix, and a suffix longer than the name fails.
    for (const Case c :
         {Case{4, ".xsl", true}, Case{5, ".xsl", false}, Case{6, ".xsd", true},
          Case{7, ".xsd", true}, Case{3, "MANIFEST.XSF", true}, Case{3, "xmanifest.xsf", false}}) {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(member_has_suffix(members[c.member], c.suffix), c.expected)
            << members[c.member].name;
    }
}

TEST(CabMembers, InvalidUtf8NamesBecomeReplacementCharacters) {
    const auto r = read(CabBuilder::stored({{"a\xff.xml", "x"}}).bytes());
    ASSERT_TRUE(r.has_value());
    // The invalid byte 0xFF becomes U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ((*r)[0].name, "a\xEF\xBF\xBD.xml");
}

// LZX streams using verbatim, aligned-offset and uncompressed blocks, random trees and offsets, and
// E8 translation: ours must give the content the writer meant, and the same as cabextract.
TEST(LzxDecoder, WrittenStreamsAgreeWithTheirContentAndCabextract) {
    const bool oracle = test::have_program("cabextract");
    // Each window size runs three seeds; seeding with seed * 100 + bits makes every size and
    // stream repeatable.
    for (unsigned bits = kLzxMinWindowBits; bits <= kLzxMaxWindowBits; ++bits) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::to_string(bits) + " bits, seed " + std::to_string(seed));
            std::mt19937_64 rng(seed * 100 + bits);
            const std::size_t size = 1 + rng() % 150000;
            // Only seed 2 uses E8 translation, with a translation size from 1 to 200000.
            const std::uint32_t e8 = seed == 2 ? static_cast<std::uint32_t>(1 + rng() % 200000) : 0;
            test::LzxWriter w(bits, seed * 1000 + bits);
            w.write(size, e8);
            ASSERT_EQ(w.content().size(), size);

            CabBuilder b;
            CabBuilder::Folder folder;
            folder.type = static_cast<std::uint16_t>(3 | bits << 8);
            for (const auto& c : w.chunks())
                folder.blocks.push_back({c.data, c.uncompressed, true, {}});
            b.folders.push_back(std::move(folder));
            // Splitting at half makes the second file start inside the folder's decoded stream
            // rather than at its start.
            const auto half = static_cast<std::uint32_t>(size / 2);
            b.file("one.bin", 0, 0, half)
                .file("two.bin", 0, half, static_cast<std::uint32_t>(size) - half);
            const Bytes cab = b.bytes();

            const auto r = read(cab);
            ASSERT_TRUE(r.has_value()) << r.error().text();
            Bytes ours = (*r)[0].data;
            ours.insert(ours.end(), (*r)[1].data.begin(), (*r)[1].data.end());
            // Content is compared only without translation; with it, agreement with cabextract is
            // the check.
            if (e8 == 0) {
                EXPECT_TRUE(ours == w.content());
            }
            // Without cabextract installed only the content check runs.
            if (!oracle) continue;
            test::TempDir dir;
            test::write_file(dir / "x.cab", std::string(cab.begin(), cab.end()));
            const Extraction theirs = cabextract(dir / "x.cab");
            EXPECT_TRUE(theirs.ok);
            EXPECT_TRUE(theirs.files.contains("one.bin") &&
                        text_of((*r)[0].data) == theirs.files.at("one.bin"));
            EXPECT_TRUE(theirs.files.contains("two.bin") &&
                        text_of((*r)[1].data) == theirs.files.at("two.bin"));
        }
    }
}

}  // namespace
}  // namespace qm

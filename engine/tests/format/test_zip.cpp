// The stored ZIP writer and reader: CRC-32 against zlib, archives checked by unzip, zipinfo and
// Python's zipfile, every refusal text of the reader (the walk, then the central directory and the
// end record held to it, extra fields, names), and the writer's format limits.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "format/zip.hpp"
#include "support/tar_header.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The reference CRC-32 from zlib, started from 0.
std::uint32_t zlib_crc(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A linear congruential generator whose state wraps modulo 2^32 as a uint32. It keeps only the top
// byte of each state, since the low bits of such a generator repeat with short periods. The same
// seed always gives the same bytes.
std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    for (auto& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

std::string write_ok(const std::vector<ZipEntry>& entries) {
    auto archive = write_stored_zip(entries);
    // A writer error fails the test, but an empty string is still returned so the caller can go
    // on.
    EXPECT_TRUE(archive.has_value()) << archive.error();
    return archive.value_or("");
}

TEST(Crc32, MatchesZlibAtEveryLengthAndSplit) {
    EXPECT_EQ(crc32(""), 0u);
    // The empty input gives 0, and "123456789" gives the standard check value.
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);  // the check value of CRC-32/ISO-HDLC
    const std::string data = pseudo_random_bytes(1000, 7);
    // Lengths 0 to 40 cover every remainder of any block-wise processing before the full 1000
    // bytes.
    for (std::size_t n = 0; n <= 40; ++n)
        EXPECT_EQ(crc32(std::string_view(data).substr(0, n)), zlib_crc(data.substr(0, n))) << n;
    EXPECT_EQ(crc32(data), zlib_crc(data));
    for (std::size_t split : {0u, 1u, 7u, 8u, 13u, 999u, 1000u}) {
        const std::string_view v(data);
        // crc32_update continues from a finished CRC, so CRC(prefix) updated with the rest must
        // equal the CRC of the whole; splits at 0 and 1000 give an empty half.
        EXPECT_EQ(crc32_update(crc32(v.substr(0, split)), v.substr(split)), zlib_crc(data))
            << split;
    }
}

TEST(StoredZipWriter, LayoutIsFixedAndRoundTrips) {
    // An empty archive is only the end record.
    EXPECT_EQ(write_ok({}).size(), kZipEndRecordBytes);
    const auto empty = read_stored_zip(write_ok({}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    const std::string big = pseudo_random_bytes(70000, 3);
    const std::vector<ZipEntry> entries = {
        {"a/b.txt", "hello"}, {"n", "no name"}, {"empty", ""}, {"big/random.bin", big}};
    const std::string archive = write_ok(entries);
    // Writing the same list twice must give identical bytes, so nothing varying, such as the
    // current time, goes into the archive.
    EXPECT_EQ(archive, write_ok(entries));  // the same list gives the same bytes
    const auto back = read_stored_zip(archive);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*back)[i].name, entries[i].name);
        EXPECT_EQ((*back)[i].bytes, entries[i].bytes);
    }
    // The first local header, field by field.
    const std::string header = archive.substr(0, kZipLocalHeaderBytes);
    // Signature, version needed 20 (0x14), then flags, method, time and date, all zero.
    const std::string expected_start("PK\x03\x04\x14\0\0\0\0\0\0\0\0\0", 14);
    EXPECT_EQ(header.substr(0, 14), expected_start);
    const std::uint32_t crc = zlib_crc("hello");
    EXPECT_EQ(header.substr(14, 4),
              std::string({char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)}));
    // Compressed and uncompressed size 5 each, name length 7, and extra field length 0.
    EXPECT_EQ(header.substr(18, 12), std::string("\x05\0\0\0\x05\0\0\0\x07\0\0\0", 12));
    // An empty entry's CRC-32 field is zero: the third entry starts after two headers.
    const std::size_t third = 2 * kZipLocalHeaderBytes + 7 + 5 + 1 + 7;
    EXPECT_EQ(archive.substr(third + 14, 4), std::string(4, '\0'));
}

TEST(StoredZipWriter, IndependentToolsAcceptTheArchive) {
    if (!test::have_program("unzip") || !test::have_program("zipinfo"))
        GTEST_SKIP() << "unzip/zipinfo absent";
    TempDir dir;
    const std::string big = pseudo_random_bytes(200000, 11);
    const std::vector<ZipEntry> entries = {{"artifacts/one.json", "{\"a\": 1}\n"},
                                           {"artifacts/big.bin", big},
                                           {"custody/README.txt", "read me \xE2\x80\x94 text\n"},
                                           {"empty.txt", ""}};
    test::write_file(dir / "a.zip", write_ok(entries));
    // unzip -t reads every entry and checks its CRC.
    const auto t =
        test::run_command("unzip -t " + test::shell_quote((dir / "a.zip").string()) + " 2>&1");
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;

    const auto info =
        test::run_command("zipinfo " + test::shell_quote((dir / "a.zip").string()) + " 2>&1");
    EXPECT_EQ(info.status, 0) << info.out;
    std::size_t stored = 0;
    // zipinfo shows the method of each entry as "stor"; ++at moves past each match, so every entry
    // must be counted once.
    for (std::size_t at = 0; (at = info.out.find(" stor ", at)) != std::string::npos; ++at)
        ++stored;
    EXPECT_EQ(stored, entries.size()) << info.out;

    // Python's zipfile: names in order, sizes and bytes (by digest), and its own CRC check.
    const auto py = test::run_python(
        "import sys, zipfile, hashlib\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    assert i.compress_type == zipfile.ZIP_STORED\n"
        "    data = z.read(i)\n"
        "    print(i.filename, len(data), hashlib.sha256(data).hexdigest())\n",
        {(dir / "a.zip").string()}, test::PythonErrors::Apart);
    // Python checks each CRC with testzip, each method, and each entry's size and SHA-256 digest
    // in archive order, so its output must equal the list built from the entries.
    ASSERT_EQ(py.status, 0) << py.out;
    std::string expected;
    for (const auto& e : entries) {
        expected += std::string(e.name) + " " + std::to_string(e.bytes.size()) + " " +
                    sha256_hex(e.bytes) + "\n";
    }
    EXPECT_EQ(py.out, expected);
}

// Python's zipfile writes its own times and Unix attributes; with the writer's values in their
// place its stored archives read.
TEST(StoredZipReader, ReadsPythonStoredArchivesAndRefusesDeflate) {
    TempDir dir;
    // The first archive gets a fixed time and create_system 0, and the external attributes at byte
    // 38 of each central header are set to 0. Moving on by 46 skips the fixed part of the header
    // found. The third archive keeps Python's defaults and is refused at its one central header:
    // 30 + 7 + 5 = 42.
    const auto r = test::run_python(
        "import struct, sys, zipfile\n"
        "def info(name):\n"
        "    i = zipfile.ZipInfo(name, (1980, 0, 0, 0, 0, 0))\n"
        "    i.create_system = 0\n"
        "    return i\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
        "    z.writestr(info('x/a.txt'), 'alpha')\n"
        "    z.writestr(info('b.txt'), 'beta' * 100)\n"
        "data = bytearray(open(sys.argv[1], 'rb').read())\n"
        "at = data.find(b'PK\\x01\\x02')\n"
        "while at >= 0:\n"
        "    struct.pack_into('<I', data, at + 38, 0)  # zipfile never writes 0 attributes\n"
        "    at = data.find(b'PK\\x01\\x02', at + 46)\n"
        "open(sys.argv[1], 'wb').write(data)\n"
        "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('a.txt', 'alpha' * 100)\n"
        "with zipfile.ZipFile(sys.argv[3], 'w', zipfile.ZIP_STORED) as z:\n"
        "    z.writestr('x/a.txt', 'alpha')\n",
        {(dir / "s.zip").string(), (dir / "d.zip").string(), (dir / "u.zip").string()},
        test::PythonErrors::Apart);
    ASSERT_EQ(r.status, 0);
    const std::string stored = test::read_file(dir / "s.zip");
    const auto entries = read_stored_zip(stored);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "x/a.txt");
    EXPECT_EQ((*entries)[0].bytes, "alpha");
    EXPECT_EQ((*entries)[1].bytes.size(), 400u);

    const auto deflated = read_stored_zip(test::read_file(dir / "d.zip"));
    ASSERT_FALSE(deflated.has_value());
    EXPECT_EQ(deflated.error(), "entry uses compression method 8, expected store (0)");

    const auto as_python_writes = read_stored_zip(test::read_file(dir / "u.zip"));
    ASSERT_FALSE(as_python_writes.has_value());
    EXPECT_EQ(as_python_writes.error(),
              "central directory header at byte 42 has version made by 788, expected 20");
}

// Reads `bytes`: they read when `text` is empty, else fail with exactly `text`.
void expect_reading(std::string_view bytes, const std::string& text) {
    // An empty text means the bytes must read; otherwise the error must be exactly that text.
    const auto r = read_stored_zip(bytes);
    if (text.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error();
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), text);
    }
}

TEST(StoredZipReader, DamagedArchivesGiveTheirFixedText) {
    const std::string good = write_ok({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    // Local headers are 30 bytes, so the second entry starts at 30 + 5 + 5 = 40. Its data ends at
    // 40 + 30 + 5 + 4 = 79, where the central directory starts.
    const std::size_t second = kZipLocalHeaderBytes + 5 + 5;
    const std::size_t last_data_end = second + kZipLocalHeaderBytes + 5 + 4;
    // Overwrites bytes at `at` in a copy of the good archive, keeping its length.
    auto with = [&](std::size_t at, std::string_view bytes) {
        std::string s = good;
        s.replace(at, bytes.size(), bytes);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;  // empty: reads without complaint
    };
    // Cuts inside data, header and name each give their own text. A cut exactly after the data
    // fails as a truncated archive, because no central directory follows. An extra field length of
    // 65535 at byte 28 is reported as truncated data, so the extent past the end is caught first.
    // The later loop reads every prefix and ignores the result, so no length may crash the reader.
    const Case cases[] = {
        {"empty file", "", "truncated archive"},
        {"three bytes", "PK\x03", "truncated archive"},
        {"cut inside the last data", good.substr(0, last_data_end - 1), "truncated entry data"},
        {"cut right after the last data", good.substr(0, last_data_end), "truncated archive"},
        {"cut inside a local header", good.substr(0, second + 29), "truncated local header"},
        {"cut inside a name", good.substr(0, second + 32), "truncated name"},
        {"stray byte between entries", good.substr(0, second) + "x" + good.substr(second),
         "bad local header signature at byte " + std::to_string(second)},
        {"deflate method", with(8, std::string("\x08\x00", 2)),
         "entry uses compression method 8, expected store (0)"},
        {"method 65535", with(8, "\xFF\xFF"),
         "entry uses compression method 65535, expected store (0)"},
        {"name not UTF-8", with(kZipLocalHeaderBytes, "\xC3("), "non-utf8 entry name"},
        {"extra field past the end", with(28, "\xFF\xFF"), "truncated entry data"},
        {"size past the end", with(18, "\xFF\xFF\xFF\xFF"), "truncated entry data"},
        {"end record alone", write_ok({}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_reading(c.bytes, c.text);
    }
    // Every prefix gives entries or one of the texts, never a crash.
    for (std::size_t n = 0; n < good.size(); ++n)
        (void)read_stored_zip(std::string_view(good).substr(0, n));
}

// Archives whose walk succeeds but whose central directory or end record does not say what the walk
// saw. The good archive: local headers at 0 and 40, central directory headers at 79 and 130, the
// end record at 181, 203 bytes in all.
TEST(StoredZipReader, DirectoryThatDisagreesWithTheWalkIsRefused) {
    const std::string good = write_ok({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    // Central headers are 46 bytes plus the 5-byte name, 51 each. They start at 79 and 130, the
    // end record at 181, and the 22-byte record ends at 203.
    ASSERT_EQ(good.size(), 203u);
    constexpr std::size_t kSecond = 40, kCentral = 79, kCentral2 = 130, kEnd = 181;
    const auto with = [&](std::initializer_list<std::pair<std::size_t, std::string_view>> edits) {
        std::string s = good;
        for (const auto& [at, bytes] : edits) s.replace(at, bytes.size(), bytes);
        return s;
    };
    // Little-endian 16 and 32-bit fields, as ZIP stores them.
    const auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    const auto u32 = [](std::uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    // The end record for a directory of `size` bytes at `offset` with `count` headers.
    const auto end_record = [&](std::uint16_t count, std::uint32_t size, std::uint32_t offset) {
        // Signature, both disk numbers 0, the count twice, the directory size and offset, and a
        // comment length of 0: 22 bytes.
        return std::string("PK\x05\x06\0\0\0\0", 8) + u16(count) + u16(count) + u32(size) +
               u32(offset) + u16(0);
    };
    const std::string first_central = good.substr(kCentral, kCentral2 - kCentral);
    const std::string second_central = good.substr(kCentral2, kEnd - kCentral2);
    // A CRC one bit off from the right one.
    const std::string bad_crc = u32(crc32("alpha") ^ 1);
    // A ZIP64 end record is its signature and 52 more bytes, and its locator is 20 bytes.
    const std::string zip64_end = std::string("PK\x06\x06", 4) + std::string(52, '\0');
    const std::string zip64_locator = std::string("PK\x06\x07", 4) + std::string(16, '\0');
    // One byte plus the locator makes a 21-byte name whose last 20 bytes are the locator.
    const std::string hidden_locator_name = "n" + zip64_locator;
    const std::string at_central =
        "central directory header at byte 79 disagrees with the local header at byte 0: ";
    const std::string at_end =
        "end of central directory record at byte 181 disagrees with the central directory: ";

    struct Case {
        const char* what;
        std::string bytes;
        std::string text;
    };
    // When a field differs between the two headers, the disagreement is reported. Only when both
    // agree is the value itself checked against the bytes or the sizes. So the order of checks
    // decides the text: directory 102 = 2 * 51 and 153 = 3 * 51. The hidden locator lands at 60 +
    // 3 + 21 + 46 + 1 + 46 + 21 - 20 = 178. The duplicate "a" sits at 2 * (30 + 1 + 1) = 64.
    const Case cases[] = {
        {"CRC-32 changed in the local header only", with({{14, bad_crc}}), at_central + "CRC-32"},
        {"CRC-32 changed in both headers", with({{14, bad_crc}, {kCentral + 16, bad_crc}}),
         "CRC-32 of the entry at byte 0 does not match its bytes"},
        {"uncompressed size changed in the local header only", with({{22, u32(6)}}),
         at_central + "uncompressed size"},
        {"compressed size changed in the central header only", with({{kCentral + 20, u32(6)}}),
         at_central + "compressed size"},
        {"uncompressed size changed in both headers", with({{22, u32(6)}, {kCentral + 24, u32(6)}}),
         "stored entry at byte 0 has compressed size 5 but uncompressed size 6"},
        {"central header points at another offset", with({{kCentral + 42, u32(1)}}),
         at_central + "local header offset"},
        {"central header names another entry", with({{kCentral + 46, "x"}}), at_central + "name"},
        {"central header longer name", with({{kCentral + 28, u16(6)}}), at_central + "name"},
        {"central header says deflate", with({{kCentral + 10, u16(8)}}),
         at_central + "compression method"},
        {"flags in the local header only", with({{6, u16(0x800)}}),
         at_central + "general purpose flags"},
        {"data descriptor flag in both headers", with({{6, u16(8)}, {kCentral + 8, u16(8)}}),
         "entry at byte 0 uses a data descriptor"},
        {"central header on disk 1", with({{kCentral + 34, u16(1)}}),
         "disk number 1 in the record at byte 79 (multi-disk archive)"},
        {"end record on disk 2", with({{kEnd + 4, u16(2)}}),
         "disk number 2 in the record at byte 181 (multi-disk archive)"},
        {"directory on disk 3", with({{kEnd + 6, u16(3)}}),
         "disk number 3 in the record at byte 181 (multi-disk archive)"},
        {"end record counts one entry on this disk", with({{kEnd + 8, u16(1)}}),
         at_end + "entries on this disk 1, expected 2"},
        {"end record counts 65535 entries in total", with({{kEnd + 10, u16(0xFFFF)}}),
         at_end + "entries in total 65535, expected 2"},
        {"end record's directory size", with({{kEnd + 12, u32(101)}}),
         at_end + "central directory size 101, expected 102"},
        {"end record's directory offset", with({{kEnd + 16, u32(0)}}),
         at_end + "central directory offset 0, expected 79"},
        {"end record with a comment", good.substr(0, kEnd + 20) + u16(2) + "hi",
         at_end + "comment length 2, expected 0"},
        {"comment length without a comment", with({{kEnd + 20, u16(2)}}),
         at_end + "comment length 2, expected 0"},
        {"a byte after the end record", good + "x",
         "bytes after the end of central directory record at byte 181"},
        {"a second end record", good + good.substr(kEnd),
         "bytes after the end of central directory record at byte 181"},
        {"directory cut short", good.substr(0, kCentral2) + end_record(1, 51, kCentral),
         "central directory ends at byte 130 after 1 of 2 entries"},
        {"no directory, end record right after the entries",
         good.substr(0, kCentral) + end_record(0, 0, kCentral),
         "central directory ends at byte 79 after 0 of 2 entries"},
        {"one header too many",
         good.substr(0, kEnd) + second_central + end_record(3, 153, kCentral),
         "central directory has more headers than the archive's 2 entries (header at byte 181)"},
        {"headers in the wrong order",
         good.substr(0, kCentral) + second_central + first_central + good.substr(kEnd),
         at_central + "local header offset"},
        {"cut inside the directory", good.substr(0, kCentral + 50),
         "truncated central directory header at byte 79"},
        {"cut before the second header's signature", good.substr(0, kCentral2 + 3),
         "truncated central directory header at byte 130"},
        {"cut inside the end record", good.substr(0, kEnd + 21),
         "truncated end of central directory record at byte 181"},
        {"no end record", good.substr(0, kEnd),
         "truncated end of central directory record at byte 181"},
        {"something else after the directory",
         good.substr(0, kEnd) + "PK\x03\x04" + good.substr(kEnd + 4),
         "bad end of central directory signature at byte 181"},
        {"ZIP64 end record", good.substr(0, kEnd) + zip64_end + zip64_locator + good.substr(kEnd),
         "ZIP64 end of central directory record at byte 181"},
        {"ZIP64 locator", good.substr(0, kEnd) + zip64_locator + good.substr(kEnd),
         "ZIP64 end of central directory locator at byte 181"},
        // Readers that know ZIP64 look 20 bytes before the end record, here inside the last name.
        {"ZIP64 locator at the end of the last name",
         write_ok({{"a", "x"}, {hidden_locator_name, "y"}}),
         "ZIP64 end of central directory locator at byte " +
             std::to_string(2 * kZipLocalHeaderBytes + 3 + hidden_locator_name.size() +
                            2 * kZipCentralHeaderBytes + 1 + hidden_locator_name.size() - 20)},
        {"duplicate name", write_ok({{"a", "1"}, {"b", "2"}, {"a", "3"}}),
         "entry at byte 64 repeats the name of the entry at byte 0"},
        {"second CRC-32 wrong in both headers",
         with({{kSecond + 14, u32(0)}, {kCentral2 + 16, u32(0)}}),
         "CRC-32 of the entry at byte 40 does not match its bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case here is damaged, so each must fail with its exact text.
        const auto r = read_stored_zip(c.bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.text);
    }
}

TEST(StoredZipReader, ExtraFieldsAreRefusedAndZip64OnesNamedAsSuch) {
    // One entry "a" holding "x", with `local_extra` and `central_extra` after the name.
    const auto archive = [](std::string_view local_extra, std::string_view central_extra) {
        // With name "a" and data "x" the central header starts at 30 + 2 = 32.
        std::string s = write_ok({{"a", "x"}});
        const std::size_t central = kZipLocalHeaderBytes + 2;
        // The central extra is inserted first, after the central name. The local insertion then
        // shifts everything behind it, and the end record fields are rewritten for the new
        // positions.
        s.insert(central + kZipCentralHeaderBytes + 1, central_extra);
        // Only the low byte of each extra length is set, which is enough for extras under 256
        // bytes.
        s[central + 30] = static_cast<char>(central_extra.size());
        s.insert(kZipLocalHeaderBytes + 1, local_extra);
        s[28] = static_cast<char>(local_extra.size());
        const std::size_t moved = local_extra.size();
        const std::size_t end = s.size() - kZipEndRecordBytes;
        const auto put32 = [&](std::size_t at, std::size_t v) {
            for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        };
        // The directory size grows by the central extra, and its offset moves by the local extra.
        put32(end + 12, kZipCentralHeaderBytes + 1 + central_extra.size());
        put32(end + 16, central + moved);
        return s;
    };
    // A "UT" record of 9 bytes: tag, length 5 and 5 data bytes.
    const std::string unix_time("UT\x05\0\x01\0\0\0\0", 9);
    // Tag 1 with 8 data bytes, 12 bytes in all.
    const std::string zip64("\x01\0\x08\0\x01\0\0\0\0\0\0\0", 12);
    ASSERT_TRUE(read_stored_zip(archive("", "")).has_value());
    EXPECT_EQ(read_stored_zip(archive(unix_time, "")).error(),
              "local header at byte 0 has extra field length 9, expected 0");
    EXPECT_EQ(read_stored_zip(archive("", unix_time)).error(),
              "central directory header at byte 32 has extra field length 9, expected 0");
    // The ZIP64 record is found after another record by walking the records, and it is named ahead
    // of the plain length complaint.
    EXPECT_EQ(read_stored_zip(archive(unix_time + zip64, "")).error(),
              "ZIP64 extra field in the header at byte 0");
    // A "UT" record claiming 255 bytes in a field of 4 cannot be walked, so only the length
    // complaint is given.
    EXPECT_EQ(read_stored_zip(archive("", zip64)).error(),
              "ZIP64 extra field in the header at byte 32");
    // A record that runs past its field.
    EXPECT_EQ(read_stored_zip(archive(std::string("UT\xFF\0", 4), "")).error(),
              "local header at byte 0 has extra field length 4, expected 0");
}

// Names that an extractor writes under another name, or refuses, or writes as something other than
// a file of that name (macOS metadata, a Windows device, a short name that may stand for another
// file), and names that differ only in case (one file on a case-insensitive file system). The
// writer writes them all; the reader refuses the second entry of the archive, at byte 36, and takes
// the names that are fine as they are. A name of `bytes` bytes in parts of at most 255 bytes.
std::string long_name(std::size_t bytes) {
    std::string name;
    while (bytes - name.size() > 255) name += std::string(200, 'c') + "/";
    return name + std::string(bytes - name.size(), 'd');
}

TEST(StoredZipReader, NamesThatExtractorsRewriteAreRefused) {
    // "first" is 5 bytes and its data 1, so the second entry starts at 30 + 5 + 1 = 36.
    const std::string at_second = "entry at byte 36 has a name that extractors rewrite: ";
    const std::string windows =
        "it holds a character that Windows does not allow in names (< > : \" | ? *)";
    const std::string ends_in_dot_or_space = "it holds a part that ends with \".\" or a space";
    const std::string mac_folder =
        "it starts with a \"__MACOSX\" part, which macOS takes for file metadata";
    const std::string mac_file =
        "it holds a part that begins with \"._\", which macOS takes for file metadata";
    const std::string device =
        "it holds a part that Windows opens as a device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 "
        "to LPT9, CONIN$ or CONOUT$)";
    const std::string short_name =
        "it holds a part with \"~\" and a digit, which Windows may take for the short name of "
        "another file";
    struct Case {
        std::string name;
        std::string text;  // empty: the archive reads
    };
    // When a name breaks several rules, one text wins. A control character is reported ahead of
    // non-ASCII, and the "__MACOSX" part ahead of "._". A digit before ":" is no drive prefix.
    // Device names match with trailing spaces and any extension, but COM0, COM10 and longer names
    // pass.
    const Case cases[] = {
        {"", at_second + "it is empty"},
        {"/x", at_second + "it starts with \"/\""},
        {"C:x", at_second + "it starts with a drive prefix"},
        {"c:/x", at_second + "it starts with a drive prefix"},
        {std::string("a\0b", 3), at_second + "it holds a control character"},
        {"x\r", at_second + "it holds a control character"},
        {"x\n", at_second + "it holds a control character"},
        {"a\tb", at_second + "it holds a control character"},
        {"a\x7F", at_second + "it holds a control character"},
        {"a\xC2\x85", at_second + "it holds a control character"},  // U+0085, next line
        {"a\x01\xC3\xA9", at_second + "it holds a control character"},
        {"a\\x", at_second + "it holds a backslash"},
        {"caf\xC3\xA9", at_second + "it holds a byte outside printable ASCII"},
        {"a b/caf\xC3\xA9\xC2\xA0", at_second + "it holds a byte outside printable ASCII"},
        {"\xC2\xA0x", at_second + "it holds a byte outside printable ASCII"},  // U+00A0 is no C1
        {"1:x", at_second + windows},
        {"a/b" + std::string(255, 'c'), at_second + "it holds a part longer than 255 bytes"},
        {std::string(256, 'c') + "/b", at_second + "it holds a part longer than 255 bytes"},
        {"x.", at_second + ends_in_dot_or_space},
        {"x ", at_second + ends_in_dot_or_space},
        {"a./x", at_second + ends_in_dot_or_space},
        {"a /x", at_second + ends_in_dot_or_space},
        {"..a/b..", at_second + ends_in_dot_or_space},
        {"...", at_second + ends_in_dot_or_space},
        {"x/", at_second + "it ends with \"/\""},
        {"a//x", at_second + "it holds an empty part"},
        {"./x", at_second + "it holds a \".\" or \"..\" part"},
        {"a/./x", at_second + "it holds a \".\" or \"..\" part"},
        {"../x", at_second + "it holds a \".\" or \"..\" part"},
        {"a/..", at_second + "it holds a \".\" or \"..\" part"},
        {".", at_second + "it holds a \".\" or \"..\" part"},
        // unzip takes ";" and the digits after it for a version suffix and drops them.
        {"a;1", at_second + "it holds a \";\""},
        {"x;", at_second + "it holds a \";\""},
        {"a;0099", at_second + "it holds a \";\""},
        {"a;1;2", at_second + "it holds a \";\""},
        {"a/b;c/d", at_second + "it holds a \";\""},
        // macOS extractors take these for another file's metadata and list neither.
        {"__MACOSX/x", at_second + mac_folder},
        {"__macosx/a/x", at_second + mac_folder},
        {"__MacOSX", at_second + mac_folder},
        {"__MACOSX/._x", at_second + mac_folder},
        {"._x", at_second + mac_file},
        {"a/._x", at_second + mac_file},
        {"._", at_second + mac_file},
        // Windows opens a device for these, in whatever folder.
        {"CON", at_second + device},
        {"a/nul", at_second + device},
        {"Aux.json", at_second + device},
        {"prn.tar.gz", at_second + device},
        {"a/COM1.txt/b", at_second + device},
        {"com9", at_second + device},
        {"LPT1", at_second + device},
        {"lpt9.x", at_second + device},
        {"CONIN$", at_second + device},
        {"conout$.txt", at_second + device},
        {"NUL .txt", at_second + device},
        {"nul  .x", at_second + device},
        // On a volume with short names, "012345~1" may be another file's short name.
        {"012345~1/x", at_second + short_name},
        {"a/x~9", at_second + short_name},
        {"~0", at_second + short_name},
        {"a~b~1.txt", at_second + short_name},
        // unzip cuts a longer path down to its buffer and writes the entry there.
        {long_name(kMaxEntryNameBytes + 1), at_second + "it is longer than 1024 bytes"},
        {long_name(kMaxEntryNameBytes), ""},
        {"FIRST",
         "entry at byte 36 has a name that differs only in case from the name of the "
         "entry at byte 0"},
        {"first", "entry at byte 36 repeats the name of the entry at byte 0"},
        {"a/.b", ""},
        {"..a/b", ""},
        {" a/ b", ""},
        {"a b/c.d", ""},
        {"!#$%&'()+,=@[]^`{}~/x", ""},
        {std::string(255, 'c') + "/" + std::string(255, 'c'), ""},
        {"First.txt", ""},
        {"a/__MACOSX/x", ""},  // only as the first part
        {"__MACOSX_/x", ""},
        {"a._x/b", ""},
        {"_._x", ""},
        {"CONSOLE.txt", ""},
        {"a.con", ""},
        {".nul", ""},
        {"NUL_x", ""},
        {"COM0", ""},
        {"COM10", ""},
        {"LPT", ""},
        {"CONOUT", ""},
        {"a~b/c~", ""},
        {"~/x", ""},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // One case for each character Windows forbids, each placed inside "abXc".
    for (const char c : std::string_view("<>:\"|?*"))
        all.push_back({std::string("ab") + c + "c", at_second + windows});
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        // The writer takes every name, so each refusal comes from the reader alone.
        const std::string archive = write_ok({{"first", "1"}, {c.name, "2"}});
        const auto r = read_stored_zip(archive);
        if (c.text.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error();
            // A name that is accepted comes back unchanged.
            EXPECT_EQ((*r)[1].name, c.name);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.text);
        }
    }
}

// bsdtar, like every reader built on libarchive, lets each format's reader bid on the file and
// takes the highest bid: a tar header checksum that holds in the first 512 bytes, or an ISO 9660
// volume descriptor at byte 32768, outbids the ZIP local header, and the tar members or the disc
// image are what it lists and extracts. A checksum that misses by one is no tar header.
TEST(StoredZipReader, ArchivesThatAnotherFormatsReaderTakesForItsOwnAreRefused) {
    const std::string tar =
        "bytes 0 to 511 form a tar header whose checksum holds, which tar readers take for a tar "
        "archive";
    // tar_checked_bytes fills the data of entry "!", so its bytes follow the 31 bytes of local
    // header and name within the first 512. `miss` sets how far the checksum misses, 0 to hold and
    // 1 to be one off.
    const auto tar_checked = [](char filler, test::TarChecksum how, std::int64_t miss = 0) {
        const std::string bytes = test::tar_checked_bytes("!", filler, how, miss);
        EXPECT_FALSE(bytes.empty());
        return write_ok({{"!", bytes}, {"z.txt", "z"}});
    };
    // The bytes of "a.bin" start at archive byte 35.
    const auto with_at = [](std::size_t at, std::string_view bytes) {
        // 40000 bytes put byte 32768 inside the data. The data of "a.bin" starts at archive byte
        // 30 + 5 = 35, so `at` is shifted back by that much.
        std::string data(40000, 'i');
        data.replace(at - kZipLocalHeaderBytes - 5, bytes.size(), bytes);
        return write_ok({{"a.bin", data}});
    };
    struct Case {
        const char* what;
        std::string bytes;
        std::string text;  // empty: the archive reads
    };
    // "CD001" one 2048-byte block after the first descriptor is not taken for a disc image.
    const Case cases[] = {
        {"tar checksum, unsigned bytes", tar_checked('x', test::TarChecksum::Octal), tar},
        {"tar checksum, signed bytes", tar_checked('\xF0', test::TarChecksum::SignedOctal), tar},
        {"tar checksum in base 256", tar_checked('x', test::TarChecksum::Base256), tar},
        {"a checksum one off", tar_checked('x', test::TarChecksum::Octal, 1), ""},
        {"ISO 9660 descriptor",
         with_at(32768,
                 "\x01"
                 "CD001"),
         "an ISO 9660 volume descriptor at byte 32768, which disc image readers take for a disc "
         "image"},
        {"CD001 a block later", with_at(32769 + 2048, "CD001"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_reading(c.bytes, c.text);
    }
}

// A name in a folder that another entry names as a file: extractors write one of the two, or
// neither. Case is folded as for repeated names; the name in the folder is reported, the first in
// file order whichever of the pair comes first. A name that merely begins like another is fine.
TEST(StoredZipReader, NameInAFolderThatAnotherNamesAsAFileIsRefused) {
    struct Case {
        std::vector<std::string> names;
        // in_folder and file index into names and give the two offsets the message must name.
        int in_folder = -1;  // the entry reported, and the one named like its folder; -1: reads
        int file = -1;
    };
    const std::string long_folder(100, 'F');  // longer than a hashing block
    // The first name in file order that lies in a folder named as a file is reported. For "a/b/c",
    // "a/b", "a" the shortest folder wins, so entry 0 is reported against entry 2. Case folds both
    // ways through ascii_lower, while "ab", "a.b" and "bc" only begin like a folder and read.
    const Case cases[] = {
        {{"a", "a/b"}, 1, 0},
        {{"a/b", "a"}, 0, 1},
        {{"A", "a/b"}, 1, 0},
        {{"a/b", "A"}, 0, 1},
        {{"x/A/b", "X/a"}, 0, 1},
        {{"a/b", "a/b/c"}, 1, 0},
        {{"a/b/c", "x", "a"}, 0, 2},
        {{"a/b/c", "a/b", "a"}, 0, 2},  // the shortest folder of the first name
        {{"c", "a/b", "c/d", "a"}, 1, 3},
        {{long_folder, "f/" + long_folder, ascii_lower(long_folder) + "/x"}, 2, 0},
        {{"a/" + long_folder + "/b", "A/" + ascii_lower(long_folder)}, 0, 1},
        {{"ab", "a/b"}},
        {{"a", "ab/c"}},
        {{"a/b", "b"}},
        {{"b/a", "a"}},
        {{"a/b", "a/c", "a.b"}},
        {{"a/b", "a/b.c", "a/bc/d"}},
        {{long_folder + "x", long_folder + "/x"}},
    };
    for (const auto& c : cases) {
        std::vector<ZipEntry> entries;
        std::vector<std::size_t> offsets;
        std::size_t at = 0;
        for (const auto& name : c.names) {
            entries.push_back({name, ""});
            offsets.push_back(at);
            // Data is empty, so each entry takes 30 bytes plus its name.
            at += kZipLocalHeaderBytes + name.size();
        }
        SCOPED_TRACE(c.names.back());
        const auto r = read_stored_zip(write_ok(entries));
        if (c.in_folder < 0) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->size(), c.names.size());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), "entry at byte " + std::to_string(offsets[c.in_folder]) +
                                     " has a name in a folder that the entry at byte " +
                                     std::to_string(offsets[c.file]) + " names as a file");
        }
    }
    // Checked once every name has passed its own checks: a later fault of one name comes first.
    const std::pair<std::vector<std::string>, std::string> first_the_names[] = {
        {{"a", "a/b", "c\\d"},
         "entry at byte 64 has a name that extractors rewrite: it holds a backslash"},
        {{"a", "a/b", "A"},
         "entry at byte 64 has a name that differs only in case from the name of the entry at byte "
         "0"},
    };
    // Here entries 0 and 1 conflict, but entry 2, at 30 + 1 + 30 + 3 = 64, has its own fault. That
    // fault is reported, because the folder check runs last.
    for (const auto& [names, text] : first_the_names) {
        const std::vector<ZipEntry> entries = {{names[0], ""}, {names[1], ""}, {names[2], ""}};
        EXPECT_EQ(read_stored_zip(write_ok(entries)).error(), text);
    }
}

TEST(StoredZipReader, RefusesMoreEntriesThanTheEndRecordCanCount) {
    // 65536 bare local headers, each 30 bytes with method 0, size 0 and name length 0, then only
    // an end signature. The count limit is reported ahead of the empty names and the cut-short end
    // record.
    std::string headers;
    for (std::size_t i = 0; i <= kZipMaxEntries; ++i)
        headers += std::string("PK\x03\x04", 4) + std::string(26, '\0');
    const auto r = read_stored_zip(headers + std::string("PK\x05\x06", 4));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "more than 65535 entries before the central directory");
}

// A read-only region of `size` zero bytes that is never touched: the writer must refuse before it
// reads an entry's bytes, so no memory is used.
struct Untouched {
    // The mapping asks for read-only address space with MAP_NORESERVE, so its size need not be
    // backed.
    explicit Untouched(std::size_t size) : size(size) {
        data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    // Only a mapping that succeeded is unmapped.
    ~Untouched() {
        if (data != MAP_FAILED) ::munmap(data, size);
    }
    std::string_view view() const { return {static_cast<const char*>(data), size}; }
    // Kept for munmap, which needs the length.
    std::size_t size;
    void* data;
};

TEST(StoredZipWriter, RefusesWhatTheFormatCannotHold) {
    const Untouched huge(std::size_t{1} << 32);
    // Without room for a 4 GiB mapping, for example in a 32-bit process, the test cannot build its
    // oversized entries.
    if (huge.data == MAP_FAILED) GTEST_SKIP() << "no address space for a 4 GiB mapping";
    const std::string long_name(65536, 'n');
    const std::vector<ZipEntry> too_many(65536, ZipEntry{"x", ""});
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string text;
    };
    // Two entries of 2^32 - 1 bytes put the second header at 30 + 1 + 4294967295 = 4294967326. One
    // entry of 2^32 - 31 bytes puts the central directory at 30 + 1 + 4294967265 = 4294967296, one
    // past the largest 32-bit offset.
    const Case cases[] = {
        {"name of 65536 bytes",
         {{long_name, "x"}},
         "an entry name of 65536 bytes does not fit a ZIP archive (at most 65535)"},
        {"entry of 4294967296 bytes",
         {{"a", huge.view()}},
         "an entry of 4294967296 bytes does not fit a ZIP archive "
         "without ZIP64 (at most 4294967295)"},
        {"65536 entries", too_many,
         "65536 entries do not fit a ZIP archive without ZIP64 (at most 65535)"},
        {"second header beyond 32 bits",
         {{"a", huge.view().substr(1)}, {"b", huge.view().substr(1)}},
         "the archive would need offsets beyond 4294967295 bytes, which a ZIP "
         "archive without ZIP64 cannot hold"},
        {"central directory beyond 32 bits",
         {{"a", huge.view().substr(31)}},
         "the archive would need offsets beyond 4294967295 bytes, which a ZIP "
         "archive without ZIP64 cannot hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = write_stored_zip(c.entries);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.text);
    }
    // At the limits themselves the writer accepts.
    std::vector<std::string> names;
    // The names "0" to "65534" are all distinct, so the only thing under test is the count of
    // 65535.
    for (std::size_t i = 0; i < kZipMaxEntries; ++i) names.push_back(std::to_string(i));
    std::vector<ZipEntry> most;
    for (const auto& name : names) most.push_back({name, ""});
    const auto r = write_stored_zip(most);
    ASSERT_TRUE(r.has_value());
    // Exactly kZipMaxEntries entries are written and read back.
    EXPECT_EQ(read_stored_zip(*r)->size(), 65535u);
    // The longest name, in parts of 255 bytes, is written; the reader takes none that long.
    std::string longest;
    while (longest.size() + 256 <= kZipMaxNameBytes) longest += std::string(255, 'n') + "/";
    // 255 parts of 255 bytes plus "/" fill 65280 bytes, and the last part takes the remaining 255.
    // No part breaks the 255-byte rule, so the length alone is refused.
    longest += std::string(kZipMaxNameBytes - longest.size(), 'n');
    const std::string archive = write_ok({{longest, "x"}});
    // The name is written byte for byte right after the local header.
    EXPECT_EQ(archive.substr(kZipLocalHeaderBytes, longest.size()), longest);
    const auto n = read_stored_zip(archive);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(),
              "entry at byte 0 has a name that extractors rewrite: it is longer than 1024 bytes");
}

}  // namespace
}  // namespace qm

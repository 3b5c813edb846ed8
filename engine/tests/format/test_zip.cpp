// The stored ZIP writer and reader: CRC-32 against zlib, archives checked by unzip, zipinfo and
// Python's zipfile, every refusal text of the reader, and the writer's format limits.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "format/zip.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::uint32_t zlib_crc(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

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
    EXPECT_TRUE(archive.has_value()) << archive.error();
    return archive.value_or("");
}

TEST(Crc32, MatchesZlibAtEveryLengthAndSplit) {
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);  // the check value of CRC-32/ISO-HDLC
    const std::string data = pseudo_random_bytes(1000, 7);
    for (std::size_t n = 0; n <= 40; ++n) EXPECT_EQ(crc32(std::string_view(data).substr(0, n)), zlib_crc(data.substr(0, n))) << n;
    EXPECT_EQ(crc32(data), zlib_crc(data));
    for (std::size_t split : {0u, 1u, 7u, 8u, 13u, 999u, 1000u}) {
        const std::string_view v(data);
        EXPECT_EQ(crc32_update(crc32(v.substr(0, split)), v.substr(split)), zlib_crc(data)) << split;
    }
}

TEST(StoredZipWriter, LayoutIsFixedAndRoundTrips) {
    EXPECT_EQ(write_ok({}).size(), kZipEndRecordBytes);
    const auto empty = read_stored_zip(write_ok({}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    const std::string big = pseudo_random_bytes(70000, 3);
    const std::vector<ZipEntry> entries = {
        {"a/b.txt", "hello"}, {"", "no name"}, {"empty", ""}, {"dup", "1"}, {"dup", "2"}, {"caf\xC3\xA9/big", big}};
    const std::string archive = write_ok(entries);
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
    const std::string expected_start("PK\x03\x04\x14\0\0\0\0\0\0\0\0\0", 14);
    EXPECT_EQ(header.substr(0, 14), expected_start);
    const std::uint32_t crc = zlib_crc("hello");
    EXPECT_EQ(header.substr(14, 4), std::string({char(crc), char(crc >> 8), char(crc >> 16), char(crc >> 24)}));
    EXPECT_EQ(header.substr(18, 12), std::string("\x05\0\0\0\x05\0\0\0\x07\0\0\0", 12));
    // An empty entry's CRC-32 field is zero: the third entry starts after two headers.
    const std::size_t third = 2 * kZipLocalHeaderBytes + 7 + 5 + 0 + 7;
    EXPECT_EQ(archive.substr(third + 14, 4), std::string(4, '\0'));
}

TEST(StoredZipWriter, IndependentToolsAcceptTheArchive) {
    if (!test::have_program("unzip") || !test::have_program("zipinfo")) GTEST_SKIP() << "unzip/zipinfo absent";
    TempDir dir;
    const std::string big = pseudo_random_bytes(200000, 11);
    const std::vector<ZipEntry> entries = {{"artifacts/one.json", "{\"a\": 1}\n"},
                                           {"artifacts/big.bin", big},
                                           {"custody/README.txt", "read me \xE2\x80\x94 text\n"},
                                           {"empty.txt", ""}};
    test::write_file(dir / "a.zip", write_ok(entries));
    const auto t = test::run_command("unzip -t " + test::shell_quote((dir / "a.zip").string()) + " 2>&1");
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;

    const auto info = test::run_command("zipinfo " + test::shell_quote((dir / "a.zip").string()) + " 2>&1");
    EXPECT_EQ(info.status, 0) << info.out;
    std::size_t stored = 0;
    for (std::size_t at = 0; (at = info.out.find(" stor ", at)) != std::string::npos; ++at) ++stored;
    EXPECT_EQ(stored, entries.size()) << info.out;

    // Python's zipfile: names in order, sizes and bytes (by digest), and its own CRC check.
    const auto py = test::run_python("import sys, zipfile, hashlib\n"
                                     "z = zipfile.ZipFile(sys.argv[1])\n"
                                     "assert z.testzip() is None\n"
                                     "for i in z.infolist():\n"
                                     "    assert i.compress_type == zipfile.ZIP_STORED\n"
                                     "    data = z.read(i)\n"
                                     "    print(i.filename, len(data), hashlib.sha256(data).hexdigest())\n",
                                     {(dir / "a.zip").string()}, test::PythonErrors::Apart);
    ASSERT_EQ(py.status, 0) << py.out;
    std::string expected;
    for (const auto& e : entries) {
        expected += std::string(e.name) + " " + std::to_string(e.bytes.size()) + " " + sha256_hex(e.bytes) + "\n";
    }
    EXPECT_EQ(py.out, expected);
}

TEST(StoredZipReader, ReadsPythonStoredArchivesAndRefusesDeflate) {
    TempDir dir;
    const auto r = test::run_python("import sys, zipfile\n"
                                    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                                    "    z.writestr('x/a.txt', 'alpha')\n"
                                    "    z.writestr('b.txt', 'beta' * 100)\n"
                                    "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                    "    z.writestr('a.txt', 'alpha' * 100)\n",
                                    {(dir / "s.zip").string(), (dir / "d.zip").string()}, test::PythonErrors::Apart);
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
}

TEST(StoredZipReader, DamagedArchivesGiveTheirFixedText) {
    const std::string good = write_ok({{"a.txt", "alpha"}, {"b.txt", "beta"}});
    const std::size_t second = kZipLocalHeaderBytes + 5 + 5;
    const std::size_t last_data_end = second + kZipLocalHeaderBytes + 5 + 4;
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
    const Case cases[] = {
        {"empty file", "", "truncated archive"},
        {"three bytes", "PK\x03", "truncated archive"},
        {"cut inside the last data", good.substr(0, last_data_end - 1), "truncated entry data"},
        {"cut right after the last data", good.substr(0, last_data_end), "truncated archive"},
        {"cut inside a local header", good.substr(0, second + 29), "truncated local header"},
        {"cut inside a name", good.substr(0, second + 32), "truncated name"},
        {"stray byte between entries", good.substr(0, second) + "x" + good.substr(second),
         "bad local header signature at byte " + std::to_string(second)},
        {"deflate method", with(8, std::string("\x08\x00", 2)), "entry uses compression method 8, expected store (0)"},
        {"method 65535", with(8, "\xFF\xFF"), "entry uses compression method 65535, expected store (0)"},
        {"name not UTF-8", with(kZipLocalHeaderBytes, "\xC3("), "non-utf8 entry name"},
        {"extra field past the end", with(28, "\xFF\xFF"), "truncated entry data"},
        {"size past the end", with(18, "\xFF\xFF\xFF\xFF"), "truncated entry data"},
        {"wrong CRC-32", with(14, "\1\2\3\4"), ""},
        {"wrong uncompressed size", with(22, "\x09\x0A\x0B\x0C"), ""},
        {"end record first", std::string("PK\x05\x06", 4), ""},
        {"central header first, garbage after", std::string("PK\x01\x02", 4) + "garbage", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read_stored_zip(c.bytes);
        if (c.text.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.text);
        }
    }
    // Every prefix gives entries or one of the texts, never a crash.
    for (std::size_t n = 0; n < good.size(); ++n) (void)read_stored_zip(std::string_view(good).substr(0, n));
}

// A read-only region of `size` zero bytes that is never touched: the writer must refuse before it
// reads an entry's bytes, so no memory is used.
struct Untouched {
    explicit Untouched(std::size_t size) : size(size) {
        data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~Untouched() {
        if (data != MAP_FAILED) ::munmap(data, size);
    }
    std::string_view view() const { return {static_cast<const char*>(data), size}; }
    std::size_t size;
    void* data;
};

TEST(StoredZipWriter, RefusesWhatTheFormatCannotHold) {
    const Untouched huge(std::size_t{1} << 32);
    if (huge.data == MAP_FAILED) GTEST_SKIP() << "no address space for a 4 GiB mapping";
    const std::string long_name(65536, 'n');
    const std::vector<ZipEntry> too_many(65536, ZipEntry{"x", ""});
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string text;
    };
    const Case cases[] = {
        {"name of 65536 bytes", {{long_name, "x"}},
         "an entry name of 65536 bytes does not fit a ZIP archive (at most 65535)"},
        {"entry of 4294967296 bytes", {{"a", huge.view()}},
         "an entry of 4294967296 bytes does not fit a ZIP archive without ZIP64 (at most 4294967295)"},
        {"65536 entries", too_many, "65536 entries do not fit a ZIP archive without ZIP64 (at most 65535)"},
        {"second header beyond 32 bits", {{"a", huge.view().substr(1)}, {"b", huge.view().substr(1)}},
         "the archive would need offsets beyond 4294967295 bytes, which a ZIP archive without ZIP64 cannot hold"},
        {"central directory beyond 32 bits", {{"a", huge.view().substr(31)}},
         "the archive would need offsets beyond 4294967295 bytes, which a ZIP archive without ZIP64 cannot hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = write_stored_zip(c.entries);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.text);
    }
    // At the limits themselves the writer accepts.
    const std::vector<ZipEntry> most(65535, ZipEntry{"", ""});
    const auto r = write_stored_zip(most);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(read_stored_zip(*r)->size(), 65535u);
    const std::string longest(65535, 'n');
    const auto n = read_stored_zip(write_ok({{longest, "x"}}));
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ((*n)[0].name.size(), 65535u);
}

}  // namespace
}  // namespace qm

// Errors, text helpers and SHA-256.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <random>

#include "base/error.hpp"
#include "base/keyed_hash.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "model/records.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

// A read error is displayed as the path, a colon and the system message with its OS error number.
TEST(EngineError, DisplayTexts) {
    const auto read = EngineError::read("/in/a.xml", system_error(ENOENT));
    EXPECT_EQ(read.kind(), ErrorKind::Read);
    EXPECT_EQ(read.display(), "/in/a.xml: No such file or directory (os error 2)");
    const auto save =
        EngineError::save(std::string("/out/\xff.csv"), io_error("failed to write whole buffer"));
    // The 0xFF byte in the path is shown as U+FFFD.
    EXPECT_EQ(save.display(), "/out/\xEF\xBF\xBD.csv: failed to write whole buffer");
    // For these kinds the display is exactly the message text, with no prefix.
    for (const auto kind : {ErrorKind::Refused, ErrorKind::Invalid, ErrorKind::Unsafe,
                            ErrorKind::NotInfoPath, ErrorKind::Cabinet, ErrorKind::FormXml}) {
        const auto e = EngineError::message(kind, "some text");
        EXPECT_EQ(e.kind(), kind);
        EXPECT_EQ(e.display(), "some text");
    }
    // Pins the numeric value of FormXml, so reordering ErrorKind breaks this test.
    EXPECT_EQ(static_cast<int>(ErrorKind::FormXml), 7);
}

TEST(Records, Words) {
    EXPECT_EQ(status_word(SourceStatus::Recovered), "recovered");
    EXPECT_EQ(status_word(SourceStatus::Failed), "failed");
    EXPECT_EQ(status_word(SourceStatus::Unsupported), "unsupported");
    EXPECT_EQ(input_kind_word(InputKind::Template), "template");
    EXPECT_EQ(input_kind_word(InputKind::FormData), "form-data");
    // InputKind::None has no word, so the result is an empty optional rather than an empty string.
    EXPECT_FALSE(input_kind_word(InputKind::None).has_value());
}

// Trimming works on code points, but ill-formed bytes at either end are not white space: the last
// three cases keep them and stop there.
TEST(Text, TrimUsesUnicodeWhiteSpace) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n a b \x0b\x0c", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},              // U+00A0, U+3000
        {"\xE2\x80\xA8y\xE2\x80\xAF\xC2\x85", "y"},  // U+2028, U+202F, U+0085
        {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},          // U+200B is not white space
        {"\xE1\x9A\x80", ""},                        // U+1680 only
        {" \xE3\x80", "\xE3\x80"},  // truncated sequence at the end: kept, never read past
        {"\x80 x ", "\x80 x"},      // stray continuation byte at the start
        {" \xC2", "\xC2"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, Utf8ValidationAndLossyConversion) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false,
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two subparts
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82", false, "\xEF\xBF\xBD"},                              // truncated: one subpart
        {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // The F4 90 80 80 case lies above U+10FFFF and gives one replacement per byte, four in all.
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    }
}

TEST(Text, LineSafeTextEscapesWhatBreaksALine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain name.xml", "plain name.xml"},
        {std::string("a\nb\rc\0d\te", 9), "a\\u{a}b\\u{d}c\\u{0}d\\u{9}e"},
        {"\x1F \x7E\x7F", "\\u{1f} \x7E\\u{7f}"},                 // last C0, space, tilde, DEL
        {"\xC2\x84\xC2\x85\xC2\x86", "\xC2\x84\\u{85}\xC2\x86"},  // only U+0085 of the C1 set
        {"\xE2\x80\xA7\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA",
         "\xE2\x80\xA7\\u{2028}\\u{2029}\xE2\x80\xAA"},                // U+2027 and U+202A stay
        {"back\\slash \"q\" \xC3\xA9", "back\\slash \"q\" \xC3\xA9"},  // nothing else is touched
        {"a\xFF\n", "a\xEF\xBF\xBD\\u{a}"},                            // ill-formed as U+FFFD
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(line_safe_text(c.in), c.out);
    }
    // line_safe_path applies the same escaping to a path's text.
    EXPECT_EQ(line_safe_path(std::filesystem::path("/out/x\ny")), "/out/x\\u{a}y");
}

// Covers both sides of a day boundary, seconds before the epoch, a leap day in a century year, a
// date in 2100, and year 1.
TEST(Text, UtcDates) {
    struct Case {
        std::int64_t seconds;
        const char* date;
    } cases[] = {
        {0, "1970-01-01"},          {86399, "1970-01-01"},        {86400, "1970-01-02"},
        {-1, "1969-12-31"},         {951782400, "2000-02-29"},    {1700000000, "2023-11-14"},
        {4102444800, "2100-01-01"}, {-62135596800, "0001-01-01"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_date(c.seconds), c.date) << c.seconds;
}

// Both integer widths: the full uint64 range and a negative int64.
TEST(Text, Decimal) {
    EXPECT_EQ(decimal(std::uint64_t{0}), "0");
    EXPECT_EQ(decimal(std::uint64_t{18446744073709551615u}), "18446744073709551615");
    EXPECT_EQ(decimal(std::int64_t{-42}), "-42");
}

// The inputs cover the empty message, a single block, a 56-byte message whose padding needs a
// second block, and a million bytes.
TEST(Sha256, FipsVectors) {
    EXPECT_EQ(sha256_hex(std::string_view("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(
        sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The fixed seed makes the random data and split sizes repeat on every run. Each prefix length
// from 0 to 300 is hashed whole and in pieces, and a piece can be empty, so an empty update must
// change nothing.
TEST(Sha256, StreamingMatchesWholeBufferAtEverySplit) {
    std::mt19937 rng(7);
    std::string data(300, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    for (std::size_t len = 0; len <= data.size(); ++len) {
        const std::string_view part(data.data(), len);
        const auto whole = sha256_digest(part);
        Sha256 h;
        std::size_t pos = 0;
        while (pos < len) {
            // A step of 0 feeds an empty piece; the loop still ends, since later steps are drawn
            // anew.
            const std::size_t step = std::min<std::size_t>(len - pos, rng() % 70);
            h.update(part.substr(pos, step));
            pos += step;
        }
        EXPECT_EQ(h.finish(), whole) << len;
    }
}

// The file is larger than any single read, so chunking is exercised. A FIFO must fail at once with
// "not a regular file". A symbolic link is refused with ELOOP, so sha256_file does not follow a
// link as the final component.
TEST(Sha256, FilesAreHashedInChunksAndOnlyWhenRegular) {
    test::TempDir dir;
    std::string big(3 * 1024 * 1024 + 17, 'x');
    test::write_file(dir / "big", big);
    auto digest = sha256_file(dir / "big");
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, sha256_digest(big));

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto fifo = sha256_file(dir / "fifo");  // must not block
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().display(), (dir / "fifo").string() + ": not a regular file");

    std::filesystem::create_symlink(dir / "big", dir / "link");
    auto link = sha256_file(dir / "link");
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().kind(), ErrorKind::Read);
    EXPECT_EQ(link.error().system().code, ELOOP);
}

// Sizes around the read buffer's bounds (the file's size and one byte, at least 4 KiB, at most
// 1 MiB), each hashed alone and all fed into one digest.
TEST(Sha256, FileSizesAroundTheBufferAndOneDigestOfMany) {
    test::TempDir dir;
    constexpr std::size_t kMiB = 1 << 20;
    const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, kMiB - 1, kMiB, kMiB + 1};
    Sha256 all;
    std::string joined;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // Each size gets its own byte pattern, so the files differ from one another as well as
        // from their prefixes.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
        const auto path = dir / std::string("f").append(std::to_string(size));
        test::write_file(path, bytes);
        const auto sized = sha256_file_sized(path);
        ASSERT_TRUE(sized.has_value());
        EXPECT_EQ(sized->digest, sha256_digest(bytes));
        EXPECT_EQ(sized->size_bytes, size);
        // With LinkPolicy::Follow, the call feeds the file into the shared digest and returns the
        // number of bytes it added.
        EXPECT_EQ(sha256_update_file(all, path, LinkPolicy::Follow), size);
        joined += bytes;
    }
    // The folder fails, and the final check shows that the failure added nothing to the shared
    // digest.
    const auto folder = sha256_update_file(all, dir.path(), LinkPolicy::Follow);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().display(), dir.path().string() + ": not a regular file");
    EXPECT_EQ(all.finish(), sha256_digest(joined));
}

// The reference vectors of the hash's authors (key 00 01 .. 0F, message 00 01 .. len-1), and the
// same value whatever pieces the message is fed in, every prefix's hash included.
TEST(KeyedHash, ReferenceVectorsAndPieces) {
    // Each 64-bit key word holds eight of the key bytes in little-endian order.
    const HashKey key{0x0706050403020100u, 0x0F0E0D0C0B0A0908u};
    std::string message;
    for (int i = 0; i < 64; ++i) message.push_back(static_cast<char>(i));
    const struct {
        std::size_t length;
        std::uint64_t hash;
    } vectors[] = {{0, 0x726FDB47DD0E0E31u}, {1, 0x74F839C593DC67FDu}, {15, 0xA129CA6149BE45E5u}};
    for (const auto& v : vectors)
        EXPECT_EQ(KeyedHash::of(key, std::string_view(message).substr(0, v.length)), v.hash)
            << v.length;
    // Every cut feeds the prefix as one piece, checks that value, then adds the rest one byte at a
    // time through update(char).
    for (std::size_t cut = 0; cut <= message.size(); ++cut) {
        KeyedHash h(key);
        h.update(std::string_view(message).substr(0, cut));
        EXPECT_EQ(h.value(), KeyedHash::of(key, std::string_view(message).substr(0, cut)));
        for (std::size_t i = cut; i < message.size(); ++i) h.update(message[i]);
        EXPECT_EQ(h.value(), KeyedHash::of(key, message)) << cut;
    }
    // Two fresh keys give different hashes for the same message, so fresh_hash_key does not return
    // a fixed key.
    EXPECT_NE(KeyedHash::of(fresh_hash_key(), "a"), KeyedHash::of(fresh_hash_key(), "a"));
}

}  // namespace
}  // namespace qm

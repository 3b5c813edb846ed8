// The cabinet reader, the LZX decoder and a template's members.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "cab.hpp"
#include "lzx.hpp"
#include "support/cab_builder.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

using test::Bytes;
using test::CabBuilder;
using test::to_bytes;

std::string text_of(const std::vector<std::uint8_t>& data) { return std::string(data.begin(), data.end()); }

// A tiny pattern match: '*' stands for any text, '#' for one or more decimal digits, '%' for one or
// more lower-case hexadecimal digits. (std::regex draws a false warning from g++ 12.)
bool matches(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    const char p = pattern.front();
    if (p == '*') {
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (matches(pattern.substr(1), text.substr(i))) return true;
        }
        return false;
    }
    if (p == '#' || p == '%') {
        auto ok = [&](char c) { return (c >= '0' && c <= '9') || (p == '%' && c >= 'a' && c <= 'f'); };
        std::size_t n = 0;
        while (n < text.size() && ok(text[n])) ++n;
        for (std::size_t i = n; i >= 1; --i) {
            if (matches(pattern.substr(1), text.substr(i))) return true;
        }
        return false;
    }
    return !text.empty() && text.front() == p && matches(pattern.substr(1), text.substr(1));
}

// Every text the reader may give.
bool is_listed_error(const EngineError& e) {
    static const std::vector<std::string_view> kMessages = {
        "Not a cabinet file (invalid file signature)", "Version #.# cabinet files are not supported",
        "Cabinet total size field is too large (# bytes; max is # bytes)",
        "Folder index # is out of range (cabinet has # folders)", "File entry folder index out of bounds",
        "No such file in cabinet: *", "Checksum error in data block # (expected %, actual %)",
        "Invalid compression type: 0x%", "Invalid LZX window: 0x%", "Quantum decompression is not yet supported.",
        "MSZIP decompression failed: *", "OverreadBlock", "UnexpectedEof", "InvalidBlock", "InvalidBlockSize",
        "InvalidPretreeElement", "InvalidPretreeRle", "InvalidPathLengths", "EmptyTree", "WindowTooSmall",
        "ChunkTooLong", "failed to fill whole buffer"};
    if (e.kind() == ErrorKind::Unsafe) {
        return e.text() == "CAB archive expands beyond the 268435456 byte safety budget" ||
               matches("CAB member * exceeds the 67108864 byte safety cap", e.text());
    }
    if (e.kind() != ErrorKind::Cabinet) return false;
    if (e.text() == "CAB archive contains no member files") return true;
    for (const std::string_view lead : {"not a valid CAB: ", "cannot read CAB member *: ", "cannot decompress CAB member *: "}) {
        for (const std::string_view message : kMessages) {
            if (matches(std::string(lead) + std::string(message), e.text())) return true;
        }
    }
    return false;
}

// What cabextract (an independent implementation) makes of a cabinet: the files it wrote whole,
// and whether it reported any error.
struct Extraction {
    bool ok = false;
    std::map<std::string, std::string> files;  // path below the output folder -> bytes
};

Extraction cabextract(const std::filesystem::path& cab) {
    test::TempDir dir;
    const auto r = test::run_command("cabextract -q -d " + test::shell_quote(dir.path().string()) + " " +
                                     test::shell_quote(cab.string()) + " 2>&1");
    Extraction out;
    out.ok = r.status == 0;
    // Files it failed on are named in its messages as "<output folder>/<name>: <reason>".
    std::set<std::string> failed;
    const std::string prefix = dir.path().string() + "/";
    std::size_t at = 0;
    while (at < r.out.size()) {
        const std::size_t nl = std::min(r.out.find('\n', at), r.out.size());
        const std::string line = r.out.substr(at, nl - at);
        at = nl + 1;
        if (line.rfind(prefix, 0) == 0) failed.insert(line.substr(prefix.size(), line.rfind(": ") - prefix.size()));
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = entry.path().lexically_relative(dir.path()).string();
        if (!failed.contains(rel)) out.files[rel] = test::read_file(entry.path());
    }
    return out;
}

std::string slashed(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Cabinets under the real sample folder that cabextract or we do not read whole, and our text.
const std::map<std::string, std::string>& expected_failures() {
    static const std::map<std::string, std::string> kExpected = {
        {"bad_signature.cab", "not a valid CAB: Not a cabinet file (invalid file signature)"},
        // The header and tables claim more bytes than the file holds.
        {"cve-2015-4471-lzx-under-read.cab", "not a valid CAB: failed to fill whole buffer"},
        {"hidden-file-beyond-eof.cab", "not a valid CAB: failed to fill whole buffer"},
        {"lzx-main-tree-no-lengths.cab", "cannot decompress CAB member file.txt: EmptyTree"},
        // Its pretree runs go past the end of the tree before any match is reached.
        {"lzx-premature-matches.cab", "cannot decompress CAB member file.txt: InvalidPretreeRle"},
        // cabextract decodes Quantum; we refuse it, after the MSZIP and LZX members agree.
        {"mszip_lzx_qtm.cab", "cannot read CAB member qtm.txt: Quantum decompression is not yet supported."},
        // Parts of a cabinet set: the files continue into (or from) another cabinet.
        {"multi_basic_pt1.cab", "cannot read CAB member test1.txt: Folder index 65534 is out of range (cabinet has 1 folders)"},
        {"multi_basic_pt2.cab", "cannot read CAB member test1.txt: Folder index 65535 is out of range (cabinet has 1 folders)"},
        // Tables whole, data blocks missing.
        {"partial_nodata.cab", "cannot decompress CAB member hello.c: failed to fill whole buffer"},
        {"partial_shortfile1.cab", "not a valid CAB: failed to fill whole buffer"},
    };
    return kExpected;
}

TEST(CabDifferential, EveryRealCabinetAgreesWithCabextract) {
    QM_REQUIRE_REAL_DATA(real);
    if (!test::have_program("cabextract")) GTEST_SKIP() << "cabextract is not installed";
    const auto cabinets = test::files_below(real, {".xsn", ".xtp", ".cab"});
    ASSERT_FALSE(cabinets.empty());
    std::size_t compared = 0;
    for (const auto& path : cabinets) {
        SCOPED_TRACE(path.string());
        const std::string bytes = test::read_file(path);
        const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const auto ours = read_cab_members(span);
        const Extraction theirs = cabextract(path);
        const auto expected = expected_failures().find(path.filename().string());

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
        for (const auto& [name, data] : theirs.files) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(archive.has_value());
            const auto entry = std::find_if(archive->files().begin(), archive->files().end(),
                                            [&](const CabFileEntry& e) { return slashed(e.name) == name; });
            ASSERT_NE(entry, archive->files().end());
            const auto mine = archive->extract(entry->name);
            if (name == "qtm.txt") {
                EXPECT_FALSE(mine.has_value());
                continue;
            }
            ASSERT_TRUE(mine.has_value()) << mine.error();
            EXPECT_EQ(text_of(*mine), data);
            ++compared;
        }
        if (ours) {
            for (const CabMember& m : *ours) {
                const auto it = theirs.files.find(slashed(m.name));
                ASSERT_NE(it, theirs.files.end()) << m.name;
                EXPECT_EQ(text_of(m.data), it->second) << m.name;
            }
        }
    }
    EXPECT_GT(compared, 100u);
}

}  // namespace
}  // namespace qm

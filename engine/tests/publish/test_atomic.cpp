// The atomic publisher and the run marker: numbered names, refusals, adoption of an interrupted
// run's marker, crash safety under SIGKILL and publishing from several threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "publish/atomic.hpp"
#include "publish/atomic_internal.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Head text of a newly created marker for a run begun with the number 77. MarkerLifecycle expects
// a new marker to hold exactly this. Other tests write it to stand for an earlier run's marker.
// Adoption does not depend on the number in the head line, as MarkerWithAnyNumberOrNoneIsAdopted
// shows.
const std::string kHead =
    "QuillmarkEngine run in progress since unix 77.\n"
    "If this file is present, the run did NOT finish cleanly and its outputs must not be trusted "
    "\xE2\x80\x94 re-run the wrenfold to regenerate them.\n";
// Tail of the error display when every one of the 1000 candidate names already exists. The full
// display is path_text of the wanted path, then ": ", then this text.
const std::string kAllTaken =
    "every name up to (1000) is already taken in this folder; nothing was overwritten";
// Whole refusal text that begin_run_marker returns when the marker's name is held by an entry it
// does not accept as a marker. Tests compare it with error().text(), not display().
const std::string kForeign =
    "A file named \"RUN-INCOMPLETE\" is already in the export folder, and Quillmark can't confirm "
    "it made it: it may be from an earlier version or from something else. Quillmark marks a run "
    "in progress with a file of that name and will not overwrite one it can't confirm is its own. "
    "Nothing was written, and that file was not touched. Move it, or choose another export folder.";

// The names in a folder, sorted.
std::vector<std::string> entries(const fs::path& folder) {
    // Only leaf names are collected, not full paths.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // Directory iteration order is unspecified, so sorting lets tests compare whole listings with
    // fixed vectors.
    std::sort(names.begin(), names.end());
    return names;
}

// Everything about an entry that replacing or touching it would change; a link or FIFO is
// examined by name and never opened.
struct Snapshot {
    // With the default below, a missing entry has every field zero or empty. Comparing before and
    // after therefore also catches an entry created where there was none.
    bool exists = false;
    // The inode changes when an entry is replaced, for example by a rename over it, even if the
    // bytes stay equal.
    ino_t inode = 0;
    mode_t mode = 0;
    // ctime also moves on metadata changes such as chmod or a new hard link, so touching an entry
    // without writing it is caught too.
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    // File content for a regular file and the target text for a link; empty for folders and FIFOs.
    std::string bytes;
    // Defaulted equality compares every field, so any one difference fails the comparison.
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
// lstat examines a link itself rather than what it points to, so a dangling link still counts as
// existing.
Snapshot snapshot(const fs::path& path) {
    Snapshot s;
    struct stat info;
    // A missing entry returns the default Snapshot with exists false.
    if (::lstat(path.c_str(), &info) != 0) return s;
    s.exists = true;
    s.inode = info.st_ino;
    s.mode = info.st_mode;
    // The 64-bit literal keeps the seconds-to-nanoseconds product in long long arithmetic.
    s.mtime_ns = info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    s.ctime_ns = info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec;
    // Only regular files are read. Opening a FIFO for reading would block until some writer opened
    // it.
    if (S_ISREG(info.st_mode)) s.bytes = read_file(path);
    // read_symlink returns the stored target text without following it.
    if (S_ISLNK(info.st_mode)) s.bytes = fs::read_symlink(path).string();
    return s;
}

// Builds the line the publisher appends to the marker for each published file: the word, the
// digest from sha256_hex, one space, the final leaf name and a newline. For example, ("A",
// "own.csv") gives "emitted ", the digest of "A", then " own.csv\n".
std::string emitted_line(std::string_view bytes, std::string_view name) {
    return "emitted " + sha256_hex(bytes) + " " + std::string(name) + "\n";
}

// Every test starts with a publisher that has no run open and nothing published.
class Atomic : public ::testing::Test {
protected:
    // The no-hard-links switch is a process-wide setting. Resetting it here and in TearDown keeps
    // one test that turns it on from reaching the next.
    void SetUp() override { detail::simulate_no_hard_links(false); }
    void TearDown() override { SetUp(); }
    // A fresh temporary folder for each test.
    TempDir dir_;
    // Default-constructed: no marker is open and its published list is empty.
    Publisher publisher_;
};

// The first candidate is the wanted name itself. The second puts " (2)" before the last extension,
// split as std::filesystem splits stem and extension. "archive.tar.gz" splits only at its last
// dot. ".profile" has no extension, so the number goes at the end. "notes." keeps its lone dot as
// the extension. "..xml" has the stem ".". In the numbered name, an invalid UTF-8 byte in the stem
// is not kept byte for byte.
TEST(CandidateNames, FirstNumberedName) {
    struct Case {
        std::string name, second;
    } cases[] = {
        {"report.json", "report (2).json"},
        {"archive.tar.gz", "archive.tar (2).gz"},
        {"README", "README (2)"},
        {".profile", ".profile (2)"},
        {"notes.", "notes (2)."},
        {"..xml", ". (2).xml"},
        {"\xFF.csv", "\xEF\xBF\xBD (2).csv"},
        {"a b.c d", "a b (2).c d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // candidate_names yields paths one at a time; next() returns an optional that is empty
        // once the names run out.
        auto names = candidate_names(c.name);
        EXPECT_EQ(names.next(), fs::path(c.name));
        EXPECT_EQ(names.next(), fs::path(c.second));
    }
}

// Exactly 1000 candidates exist: the name itself, then (2) through (1000), all in the wanted
// path's folder.
TEST(CandidateNames, ThousandNamesInTheSameFolder) {
    auto names = candidate_names("out/sub/a.csv");
    std::vector<fs::path> all;
    while (auto name = names.next()) all.push_back(*name);
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all[0], "out/sub/a.csv");
    // Index 2 is the third candidate, so it carries the number 3.
    EXPECT_EQ(all[2], "out/sub/a (3).csv");
    EXPECT_EQ(all[999], "out/sub/a (1000).csv");
    // The generator stays exhausted after its thousandth name.
    EXPECT_FALSE(names.next().has_value());
}

// Three publishes to one wanted path never overwrite each other. Each takes the next free
// candidate. Missing parent folders ("deep/er") are created. published_files lists the results in
// publish order.
TEST_F(Atomic, PublishingAgainTakesTheNextNumberedName) {
    const fs::path wanted = dir_ / "deep" / "er" / "a.csv";
    std::vector<fs::path> got;
    for (const std::string bytes : {"one", "two", "three"}) {
        auto r = publish_file(publisher_, wanted, bytes);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        got.push_back(*r);
        EXPECT_EQ(read_file(*r), bytes);
    }
    const fs::path folder = dir_ / "deep" / "er";
    EXPECT_EQ(
        got, (std::vector<fs::path>{folder / "a.csv", folder / "a (2).csv", folder / "a (3).csv"}));
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"a (2).csv", "a (3).csv", "a.csv"}));
    EXPECT_EQ(publisher_.published_files(), got);
}

// Any entry already at the wanted name is left exactly as it was, whatever its kind. This holds
// even for an empty file, a link whose target has no content at stake, or a FIFO that would block
// if opened. Each case runs with a non-empty and an empty buffer, because empty buffers take
// another route without a working file (see EmptyBufferIsCreatedWithoutAWorkingFile).
TEST_F(Atomic, AnEntryAtTheWantedNameIsNeverReplaced) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& at, const fs::path& folder);
    } cases[] = {
        {"empty file", [](const fs::path& at, const fs::path&) { write_file(at, ""); }},
        {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
        {"link to a file",
         [](const fs::path& at, const fs::path& folder) {
             write_file(folder / "target", "target");
             fs::create_symlink("target", at);
         }},
        {"dangling link",
         [](const fs::path& at, const fs::path&) { fs::create_symlink("nowhere", at); }},
        {"FIFO",
         [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        for (const std::string bytes : {"content", ""}) {
            SCOPED_TRACE(std::string(c.what) + (bytes.empty() ? ", empty buffer" : ""));
            // A fresh folder per case, so it holds only the planted entry and, for the link case,
            // its target.
            TempDir folder;
            c.make(folder / "x.txt", folder.path());
            const Snapshot before = snapshot(folder / "x.txt");
            auto r = publish_file(publisher_, folder / "x.txt", bytes);
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, folder / "x (2).txt");
            EXPECT_EQ(read_file(*r), bytes);
            // Covers inode, mode, times and bytes, so replacing or writing through the entry would
            // both fail here.
            EXPECT_EQ(snapshot(folder / "x.txt"), before);
            // Only the link case creates "target"; its unchanged content shows the publish did not
            // write through the link.
            if (fs::exists(folder / "target")) {
                EXPECT_EQ(read_file(folder / "target"), "target");
            }
        }
    }
}

// Occupies all 1000 candidates with empty files. Each publish must then fail as a Save error
// naming the wanted path. It must create nothing, leaving no working file either, since the folder
// must hold exactly the planted names. It must add nothing to published_files.
TEST_F(Atomic, AllThousandNamesTakenChangesNothing) {
    std::set<std::string> made;
    auto names = candidate_names(dir_ / "x.json");
    while (auto name = names.next()) {
        write_file(*name, "");
        made.insert(name->filename().string());
    }
    for (const std::string bytes : {"data", ""}) {
        SCOPED_TRACE(bytes.empty() ? "empty buffer" : "with bytes");
        auto r = publish_file(publisher_, dir_ / "x.json", bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ErrorKind::Save);
        EXPECT_EQ(r.error().path(), dir_ / "x.json");
        EXPECT_EQ(r.error().display(), path_text(dir_ / "x.json") + ": " + kAllTaken);
        const auto now = entries(dir_.path());
        EXPECT_EQ(std::set<std::string>(now.begin(), now.end()), made);
        // Every taken name must still be empty, which catches a write through into any of them.
        for (const auto& name : made) ASSERT_EQ(fs::file_size(dir_ / name), 0u) << name;
    }
    EXPECT_TRUE(publisher_.published_files().empty());
}

// The temporary counter is unchanged, so no working-file name was even drawn: the empty file is
// created directly under its final name.
TEST_F(Atomic, EmptyBufferIsCreatedWithoutAWorkingFile) {
    const auto counter = detail::peek_temporary_counter();
    auto r = publish_file(publisher_, dir_ / "empty.txt", std::string_view{});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, dir_ / "empty.txt");
    EXPECT_EQ(fs::file_size(*r), 0u);
    EXPECT_EQ(detail::peek_temporary_counter(), counter);
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"empty.txt"});
}

TEST(TemporaryName, SuffixAndShorteningAtACharacterBoundary) {
    EXPECT_EQ(detail::temporary_file_name("report.json", 4242, 7), "report.json.tmp-4242-7");
    // "a" and 124 two-byte characters: 249 bytes; with the 11-byte suffix the name part must drop
    // to 244 bytes, which would split a character, so 243 are kept.
    std::string name = "a";
    for (int i = 0; i < 124; ++i) name += "\xC3\xA9";
    const std::string temp = detail::temporary_file_name(name, 4242, 7);
    // 1 + 121 × 2 = 243: the cut lands at the end of a whole two-byte sequence.
    EXPECT_EQ(temp, name.substr(0, 243) + ".tmp-4242-7");
    EXPECT_TRUE(is_valid_utf8(temp));
    // A final name already beyond the limit is left as it is: the publish fails on it anyway.
    const std::string too_long(256, 'x');
    // Here the name part alone is 256 bytes, past the 255-byte limit, and the suffix is appended
    // unshortened.
    EXPECT_EQ(detail::temporary_file_name(too_long, 1, 2), too_long + ".tmp-1-2");
}

// A 255-byte name (251 + 4) publishes under that exact name, even though its working file's name
// had to be shortened. One byte more fails as a Save error carrying ENAMETOOLONG in system().code.
TEST_F(Atomic, LongestFileNamePublishes) {
    const std::string name = std::string(251, 'n') + ".csv";  // 255 bytes
    auto r = publish_file(publisher_, dir_ / name, "bytes");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, dir_ / name);
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{name});

    auto too_long = publish_file(publisher_, dir_ / (std::string(256, 'n')), "bytes");
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind(), ErrorKind::Save);
    EXPECT_EQ(too_long.error().system().code, ENAMETOOLONG);
}

// Working files are named "<wanted>.tmp-<pid>-<counter>". peek_temporary_counter gives the counter
// value the next attempt will use. Planting files at exactly those names forces the publisher to
// step past them.
TEST_F(Atomic, TemporaryNamesInUseAreSkippedThenRefused) {
    const std::string pid = decimal(static_cast<std::uint64_t>(::getpid()));
    auto plant = [&](std::uint64_t n) {
        const fs::path at = dir_ / ("r.json.tmp-" + pid + "-" + decimal(n));
        write_file(at, "left by an earlier process");
        return at;
    };
    // One name in use: skipped and kept.
    const fs::path planted = plant(detail::peek_temporary_counter());
    auto r = publish_file(publisher_, dir_ / "r.json", "first");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(read_file(planted), "left by an earlier process");

    // A hundred in a row: refused, nothing written.
    const std::uint64_t start = detail::peek_temporary_counter();
    for (std::uint64_t n = start; n < start + 100; ++n) plant(n);
    const auto before = entries(dir_.path());
    auto refused = publish_file(publisher_, dir_ / "r.json", "second");
    ASSERT_FALSE(refused.has_value());
    // This failure is Refused, not Save: no system call failed, the publisher gave up.
    EXPECT_EQ(refused.error().kind(), ErrorKind::Refused);
    EXPECT_EQ(refused.error().text(), "Couldn't write \"" + path_text(dir_ / "r.json") +
                                          "\": 100 temporary-file names next to it are "
                                          "already in use. Nothing was written, and none of "
                                          "those files was touched.");
    // Exactly a hundred values were consumed, and the failure wrote nothing.
    EXPECT_EQ(detail::peek_temporary_counter(), start + 100);
    EXPECT_EQ(entries(dir_.path()), before);
    // The refused publish is not listed.
    EXPECT_EQ(publisher_.published_files(), std::vector<fs::path>{dir_ / "r.json"});
}

// Below, the write fails because the soft file-size limit is lowered to 4096 bytes for this
// process.
TEST_F(Atomic, FailedWriteRemovesTheWorkingFile) {
    // A file-size limit makes the write fail, also for root.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. Ignoring it makes the oversized write return
    // an error instead.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 10000 bytes exceed the 4096-byte limit. The limit and handler are restored right after this
    // one call, before any ASSERT can return early and leave them in place for later tests.
    auto r = publish_file(publisher_, dir_ / "big.bin", std::string(10000, 'b'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Save);
    EXPECT_EQ(r.error().path(), dir_ / "big.bin");
    // The display is the wanted path, ": ", then the system's message text for the error.
    EXPECT_EQ(r.error().display(), path_text(dir_ / "big.bin") + ": File too large (os error 27)");
    // The working file that was partly written must have been removed.
    EXPECT_TRUE(entries(dir_.path()).empty());
    EXPECT_TRUE(publisher_.published_files().empty());
}

// Folders cannot be created under a regular file. The error still names the wanted path, not the
// parent or a working file.
TEST_F(Atomic, ParentThatIsAFileFailsWithTheWantedPath) {
    write_file(dir_ / "plain", "x");
    auto r = publish_file(publisher_, dir_ / "plain" / "a.csv", "bytes");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Save);
    EXPECT_EQ(r.error().path(), dir_ / "plain" / "a.csv");
}

TEST_F(Atomic, PermissionDenials) {
    // Root bypasses permission bits, so neither case below would fail for it.
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission denials do not apply";
    // A folder that cannot be written: the working file cannot be created.
    fs::create_directory(dir_ / "locked");
    // Read and search but no write: the folder can be entered, but nothing can be created in it.
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto r = publish_file(publisher_, dir_ / "locked" / "a.csv", "bytes");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Save);
    EXPECT_EQ(r.error().path(), dir_ / "locked" / "a.csv");
    EXPECT_EQ(r.error().system().code, EACCES);

    // An own leftover that cannot be read is not replaced.
    write_file(dir_ / "own.csv", "A");
    // Mode none: the file's bytes cannot be read to check them against the listed digest.
    fs::permissions(dir_ / "own.csv", fs::perms::none);
    write_file(dir_ / "RUN-INCOMPLETE", kHead + emitted_line("A", "own.csv"));
    // The marker already exists with the prefix, so begin_run_marker adopts it and reports true.
    ASSERT_EQ(begin_run_marker(publisher_, dir_.path(), 1), true);
    auto next = publish_file(publisher_, dir_ / "own.csv", "B");
    ASSERT_TRUE(next.has_value());
    // The name and digest are both listed, yet an unreadable file cannot be confirmed, so it stays
    // and the next name is used.
    EXPECT_EQ(*next, dir_ / "own (2).csv");
}

TEST_F(Atomic, WithoutHardLinksTheSameFilesAreWritten) {
    // Makes the publisher behave as if the file system had no hard links. Naming, refusal to
    // overwrite and content must come out the same.
    detail::simulate_no_hard_links(true);
    write_file(dir_ / "a.csv", "user's");
    auto first = publish_file(publisher_, dir_ / "a.csv", "one");
    auto second = publish_file(publisher_, dir_ / "a.csv", "two");
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(*first, dir_ / "a (2).csv");
    EXPECT_EQ(*second, dir_ / "a (3).csv");
    EXPECT_EQ(read_file(dir_ / "a.csv"), "user's");
    EXPECT_EQ(read_file(*first), "one");
    EXPECT_EQ(read_file(*second), "two");
    EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"a (2).csv", "a (3).csv", "a.csv"}));

    // Copied in pieces of 1 MiB: a file of whole pieces and one with a piece left over.
    for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{2} << 20) + 5}) {
        std::string content(size, 'c');
        // A distinct last byte catches a dropped or misplaced final piece. Sizes of exactly one
        // piece and of two pieces plus 5 bytes test both endings.
        content.back() = 'z';
        auto big = publish_file(publisher_, dir_ / "big.bin", content);
        ASSERT_TRUE(big.has_value()) << big.error().display();
        EXPECT_EQ(read_file(*big), content);
    }

    // An own leftover is still replaced in place.
    write_file(dir_ / "RUN-INCOMPLETE", kHead + emitted_line("old", "a (2).csv"));
    // begin_run_marker starts a new published list. So "a (2).csv", published before it, now
    // counts as an earlier run's file.
    ASSERT_EQ(begin_run_marker(publisher_, dir_.path(), 78), true);
    // Rewritten after begin so its bytes match the digest listed for its name when the publish
    // checks it.
    write_file(dir_ / "a (2).csv", "old");
    auto replaced = publish_file(publisher_, dir_ / "a (2).csv", "new");
    ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
    EXPECT_EQ(*replaced, dir_ / "a (2).csv");
    EXPECT_EQ(read_file(*replaced), "new");
}

// Covers a run's whole life: begin creates the folders and a marker holding only the head, each
// publish appends a line, and finish removes the marker. The published list is reset at begin and
// kept after finish.
TEST_F(Atomic, MarkerLifecycle) {
    const fs::path folder = dir_ / "new" / "export";
    write_file(dir_ / "before.txt", "");
    // Published before the run, so begin must drop it from the list.
    ASSERT_TRUE(publish_file(publisher_, dir_ / "published-before.txt", "x").has_value());
    {
        auto begun = begin_run_marker(publisher_, folder, 77);
        ASSERT_TRUE(begun.has_value()) << begun.error().display();
        // False: there was no marker to adopt, so a new one was created.
        EXPECT_FALSE(*begun);
        EXPECT_TRUE(publisher_.published_files().empty());
        EXPECT_EQ(read_file(folder / "RUN-INCOMPLETE"), kHead);

        ASSERT_TRUE(publish_file(publisher_, folder / "a.csv", "one").has_value());
        ASSERT_TRUE(publish_file(publisher_, folder / "a.csv", "two").has_value());
        // The line for this file records only its leaf name "e.txt", not its path below the run
        // folder.
        ASSERT_TRUE(publish_file(publisher_, folder / "sub" / "e.txt", "").has_value());
        // A name holding a line break cannot forge a line of its own.
        const std::string forged = "x\nemitted " + sha256_hex("one") + " b.csv\x7f";
        ASSERT_TRUE(publish_file(publisher_, folder / forged, "three").has_value());
        // In the marker line, the line break and the 0x7f byte of the forged name are each
        // replaced by the byte sequence shown. So the name stays on one line. The file itself
        // keeps its real name, as the list below shows.
        EXPECT_EQ(read_file(folder / "RUN-INCOMPLETE"),
                  kHead + emitted_line("one", "a.csv") + emitted_line("two", "a (2).csv") +
                      emitted_line("", "e.txt") +
                      emitted_line("three",
                                   "x\xEF\xBF\xBD"
                                   "emitted " +
                                       sha256_hex("one") + " b.csv\xEF\xBF\xBD"));

        auto finished = finish_run_marker(publisher_, folder);
        ASSERT_TRUE(finished.has_value()) << finished.error().display();
        EXPECT_FALSE(fs::exists(folder / "RUN-INCOMPLETE"));
    }
    EXPECT_EQ(
        publisher_.published_files(),
        (std::vector<fs::path>{folder / "a.csv", folder / "a (2).csv", folder / "sub" / "e.txt",
                               folder / ("x\nemitted " + sha256_hex("one") + " b.csv\x7f")}));
    // published_count counts every publish of the run, and keeps counting after finish.
    EXPECT_EQ(publisher_.published_count(), 4u);
    // After the run the marker is closed: publishing goes on without it.
    ASSERT_TRUE(publish_file(publisher_, folder / "later.txt", "later").has_value());
    // Publishing after finish still adds to the count, but writes no marker.
    EXPECT_EQ(publisher_.published_count(), 5u);
    EXPECT_FALSE(fs::exists(folder / "RUN-INCOMPLETE"));
}

// Shows how marker text is parsed into name and digest pairs. A line counts only if it starts at
// column 0 with the lowercase word "emitted", then white space, which may be several characters,
// including multi-byte ones. The next word is the digest, taken unchanged even if it is not hex. A
// single white-space character ends the digest, and all the rest is the name, even when that is
// empty or begins with a space. CR is dropped before LF, but kept on an unterminated last line.
TEST(ReadEmittedDigests, Lines) {
    const std::string h = sha256_hex("x");
    struct Case {
        const char* what;
        std::string text;
        std::set<EmittedFile> want;
    } cases[] = {
        {"plain", "emitted " + h + " a.csv\n", {{"a.csv", h}}},
        {"CRLF", "emitted " + h + " a.csv\r\nemitted b c\r\n", {{"a.csv", h}, {"c", "b"}}},
        {"unterminated last line", "x\nemitted " + h + " last.csv", {{"last.csv", h}}},
        {"unterminated last line keeps its CR", "emitted " + h + " a\r", {{"a\r", h}}},
        {"any white space",
         "emitted \xC2\xA0\xE3\x80\x80" + h + "\xE2\x80\x83spaced name.csv\n",
         {{"spaced name.csv", h}}},
        {"tab separator", "emitted " + h + "\t a\n", {{" a", h}}},
        {"no name", "emitted " + h + "\n", {{"", h}}},
        {"no word", "emitted \t \n", {}},
        {"other lines",
         kHead + "redo since unix 5\nEmitted " + h + " a\n emitted " + h + " b\nemitted\n",
         {}},
        {"word taken unchanged", "emitted NOT-HEX a\n", {{"a", "NOT-HEX"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<EmittedFile> got;
        // Adds the pairs it finds into got, passed in as an output set.
        read_emitted_digests(c.text, got);
        EXPECT_EQ(got, c.want);
    }
}

// An adopted marker lets the run replace an entry only when it is a regular file under a listed
// name whose bytes hash to the digest listed for that name. Matching bytes under another name,
// changed bytes, a digest in another letter case, links, folders and the empty file are all kept,
// and the next name is used. The adopted marker keeps its text and gains a redo line and this
// run's lines.
TEST_F(Atomic, AdoptedRunReplacesOnlyItsOwnLeftovers) {
    const fs::path d = dir_.path();
    write_file(d / "own.csv", "A");
    write_file(d / "other.csv", "C");  // its content is listed, but under another name
    write_file(d / "changed.csv", "D");
    write_file(d / "spaced name.csv", "F");
    write_file(d / "last.csv", "G");
    write_file(d / "upper.csv", "H");
    write_file(d / "empty.csv", "");
    write_file(d / "real", "L");
    fs::create_symlink("real", d / "link.csv");
    fs::create_directory(d / "folder.csv");
    std::string upper = sha256_hex("H");
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    // CR LF line ends, words split by other white space, and an unterminated last line.
    const std::string marker =
        "QuillmarkEngine run in progress since unix 5.\r\nsecond line\r\n" +
        std::string("emitted ") + sha256_hex("A") + " own.csv\r\n" + "emitted " + sha256_hex("C") +
        " elsewhere.csv\r\n" + "emitted " + sha256_hex("E") + " changed.csv\r\n" +
        "emitted \xC2\xA0\xE3\x80\x80" + sha256_hex("F") + "\xE2\x80\x83spaced name.csv\r\n" +
        "emitted " + upper + " upper.csv\n" + "emitted " + sha256_hex("") + " empty.csv\n" +
        "emitted " + sha256_hex("L") + " link.csv\n" + "emitted " + sha256_hex("") +
        " folder.csv\n" + "emitted " + sha256_hex("G") + " last.csv";
    write_file(d / "RUN-INCOMPLETE", marker);
    write_file(d / "kept-for-the-check", "x");

    // True: the marker was adopted rather than newly created.
    auto begun = begin_run_marker(publisher_, d, 99);
    ASSERT_TRUE(begun.has_value()) << begun.error().display();
    EXPECT_TRUE(*begun);

    struct Case {
        const char* name;
        std::string bytes;
        const char* landed;
    } cases[] = {
        {"own.csv", "A2", "own.csv"},
        {"other.csv", "C2", "other (2).csv"},
        {"changed.csv", "D2", "changed (2).csv"},
        {"spaced name.csv", "F2", "spaced name.csv"},
        {"last.csv", "G2", "last.csv"},
        {"upper.csv", "H2", "upper (2).csv"},
        {"empty.csv", "", "empty (2).csv"},
        {"link.csv", "L2", "link (2).csv"},
        {"folder.csv", "X2", "folder (2).csv"},
    };
    std::string emitted;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same helper is applied to entries that must stay and to those that are replaced;
        // only the first kind is compared afterwards.
        const Snapshot before = snapshot(d / c.name);
        auto r = publish_file(publisher_, d / c.name, c.bytes);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_EQ(*r, d / c.landed);
        EXPECT_EQ(read_file(*r), c.bytes);
        // A replaced entry naturally differs, so only kept entries are checked for being
        // untouched.
        if (std::string(c.name) != c.landed) {
            EXPECT_EQ(snapshot(d / c.name), before);
        }
        emitted += emitted_line(c.bytes, c.landed);
    }
    // The link's target must keep its content: the run did not write through "link.csv".
    EXPECT_EQ(read_file(d / "real"), "L");
    // The unterminated last line stays whole; the redo line starts a line of its own.
    EXPECT_EQ(read_file(d / "RUN-INCOMPLETE"), marker + "\nredo since unix 99\n" + emitted);

    // A file this run published is never taken for a leftover, even with a listed name and digest.
    auto again = publish_file(publisher_, d / "own.csv", "A");
    ASSERT_TRUE(again.has_value());
    auto third = publish_file(publisher_, d / "own.csv", "A3");
    ASSERT_TRUE(third.has_value());
    // "own.csv" now holds "A2" from this run. Even a buffer of "A", matching the listed digest,
    // moves on to a new name, as does the next publish.
    EXPECT_EQ(*again, d / "own (2).csv");
    EXPECT_EQ(*third, d / "own (3).csv");
    EXPECT_EQ(read_file(d / "own.csv"), "A2");
}

// After P replaces x.bin, x.bin counts as this run's. So the second publish moves on to "x
// (2).bin", which is a listed leftover holding Q, and replaces it there. Both files end with the
// bytes they started with.
TEST_F(Atomic, OwnLeftoverReplacedOnceThenKept) {
    // Two attachments of one name: the earlier run left x.bin (P) and x (2).bin (Q).
    write_file(dir_ / "x.bin", "P");
    write_file(dir_ / "x (2).bin", "Q");
    write_file(dir_ / "RUN-INCOMPLETE",
               kHead + emitted_line("P", "x.bin") + emitted_line("Q", "x (2).bin"));
    ASSERT_EQ(begin_run_marker(publisher_, dir_.path(), 1), true);
    auto p = publish_file(publisher_, dir_ / "x.bin", "P");
    auto q = publish_file(publisher_, dir_ / "x.bin", "Q");
    ASSERT_TRUE(p.has_value() && q.has_value());
    EXPECT_EQ(*p, dir_ / "x.bin");
    EXPECT_EQ(*q, dir_ / "x (2).bin");
    EXPECT_EQ(read_file(dir_ / "x.bin"), "P");
    EXPECT_EQ(read_file(dir_ / "x (2).bin"), "Q");
}

// The head line is accepted whatever follows "since unix": a number, nothing, or other text.
// Finishing then removes the adopted marker.
TEST_F(Atomic, MarkerWithAnyNumberOrNoneIsAdopted) {
    for (const std::string first : {"QuillmarkEngine run in progress since unix ",
                                    "QuillmarkEngine run in progress since unix 12345.\n",
                                    "QuillmarkEngine run in progress since unix nonsense"}) {
        TempDir folder;
        write_file(folder / "RUN-INCOMPLETE", first);
        auto begun = begin_run_marker(publisher_, folder.path(), 3);
        ASSERT_TRUE(begun.has_value()) << begun.error().display();
        EXPECT_TRUE(*begun);
        ASSERT_TRUE(finish_run_marker(publisher_, folder.path()).has_value());
        EXPECT_FALSE(fs::exists(folder / "RUN-INCOMPLETE"));
    }
}

// Any entry at the marker's name that is not a regular file of valid UTF-8 starting with the exact
// head prefix is refused, and left as it was. The folder's listing also stays the same. A link is
// refused even when it points at a valid marker.
TEST_F(Atomic, ForeignEntryNamedLikeTheMarkerIsRefusedUntouched) {
    const std::string prefix = "QuillmarkEngine run in progress since unix 1.\n";
    std::string utf16 = "\xFF\xFE";
    // Interleaves a zero byte after each prefix byte, behind two leading bytes, so the prefix
    // never appears as plain bytes.
    for (const char c : prefix) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    struct Case {
        const char* what;
        std::string bytes;  // for a plain file
        int kind;           // 0 file, 1 folder, 2 link to a valid marker, 3 dangling link, 4 FIFO
    } cases[] = {
        {"empty file", "", 0},
        {"other text", "my notes\n", 0},
        {"prefix not at the start", "\n" + prefix, 0},
        {"UTF-16", utf16, 0},
        {"prefix then invalid UTF-8", prefix + "\xFF", 0},
        {"folder", "", 1},
        {"link to an engine marker", "", 2},
        {"dangling link", "", 3},
        {"FIFO", "", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        const fs::path at = folder / "RUN-INCOMPLETE";
        switch (c.kind) {
        case 0: write_file(at, c.bytes); break;
        case 1: fs::create_directory(at); break;
        case 2:
            write_file(folder / "elsewhere", prefix);
            fs::create_symlink("elsewhere", at);
            break;
        case 3: fs::create_symlink("elsewhere", at); break;
        case 4: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
        }
        // Gives the publisher a non-empty list before each begin. The check at the end then shows
        // that even a refused begin_run_marker empties it.
        ASSERT_TRUE(publish_file(publisher_, dir_ / "earlier.txt", "x").has_value());
        const Snapshot before = snapshot(at);
        const auto names = entries(folder.path());
        auto begun = begin_run_marker(publisher_, folder.path(), 1);
        ASSERT_FALSE(begun.has_value());
        EXPECT_EQ(begun.error().kind(), ErrorKind::Refused);
        EXPECT_EQ(begun.error().text(), kForeign);
        EXPECT_EQ(snapshot(at), before);
        EXPECT_EQ(entries(folder.path()), names);
        if (c.kind == 2) {
            EXPECT_EQ(read_file(folder / "elsewhere"), prefix);
        }
        EXPECT_TRUE(publisher_.published_files().empty());
    }
}

// finish_run_marker succeeds without removing anything that is no longer the marker this run
// created. With an open run, a marker replaced by a new file with the same head stays: the
// snapshot, inode included, is unchanged. With no run open, it removes only a file carrying the
// head prefix.
TEST_F(Atomic, FinishLeavesAMarkerThatIsNoLongerOurs) {
    // Deleted by hand during the run.
    {
        // False: the folder had no marker, so a new one was made.
        ASSERT_EQ(begin_run_marker(publisher_, dir_.path(), 1), false);
        fs::remove(dir_ / "RUN-INCOMPLETE");
        EXPECT_TRUE(finish_run_marker(publisher_, dir_.path()).has_value());
    }
    // Replaced by another file that also carries the prefix.
    {
        ASSERT_EQ(begin_run_marker(publisher_, dir_.path(), 1), false);
        fs::remove(dir_ / "RUN-INCOMPLETE");
        write_file(dir_ / "RUN-INCOMPLETE", kHead);
        const Snapshot replacement = snapshot(dir_ / "RUN-INCOMPLETE");
        EXPECT_TRUE(finish_run_marker(publisher_, dir_.path()).has_value());
        EXPECT_EQ(snapshot(dir_ / "RUN-INCOMPLETE"), replacement);
    }
    // Without a handle, only a marker recognisably the engine's is removed.
    fs::remove(dir_ / "RUN-INCOMPLETE");
    write_file(dir_ / "RUN-INCOMPLETE", "not ours");
    EXPECT_TRUE(finish_run_marker(publisher_, dir_.path()).has_value());
    EXPECT_EQ(read_file(dir_ / "RUN-INCOMPLETE"), "not ours");
    fs::remove(dir_ / "RUN-INCOMPLETE");
    write_file(dir_ / "RUN-INCOMPLETE", kHead);
    EXPECT_TRUE(finish_run_marker(publisher_, dir_.path()).has_value());
    EXPECT_FALSE(fs::exists(dir_ / "RUN-INCOMPLETE"));
}

// close_run_marker ends a run without removing its marker. The run's published list survives for
// the caller to inspect. Later publishes go ahead as if no run were open: no leftover is replaced
// and nothing is added to the marker.
TEST_F(Atomic, FailedRunKeepsItsListButClosesItsMarker) {
    write_file(dir_ / "own.csv", "A");
    write_file(dir_ / "RUN-INCOMPLETE", kHead + emitted_line("A", "own.csv"));
    ASSERT_EQ(begin_run_marker(publisher_, dir_.path(), 2), true);
    ASSERT_TRUE(publish_file(publisher_, dir_ / "report.json", "r").has_value());
    // The run fails here and returns without finishing.
    close_run_marker(publisher_);
    EXPECT_EQ(publisher_.published_files(), std::vector<fs::path>{dir_ / "report.json"});
    const std::string marker = read_file(dir_ / "RUN-INCOMPLETE");
    // A later publish through the same publisher neither replaces the leftover nor writes into that
    // marker.
    auto later = publish_file(publisher_, dir_ / "own.csv", "B");
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(*later, dir_ / "own (2).csv");
    EXPECT_EQ(read_file(dir_ / "own.csv"), "A");
    EXPECT_EQ(read_file(dir_ / "RUN-INCOMPLETE"), marker);

    // The marker left behind is still recognised, so a new run adopts it. It starts with an empty
    // list and a count of zero.
    ASSERT_EQ(begin_run_marker(publisher_, dir_.path(), 3), true);
    EXPECT_TRUE(publisher_.published_files().empty());
    EXPECT_EQ(publisher_.published_count(), 0u);
}

// ---- Files written in pieces.

// Stages `pieces` through a writer and publishes the result.
Result<fs::path> publish_in_pieces(Publisher& publisher, const fs::path& path,
                                   const std::vector<std::string>& pieces) {
    // Opening creates the working file next to `path` straight away.
    auto writer = StagingWriter::open(path);
    if (!writer) return std::unexpected(std::move(writer.error()));
    // write's result is not checked here; write errors come back from finish, as
    // FailedPieceFailsAsStagingTheWholeTextDoes shows.
    for (const auto& piece : pieces) writer->write(piece);
    // finish consumes the writer and returns a StagedFile that remembers the wanted path.
    auto staged = std::move(*writer).finish();
    if (!staged) return std::unexpected(std::move(staged.error()));
    EXPECT_EQ(staged->wanted(), path);
    // publish_staged picks the final name and lists the file, as publish_file does for a whole
    // buffer.
    return publish_staged(publisher, std::move(*staged));
}

// Writing in pieces must give the same result as publishing their concatenation. That means the
// same numbered name beside the user's file, the same bytes, and the same marker line with the
// digest of the whole text. This holds for no pieces, empty pieces and pieces around 1 MiB.
TEST_F(Atomic, PiecesPublishAsTheWholeTextWould) {
    std::string megabyte(std::size_t{1} << 20, 'm');
    megabyte.back() = '\n';
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
    } cases[] = {
        {"no pieces", {}},
        {"only empty pieces", {"", "", ""}},
        {"one piece", {"a,b\r\n1,2\r\n"}},
        {"pieces with empty ones between", {"", "\xEF\xBB\xBF", "head", "", "\xC3\xA9\n", ""}},
        {"pieces of about a MiB", {megabyte, "x", megabyte, std::string(70001, 'z')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string whole;
        for (const auto& piece : c.pieces) whole += piece;
        // The same folder twice, with the wanted name already taken by a file of the user's.
        TempDir a, b;
        std::vector<fs::path> got;
        for (const TempDir* folder : {&a, &b}) {
            fs::create_directory(*folder / "sub");
            write_file(*folder / "sub" / "r.txt", "user's");
            // Each begin opens a new run on that folder, so at the end the list holds only b's
            // file. The marker sits in the folder itself, while the file goes into "sub".
            ASSERT_EQ(begin_run_marker(publisher_, folder->path(), 77), false);
            auto r = folder == &a ? publish_file(publisher_, a / "sub" / "r.txt", whole)
                                  : publish_in_pieces(publisher_, b / "sub" / "r.txt", c.pieces);
            ASSERT_TRUE(r.has_value()) << r.error().display();
            got.push_back(*r);
            EXPECT_EQ(read_file(*folder / "RUN-INCOMPLETE"),
                      kHead + emitted_line(whole, "r (2).txt"));
            EXPECT_EQ(entries(*folder / "sub"), (std::vector<std::string>{"r (2).txt", "r.txt"}));
            EXPECT_EQ(read_file(*folder / "sub" / "r (2).txt"), whole);
            EXPECT_EQ(read_file(*folder / "sub" / "r.txt"), "user's");
        }
        EXPECT_EQ(got, (std::vector<fs::path>{a / "sub" / "r (2).txt", b / "sub" / "r (2).txt"}));
        EXPECT_EQ(publisher_.published_files(), std::vector<fs::path>{got.back()});
    }
}

// A working file must disappear once its writer, or a finished but unpublished staged file, is
// dropped. Opening alone already creates one. Finishing with no bytes leaves none, which matches
// the empty-buffer route.
TEST_F(Atomic, UnfinishedOrUnpublishedPiecesLeaveNoWorkingFile) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        bool finish;             // finished, and the staged file dropped unpublished
        std::size_t while_held;  // working files there while the writer or staged file is held
    } cases[] = {
        {"opened then dropped", {}, false, 1},
        {"written then dropped", {"part of ", "a text"}, false, 1},
        {"finished then dropped unpublished", {"complete"}, true, 1},
        {"finished empty then dropped", {""}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        {
            auto writer = StagingWriter::open(folder / "report.html");
            ASSERT_TRUE(writer.has_value()) << writer.error().display();
            for (const auto& piece : c.pieces) writer->write(piece);
            // Declared in this scope so it is dropped at the closing brace together with the
            // writer.
            std::optional<StagedFile> staged;
            if (c.finish) {
                auto finished = std::move(*writer).finish();
                ASSERT_TRUE(finished.has_value()) << finished.error().display();
                staged = std::move(*finished);
            }
            EXPECT_EQ(entries(folder.path()).size(), c.while_held);
        }
        EXPECT_TRUE(entries(folder.path()).empty());
    }

    // A writer assigned over another removes the other's working file at once.
    TempDir folder;
    {
        auto first = StagingWriter::open(folder / "a.txt");
        auto second = StagingWriter::open(folder / "a.txt");
        ASSERT_TRUE(first.has_value() && second.has_value());
        first->write("one");
        second->write("two");
        *first = std::move(*second);
        EXPECT_EQ(entries(folder.path()).size(), 1u);
    }
    EXPECT_TRUE(entries(folder.path()).empty());
    EXPECT_TRUE(publisher_.published_files().empty());
}

// Staging a buffer, publishing it and opening a writer must fail with equal errors and leave the
// folder as it was. Only Save errors are checked for carrying the wanted path.
TEST_F(Atomic, OpeningInPiecesFailsAsStagingDoes) {
    const std::string pid = decimal(static_cast<std::uint64_t>(::getpid()));
    struct Case {
        const char* what;
        bool needs_non_root;
        fs::path (*prepare)(const fs::path& folder,
                            const std::string& pid);  // returns the wanted path
    } cases[] = {
        {"parent is a regular file", false,
         [](const fs::path& folder, const std::string&) {
             write_file(folder / "plain", "x");
             return folder / "plain" / "a.csv";
         }},
        {"folder not writable", true,
         [](const fs::path& folder, const std::string&) {
             fs::create_directory(folder / "locked");
             fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
             return folder / "locked" / "a.csv";
         }},
        {"temporary names in use", false,
         [](const fs::path& folder, const std::string& pid) {
             // Enough for every attempt: stage_file, publish_file and the writer each try a
             // hundred.
             const std::uint64_t start = detail::peek_temporary_counter();
             // The counter is shared across calls, so the three calls together consume 300 values.
             for (std::uint64_t n = start; n < start + 300; ++n) {
                 write_file(folder / ("a.csv.tmp-" + pid + "-" + decimal(n)), "earlier");
             }
             return folder / "a.csv";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_non_root && ::geteuid() == 0)
            continue;  // permission denials do not apply to root
        TempDir folder;
        const fs::path path = c.prepare(folder.path(), pid);
        const auto before = entries(folder.path());
        auto staged = stage_file(path, "bytes");
        auto published = publish_file(publisher_, path, "bytes");
        auto writer = StagingWriter::open(path);
        ASSERT_FALSE(staged.has_value());
        ASSERT_FALSE(published.has_value());
        ASSERT_FALSE(writer.has_value());
        EXPECT_EQ(writer.error(), staged.error());
        EXPECT_EQ(writer.error(), published.error());
        if (writer.error().kind() == ErrorKind::Save) {
            EXPECT_EQ(writer.error().path(), path);
        }
        EXPECT_EQ(entries(folder.path()), before);
    }
    EXPECT_TRUE(publisher_.published_files().empty());
}

// A forked child and the parent's end of a pipe from it.
struct Forked {
    // Both stay -1 when the pipe or the fork fails.
    pid_t pid = -1;
    int from_child = -1;
};
// Forks; the child runs `body` with the write end of the pipe and exits when it returns.
template <typename Body>
Forked fork_with_pipe(Body&& body) {
    // The child closes the read end, runs body and then calls _exit. That skips exit handlers and
    // stdio flushing copied from the parent; 99 marks a body that returned without exiting itself.
    // The parent closes its write end so that a read sees end of file once the child is gone.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        body(pipe_fds[1]);
        ::_exit(99);
    }
    ::close(pipe_fds[1]);
    // On a failed fork the read end is closed too, and the pid stays -1.
    if (child < 0) {
        ::close(pipe_fds[0]);
        return {};
    }
    return {child, pipe_fds[0]};
}

// Reads everything the other end of `fd` writes until it closes it.
std::string read_all(int fd) {
    // Reads are retried after a signal interruption. End of file or any other error ends the loop
    // with what was read so far.
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The child reports through its exit status: 2 and 3 for a failed limit change, 4 for a failed
// open, 5 for a failed pipe write, 0 when the report was sent. The report holds the whole-buffer
// staging result and the writer's finish result, one per line, and both must be the same error.
// Afterwards the shared folder must be empty, so both failures removed their working files.
TEST_F(Atomic, FailedPieceFailsAsStagingTheWholeTextDoes) {
    // Under a file-size limit, in a child so the limit never reaches other tests: the error texts
    // of staging the whole text and of the writer, one per line, go back through a pipe.
    constexpr rlim_t kLimit = 4096;
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
    } cases[] = {
        {"first piece past the limit", {std::string(10000, 'a'), "more"}},
        {"limit crossed in a later piece",
         {std::string(3000, 'b'), "", std::string(3000, 'c'), std::string(3000, 'd')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        const fs::path path = folder / "big.bin";
        std::string whole;
        for (const auto& piece : c.pieces) whole += piece;
        const Forked child = fork_with_pipe([&](int to_parent) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
            limit.rlim_cur = kLimit;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
            auto staged = stage_file(path, whole);
            std::string report = staged ? "staged\n" : staged.error().display() + "\n";
            auto writer = StagingWriter::open(path);
            if (!writer) ::_exit(4);
            for (const auto& piece : c.pieces) writer->write(piece);
            auto finished = std::move(*writer).finish();
            report += finished ? "staged\n" : finished.error().display() + "\n";
            ::_exit(write_all(to_parent, report).has_value() ? 0 : 5);
        });
        ASSERT_GE(child.pid, 0);
        // Reads until the child closes the pipe by exiting, then reaps it.
        const std::string report = read_all(child.from_child);
        ::close(child.from_child);
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Both lines must match, so staging whole and in pieces fail alike.
        const std::string expected = path_text(path) + ": File too large (os error 27)\n";
        EXPECT_EQ(report, expected + expected);
        EXPECT_TRUE(entries(folder.path()).empty());
    }
}

// ---- Crash safety: a child killed at random points while it publishes under an open marker.

constexpr int kCrashFiles = 30;

// For example, 12 gives "f12.dat".
std::string crash_name(int i) { return std::string("f").append(decimal(i)).append(".dat"); }

// Some large files, so that kills land in the middle of writing them too.
std::string crash_content(int i) {
    // Indices 0, 6, 12, 18 and 24 get 400000 bytes; the others get 50 + 131·i, for example 181
    // bytes for i = 1. Seeding by index makes the bytes for each i the same in the child and in
    // the parent's checks.
    const std::size_t size = (i % 6 == 0) ? 400000 : 50 + static_cast<std::size_t>(i) * 131;
    std::string bytes(size, '\0');
    std::mt19937 gen(static_cast<unsigned>(i) + 1);
    for (auto& b : bytes) b = static_cast<char>(gen());
    return bytes;
}

// The index of a final name "f{i}.dat" or "f{i} ({n}).dat", or -1.
int crash_index(const std::string& name) {
    // "f0.dat" is the shortest possible name, hence 6. Working files fail here because they do not
    // end in ".dat".
    if (name.size() < 6 || name[0] != 'f' || !name.ends_with(".dat")) return -1;
    // Drops the leading 'f' and the 4-byte ".dat"; "f12 (3).dat" gives the core "12 (3)".
    const std::string core = name.substr(1, name.size() - 5);
    std::size_t digits = 0;
    while (digits < core.size() && std::isdigit(static_cast<unsigned char>(core[digits]))) ++digits;
    if (digits == 0) return -1;
    const std::string rest = core.substr(digits);
    if (!rest.empty()) {
        // What follows the digits must be " (" + digits + ")", at least 4 bytes, so " (3)" passes
        // and " x" does not.
        if (rest.size() < 4 || !rest.starts_with(" (") || !rest.ends_with(")")) return -1;
        const std::string n = rest.substr(2, rest.size() - 3);
        if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            return -1;
    }
    // Returns the index from the leading digits: 12 for "f12 (3).dat".
    return std::stoi(core.substr(0, digits));
}

// Publishes every file under an open marker, tells the parent once the marker is open, and
// waits to be killed.
[[noreturn]] void crash_child(const fs::path& folder, int ready_fd) {
    // The child sends one byte only after its marker is open, so the parent never kills it before
    // that. Exit codes 2 to 4 mark a failed step. Once every file is published it pauses, so it
    // always ends by the parent's SIGKILL.
    Publisher publisher;
    if (!begin_run_marker(publisher, folder, 1000).has_value()) ::_exit(2);
    const char ready = 'r';
    if (::write(ready_fd, &ready, 1) != 1) ::_exit(3);
    for (int i = 0; i < kCrashFiles; ++i) {
        if (!publish_file(publisher, folder / crash_name(i), crash_content(i)).has_value())
            ::_exit(4);
    }
    for (;;) ::pause();
}

// Each seed runs two children killed at random moments. The second adopts the first's marker. A
// later run then adopts it again, republishes all 30 files and finishes. Afterwards the user's
// files must be untouched, every republished file complete and under a distinct name, and every
// other entry either a working file or a complete file under a final name.
TEST_F(Atomic, KilledRunsLeaveNothingPartialUnderAFinalName) {
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE("seed " + decimal(seed));
        TempDir folder;
        // The user's own files: one has the very bytes the run will publish under that name.
        const std::map<std::string, std::string> user_files = {{crash_name(3), crash_content(3)},
                                                               {crash_name(7), "the user's own f7"},
                                                               {"notes.txt", "notes"},
                                                               {"f9 (2).dat", crash_content(9)}};
        // f3.dat holds exactly the bytes the run publishes under that name, but no marker lists
        // it. f9 (2).dat holds f9's bytes under a numbered name the run may reach. Neither may be
        // replaced.
        for (const auto& [name, bytes] : user_files) write_file(folder / name, bytes);
        std::map<std::string, Snapshot> user_before;
        for (const auto& [name, bytes] : user_files) user_before[name] = snapshot(folder / name);

        std::mt19937 gen(seed);
        for (int round = 0; round < 2; ++round) {
            const Forked forked =
                fork_with_pipe([&](int to_parent) { crash_child(folder.path(), to_parent); });
            ASSERT_GE(forked.pid, 0);
            const pid_t child = forked.pid;
            char ready = 0;
            // read gets the ready byte, or 0 bytes if the child exited before opening its marker.
            const bool opened = ::read(forked.from_child, &ready, 1) == 1;
            ::close(forked.from_child);
            // Waiting 0 to 250 ms after the marker opens spreads kills over staging, writing and
            // naming.
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 250000)(gen)));
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            // Checked only after waitpid, so the child is always reaped before a failed ASSERT
            // returns.
            ASSERT_TRUE(opened) << "child exited with " << status;
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }

        // A following run adopts the marker and publishes everything again.
        std::vector<fs::path> republished;
        {
            auto begun = begin_run_marker(publisher_, folder.path(), 2000);
            ASSERT_TRUE(begun.has_value()) << begun.error().display();
            EXPECT_TRUE(*begun);
            for (int i = 0; i < kCrashFiles; ++i) {
                auto r = publish_file(publisher_, folder / crash_name(i), crash_content(i));
                ASSERT_TRUE(r.has_value()) << r.error().display();
                republished.push_back(*r);
            }
            ASSERT_TRUE(finish_run_marker(publisher_, folder.path()).has_value());
        }

        for (const auto& [name, before] : user_before)
            EXPECT_EQ(snapshot(folder / name), before) << name;
        for (int i = 0; i < kCrashFiles; ++i)
            EXPECT_EQ(read_file(republished[static_cast<std::size_t>(i)]), crash_content(i));
        EXPECT_EQ(std::set<fs::path>(republished.begin(), republished.end()).size(),
                  republished.size());
        for (const auto& name : entries(folder.path())) {
            if (user_files.contains(name)) continue;
            // A working file of a killed child may stay behind; it never carries a final name.
            if (name.find(".tmp-") != std::string::npos && crash_index(name) < 0)
                continue;  // a killed child's working file
            const int i = crash_index(name);
            ASSERT_GE(i, 0) << "unexpected entry " << name;
            ASSERT_LT(i, kCrashFiles) << name;
            // Any final-named file, from any round, must hold its index's complete bytes: nothing
            // partial under a final name.
            EXPECT_EQ(read_file(folder / name), crash_content(i)) << name;
        }
        EXPECT_FALSE(fs::exists(folder / "RUN-INCOMPLETE"));
    }
}

// Eight threads, each with its own Publisher, publish the same 25 names into one folder. Every
// publish must succeed under a name no other thread got, with its own bytes. The folder must end
// with exactly those 200 entries, so no working file is left.
TEST_F(Atomic, ThreadsPublishingIntoOneFolderEachGetTheirOwnNames) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    std::vector<std::vector<fs::path>> got(kThreads);
    std::vector<std::vector<fs::path>> listed(kThreads);
    std::vector<std::thread> threads;
    auto content = [](int t, int i) {
        return "thread " + decimal(t) + " file " + decimal(i) +
               std::string(static_cast<std::size_t>(i * 97), 'z');
    };
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Publisher publisher;
            for (int i = 0; i < kPerThread; ++i) {
                // Every thread wants the same names; empty files race through the other road.
                const std::string bytes = (i % 5 == 4) ? std::string() : content(t, i);
                auto r = publish_file(
                    publisher, dir_ / std::string("n").append(decimal(i)).append(".txt"), bytes);
                // A failed publish is simply not recorded; the size check below catches it.
                if (r) got[static_cast<std::size_t>(t)].push_back(*r);
            }
            listed[static_cast<std::size_t>(t)] = publisher.published_files();
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<fs::path> all;
    for (int t = 0; t < kThreads; ++t) {
        const auto& mine = got[static_cast<std::size_t>(t)];
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(kPerThread));
        EXPECT_EQ(listed[static_cast<std::size_t>(t)], mine);
        for (int i = 0; i < kPerThread; ++i) {
            const fs::path& path = mine[static_cast<std::size_t>(i)];
            EXPECT_EQ(read_file(path), (i % 5 == 4) ? std::string() : content(t, i)) << path;
            all.insert(path);
        }
    }
    // 8 × 25 = 200 distinct final paths.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(entries(dir_.path()).size(), all.size());
    // The fixture's publisher is never used by the threads, so its list stays empty.
    EXPECT_TRUE(publisher_.published_files().empty());
}

}  // namespace
}  // namespace qm

// Continuity verification over export folders made by real runs (untouched, one byte flipped, an
// output deleted), over hostile receipts that point outside the folder or at a FIFO (also with a
// folder swapped for a link while the check runs), over receipts of every malformed shape, and the
// exact texts of both renderings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_internal.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "support/estate_runs.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"
#include "verify/continuity.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Flattens a report into "path verdict read|unread" lines for one-line comparison. kWords is
// indexed by the enum's integer value, so it assumes the order Unchanged, Changed, Missing,
// Unverifiable. "read" means only that actual_sha256 holds a value, whatever the verdict, so an
// unverifiable entry can still show "read".
std::vector<std::string> verdict_lines(const ContinuityReport& report) {
    static const char* const kWords[] = {"unchanged", "CHANGED", "missing", "unverifiable"};
    std::vector<std::string> lines;
    for (const auto& entry : report.files) {
        lines.push_back(entry.path + " " + kWords[static_cast<int>(entry.verdict)] + " " +
                        (entry.actual_sha256 ? "read" : "unread"));
    }
    return lines;
}

// Reuses the shared estate-runs suite, whose runs_ supplies the export folder (export_a) and the
// input folder of a real run.
class ContinuityRun : public test::EstateRunsSuite {};

TEST_F(ContinuityRun, UntouchedFolderIsAllUnchanged) {
    const auto report = check_continuity(runs_.export_a);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->export_dir, runs_.export_a);
    // Shows that the receipt's generation time was actually parsed and not left at its default of
    // 0.
    EXPECT_GT(report->run_generated_unix_seconds, 1700000000u);
    // alpha, beta, delta and gamma: csv, json, html, one record PDF; the claim also its attachment.
    ASSERT_EQ(report->files.size(), 21u);
    for (const auto& entry : report->files) {
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(entry.verdict, ContinuityVerdict::Unchanged);
        EXPECT_EQ(entry.actual_sha256, entry.recorded_sha256);
        // Hashes the file again independently, so a report that merely copied the recorded digest
        // would fail.
        EXPECT_EQ(entry.actual_sha256, hex_lower(*sha256_file(runs_.export_a / entry.path)));
    }
    // The fixed index relies on entries following the receipt's order of outputs.
    EXPECT_EQ(report->files[12].path, "claim-attachments/receipt-0142.txt");
    EXPECT_EQ(report->files[12].source_path, path_text(runs_.input / "claim.xml"));
    const std::string text = continuity_text(*report);
    // Checks the summary counts and the opening of the paragraph used when every file matches.
    EXPECT_NE(text.find("Files checked: 21 \xE2\x80\x94 21 unchanged, 0 CHANGED, 0 missing, "
                        "0 unverifiable.\n\nEvery recorded"),
              std::string::npos);
    EXPECT_NE(text.find("\n  [unchanged] east/gamma.json\n"), std::string::npos);
    // Python reads the JSON rendering back with the same figures.
    EXPECT_EQ(
        test::python_json(
            continuity_json(*report),
            "(v['summary']['files_checked'], v['summary']['all_unchanged'], len(v['files']))"),
        "(21, True, 21)\n");
}

// Works on a copy so that the shared run folder stays intact for the other tests.
TEST_F(ContinuityRun, FlippedByteAndDeletedOutput) {
    test::TempDir copy;
    const fs::path out = copy / "out";
    fs::copy(runs_.export_a, out, fs::copy_options::recursive);
    std::string csv = test::read_file(out / "alpha.csv");
    // Flipping one bit keeps the file size the same, so only the digest can catch the change; the
    // CSV must hold at least four bytes.
    csv[3] ^= 0x01;
    test::write_file(out / "alpha.csv", csv);
    fs::remove(out / "east" / "gamma.json");

    const auto report = check_continuity(out);
    ASSERT_TRUE(report) << report.error().display();
    // Still 21 entries: a deleted output is reported as missing, not dropped, and positions 0 and
    // 18 keep their places.
    ASSERT_EQ(report->files.size(), 21u);
    const auto& changed = report->files[0];
    EXPECT_EQ(changed.path, "alpha.csv");
    EXPECT_EQ(changed.verdict, ContinuityVerdict::Changed);
    // The actual digest reported is that of the altered bytes now on disk.
    EXPECT_EQ(changed.actual_sha256, sha256_hex(csv));
    const auto& missing = report->files[18];
    EXPECT_EQ(missing.path, "east/gamma.json");
    EXPECT_EQ(missing.verdict, ContinuityVerdict::Missing);
    // Nothing was read, so there is no actual digest; the JSON rendering shows it as null (None in
    // Python).
    EXPECT_FALSE(missing.actual_sha256);

    const std::string text = continuity_text(*report);
    // 19 = 21 minus one changed and one missing; any mismatch switches the paragraph to "One or
    // more".
    EXPECT_NE(text.find("Files checked: 21 \xE2\x80\x94 19 unchanged, 1 CHANGED, 1 missing, "
                        "0 unverifiable.\n\nOne or more"),
              std::string::npos);
    EXPECT_NE(
        text.find("  [CHANGED]   alpha.csv\n              recorded " + changed.recorded_sha256 +
                  "\n              now      " + sha256_hex(csv) + "\n"),
        std::string::npos);
    EXPECT_NE(text.find("  [missing]   east/gamma.json (recorded " + missing.recorded_sha256 +
                        ", not found on disk)\n"),
              std::string::npos);
    EXPECT_EQ(
        test::python_json(continuity_json(*report),
                          "[(f['path'], f['verdict'], f['actual_sha256']) for f in v['files'] "
                          "if f['verdict'] != 'unchanged']"),
        "[('alpha.csv', 'CHANGED', '" + sha256_hex(csv) +
            "'), ('east/gamma.json', 'missing', None)]\n");
}

std::string output_line(std::string_view path, std::string_view sha256) {
    return "{\"path\": " + std::string(path.empty() ? "1" : "\"" + std::string(path) + "\"") +
           ", \"sha256\": \"" + std::string(sha256) + "\"}";
}

// A receipt that points outside its folder, through links, at a FIFO and at a folder, or that
// records an empty path or one holding a NUL byte: none of these is ever read, although each
// recorded digest is that of the file a read would reach. The same holds where the kernel cannot
// resolve paths beneath a folder, where no link is followed at all.
TEST(Continuity, HostileReceiptNeverReadsOutsideTheFolder) {
    test::TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directories(out / "sub");
    test::write_file(dir / "secret.txt", "outside");
    test::write_file(out / "inside.txt", "inside");
    const std::string outside_digest = sha256_hex(std::string_view("outside"));
    const std::string inside_digest = sha256_hex(std::string_view("inside"));
    // An absolute link from inside the folder to the outside secret.
    fs::create_symlink(dir / "secret.txt", out / "link-out.txt");
    fs::create_symlink("inside.txt", out / "sub" / "link-in.txt.target");
    // A relative link that resolves to a file still inside the folder.
    fs::create_symlink("../inside.txt", out / "sub" / "link-in.txt");
    // A link to the parent folder, so up/secret.txt reaches outside through a linked folder rather
    // than a linked file.
    fs::create_symlink(dir.path(), out / "up");
    // A plain read of a FIFO would block; the case expects Missing.
    ASSERT_EQ(::mkfifo((out / "pipe").c_str(), 0600), 0);

    struct Case {
        std::string path, digest;
        ContinuityVerdict verdict;
    } cases[] = {
        {"../secret.txt", outside_digest, ContinuityVerdict::Missing},
        {"sub/../../secret.txt", outside_digest, ContinuityVerdict::Missing},
        {(dir / "secret.txt").string(), outside_digest, ContinuityVerdict::Missing},
        {"link-out.txt", outside_digest, ContinuityVerdict::Missing},
        {"up/secret.txt", outside_digest, ContinuityVerdict::Missing},
        {"pipe", inside_digest, ContinuityVerdict::Missing},
        {"sub", inside_digest, ContinuityVerdict::Missing},
        {".", inside_digest, ContinuityVerdict::Missing},
        {"", inside_digest, ContinuityVerdict::Missing},
        {"inside.txt\\u0000.txt", inside_digest,
         ContinuityVerdict::Missing},  // the call would stop at the NUL
        {"\\u0000", inside_digest, ContinuityVerdict::Missing},
        {"sub/link-in.txt", inside_digest,
         ContinuityVerdict::Unchanged},  // a link that stays inside
        {"./inside.txt", inside_digest, ContinuityVerdict::Unchanged},
        {"inside.txt", "", ContinuityVerdict::Unverifiable},
        {"../secret.txt", "", ContinuityVerdict::Unverifiable},
    };
    // A single source "s" holds every case as an output, so report entry i matches case i.
    std::string receipt = "{\"sources\": [{\"source_path\": \"s\", \"outputs\": [";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        receipt += (i ? ", " : "") + output_line(cases[i].path, cases[i].digest);
    }
    test::write_file(out / "recovery-receipt.json", receipt + "]}]}");

    // Runs each case once with the kernel resolving beneath the folder and once with the forced
    // folder-by-folder walk. The walk follows no link, so sub/link-in.txt turns Missing there.
    for (const bool walk : {false, true}) {
        fs_detail::force_beneath_walk(walk);
        const auto report = check_continuity(out);
        ASSERT_TRUE(report) << report.error().display();
        ASSERT_EQ(report->files.size(), std::size(cases));
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE((walk ? "walk: " : "kernel: ") + cases[i].path);
            const bool link_in = cases[i].path == "sub/link-in.txt";
            EXPECT_EQ(report->files[i].verdict,
                      walk && link_in ? ContinuityVerdict::Missing : cases[i].verdict);
            // In neither mode may any entry carry the outside file's digest.
            EXPECT_NE(report->files[i].actual_sha256, outside_digest);
        }
        // Entry 13 (inside.txt with no recorded digest) is still hashed: Unverifiable does not
        // skip the read.
        EXPECT_EQ(report->files[13].actual_sha256, inside_digest);
        // The JSON escape decodes to a real NUL, so the path is 15 bytes long and is not cut at
        // the NUL.
        EXPECT_EQ(report->files[9].path, std::string("inside.txt\0.txt", 15));
    }
    // Resets the process-wide switch so that later tests use kernel resolution again.
    fs_detail::force_beneath_walk(false);
}

// While the check runs, another thread swaps a sub-folder of the export for a link to an outside
// folder holding files of the same names, again and again: no outside file is ever hashed, whether
// the kernel resolves the paths or the folders are walked one by one.
TEST(Continuity, AFolderSwappedForALinkMidwayNeverLeadsOutside) {
    test::TempDir dir;
    const fs::path out = dir / "out";
    // Many files make each check last long enough to overlap the swaps.
    constexpr int kFiles = 300;
    fs::create_directories(out / "sub");
    fs::create_directories(dir / "outside");
    const std::string inside_digest = sha256_hex(std::string_view("inside"));
    const std::string outside_digest = sha256_hex(std::string_view("outside"));
    std::string receipt = "{\"sources\": [{\"source_path\": \"s\", \"outputs\": [";
    for (int i = 0; i < kFiles; ++i) {
        // Names run from f0.csv to f299.csv; inside and outside copies differ only in content, so
        // an outside read shows up as the outside digest.
        const std::string name = std::string("f").append(std::to_string(i)).append(".csv");
        test::write_file(out / "sub" / name, "inside");
        test::write_file(dir / "outside" / name, "outside");
        receipt += (i ? ", " : "") + output_line("sub/" + name, inside_digest);
    }
    test::write_file(out / "recovery-receipt.json", receipt + "]}]}");

    for (const bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "walk" : "kernel");
        fs_detail::force_beneath_walk(walk);
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        // Each cycle moves sub aside, puts a link to the outside folder at its name, yields,
        // removes the link and moves sub back. A failed rename ends the loop, and swaps counts
        // only completed cycles.
        std::thread swapper([&] {
            const fs::path sub = out / "sub", kept = out / "sub.kept";
            while (!stop.load()) {
                if (std::rename(sub.c_str(), kept.c_str()) != 0) break;
                const bool linked = ::symlink((dir / "outside").c_str(), sub.c_str()) == 0;
                std::this_thread::yield();
                // Unlinks only when the link was created, so the rename back never lands on a
                // leftover link.
                if (linked) ::unlink(sub.c_str());
                if (std::rename(kept.c_str(), sub.c_str()) != 0) break;
                swaps.fetch_add(1);
            }
        });
        std::size_t hashed_outside = 0, checks = 0;
        // Checks repeatedly for 800 ms while the swapper runs.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
        while (std::chrono::steady_clock::now() < until) {
            const auto report = check_continuity(out);
            if (!report) continue;  // the receipt itself is not swapped; but never fail on a race
            ++checks;
            for (const auto& entry : report->files)
                hashed_outside += entry.actual_sha256 == outside_digest ? 1 : 0;
        }
        stop.store(true);
        swapper.join();
        // Both counts must be positive, so the race really happened and the zero below has
        // meaning.
        EXPECT_GT(swaps.load(), 0);
        EXPECT_GT(checks, 0u);
        EXPECT_EQ(hashed_outside, 0u);
        // The folder must be a real directory again before the next mode runs.
        ASSERT_TRUE(fs::is_directory(out / "sub") && !fs::is_symlink(out / "sub"));
    }
    fs_detail::force_beneath_walk(false);
}

// Every case fails: a missing receipt (only a similarly named file exists), a folder or a FIFO in
// its place, bytes that are not UTF-8, and text that is not a strict, well-formed receipt.
TEST(Continuity, ReceiptErrors) {
    test::TempDir dir;
    const auto receipt_in = [&](std::string_view name) {
        return dir / name / "recovery-receipt.json";
    };
    const auto with_receipt = [&](std::string_view name, std::string_view text) {
        fs::create_directories(dir / name);
        test::write_file(receipt_in(name), text);
        return dir / name;
    };
    fs::create_directories(dir / "none");
    fs::create_directories(receipt_in("folder"));
    fs::create_directories(dir / "fifo");
    ASSERT_EQ(::mkfifo(receipt_in("fifo").c_str(), 0600), 0);
    // A file with a near-miss name shows that only the exact receipt name is looked for.
    test::write_file(dir / "none" / "recovery-receipt (2).json", "{\"sources\": []}");

    // The first digest is the file's, the second any other; each reader would take another one.
    const std::string two_digests = R"({"sources": [{"outputs": [{"path": "a.txt", "sha256": ")" +
                                    std::string(test::kDigestAbc) + R"(", "sha256": "x"}]}]})";
    struct Case {
        fs::path folder;
        std::string shown;
    } cases[] = {
        {dir / "none", "could not read " + receipt_in("none").string() +
                           ": No such file or directory (os error 2)"},
        {dir / "folder",
         "could not read " + receipt_in("folder").string() + ": Is a directory (os error 21)"},
        {dir / "fifo", "could not read " + receipt_in("fifo").string() + ": not a regular file"},
        {with_receipt("latin1", "{\"sources\": [], \"x\": \"\xE9\"}"),
         "could not read " + receipt_in("latin1").string() +
             ": stream did not contain valid UTF-8"},
        {with_receipt("empty", ""),
         receipt_in("empty").string() + " is not a valid receipt: unexpected byte None at 0"},
        {with_receipt("bom", "\xEF\xBB\xBF{\"sources\": []}"),
         receipt_in("bom").string() + " is not a valid receipt: unexpected byte Some(239) at 0"},
        {with_receipt("object", "{}"),
         receipt_in("object").string() +
             " is not a valid receipt: receipt has no \"sources\" array"},
        {with_receipt("array", "[]"),
         receipt_in("array").string() +
             " is not a valid receipt: receipt has no \"sources\" array"},
        {with_receipt("sources-object", "{\"sources\": {}}"),
         receipt_in("sources-object").string() +
             " is not a valid receipt: receipt has no \"sources\" array"},
        // A receipt is read strictly: what two JSON readers could read differently is refused.
        {with_receipt("later-array", "{\"sources\": null, \"sources\": []}"),
         receipt_in("later-array").string() +
             " is not a valid receipt: repeated member name at byte 18"},
        {with_receipt("two-digests", two_digests),
         receipt_in("two-digests").string() +
             " is not a valid receipt: repeated member name at byte " +
             std::to_string(two_digests.rfind("\"sha256\""))},
        {with_receipt("surrogate", R"({"sources": [{"source_path": "a\udc00"}]})"),
         receipt_in("surrogate").string() +
             " is not a valid receipt: unpaired surrogate escape at byte 31"},
        {with_receipt("control", "{\"sources\": [{\"source_path\": \"a\x01\"}]}"),
         receipt_in("control").string() +
             " is not a valid receipt: raw control byte 1 in string at byte 31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        const auto report = check_continuity(c.folder);
        ASSERT_FALSE(report.has_value());
        EXPECT_EQ(report.error().display(), c.shown);
    }
    // A receipt that cannot be read and one that cannot be parsed are reported as different kinds
    // of error.
    EXPECT_EQ(check_continuity(dir / "none").error().kind, VerifyError::Kind::Read);
    EXPECT_EQ(check_continuity(dir / "empty").error().kind, VerifyError::Kind::Invalid);
}

// The figure saturates at the maximum for oversized values (1e300, 2^64) and keeps a value just
// below the maximum exactly. It gives 0 for 1e400, negatives, strings and null, and truncates
// fractions, so 1700000000.9 becomes 1700000000. An absent key also gives 0.
TEST(Continuity, SecondsFigure) {
    struct Case {
        std::string json;
        std::uint64_t seconds;
    } cases[] = {
        {"1e300", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709549568", 18446744073709549568u},
        {"1e400", 0},
        {"-1e400", 0},
        {"-5", 0},
        {"-0.5", 0},
        {"\"1700000000\"", 0},
        {"null", 0},
        {"1700000000.9", 1700000000},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        test::write_file(dir / "recovery-receipt.json",
                         "{\"generated_unix_seconds\": " + c.json + ", \"sources\": []}");
        const auto report = check_continuity(dir.path());
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_EQ(report->run_generated_unix_seconds, c.seconds);
    }
    test::write_file(dir / "recovery-receipt.json", "{\"sources\": []}");
    EXPECT_EQ(check_continuity(dir.path())->run_generated_unix_seconds, 0u);
}

// Non-object sources and sources without an outputs array add nothing, and a non-object output
// (42) still yields an entry with an empty path. An empty or null digest gives unverifiable, yet
// an existing file is still hashed. The uppercase digest counts as CHANGED while the lowercase one
// matches, so the comparison is exact.
TEST(Continuity, OddShapesInTheReceipt) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", "abc");
    test::write_file(dir / "recovery-receipt.json", R"({"sources": [
        7,
        {"source_path": "no-outputs"},
        {"source_path": "null-outputs", "outputs": null},
        {"source_path": 5, "outputs": [
            {"path": "a.txt", "sha256": ""},
            {"path": "gone.txt", "sha256": ""},
            42,
            {"path": "a.txt", "sha256": "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
            {"path": "a.txt", "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            {"path": "a.txt", "sha256": null}
        ]}
    ]})");
    const auto report = check_continuity(dir.path());
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(verdict_lines(*report), (std::vector<std::string>{
                                          "a.txt unverifiable read",
                                          "gone.txt unverifiable unread",
                                          " unverifiable unread",
                                          "a.txt CHANGED read",
                                          "a.txt unchanged read",
                                          "a.txt unverifiable read",
                                      }));
    // A non-string source_path (5) reads as empty.
    EXPECT_EQ(report->files[0].source_path, "");
    EXPECT_EQ(report->files[0].actual_sha256, test::kDigestAbc);
}

// The closing paragraph that both renderings end with.
constexpr const char* kStatement =
    "This attestation states a fact about file bytes only: for each output file, the SHA-256 "
    "computed now either equals the SHA-256 the original run recorded (unchanged) or does "
    "not (changed / missing). It is a byte-identity check, not a judgement about the meaning, "
    "completeness, or standing of any file. All checking is local and read-only.";

TEST(Continuity, Renderings) {
    const std::string a(64, 'a'), b(64, 'b');
    ContinuityReport report;
    report.export_dir = "/exports/run \"1\"";
    report.run_generated_unix_seconds = 1700000000;
    report.files = {
        {"/in/x.xml", "x.csv", a, a, ContinuityVerdict::Unchanged},
        {"/in/x.xml", "x.json", a, b, ContinuityVerdict::Changed},
        {"/in/y.xml", "y.csv", b, std::nullopt, ContinuityVerdict::Missing},
        {"", "z\tq.pdf", "", std::nullopt, ContinuityVerdict::Unverifiable},
    };
    EXPECT_EQ(continuity_json(report),
              "{\n"
              "  \"report\": \"continuity-verify\",\n"
              "  \"export_dir\": \"/exports/run \\\"1\\\"\",\n"
              "  \"run_generated_unix_seconds\": 1700000000,\n"
              "  \"summary\": {\n"
              "    \"files_checked\": 4,\n"
              "    \"unchanged\": 1,\n"
              "    \"changed\": 1,\n"
              "    \"missing\": 1,\n"
              "    \"unverifiable\": 1,\n"
              "    \"all_unchanged\": false\n"
              "  },\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"source_path\": \"/in/x.xml\",\n"
              "      \"path\": \"x.csv\",\n"
              "      \"recorded_sha256\": \"" +
                  a +
                  "\",\n"
                  "      \"actual_sha256\": \"" +
                  a +
                  "\",\n"
                  "      \"verdict\": \"unchanged\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"source_path\": \"/in/x.xml\",\n"
                  "      \"path\": \"x.json\",\n"
                  "      \"recorded_sha256\": \"" +
                  a +
                  "\",\n"
                  "      \"actual_sha256\": \"" +
                  b +
                  "\",\n"
                  "      \"verdict\": \"CHANGED\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"source_path\": \"/in/y.xml\",\n"
                  "      \"path\": \"y.csv\",\n"
                  "      \"recorded_sha256\": \"" +
                  b +
                  "\",\n"
                  "      \"actual_sha256\": null,\n"
                  "      \"verdict\": \"missing\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"source_path\": \"\",\n"
                  "      \"path\": \"z\\tq.pdf\",\n"
                  "      \"recorded_sha256\": \"\",\n"
                  "      \"actual_sha256\": null,\n"
                  "      \"verdict\": \"unverifiable\"\n"
                  "    }\n"
                  "  ],\n"
                  "  \"statement\": \"" +
                  std::string(kStatement) +
                  "\"\n"
                  "}\n");
    EXPECT_EQ(continuity_text(report),
              "Continuity verification\n"
              "=======================\n"
              "\n"
              "Export directory: /exports/run \"1\"\n"
              "Files checked: 4 \xE2\x80\x94 1 unchanged, 1 CHANGED, 1 missing, 1 unverifiable.\n"
              "\n"
              "One or more recorded outputs did NOT match. Each is listed below with "
              "its recorded and current digest.\n"
              "\n"
              "  [unchanged] x.csv\n"
              "  [CHANGED]   x.json\n"
              "              recorded " +
                  a +
                  "\n"
                  "              now      " +
                  b +
                  "\n"
                  "  [missing]   y.csv (recorded " +
                  b +
                  ", not found on disk)\n"
                  "  [unverifiable] z\\u{9}q.pdf (the run recorded no digest for this file)\n"
                  "\n" +
                  kStatement + "\n");

    // With no files at all, all_unchanged is still false. The files array prints only its opening
    // and closing lines, and the text says there is nothing to check and leaves an extra blank
    // line before the statement.
    const ContinuityReport empty{"out", 0, {}};
    EXPECT_EQ(
        continuity_json(empty),
        "{\n  \"report\": \"continuity-verify\",\n  \"export_dir\": \"out\",\n  "
        "\"run_generated_unix_seconds\": 0,\n"
        "  \"summary\": {\n    \"files_checked\": 0,\n    \"unchanged\": 0,\n    \"changed\": 0,\n"
        "    \"missing\": 0,\n    \"unverifiable\": 0,\n    \"all_unchanged\": false\n  },\n"
        "  \"files\": [\n  ],\n  \"statement\": \"" +
            std::string(kStatement) + "\"\n}\n");
    EXPECT_EQ(continuity_text(empty),
              "Continuity verification\n=======================\n\nExport directory: out\n"
              "Files checked: 0 \xE2\x80\x94 0 unchanged, 0 CHANGED, 0 missing, 0 unverifiable.\n\n"
              "The receipt records no output files, so there is nothing to check.\n"
              "\n\n" +
                  std::string(kStatement) + "\n");
}

}  // namespace
}  // namespace qm

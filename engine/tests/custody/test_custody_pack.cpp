// Building custody packs: what goes into the archive and in which order, the tally and version
// taken from the receipt, the manifest and read-me texts, the root digest recomputed
// independently, refusals that publish nothing, and files that must not be packed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "artefact/run_folder.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "custody/pack.hpp"
#include "format/zip.hpp"
#include "support/custody_fixtures.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Keeps the archive's entry names in stored order, so comparing two lists checks the order as well
// as which names are present.
std::vector<std::string> names_of(const std::vector<test::OwnedEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// The directory iterator's order is unspecified, so the names are sorted. This lets two listings
// taken before and after a build be compared, showing whether anything was published.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The fixture writes ten artefacts. Three extra files are then added that the pack must skip.
TEST(CustodyPackBuild, AllArtefactsInByteOrderThenReadmeThenManifest) {
    TempDir dir;
    test::write_all_artifacts(dir.path());
    // Files a pack never takes: numbered variants, earlier custody files, per-source exports.
    test::write_file(dir / "recovery-report (2).json", "{}");
    test::write_file(dir / "custody-pack.json", "{}");
    test::write_file(dir / "a.csv", "x\n");

    // The pack is read back from the published ZIP rather than trusted from the returned value.
    // This way the returned entries and the stored bytes are checked against each other.
    const auto pack = build_custody_pack(dir.path());
    ASSERT_TRUE(pack.has_value()) << pack.error().display();
    const auto archive = test::read_owned(test::read_file(dir / "custody-pack.zip"));
    // The artefacts come in byte order of their names under "artifacts/", followed by the read-me
    // and then the manifest. Upper-case 'R' in the read-me's name does not matter here because it
    // sits in its own "custody/" folder.
    const std::vector<std::string> expected = {"artifacts/archive-index.html",
                                               "artifacts/archive-manifest.csv",
                                               "artifacts/continuity-verification.json",
                                               "artifacts/continuity-verification.txt",
                                               "artifacts/estate-inventory.html",
                                               "artifacts/estate-inventory.json",
                                               "artifacts/estate-inventory.pdf",
                                               "artifacts/recovery-integrity-report.html",
                                               "artifacts/recovery-receipt.json",
                                               "artifacts/recovery-report.json",
                                               "custody/README.txt",
                                               "pack-manifest.json"};
    EXPECT_EQ(names_of(archive), expected);
    // The returned entries number eleven while the archive holds twelve files. The manifest lists
    // every file but itself, so index i lines up with the archive only up to the read-me.
    ASSERT_EQ(pack->entries.size(), 11u);
    for (std::size_t i = 0; i < pack->entries.size(); ++i) {
        const auto& entry = pack->entries[i];
        EXPECT_EQ(entry.name, expected[i]);
        EXPECT_EQ(entry.size_bytes, archive[i].bytes.size());
        EXPECT_EQ(entry.sha256, sha256_hex(archive[i].bytes));
        // Entries 0 to 9 are copies of the export folder's files. substr(10) drops the
        // 10-character "artifacts/" prefix, so "artifacts/recovery-report.json" is compared with
        // "recovery-report.json" on disk.
        if (i < 10) {
            EXPECT_EQ(archive[i].bytes, test::read_file(dir / entry.name.substr(10)));
        }
    }
    // The read-me is rebuilt from the same version string the pack reports. Any change to
    // custody_readme's text changes the archived bytes and so the root digest.
    EXPECT_EQ(archive[10].bytes, custody_readme("1.0.18"));
    // The manifest stored in the archive must be exactly what pack_manifest_json produces from the
    // returned pack. Its own bytes are therefore never part of the entries it lists.
    EXPECT_EQ(archive[11].bytes, pack_manifest_json(*pack));
    // Counts come from the fixture's receipt: 2 recovered, 1 unsupported and 1 failed. That totals
    // 4, the figure the Python check below reads back from the manifest.
    EXPECT_EQ(pack->tally.recovered, 2u);
    EXPECT_EQ(pack->tally.failed, 1u);
    EXPECT_EQ(pack->tally.unsupported, 1u);
    EXPECT_EQ(pack->version, "1.0.18");
    // The expected "linux" ties this test to the platform it runs on.
    EXPECT_EQ(pack->os, "linux");
    // Each output name is numbered on its own. The ZIP and PDF keep their plain names because only
    // the JSON name was already taken.
    EXPECT_EQ(pack->zip_path, dir / "custody-pack.zip");
    // "custody-pack.json" was taken by an earlier file, which stays as it was.
    EXPECT_EQ(test::read_file(dir / "custody-pack (2).json"), custody_result_json(*pack));
    EXPECT_EQ(test::read_file(dir / "custody-pack.json"), "{}");
    EXPECT_TRUE(test::read_file(dir / "custody-pack.pdf").starts_with("%PDF-1.4"));
    // Nothing else was written; the export folder's files are unchanged.
    EXPECT_EQ(folder_names(dir.path()).size(), 10u + 3u + 3u);
    EXPECT_EQ(test::read_file(dir / "recovery-report (2).json"), "{}");
}

TEST(CustodyPackBuild, IndependentToolsAgreeWithTheArchiveAndTheRootDigest) {
    TempDir dir;
    test::write_all_artifacts(dir.path());
    const auto pack = build_custody_pack(dir.path());
    ASSERT_TRUE(pack.has_value()) << pack.error().display();
    const std::string zip = (dir / "custody-pack.zip").string();
    // unzip is optional on the test machine. When it is missing, only the archive check is
    // skipped; the Python and digest checks still run.
    if (test::have_program("unzip")) {
        const auto t = test::run_command("unzip -t " + test::shell_quote(zip) + " 2>&1");
        EXPECT_EQ(t.status, 0) << t.out;
    }
    // Python recomputes the chain from the archive's bytes and the manifest's order, starting from
    // the digest of the domain label (the chain of no entries).
    const std::string start = root_digest_chain({});
    const auto r = test::run_python(
        "import sys, json, zipfile, hashlib\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "m = json.loads(z.read('pack-manifest.json'))\n"
        "state = bytes.fromhex(sys.argv[2])\n"
        "for e in m['entries']:\n"
        "    data = z.read(e['name'])\n"
        "    assert hashlib.sha256(data).hexdigest() == e['sha256'] "
        "and len(data) == e['size_bytes']\n"
        "    state = hashlib.sha256(state + e['name'].encode() + b'\\0' + "
        "hashlib.sha256(data).digest()).digest()\n"
        "print(state.hex() == m['root_digest'], m['root_algorithm'], "
        "m['invariant_tally']['total'])\n",
        {zip, start});
    // Python prints its three values separated by spaces. The expected result is a matching root,
    // the algorithm label, and a total of 4 (2 + 1 + 1).
    EXPECT_EQ(r.out, "True sha256-chain 4\n");
    // The result document is strict JSON with "pack_zip" first.
    EXPECT_EQ(test::python_json(test::read_file(dir / "custody-pack.json"), "list(v.keys())[0:3]"),
              "['pack_zip', 'pack', 'tool']\n");
    // With no entries the chain never runs a step, so the root is just the SHA-256 of the label
    // text.
    EXPECT_EQ(root_digest_chain({}), sha256_hex("QuillmarkEngine custody-pack root sha256-chain"));
}

TEST(CustodyPackBuild, TallyAndVersionFollowTheReceiptsFirstMembers) {
    struct Case {
        const char* what;
        std::string receipt;
        std::uint64_t recovered, unsupported, failed;
        std::string version;
    };
    // Only a member spelled exactly "recovered", "unsupported" or "failed" counts. In the "exact
    // words only" case, wrong case, a trailing space, a number, a missing member and non-object
    // elements are all ignored, leaving 1 recovered and 1 failed. A missing, empty or non-string
    // version falls back to kVersion.
    const Case cases[] = {
        {"empty object", "{}", 0, 0, 0, std::string(kVersion)},
        {"empty sources keep the version", R"({"version": "0.9.1", "sources": []})", 0, 0, 0,
         "0.9.1"},
        {"exact words only",
         R"({"sources": [{"disposition": "Recovered"}, {"disposition": "recovered "}, {"disposition": "recovered"},
             {"disposition": 1}, {}, "recovered", [], {"disposition": "failed"}]})",
         1, 0, 1, std::string(kVersion)},
        {"sources not an array", R"({"sources": {"disposition": "failed"}})", 0, 0, 0,
         std::string(kVersion)},
        {"empty version", R"({"version": ""})", 0, 0, 0, std::string(kVersion)},
        {"numeric version", R"({"version": 2})", 0, 0, 0, std::string(kVersion)},
        // Decoded in the reading's tree, which is gone by the time the pack is put together.
        {"version written with an escape", R"({"version": "0.9.\u0031"})", 0, 0, 0, "0.9.1"},
        {"version of 256 bytes", R"({"version": ")" + std::string(256, '9') + R"("})", 0, 0, 0,
         std::string(256, '9')},
        {"receipt is an array", R"([{"disposition": "failed"}])", 0, 0, 0, std::string(kVersion)},
    };
    // Each case gets a fresh folder holding only the receipt. The archive is therefore always the
    // receipt, the read-me and the manifest, whatever the receipt says.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        test::write_file(dir / "recovery-receipt.json", c.receipt);
        const auto pack = build_custody_pack(dir.path());
        ASSERT_TRUE(pack.has_value()) << pack.error().display();
        EXPECT_EQ(pack->tally.recovered, c.recovered);
        EXPECT_EQ(pack->tally.unsupported, c.unsupported);
        EXPECT_EQ(pack->tally.failed, c.failed);
        EXPECT_EQ(pack->version, c.version);
        const auto archive = test::read_owned(test::read_file(dir / "custody-pack.zip"));
        ASSERT_EQ(names_of(archive),
                  (std::vector<std::string>{"artifacts/recovery-receipt.json", "custody/README.txt",
                                            "pack-manifest.json"}));
        // The version chosen from the receipt reaches the read-me's first line as well as the
        // manifest. A 256-byte version goes there whole.
        EXPECT_TRUE(archive[1].bytes.starts_with(
            "Chain-of-custody pack \xE2\x80\x94 QuillmarkEngine " + c.version + "\n"));
        const auto manifest = nlohmann::json::parse(archive[2].bytes);
        EXPECT_EQ(manifest["version"], c.version);
        // Total is the sum of the three counts, so it is 0 for every case except "exact words
        // only", where it is 2.
        EXPECT_EQ(manifest["invariant_tally"]["total"], c.recovered + c.unsupported + c.failed);
        // The manifest lists two entries, the receipt and the read-me, because it never lists
        // itself.
        EXPECT_EQ(manifest["entries"].size(), 2u);
    }
}

TEST(CustodyPackBuild, ReceiptProblemsFailAndPublishNothing) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        CustodyErrorKind kind;
        std::string message;  // after "{path}: " or "{path} is not a valid custody artefact: "
    };
    const Case cases[] = {
        {"no receipt", [](const fs::path&) {}, CustodyErrorKind::ReadWrite,
         "No such file or directory (os error 2)"},
        {"receipt not UTF-8",
         [](const fs::path& d) {
             test::write_file(d / "recovery-receipt.json", "{\"a\": \"\xFF\"}");
         },
         CustodyErrorKind::ReadWrite, "stream did not contain valid UTF-8"},
        {"receipt is a folder",
         [](const fs::path& d) { fs::create_directory(d / "recovery-receipt.json"); },
         CustodyErrorKind::ReadWrite, "Is a directory (os error 21)"},
        {"receipt is a link",
         [](const fs::path& d) {
             test::write_file(d / "elsewhere.json", "{}");
             // The receipt name is a link to a valid file in the same folder. It is still refused
             // with the error Linux gives when a link is opened without following it.
             fs::create_symlink(d / "elsewhere.json", d / "recovery-receipt.json");
         },
         CustodyErrorKind::ReadWrite, "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Another artefact is present so that a failing build has something it could have packed.
        // The later comparison then shows that nothing at all was published.
        test::write_file(dir / "recovery-report.json", "{}");
        c.make(dir.path());
        // The snapshot is taken after the case's setup, so a planted folder or link counts as
        // already there.
        const auto before = folder_names(dir.path());
        const auto pack = build_custody_pack(dir.path());
        ASSERT_FALSE(pack.has_value());
        EXPECT_EQ(pack.error().kind, c.kind);
        EXPECT_EQ(pack.error().path, dir / "recovery-receipt.json");
        EXPECT_EQ(
            pack.error().display(),
            "could not read/write " + (dir / "recovery-receipt.json").string() + ": " + c.message);
        EXPECT_EQ(folder_names(dir.path()), before);
    }
    // This receipt is cut off mid-object. Reading it succeeds, but parsing fails, so the error
    // kind is NotValid and the display text uses a different prefix.
    TempDir dir;
    test::write_file(dir / "recovery-receipt.json", "{\"a\": ");
    const auto pack = build_custody_pack(dir.path());
    ASSERT_FALSE(pack.has_value());
    EXPECT_EQ(pack.error().kind, CustodyErrorKind::NotValid);
    EXPECT_TRUE(pack.error().display().starts_with((dir / "recovery-receipt.json").string() +
                                                   " is not a valid custody artefact: "))
        << pack.error().display();
    // Only the receipt remains in the folder. No partial ZIP, JSON or PDF was left behind by the
    // refusal.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"recovery-receipt.json"});
    // Receipts the pack is not built from, each refused with the reader's text: read strictly,
    // with two "sources" members the tally would depend on the reader; a version longer than any
    // the verifier reads, however it is written, would make a pack that never verifies; and an
    // error quotes a short excerpt of a token, never the token whole.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"sources": [{"disposition": "unsupported"}], "sources": []})",
         "repeated member name at byte 46"},
        {R"({"version": ")" + std::string(257, '9') + R"("})",
         "string longer than 256 bytes at byte 12"},
        {R"({"version": "\/)" + std::string(256, '9') + R"("})",
         "string longer than 256 bytes at byte 12"},
        {"{\"version\": " + std::string(std::size_t{1} << 20, '-') + "}",
         "bad number '" + std::string(32, '-') + "\xE2\x80\xA6'"},
    };
    // The same folder is reused, and each case overwrites the receipt. Byte 12 is the zero-based
    // offset of the opening quote of the version's value in the string {"version": ".
    for (const auto& [receipt, message] : refused) {
        // The trace is cut to 40 characters, so the case with a one-megabyte run of dashes does
        // not flood the failure output.
        SCOPED_TRACE(receipt.substr(0, 40));
        test::write_file(dir / "recovery-receipt.json", receipt);
        // The "\/" case decodes to 257 bytes even though it is written with one escape. The length
        // limit therefore applies to the decoded string, not only to its written form.
        const auto refusal = build_custody_pack(dir.path());
        ASSERT_FALSE(refusal.has_value());
        EXPECT_EQ(refusal.error().display(), (dir / "recovery-receipt.json").string() +
                                                 " is not a valid custody artefact: " + message);
        EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"recovery-receipt.json"});
    }
}

// Artefact names are given to a link into the folder, a link out of it, a FIFO and a directory.
// Only the one regular file, the receipt, ends up in the archive.
TEST(CustodyPackBuild, OnlyRegularFilesUnderTheirOwnNameArePacked) {
    TempDir dir;
    test::write_file(dir / "recovery-receipt.json", "{}");
    test::write_file(dir / "secret.txt", "not an artefact");
    fs::create_symlink(dir / "secret.txt", dir / "recovery-report.json");
    fs::create_symlink("/etc/passwd", dir / "archive-index.html");
    // No writer ever opens this FIFO. A build that opened it for a blocking read would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "archive-manifest.csv").c_str(), 0600), 0);  // never opened for long
    fs::create_directory(dir / "estate-inventory.json");
    const auto pack = build_custody_pack(dir.path());
    ASSERT_TRUE(pack.has_value()) << pack.error().display();
    EXPECT_EQ(names_of(test::read_owned(test::read_file(dir / "custody-pack.zip"))),
              (std::vector<std::string>{"artifacts/recovery-receipt.json", "custody/README.txt",
                                        "pack-manifest.json"}));
}

// The continuity check's two files are sealed only as its result: a regular file that begins as
// the check's result does. Anything else under their names stays out of the pack and as it was.
TEST(CustodyPackBuild, SealsTheContinuityFilesOnlyAsTheChecksResult) {
    // plant receives the target path and the lead text its result would begin with, so each case
    // can build a file that matches, nearly matches or avoids the lead.
    struct Case {
        const char* what;
        std::function<void(const fs::path& target, const std::string& lead)> plant;
        bool sealed;
    };
    const Case cases[] = {
        {"the check's result",
         [](const fs::path& t, const std::string& lead) { test::write_file(t, lead + "done\n"); },
         true},
        {"the check's result and nothing more",
         [](const fs::path& t, const std::string& lead) { test::write_file(t, lead); }, true},
        {"someone's notes",
         [](const fs::path& t, const std::string&) { test::write_file(t, "my notes\n"); }, false},
        {"an empty file", [](const fs::path& t, const std::string&) { test::write_file(t, ""); },
         false},
        {"its beginning cut short",
         [](const fs::path& t, const std::string& lead) {
             // Dropping the lead's last byte shows that the whole lead must match, not merely most
             // of it.
             test::write_file(t, lead.substr(0, lead.size() - 1));
         },
         false},
        {"its beginning further in",
         [](const fs::path& t, const std::string& lead) { test::write_file(t, " " + lead); },
         false},
        {"a link to the check's result",
         [](const fs::path& t, const std::string& lead) {
             // The target is folder/name and folder is dir/export, so the real result is written
             // to dir itself, outside the export folder. Only the link is left inside.
             const fs::path result = t.parent_path().parent_path() / t.filename();
             test::write_file(result, lead + "done\n");
             fs::create_symlink(result, t);
         },
         false},
        {"a folder",
         [](const fs::path& t, const std::string&) {
             fs::create_directory(t);
             test::write_file(t / "notes.txt", "my notes\n");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path folder = dir / "export";
        fs::create_directories(folder);
        test::write_all_artifacts(folder);
        // kContinuityFiles and kContinuityLeads are read by the same index. The fixture's file is
        // removed first so that the case's plant decides what lies under each name.
        for (std::size_t i = 0; i < std::size(kContinuityFiles); ++i) {
            const fs::path target = folder / kContinuityFiles[i];
            fs::remove(target);
            c.plant(target, std::string(kContinuityLeads[i]));
        }
        const auto names = folder_names(folder);
        // The lambda reads only regular, non-link files and yields "" for anything else. A linked
        // result's bytes are therefore never read as the folder's own.
        const auto before = [&](std::string_view name) {
            const fs::path target = folder / name;
            return fs::is_regular_file(fs::symlink_status(target)) ? test::read_file(target) : "";
        };
        const std::string json_bytes = before(kContinuityJsonFile);
        const std::string text_bytes = before(kContinuityTextFile);

        const auto pack = build_custody_pack(folder);
        ASSERT_TRUE(pack.has_value()) << pack.error().display();
        // Only entries whose names contain "continuity" are gathered. When the files are refused,
        // the map must then be empty rather than missing one of the two.
        std::map<std::string, std::string> sealed;
        for (const auto& entry : test::read_owned(test::read_file(folder / "custody-pack.zip"))) {
            if (entry.name.find("continuity") != std::string::npos)
                sealed[entry.name] = entry.bytes;
        }
        if (c.sealed) {
            EXPECT_EQ(sealed, (std::map<std::string, std::string>{
                                  {"artifacts/continuity-verification.json", json_bytes},
                                  {"artifacts/continuity-verification.txt", text_bytes}}));
        } else {
            EXPECT_EQ(sealed, (std::map<std::string, std::string>{}));
        }
        // Left as they were; the pack's three files are all that was added.
        EXPECT_EQ(before(kContinuityJsonFile), json_bytes);
        EXPECT_EQ(before(kContinuityTextFile), text_bytes);
        // Exactly three files are added, the ZIP, JSON and PDF. Any refused continuity name is
        // left untouched, whether it is a link, a folder or notes.
        EXPECT_EQ(folder_names(folder).size(), names.size() + 3);
    }
}

// A pack over the cap is refused from the artefacts' sizes, before any of them is read (the one
// here is sparse: reading it would take seconds and a gigabyte), naming the archive's exact
// length. A receipt over the cap is refused as any run file is. Neither publishes anything.
TEST(CustodyPackBuild, OverTheCapIsRefusedBeforeAnythingIsRead) {
    // Two identical folders are built. The small one's ZIP length is the baseline from which the
    // big one's refused length is worked out.
    TempDir dir;
    for (const char* name : {"small", "big"}) {
        fs::create_directories(dir / name);
        test::write_all_artifacts(dir / name);
    }
    ASSERT_TRUE(build_custody_pack(dir / "small"));
    const std::uint64_t small_bytes = fs::file_size(dir / "small" / "custody-pack.zip");

    const fs::path pdf = dir / "big" / "estate-inventory.pdf";
    const std::uint64_t pdf_bytes = fs::file_size(pdf);
    // resize_file extends the PDF without writing data. Only its size changes, which is all the
    // cap check is allowed to look at.
    fs::resize_file(pdf, kMaxPackBytes + 1);
    const auto names = folder_names(dir / "big");
    auto pack = build_custody_pack(dir / "big");
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().kind, CustodyErrorKind::NotValid);
    EXPECT_EQ(pack.error().path, dir / "big" / "custody-pack.zip");
    // The entry grows by the difference, and its size in the manifest by as many digits.
    const std::uint64_t more_digits = decimal(kMaxPackBytes + 1).size() - decimal(pdf_bytes).size();
    EXPECT_EQ(pack.error().message,
              pack_too_large_message(small_bytes - pdf_bytes + kMaxPackBytes + 1 + more_digits));
    // The refusal publishes nothing, so the folder lists the same names as before the build.
    EXPECT_EQ(folder_names(dir / "big"), names);

    // The oversized PDF is still present, yet the receipt's own limit is what gets reported. This
    // shows the receipt is read and checked before the pack's total size.
    fs::resize_file(dir / "big" / "recovery-receipt.json", kArtefactMaxBytes + 1);
    pack = build_custody_pack(dir / "big");
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().display(),
              (dir / "big" / "recovery-receipt.json").string() +
                  " is not a valid custody artefact: the file holds 1073741825 bytes, more "
                  "than the limit of 1073741824 bytes for a run file");
    EXPECT_EQ(folder_names(dir / "big"), names);
}

TEST(CustodyPackBuild, SecondBuildPublishesNumberedFilesNamingTheirOwnArchive) {
    TempDir dir;
    test::write_all_artifacts(dir.path());
    const auto first = build_custody_pack(dir.path());
    ASSERT_TRUE(first.has_value());
    const auto second = build_custody_pack(dir.path());
    ASSERT_TRUE(second.has_value());
    // The first build's files hold the plain names, so this build's three outputs each take the
    // next number.
    EXPECT_EQ(second->zip_path, dir / "custody-pack (2).zip");
    for (const char* name :
         {"custody-pack (2).zip", "custody-pack (2).json", "custody-pack (2).pdf"}) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
    const auto first_json = nlohmann::json::parse(test::read_file(dir / "custody-pack.json"));
    const auto second_json = nlohmann::json::parse(test::read_file(dir / "custody-pack (2).json"));
    // pack_zip holds only the file name, not a path, and each result document names the archive
    // published alongside it.
    EXPECT_EQ(first_json["pack_zip"], "custody-pack.zip");
    EXPECT_EQ(second_json["pack_zip"], "custody-pack (2).zip");
    // Earlier custody files are never packed: the same entries and the same root.
    EXPECT_EQ(first->root_digest, second->root_digest);
    EXPECT_EQ(first_json["entries"], second_json["entries"]);
}

TEST(CustodyPackBuild, RootDigestDependsOnBytesNamesAndOrder) {
    const Sha256Digest a = sha256_digest("a"), b = sha256_digest("b");
    using Pairs = std::vector<std::pair<std::string_view, Sha256Digest>>;
    const std::string base = root_digest_chain(Pairs{{"x", a}, {"y", b}});
    // 64 hex characters encode the 32-byte SHA-256 state.
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(base, root_digest_chain(Pairs{{"x", a}, {"y", b}}));
    // The following lines each change one thing, the bytes, a name, or the order, and each must
    // change the root.
    EXPECT_NE(base, root_digest_chain(Pairs{{"x", a}, {"y", a}}));
    EXPECT_NE(base, root_digest_chain(Pairs{{"x", a}, {"z", b}}));
    EXPECT_NE(base, root_digest_chain(Pairs{{"y", b}, {"x", a}}));
    // One entry must already move the root away from the label's digest. An empty pack and a
    // one-entry pack therefore never share a root.
    EXPECT_NE(root_digest_chain(Pairs{{"x", a}}), root_digest_chain({}));
}

TEST(CustodyPackDocuments, ManifestResultAndReadmeTexts) {
    CustodyPack pack;
    pack.zip_path = "/out/custody-pack (3).zip";
    pack.version = "1.0.18";
    pack.os = "linux";
    pack.arch = "x86_64";
    pack.assembled_unix_seconds = 42;
    // The fields run recovered, unsupported, failed, as the expected text shows, so the total is 3
    // + 2 + 1 = 6.
    pack.tally = {3, 2, 1};
    pack.root_digest = std::string(64, 'a');
    const std::string statement(kPackStatement);
    const std::string head =
        "{\n"
        "  \"pack\": \"custody-pack\",\n"
        "  \"tool\": \"QuillmarkEngine\",\n"
        "  \"version\": \"1.0.18\",\n"
        "  \"environment\": {\n"
        "    \"os\": \"linux\",\n"
        "    \"arch\": \"x86_64\",\n"
        "    \"assembled_unix_seconds\": 42\n"
        "  },\n"
        "  \"invariant_tally\": {\n"
        "    \"recovered\": 3,\n"
        "    \"unsupported\": 2,\n"
        "    \"failed\": 1,\n"
        "    \"total\": 6\n"
        "  },\n";
    const std::string tail = "  \"root_digest\": \"" + std::string(64, 'a') +
                             "\",\n"
                             "  \"root_algorithm\": \"sha256-chain\",\n"
                             "  \"statement\": \"" +
                             statement + "\"\n}\n";
    // With no entries the array is still written on two lines, "[" and "  ]", so the layout does
    // not depend on the entry count.
    EXPECT_EQ(pack_manifest_json(pack), head + "  \"entries\": [\n  ],\n" + tail);
    // Quotes in a name are escaped with backslashes. The fourth member of each entry is left empty
    // and never appears in the manifest.
    pack.entries = {{"artifacts/a \"q\".json", 5, std::string(64, 'b'), {}},
                    {"custody/README.txt", 0, std::string(64, 'c'), {}}};
    const std::string entries =
        "  \"entries\": [\n"
        "    {\n"
        "      \"name\": \"artifacts/a \\\"q\\\".json\",\n"
        "      \"size_bytes\": 5,\n"
        "      \"sha256\": \"" +
        std::string(64, 'b') +
        "\"\n"
        "    },\n"
        "    {\n"
        "      \"name\": \"custody/README.txt\",\n"
        "      \"size_bytes\": 0,\n"
        "      \"sha256\": \"" +
        std::string(64, 'c') +
        "\"\n"
        "    }\n"
        "  ],\n";
    EXPECT_EQ(pack_manifest_json(pack), head + entries + tail);
    // substr(2) drops the manifest's opening "{" and newline. The result document is the manifest
    // with one "pack_zip" line spliced in first, taken from the file name of zip_path, not its
    // directory.
    EXPECT_EQ(custody_result_json(pack),
              "{\n  \"pack_zip\": \"custody-pack (3).zip\",\n" + (head + entries + tail).substr(2));

    // For version "9.9" the title is underlined with 48 '=' signs. The rest of the text is fixed,
    // naming the manifest file and the verify command a holder would run.
    const std::string readme = custody_readme("9.9");
    EXPECT_EQ(readme,
              "Chain-of-custody pack \xE2\x80\x94 QuillmarkEngine 9.9\n" + std::string(48, '=') +
                  "\n\nThis ZIP gathers the artefacts one wrenfold run wrote, plus a manifest\n"
                  "(pack-manifest.json) that lists every file, its size and its SHA-256,\n"
                  "and a root digest that hash-chains them all together.\n\n"
                  "To check this pack has not been altered, run:\n\n"
                  "\tquillmark verify-pack <this-file.zip>\n\n"
                  "The verifier re-hashes every artefact, recomputes the chain, and reports\n"
                  "whether the root still matches the one recorded in the manifest.\n\n"
                  "A passing check proves the pack's internal integrity only: that its files\n"
                  "are byte-for-byte the ones recorded. It is not a statement that the\n"
                  "recovered data is complete, correct, admissible, or legally valid.\n");
}

}  // namespace
}  // namespace qm

// "quillmark verify-pack": the built program's output, exit codes and side file, and the job
// body that the page's command shares with it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/estate_commands.hpp"
#include "core/pack_command.hpp"
#include "custody/pack.hpp"
#include "support/custody_fixtures.hpp"
#include "support/private_namespaces.hpp"
#include "support/test_support.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using qm::test::TempDir;

// Drives the built program's verify-pack command through a shell and checks its exit code, the
// single JSON document it prints, its standard error and the verification text it leaves beside
// the pack. run_program sends both output streams to files in the test's temporary folder and
// reads them back into a Process. make_pack builds a pack from the fixture artifacts, and
// flip_byte damages one packed entry, so each test moves from a good pack to a changed one.
// Side-file naming is also checked directly through verification_side_file, and a read-only export
// folder is staged in a child process with a mount namespace of its own.
struct Process {
    // Exit status as run_command reports it; the tests compare it with 0 for a finished
    // verification, 1 for an unreadable pack and 2 for a usage error.
    int status;
    std::string out;
    std::string err;
};

// Runs the program in `cwd` with `args` (already quoted for the shell).
Process run_program(const TempDir& dir, const fs::path& cwd, const std::string& args) {
    // Both captures go to fixed names in the test's folder, so each call overwrites what the
    // previous call left there; the returned Process holds the text read back afterwards.
    const auto out = dir / "stdout.txt";
    const auto err = dir / "stderr.txt";
    // The shell changes into cwd first, so a bare pack name in args resolves there. args are
    // appended unquoted so that one string can carry several words.
    const auto r = qm::test::run_command("cd " + qm::test::shell_quote(cwd.string()) + " && " +
                                         qm::test::shell_quote(QM_BINARY) + " " + args + " >" +
                                         qm::test::shell_quote(out.string()) + " 2>" +
                                         qm::test::shell_quote(err.string()));
    return {r.status, qm::test::read_file(out), qm::test::read_file(err)};
}

// Every path put on a command line goes through this, so names with spaces, quotes or tabs reach
// the program as one argument.
std::string q(const fs::path& path) { return qm::test::shell_quote(path.string()); }

// A pack of a small export folder, published as `dir`/export/custody-pack.zip.
fs::path make_pack(const TempDir& dir) {
    fs::create_directories(dir / "export");
    // The fixture artifacts give the pack real files to list and hash, including
    // estate-inventory.json, which the tamper steps change.
    qm::test::write_all_artifacts(dir / "export");
    const auto pack = build_custody_pack(dir / "export");
    EXPECT_TRUE(pack.has_value());
    return pack->zip_path;
}

// Alters a byte of the packed entry that holds the text `inside`. The archive still opens, but
// that entry no longer matches what the pack records. A failed match records a fatal failure,
// which returns from this helper only.
void flip_byte(const fs::path& pack, std::string_view inside) {
    ASSERT_TRUE(qm::test::alter_packed_entry(pack, inside));
}

TEST(VerifyPackCommand, UsageMissingPackAndTamperedPack) {
    TempDir dir;
    // With no pack argument, the usage line goes to standard output rather than to standard error,
    // and the exit code is 2.
    const auto usage = run_program(dir, dir.path(), "verify-pack");
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "usage: verify-pack <custody-pack.zip>\n");
    EXPECT_EQ(usage.err, "");

    // An unreadable path gives exit 1 and a one-line JSON error that embeds the system's message
    // with its os error number; no side file named after the stem "none" appears.
    const auto missing = run_program(dir, dir.path(), "verify-pack " + q(dir / "none.zip"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out,
              "{\"error\":\"Couldn't read that custody pack (could not read/write " +
                  (dir / "none.zip").string() +
                  ": No such file or directory (os error 2)). Nothing has been changed.\"}\n");
    EXPECT_EQ(missing.err, "");
    EXPECT_FALSE(fs::exists(dir / "none-verification.txt"));

    const fs::path pack = make_pack(dir);
    // Words after the pack path do not change the outcome.
    const auto good = run_program(dir, dir.path(), "verify-pack " + q(pack) + " ignored --extra");
    EXPECT_EQ(good.status, 0) << good.out;
    EXPECT_EQ(nlohmann::json::parse(good.out)["ok"], true);
    EXPECT_TRUE(good.out.ends_with("}\n\n"));  // the document's own line feed, then the printed one
    EXPECT_TRUE(
        qm::test::read_file(dir / "export" / "custody-pack-verification.txt").find("Result: OK") !=
        std::string::npos);

    // Damages the inventory's content inside the zip, after the good verification above has
    // written its side file.
    flip_byte(pack, "content of estate-inventory.json");
    const auto bad = run_program(dir, dir.path(), "verify-pack " + q(pack));
    // A damaged pack still counts as a finished verification, so the exit code is 0. The outcome
    // is in the document: ok is false and mismatches counts the one damaged entry. The side file
    // marks that entry under its artifacts/ path.
    EXPECT_EQ(bad.status, 0);
    const auto doc = nlohmann::json::parse(bad.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["mismatches"], 1);
    const std::string side = qm::test::read_file(dir / "export" / "custody-pack-verification.txt");
    EXPECT_NE(side.find("  [MISMATCH] artifacts/estate-inventory.json\n"), std::string::npos)
        << side;
}

// A path holding double quotes and a tab must come back JSON-escaped inside the error text, and
// the output must parse as an object with the error member alone.
TEST(VerifyPackCommand, ErrorTextsAreEscapedJson) {
    TempDir dir;
    const fs::path odd = dir / "a \"quoted\"\tname.zip";
    // The archive opens but holds no pack-manifest.json, so reading fails after the path itself
    // was accepted.
    qm::test::write_file(
        odd, std::string("PK\x05\x06", 4) + std::string(18, '\0'));  // an archive of no entries
    const auto p = run_program(dir, dir.path(), "verify-pack " + q(odd));
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out,
              "{\"error\":\"Couldn't read that custody pack (" + dir.path().string() +
                  "/a \\\"quoted\\\"\\tname.zip is not a valid custody artefact: pack has no "
                  "pack-manifest.json). Nothing has been changed.\"}\n");
    EXPECT_EQ(nlohmann::json::parse(p.out).size(), 1u);
}

// A verification that cannot read the pack leaves no earlier verification beside it; a path that
// names no file (a mistyped name, a folder) leaves alone the verification of the pack it shares a
// side file name with.
TEST(VerifyPackCommand, NoEarlierVerificationIsLeftBesideAPackThatCannotBeRead) {
    TempDir dir;
    const fs::path pack = make_pack(dir);
    const fs::path side = dir / "export" / "custody-pack-verification.txt";
    const std::string error_start = "{\"error\":\"Couldn't read that custody pack (";
    // Each case gives the argument, the ending the error text must have, and whether the side file
    // must still exist afterwards.
    struct Case {
        const char* what;
        std::string args;
        std::string_view closing;
        bool side_kept;
    };
    // Order matters. The two no-file cases run while the good verification is still present and
    // must keep it. The first cut-short case finds it and removes it. The last case, on the same
    // cut pack, finds no side file and so reports that nothing changed.
    const Case cases[] = {
        {"a name that is no file", q(dir / "export" / "custody-pack"),
         "). Nothing has been changed.\"}\n", true},
        {"the pack's folder", q(dir / "export") + "/", "). Nothing has been changed.\"}\n", true},
        {"the pack cut short", q(pack),
         "). The earlier custody-pack-verification.txt beside it was removed.\"}\n", false},
        {"the pack cut short, no earlier verification", q(pack),
         "). Nothing has been changed.\"}\n", false},
    };
    // Seeds the side file with a good verification, whose exact bytes the kept cases compare
    // against.
    ASSERT_EQ(run_program(dir, dir.path(), "verify-pack " + q(pack)).status, 0);
    const std::string good = qm::test::read_file(side);
    ASSERT_NE(good.find("Result: OK"), std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The pack is cut to 100 bytes at the first cut-short case; the size test skips the resize
        // once the pack is already that short.
        if (std::string_view(c.what).starts_with("the pack cut short") && fs::file_size(pack) > 100)
            fs::resize_file(pack, 100);
        const auto p = run_program(dir, dir.path(), "verify-pack " + c.args);
        EXPECT_EQ(p.status, 1);
        EXPECT_TRUE(p.out.starts_with(error_start)) << p.out;
        EXPECT_TRUE(p.out.ends_with(c.closing)) << p.out;
        EXPECT_EQ(p.err, "");
        // A path that names no file must not touch the side file that a real pack of the same stem
        // owns.
        EXPECT_EQ(fs::exists(side), c.side_kept);
        if (c.side_kept) {
            EXPECT_EQ(qm::test::read_file(side), good);
        }
    }
}

// A side file that cannot be written is said on standard error; the printed verification and the
// exit code stay what they are.
TEST(VerifyPackCommand, SideFileThatCannotBeWrittenIsSaidOnStandardError) {
    TempDir dir;
    const fs::path pack = make_pack(dir);
    const fs::path side = dir / "export" / "custody-pack-verification.txt";
    fs::create_directory(side);  // a folder under the side file's name: it is no verification
    // The folder blocks only the side file. The verification is still printed with exit 0, a
    // warning goes to standard error, and the folder stays in place.
    const auto folder = run_program(dir, dir.path(), "verify-pack " + q(pack));
    EXPECT_EQ(folder.status, 0);
    EXPECT_EQ(nlohmann::json::parse(folder.out)["ok"], true);
    EXPECT_EQ(folder.err, "warning: the verification was not written to " + side.string() +
                              ": the file there is not an earlier verification.\n");
    EXPECT_TRUE(fs::is_directory(side));
    // Cleared so that the next run can write a real side file, which the read-only runs then find.
    fs::remove(side);

    // A folder that takes no change (a read-only mount, so that root is denied too), holding the
    // verification of the pack before it was damaged.
    ASSERT_EQ(run_program(dir, dir.path(), "verify-pack " + q(pack)).status, 0);
    // Runs the command in a child that sees export read-only. Status, standard output and standard
    // error come back as a three-element JSON array, because in_read_only_child carries only a
    // string. The result is nullopt when the child could not be set up or did not end with status
    // 0.
    const auto in_read_only_export = [&]() -> std::optional<Process> {
        const auto answer = qm::app::test::in_read_only_child(dir / "export", [&] {
            const auto p = run_program(dir, dir.path(), "verify-pack " + q(pack));
            return nlohmann::json{p.status, p.out, p.err}.dump();
        });
        if (!answer) return std::nullopt;
        const auto p = nlohmann::json::parse(*answer);
        return Process{p[0].get<int>(), p[1].get<std::string>(), p[2].get<std::string>()};
    };
    // The program's wording for errno 30; each refused write and removal in the read-only folder
    // reports it.
    const std::string erofs = "Read-only file system (os error 30)";

    // The pack lies inside export, so it is damaged here, before the child sees that folder
    // read-only.
    flip_byte(pack, "content of estate-inventory.json");
    const auto mismatch = in_read_only_export();
    if (!mismatch) GTEST_SKIP() << "no mount namespace allowed here, so no read-only folder";
    EXPECT_EQ(mismatch->status, 0);
    EXPECT_EQ(nlohmann::json::parse(mismatch->out)["ok"], false);
    // Neither writing the new verification nor removing the stale one works. The warning names
    // both failures and says the file there does not hold this verification.
    EXPECT_EQ(mismatch->err, "warning: couldn't write the verification to " + side.string() + " (" +
                                 erofs + "); the earlier file of that name could not be removed (" +
                                 erofs + ") and does not hold this verification.\n");

    // Cutting the pack makes it unreadable, so the error JSON itself must say the stale side file
    // could not be removed.
    fs::resize_file(pack, 100);
    const auto unreadable = in_read_only_export();
    // A hard assert here: the first call already showed that mount namespaces are allowed.
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_EQ(unreadable->status, 1);
    EXPECT_TRUE(unreadable->out.ends_with(
        "). The earlier custody-pack-verification.txt beside it could not be removed (" + erofs +
        ") and does not describe the pack as it is now.\"}\n"))
        << unreadable->out;
    // The stale file is still the verification written before the pack was damaged.
    EXPECT_TRUE(qm::test::read_file(side).starts_with("Custody-pack verification\n"));
}

TEST(VerifyPackCommand, SideFileBesideThePackUnderItsStem) {
    TempDir dir;
    const fs::path pack = make_pack(dir);
    // A name with two dots: the side file takes the stem up to the last dot, giving report.final.
    fs::copy_file(pack, dir / "report.final.zip");
    EXPECT_EQ(run_program(dir, dir.path(), "verify-pack report.final.zip").status,
              0);  // a bare name: the current folder
    EXPECT_TRUE(fs::exists(dir / "report.final-verification.txt"));

    // A link planted under the side file's name is neither written through nor replaced, even
    // when it leads to a verification.
    const fs::path side = dir / "export" / "custody-pack-verification.txt";
    // The target starts with the same heading a verification has, so its content alone would pass
    // for an earlier verification.
    qm::test::write_file(dir / "victim.txt", "Custody-pack verification\nkeep me");
    fs::create_symlink(dir / "victim.txt", side);
    const auto linked = run_program(dir, dir.path(), "verify-pack " + q(pack));
    EXPECT_EQ(linked.status, 0);
    EXPECT_EQ(linked.err, "warning: the verification was not written to " + side.string() +
                              ": the file there is not an earlier verification.\n");
    EXPECT_EQ(qm::test::read_file(dir / "victim.txt"), "Custody-pack verification\nkeep me");
    EXPECT_EQ(fs::read_symlink(side), dir / "victim.txt");
    // Writing to a temporary name and renaming it would leave a ".tmp-" file behind on refusal;
    // none may remain.
    for (const auto& e : fs::directory_iterator(dir / "export")) {
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }

    // Each case maps a pack path to its side file: the same folder, with the stem plus
    // "-verification.txt". ".zip" keeps its whole name as the stem, and a path ending in a slash
    // gets the default custody-pack name. The root and the empty path give no side file.
    struct Case {
        fs::path pack;
        std::optional<fs::path> side;
    };
    const Case cases[] = {
        {"a/b/evidence.zip", fs::path("a/b/evidence-verification.txt")},
        {"evidence.zip", fs::path("evidence-verification.txt")},
        {"a/.zip", fs::path("a/.zip-verification.txt")},
        {"a/noext", fs::path("a/noext-verification.txt")},
        {"a/", fs::path("a/custody-pack-verification.txt")},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(verification_side_file(c.pack), c.side) << c.pack;
}

TEST(VerifyPackCommand, RealFormsExportPackAndVerify) {
    QM_REQUIRE_REAL_DATA(real);
    TempDir dir;
    // The real input is first run through the program into an export folder, which is then packed
    // in-process rather than through verify-pack.
    const auto run = run_program(dir, dir.path(),
                                 "--wrenfold-run --input " + q(real) + " --report " +
                                     q(dir / "r.json") + " --export-dir " + q(dir / "out"));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto pack = build_custody_pack(dir / "out");
    ASSERT_TRUE(pack.has_value()) << pack.error().display();
    EXPECT_GE(pack->entries.size(), 8u);  // the run's files and the read-me
    EXPECT_GT(pack->tally.recovered, 0u);
    // The zip is cross-checked with unzip's own test only where that program is installed.
    if (qm::test::have_program("unzip")) {
        const auto t = qm::test::run_command("unzip -t " + q(pack->zip_path) + " 2>&1");
        EXPECT_EQ(t.status, 0) << t.out;
    }
    const auto good = run_program(dir, dir.path(), "verify-pack " + q(pack->zip_path));
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(nlohmann::json::parse(good.out)["ok"], true) << good.out;

    // Damages whichever entry holds the text "sources"; the verification must then count exactly
    // one mismatch.
    flip_byte(pack->zip_path, "\"sources\"");
    const auto bad = run_program(dir, dir.path(), "verify-pack " + q(pack->zip_path));
    EXPECT_EQ(bad.status, 0);
    const auto doc = nlohmann::json::parse(bad.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["mismatches"], 1);
}

}  // namespace
}  // namespace qm::app

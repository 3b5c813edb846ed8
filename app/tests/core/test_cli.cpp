// The shell's command line: mode selection, argument scanning, exit codes and messages of the
// built program, the run outcome's two serialisations and the user-facing error texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/sha256.hpp"
#include "base/version.hpp"
#include "core/cli.hpp"
#include "core/run_wrapper.hpp"
#include "run/run.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"
#include "support/without_dac_override.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using qm::test::TempDir;

// "verify-pack" selects its mode only as the first argument. "--wrenfold-run", in exact case and
// at any position, selects the recovery run and wins over "verify-pack". Everything else,
// including a file path, opens the desktop.
TEST(Mode, Selection) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
    } cases[] = {
        {{}, Mode::Desktop},
        {{"verify-pack", "p.zip"}, Mode::VerifyPack},
        {{"verify-pack", "p.zip", "--wrenfold-run"}, Mode::RecoveryRun},
        {{"p.zip", "verify-pack"}, Mode::Desktop},
        {{"--WRENFOLD-RUN"}, Mode::Desktop},
        {{"some/file.xml"}, Mode::Desktop},
        {{"x", "--wrenfold-run"}, Mode::RecoveryRun},
    };
    // PrintToString shows the whole argument vector when a case fails.
    for (const auto& c : cases)
        EXPECT_EQ(select_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
}

// A switch that takes a value consumes the next argument, and a repeated switch keeps its last
// value.
TEST(Arguments, Scanning) {
    using V = std::vector<std::string>;
    {
        const auto a = scan_run_arguments(
            V{"--wrenfold-run", "--input", "in", "--report", "r", "--export-dir", "e"});
        EXPECT_EQ(a.input, "in");
        EXPECT_EQ(a.report_file, "r");
        EXPECT_EQ(a.export_dir, "e");
        EXPECT_FALSE(a.mask_sensitive);
    }
    {  // a switch as the last argument unsets an earlier value
        const auto a = scan_run_arguments(V{"--input", "in", "--input"});
        EXPECT_FALSE(a.input.has_value());
    }
    {  // a value is taken whatever it holds
        // "--report" is swallowed as the input's value, which leaves "file" as a stray word and
        // the report file unset.
        const auto a = scan_run_arguments(V{"--input", "--report", "file", "--export-dir", "out"});
        EXPECT_EQ(a.input, "--report");
        EXPECT_FALSE(a.report_file.has_value());
        EXPECT_EQ(a.export_dir, "out");
    }
    {
        // "--mask-sensitive" is consumed as the export folder's value, so masking stays off. The
        // second "--report" overrides the first.
        const auto a = scan_run_arguments(
            V{"--export-dir", "--mask-sensitive", "--report", "a", "--report", "b"});
        EXPECT_EQ(a.export_dir, "--mask-sensitive");
        EXPECT_FALSE(a.mask_sensitive);
        EXPECT_EQ(a.report_file, "b");
    }
    // The masking switch is the only one that takes no value.
    EXPECT_TRUE(scan_run_arguments(V{"--mask-sensitive"}).mask_sensitive);

    // The first argument that is neither a switch nor a switch's value.
    struct Case {
        // Only the first unknown word is kept. "--wrenfold-run" is a known switch even when
        // repeated. Near-miss spellings, "=value" forms and wrong case are all unknown. An empty
        // argument is reported as "" rather than skipped.
        V args;
        std::optional<std::string> unknown;
    } cases[] = {
        {{"--wrenfold-run", "--input", "in", "--mask-sensitive", "--wrenfold-run"}, std::nullopt},
        {{"--input", "--mask-sensitve"}, std::nullopt},  // a value, whatever it holds
        {{"--mask-sensitve", "--input", "in"}, "--mask-sensitve"},
        {{"--input", "--report", "file", "--export-dir", "out"}, "file"},
        {{"verify-pack", "p.zip", "--wrenfold-run"}, "verify-pack"},
        {{"--input", "in", "--mask", "--mask-sensitive=yes"}, "--mask"},
        {{"--Input", "in"}, "--Input"},
        {{""}, ""},
    };
    // In the "verify-pack" case, "p.zip" is a later unknown word, so only "verify-pack" is named.
    for (const auto& c : cases)
        EXPECT_EQ(scan_run_arguments(c.args).unknown, c.unknown)
            << ::testing::PrintToString(c.args);
}

// A report that cannot be read, or whose "files" is not an array, counts as one failure. Callers
// therefore never see zero failures for a broken report.
TEST(ReportReading, FailedCountAndSummary) {
    TempDir dir;
    qm::test::write_file(dir / "a.csv", "x");
    const std::string existing = (dir / "a.csv").string();
    // Wraps a given "files" array text into a report with a version field.
    const auto report = [](const std::string& files) {
        return R"({"version": "1.0.18", "files": )" + files + "}";
    };
    // `recovered` lists an export that exists. `gone` lists the same path with ".gone" added,
    // which was never created.
    const std::string recovered =
        R"({"status": "recovered", "export_paths": [")" + existing + R"("]})";
    const std::string gone =
        R"({"status": "recovered", "export_paths": [")" + existing + R"(.gone"]})";
    const std::string failed = R"({"status": "failed", "export_paths": []})";

    // Text that is not JSON counts as one failure, not zero.
    EXPECT_EQ(count_failed_sources("not json"), 1u);
    EXPECT_EQ(count_failed_sources(R"({"files": 3})"), 1u);
    EXPECT_EQ(count_failed_sources(report("[]")), 0u);
    // Only entries with the string status "failed" are counted. The number 7 and an object whose
    // status is a number add nothing, so the result is 1.
    EXPECT_EQ(
        count_failed_sources(report("[" + failed + ", " + recovered + ", 7, {\"status\": 1}]")),
        1u);

    // Entries with status "unsupported" are counted apart from failures in the summary.
    const std::string unsupported = R"({"status": "unsupported", "export_paths": []})";
    const std::string untouched = "Your originals are untouched.";
    const std::string changed = originals_sentence(OriginalsState::Changed);
    // `what` names the case in the trace. `summary` is the whole expected text, built from the
    // counts and the closing sentence on the originals.
    struct Case {
        const char* what;
        std::string files;
        OriginalsState originals;
        std::string summary;
    } cases[] = {
        {"one of two failed", "[" + failed + ", " + recovered + "]", OriginalsState::Untouched,
         "PARTIAL: 1 of 2 form(s) could not be recovered \xE2\x80\x94 the report lists each "
         "one and why. The other 1 were recovered and written. " +
             untouched},
        {"a recovery whose exports are gone", "[" + failed + ", " + gone + "]",
         OriginalsState::Untouched,
         "FAILED: No form could be recovered (2 of 2 failed) \xE2\x80\x94 the report lists "
         "each one and why. " +
             untouched},
        // Files that are not forms are no failures: they are named apart.
        {"failed beside unsupported", "[" + failed + ", " + unsupported + "]",
         OriginalsState::Untouched,
         "FAILED: No form could be recovered (1 of 1 failed) \xE2\x80\x94 the report lists "
         "each one and why. 1 other file(s) were not InfoPath forms. " +
             untouched},
        {"partial with unsupported, originals changed",
         "[" + failed + ", " + unsupported + ", " + recovered + ", " + unsupported + "]",
         OriginalsState::Changed,
         "PARTIAL: 1 of 2 form(s) could not be recovered \xE2\x80\x94 the report lists each "
         "one and why. The other 1 were recovered and written. 2 other file(s) were not "
         "InfoPath forms. " +
             changed},
        // The report at hand says why no original could be hashed.
        {"the only form failed, none hashed", "[" + failed + "]", OriginalsState::NoneHashed,
         "FAILED: No form could be recovered (1 of 1 failed) \xE2\x80\x94 the report lists "
         "each one and why. No original could be hashed in this run (the report says why), so "
         "it cannot show that they are unchanged; Quillmark opened them read-only and wrote "
         "nothing to them."},
    };
    // The summary says PARTIAL when some forms were recovered and FAILED when none were. A
    // "recovered" entry whose export path is missing counts as failed: in the `gone` case, 2 of 2
    // failed. Unsupported files are left out of the x-of-y counts. When the report is readable and
    // no original was hashed, the closing sentence adds "(the report says why)".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_summary(report(c.files), c.originals), c.summary);
    }
    // The prefix ends with a space so that the originals sentence can follow it directly.
    const std::string unreadable =
        "FAILED: this run could not produce a readable report, so it cannot say which forms were "
        "recovered. Treat the run as failed and run it again. ";
    EXPECT_EQ(run_summary("{", OriginalsState::Untouched), unreadable + untouched);
    // A readable report with an empty "files" array also gets the unreadable summary, even though
    // count_failed_sources gives 0 for it.
    EXPECT_EQ(run_summary(report("[]"), OriginalsState::Unconfirmed),
              unreadable + originals_sentence(OriginalsState::Unconfirmed));
    // Without a readable report, nothing says why.
    EXPECT_EQ(run_summary("{", OriginalsState::NoneHashed),
              unreadable + originals_sentence(OriginalsState::NoneHashed));

    // The whole text is one document: nothing hides after a NUL or behind a byte-order mark.
    const std::string good = report("[" + recovered + "]");
    ASSERT_EQ(count_failed_sources(good), 0u);
    // The first two texts hold the same 8 bytes, a NUL and then "garbage", after a valid document;
    // the third has a leading byte-order mark. Each makes the whole text unreadable, so the count
    // is 1 and the summary is the unreadable one.
    for (const std::string& text : {good + std::string(1, '\0'),
                                    good + std::string("\0"
                                                       "garbage",
                                                       8),
                                    "\xEF\xBB\xBF" + good}) {
        // The precondition just asserted shows that the trailing or leading bytes alone make the
        // text unreadable.
        EXPECT_EQ(count_failed_sources(text), 1u);
        EXPECT_EQ(run_summary(text, OriginalsState::Untouched), unreadable + untouched);
    }
}

// With the originals untouched, every kind except Save and Refused is framed by the same opening
// and closing sentences. Refused passes its message unchanged. Save names the path and ends with
// the short "untouched" sentence.
TEST(EngineErrorText, EveryKind) {
    const std::string open =
        "Sorry \xE2\x80\x94 I can't open this one yet, and don't worry, "
        "I haven't touched your original. ";
    const std::string close =
        " Your file is exactly as it was \xE2\x80\x94 nothing has been changed.";
    // Every case in this test uses OriginalsState::Untouched. The next test covers the other
    // states.
    const auto text = [](const EngineError& error) {
        return engine_error_text(error, OriginalsState::Untouched);
    };
    // The OS error appears as its system text followed by "(os error N)", here 2 for ENOENT.
    EXPECT_EQ(
        text(EngineError::read("/in/a.xml", system_error(ENOENT))),
        open + "/in/a.xml couldn't be read (No such file or directory (os error 2))." + close);
    // ENOSPC is 28 on this platform, which is the number the text shows.
    EXPECT_EQ(text(EngineError::save("/out/a.csv", system_error(ENOSPC))),
              "Sorry \xE2\x80\x94 Quillmark couldn't save \"/out/a.csv\": No space left on device "
              "(os error 28). Your originals are untouched.");
    // A Refused message is the whole text, with neither frame around it.
    EXPECT_EQ(text(EngineError::message(ErrorKind::Refused, "R.")), "R.");
    EXPECT_EQ(text(EngineError::message(ErrorKind::Invalid, "I.")), open + "I." + close);
    EXPECT_EQ(text(EngineError::message(ErrorKind::Unsafe, "U.")),
              open + "This file doesn't look safe to read. U." + close);
    EXPECT_EQ(text(EngineError::message(ErrorKind::NotInfoPath, "N.")),
              open + "This doesn't look like an InfoPath form. N." + close);
    EXPECT_EQ(text(EngineError::message(ErrorKind::Cabinet, "C.")),
              open + "The .xsn archive couldn't be unpacked. C." + close);
    EXPECT_EQ(text(EngineError::message(ErrorKind::FormXml, "F.")),
              open + "The form's XML couldn't be read. F." + close);
}

// Only originals shown untouched are called so; otherwise the text says what the digests show.
TEST(EngineErrorText, TheOriginalsAsTheDigestsShowThem) {
    // In any state other than Untouched, the opening drops the reassurance clause, and the closing
    // sentence is replaced by the state's own sentence after a space.
    const std::string open = "Sorry \xE2\x80\x94 I can't open this one yet. ";
    const std::string read_only = "Quillmark opened them read-only and wrote nothing to them.";
    struct Case {
        OriginalsState originals;
        std::string sentence;
    } cases[] = {
        {OriginalsState::NotChecked,
         "Quillmark opened your originals read-only and wrote nothing to them."},
        {OriginalsState::Changed,
         "The SHA-256 digests of your originals taken before and after this run differ, so it "
         "cannot show that they are unchanged; " +
             read_only},
        {OriginalsState::Unconfirmed,
         "This run could not check every original before and after it, so it cannot show that "
         "they are unchanged; " +
             read_only},
        // A failed run leaves no report to say why.
        {OriginalsState::NoneHashed,
         "No original could be hashed in this run, so it cannot show that they are unchanged; " +
             read_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(originals_sentence(c.originals), c.sentence);
        // The Invalid kind shows the short opening, the message, then the state's sentence.
        EXPECT_EQ(engine_error_text(EngineError::message(ErrorKind::Invalid, "I."), c.originals),
                  open + "I. " + c.sentence);
        EXPECT_EQ(
            engine_error_text(EngineError::save("/out/a.csv", system_error(ENOSPC)), c.originals),
            "Sorry \xE2\x80\x94 Quillmark couldn't save \"/out/a.csv\": No space left on "
            "device (os error 28). " +
                c.sentence);
        // Refused text stays bare whatever the digests show.
        EXPECT_EQ(engine_error_text(EngineError::message(ErrorKind::Refused, "R."), c.originals),
                  "R.");
    }
}

// What the digests before and after a run, and the run's own per-file flags, show.
TEST(Integrity, VerifiedOnlyWhenEveryListedOriginalWasHashedAndAgrees) {
    // Builds a digest from its hex text, the number of files hashed, and the number of files
    // listed.
    const auto digest = [](const char* hex, std::uint64_t hashed, std::uint64_t listed) {
        return OriginalsDigest{hex, hashed, listed};
    };
    // `flagged` stands for what the run report says about a source changing. std::nullopt stands
    // for a report that could not be read.
    struct Case {
        const char* what;
        OriginalsDigest before;
        OriginalsDigest after;
        std::optional<bool> flagged;  // by the run report; nothing when it cannot be read
        bool verified;
        OriginalsState originals;
    } cases[] = {
        {"all hashed, agreeing", digest("a", 3, 3), digest("a", 3, 3), false, true,
         OriginalsState::Untouched},
        {"a source flagged by the run", digest("a", 3, 3), digest("a", 3, 3), true, true,
         OriginalsState::Changed},
        {"the report unreadable", digest("a", 3, 3), digest("a", 3, 3), std::nullopt, true,
         OriginalsState::Unconfirmed},
        {"digests differ", digest("a", 3, 3), digest("b", 3, 3), false, false,
         OriginalsState::Changed},
        {"one of three unreadable", digest("a", 2, 3), digest("a", 2, 3), false, false,
         OriginalsState::Unconfirmed},
        {"unreadable after the run", digest("a", 3, 3), digest("a", 2, 3), false, false,
         OriginalsState::Unconfirmed},
        {"the only one unreadable", digest("a", 0, 1), digest("a", 0, 1), false, false,
         OriginalsState::NoneHashed},
        {"none of two hashed, the report unreadable", digest("a", 0, 2), digest("a", 0, 2),
         std::nullopt, false, OriginalsState::NoneHashed},
        // What the digests or the run's own check show of a change still comes first.
        {"none hashed, then one", digest("a", 0, 1), digest("b", 1, 1), false, false,
         OriginalsState::Changed},
        {"none hashed, a source flagged by the run", digest("a", 0, 1), digest("a", 0, 1), true,
         false, OriginalsState::Changed},
        {"one more listed after", digest("a", 1, 1), digest("a", 2, 2), false, false,
         OriginalsState::Unconfirmed},
        {"nothing listed", digest("e", 0, 0), digest("e", 0, 0), false, false,
         OriginalsState::NotChecked},
    };
    // A run is verified only when both hex digests agree and every listed original was hashed on
    // both passes with the same count. A run with nothing listed is not verified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const IntegrityCheck check = integrity_check(c.before, c.after);
        EXPECT_EQ(check.verified, c.verified);
        // The count reported is the one from before the run. In "unreadable after the run" it is
        // 3, though only 2 were hashed after.
        EXPECT_EQ(check.files_hashed, c.before.files_hashed);
        // originals_state checks in this order. Changed comes first, from differing digests or a
        // flagged source. NoneHashed comes when zero were hashed, Unconfirmed for a partial hash
        // or an unreadable report, NotChecked when nothing was listed, and Untouched otherwise. So
        // a run that is verified but flagged is still Changed.
        EXPECT_EQ(originals_state(check, c.flagged), c.originals);
    }
    // report_flags_a_source is true when any entry has "source_modified" set to true. Entries that
    // are not objects are skipped.
    const auto flags = [](const std::string& files) {
        return report_flags_a_source(R"({"files": )" + files + "}");
    };
    // The number 3 in the array is skipped rather than making the report unreadable.
    EXPECT_EQ(flags(R"([{"source_modified": false}, 3])"), false);
    EXPECT_EQ(flags(R"([{"source_modified": false}, {"source_modified": true}])"), true);
    EXPECT_EQ(flags("[]"), false);
    // Truncated JSON, or a "files" that is not an array, gives std::nullopt instead of false.
    EXPECT_EQ(report_flags_a_source("{"), std::nullopt);
    EXPECT_EQ(report_flags_a_source(R"({"files": 1})"), std::nullopt);
}

TEST(Outcome, Serialisations) {
    RunOutcome outcome;
    outcome.report_json = "{\"a\":\"\x01\"}\n";
    outcome.export_dir = "/out/\xEF\xBF\xBD";
    outcome.exported_files = {{"a.csv", 12}, {"b\"c.pdf", 0}};
    // The fields are in this order: algorithm, before, after, verified, files_hashed. The
    // serialised text below shows it.
    outcome.integrity = {"SHA-256", "aa", "bb", false, 3};
    outcome.engine_version = "1.0.18";
    // The file name containing a quote comes out escaped, and the 0-byte file is still listed.
    EXPECT_EQ(
        outcome_json_compact(outcome),
        R"({"reportJson":"{\"a\":\"\u0001\"}\n","exportDir":"/out/)"
        "\xEF\xBF\xBD"
        R"(","exportedFiles":[{"name":"a.csv","bytes":12},{"name":"b\"c.pdf","bytes":0}],)"
        R"("integrity":{"algorithm":"SHA-256","before":"aa","after":"bb","verified":false,"files_hashed":3},)"
        R"("engineVersion":"1.0.18"})");
    // The pretty form indents by two spaces, prints an empty list as "[]" on one line, and ends
    // without a newline.
    outcome.exported_files.clear();
    EXPECT_EQ(outcome_json_pretty(outcome),
              "{\n"
              "  \"reportJson\": \"{\\\"a\\\":\\\"\\u0001\\\"}\\n\",\n"
              "  \"exportDir\": \"/out/\xEF\xBF\xBD\",\n"
              "  \"exportedFiles\": [],\n"
              "  \"integrity\": {\n"
              "    \"algorithm\": \"SHA-256\",\n"
              "    \"before\": \"aa\",\n"
              "    \"after\": \"bb\",\n"
              "    \"verified\": false,\n"
              "    \"files_hashed\": 3\n"
              "  },\n"
              "  \"engineVersion\": \"1.0.18\"\n"
              "}");
    // Only a string "version" in a well-formed document counts.
    EXPECT_EQ(report_engine_version("{\"version\": \"9\"}"), "9");
    // The last entry is 18 bytes: the 16-byte document, a NUL, then "x". Like the byte-order mark
    // and the truncated or non-string cases, it gives "unknown".
    const std::string not_versions[] = {"",
                                        "[]",
                                        "{\"version\": 1}",
                                        "{}",
                                        "{\"version\": \"9\"",
                                        "\xEF\xBB\xBF{\"version\": \"9\"}",
                                        std::string("{\"version\": \"9\"}\0x", 18)};
    for (const std::string& text : not_versions) {
        EXPECT_EQ(report_engine_version(text), "unknown") << text;
    }
}

// For a single file, the digest covers its path text followed by its bytes, so renaming a file
// also changes the digest.
TEST(Digest, OriginalsDigestCoversPathsAndBytes) {
    TempDir dir;
    qm::test::write_file(dir / "a.xml", "<a/>");
    const OriginalsDigest one = digest_originals(dir.path());
    EXPECT_EQ(one.files_hashed, 1u);
    // The expected value is built the same way here, the path string followed by the contents, for
    // one file.
    EXPECT_EQ(one.hex_digest, sha256_hex((dir / "a.xml").string() + "<a/>"));
    ASSERT_EQ(::mkfifo((dir / "b.xml").c_str(), 0600), 0);  // listed by name? no: a FIFO is skipped
    // A FIFO inside a folder is left out of both the hash and the count.
    EXPECT_EQ(digest_originals(dir.path()).files_hashed, 1u);
    ASSERT_EQ(::mkfifo((dir / "fifo.xml").c_str(), 0600), 0);
    // A FIFO named directly as the input yields 0 files instead of waiting for a writer.
    const OriginalsDigest fifo = digest_originals(dir / "fifo.xml");  // must not block
    EXPECT_EQ(fifo.files_hashed, 0u);
    // A missing path hashes nothing, so its digest is that of empty input.
    const OriginalsDigest none = digest_originals(dir / "missing");
    EXPECT_EQ(none.files_hashed, 0u);
    EXPECT_EQ(none.hex_digest, sha256_hex(std::string_view("")));
}

// Runs the built program with the version floor pointed at `floor_url` ("" makes no request).
struct Process {
    // The exit code: an expected value of 2, 4 or 5 is compared with it directly. in_child gives
    // -1 when the child did not exit normally.
    int status;
    std::string out;
    std::string err;
};
// The arguments are pasted into the shell command as they are, so callers quote every path with
// q(). Both output files live in `dir`, and each call replaces the previous call's text.
Process run_program(const TempDir& dir, const std::string& args,
                    const std::string& floor_url = "") {
    const auto out = dir / "stdout.txt";
    const auto err = dir / "stderr.txt";
    // The floor URL variable is set for this one command only, not in the test process.
    const std::string command = "QUILLMARK_FLOOR_MANIFEST_URL=" + qm::test::shell_quote(floor_url) +
                                " " + qm::test::shell_quote(QM_BINARY) + " " + args + " >" +
                                qm::test::shell_quote(out.string()) + " 2>" +
                                qm::test::shell_quote(err.string());
    // The two streams are read back from their files after the command has ended.
    const auto result = qm::test::run_command(command);
    return {result.status, qm::test::read_file(out), qm::test::read_file(err)};
}

// Quotes a path for the shell command that run_program builds.
std::string q(const fs::path& path) { return qm::test::shell_quote(path.string()); }

// A required value that is missing gives exit code 2, the usage line on the error stream and
// nothing on standard output. An "--input" at the very end counts as missing, because scanning
// leaves it unset.
TEST(CommandLine, UsageAndRefusals) {
    TempDir dir;
    const std::string usage =
        "usage: quillmark --wrenfold-run --input <path> --report <path> "
        "--export-dir <path> [--mask-sensitive]\n";
    // Both argument sets lack at least one required value.
    for (const std::string& args :
         {std::string("--wrenfold-run"),
          std::string("--wrenfold-run --report r --export-dir e --input")}) {
        const auto p = run_program(dir, args);
        EXPECT_EQ(p.status, 2) << args;
        EXPECT_EQ(p.err, usage);
        EXPECT_EQ(p.out, "");
    }

    // An input that does not exist finds no forms. That gives exit code 4, and the export folder
    // is never created.
    const auto empty =
        run_program(dir, "--wrenfold-run --input " + q(dir / "missing") + " --report " +
                             q(dir / "r.json") + " --export-dir " + q(dir / "out"));
    // Exit code 4 is the refusal for finding no forms.
    EXPECT_EQ(empty.status, 4);
    EXPECT_EQ(empty.err,
              "REFUSED: no InfoPath forms (.xml or .xsn) were found at the input path. Nothing has "
              "been written. Check that the folder is the right one and is mounted.\n");
    EXPECT_FALSE(fs::exists(dir / "out"));

    // The local server serves a manifest whose minimum is 1.0.19. The expected refusal shows that
    // this build's kVersion is below that minimum.
    test::LoopbackServer server([](int fd, const std::string&) {
        test::LoopbackServer::respond(
            fd, 200, R"({"products": {"quillmark": {"minimum_supported": "1.0.19"}}})");
    });
    const auto refused = run_program(dir,
                                     "--wrenfold-run --input " + q(dir / "missing") + " --report " +
                                         q(dir / "r.json") + " --export-dir " + q(dir / "out"),
                                     server.url("/downloads/versions.json"));
    // The version floor refusal (5) is reported even though the input is also missing, so the
    // floor is decided before the input is looked at.
    EXPECT_EQ(refused.status, 5);  // a refusal wins over an empty input
    EXPECT_TRUE(refused.err.starts_with("REFUSED: This copy of Quillmark is version " +
                                        std::string(qm::kVersion) +
                                        ", and versions before 1.0.19 had a problem"));
    EXPECT_TRUE(refused.err.ends_with("/get/quillmark\n"));
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// The export folder lies below the input folder. The run ends with exit code 1 and the engine's
// wording, having written nothing.
TEST(CommandLine, ExportInsideTheOriginalsIsRefusedAndLeavesNothing) {
    TempDir dir;
    fs::create_directories(dir / "in");
    qm::test::write_file(dir / "in" / "a.xml", "<a>1</a>");
    const auto p =
        run_program(dir, "--wrenfold-run --input " + q(dir / "in") + " --report " +
                             q(dir / "r.json") + " --export-dir " + q(dir / "in" / "new" / "out"));
    // Exit code 1 stands for an error, as opposed to the refusal codes 2, 4 and 5.
    EXPECT_EQ(p.status, 1);
    EXPECT_TRUE(p.err.starts_with(
        "error: Sorry \xE2\x80\x94 I can't open this one yet, and don't worry, I haven't touched "
        "your original. refusing to write exports inside the originals folder: export directory "));
    // "new" did not exist before the run, so its absence shows that even the created parent folder
    // is removed.
    EXPECT_FALSE(fs::exists(dir / "in" / "new"));  // the folders made for the run are taken back
    EXPECT_FALSE(fs::exists(dir / "r.json"));
}

// A run over the sample forms succeeds silently. The report file holds the outcome as compact
// JSON, with the engine report embedded as a string.
TEST(CommandLine, SampleFormsRunToTheReportFile) {
    TempDir dir;
    const auto p =
        run_program(dir, "--wrenfold-run --input " + q(qm::test::kSampleForms) + " --report " +
                             q(dir / "r.json") + " --export-dir " + q(dir / "out"));
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, "");
    // Reads back the outcome that the run wrote to its report file.
    const std::string text = qm::test::read_file(dir / "r.json");
    // The compact outcome is written with no final newline.
    EXPECT_NE(text.back(), '\n');
    const auto outcome = nlohmann::json::parse(text);
    EXPECT_EQ(outcome["engineVersion"], std::string(qm::kVersion));
    EXPECT_EQ(outcome["integrity"]["verified"], true);
    EXPECT_EQ(outcome["integrity"]["files_hashed"], 5);
    const auto report = nlohmann::json::parse(outcome["reportJson"].get<std::string>());
    EXPECT_EQ(report["files"].size(), 5u);
    // The receipt is written, and the in-progress marker is gone once the run has finished.
    EXPECT_TRUE(fs::exists(dir / "out" / "recovery-receipt.json"));
    EXPECT_FALSE(fs::exists(dir / "out" / "RUN-INCOMPLETE"));

    // The report file cannot be written: the export is there, the exit code says the run failed.
    const auto unwritable = run_program(
        dir, "--wrenfold-run --input " + q(qm::test::kSampleForms) + " --report " +
                 q(dir / "no-such-folder" / "r.json") + " --export-dir " + q(dir / "out2"));
    // The exports are written, but because the report could not be, the exit code is 1.
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_TRUE(unwritable.err.starts_with(
        "error: the run report could not be written to " +
        (dir / "no-such-folder" / "r.json").string() +
        " (No such file or directory (os error 2)). Treat the run as failed."));
    EXPECT_TRUE(fs::exists(dir / "out2" / "recovery-report.json"));
}

// Every .xsn and .xml file below the real-data folder appears in the report, none has failed, and
// each one was hashed.
TEST(CommandLine, RealFormsRunToExitZeroWithEverySourceReported) {
    QM_REQUIRE_REAL_DATA(real);
    TempDir dir;
    const auto p = run_program(dir, "--wrenfold-run --input " + q(real) + " --report " +
                                        q(dir / "r.json") + " --export-dir " + q(dir / "out"));
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, "");
    const auto outcome = nlohmann::json::parse(qm::test::read_file(dir / "r.json"));
    const auto report = nlohmann::json::parse(outcome["reportJson"].get<std::string>());
    // The file listing independently counts what the report should contain.
    const auto listed = qm::test::files_below(real, {".xsn", ".xml"});
    ASSERT_EQ(report["files"].size(), listed.size());
    for (const auto& entry : report["files"])
        EXPECT_NE(entry["status"], "failed") << entry["source_path"];
    EXPECT_EQ(outcome["integrity"]["files_hashed"], listed.size());
    EXPECT_EQ(outcome["integrity"]["verified"], true);
}

// Running twice into the same export folder makes the engine pick a numbered name for its second
// report. The outcome is then read from that second report.
TEST(CommandLine, SecondRunReadsItsOwnReport) {
    TempDir dir;
    fs::create_directories(dir / "in");
    qm::test::write_file(dir / "in" / "good.xml",
                         "<?mso-infoPathSolution name=\"x\"?><r><a>1</a></r>");
    const std::string args = "--wrenfold-run --input " + q(dir / "in") + " --report " +
                             q(dir / "r.json") + " --export-dir " + q(dir / "out");
    // The first run, with one good form, must succeed so that its report occupies the plain name.
    ASSERT_EQ(run_program(dir, args).status, 0);
    // Now a source that fails; the earlier "recovery-report.json" still stands in the folder.
    qm::test::write_file(dir / "in" / "bad.xml", "<r><a>1</b></r>");
    // The second run has one good form and one with mismatched tags.
    const auto p = run_program(dir, args);
    EXPECT_EQ(p.status, 6) << p.err;
    EXPECT_TRUE(p.err.starts_with("PARTIAL: 1 of 2 form(s) could not be recovered")) << p.err;
    // "(2)" is the first free numbered name beside the existing report.
    EXPECT_TRUE(fs::exists(dir / "out" / "recovery-report (2).json"));
}

// One small form in "in" under `dir`; the run's arguments with the given report file and export
// folder.
std::string small_run(const TempDir& dir, const fs::path& report, const fs::path& export_dir) {
    // Creates the input folder on each call. Callers that loop reuse a fresh TempDir, so the form
    // is always the only file.
    fs::create_directories(dir / "in");
    // The run's arguments are returned as one string with every path quoted.
    qm::test::write_file(dir / "in" / "form.xml", "<r><a>1</a></r>");
    return "--wrenfold-run --input " + q(dir / "in") + " --report " + q(report) + " --export-dir " +
           q(export_dir);
}

// A manifest that only blocks through a doubtful reading never stops an export.
TEST(CommandLine, DoubtfulManifestsDoNotBlock) {
    // The minimum "9.0" is above this build's version, so a plain reading of this manifest refuses
    // the run with exit code 5.
    const std::string blocking = R"({"products": {"quillmark": {"minimum_supported": "9.0"}}})";
    // Each body is served once by its own server, and `status` is the exit code expected for it.
    struct Case {
        const char* what;
        std::string body;
        int status;
    } cases[] = {
        {"plain (the control)", blocking, 5},
        {"bytes after a NUL", blocking + std::string("\0trailing", 9), 0},
        {"a byte-order mark", "\xEF\xBB\xBF" + blocking, 0},
        {"a product that is a number, repeated as an object",
         R"({"products": {"quillmark": 5, "quillmark": {"minimum_supported": "9.0"}}})", 0},
    };
    // Trailing bytes after a NUL, a leading byte-order mark, and a key repeated with a non-object
    // first value are all readings in doubt. With each of them the run goes ahead with exit code
    // 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        test::LoopbackServer server(
            [&](int fd, const std::string&) { test::LoopbackServer::respond(fd, 200, c.body); });
        const auto p = run_program(dir, small_run(dir, dir / "r.json", dir / "out"),
                                   server.url("/versions.json"));
        // The program's exit code must match the one expected for this body.
        EXPECT_EQ(p.status, c.status) << p.err;
        // Exactly one request is made whether or not the manifest blocks, so a doubtful body is
        // fetched once, not retried.
        EXPECT_EQ(server.requests(), 1);
        // A report file exists only when the run went ahead.
        EXPECT_EQ(fs::exists(dir / "r.json"), c.status == 0);
        if (c.status == 0) {
            EXPECT_EQ(p.err, "");
        }
    }
}

// The report file never replaces a file that this run published (the receipt has hashed it),
// whatever path leads to it.
TEST(CommandLine, ReportFileIsNeverOneOfTheRunsExports) {
    // The two report paths are the engine's own report name and a link to the CSV that the run
    // creates. Each is refused after the exports are published, and the exports stay intact.
    TempDir dir;
    const fs::path out = dir / "out";
    // The link points at "out/form.csv", which only the run itself creates.
    fs::create_symlink(out / "form.csv",
                       dir / "link.json");  // dangling until the run writes the CSV
    // remove_all at the start of each pass clears the previous pass's exports, so every pass
    // creates form.csv afresh.
    for (const fs::path& report : {out / "recovery-report.json", dir / "link.json"}) {
        SCOPED_TRACE(report.string());
        fs::remove_all(out);
        const auto p = run_program(dir, small_run(dir, report, out));
        EXPECT_EQ(p.status, 1);
        // report_write_error returns the text without its final newline, which the program adds
        // when it writes the line.
        EXPECT_EQ(p.err, report_write_error(report, "the file is one of this run's exports",
                                            OriginalsState::Untouched) +
                             "\n");
        EXPECT_TRUE(p.err.starts_with(
            "error: the run report could not be written to " + report.string() +
            " (the file is one of this run's exports). Treat the run as failed."));
        // Every output of the source still has the digest that the receipt gives it, and the
        // run's own report is still the engine's.
        const auto receipt =
            nlohmann::json::parse(qm::test::read_file(out / "recovery-receipt.json"));
        ASSERT_EQ(receipt["sources"].size(), 1u);
        const auto& outputs = receipt["sources"][0]["outputs"];
        EXPECT_FALSE(outputs.empty());
        for (const auto& output : outputs) {
            // Each output is located by the receipt's relative path, and its current bytes are
            // hashed against the receipt's digest.
            const fs::path path = out / output["path"].get<std::string>();
            EXPECT_EQ(sha256_hex(qm::test::read_file(path)), output["sha256"]) << path;
        }
        // "r.a" is the path of the one field, followed by its value on the next line.
        EXPECT_EQ(qm::test::read_file(out / "form.csv"), "r.a\n1\n");
        const auto engine_report =
            nlohmann::json::parse(qm::test::read_file(out / "recovery-report.json"));
        EXPECT_TRUE(engine_report.contains("files"));
        // The engine's report has "files" but no "reportJson", so the outcome did not replace it.
        EXPECT_FALSE(engine_report.contains("reportJson"));
    }
}

// A report file that is one of the forms being recovered is refused before anything is read or
// written, however the path leads to it; any other existing file is replaced by the outcome.
TEST(CommandLine, AReportFileThatIsOneOfTheFormsIsRefused) {
    // The report path is refused when it is a listed form however it is reached: directly, through
    // a symbolic link, through a hard link, through a dotted path, or when --input names the form
    // itself or reaches it through a link. So forms are matched by file identity, not only by path
    // text.
    const std::string form = "<r><a>1</a></r>";
    struct Case {
        const char* what;
        const char* input;   // below the test's folder
        const char* report;  // below the test's folder
        int status;
    } cases[] = {
        {"the form itself", "in", "in/form.xml", 2},
        {"a symbolic link to it", "in", "link.json", 2},
        {"a hard link to it", "in", "hard.json", 2},
        {"the form named by --input", "in/form.xml", "in/form.xml", 2},
        {"--input through a link, the report the form", "input-link.xml", "in/form.xml", 2},
        {"the form through a dotted path", "in", "in/./form.xml", 2},
        {"an existing file that is no form", "in", "old.json", 0},
        {"a file beside the form that is not listed", "in", "in/notes.txt", 0},
    };
    // Each case starts from a fresh folder with the same form, notes file, old file and links.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "in");
        qm::test::write_file(dir / "in" / "form.xml", form);
        qm::test::write_file(dir / "in" / "notes.txt", "mine");
        qm::test::write_file(dir / "old.json", "old");
        fs::create_symlink(dir / "in" / "form.xml", dir / "link.json");
        fs::create_symlink(dir / "in" / "form.xml", dir / "input-link.xml");
        // A hard link gives the form a second name outside the input folder, sharing the form's
        // file identity.
        fs::create_hard_link(dir / "in" / "form.xml", dir / "hard.json");
        // Every report path in the table is relative to the test's folder.
        const fs::path report = dir / c.report;
        const auto p =
            run_program(dir, "--wrenfold-run --input " + q(dir / c.input) + " --report " +
                                 q(report) + " --export-dir " + q(dir / "out"));
        EXPECT_EQ(p.status, c.status) << p.err;
        EXPECT_EQ(p.out, "");
        // The form's bytes must be unchanged in every case, whether the run was refused or went
        // ahead.
        EXPECT_EQ(qm::test::read_file(dir / "in" / "form.xml"), form);
        // A refusal happens before the export folder is made. Otherwise the existing non-form file
        // is replaced by a verified outcome.
        if (c.status == 2) {
            EXPECT_EQ(p.err, "REFUSED: the report file " + report.string() +
                                 " is one of the forms being recovered, and writing the report "
                                 "would replace it. Nothing has been written.\n");
            EXPECT_FALSE(fs::exists(dir / "out"));
        } else {
            EXPECT_EQ(p.err, "");
            const auto outcome = nlohmann::json::parse(qm::test::read_file(report));
            EXPECT_EQ(outcome["integrity"]["verified"], true);
        }
    }
}

// A mistyped or unknown argument stops the run before anything is read or written; the exact
// switch still masks.
TEST(CommandLine, AnArgumentThatIsNoSwitchIsRefused) {
    // The form's value lets the test see whether masking was applied.
    const std::string form = "<r><Surname>Quillfeather</Surname></r>";
    const std::string usage =
        "usage: quillmark --wrenfold-run --input <path> --report <path> "
        "--export-dir <path> [--mask-sensitive]";
    // Every run uses the same input, report and export paths, with `extra` appended as they are.
    const auto run_with = [&](const TempDir& dir, const std::string& extra) {
        fs::create_directories(dir / "in");
        qm::test::write_file(dir / "in" / "form.xml", form);
        return run_program(dir, "--wrenfold-run --input " + q(dir / "in") + " --report " +
                                    q(dir / "r.json") + " --export-dir " + q(dir / "out") + " " +
                                    extra);
    };
    // "''" reaches the program through the shell as an empty argument, which is named as "" in the
    // message.
    for (const std::string mistyped :
         {"--mask-sensitve", "--mask", "--mask-sensitive=yes", "--Mask-Sensitive",
          "-mask-sensitive", "--input=elsewhere", "forms", "''"}) {
        SCOPED_TRACE(mistyped);
        TempDir dir;
        const auto p = run_with(dir, mistyped);
        EXPECT_EQ(p.status, 2);
        // Maps the shell's quotes to the empty name that the program receives.
        const std::string named = mistyped == "''" ? "" : mistyped;
        EXPECT_EQ(p.err, "unknown argument \"" + named + "\"; " + usage + "\n");
        EXPECT_EQ(p.out, "");
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_FALSE(fs::exists(dir / "r.json"));
    }

    // The exact switch is accepted, so the value is missing from the CSV and a mask marker stands
    // in its place.
    TempDir dir;
    const auto p = run_with(dir, "--mask-sensitive");
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string csv = qm::test::read_file(dir / "out" / "form.csv");
    EXPECT_EQ(csv.find("Quillfeather"), std::string::npos) << csv;
    EXPECT_NE(csv.find("[masked"), std::string::npos) << csv;
}

// A sample form cut short fails with a text that says so, through a whole run; the whole form is
// recovered.
TEST(CommandLine, AFormCutShortFails) {
    // after_tag is the end of "</my:ClaimNumber>", whose 17 characters the code adds. inside_tag
    // falls 5 characters into "<my:Surname>", which is inside that tag.
    const std::string whole = qm::test::read_file(qm::test::kSampleForm);
    // The error names the innermost element still open at the cut, and that element differs
    // between the two cut points.
    const std::size_t after_tag = whole.find("</my:ClaimNumber>") + 17;
    const std::size_t inside_tag = whole.find("<my:Surname>") + 5;
    struct Case {
        const char* what;
        std::size_t size;
        const char* open;  // the element the text names
    } cases[] = {
        {"cut after a closing tag", after_tag, "my:ExpenseClaim"},
        {"cut inside a tag", inside_tag, "my:Claimant"},
        {"whole", whole.size(), nullptr},
    };
    // Each case writes the form cut at its size.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        fs::create_directories(dir / "in");
        // substr keeps the first `size` bytes, and the error text gives that same number as the
        // byte where the XML ends.
        qm::test::write_file(dir / "in" / "claim.xml", whole.substr(0, c.size));
        const auto p = run_program(dir, "--wrenfold-run --input " + q(dir / "in") + " --report " +
                                            q(dir / "r.json") + " --export-dir " + q(dir / "out"));
        const auto outcome = nlohmann::json::parse(qm::test::read_file(dir / "r.json"));
        const auto report = nlohmann::json::parse(outcome["reportJson"].get<std::string>());
        ASSERT_EQ(report["files"].size(), 1u);
        const auto& file = report["files"][0];
        if (c.open == nullptr) {
            EXPECT_EQ(p.status, 0) << p.err;
            EXPECT_EQ(file["status"], "recovered");
            continue;
        }
        // Exit code 6 marks a run whose report lists failed forms, partial or total.
        EXPECT_EQ(p.status, 6);
        EXPECT_EQ(
            p.err,
            "FAILED: No form could be recovered (1 of 1 failed) \xE2\x80\x94 the report lists "
            "each one and why. Your originals are untouched.\n");
        EXPECT_EQ(file["status"], "failed");
        // The byte number in the text is the length of the truncated file.
        EXPECT_EQ(file["error"], "form-data XML ends at byte " + std::to_string(c.size) +
                                     " before element <" + c.open +
                                     "> is closed; the file looks cut short");
    }
}

// `body` in a child of this process, which returns its exit code and what it says on the error
// stream. When `changing` is not empty, a run appends a line to that original right after it has
// read it and before it hashes it again: an original that another program writes to during the
// run, the same way every time. `as_a_user`: files without read permission cannot be read, root
// or not.
Process in_child(const TempDir& dir, const std::function<int(std::string& err)>& body,
                 const fs::path& changing, bool as_a_user) {
    // The child's error text goes through this file, because the child's memory is gone when it
    // exits.
    const fs::path err_file = dir / "stderr.txt";
    // fork gives the body its own process, so the privilege drop, the hook and setenv never touch
    // the test process.
    const pid_t child = ::fork();
    // Only the child runs the body. It leaves through _exit, which skips the test framework's
    // teardown in the copied process.
    if (child == 0) {
        std::optional<qm::test::WithoutDacOverride> unprivileged;  // until the child ends
        // Exit code 99 marks that dropping the privilege failed, which no run returns.
        if (as_a_user && !unprivileged.emplace().active()) ::_exit(99);
        if (!changing.empty()) {
            // The hook fires for every source read but acts only on `changing`. It appends to that
            // file after each read of it.
            qm::detail::set_after_source_read([changing](const fs::path& source) {
                if (source != changing) return;
                const int fd = ::open(changing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                // Exit code 98 marks that the append could not be opened.
                if (fd < 0) ::_exit(98);
                (void)!::write(fd, "written during the run\n", 23);
                ::close(fd);
            });
        }
        // The body fills `err` with what the mode would print on the error stream.
        std::string err;
        const int status = body(err);
        // The text is written before _exit, because the parent reads it from this file.
        qm::test::write_file(err_file, err);
        ::_exit(status);
    }
    // waitpid blocks until the child ends, so the file is complete when it is read.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Standard output is never captured here, so `out` is always empty.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", qm::test::read_file(err_file)};
}

// The recovery-run mode with `args` (split at blanks) in a child, without the version floor's
// request.
Process run_mode_in_child(const TempDir& dir, const std::string& args, const fs::path& changing,
                          bool as_a_user = false) {
    // The arguments are split at whitespace, so every path passed in must be free of blanks.
    return in_child(
        dir,
        [&args](std::string& err) {
            ::setenv("QUILLMARK_FLOOR_MANIFEST_URL", "", 1);
            // The split words are passed as the argument vector, without the program name.
            std::vector<std::string> argv;
            std::istringstream words(args);
            for (std::string word; words >> word;) argv.push_back(word);
            // The mode runs in the child process rather than as a separate program.
            return run_recovery_mode(argv, err);
        },
        changing, as_a_user);
}

// Every ending of a command-line run, with the originals kept and with one of them written to
// while the run read it, and with no original that could be hashed: the words on the originals,
// the warning, the counts and the exit code.
TEST(CommandLine, EveryEndingSaysWhatTheDigestsShow) {
    // `cut` lacks the closing root tag, so it fails as cut short.
    const std::string form = "<r><a>1</a></r>";
    const std::string cut = "<r><a>1</a>";
    const std::string dash = "\xE2\x80\x94";
    // The warning for changed originals names the report file only when one was written.
    const auto warning = [](const std::optional<std::string>& report) {
        return "warning: the originals changed while this run read them, so it cannot show that "
               "they were left unchanged" +
               (report
                    ? "; the digests taken before and after are in the report file " + *report + "."
                    : std::string(".")) +
               "\n";
    };
    // Where a report file was written, both the warning and the closing words point to it.
    const auto unhashed_warning = [](const std::optional<std::string>& report) {
        // The "no original could be hashed" warning likewise names the report file only when one
        // was written.
        return "warning: no original could be hashed in this run, so it cannot show that they "
               "were left unchanged" +
               (report ? "; the report file " + *report + " says why." : std::string(".")) + "\n";
    };
    // The closing sentence on the originals for runs with nothing hashed. "(the report says why)"
    // appears only when a report was written.
    const auto unhashed = [](bool report_written) {
        return std::string("No original could be hashed in this run") +
               (report_written ? " (the report says why)" : "") +
               ", so it cannot show that they are unchanged; Quillmark opened them read-only and "
               "wrote nothing to them.";
    };
    // The endings of a run whose report file cannot be written and of one whose engine fails.
    const auto report_unwritten = [](const fs::path& dir, const std::string& originals) {
        // The report goes into a folder that was never created, which gives ENOENT.
        return "error: the run report could not be written to " +
               (dir / "gone" / "r.json").string() +
               " (No such file or directory (os error 2)). Treat the run as failed. Files this run "
               "wrote are in the export folder, but without the report they cannot be told apart "
               "from files that were already there \xE2\x80\x94 run it again with a report "
               "location you can write to. " +
               originals + "\n";
    };
    // The engine refuses to overwrite a file, and every name from the plain one through "(1000)"
    // is taken.
    const auto save_failed = [&](const fs::path& dir, const std::string& originals) {
        return "error: Sorry " + dash + " Quillmark couldn't save \"" +
               (dir / "out" / "archive-manifest.csv").string() +
               "\": every name up to (1000) is already taken in this folder; nothing was "
               "overwritten. " +
               originals + "\n";
    };
    // ReportFolderMissing points the report into a folder that does not exist. NamesTaken fills
    // the export folder so the manifest cannot be saved.
    enum class Setup { None, ReportFolderMissing, NamesTaken, FolderLocked };
    // `status` is the expected exit code. `report_written` tells whether the outcome file exists
    // afterwards.
    struct Case {
        const char* what;
        std::vector<const char*> forms;  // besides notes.xml, which is no form
        Setup setup;
        int status;
        bool report_written;
        // What follows the warning, given the words on the originals.
        std::function<std::string(const fs::path& dir, const std::string& originals)> ending;
        // The forms cannot be read and notes.xml is left out: not one original can be hashed.
        bool unreadable = false;
    } cases[] = {
        {"every form recovered",
         {"form.xml"},
         Setup::None,
         0,
         true,
         [](const fs::path&, const std::string&) { return std::string(); }},
        {"some forms failed",
         {"cut.xml", "form.xml"},
         Setup::None,
         6,
         true,
         [&](const fs::path&, const std::string& originals) {
             return "PARTIAL: 1 of 2 form(s) could not be recovered " + dash +
                    " the report lists each one and why. The other 1 were recovered and written. "
                    "1 other file(s) were not InfoPath forms. " +
                    originals + "\n";
         }},
        {"no form recovered",
         {"cut.xml"},
         Setup::None,
         6,
         true,
         [&](const fs::path&, const std::string& originals) {
             return "FAILED: No form could be recovered (1 of 1 failed) " + dash +
                    " the report lists each one and why. 1 other file(s) were not InfoPath "
                    "forms. " +
                    originals + "\n";
         }},
        {"the report file cannot be written",
         {"form.xml"},
         Setup::ReportFolderMissing,
         1,
         false,
         report_unwritten},
        {"the engine fails after hashing", {"form.xml"}, Setup::NamesTaken, 1, false, save_failed},
        {"the only form unreadable",
         {"form.xml"},
         Setup::None,
         6,
         true,
         [&](const fs::path&, const std::string& originals) {
             return "FAILED: No form could be recovered (1 of 1 failed) " + dash +
                    " the report lists each one and why. " + originals + "\n";
         },
         true},
        {"the only form unreadable, the report file cannot be written",
         {"form.xml"},
         Setup::ReportFolderMissing,
         1,
         false,
         report_unwritten,
         true},
        {"the only form unreadable, the engine fails",
         {"form.xml"},
         Setup::NamesTaken,
         1,
         false,
         save_failed,
         true},
    };
    // Each case runs once as it is, and once with notes.xml appended to during the run.
    for (const bool changed : {false, true}) {
        for (const auto& c : cases) {
            if (changed && c.unreadable) continue;  // nothing of it is read to be written to
            SCOPED_TRACE(std::string(c.what) + (changed ? ", an original changed" : ""));
            // Each pass gets its own folder, so files and permissions never carry over between
            // passes.
            TempDir dir;
            fs::create_directories(dir / "in");
            for (const char* name : c.forms) {
                qm::test::write_file(dir / "in" / name,
                                     name == std::string("cut.xml") ? cut : form);
                // With no permissions the forms cannot be read, and as_a_user makes that hold even
                // for root.
                if (c.unreadable) fs::permissions(dir / "in" / name, fs::perms::none);
            }
            // notes.xml is not a form, but it is listed and hashed, which makes files_hashed one
            // more than the number of forms.
            if (!c.unreadable) qm::test::write_file(dir / "in" / "notes.xml", "not a form\n");
            // Only ReportFolderMissing moves the report into a missing folder.
            const fs::path report =
                c.setup == Setup::ReportFolderMissing ? dir / "gone" / "r.json" : dir / "r.json";
            // The plain name plus "(2)" through "(1000)" makes 1000 taken names.
            if (c.setup == Setup::NamesTaken) {
                fs::create_directories(dir / "out");
                qm::test::write_file(dir / "out" / "archive-manifest.csv", "");
                // These numbered names are the candidates after the plain one.
                for (int n = 2; n <= 1000; ++n) {
                    qm::test::write_file(
                        dir / "out" / ("archive-manifest (" + std::to_string(n) + ").csv"), "");
                }
            }
            // Appending to notes.xml during the run changes an original without failing any form.
            const auto p =
                run_mode_in_child(dir,
                                  "--wrenfold-run --input " + (dir / "in").string() + " --report " +
                                      report.string() + " --export-dir " + (dir / "out").string(),
                                  changed ? dir / "in" / "notes.xml" : fs::path(),
                                  /*as_a_user=*/c.unreadable);
            // The exit code must be the case's, whether or not an original changed.
            EXPECT_EQ(p.status, c.status);
            const std::optional<std::string> written =
                c.report_written ? std::optional(report.string()) : std::nullopt;
            // When nothing could be hashed, the warning and the closing sentence speak of hashing
            // rather than of change.
            if (c.unreadable) {
                EXPECT_EQ(p.err, unhashed_warning(written) +
                                     c.ending(dir.path(), unhashed(c.report_written)));
            } else {
                // A change found during the run turns the closing sentence from untouched to
                // changed.
                const std::string originals = originals_sentence(
                    changed ? OriginalsState::Changed : OriginalsState::Untouched);
                EXPECT_EQ(p.err,
                          (changed ? warning(written) : "") + c.ending(dir.path(), originals));
            }
            // The outcome's integrity block is checked only when a report exists.
            if (c.report_written) {
                const auto outcome = nlohmann::json::parse(qm::test::read_file(report));
                // The run is verified only when no original changed and every listed original was
                // hashed.
                EXPECT_EQ(outcome["integrity"]["verified"], !changed && !c.unreadable);
                // `unreadable` cases hash nothing. Otherwise the count is the forms plus
                // notes.xml.
                EXPECT_EQ(outcome["integrity"]["files_hashed"],
                          c.unreadable ? 0 : c.forms.size() + 1);
                // The failed form's error is the reason that the warning points to.
                if (c.unreadable) {  // the why that the warning points to
                    const auto run_report =
                        nlohmann::json::parse(outcome["reportJson"].get<std::string>());
                    EXPECT_EQ(
                        run_report["files"][0]["error"],
                        (dir / "in" / "form.xml").string() + ": Permission denied (os error 13)");
                }
            }
        }
    }
}

// A folder that cannot be listed is no empty input: the listing's error, exit code 1, and nothing
// written. So is an input that is neither file nor folder; an input that is not there finds none.
TEST(CommandLine, AListingThatFailsIsSaidAsSuch) {
    // The input holds one readable form beside a folder that will be locked.
    TempDir dir;
    fs::create_directories(dir / "in" / "locked");
    qm::test::write_file(dir / "in" / "form.xml", "<r><a>1</a></r>");
    qm::test::write_file(dir / "in" / "locked" / "inside.xml", "<r><a>1</a></r>");
    // Once locked, the subfolder cannot be listed by an unprivileged process.
    fs::permissions(dir / "in" / "locked", fs::perms::none);
    // A FIFO given as the input is neither a file nor a folder.
    ASSERT_EQ(::mkfifo((dir / "pipe.xml").c_str(), 0600), 0);
    const auto args = [&](const fs::path& input) {
        return "--wrenfold-run --input " + input.string() + " --report " +
               (dir / "r.json").string() + " --export-dir " + (dir / "out").string();
    };
    // The listing error ends the run with exit code 1, distinct from exit code 4 for no forms
    // found.
    const auto locked = run_mode_in_child(dir, args(dir / "in"), {}, /*as_a_user=*/true);
    // Permissions are restored right away, so the folder can be removed when the test ends.
    fs::permissions(dir / "in" / "locked", fs::perms::owner_all);
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.err,
              "error: the input could not be listed: " + (dir / "in" / "locked").string() +
                  ": Permission denied (os error 13). No form was read, and nothing "
                  "has been written.\n");
    // The FIFO input needs no privilege drop, because its type alone is refused.
    const auto pipe = run_mode_in_child(dir, args(dir / "pipe.xml"), {});
    EXPECT_EQ(pipe.status, 1);
    EXPECT_EQ(pipe.err, "error: the input could not be listed: " + (dir / "pipe.xml").string() +
                            " is neither a file nor a directory. No form was read, and nothing "
                            "has been written.\n");
    // A missing input is not a listing error. It finds no forms and gives 4.
    EXPECT_EQ(run_mode_in_child(dir, args(dir / "missing"), {}).status, 4);
    // None of the three runs created the export folder or the report file.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "r.json"));

    // The window's road: the engine's listing error, with no digest behind it.
    fs::permissions(dir / "in" / "locked", fs::perms::none);
    // perform_run is called directly, without the command line. Its error carries the engine's
    // listing text and the NotChecked sentence.
    const auto preview = in_child(
        dir,
        [&dir](std::string& err) {
            // The run's result is mapped to exit code 0 or 1, with the error text in `err`.
            const auto outcome = perform_run(dir / "in", dir / "out", false, false);
            err = outcome ? "" : outcome.error();
            return outcome ? 0 : 1;
        },
        {}, /*as_a_user=*/true);
    // Permissions are restored again before the folder is removed.
    fs::permissions(dir / "in" / "locked", fs::perms::owner_all);
    EXPECT_EQ(preview.status, 1);
    // "couldn't be read" shows that the listing failure came back as a read error.
    EXPECT_EQ(preview.err, "Sorry \xE2\x80\x94 I can't open this one yet. " +
                               (dir / "in" / "locked").string() +
                               " couldn't be read (Permission denied (os error 13)). Quillmark "
                               "opened your originals read-only and wrote nothing to them.");
}

// A form that cannot be read: the run cannot show the originals unchanged, and nothing says they
// are untouched, neither the error stream nor the outcome.
TEST(CommandLine, AnUnreadableFormIsNeverCalledUntouched) {
    // Each pass locks b.xml, alone or between two readable forms.
    for (const bool only : {false, true}) {
        SCOPED_TRACE(only ? "the only form" : "one of three");
        TempDir dir;
        fs::create_directories(dir / "in");
        // With a.xml and c.xml present, two of the three forms can be hashed.
        if (!only) {
            qm::test::write_file(dir / "in" / "a.xml", "<r><a>1</a></r>");
            qm::test::write_file(dir / "in" / "c.xml", "<r><c>1</c></r>");
        }
        qm::test::write_file(dir / "in" / "b.xml", "<r><b>1</b></r>");
        // b.xml is still listed, but it cannot be read.
        fs::permissions(dir / "in" / "b.xml", fs::perms::none);
        // The run needs the privilege drop, so that b.xml stays unreadable even for root.
        const auto p = run_mode_in_child(dir,
                                         "--wrenfold-run --input " + (dir / "in").string() +
                                             " --report " + (dir / "r.json").string() +
                                             " --export-dir " + (dir / "out").string(),
                                         {}, /*as_a_user=*/true);
        // The unreadable form fails in the report, which gives 6.
        EXPECT_EQ(p.status, 6);
        EXPECT_TRUE(p.err.starts_with(
            only ? "warning: no original could be hashed in this run, so it cannot show that they "
                   "were left unchanged; the report file " +
                       (dir / "r.json").string() + " says why.\n"
                 : "warning: this run could not check every original before and after it, so it "
                   "cannot show that they were left unchanged; the digests taken before and after "
                   "are in the report file " +
                       (dir / "r.json").string() + ".\n"))
            << p.err;
        // Neither the warning nor the closing words may call the originals untouched.
        EXPECT_EQ(p.err.find("untouched"), std::string::npos) << p.err;
        const std::string outcome_text = qm::test::read_file(dir / "r.json");
        EXPECT_EQ(outcome_text.find("untouched"), std::string::npos);
        const auto outcome = nlohmann::json::parse(outcome_text);
        EXPECT_EQ(outcome["integrity"]["verified"], false);
        // Only b.xml is missing from the count: 0 when it is the only form, 2 when it is one of
        // three.
        EXPECT_EQ(outcome["integrity"]["files_hashed"], only ? 0 : 2);
    }
}

// The marker of an interrupted run that is also one of the forms (a hard link in the input) is
// never written to: the run is refused before anything is written.
TEST(CommandLine, AMarkerThatIsAnOriginalIsRefused) {
    // The input holds one small form, and the export folder already exists.
    TempDir dir;
    const fs::path out = dir / "out";
    const std::string args = small_run(dir, dir / "r.json", out);
    fs::create_directories(out);
    // The marker's text is checked afterwards to show it was not rewritten.
    const std::string marker = "QuillmarkEngine run in progress since unix 1\n";
    qm::test::write_file(out / "RUN-INCOMPLETE", marker);
    // The hard link makes the marker file also a listed form, marker.xml.
    fs::create_hard_link(out / "RUN-INCOMPLETE", dir / "in" / "marker.xml");
    const auto p = run_program(dir, args);
    // The run ends in an error, not a refusal code.
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err,
              "error: The file named \"RUN-INCOMPLETE\" in the export folder is one of the forms "
              "being recovered (the same file), and marking this run in it would change that "
              "form. Nothing was written. Choose another export folder.\n");
    // The linked form still holds the marker text as it was.
    EXPECT_EQ(qm::test::read_file(dir / "in" / "marker.xml"), marker);
    // The export folder holds only the marker, so nothing new was written there.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(dir / "r.json"));
}

// Every argument set that does not select a recovery run goes to the desktop. Without a display,
// the desktop fails with 101 and one line on the error stream.
TEST(CommandLine, DesktopWithoutADisplayEnds101) {
    TempDir dir;
    // Each argument set maps to desktop mode, as the Mode tests show.
    for (const std::string args : {"", "some/file.xml", "x.zip verify-pack", "--WRENFOLD-RUN"}) {
        const auto err = dir / "stderr.txt";
        const auto result =
            qm::test::run_command("env -u DISPLAY -u WAYLAND_DISPLAY " +
                                  qm::test::shell_quote(QM_BINARY) + " " + args + " 2>" + q(err));
        // 101 is the desktop's startup failure code, distinct from the recovery run's codes.
        EXPECT_EQ(result.status, 101) << args;
        EXPECT_EQ(qm::test::read_file(err),
                  "error while running the InfoPath wrenfold app: cannot open display: "
                  "neither DISPLAY nor WAYLAND_DISPLAY is set\n")
            << args;
    }
    // The line names the displays that were tried.
    struct Case {
        // `named` is the text that the error line names. When both displays are tried, the Wayland
        // one comes first, joined by "or". An empty WAYLAND_DISPLAY counts as unset.
        const char* env;
        const char* named;
    } cases[] = {
        {"DISPLAY=:4242 WAYLAND_DISPLAY=", ":4242"},
        {"-u DISPLAY WAYLAND_DISPLAY=qm-no-such-wayland", "qm-no-such-wayland"},
        {"DISPLAY=:4242 WAYLAND_DISPLAY=qm-no-such-wayland", "qm-no-such-wayland or :4242"},
    };
    // Each environment is set through env for the one command only.
    for (const auto& c : cases) {
        const auto err = dir / "stderr.txt";
        const auto result = qm::test::run_command(
            std::string("env ") + c.env + " " + qm::test::shell_quote(QM_BINARY) + " 2>" + q(err));
        EXPECT_EQ(result.status, 101) << c.env;
        EXPECT_EQ(
            qm::test::read_file(err),
            std::string("error while running the InfoPath wrenfold app: cannot open display: ") +
                c.named + "\n")
            << c.env;
    }
}

}  // namespace
}  // namespace qm::app

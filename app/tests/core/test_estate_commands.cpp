// The page's estate commands through the command handler, over export folders made by real runs:
// answers, error and start-failure texts, side files (replaced whole, and only where nothing or
// the check's own earlier result stands under their names) and the files a failed publication
// kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "core/estate_commands.hpp"
#include "core/ipc_call.hpp"
#include "core/pack_command.hpp"
#include "custody/pack.hpp"
#include "custody/verify_pack.hpp"
#include "search/search.hpp"
#include "support/custody_fixtures.hpp"
#include "support/estate_runs.hpp"
#include "support/private_namespaces.hpp"
#include "support/run_fixture.hpp"
#include "support/test_support.hpp"
#include "verify/continuity.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qm::test::block_publication;
using qm::test::read_file;
using qm::test::TempDir;
using qm::test::write_file;

// Every entry of `dir` and below, as sorted relative paths.
std::vector<std::string> tree(const fs::path& dir) {
    // Paths come back relative to `dir` and include folders as well as files, so a new empty
    // folder also changes the result. They are sorted because recursive_directory_iterator gives
    // no fixed order, and this lets two snapshots of a folder be compared with ==.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(e.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Names in `dir` that hold ".tmp-": temporary files left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& name : tree(dir)) {
        // The match is on a substring of the relative path, so a temporary file in any subfolder
        // counts as well. An empty result therefore means no publication left a temporary file
        // anywhere under `dir`.
        if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
}

// Each test gets a fresh TempDir with its own export runs made inside it. Tests that write side
// files or registers therefore cannot see each other's results.
class EstateCommands : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so `dir` already exists when
    // make_estate_runs creates the exports in it. The body points `env` at the fixture's own pool.
    // A test may later point it at another pool.
    EstateCommands() : runs(qm::test::make_estate_runs(dir.path())) { env.pool = &pool; }

    // Three things are checked on every command. The handler must take the command name. The call
    // must wait for the answer. The responder must be answered exactly once, so a command that
    // answers twice, or answers a start failure and then a result, fails the test here.
    Answer invoke(std::string_view command, const json& args) {
        test::Call call;
        EXPECT_TRUE(invoke_handler(command, args, env, call.responder())) << command;
        Answer answer = call.wait();
        EXPECT_EQ(*call.answers, 1);
        return answer;
    }
    // A successful answer's document: the JSON string the page receives, unwrapped.
    std::string document(std::string_view command, const json& args) {
        // The answer's body is a JSON string whose value is the document itself. On failure this
        // returns an empty string, and the caller's json::parse of it then throws, so the test
        // stops there instead of checking fields of nothing.
        const Answer answer = invoke(command, args);
        EXPECT_TRUE(answer.ok) << answer.body;
        if (!answer.ok) return {};
        return json::parse(answer.body).get<std::string>();
    }

    // `dir` is declared first, so it is built first and destroyed last: the runs and the pool are
    // gone before the folder is removed. `pool` comes before `env` because `env` holds a pointer
    // to it.
    TempDir dir;
    qm::test::EstateRuns runs;
    StackedThreadPool pool;
    IpcEnvironment env;
};

TEST_F(EstateCommands, ContinuityAnswersAndReplacesItsSideFiles) {
    const fs::path a = runs.export_a;
    const std::string first = document("verify_continuity", {{"exportDir", a.string()}});
    const json report = json::parse(first);
    // Asserting that the list is not empty keeps the loop below from passing without checking
    // anything.
    ASSERT_FALSE(report["files"].empty());
    for (const auto& f : report["files"]) EXPECT_EQ(f["verdict"], "unchanged") << f.dump();
    // The JSON side file holds the answer byte for byte. The text side file is only searched for
    // the verdict word.
    EXPECT_EQ(read_file(a / "continuity-verification.json"), first);
    const std::string text = read_file(a / "continuity-verification.txt");
    EXPECT_NE(text.find("unchanged"), std::string::npos) << text;

    // A second check after one output changed: the same two files, now holding the second result.
    const std::string output = report["files"][0]["path"];
    // Overwriting the first recorded output makes its hash differ from the receipt's. The second
    // check must then report it as "CHANGED", while the first check reported "unchanged".
    write_file(a / output, "altered");
    const std::string second = document("verify_continuity", {{"exportDir", a.string()}});
    EXPECT_NE(second.find("\"CHANGED\""), std::string::npos) << second;
    EXPECT_EQ(read_file(a / "continuity-verification.json"), second);
    EXPECT_NE(read_file(a / "continuity-verification.txt").find("CHANGED"), std::string::npos);
    // Any name that starts with the side files' stem is collected, not just the two expected
    // names. A numbered copy such as "continuity-verification (2).json" would therefore make the
    // list differ, which shows that the second result replaced the first in place.
    std::vector<std::string> side;
    for (const auto& name : tree(a)) {
        if (name.starts_with("continuity-verification")) side.push_back(name);
    }
    EXPECT_EQ(side, (std::vector<std::string>{"continuity-verification.json",
                                              "continuity-verification.txt"}));
    EXPECT_EQ(leftovers(a), std::vector<std::string>{});

    // The custody pack of the folder takes both along.
    const json pack = json::parse(document("create_custody_pack", {{"exportDir", a.string()}}));
    std::vector<std::string> entries;
    // The entry names carry an "artifacts/" prefix, so both side files have to be looked up under
    // that prefix.
    for (const auto& e : pack["entries"]) entries.push_back(e["name"]);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "artifacts/continuity-verification.json"),
              entries.end());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "artifacts/continuity-verification.txt"),
              entries.end());
}

TEST_F(EstateCommands, DeltaComparesAndWritesNothing) {
    const auto before_a = tree(runs.export_a);
    const auto before_b = tree(runs.export_b);
    // The two receipts come from the two fixture runs. The expected changes below cover all four
    // verdicts: modified, removed, new and unchanged.
    const json delta = json::parse(document(
        "verify_delta", {{"receiptA", (runs.export_a / "recovery-receipt.json").string()},
                         {"receiptB", (runs.export_b / "recovery-receipt.json").string()}}));
    std::map<std::string, std::string> changes;
    for (const auto& s : delta["sources"])
        changes[fs::path(s["source_path"].get<std::string>()).filename()] = s["change"];
    EXPECT_EQ(changes["beta.xml"], "modified");
    EXPECT_EQ(changes["delta.xml"], "removed");
    EXPECT_EQ(changes["epsilon.xml"], "new");
    EXPECT_EQ(changes["alpha.xml"], "unchanged");
    // Both folders are compared with the snapshots taken before the call, so the comparison must
    // not add any file, temporary or otherwise, to either export.
    EXPECT_EQ(tree(runs.export_a), before_a);
    EXPECT_EQ(tree(runs.export_b), before_b);
}

TEST_F(EstateCommands, SearchWritesIntoTheFirstFolderOnly) {
    // The list starts with export_b and names it twice. export_b is the first folder, so it is the
    // only one that receives side files.
    const json folders = {runs.export_b.string(), runs.export_a.string(), runs.export_b.string()};
    const auto before_a = tree(runs.export_a);
    const std::string answer =
        document("search_estate", {{"exportDirs", folders}, {"query", "  SMITH "}});
    const json found = json::parse(answer);
    EXPECT_EQ(found["query"], "  SMITH ");
    std::set<std::string> values;
    // A set is used, so duplicate values are collapsed. The test therefore fixes which values
    // match, not how many times export_b's records appear when it is listed twice.
    for (const auto& m : found["matches"]) values.insert(m["value"].get<std::string>());
    EXPECT_EQ(values, (std::set<std::string>{"John SMITH", "Ann Smithson", "Ann smithson"}));
    EXPECT_EQ(read_file(runs.export_b / "estate-search.json"), answer);
    EXPECT_TRUE(read_file(runs.export_b / "estate-search-methodology.txt")
                    .starts_with("Search methodology"));
    EXPECT_EQ(tree(runs.export_a), before_a);

    // No folders: the document all the same, and nothing written.
    const json empty =
        json::parse(document("search_estate", {{"exportDirs", json::array()}, {"query", "smith"}}));
    EXPECT_TRUE(empty["matches"].empty());
    EXPECT_EQ(empty["corpus"]["records_searched"], 0);
}

TEST_F(EstateCommands, ConsolidationPublishesTheRegisterAndAnswersWithIt) {
    const fs::path out = dir / "register";
    const std::string answer = document(
        "consolidate_estate", {{"outDir", out.string()},
                               {"exportDirs", {runs.export_a.string(), runs.export_b.string()}}});
    // The register is published as master-register.json in `outDir`, and the answer is that file's
    // exact content.
    EXPECT_EQ(read_file(out / "master-register.json"), answer);
    const json reg = json::parse(answer);
    EXPECT_EQ(reg["runs"].size(), 2u);
    const auto files = tree(out);
    EXPECT_NE(std::find(files.begin(), files.end(), "master-register-summary.txt"), files.end());
    // One CSV per solution: Contacts, Visits and the sample expense claim.
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string& f) { return f.ends_with("-merged.csv"); }),
              3)
        << json(files).dump();

    // Again into the same folder: nothing replaced, the second register under numbered names.
    const std::string again = document(
        "consolidate_estate", {{"outDir", out.string()}, {"exportDirs", {runs.export_b.string()}}});
    EXPECT_EQ(read_file(out / "master-register.json"), answer);
    EXPECT_EQ(read_file(out / "master-register (2).json"), again);
}

TEST_F(EstateCommands, CustodyPackBuiltAndVerified) {
    const fs::path a = runs.export_a;
    const std::string built = document("create_custody_pack", {{"exportDir", a.string()}});
    // Building a pack writes custody-pack.json, which equals the answer, along with the zip that
    // the answer names and a PDF.
    EXPECT_EQ(read_file(a / "custody-pack.json"), built);
    EXPECT_EQ(json::parse(built)["pack_zip"], "custody-pack.zip");
    ASSERT_TRUE(fs::is_regular_file(a / "custody-pack.pdf"));

    const fs::path zip = a / "custody-pack.zip";
    // Verifying a pack writes its text report beside the zip, named after the zip's stem with
    // "-verification.txt" added.
    const json good = json::parse(document("verify_custody_pack", {{"packZip", zip.string()}}));
    EXPECT_EQ(good["ok"], true);
    EXPECT_NE(read_file(a / "custody-pack-verification.txt").find("Result: OK"), std::string::npos);

    // A damaged pack still answers with its document, and the report says so.
    fs::copy_file(zip, dir / "report.final.zip");
    ASSERT_TRUE(qm::test::alter_packed_entry(dir / "report.final.zip", "sources\""));
    // A pack that fails its check is still a successful command. The document says ok is false,
    // and the report marks the altered entry "[MISMATCH]".
    const json bad = json::parse(
        document("verify_custody_pack", {{"packZip", (dir / "report.final.zip").string()}}));
    EXPECT_EQ(bad["ok"], false);
    EXPECT_NE(read_file(dir / "report.final-verification.txt").find("[MISMATCH]"),
              std::string::npos);
}

TEST_F(EstateCommands, ToolErrorsAnswerTheirTextAndWriteNothing) {
    // The empty folder has no receipt, so every tool given it fails while reading
    // "recovery-receipt.json" inside it.
    const fs::path empty = dir / "empty";
    fs::create_directories(empty);
    const std::string receipt = (empty / "recovery-receipt.json").string();
    const std::string missing = "No such file or directory (os error 2)";
    write_file(dir / "not-a-pack.zip", "PK but not really");
    // A plain file stands where a folder is expected. Both as an export folder and as a register
    // folder, this leads to the "Not a directory" error text.
    write_file(dir / "taken", "a file where the register's folder should go");
    struct Case {
        std::string command;
        json args;
        std::string text;
    } cases[] = {
        {"verify_continuity",
         {{"exportDir", empty.string()}},
         "Couldn't verify that export folder (could not read " + receipt + ": " + missing +
             "). Nothing has been changed."},
        {"verify_continuity",
         {{"exportDir", (dir / "taken").string()}},
         "Couldn't verify that export folder (could not read " +
             (dir / "taken" / "recovery-receipt.json").string() +
             ": Not a directory (os error 20)). Nothing has been changed."},
        {"verify_delta",
         {{"receiptA", receipt}, {"receiptB", (runs.export_b / "recovery-receipt.json").string()}},
         "Couldn't compare those two runs (could not read " + receipt + ": " + missing +
             "). Nothing has been changed."},
        {"search_estate",
         {{"exportDirs", {runs.export_a.string(), empty.string()}}, {"query", "x"}},
         "Couldn't index that recovered estate (could not read " + receipt + ": " + missing +
             "). Nothing has been changed."},
        {"consolidate_estate",
         {{"outDir", (dir / "out").string()}, {"exportDirs", {empty.string()}}},
         "Couldn't consolidate those runs (could not read/write " + receipt + ": " + missing +
             "). Nothing has been changed."},
        {"consolidate_estate",
         {{"outDir", (dir / "taken").string()}, {"exportDirs", {runs.export_a.string()}}},
         "Couldn't write the master register (could not read/write " + (dir / "taken").string() +
             ": Not a directory (os error 20)). Nothing has been changed."},
        {"create_custody_pack",
         {{"exportDir", empty.string()}},
         "Couldn't build a custody pack from that export folder (could not read/write " + receipt +
             ": " + missing + "). Nothing has been changed."},
        {"verify_custody_pack",
         {{"packZip", (dir / "not-a-pack.zip").string()}},
         "Couldn't read that custody pack (" + (dir / "not-a-pack.zip").string() +
             " is not a valid custody artefact: bad local header signature at "
             "byte 0). Nothing has been changed."},
    };
    // The tree is compared before and after every case, so no error may leave anything behind.
    // That includes not creating `dir / "out"` for the failed consolidation and not writing a
    // report for the bad pack.
    const auto before = tree(dir.path());
    for (const auto& c : cases) {
        // SCOPED_TRACE labels each failure with its command and arguments, because the same
        // command appears in several cases.
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(invoke(c.command, c.args), Answer::error(c.text));
    }
    EXPECT_EQ(tree(dir.path()), before);
}

TEST_F(EstateCommands, ArgumentsAndStartFailures) {
    struct Case {
        std::string command;
        json args;
        std::string text;
    } undecodable[] = {
        {"verify_continuity",
         {{"exportdir", "x"}},
         "Sorry \xE2\x80\x94 the command \"verify_continuity\" arrived without its "
         "\"exportDir\"; nothing was started."},
        {"verify_delta",
         {{"receiptA", "a"}, {"receiptB", 2}},
         "Sorry \xE2\x80\x94 the command \"verify_delta\" needs \"receiptB\" "
         "as a text; nothing was started."},
        {"search_estate",
         {{"exportDirs", "a"}, {"query", "q"}},
         "Sorry \xE2\x80\x94 the command \"search_estate\" needs \"exportDirs\" as "
         "a list of texts; nothing was started."},
        {"search_estate",
         {{"exportDirs", {"a"}}},
         "Sorry \xE2\x80\x94 the command \"search_estate\" arrived without "
         "its \"query\"; nothing was started."},
        {"consolidate_estate",
         {{"exportDirs", {"a"}}},
         "Sorry \xE2\x80\x94 the command \"consolidate_estate\" arrived without "
         "its \"outDir\"; nothing was started."},
        {"create_custody_pack",
         {{"exportDir", nullptr}},
         "Sorry \xE2\x80\x94 the command \"create_custody_pack\" needs \"exportDir\" "
         "as a text; nothing was started."},
        {"verify_custody_pack", json::array(),
         "Sorry \xE2\x80\x94 the command \"verify_custody_pack\" arrived without "
         "its details; nothing was started."},
    };
    for (const auto& c : undecodable) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(invoke(c.command, c.args), Answer::error(c.text));
    }

    // Paths exactly as sent: a folder list keeps its order and duplicates, the query its spaces.
    const std::string answer = document(
        "search_estate", {{"exportDirs", {runs.export_a.string() + "/", runs.export_a.string()}},
                          {"query", " \xC3\x9F "}});
    const json search = json::parse(answer);
    EXPECT_EQ(search["query"], " \xC3\x9F ");
    EXPECT_EQ(search["corpus"]["directories"],
              json({runs.export_a.string() + "/", runs.export_a.string()}));

    test::FailingPool failing;
    // A pool that cannot start threads replaces the fixture's pool. All the paths below ("x", "a",
    // "p.zip") do not exist, yet each answer is the start failure and not a read error. This shows
    // the work is handed to the pool before any file is opened.
    env.pool = &failing;
    const std::string why = "no thread could be started";
    const Case start_failures[] = {
        {"verify_continuity",
         {{"exportDir", "x"}},
         "Sorry \xE2\x80\x94 verification couldn't start (" + why + "). Nothing has been changed."},
        {"verify_delta",
         {{"receiptA", "a"}, {"receiptB", "b"}},
         "Sorry \xE2\x80\x94 the comparison couldn't start (" + why +
             "). Nothing has been changed."},
        {"search_estate",
         {{"exportDirs", {"a"}}, {"query", "q"}},
         "Sorry \xE2\x80\x94 the search couldn't start (" + why + "). Nothing has been changed."},
        {"consolidate_estate",
         {{"outDir", "o"}, {"exportDirs", {"a"}}},
         "Sorry \xE2\x80\x94 consolidation couldn't start (" + why +
             "). Nothing has been changed."},
        {"create_custody_pack",
         {{"exportDir", "x"}},
         "Sorry \xE2\x80\x94 the custody pack couldn't start (" + why +
             "). Nothing has been changed."},
        {"verify_custody_pack",
         {{"packZip", "p.zip"}},
         "Sorry \xE2\x80\x94 verification couldn't start (" + why + "). Nothing has been changed."},
    };
    for (const auto& c : start_failures) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(invoke(c.command, c.args), Answer::error(c.text));
    }
}

// What can stand under a side file's name.
enum class Planted { Nothing, OwnResult, SomeonesFile, Link, Folder };
// Both name tables are indexed with int() of their enum, so their entries must stay in the same
// order as the enumerators.
constexpr const char* kPlanted[] = {"nothing", "its own earlier result", "someone's file", "a link",
                                    "a folder"};
enum class Outcome { Passes, Fails, CannotWrite };
constexpr const char* kOutcome[] = {"passes", "fails", "cannot write"};

// What a tool said: its exit code (0 for a page command's answer, 1 for its error), what it
// printed or answered, and its warnings (the command line's standard error).
struct Said {
    // `exit` is the command line's exit code, or 0/1 for a page answer that succeeded or failed.
    // The tests below compare it to decide which branch of expectations applies.
    int exit = 0;
    std::string text;
    std::string warnings;
};

// Every tool that leaves side files (the command line's verify-pack, the page's pack check,
// continuity, search), in every outcome (a check that passes, one that fails or cannot read the
// pack, a side file that cannot be written) over everything that can stand under the side files'
// names: only nothing or the tool's own earlier result is replaced or removed; anything else
// (someone's file, a link, even to an earlier result, a folder) is left byte for byte, and the
// answer says so.
TEST(EstateSideFiles, ReplaceOrRemoveOnlyTheirOwnEarlierResult) {
    // One export is made, packed, and its zip copied twice into a separate `packs` folder. The
    // pack tools write their side files there, and continuity and search write theirs in the
    // export.
    TempDir dir;
    const fs::path ex = dir / "export";
    ASSERT_TRUE(qm::test::export_run(qm::test::kSampleForms, ex));
    const fs::path packs = dir / "packs";
    fs::create_directories(packs);
    ASSERT_TRUE(create_custody_pack_blocking(ex));
    fs::copy_file(ex / "custody-pack.zip", packs / "p.zip");
    fs::copy_file(ex / "custody-pack.zip", packs / "cut.zip");
    // The copy is cut to its first 100 bytes, so checking it fails because the pack cannot be
    // read. Its report would be named "cut-verification.txt".
    fs::resize_file(packs / "cut.zip", 100);
    const fs::path receipt = ex / "recovery-receipt.json";
    // The good receipt is kept so the failing continuity run can restore it. Otherwise every later
    // case would see the damaged receipt.
    const std::string good_receipt = read_file(receipt);
    // Link targets are created in their own folder, away from every tool's folder. A tool that
    // followed a link would change a file here, and the test checks these files afterwards.
    const fs::path victims = dir / "victims";
    fs::create_directories(victims);

    const auto from_answer = [](const EstateAnswer& answer) {
        // A value becomes a zero exit with the document as its text. An error becomes exit 1 with
        // the error text. Page answers have no warnings.
        return answer ? Said{0, *answer, ""} : Said{1, answer.error(), ""};
    };
    const auto cli = [](const fs::path& pack) {
        Said said;
        // The command line receives its arguments as a vector. Its two sinks add to the text and
        // to the warnings, so standard output and standard error are kept apart, and the return
        // value is the exit code.
        said.exit = run_verify_pack_mode(
            {"verify-pack", pack.string()}, [&](std::string_view s) { said.text += s; },
            [&](std::string_view s) { said.warnings += s; });
        return said;
    };
    struct Tool {
        const char* what;
        // `leads` is parallel to `names` and gives each side file its leading text. `where` is the
        // phrase used in messages. An empty `where` marks the command-line tool, and the checks
        // further down rely on that.
        std::vector<std::string> names;  // the side files, passing and failing
        std::vector<std::string> failing_names;
        std::vector<std::string_view> leads;
        fs::path folder;
        std::string where;
        std::function<Said(bool fail)> run;
    };
    // kVerificationTextLead is copied into a std::string that lives for the whole test, because
    // the string_view entries of `leads` must point at storage that outlives the loop.
    const std::string pack_lead(kVerificationTextLead);
    const Tool tools[] = {
        {"verify-pack from the command line",
         {"p-verification.txt"},
         {"cut-verification.txt"},
         {pack_lead},
         packs,
         "",
         [&](bool fail) { return cli(packs / (fail ? "cut.zip" : "p.zip")); }},
        {"the page's pack check",
         {"p-verification.txt"},
         {"cut-verification.txt"},
         {pack_lead},
         packs,
         "the pack's folder",
         [&](bool fail) {
             return from_answer(verify_custody_pack_blocking(packs / (fail ? "cut.zip" : "p.zip")));
         }},
        {"continuity",
         {"continuity-verification.json", "continuity-verification.txt"},
         {"continuity-verification.json", "continuity-verification.txt"},
         {kContinuityJsonLead, kContinuityTextLead},
         ex,
         "that folder",
         [&](bool fail) {
             // The receipt "[]" makes the check fail. It is restored before returning, so the next
             // case starts from a good receipt.
             if (fail) write_file(receipt, "[]");
             Said said = from_answer(verify_continuity_blocking(ex));
             if (fail) write_file(receipt, good_receipt);
             return said;
         }},
        {"search",
         {"estate-search.json", "estate-search-methodology.txt"},
         {"estate-search.json", "estate-search-methodology.txt"},
         {kSearchJsonLead, kSearchMethodologyLead},
         ex,
         "the first folder",
         [&](bool fail) {
             // Failing search adds a folder that does not exist. Its side files would still go in
             // the first folder, `ex`, which is where the test inspects them.
             return from_answer(fail ? search_estate_blocking({ex, dir / "missing"}, "EC-0142")
                                     : search_estate_blocking({ex}, "EC-0142"));
         }},
    };

    // This is the error text a side-file write gets inside in_size_limited_child. The expected
    // answers and warnings below are built with it.
    const std::string too_large = "File too large (os error 27)";
    const std::string notes = "my own notes\n";
    for (const Tool& tool : tools) {
        // Four tools, three outcomes and five kinds of planted entry give sixty cases. Each is
        // labelled by the SCOPED_TRACE below.
        for (const Outcome outcome : {Outcome::Passes, Outcome::Fails, Outcome::CannotWrite}) {
            for (const Planted planted : {Planted::Nothing, Planted::OwnResult,
                                          Planted::SomeonesFile, Planted::Link, Planted::Folder}) {
                SCOPED_TRACE(std::string(tool.what) + ", " + kOutcome[int(outcome)] + ", " +
                             kPlanted[int(planted)]);
                const bool fails = outcome == Outcome::Fails;
                // A run that cannot write still runs the passing check (tool.run(false)), so it
                // uses the passing names. Only a failing check uses failing_names. For the pack
                // tools the failing name is cut-verification.txt.
                const auto& names = fails ? tool.failing_names : tool.names;
                std::map<std::string, std::string> planted_bytes;
                for (std::size_t i = 0; i < names.size(); ++i) {
                    const fs::path target = tool.folder / names[i];
                    // remove_all clears whatever the last case left under the name, whether a
                    // file, a link or a folder with contents. It removes a link itself, not the
                    // file the link points to.
                    fs::remove_all(target);
                    const std::string lead(tool.leads[i]);
                    const fs::path victim = victims / names[i];
                    switch (planted) {
                    case Planted::Nothing: break;
                    case Planted::OwnResult:
                        // A file that begins with the tool's lead is what the tools accept as
                        // their own earlier result. Anything else, such as `notes`, is someone's
                        // file.
                        write_file(target, lead + "an earlier result\n");
                        break;
                    case Planted::SomeonesFile: write_file(target, notes); break;
                    case Planted::Link:
                        // Its target begins like the tool's result: only the link is looked at.
                        write_file(victim, lead + "someone's copy\n");
                        fs::create_symlink(victim, target);
                        break;
                    case Planted::Folder:
                        fs::create_directories(target);
                        write_file(target / "inside.txt", notes);
                        break;
                    }
                    // symlink_status does not follow links, so only a planted regular file has its
                    // bytes recorded. For the Nothing case, operator[] later gives an empty
                    // string, which a passing result never equals.
                    if (fs::is_regular_file(fs::symlink_status(target)))
                        planted_bytes[names[i]] = read_file(target);
                }

                Said said;
                if (outcome == Outcome::CannotWrite) {
                    // A run that cannot write is made in a child process, and its Said is sent
                    // back as a JSON array of three values. The child returns no value if it could
                    // not run, which the ASSERT below catches.
                    const auto child = test::in_size_limited_child(16, [&] {
                        const Said s = tool.run(false);
                        return json({s.exit, s.text, s.warnings}).dump();
                    });
                    ASSERT_TRUE(child);
                    const json got = json::parse(*child);
                    said = {got[0].get<int>(), got[1].get<std::string>(),
                            got[2].get<std::string>()};
                } else {
                    said = tool.run(fails);
                }

                // What stands under each name afterwards.
                const bool own_or_none =
                    planted == Planted::Nothing || planted == Planted::OwnResult;
                for (std::size_t i = 0; i < names.size(); ++i) {
                    SCOPED_TRACE(names[i]);
                    const fs::path target = tool.folder / names[i];
                    const auto status = fs::symlink_status(target);
                    if (own_or_none) {
                        if (outcome == Outcome::Passes) {
                            // After a pass the name holds a regular file that begins with the lead
                            // and differs from what was planted. So an earlier result is replaced
                            // with the new one, not kept.
                            ASSERT_TRUE(fs::is_regular_file(status));
                            const std::string now = read_file(target);
                            EXPECT_TRUE(now.starts_with(tool.leads[i]));
                            EXPECT_NE(now, planted_bytes[names[i]]);
                        } else {
                            // A failing check and a run that cannot write both leave nothing under
                            // the name. The earlier result is removed, and no partly written file
                            // is left.
                            EXPECT_FALSE(fs::exists(status));
                        }
                    } else if (planted == Planted::Link) {
                        // The link still points at the victim, and the victim keeps its text even
                        // though that text begins with the lead. Because the link is not followed,
                        // its target's lead does not make it count as an earlier result.
                        ASSERT_TRUE(fs::is_symlink(status));
                        EXPECT_EQ(fs::read_symlink(target), victims / names[i]);
                        EXPECT_EQ(read_file(victims / names[i]),
                                  std::string(tool.leads[i]) + "someone's copy\n");
                    } else if (planted == Planted::Folder) {
                        ASSERT_TRUE(fs::is_directory(status));
                        // The planted folder keeps exactly its one file, with the same bytes. A
                        // folder is never emptied or replaced.
                        EXPECT_EQ(tree(target), std::vector<std::string>{"inside.txt"});
                        EXPECT_EQ(read_file(target / "inside.txt"), notes);
                    } else {
                        EXPECT_EQ(read_file(target), notes);
                    }
                }
                // No outcome may leave temporary files in the tool's folder, not even a write that
                // fails partway through.
                EXPECT_EQ(leftovers(tool.folder), std::vector<std::string>{});

                // What the tool said.
                const bool is_cli = tool.where.empty();
                if (fails) {
                    std::string closing;
                    // The two pack tools have one side file, so the closing sentence speaks of it
                    // "beside it" the pack. For example, OwnResult on a failing check gives "The
                    // earlier cut-verification.txt beside it was removed."
                    if (tool.where == "the pack's folder" || is_cli) {
                        const std::string& name = names[0];
                        closing = planted == Planted::Nothing ? "Nothing has been changed."
                                  : planted == Planted::OwnResult
                                      ? "The earlier " + name + " beside it was removed."
                                      : "The " + name +
                                            " beside it was left as it is: it is not an earlier "
                                            "result of this check. Nothing has been changed.";
                    } else if (planted == Planted::Nothing) {
                        closing = "Nothing has been changed.";
                    } else if (planted == Planted::OwnResult) {
                        // With two side files, both are named in one sentence joined by "and". In
                        // this sentence "Nothing else has been changed." replaces "Nothing has
                        // been changed.", because something was removed.
                        closing = "The earlier " + names[0] + " and " + names[1] + " in " +
                                  tool.where +
                                  " were removed, so that no earlier result stands beside this "
                                  "failure. Nothing else has been changed.";
                    } else {
                        // Continuity fails here because its receipt cannot be read.
                        const std::string why =
                            tool.where == "that folder"
                                ? ", and the folder's receipt, which would say whether it is one "
                                  "of the export's recorded outputs, could not be read"
                                : "";
                        // Each side file that is left alone gets its own sentence. The folder's
                        // reason is added only for continuity. The list always ends with "Nothing
                        // has been changed."
                        for (const auto& name : names) {
                            closing += "The " + name + " in " + tool.where +
                                       " was left as it is: it is not an earlier result of this "
                                       "check" +
                                       why + ". ";
                        }
                        closing += "Nothing has been changed.";
                    }
                    EXPECT_EQ(said.exit, 1);
                    const std::string error =
                        is_cli ? json::parse(said.text)["error"].get<std::string>() : said.text;
                    EXPECT_TRUE(error.starts_with("Couldn't ")) << error;
                    // The tool's reason ends with a closing parenthesis, then ". ", then the
                    // closing sentence built above. Only the start and the end of the error are
                    // fixed.
                    EXPECT_TRUE(error.ends_with("). " + closing)) << error;
                    EXPECT_EQ(said.warnings, "");
                    // A failing check writes no document, so the document checks below are skipped
                    // for it.
                    continue;
                }

                EXPECT_EQ(said.exit, 0);
                const json doc = json::parse(said.text);
                std::vector<std::string> sentences;
                // A not_written sentence is expected for every name that held someone's entry,
                // even when writing would also have failed. A write failure is only reported for
                // an empty name or an own result. A clean pass adds no sentences.
                for (const auto& name : names) {
                    if (!own_or_none) {
                        sentences.push_back(
                            name +
                            " was not written (the file there is not an earlier result "
                            "of this check).");
                    } else if (outcome == Outcome::CannotWrite) {
                        sentences.push_back(
                            name + " could not be written (" + too_large + ")" +
                            (planted == Planted::OwnResult
                                 ? "; the earlier copy in " + tool.where + " was removed."
                                 : "."));
                    }
                }
                // The command line keeps its document and exit code unchanged and never adds
                // "side_files_not_written". What happened to its side file is reported only as one
                // warning line on standard error.
                if (is_cli) {
                    // Standard output and the exit code are as ever; the side file is said on
                    // standard error.
                    EXPECT_FALSE(doc.contains("side_files_not_written"));
                    // The warning names the full path in the packs folder. For a passing run that
                    // wrote its file, the expected warning stays empty.
                    const std::string side = (packs / names[0]).string();
                    std::string warning;
                    if (!own_or_none) {
                        warning = "warning: the verification was not written to " + side +
                                  ": the file there is not an earlier verification.\n";
                    } else if (outcome == Outcome::CannotWrite) {
                        warning = "warning: couldn't write the verification to " + side + " (" +
                                  too_large + ")" +
                                  (planted == Planted::OwnResult
                                       ? "; the earlier file of that name was removed"
                                       : "") +
                                  ".\n";
                    }
                    EXPECT_EQ(said.warnings, warning);
                } else {
                    // value() with an empty array as the default treats a missing key the same as
                    // an empty list. So a clean pass must either leave the key out or give no
                    // sentences.
                    EXPECT_EQ(doc.value("side_files_not_written", json::array()), json(sentences));
                }
            }
        }
    }
}

TEST_F(EstateCommands, FailedPublicationNamesTheFilesItKept) {
    // The register: its JSON published, then the summary refused.
    const fs::path out = dir / "register";
    fs::create_directories(out);
    // The helper blocks publishing of the summary. master-register.json is published before the
    // summary, so it already stands when the consolidation fails.
    block_publication(out, "master-register-summary.txt", 200);
    const Answer reg = invoke("consolidate_estate",
                              {{"outDir", out.string()}, {"exportDirs", {runs.export_a.string()}}});
    const std::string summary = (out / "master-register-summary.txt").string();
    // Because the register JSON is kept, the error's closing sentence names it instead of saying
    // "Nothing has been changed.". The inner reason comes from publishing the summary and is
    // quoted inside the outer parentheses.
    EXPECT_EQ(
        reg, Answer::error(
                 "Couldn't write the master register (could not read/write " + summary +
                 ": Couldn't write \"" + summary +
                 "\": 100 temporary-file names next to it are already in use. Nothing was written, "
                 "and none of those files was touched.). These files had already been written and "
                 "were kept: master-register.json."));
    EXPECT_TRUE(fs::exists(out / "master-register.json"));

    // A second pack of a folder, on a thread whose first pack published three files: the archive
    // published under its numbered name, then the manifest copy refused. Only the second pack's
    // archive is named.
    const fs::path a = runs.export_a;
    // The first pack publishes custody-pack.zip and its other files. The second pack's archive
    // therefore takes the name "custody-pack (2).zip" before its custody-pack.json copy is
    // blocked.
    ASSERT_TRUE(create_custody_pack_blocking(a).has_value());
    block_publication(a, "custody-pack.json", 200);
    const auto second = create_custody_pack_blocking(a);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().starts_with(
        "Couldn't build a custody pack from that export folder (could not read/write " +
        (a / "custody-pack.json").string() + ": "))
        << second.error();
    // Only the second pack's numbered archive is named as kept. Files the first pack published are
    // not counted as this failure's leftovers.
    EXPECT_TRUE(second.error().ends_with(
        "). These files had already been written and were kept: custody-pack (2).zip."))
        << second.error();
    EXPECT_TRUE(fs::exists(a / "custody-pack (2).zip"));
}

// A good check, then one that fails: the failing one removes the side files the good one left,
// and its error text says so; a third failing one finds nothing to remove.
TEST_F(EstateCommands, AFailedCheckRemovesTheSideFilesOfAnEarlierOne) {
    const fs::path a = dir / "copy-a";
    // The export is copied so that `mend` can restore the receipt from the untouched
    // runs.export_a.
    fs::copy(runs.export_a, a, fs::copy_options::recursive);
    const fs::path empty = dir / "empty";
    fs::create_directories(empty);
    const std::string receipt = (a / "recovery-receipt.json").string();
    const std::string missing = (empty / "recovery-receipt.json").string();
    const std::string removed =
        " were removed, so that no earlier result stands beside this failure. "
        "Nothing else has been changed.";
    struct Case {
        std::string command;
        json good_args, failing_args;
        std::vector<std::string> side_files;  // in `a`
        std::string where;
        std::function<void()> damage, mend;
        std::string error;  // up to the closing sentence
    } cases[] = {
        {"verify_continuity",
         {{"exportDir", a.string()}},
         {{"exportDir", a.string()}},
         {"continuity-verification.json", "continuity-verification.txt"},
         "that folder",
         [&] { write_file(receipt, "{\"tool\": 1}"); },
         [&] {
             fs::copy_file(runs.export_a / "recovery-receipt.json", receipt,
                           fs::copy_options::overwrite_existing);
         },
         "Couldn't verify that export folder (" + receipt +
             " is not a valid receipt: receipt has no \"sources\" array). "},
        {"search_estate",
         {{"exportDirs", {a.string()}}, {"query", "smith"}},
         {{"exportDirs", {a.string(), empty.string()}}, {"query", "smith"}},
         {"estate-search.json", "estate-search-methodology.txt"},
         "the first folder",
         [] {},
         [] {},
         "Couldn't index that recovered estate (could not read " + missing +
             ": No such file or directory (os error 2)). "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The good run must leave both side files, so the first failing run has something to
        // remove and has to name it.
        document(c.command, c.good_args);
        for (const auto& name : c.side_files) ASSERT_TRUE(fs::exists(a / name)) << name;
        c.damage();
        EXPECT_EQ(invoke(c.command, c.failing_args),
                  Answer::error(c.error + "The earlier " + c.side_files[0] + " and " +
                                c.side_files[1] + " in " + c.where + removed));
        for (const auto& name : c.side_files) EXPECT_FALSE(fs::exists(a / name)) << name;
        // Run again, the failing check finds no side files, so its closing sentence goes back to
        // "Nothing has been changed.".
        EXPECT_EQ(invoke(c.command, c.failing_args),
                  Answer::error(c.error + "Nothing has been changed."));
        c.mend();
    }
}

// Checks in a folder that takes no change, after a good check left its side files there: a check
// that passes names the side files it could not write and says that the earlier ones still hold
// an earlier result; a check that fails says the same of the side files it could not remove.
TEST(SideFilesInAReadOnlyFolder, AreNamedInTheAnswer) {
    TempDir dir;
    const fs::path out = dir / "export";
    ASSERT_TRUE(qm::test::export_run(qm::test::kSampleForms, out));
    // A good check and a good search leave their side files in `out` first. Altering an output
    // afterwards gives the later check a different result from the one those files hold.
    ASSERT_TRUE(verify_continuity_blocking(out).has_value());
    ASSERT_TRUE(search_estate_blocking({out}, "EC-0142").has_value());
    const std::string earlier = read_file(out / "continuity-verification.txt");
    write_file(out / "expense-claim-0142.csv", "altered");
    const std::string erofs = "Read-only file system (os error 30)";
    const std::string kept =
        " could not be removed (" + erofs + ") and holds an earlier check's result, not this one.";
    const auto not_written = [&](std::string_view name, std::string_view where) {
        return std::string(name) + " could not be written (" + erofs + "); the earlier copy in " +
               std::string(where) + kept;
    };

    // The read-only child returns both answers as strings: the document on success, the error text
    // otherwise. A failure still gives a string that the parse below reports.
    const auto passed = test::in_read_only_child(out, [&] {
        const auto continuity = verify_continuity_blocking(out);
        const auto search = search_estate_blocking({out}, "EC-0142");
        return json({continuity.value_or(continuity.error()), search.value_or(search.error())})
            .dump();
    });
    // in_read_only_child gives no value where the folder cannot be made read-only. The test is
    // then skipped instead of failed.
    if (!passed) GTEST_SKIP() << "no mount namespace allowed here, so no read-only folder";
    const json answers = json::parse(*passed);
    const json continuity = json::parse(answers[0].get<std::string>());
    // The check still answers with its result, one changed file, even though none of its side
    // files could be replaced.
    EXPECT_EQ(continuity["summary"]["changed"], 1);
    EXPECT_EQ(continuity["side_files_not_written"],
              json({not_written("continuity-verification.json", "that folder"),
                    not_written("continuity-verification.txt", "that folder")}));
    const json search = json::parse(answers[1].get<std::string>());
    EXPECT_EQ(search["summary"]["match_count"], 1);
    EXPECT_EQ(search["side_files_not_written"],
              json({not_written("estate-search.json", "the first folder"),
                    not_written("estate-search-methodology.txt", "the first folder")}));
    // The parent reads the text side file and finds the earlier result, so nothing in the child
    // changed it.
    EXPECT_EQ(read_file(out / "continuity-verification.txt"), earlier);

    // The receipt is damaged outside the child, where the folder can still be written. Only the
    // failing check runs read-only.
    write_file(out / "recovery-receipt.json", "[]");
    const auto failed = test::in_read_only_child(out, [&] {
        const auto continuity = verify_continuity_blocking(out);
        return continuity ? std::string("passed") : continuity.error();
    });
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed,
              "Couldn't verify that export folder (" + (out / "recovery-receipt.json").string() +
                  " is not a valid receipt: receipt has no \"sources\" array). The earlier "
                  "continuity-verification.json in that folder" +
                  kept + " The earlier continuity-verification.txt in that folder" + kept +
                  " Nothing else has been changed.");
}

// Copies of one export of the bundled samples, damaged in the ways a user's folder gets damaged,
// alone and beside an intact export of the same input (in both orders): the search skips what it
// cannot use and says why, counts its records per folder, and consolidation takes a source's
// records from an intact copy when there is one and names every source it could not take.
TEST(EstateToolsOverDamagedExports, SayWhatTheyLeftOut) {
    TempDir dir;
    const fs::path intact = dir / "intact";
    ASSERT_TRUE(qm::test::export_run(qm::test::kSampleForms, intact));
    const std::string claim = "expense-claim-0142.json";
    const std::string changed =
        " has changed since the run (its SHA-256 is not the one the receipt recorded)";
    // Only the first occurrence of `from` is replaced. `from` must be in the file, because find
    // returning npos would make std::string::replace throw.
    const auto replace_in = [](const fs::path& file, std::string_view from, std::string_view to) {
        std::string text = read_file(file);
        text.replace(text.find(from), from.size(), to);
        write_file(file, text);
    };
    const std::string claims[] = {claim, "expense-claim-0143.json", "expense-claim.json"};
    enum Order { DamagedOnly, DamagedFirst, IntactFirst, BothIntact };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        Order order;
        // search for "EC-0142": matches, matched records, records searched, skipped reasons
        int matches, matched, searched;
        // The counts follow from four records per intact export. Searching two gives 8. Deleting
        // one claim file, which holds one record, leaves 3. Deleting all three claims leaves 1.
        // Damaged and intact together give 3+4 or 1+4.
        std::vector<std::string> skipped;
        // consolidation: ExpenseClaim rows, whether it is called an orphan, the reasons named
        int rows;
        bool orphan;
        std::vector<std::string> not_taken;
    };
    const std::string gone = " could not be read: No such file or directory (os error 2)";
    const Case cases[] = {
        {"two intact exports", [](const fs::path&) {}, BothIntact, 2, 2, 8, {}, 3, false, {}},
        {"a record file deleted",
         [&](const fs::path& d) { fs::remove(d / claim); },
         DamagedOnly,
         0,
         0,
         3,
         {claim + gone},
         2,
         false,
         {claim + gone}},
        {"its records emptied",
         [&](const fs::path& d) { write_file(d / claim, "{\"records\": []}"); },
         DamagedOnly,
         0,
         0,
         3,
         {claim + changed},
         2,
         false,
         {claim + changed}},
        {"a value edited",
         [&](const fs::path& d) { replace_in(d / claim, "EC-0142", "EC-9999"); },
         DamagedOnly,
         0,
         0,
         3,
         {claim + changed},
         2,
         false,
         {claim + changed}},
        {"its records replaced",
         [&](const fs::path& d) {
             write_file(d / claim, "{\"solution_name\": \"x\", \"records\": [\"x\"]}");
         },
         DamagedOnly,
         0,
         0,
         3,
         {claim + changed},
         2,
         false,
         {claim + changed}},
        {"made unreadable",
         [&](const fs::path& d) {
             fs::remove(d / claim);
             fs::create_directory(d / claim);
         },
         DamagedOnly,
         0,
         0,
         3,
         {claim + " could not be read: Is a directory (os error 21)"},
         2,
         false,
         {claim + " could not be read: Is a directory (os error 21)"}},
        {"deleted, an intact export second",
         [&](const fs::path& d) { fs::remove(d / claim); },
         DamagedFirst,
         1,
         1,
         7,
         {claim + gone},
         3,
         false,
         {}},
        {"deleted, an intact export first",
         [&](const fs::path& d) { fs::remove(d / claim); },
         IntactFirst,
         1,
         1,
         7,
         {claim + gone},
         3,
         false,
         {}},
        {"every claim deleted, an intact export second",
         [&](const fs::path& d) {
             for (const auto& c : claims) fs::remove(d / c);
         },
         DamagedFirst,
         1,
         1,
         5,
         {claims[0] + gone, claims[1] + gone, claims[2] + gone},
         3,
         false,
         {}},
        {"every claim deleted",
         [&](const fs::path& d) {
             for (const auto& c : claims) fs::remove(d / c);
         },
         DamagedOnly,
         0,
         0,
         1,
         {claims[0] + gone, claims[1] + gone, claims[2] + gone},
         0,
         true,
         {claims[0] + gone, claims[1] + gone, claims[2] + gone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The damaged export is made again for every case, so each case's damage is applied to an
        // intact run.
        const fs::path damaged = dir / "damaged";
        fs::remove_all(damaged);
        ASSERT_TRUE(qm::test::export_run(qm::test::kSampleForms, damaged));
        c.damage(damaged);
        std::vector<std::string> folders;
        // BothIntact puts the intact export first and an undamaged "damaged" export second.
        // DamagedFirst and IntactFirst test both orders of a damaged and an intact export.
        if (c.order == IntactFirst || c.order == BothIntact) folders.push_back(intact.string());
        folders.push_back(damaged.string());
        if (c.order == DamagedFirst) folders.push_back(intact.string());

        const auto searched = search_estate_blocking({folders.begin(), folders.end()}, "EC-0142");
        ASSERT_TRUE(searched) << searched.error();
        const json search = json::parse(*searched);
        EXPECT_EQ(search["summary"]["match_count"], c.matches);
        EXPECT_EQ(search["summary"]["matched_records"], c.matched);
        EXPECT_EQ(search["corpus"]["records_searched"], c.searched);
        std::vector<std::string> reasons;
        for (const auto& skipped : search["skipped_sources"]) {
            // Every skipped source must come from the damaged folder. An intact export never has a
            // source skipped.
            EXPECT_EQ(skipped["export_dir"], damaged.string());
            reasons.push_back(skipped["reason"]);
        }
        EXPECT_EQ(reasons, c.skipped);
        const std::string completeness = search["completeness"];
        // The completeness and statement texts keep their "nothing skipped" wording exactly when
        // the skipped list is empty.
        EXPECT_EQ(completeness.find("none was skipped") == std::string::npos, !c.skipped.empty())
            << completeness;
        const std::string statement = search["statement"];
        EXPECT_EQ(statement.find("The corpus is exactly the set") == std::string::npos,
                  !c.skipped.empty())
            << statement;
        std::set<std::string> match_folders;
        for (const auto& m : search["matches"]) {
            EXPECT_EQ(m["value"], "EC-0142");
            match_folders.insert(m["export_dir"].get<std::string>());
        }
        // Each folder gives at most one match, so matches can be counted by folder. Two intact
        // exports therefore give two matches.
        EXPECT_EQ(match_folders.size(), search["matches"].size());
        // EC-9999 never matches, not even in the "a value edited" case where the file now contains
        // it. The edited file's hash differs from the receipt, so it is skipped.
        const auto edited = search_estate_blocking({folders.begin(), folders.end()}, "EC-9999");
        ASSERT_TRUE(edited);
        EXPECT_EQ(json::parse(*edited)["summary"]["match_count"], 0);

        // Subtracting the array's start from the case's address gives the case's index, so each
        // case writes its own register folder.
        const fs::path out = dir / ("register-" + std::to_string(&c - cases));
        const auto consolidated =
            consolidate_estate_blocking(out, {folders.begin(), folders.end()});
        ASSERT_TRUE(consolidated) << consolidated.error();
        const json reg = json::parse(*consolidated);
        json expense;
        // The ExpenseClaim template is the one whose solution name contains ":ExpenseClaim:". If
        // several matched, the last one would be checked.
        for (const auto& t : reg["templates_detail"]) {
            if (t["solution_name"].get<std::string>().find(":ExpenseClaim:") != std::string::npos)
                expense = t;
        }
        ASSERT_TRUE(expense.is_object()) << reg.dump();
        EXPECT_EQ(expense["row_count"], c.rows);
        EXPECT_EQ(expense["orphan"].is_null(), !c.orphan);
        std::vector<std::string> not_taken;
        for (const auto& missed : reg["records_not_taken"]) {
            for (const auto& copy : missed["copies"]) not_taken.push_back(copy["reason"]);
        }
        EXPECT_EQ(not_taken, c.not_taken);
        // The summary's count must equal the length of the records_not_taken list.
        EXPECT_EQ(reg["summary"]["records_not_taken"], reg["records_not_taken"].size());
        const std::string summary = read_file(out / "master-register-summary.txt");
        for (const auto& reason : c.not_taken)
            EXPECT_NE(summary.find(reason), std::string::npos) << summary;
        // The summary has a "Records not taken" section only when some record was not taken, and
        // it states each reason given in the register.
        EXPECT_EQ(summary.find("Records not taken") == std::string::npos, c.not_taken.empty());
    }
}

// The outputs a receipt records, each with its bytes as the run left them.
std::map<std::string, std::string> recorded_outputs(const fs::path& export_dir) {
    // Each output's bytes are read from the folder, so two calls compare equal only if no recorded
    // output was rewritten.
    std::map<std::string, std::string> outputs;
    const json receipt = json::parse(read_file(export_dir / "recovery-receipt.json"));
    for (const auto& source : receipt["sources"]) {
        for (const auto& output : source["outputs"]) {
            const std::string path = output["path"];
            outputs[path] = read_file(export_dir / path);
        }
    }
    return outputs;
}

// The records consolidation took from `export_dir` (register rows over every template), and
// whether it named any it could not take.
std::pair<int, bool> consolidated_rows(const fs::path& register_dir, const fs::path& export_dir) {
    // The register folder is removed first. Every call then publishes under the plain names
    // instead of numbered ones, and the rows are read from a fresh register.
    fs::remove_all(register_dir);
    const auto consolidated = consolidate_estate_blocking(register_dir, {export_dir});
    EXPECT_TRUE(consolidated) << consolidated.error();
    // A failed consolidation counts as zero rows with something left out, so both checks made by
    // the callers fail.
    if (!consolidated) return {0, true};
    const json reg = json::parse(*consolidated);
    int rows = 0;
    for (const auto& t : reg["templates_detail"]) rows += t["row_count"].get<int>();
    return {rows, !reg["records_not_taken"].empty()};
}

// Forms named after the estate tools' side files. A run leaves their names to the tools; an export
// made before it did (its outputs renamed, and its receipt with them) keeps them, and neither the
// checks nor their failures write over or remove what its receipt records, nor does a custody
// pack seal it as a check's result.
TEST(EstateSideFiles, NeverTakeTheExportsRecordedOutputs) {
    TempDir dir;
    const fs::path in = dir / "in";
    fs::create_directories(in);
    // Four input forms are named exactly like the tools' side-file stems, and `other.xml` is a
    // different form. This tests how a run names outputs whose stems clash with side files.
    const std::string named[] = {"continuity-verification", "estate-search",
                                 "estate-search-methodology", "custody-pack"};
    for (const auto& name : named) fs::copy_file(qm::test::kSampleForm, in / (name + ".xml"));
    fs::copy_file(qm::test::kSampleForms / "expense-claim-0143.xml", in / "other.xml");
    const fs::path reserved = dir / "reserved";
    ASSERT_TRUE(qm::test::export_run(in, reserved));
    const fs::path earlier = dir / "earlier";
    fs::copy(reserved, earlier, fs::copy_options::recursive);

    // The run gave each form the stem a taken name gets.
    for (const auto& [path, bytes] : recorded_outputs(reserved)) {
        for (const auto& name : named) EXPECT_FALSE(path.starts_with(name + ".")) << path;
    }
    // The earlier export: two forms' outputs under the side files' stems, as its receipt records.
    std::string receipt = read_file(earlier / "recovery-receipt.json");
    // The earlier export is made by hand. The outputs named "<stem>__xml.<ext>" are renamed to
    // "<stem>.<ext>", so continuity-verification.json and estate-search.json become recorded
    // outputs.
    for (const std::string stem : {"continuity-verification", "estate-search"}) {
        for (const std::string ext : {".csv", ".json", ".html"}) {
            if (!fs::exists(earlier / (stem + "__xml" + ext))) continue;
            fs::rename(earlier / (stem + "__xml" + ext), earlier / (stem + ext));
        }
        // Each pass removes the five characters "__xml" right after the stem, for example turning
        // "estate-search__xml.json" into "estate-search.json". "estate-search-methodology__xml."
        // never matches this pattern and is left as it is.
        for (std::size_t at; (at = receipt.find(stem + "__xml.")) != std::string::npos;)
            receipt.erase(at + stem.size(), 5);
    }
    write_file(earlier / "recovery-receipt.json", receipt);
    ASSERT_TRUE(fs::exists(earlier / "continuity-verification.json"));
    ASSERT_TRUE(fs::exists(earlier / "estate-search.json"));

    const std::string recorded =
        " was not written (the file is one of the export's recorded "
        "outputs).";
    const std::string removed_txt =
        " was removed, so that no earlier result stands beside this failure. Nothing else has "
        "been changed.";
    const std::string not_own =
        " was left as it is: it is not an earlier result of this check, and the folder's receipt, "
        "which would say whether it is one of the export's recorded outputs, could not be read. ";
    for (const fs::path& folder : {reserved, earlier}) {
        SCOPED_TRACE(folder.filename().string());
        const bool is_earlier = folder == earlier;
        const auto outputs = recorded_outputs(folder);
        // The rows and the absence of left-out records are taken first, as the baseline for the
        // repeat after all the checks below.
        const auto [rows, left_out] = consolidated_rows(dir / "register", folder);
        EXPECT_FALSE(left_out);
        const fs::path missing = dir / "missing";
        const std::string receipt_path = (folder / "recovery-receipt.json").string();
        const std::string good_receipt = read_file(receipt_path);

        // Twice each, then failing: the side files the receipt records are never written, and the
        // checks' answers stay the same.
        for (int round = 0; round < 2; ++round) {
            const auto continuity = verify_continuity_blocking(folder);
            ASSERT_TRUE(continuity) << continuity.error();
            const json report = json::parse(*continuity);
            EXPECT_EQ(report["summary"]["all_unchanged"], true) << *continuity;
            EXPECT_EQ(
                report.value("side_files_not_written", json::array()),
                is_earlier ? json({"continuity-verification.json" + recorded}) : json::array());
            // The text side file is always written, even where the JSON is a recorded output, and
            // holds what a fresh check renders.
            EXPECT_EQ(read_file(folder / "continuity-verification.txt"),
                      continuity_text(*check_continuity(folder)));

            const auto search = search_estate_blocking({folder}, "EC-0142");
            ASSERT_TRUE(search) << search.error();
            const json found = json::parse(*search);
            EXPECT_EQ(found["summary"]["match_count"], 4) << *search;
            EXPECT_EQ(found["skipped_sources"], json::array());
            EXPECT_EQ(found.value("side_files_not_written", json::array()),
                      is_earlier ? json({"estate-search.json" + recorded}) : json::array());
        }
        // In the earlier export, estate-search.json is recorded, so the failing search leaves it
        // and removes only the methodology text. In the reserved export both side files are
        // removed.
        const auto search_failed = search_estate_blocking({folder, missing}, "EC-0142");
        ASSERT_FALSE(search_failed);
        EXPECT_TRUE(search_failed.error().ends_with(
            is_earlier ? "). The estate-search.json in the first folder is one of the export's "
                         "recorded outputs and was left as it is. The earlier "
                         "estate-search-methodology.txt in the first folder" +
                             removed_txt
                       : "). The earlier estate-search.json and estate-search-methodology.txt in "
                         "the first folder were removed, so that no earlier result stands beside "
                         "this failure. Nothing else has been changed."))
            << search_failed.error();

        // With the receipt unreadable, only what is recognisably a check's own earlier result goes.
        ASSERT_TRUE(search_estate_blocking({folder}, "EC-0142"));
        write_file(receipt_path, "[]");
        // With the receipt unreadable, a side file is only removed if it begins with the check's
        // lead. In the earlier export the JSON is a form's output, so it is left, and the text
        // file, which is the check's own result, is removed.
        const auto continuity_failed = verify_continuity_blocking(folder);
        ASSERT_FALSE(continuity_failed);
        EXPECT_TRUE(continuity_failed.error().ends_with(
            is_earlier ? "). The continuity-verification.json in that folder" + not_own +
                             "The earlier continuity-verification.txt in that folder" + removed_txt
                       : "). The earlier continuity-verification.json and "
                         "continuity-verification.txt in that folder were removed, so that no "
                         "earlier result stands beside this failure. Nothing else has been "
                         "changed."))
            << continuity_failed.error();
        // Search also reads the receipt, so it fails on the same damage and treats its side files
        // the same way.
        const auto unreadable_search = search_estate_blocking({folder}, "EC-0142");
        ASSERT_FALSE(unreadable_search);
        EXPECT_TRUE(unreadable_search.error().ends_with(
            is_earlier
                ? "). The estate-search.json in the first folder" + not_own +
                      "The earlier estate-search-methodology.txt in the first folder" + removed_txt
                : "). The earlier estate-search.json and estate-search-methodology.txt in "
                  "the first folder were removed, so that no earlier result stands beside "
                  "this failure. Nothing else has been changed."))
            << unreadable_search.error();
        write_file(receipt_path, good_receipt);

        // After every check and failure, every recorded output has the same bytes, and
        // consolidation still takes the same rows with nothing left out.
        EXPECT_EQ(recorded_outputs(folder), outputs);
        EXPECT_EQ(consolidated_rows(dir / "register", folder), std::make_pair(rows, false));

        // A custody pack seals the continuity files only as the check's result.
        ASSERT_TRUE(verify_continuity_blocking(folder));
        const auto pack = create_custody_pack_blocking(folder);
        ASSERT_TRUE(pack) << pack.error();
        std::vector<std::string> sealed;
        const json entries = json::parse(*pack)["entries"];
        for (const auto& e : entries) {
            const std::string name = e["name"];
            if (name.find("continuity-verification") != std::string::npos) sealed.push_back(name);
        }
        const std::vector<std::string> continuity_files =
            is_earlier ? std::vector<std::string>{"artifacts/continuity-verification.txt"}
                       : std::vector<std::string>{"artifacts/continuity-verification.json",
                                                  "artifacts/continuity-verification.txt"};
        // In the earlier export only the text file is sealed. The JSON there is a recorded output,
        // so the pack does not take it as the check's result.
        EXPECT_EQ(sealed, continuity_files);
        EXPECT_EQ(recorded_outputs(folder), outputs);
    }
}

// The continuity entries of the custody pack of `folder`, with their bytes.
std::map<std::string, std::string> sealed_continuity(const fs::path& folder) {
    std::map<std::string, std::string> sealed;
    // A new pack is built on every call. The zip is found through the answer's "pack_zip", which
    // stays correct even if a numbered name was used.
    const auto pack = create_custody_pack_blocking(folder);
    EXPECT_TRUE(pack) << pack.error();
    if (!pack) return sealed;
    const std::string zip = json::parse(*pack)["pack_zip"];
    for (const auto& entry : qm::test::read_owned(read_file(folder / zip))) {
        if (entry.name.find("continuity") != std::string::npos) sealed[entry.name] = entry.bytes;
    }
    return sealed;
}

// An export holding someone's files under the continuity check's names: a custody pack does not
// seal them as the check's result, before a continuity check or after one (which leaves them as
// they are); once they are gone, a real check's files are sealed.
TEST(EstateSideFiles, CustodyPackSealsOnlyARealContinuityResult) {
    TempDir dir;
    const fs::path out = dir / "export";
    ASSERT_TRUE(qm::test::export_run(qm::test::kSampleForms, out));
    const fs::path json_file = out / kContinuityJsonName;
    const fs::path text_file = out / kContinuityTextName;
    // Someone's JSON file and an empty text file stand under the continuity names. Neither begins
    // with a lead, so neither counts as a result of the check.
    write_file(json_file, "{\"my\": \"notes\"}\n");
    write_file(text_file, "");
    using Sealed = std::map<std::string, std::string>;
    EXPECT_EQ(sealed_continuity(out), Sealed{});

    const auto checked = verify_continuity_blocking(out);
    ASSERT_TRUE(checked) << checked.error();
    // The check refuses both names, leaves both files byte for byte, and the pack still seals
    // neither of them.
    EXPECT_EQ(json::parse(*checked)["side_files_not_written"].size(), 2u);
    EXPECT_EQ(read_file(json_file), "{\"my\": \"notes\"}\n");
    EXPECT_EQ(read_file(text_file), "");
    EXPECT_EQ(sealed_continuity(out), Sealed{});

    fs::remove(json_file);
    fs::remove(text_file);
    // Once the files are gone, the check writes both side files. The pack then seals the JSON as
    // exactly the answer and the text as exactly the file.
    const auto real = verify_continuity_blocking(out);
    ASSERT_TRUE(real) << real.error();
    EXPECT_EQ(sealed_continuity(out),
              (Sealed{{"artifacts/continuity-verification.json", *real},
                      {"artifacts/continuity-verification.txt", read_file(text_file)}}));
}

// The leading texts by which an earlier result of a check is known are those its results begin
// with.
TEST(EstateSideFiles, OwnResultsBeginWithTheirLeads) {
    TempDir dir;
    const fs::path out = dir / "export";
    ASSERT_TRUE(qm::test::export_run(qm::test::kSampleForms, out));
    const auto report = check_continuity(out);
    ASSERT_TRUE(report);
    // Each side-file table lists the JSON lead first and the text lead second. Each real result
    // must begin with its lead, or a later run would not recognise it as the check's own earlier
    // result.
    EXPECT_TRUE(continuity_json(*report).starts_with(kContinuitySideFiles[0].lead));
    EXPECT_TRUE(continuity_text(*report).starts_with(kContinuitySideFiles[1].lead));
    const auto corpus = load_search_corpus(std::vector<fs::path>{out});
    ASSERT_TRUE(corpus);
    const SearchReport found = search_corpus(*corpus, "x");
    EXPECT_TRUE(search_json(found).starts_with(kSearchSideFiles[0].lead));
    EXPECT_TRUE(search_methodology_text(found).starts_with(kSearchSideFiles[1].lead));
    const auto pack = build_custody_pack(out);
    ASSERT_TRUE(pack);
    const auto verification = check_custody_pack(pack->zip_path);
    ASSERT_TRUE(verification);
    EXPECT_TRUE(verify_pack_text(*verification).starts_with(kVerificationTextLead));
}

TEST(KeptFiles, Sentence) {
    // An empty list gives the plain closing sentence. Otherwise only the file names are kept,
    // without their folders, joined with ", " in the order given, and ended with a period.
    EXPECT_EQ(kept_files_sentence({}), "Nothing has been changed.");
    EXPECT_EQ(kept_files_sentence({"/o/master-register.json", "/o/master-register-summary.txt"}),
              "These files had already been written and were kept: master-register.json, "
              "master-register-summary.txt.");
    // A name whose bytes are not valid text does not reach the sentence as raw bytes. The expected
    // sentence carries a substitute sequence in their place.
    EXPECT_EQ(kept_files_sentence({fs::path("/o/bad\xff.csv")}),
              "These files had already been written and were kept: bad\xEF\xBF\xBD.csv.");
}

}  // namespace
}  // namespace qm::app

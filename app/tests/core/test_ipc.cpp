// The command layer: the table's names, argument decoding and its texts, the start-failure texts,
// the large-stack pool, and previews and exports run through the handler as the page runs them.
#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/ipc.hpp"
#include "core/ipc_call.hpp"
#include "core/runs.hpp"
#include "support/test_support.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qm::test::TempDir;
using test::Call;
using test::FailingPool;

// Stores every folder it is asked to open and always reports success. Tests can then see whether
// reveal_folder reached the opener, or prove that a refused command never did.
class RecordingOpener final : public FolderOpener {
public:
    std::expected<void, std::string> open_folder(const fs::path& folder) override {
        opened.push_back(folder);
        return {};
    }
    std::vector<fs::path> opened;
};

// Each test gets a fresh temporary data folder, a real large-stack pool, the recording opener, and
// a version floor that never refuses. Any work a command stages therefore stays inside the test's
// own folder.
class Ipc : public ::testing::Test {
protected:
    Ipc() {
        env.pool = &pool;
        env.opener = &opener;
        // The app data folder is placed inside the temp dir, so preview staging lands at
        // `data/app/preview-staging`. That is the path staging() returns and the path the tests
        // check for leftovers.
        env.app_data_folder = [this]() -> std::expected<fs::path, std::string> {
            return data.path() / "app";
        };
        // An empty optional means no floor refusal, so exports go ahead unless a test swaps this
        // out.
        env.version_floor = [] { return std::optional<FloorRefusal>(); };
    }
    fs::path staging() const { return data.path() / "app" / "preview-staging"; }

    Answer invoke(std::string_view command, const json& args) {
        Call call;
        // Fails the test if the handler declines the name, then blocks until the answer arrives.
        // The count check catches a command that answers twice; `Call` tallies every answer it is
        // given.
        EXPECT_TRUE(invoke_handler(command, args, env, call.responder())) << command;
        Answer answer = call.wait();
        EXPECT_EQ(*call.answers, 1);
        return answer;
    }

    TempDir data;
    StackedThreadPool pool;
    RecordingOpener opener;
    IpcEnvironment env;
};

// Matching is exact: case, a trailing space, a hyphen for an underscore, or a trailing newline all
// miss. An empty name and a plugin-style name miss too. For a miss the handler returns false and
// never calls the responder, so the caller must answer for it.
TEST_F(Ipc, OnlyExactNamesAreHandled) {
    for (const std::string name :
         {"Analyze", "analyze ", "ANALYZE", "export-all", "", "plugin:dialog|open",
          "Verify_continuity", "verify-continuity", "verify_custody_pack\n"}) {
        bool answered = false;
        EXPECT_FALSE(invoke_handler(name, json::object(), env, [&](Answer) { answered = true; }))
            << name;
        EXPECT_FALSE(answered);
    }
    EXPECT_EQ(
        unknown_command_text("Analyze"),
        "Sorry \xE2\x80\x94 Quillmark has no command called \"Analyze\"; nothing was started.");
    // The table's names are pinned in order as well as membership: nine commands, in the order
    // they are listed.
    std::vector<std::string_view> names;
    for (const auto& entry : command_table()) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string_view>{"analyze", "export_all", "reveal_folder",
                                                    "verify_continuity", "verify_delta",
                                                    "search_estate", "consolidate_estate",
                                                    "create_custody_pack", "verify_custody_pack"}));
}

// Each bad payload must be answered with its exact text through the normal invoke path. That text
// covers a missing details object, a wrong-case key, a wrong type, null, and a boolean given as a
// string or a number.
TEST_F(Ipc, ArgumentsAreDecodedBeforeAnyWork) {
    struct Case {
        std::string command;
        json args;
        std::string text;
    } cases[] = {
        {"analyze", json::array(),
         "Sorry \xE2\x80\x94 the command \"analyze\" arrived without "
         "its details; nothing was started."},
        {"analyze", json::object(),
         "Sorry \xE2\x80\x94 the command \"analyze\" arrived without its "
         "\"inputPath\"; nothing was started."},
        {"analyze",
         {{"inputpath", "x"}},
         "Sorry \xE2\x80\x94 the command \"analyze\" arrived without its "
         "\"inputPath\"; nothing was started."},
        {"analyze",
         {{"inputPath", 7}},
         "Sorry \xE2\x80\x94 the command \"analyze\" needs \"inputPath\" "
         "as a text; nothing was started."},
        {"analyze",
         {{"inputPath", nullptr}},
         "Sorry \xE2\x80\x94 the command \"analyze\" needs \"inputPath\" "
         "as a text; nothing was started."},
        // In table order: the first argument's fault is the one named.
        {"export_all",
         {{"maskSensitive", "yes"}},
         "Sorry \xE2\x80\x94 the command \"export_all\" arrived without its "
         "\"inputPath\"; nothing was started."},
        {"export_all",
         {{"inputPath", "in"}, {"destDir", json::array({"out"})}, {"maskSensitive", false}},
         "Sorry \xE2\x80\x94 the command \"export_all\" needs \"destDir\" "
         "as a text; nothing was started."},
        {"export_all",
         {{"inputPath", "in"}, {"destDir", "out"}, {"maskSensitive", "true"}},
         "Sorry \xE2\x80\x94 the command \"export_all\" needs \"maskSensitive\" as yes or no "
         "(true or false); nothing was started."},
        {"export_all",
         {{"inputPath", "in"}, {"destDir", "out"}, {"maskSensitive", 1}},
         "Sorry \xE2\x80\x94 the command \"export_all\" needs \"maskSensitive\" as yes or no "
         "(true or false); nothing was started."},
        {"reveal_folder",
         {{"path", false}},
         "Sorry \xE2\x80\x94 the command \"reveal_folder\" needs \"path\" "
         "as a text; nothing was started."},
    };
    // The dumped arguments in the trace tell apart cases that share a command name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(invoke(c.command, c.args), Answer::error(c.text));
    }
    // Decoding runs before any staging. If no preview-staging folder exists after all the cases,
    // no run was ever started.
    EXPECT_FALSE(fs::exists(staging()));

    // A list of texts (the estate commands' folder lists) takes strings only, in order, duplicates
    // kept.
    const std::vector<ArgDef> wanted = {{"exportDirs", ArgKind::TextList}};
    // decode_arguments can be called directly with an argument list. texts(0) reads the value by
    // its position in `wanted`, here the only entry.
    const auto decoded = decode_arguments("x", wanted, json{{"exportDirs", {"b", "a", "b"}}});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->texts(0), (std::vector<std::string>{"b", "a", "b"}));
    // A single non-string element makes the whole list fail. So does a bare string given where a
    // list is wanted.
    EXPECT_EQ(decode_arguments("x", wanted, json{{"exportDirs", {"a", 1}}}).error(),
              "Sorry \xE2\x80\x94 the command \"x\" needs \"exportDirs\" as a "
              "list of texts; nothing was started.");
    EXPECT_EQ(decode_arguments("x", wanted, json{{"exportDirs", "a"}}).error(),
              "Sorry \xE2\x80\x94 the command \"x\" needs \"exportDirs\" as a "
              "list of texts; nothing was started.");
}

// The system calls would act on a path cut short at its NUL byte (a preview of "<form>\0junk"
// would recover <form>), so every path argument holding one is refused before any work.
TEST_F(Ipc, PathsHoldingANulAreRefusedBeforeAnyWork) {
    // The count constructor is needed, because a "\0" literal would convert to an empty string.
    const std::string nul(1, '\0');
    const std::string base = data.path().string();
    // The real file and folder ensure that a path cut at the NUL would name something that exists.
    // The checks after the loop then prove nothing was read, created or opened.
    qm::test::write_file(data / "form.xml", "<r><a>1</a></r>");
    fs::create_directories(data / "folder");
    struct Case {
        std::string command;
        json args;
        std::string arg;
    } cases[] = {
        {"analyze", {{"inputPath", base + "/form.xml" + nul + "junk"}}, "inputPath"},
        {"export_all",
         {{"inputPath", base + "/form.xml"},
          {"destDir", base + "/a" + nul + "/b"},
          {"maskSensitive", false}},
         "destDir"},
        {"reveal_folder", {{"path", base + "/folder" + nul + "/no-such-folder"}}, "path"},
        {"verify_continuity", {{"exportDir", base + "/folder" + nul}}, "exportDir"},
        {"verify_delta", {{"receiptA", base + "/a.json"}, {"receiptB", nul}}, "receiptB"},
        {"search_estate",
         {{"exportDirs", {base + "/folder", base + "/folder" + nul + "x"}}, {"query", "x"}},
         "exportDirs"},
        {"consolidate_estate",
         {{"outDir", base + "/out" + nul + "/x"}, {"exportDirs", json::array()}},
         "outDir"},
        {"consolidate_estate", {{"outDir", base + "/out"}, {"exportDirs", {nul}}}, "exportDirs"},
        {"create_custody_pack", {{"exportDir", base + "/folder" + nul}}, "exportDir"},
        {"verify_custody_pack", {{"packZip", base + "/folder" + nul + "/p.zip"}}, "packZip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.arg);
        EXPECT_EQ(
            invoke(c.command, c.args),
            Answer::error("Sorry \xE2\x80\x94 the command \"" + c.command +
                          "\" got a path with a NUL byte in it (\"" + c.arg +
                          "\"), and no file or folder name can hold one; nothing was started."));
    }
    // Taken together, these checks show that no preview ran and no export or consolidate folder
    // was made. They also show that no folder was revealed and no custody pack was written into
    // `folder`.
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(data / "a"));
    EXPECT_FALSE(fs::exists(data / "out"));
    EXPECT_TRUE(opener.opened.empty());
    EXPECT_TRUE(fs::is_empty(data / "folder"));

    // The search query is no path: a NUL in it is looked for like any other character.
    EXPECT_TRUE(invoke("search_estate", {{"exportDirs", json::array()}, {"query", "a" + nul}}).ok);
}

// document_answer sends a document as a JSON string body. Parsing the body gives back the exact
// original text, including UTF-8 bytes and an escaped quote. An error result passes through
// unchanged as an error answer.
TEST(Answer, DocumentsTravelAsStrings) {
    const std::string document = "{\n  \"a\": \"\xC3\xA9\\\"\"\n}";
    const Answer answer = document_answer(document);
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(json::parse(answer.body).get<std::string>(), document);
    EXPECT_EQ(document_answer(std::unexpected(
                  std::string("Couldn't verify that export folder (x). Nothing has been "
                              "changed."))),
              Answer::error("Couldn't verify that export folder (x). Nothing has been changed."));
}

// A missing `args` becomes an empty object. Every rejected input gets the same text: empty input,
// an array, a non-string command, a missing command, truncated JSON, a lone UTF-16 surrogate, or a
// message one byte over kMaxMessageBytes.
TEST(Message, Parsing) {
    const auto ok = parse_message(R"({"command":"analyze","args":{"inputPath":"/a\u00e9"}})");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->command, "analyze");
    EXPECT_EQ(ok->args["inputPath"], "/a\xc3\xa9");
    EXPECT_TRUE(parse_message(R"({"command":"reveal_folder"})")->args.is_object());
    const std::string unreadable =
        "Sorry \xE2\x80\x94 that request from the page couldn't be read; nothing was started.";
    for (const std::string bad :
         {"", "[]", "{\"command\":1}", "{\"args\":{}}", "{\"command\":\"a\"",
          R"({"command":"a","args":{"p":"\ud800"}})"}) {
        EXPECT_EQ(parse_message(bad).error(), unreadable) << bad;
    }
    EXPECT_EQ(parse_message(std::string(kMaxMessageBytes + 1, ' ')).error(), unreadable);
}

// run_pool_job puts the exception's description where `{}` sits in the given template. For
// example, "worker lost" gives "couldn't start (worker lost)".
TEST_F(Ipc, StartFailures) {
    {  // the body ends abnormally: the runtime's description inside the command's text
        Call call;
        run_pool_job(
            pool, "Sorry \xE2\x80\x94 the scan couldn't start ({}). Your original is untouched.",
            []() -> Answer { throw std::runtime_error("worker lost"); }, call.responder());
        EXPECT_EQ(call.wait(), Answer::error("Sorry \xE2\x80\x94 the scan couldn't start (worker "
                                             "lost). Your original is untouched."));
    }
    {  // no thread takes the job
        // With a pool that cannot start a thread, each command supplies its own start-failure
        // text. Export and scan both fill the placeholder with "no thread could be started".
        FailingPool failing;
        env.pool = &failing;
        EXPECT_EQ(invoke("export_all",
                         {{"inputPath", "in"}, {"destDir", "out"}, {"maskSensitive", false}}),
                  Answer::error("Sorry \xE2\x80\x94 the export couldn't start (no thread could be "
                                "started). Quillmark opens your originals read-only and never "
                                "writes to them."));
        EXPECT_EQ(invoke("analyze", {{"inputPath", "in"}}),
                  Answer::error("Sorry \xE2\x80\x94 the scan couldn't start (no thread could be "
                                "started). Quillmark opens your originals read-only and never "
                                "writes to them."));
    }
}

// The job reads its own thread's stack size through the Linux-only pthread_getattr_np and returns
// it as the answer body. The body is then compared against the pool's promised minimum.
TEST_F(Ipc, PoolThreadsHaveLargeStacks) {
    Call call;
    run_pool_job(
        pool, "{}",
        [] {
            pthread_attr_t attr;
            std::size_t size = 0;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
            return Answer::result(std::to_string(size));
        },
        call.responder());
    EXPECT_GE(std::stoull(call.wait().body), StackedThreadPool::kStackBytes);
}

// When the app data folder cannot be resolved, analyze answers with the resolver's reason in
// parentheses instead of staging anything.
TEST_F(Ipc, StagingNotResolvable) {
    env.app_data_folder = []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME names a folder"));
    };
    EXPECT_EQ(invoke("analyze", {{"inputPath", qm::test::kSampleForm.string()}}),
              Answer::error("Sorry \xE2\x80\x94 a working folder couldn't be prepared (neither "
                            "XDG_DATA_HOME nor HOME names a folder)."));
}

TEST(AppData, XdgFolderFirstThenHome) {
    // Saving and restoring through a destructor puts both variables back even when an assertion
    // ends the test early. An absent variable is unset again rather than set to empty.
    struct Saved {
        std::optional<std::string> xdg, home;
        Saved() {
            if (const char* v = std::getenv("XDG_DATA_HOME")) xdg = v;
            if (const char* v = std::getenv("HOME")) home = v;
        }
        ~Saved() {
            xdg ? ::setenv("XDG_DATA_HOME", xdg->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
            home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
        }
    } saved;
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    ::setenv("HOME", "/h", 1);
    // An absolute XDG_DATA_HOME wins over HOME; the product folder name is appended to it
    // directly.
    EXPECT_EQ(default_app_data_folder().value(), fs::path("/x/data/com.brightmoor.quillmark"));
    ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
    // A relative XDG_DATA_HOME is skipped, and the fallback is HOME plus `.local/share`. For
    // example, HOME=/h gives `/h/.local/share/com.brightmoor.quillmark`.
    EXPECT_EQ(default_app_data_folder().value(),
              fs::path("/h/.local/share/com.brightmoor.quillmark"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(default_app_data_folder().value(),
              fs::path("/h/.local/share/com.brightmoor.quillmark"));
    ::unsetenv("HOME");
    // With neither variable set, there is no folder to return.
    EXPECT_FALSE(default_app_data_folder().has_value());
}

// Both previews are handed to the handler before either is awaited, so they can run on the pool at
// once. Each must get its own folder.
TEST_F(Ipc, TwoPreviewsAtOnceThenAnExport) {
    const std::string form = qm::test::kSampleForm.string();
    Call first;
    Call second;
    ASSERT_TRUE(invoke_handler("analyze", {{"inputPath", form}}, env, first.responder()));
    ASSERT_TRUE(invoke_handler("analyze", {{"inputPath", qm::test::kSampleForms.string()}}, env,
                               second.responder()));
    const Answer a = first.wait();
    const Answer b = second.wait();
    ASSERT_TRUE(a.ok) << a.body;
    ASSERT_TRUE(b.ok) << b.body;
    const json outcome_a = json::parse(a.body);
    const json outcome_b = json::parse(b.body);
    const std::string dir_a = outcome_a["exportDir"];
    const std::string dir_b = outcome_b["exportDir"];
    EXPECT_NE(dir_a, dir_b);
    // Each preview's folder is a `run-` folder directly under staging, and it is already removed
    // when the answer arrives. So staging is left empty while the outcome still reports the
    // folder's name.
    for (const auto& dir : {dir_a, dir_b}) {
        EXPECT_EQ(fs::path(dir).parent_path(), staging());
        EXPECT_TRUE(fs::path(dir).filename().string().starts_with("run-"));
        EXPECT_FALSE(fs::exists(dir));
    }
    EXPECT_TRUE(fs::is_empty(staging()));
    EXPECT_TRUE(outcome_a["integrity"]["verified"].get<bool>());
    EXPECT_FALSE(outcome_a["exportedFiles"].empty());
    // reportJson travels as a string holding JSON, so it is parsed a second time. A single form
    // yields one entry in `files`.
    EXPECT_EQ(json::parse(outcome_a["reportJson"].get<std::string>())["files"].size(), 1u);

    const fs::path dest = data.path() / "exports";
    // The export writes into the chosen destination rather than staging. It reports that folder
    // back and leaves the inventory and receipt files there.
    const Answer exported = invoke(
        "export_all", {{"inputPath", form}, {"destDir", dest.string()}, {"maskSensitive", true}});
    ASSERT_TRUE(exported.ok) << exported.body;
    EXPECT_EQ(json::parse(exported.body)["exportDir"], dest.string());
    EXPECT_TRUE(fs::exists(dest / "estate-inventory.json"));
    EXPECT_TRUE(fs::exists(dest / "recovery-receipt.json"));
}

TEST_F(Ipc, ExportStopsAtTheVersionFloor) {
    // A floor refusal found before the export stops it with exactly the text refusal_text builds
    // from the same two versions.
    env.version_floor = [] { return std::optional<FloorRefusal>(FloorRefusal{"1.0.18", "2.0"}); };
    const fs::path dest = data.path() / "exports";
    const Answer answer = invoke("export_all", {{"inputPath", qm::test::kSampleForms.string()},
                                                {"destDir", qm::test::kSampleForms.string()},
                                                {"maskSensitive", false}});
    EXPECT_EQ(answer, Answer::error(refusal_text(FloorRefusal{"1.0.18", "2.0"})));
}

// reveal_folder runs on the calling thread. The responder has fired with a `null` result before
// invoke_handler returns, with no pool hop in between.
TEST_F(Ipc, RevealFolderRunsInTheHandler) {
    bool answered = false;
    ASSERT_TRUE(
        invoke_handler("reveal_folder", {{"path", data.path().string()}}, env, [&](Answer a) {
            answered = true;
            EXPECT_EQ(a, Answer::result("null"));
        }));
    EXPECT_TRUE(answered);  // before the handler returned
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened[0], data.path());
}

}  // namespace
}  // namespace qm::app

// The command layer between the page and the native side: the table of commands the page may
// invoke, the decoding of their arguments before any work, and the pool of large-stack threads on
// which every asynchronous command runs as exactly one job. GTK-free: the window supplies the
// opener, the pool and the way an answer travels back to the page.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/reveal.hpp"
#include "core/version_floor.hpp"

namespace qm::app {

// The reverse-domain identifier that names the application's data folder.
inline constexpr std::string_view kAppIdentifier = "com.brightmoor.quillmark";

// A message from the page larger than this is refused unread: the biggest legitimate one is a
// search over a list of folder paths, far below it.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{4} << 20;

// One answer to the page: a result (its JSON text) or one user-facing error sentence.
struct Answer {
    bool ok = false;
    std::string body;

    static Answer result(std::string json) { return Answer{true, std::move(json)}; }
    static Answer error(std::string text) { return Answer{false, std::move(text)}; }
    friend bool operator==(const Answer&, const Answer&) = default;
};

// The answer of a command whose result is the text of a JSON document, which the page receives as
// a string and parses itself: that text as a JSON string, or the error text.
Answer document_answer(const std::expected<std::string, std::string>& document);

// Takes exactly one answer; may be called on any thread.
using Responder = std::function<void(Answer)>;

// Runs jobs on threads of its own. `submit` returns the system's description when no thread could
// take the job (the job is then dropped unrun).
class JobPool {
public:
    virtual ~JobPool() = default;
    virtual std::expected<void, std::string> submit(std::function<void()> job) = 0;
};

// Threads with 8 MiB stacks, started when a job finds no idle one (at most kMaxThreads) and kept
// for the next job. The destructor waits for queued and running jobs.
class StackedThreadPool final : public JobPool {
public:
    static constexpr std::size_t kStackBytes = std::size_t{8} << 20;
    // The page runs one estate command at a time beside at most one preview or export; the cap
    // only stops a flood of commands from exhausting the process.
    static constexpr std::size_t kMaxThreads = 32;

    StackedThreadPool();
    ~StackedThreadPool() override;
    StackedThreadPool(const StackedThreadPool&) = delete;
    StackedThreadPool& operator=(const StackedThreadPool&) = delete;

    std::expected<void, std::string> submit(std::function<void()> job) override;
    // True while a job is queued or running.
    bool busy() const;

    struct State;  // shared with the worker threads

private:
    std::shared_ptr<State> state_;
};

// The application's data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share, joined with kAppIdentifier. Read afresh on every call; the folder is not
// created.
std::expected<std::filesystem::path, std::string> default_app_data_folder();

// What the commands need from the program around them.
struct IpcEnvironment {
    JobPool* pool = nullptr;
    FolderOpener* opener = nullptr;
    std::function<std::expected<std::filesystem::path, std::string>()> app_data_folder =
        default_app_data_folder;
    std::function<std::optional<FloorRefusal>()> version_floor = [] {
        return check_version_floor(kAppVersion);
    };
};

// A path is a text and a path list a list of texts that may not hold a NUL byte: the system calls
// would act on the path cut short at it.
enum class ArgKind { Text, TextList, YesNo, Path, PathList };

struct ArgDef {
    std::string_view name;
    ArgKind kind;
};

// The decoded arguments of one command, in the order of its ArgDef list.
class Arguments {
public:
    using Value = std::variant<std::string, std::vector<std::string>, bool>;
    explicit Arguments(std::vector<Value> values) : values_(std::move(values)) {}
    const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
    const std::vector<std::string>& texts(std::size_t i) const {
        return std::get<std::vector<std::string>>(values_.at(i));
    }
    bool yes_no(std::size_t i) const { return std::get<bool>(values_.at(i)); }

private:
    std::vector<Value> values_;
};

enum class Runs { InHandler, OnePoolJob };

// One command of the table. A pool command's body runs as the command's one job; when the job
// ends without an answer (it threw, or no thread took it) the answer is `start_failure` with the
// description in place of its "{}".
struct CommandEntry {
    std::string_view name;
    std::vector<ArgDef> args;
    Runs runs;
    std::string_view start_failure;
    Answer (*body)(const Arguments& args, const IpcEnvironment& env);
};

// The commands, each once; names compared exactly.
const std::vector<CommandEntry>& command_table();

// Decodes `args` (a JSON object) by `wanted`, in order; the first missing or ill-typed member, or
// path holding a NUL byte, gives one sentence naming the command and the argument.
std::expected<Arguments, std::string> decode_arguments(std::string_view command,
                                                       const std::vector<ArgDef>& wanted,
                                                       const nlohmann::json& args);

// Starts the command `command` when the table holds it (exact, case-sensitive) and returns true;
// returns false, answering nothing, for any other name. Undecodable arguments are answered at
// once and start nothing. An in-handler command answers before this returns; a pool command
// answers later, from its job's thread.
bool invoke_handler(std::string_view command, const nlohmann::json& args, const IpcEnvironment& env,
                    const Responder& respond);

// The answer for a name that no command of the table has.
std::string unknown_command_text(std::string_view command);

// One message of the page, {"command": text, "args": object}.
struct Message {
    std::string command;
    nlohmann::json args;
};
std::expected<Message, std::string> parse_message(std::string_view json_text);

// `body` as one job on `pool`, answering through `respond` exactly once: the body's answer, or
// `start_failure` with the failure's description when the body throws or no thread takes it.
void run_pool_job(JobPool& pool, std::string_view start_failure, std::function<Answer()> body,
                  const Responder& respond);

// `pattern` with its first "{}" replaced by `value`.
std::string fill(std::string_view pattern, std::string_view value);

}  // namespace qm::app

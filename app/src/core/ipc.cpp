/*
 * Turns page messages into work. parse_message checks a message's size and shape, and
 * invoke_handler finds its command in the static table. decode_arguments then checks every
 * argument by kind, and the entry's body runs either at once or as one job on a JobPool.
 * run_pool_job turns a thrown exception or a refused submit into an error answer, built by fill
 * from the entry's start_failure pattern. StackedThreadPool backs that pool with pthreads of a
 * fixed stack size. Its State is held by shared_ptr in the pool and in every worker, and the queue
 * and counters change only under its mutex.
 */
#include "core/ipc.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

#include "base/error.hpp"
#include "core/estate_commands.hpp"
#include "core/run_wrapper.hpp"
#include "core/runs.hpp"

namespace qm::app {

namespace fs = std::filesystem;

// ---- the pool -------------------------------------------------------------------------------

struct StackedThreadPool::State {
    // Guards every other field; wake is signalled for workers and drained for the destructor.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::function<void()>> queue;
    std::vector<pthread_t> threads;
    // Workers blocked in wait; submit compares this with the queue length to decide whether a new
    // thread is needed.
    std::size_t idle = 0;
    // Jobs taken off the queue and not yet finished; zero with an empty queue means the pool has
    // drained.
    std::size_t running = 0;
    // Set only by the destructor, after draining; a worker then leaves once it finds the queue
    // empty.
    bool stopping = false;
};

namespace {

// Receives the heap-allocated shared_ptr made in submit, takes the State from it and frees the
// holder, so the State stays alive as long as this thread runs.
void* worker_main(void* raw) {
    auto* handle = static_cast<std::shared_ptr<StackedThreadPool::State>*>(raw);
    const std::shared_ptr<StackedThreadPool::State> state = std::move(*handle);
    delete handle;
    // The lock is held at all times except while a job runs.
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        // The predicate guards against spurious wakeups and against a notify sent before this
        // thread began waiting.
        state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        --state->idle;
        // An empty queue after the wait can only mean stopping was set, so every queued job runs
        // before the thread exits.
        if (state->queue.empty()) break;  // stopping, and nothing left to do
        std::function<void()> job = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->running;
        // Released so that submit, busy and other workers proceed while the job runs.
        lock.unlock();
        job();
        job = nullptr;  // whatever the job captured goes on this thread, before the next one starts
        lock.lock();
        --state->running;
        // Only the last job to finish, with nothing queued, wakes the destructor waiting on
        // drained.
        if (state->running == 0 && state->queue.empty()) state->drained.notify_all();
    }
    return nullptr;
}

}  // namespace

// No thread exists yet; the first submit starts one.
StackedThreadPool::StackedThreadPool() : state_(std::make_shared<State>()) {}

// Waits for the queue and every running job before setting stopping, so no queued job is dropped.
// The thread list is swapped out under the lock and joined after it is released, because each
// worker must take the mutex again in order to exit.
StackedThreadPool::~StackedThreadPool() {
    std::vector<pthread_t> threads;
    {
        std::unique_lock lock(state_->mutex);
        state_->drained.wait(lock, [&] { return state_->running == 0 && state_->queue.empty(); });
        state_->stopping = true;
        threads.swap(state_->threads);
    }
    // Wakes every idle worker so each sees stopping with an empty queue and returns.
    state_->wake.notify_all();
    for (const pthread_t thread : threads) ::pthread_join(thread, nullptr);
}

bool StackedThreadPool::busy() const {
    std::lock_guard lock(state_->mutex);
    return state_->running != 0 || !state_->queue.empty();
}

// A thread is started only when idle workers are no more than queued jobs and the cap allows it.
// For example, idle 1 and queue 1 gives 1 <= 1, so a new thread is made; idle 2 and queue 1 leaves
// the job to an idle worker.
std::expected<void, std::string> StackedThreadPool::submit(std::function<void()> job) {
    std::lock_guard lock(state_->mutex);
    if (state_->idle <= state_->queue.size() && state_->threads.size() < kMaxThreads) {
        pthread_attr_t attr;
        ::pthread_attr_init(&attr);
        // If the stack size cannot be set, no thread is created and rc carries that error.
        int rc = ::pthread_attr_setstacksize(&attr, kStackBytes);
        pthread_t thread{};
        if (rc == 0) {
            // The worker frees this holder; it is freed here only when pthread_create fails and no
            // thread received it.
            auto* handle = new std::shared_ptr<State>(state_);
            rc = ::pthread_create(&thread, &attr, worker_main, handle);
            if (rc != 0) delete handle;
        }
        ::pthread_attr_destroy(&attr);
        if (rc == 0) {
            state_->threads.push_back(thread);
        } else if (state_->threads.empty()) {
            // With no thread at all the job could never run, so it is refused and not queued.
            return std::unexpected("unable to create thread with 8MiB stack: " +
                                   system_error(rc).display());
        }
        // Otherwise the job waits for one of the threads that exist.
    }
    state_->queue.push_back(std::move(job));
    // Wakes one idle worker; a thread just created finds the job through its wait predicate
    // instead.
    state_->wake.notify_one();
    return {};
}

// ---- environment -----------------------------------------------------------------------------

std::expected<fs::path, std::string> default_app_data_folder() {
    // Used only when absolute; a relative value such as "data" falls through to HOME.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / kAppIdentifier;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return fs::path(home) / ".local" / "share" / kAppIdentifier;
    return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME names a folder"));
}

// ---- texts and decoding ----------------------------------------------------------------------

std::string fill(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    // Only the first "{}" is replaced, and a pattern without one comes back unchanged: fill("a {}
    // b {}", "x") gives "a x b {}".
    const auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

std::string unknown_command_text(std::string_view command) {
    return "Sorry \xE2\x80\x94 Quillmark has no command called \"" + std::string(command) +
           "\"; nothing was started.";
}

namespace {

// Paths are described to the user as texts, since they arrive as JSON strings.
std::string_view kind_phrase(ArgKind kind) {
    switch (kind) {
    case ArgKind::Text:
    case ArgKind::Path: return "a text";
    case ArgKind::TextList:
    case ArgKind::PathList: return "a list of texts";
    case ArgKind::YesNo: return "yes or no (true or false)";
    }
    // Reached only for a value outside the enum.
    return "";
}

// Matches JSON types exactly, with no conversion: the string "true" fails for YesNo, a number
// fails for Text, and one non-string element fails the whole list.
std::optional<Arguments::Value> decode_value(const nlohmann::json& value, ArgKind kind) {
    switch (kind) {
    case ArgKind::Text:
    case ArgKind::Path:
        if (value.is_string()) return value.get<std::string>();
        return std::nullopt;
    case ArgKind::TextList:
    case ArgKind::PathList: {
        if (!value.is_array()) return std::nullopt;
        std::vector<std::string> texts;
        texts.reserve(value.size());
        for (const auto& element : value) {
            if (!element.is_string()) return std::nullopt;
            texts.push_back(element.get<std::string>());
        }
        return texts;
    }
    case ArgKind::YesNo:
        if (value.is_boolean()) return value.get<bool>();
        return std::nullopt;
    }
    return std::nullopt;
}

// A bool value cannot hold NUL, so only the string forms are searched.
bool holds_nul(const Arguments::Value& value) {
    const auto has_nul = [](const std::string& text) {
        return text.find('\0') != std::string::npos;
    };
    if (const auto* text = std::get_if<std::string>(&value)) return has_nul(*text);
    if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
        return std::any_of(texts->begin(), texts->end(), has_nul);
    }
    return false;
}

}  // namespace

// Values are pushed in ArgDef order, so the indices the bodies pass to text, texts and yes_no
// follow the table. Members not listed in wanted are ignored, and decoding stops at the first
// failure.
std::expected<Arguments, std::string> decode_arguments(std::string_view command,
                                                       const std::vector<ArgDef>& wanted,
                                                       const nlohmann::json& args) {
    // Appended piece by piece: `"\"" + std::string(command)` inserts at the front of a temporary,
    // which g++ 12 at -O2 wrongly reports as an overlapping copy (-Wrestrict).
    std::string quoted = "\"";
    quoted.append(command).push_back('"');
    if (!args.is_object()) {
        return std::unexpected("Sorry \xE2\x80\x94 the command " + quoted +
                               " arrived without its details; nothing was started.");
    }
    std::vector<Arguments::Value> values;
    values.reserve(wanted.size());
    for (const auto& arg : wanted) {
        // Looked up by exact name; a JSON null counts as present here and then fails the type
        // check.
        const auto member = args.find(std::string(arg.name));
        if (member == args.end()) {
            return std::unexpected("Sorry \xE2\x80\x94 the command " + quoted +
                                   " arrived without its \"" + std::string(arg.name) +
                                   "\"; nothing was started.");
        }
        auto value = decode_value(*member, arg.kind);
        if (!value) {
            return std::unexpected("Sorry \xE2\x80\x94 the command " + quoted + " needs \"" +
                                   std::string(arg.name) + "\" as " +
                                   std::string(kind_phrase(arg.kind)) + "; nothing was started.");
        }
        // Only path kinds are checked, so a Text argument may still hold NUL.
        if ((arg.kind == ArgKind::Path || arg.kind == ArgKind::PathList) && holds_nul(*value)) {
            return std::unexpected(
                "Sorry \xE2\x80\x94 the command " + quoted +
                " got a path with a NUL byte in it (\"" + std::string(arg.name) +
                "\"), and no file or folder name can hold one; nothing was started.");
        }
        values.push_back(std::move(*value));
    }
    return Arguments(std::move(values));
}

// Every failure gives the same sentence, so the page learns nothing about which check refused the
// message.
std::expected<Message, std::string> parse_message(std::string_view json_text) {
    constexpr std::string_view kUnreadable =
        "Sorry \xE2\x80\x94 that request from the page couldn't be read; nothing was started.";
    // Checked before parsing, so an oversized message is never parsed.
    if (json_text.size() > kMaxMessageBytes) return std::unexpected(std::string(kUnreadable));
    // With exceptions off, malformed input yields a discarded value, which the object check below
    // refuses.
    auto doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::unexpected(std::string(kUnreadable));
    const auto command = doc.find("command");
    if (command == doc.end() || !command->is_string())
        return std::unexpected(std::string(kUnreadable));
    Message message;
    message.command = command->get<std::string>();
    const auto args = doc.find("args");
    // A missing args becomes an empty object, so a command with arguments fails on its first one;
    // an args that is not an object fails in decode_arguments.
    message.args = args == doc.end() ? nlohmann::json::object() : std::move(*args);
    return message;
}

// The document text is wrapped as a JSON string, not embedded, and invalid UTF-8 is replaced
// rather than thrown on.
Answer document_answer(const std::expected<std::string, std::string>& document) {
    if (!document) return Answer::error(document.error());
    return Answer::result(
        nlohmann::json(*document).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- running ---------------------------------------------------------------------------------

void run_pool_job(JobPool& pool, std::string_view start_failure, std::function<Answer()> body,
                  const Responder& respond) {
    // The job may run after this call returns, so it keeps its own string rather than the view.
    const std::string failure_pattern(start_failure);
    auto job = [body = std::move(body), respond, failure_pattern] {
        Answer answer;
        // Every exception is caught, so the job answers exactly once whatever the body does.
        try {
            answer = body();
        } catch (const std::exception& e) {
            answer = Answer::error(fill(failure_pattern, e.what()));
        } catch (...) {
            answer = Answer::error(fill(failure_pattern, "the job ended abnormally"));
        }
        respond(std::move(answer));
    };
    // The job is moved into submit; on failure it never ran, so this is the only answer.
    if (const auto submitted = pool.submit(std::move(job)); !submitted) {
        respond(Answer::error(fill(failure_pattern, submitted.error())));
    }
}

namespace {

Answer run_answer(const RunResult& result) {
    if (!result) return Answer::error(result.error());
    return Answer::result(outcome_json_compact(*result));
}

Answer analyze_body(const Arguments& args, const IpcEnvironment& env) {
    // The staging folder for the scan lies under the app data folder; without it the scan does not
    // start.
    const auto data = env.app_data_folder();
    if (!data)
        return Answer::error("Sorry \xE2\x80\x94 a working folder couldn't be prepared (" +
                             data.error() + ").");
    return run_answer(analyze_blocking(args.text(0), preview_staging_folder(*data)));
}

Answer export_all_body(const Arguments& args, const IpcEnvironment& env) {
    // Read when the body runs, which for this pool command is on the job's thread.
    const std::optional<FloorRefusal> floor = env.version_floor();
    return run_answer(export_all_blocking(args.text(0), args.text(1), floor, args.yes_no(2)));
}

Answer reveal_folder_body(const Arguments& args, const IpcEnvironment& env) {
    std::optional<fs::path> staging;
    // Failing to find the data folder is not an error here; the reveal goes ahead without a
    // staging folder.
    if (const auto data = env.app_data_folder()) staging = preview_staging_folder(*data);
    if (env.opener == nullptr)
        return Answer::error("Couldn't open the folder (no file manager is available).");
    if (const auto revealed = reveal_folder(args.text(0), staging, *env.opener); !revealed) {
        return Answer::error(revealed.error());
    }
    // The JSON text null, so the page receives a result with no value.
    return Answer::result("null");
}

std::vector<fs::path> paths(const std::vector<std::string>& texts) {
    return {texts.begin(), texts.end()};
}

Answer verify_continuity_body(const Arguments& args, const IpcEnvironment&) {
    return document_answer(verify_continuity_blocking(args.text(0)));
}

Answer verify_delta_body(const Arguments& args, const IpcEnvironment&) {
    return document_answer(verify_delta_blocking(args.text(0), args.text(1)));
}

Answer search_estate_body(const Arguments& args, const IpcEnvironment&) {
    return document_answer(search_estate_blocking(paths(args.texts(0)), args.text(1)));
}

Answer consolidate_estate_body(const Arguments& args, const IpcEnvironment&) {
    return document_answer(consolidate_estate_blocking(args.text(0), paths(args.texts(1))));
}

Answer create_custody_pack_body(const Arguments& args, const IpcEnvironment&) {
    return document_answer(create_custody_pack_blocking(args.text(0)));
}

Answer verify_custody_pack_body(const Arguments& args, const IpcEnvironment&) {
    return document_answer(verify_custody_pack_blocking(args.text(0)));
}

}  // namespace

// A function-local static, built once on first use. Each argument list must match the indices its
// body reads; for example export_all reads text(0) as inputPath, text(1) as destDir and yes_no(2)
// as maskSensitive. reveal_folder runs in the handler and has no "{}" pattern.
const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = {
        {"analyze",
         {{"inputPath", ArgKind::Path}},
         Runs::OnePoolJob,
         "Sorry \xE2\x80\x94 the scan couldn't start ({}). Quillmark opens your originals "
         "read-only and never writes to them.",
         analyze_body},
        {"export_all",
         {{"inputPath", ArgKind::Path},
          {"destDir", ArgKind::Path},
          {"maskSensitive", ArgKind::YesNo}},
         Runs::OnePoolJob,
         "Sorry \xE2\x80\x94 the export couldn't start ({}). Quillmark opens your originals "
         "read-only and never writes to them.",
         export_all_body},
        {"reveal_folder", {{"path", ArgKind::Path}}, Runs::InHandler, "", reveal_folder_body},
        {"verify_continuity",
         {{"exportDir", ArgKind::Path}},
         Runs::OnePoolJob,
         "Sorry \xE2\x80\x94 verification couldn't start ({}). Nothing has been changed.",
         verify_continuity_body},
        {"verify_delta",
         {{"receiptA", ArgKind::Path}, {"receiptB", ArgKind::Path}},
         Runs::OnePoolJob,
         "Sorry \xE2\x80\x94 the comparison couldn't start ({}). Nothing has been changed.",
         verify_delta_body},
        {"search_estate",
         {{"exportDirs", ArgKind::PathList}, {"query", ArgKind::Text}},
         Runs::OnePoolJob,
         "Sorry \xE2\x80\x94 the search couldn't start ({}). Nothing has been changed.",
         search_estate_body},
        {"consolidate_estate",
         {{"outDir", ArgKind::Path}, {"exportDirs", ArgKind::PathList}},
         Runs::OnePoolJob,
         "Sorry \xE2\x80\x94 consolidation couldn't start ({}). Nothing has been changed.",
         consolidate_estate_body},
        {"create_custody_pack",
         {{"exportDir", ArgKind::Path}},
         Runs::OnePoolJob,
         "Sorry \xE2\x80\x94 the custody pack couldn't start ({}). Nothing has been changed.",
         create_custody_pack_body},
        {"verify_custody_pack",
         {{"packZip", ArgKind::Path}},
         Runs::OnePoolJob,
         "Sorry \xE2\x80\x94 verification couldn't start ({}). Nothing has been changed.",
         verify_custody_pack_body},
    };
    return table;
}

bool invoke_handler(std::string_view command, const nlohmann::json& args, const IpcEnvironment& env,
                    const Responder& respond) {
    // Linear scan; the first entry with the exact name wins.
    for (const auto& entry : command_table()) {
        if (entry.name != command) continue;
        // Decoding happens before any work is queued, so arguments that fail to decode never reach
        // the pool.
        auto decoded = decode_arguments(entry.name, entry.args, args);
        if (!decoded) {
            respond(Answer::error(std::move(decoded.error())));
        } else if (entry.runs == Runs::InHandler) {
            respond(entry.body(*decoded, env));
        } else if (env.pool == nullptr) {
            respond(Answer::error(fill(entry.start_failure, "no worker pool")));
        } else {
            run_pool_job(
                *env.pool, entry.start_failure,
                [body = entry.body, decoded = std::move(*decoded), env] {
                    return body(decoded, env);
                },
                respond);
        }
        // True even when the answer was an error: the name was known and an answer was or will be
        // given.
        return true;
    }
    // The caller answers unknown names, for instance with unknown_command_text.
    return false;
}

}  // namespace qm::app

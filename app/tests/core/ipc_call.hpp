// One command invoked through the handler as the page invokes it, and its one answer, which may
// arrive on any thread.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <ostream>

#include "core/ipc.hpp"

namespace qm::app {

// Failed expectations show the answer itself.
inline void PrintTo(const Answer& answer, std::ostream* os) {
    *os << (answer.ok ? "result " : "error ") << answer.body;
}

}  // namespace qm::app

namespace qm::app::test {

// Each call waits for its one answer; later answers are counted, not delivered.
struct Call {
    std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
    std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
    Responder responder() const {
        return [promise = promise, answers = answers](Answer a) {
            if (answers->fetch_add(1) == 0) promise->set_value(std::move(a));
        };
    }
    Answer wait() const {
        Answer answer = promise->get_future().get();
        return answer;
    }
};

// A pool without threads: no thread could be started for any job.
class FailingPool final : public JobPool {
public:
    std::expected<void, std::string> submit(std::function<void()>) override {
        return std::unexpected("no thread could be started");
    }
};

}  // namespace qm::app::test

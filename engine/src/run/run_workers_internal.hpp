// The run's worker threads: the pool that prepares sources ahead of the publishing thread, the
// worker that finishes each published source in order, and work started ahead of its use. For
// run.cpp and its tests only.
#pragma once

#ifndef QM_ENGINE_INTERNAL
#error "run/run_workers_internal.hpp is internal to the engine's run layer and its tests"
#endif

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "inventory/inventory.hpp"
#include "run/recover.hpp"

namespace qm {

// A source worked out ahead of the publishing thread: its digests before and after it was read,
// its size, and its contents with their exports staged, or the reason it failed.
struct PreparedSource {
    std::optional<std::string> before;
    std::optional<std::string> after;
    std::uint64_t size = 0;
    Result<StagedSource> staged;
    std::optional<SourceCensus> census;
};

// Sources prepared in input order by worker threads, at most `window` ahead of the one the run
// thread takes next, so that memory does not grow with the number of sources. Without worker
// threads each source is prepared when it is taken.
class SourcePool {
public:
    using Prepare = std::function<PreparedSource(std::size_t)>;

    SourcePool(std::size_t count, unsigned workers, Prepare prepare);
    SourcePool(const SourcePool&) = delete;
    SourcePool& operator=(const SourcePool&) = delete;
    // Prepared sources not taken drop their staged files here.
    ~SourcePool();

    // Source `index`; indexes are taken in order from 0.
    PreparedSource take(std::size_t index);

private:
    static constexpr std::size_t kWindowPerWorker = 2;

    void work();

    const std::size_t count_;
    const Prepare prepare_;
    std::size_t window_ = 0;
    std::mutex mutex_;
    std::condition_variable room_;   // a slot was freed, or the pool stops
    std::condition_variable ready_;  // a source was prepared
    std::vector<std::optional<PreparedSource>> slots_;
    std::size_t next_ = 0;   // the next source a worker takes up
    std::size_t taken_ = 0;  // sources the run thread has taken
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Work the run thread hands over once it has published a source, done in the order handed over on
// a thread of its own, at most kQueued tasks behind, so that memory stays flat: the estate
// inventory's accumulation and the freeing of each source's contents. Without that thread each
// task is done when it is handed over.
class InOrderWorker {
public:
    using Task = std::move_only_function<void()>;

    explicit InOrderWorker(bool threaded);
    InOrderWorker(const InOrderWorker&) = delete;
    InOrderWorker& operator=(const InOrderWorker&) = delete;
    ~InOrderWorker() { finish(); }

    void hand(Task task);
    // Returns once every task handed over is done.
    void finish();

private:
    static constexpr std::size_t kQueued = 2;

    void work();

    std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable ready_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Work that needs no publisher, started on a thread of its own when the run has workers; otherwise
// done on the run thread where its result is asked for, as a single-threaded run always did.
template <class Work>
auto start_ahead(bool threaded, Work work) {
    if (threaded) {
        try {
            return std::async(std::launch::async, work);
        } catch (const std::system_error&) {
            // no thread: done where it is asked for
        }
    }
    return std::async(std::launch::deferred, work);
}

}  // namespace qm

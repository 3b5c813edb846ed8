/*
 * Provides two helpers for running work alongside the run thread. SourcePool prepares sources
 * ahead on worker threads into a ring of workers × kWindowPerWorker slots; take() hands them back
 * strictly by index, blocking until each is ready. InOrderWorker runs handed tasks one after
 * another on a single thread through a queue bounded by kQueued. Both fall back to doing the work
 * on the calling thread when threads are not wanted or cannot be started.
 */
#include "run/run_workers_internal.hpp"

namespace qm {

SourcePool::SourcePool(std::size_t count, unsigned workers, Prepare prepare)
    : count_(count), prepare_(std::move(prepare)) {
    // With no threads, take() calls prepare_ itself.
    if (workers <= 1 || count <= 1) return;
    window_ = std::size_t{workers} * kWindowPerWorker;
    slots_.resize(window_);
    for (unsigned w = 0; w < workers; ++w) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for; none at all means the run thread prepares
        }
    }
}

SourcePool::~SourcePool() {
    {
        const std::lock_guard lock(mutex_);
        // Setting stopping_ wakes idle workers. A worker already inside prepare_ finishes that
        // source before the join returns.
        stopping_ = true;
    }
    room_.notify_all();
    for (auto& thread : threads_) thread.join();
}

PreparedSource SourcePool::take(std::size_t index) {
    if (threads_.empty()) return prepare_(index);
    std::unique_lock lock(mutex_);
    // Slot reuse relies on take being called for 0, 1, 2… in order. With window 4 and taken_ 2,
    // workers may claim up to index 5, whose slot 1 was emptied by take(1).
    auto& slot = slots_[index % window_];
    ready_.wait(lock, [&] { return slot.has_value(); });
    PreparedSource out = std::move(*slot);
    slot.reset();
    taken_ = index + 1;
    lock.unlock();
    room_.notify_all();
    return out;
}

void SourcePool::work() {
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock,
                       [&] { return stopping_ || next_ >= count_ || next_ < taken_ + window_; });
            if (stopping_ || next_ >= count_) return;
            index = next_++;
        }
        PreparedSource prepared = prepare_(index);
        {
            const std::lock_guard lock(mutex_);
            slots_[index % window_] = std::move(prepared);
        }
        // notify_all is used because the waiting take wants one particular slot.
        ready_.notify_all();
    }
}

InOrderWorker::InOrderWorker(bool threaded) {
    if (!threaded) return;
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        // no thread: tasks are done as they are handed over
    }
}

void InOrderWorker::hand(Task task) {
    if (!thread_.joinable()) {
        task();
        return;
    }
    std::unique_lock lock(mutex_);
    // The handing thread blocks while kQueued tasks are waiting.
    room_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back(std::move(task));
    lock.unlock();
    ready_.notify_one();
}

void InOrderWorker::finish() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

void InOrderWorker::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // It returns only once the queue is empty, so every task handed before finish() still
            // runs.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        room_.notify_one();
        task();
    }
}

}  // namespace qm

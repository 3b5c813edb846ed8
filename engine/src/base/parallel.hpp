// Work spread over a few threads: every index of a range done once, by whichever thread takes it
// next, each result kept in the slot of its index so that the outcome does not depend on the order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace qm {

// Calls `work(i)` once for every i in [0, count), on the calling thread and on up to `threads - 1`
// more, and returns when every call has returned. A call must touch only what belongs to its index.
// With `threads` <= 1, or when no further thread can be started, the calls run on the calling
// thread in index order.
template <class Work>
void for_each_index(std::size_t count, unsigned threads, Work&& work) {
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
    };
    const std::size_t helpers_wanted =
        std::min<std::size_t>(threads > 1 ? threads - 1 : 0, count > 1 ? count - 1 : 0);
    std::vector<std::thread> helpers;
    helpers.reserve(helpers_wanted);
    for (std::size_t t = 0; t < helpers_wanted; ++t) {
        try {
            helpers.emplace_back(drain);
        } catch (const std::system_error&) {
            break;  // fewer helpers; the calling thread takes what they would have done
        }
    }
    drain();
    for (auto& helper : helpers) helper.join();
}

}  // namespace qm

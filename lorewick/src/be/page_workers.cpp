#include "lorewick/src/be/page_workers.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lorewick::page_workers {

namespace {

// A pass over a docs directory is bound by memory as much as by the
// processor: past a few threads they only contend.
constexpr unsigned kMostThreads = 8;
// Starting a thread costs about what reading a few small pages does: a
// folder of a handful of pages is done before helpers would have started.
constexpr std::size_t kPagesPerThread = 8;

}  // namespace

std::size_t workers_for(std::size_t count) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t wanted = (count + kPagesPerThread - 1) / kPagesPerThread;
    return std::max<std::size_t>(1, std::min<std::size_t>({wanted, cores, kMostThreads}));
}

void for_each_index(std::size_t count, const std::function<void(std::size_t, std::size_t)>& job) {
    const std::size_t workers = workers_for(count);
    std::atomic<std::size_t> next{0};
    // The failure of the lowest index, and that index.
    std::exception_ptr failure;
    std::size_t failed_at = count;
    std::mutex failure_lock;
    auto work = [&](std::size_t worker) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            try {
                job(i, worker);
            } catch (...) {
                std::lock_guard<std::mutex> hold(failure_lock);
                if (i < failed_at) {
                    failed_at = i;
                    failure = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(workers - 1);
    try {
        for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work, w);
    } catch (const std::system_error&) {
        // No more threads to be had: the ones started share the work.
    }
    work(0);
    for (auto& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace lorewick::page_workers

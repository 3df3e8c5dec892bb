#pragma once
// Work over the pages of a docs directory (or over any list the pass walks:
// pages, components) spread on a few threads: every item's job runs once, on
// any thread, and the caller reads the results in list order afterwards, so
// what the work produces does not depend on how it was spread.

#include <cstddef>
#include <functional>

namespace lorewick::page_workers {

// How many workers for_each_index uses for `count` items (at least one).
std::size_t workers_for(std::size_t count);

// Runs `job(i, worker)` for every i in [0, count), on workers_for(count)
// threads (the calling thread among them); `worker` tells which, so that a
// job may keep things of its worker's own. Returns once every job has
// finished. When jobs throw, the exception of the lowest index is thrown
// again here, as a run in order would have thrown it first.
void for_each_index(std::size_t count, const std::function<void(std::size_t, std::size_t)>& job);

}  // namespace lorewick::page_workers

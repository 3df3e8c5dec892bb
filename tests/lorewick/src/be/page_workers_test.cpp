// Work spread over threads: every item once, and a failure told as a run in
// order would tell it.
#include "lorewick/src/be/page_workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace pw = lorewick::page_workers;

TEST(PageWorkers, RunsEveryItemOnceOnItsOwnWorkers) {
    for (size_t count : {0, 1, 3, 1000}) {
        std::vector<std::atomic<int>> runs(count);
        const size_t workers = pw::workers_for(count);
        EXPECT_GE(workers, 1u);
        std::atomic<bool> worker_in_range{true};
        pw::for_each_index(count, [&](size_t i, size_t worker) {
            if (worker >= workers) worker_in_range = false;
            ++runs[i];
        });
        EXPECT_TRUE(worker_in_range) << count;
        // A handful of items is done before a helper would have started.
        if (count <= 3) {
            EXPECT_EQ(workers, 1u);
        }
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << i;
    }
}

TEST(PageWorkers, TheLowestFailingItemIsTold) {
    std::atomic<int> ran{0};
    try {
        pw::for_each_index(200, [&](size_t i, size_t) {
            ++ran;
            if (i % 50 == 7) throw std::runtime_error("item " + std::to_string(i));
        });
        FAIL() << "no failure told";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "item 7");
    }
    EXPECT_EQ(ran, 200);
}

// The thread-count setting and the parallel loop: every item once, on any thread count.
#include "core/qlparallel.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

TEST(QlParallel, ThreadCountFollowsTheEnvironment) {
    struct Case {
        const char *value;
        int expected; // 0: the core count
    } cases[] = {{"3", 3}, {"1", 1}, {"0", 0}, {"-2", 0}, {"4x", 0}, {"", 0}};
    unsetenv("QL_THREADS");
    const int cores = ql_thread_count();
    EXPECT_GE(cores, 1);
    for (const Case &c : cases) {
        setenv("QL_THREADS", c.value, 1);
        EXPECT_EQ(ql_thread_count(), c.expected ? c.expected : cores) << c.value;
    }
    unsetenv("QL_THREADS");
}

TEST(QlParallel, EveryItemRunsOnceWhateverTheThreadCount) {
    for (int threads : {1, 2, 7, 64}) {
        std::vector<std::atomic<int>> runs(1000);
        ql_parallel_for(1000, threads, [&](int i) { runs[i]++; });
        for (int i = 0; i < 1000; i++) ASSERT_EQ(runs[i].load(), 1) << threads << " " << i;
    }
}

TEST(QlParallel, AnItemsExceptionReachesTheCaller) {
    for (int threads : {1, 4}) {
        EXPECT_THROW(ql_parallel_for(100, threads,
                                     [](int i) {
                                         if (i == 37) throw std::runtime_error("item");
                                     }),
                     std::runtime_error);
    }
}

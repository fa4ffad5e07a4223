// The thread-count setting, the share of the threads a thread holds, and the parallel loop and
// ranges: every item once, on any thread count.
#include "core/qlparallel.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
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

TEST(QlParallel, RangesCoverTheTotalOnceInOrder) {
    const struct {
        long long total, min_len;
        int threads;
    } cases[] = {{1000, 16, 1}, {1000, 16, 4}, {1000, 300, 8}, {7, 1, 16}, {5, 64, 4}, {0, 8, 4}};
    for (const auto &c : cases) {
        const ql_split split = ql_split_ranges(c.total, c.min_len, c.threads);
        if (c.threads == 1 || c.total < 2 * c.min_len) {
            EXPECT_LE(split.count, 1) << c.total;
        }
        std::vector<std::atomic<int>> runs(static_cast<size_t>(c.total));
        ql_parallel_ranges(c.total, c.min_len, c.threads, [&](long long lo, long long hi) {
            EXPECT_LT(lo, hi);
            EXPECT_EQ(lo % split.len, 0);
            for (long long i = lo; i < hi; i++) runs[static_cast<size_t>(i)]++;
        });
        for (long long i = 0; i < c.total; i++)
            ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << c.total << " " << i;
    }
}

// Items run on several threads hold a share of the threads for the loops inside them, so that
// nested loops never multiply the threads; one item, or one thread, keeps the caller's share.
TEST(QlParallel, ItemsHoldTheirShareOfTheThreads) {
    EXPECT_EQ(ql_threads(), 1);
    {
        ql_thread_scope scope(8);
        EXPECT_EQ(ql_threads(), 8);
        std::vector<int> seen(4, 0);
        ql_parallel_for(4, 8, [&](int i) { seen[i] = ql_threads(); });
        for (int s : seen) EXPECT_EQ(s, 2);
        ql_parallel_for(20, 8, [&](int) { EXPECT_EQ(ql_threads(), 1); });
        ql_parallel_for(1, 8, [&](int) { EXPECT_EQ(ql_threads(), 8); });
        EXPECT_EQ(ql_threads(), 8);
        ql_thread_scope inner(0);
        EXPECT_EQ(ql_threads(), 1);
    }
    EXPECT_EQ(ql_threads(), 1);
}

// Loops nested in the items of a loop, as the pipeline runs them: every inner item runs once,
// and no more items run at once than the outer loop's threads, however the kept threads are
// shared out.
TEST(QlParallel, NestedLoopsStayWithinTheThreadsAndFinish) {
    for (int round = 0; round < 20; round++) {
        std::vector<std::atomic<int>> runs(2 * 64);
        std::atomic<int> running{0}, most{0};
        ql_parallel_for(2, 8, [&](int outer) {
            ql_parallel_for(64, ql_threads(), [&](int i) {
                const int now = ++running;
                for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);)
                    ;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                runs[static_cast<size_t>(outer * 64 + i)]++;
                running--;
            });
        });
        for (size_t k = 0; k < runs.size(); k++) ASSERT_EQ(runs[k].load(), 1) << round << " " << k;
        ASSERT_LE(most.load(), 8) << round;
    }
}

// The kept threads never outgrow the largest loop: however many loops follow one another (each
// starting while the helpers of the last are still on their way back), the process holds at
// most that loop's threads.
TEST(QlParallel, KeptThreadsStayWithinTheLargestLoop) {
    auto threads_now = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator{});
    };
    ql_parallel_for(64, 64, [](int) {});
    const auto after_one = threads_now(); // the helpers kept, and any threads of the runtime
    for (int loop = 0; loop < 2000; loop++) ql_parallel_for(64, 64, [](int) {});
    EXPECT_LE(threads_now(), after_one);
}

// Work split over threads: the thread count a decode may use, the share of it the calling
// thread holds, and a loop over independent items whose results the caller keeps per item and
// merges in item order.
#pragma once

#include <functional>

/// Threads a decode uses: QL_THREADS from the environment when it is a positive number, else
/// every core the machine reports (at least 1).
int ql_thread_count();

/// Threads the work of the calling thread may use: 1 unless a ql_thread_scope on this thread
/// set another number. The units below the pipeline split their loops by it, so that their
/// interfaces stay the same and a nested loop never multiplies the threads.
int ql_threads();

/// Sets the calling thread's share (n < 1 counts as 1) until the scope ends, then restores
/// the previous one.
struct ql_thread_scope {
    explicit ql_thread_scope(int n);
    ~ql_thread_scope();
    ql_thread_scope(const ql_thread_scope &) = delete;
    ql_thread_scope &operator=(const ql_thread_scope &) = delete;
    int saved;
};

/// Calls item(i) for every i in [0, n) on at most `threads` threads (the calling thread is one
/// of them) and returns when all are done. Items must not depend on each other; each writes
/// only its own result slot, so that merging the slots in index order gives the same result on
/// any number of threads. threads <= 1 runs the items in order on the calling thread. While
/// items run on several threads, each item's thread holds threads / (threads used) of the
/// share (at least 1) for loops nested inside it. An exception from an item is rethrown here
/// after the other threads stop.
void ql_parallel_for(int n, int threads, const std::function<void(int)> &item);

/// A split of [0, total) into `count` contiguous ranges of `len` items (the last one may be
/// shorter): ranges of at least min_len items, about four per thread so that uneven ranges
/// balance; one range for one thread or a total below 2 * min_len.
struct ql_split {
    long long len;
    int count;
};
ql_split ql_split_ranges(long long total, long long min_len, int threads);

/// Calls range(lo, hi) for each range of ql_split_ranges, as ql_parallel_for calls its items.
void ql_parallel_ranges(long long total, long long min_len, int threads,
                        const std::function<void(long long, long long)> &range);

// Work split over threads: the thread count a decode may use, and a loop over independent
// items whose results the caller keeps per item and merges in item order.
#pragma once

#include <functional>

/// Threads a decode uses: QL_THREADS from the environment when it is a positive number, else
/// every core the machine reports (at least 1).
int ql_thread_count();

/// Calls item(i) for every i in [0, n) on at most `threads` threads (the calling thread is one
/// of them) and returns when all are done. Items must not depend on each other; each writes
/// only its own result slot, so that merging the slots in index order gives the same result on
/// any number of threads. threads <= 1 runs the items in order on the calling thread. An
/// exception from an item is rethrown here after the other threads stop.
void ql_parallel_for(int n, int threads, const std::function<void(int)> &item);

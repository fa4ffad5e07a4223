// Work split over threads: items handed out one at a time from a shared counter, so that
// uneven items balance; the first exception is kept and rethrown on the calling thread.
#include "core/qlparallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

static thread_local int thread_share = 1;

int ql_thread_count() {
    if (const char *env = std::getenv("QL_THREADS")) {
        char *end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0) return static_cast<int>(std::min(n, 1024L));
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int ql_threads() {
    return thread_share;
}

ql_thread_scope::ql_thread_scope(int n) : saved(thread_share) {
    thread_share = std::max(n, 1);
}

ql_thread_scope::~ql_thread_scope() {
    thread_share = saved;
}

void ql_parallel_for(int n, int threads, const std::function<void(int)> &item) {
    if (n <= 0) return;
    if (threads <= 1 || n == 1) {
        for (int i = 0; i < n; i++) item(i);
        return;
    }
    const int used = std::min(threads, n);
    const int share = std::max(1, threads / used);
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&] {
        ql_thread_scope scope(share);
        for (int i; !failed.load() && (i = next.fetch_add(1)) < n;) {
            try {
                item(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(error_lock);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(used - 1);
    // A thread the system refuses (no memory or address space left for its stack) leaves its
    // items to the threads already running.
    try {
        for (int t = 0; t < used - 1; t++) helpers.emplace_back(work);
    } catch (const std::system_error &) {
    }
    work();
    for (std::thread &t : helpers) t.join();
    if (error) std::rethrow_exception(error);
}

ql_split ql_split_ranges(long long total, long long min_len, int threads) {
    if (total <= 0) return {1, 0};
    const long long most = threads <= 1 ? 1 : 4LL * threads;
    const long long parts = std::max(1LL, std::min(most, total / std::max(1LL, min_len)));
    const long long len = (total + parts - 1) / parts;
    return {len, static_cast<int>((total + len - 1) / len)};
}

void ql_parallel_ranges(long long total, long long min_len, int threads,
                        const std::function<void(long long, long long)> &range) {
    const ql_split split = ql_split_ranges(total, min_len, threads);
    ql_parallel_for(split.count, threads, [&](int k) {
        const long long lo = k * split.len;
        range(lo, std::min(total, lo + split.len));
    });
}

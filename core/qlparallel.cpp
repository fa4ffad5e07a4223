// Work split over threads: items handed out one at a time from a shared counter, so that
// uneven items balance; the first exception is kept and rethrown on the calling thread.
#include "core/qlparallel.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

int ql_thread_count() {
    if (const char *env = std::getenv("QL_THREADS")) {
        char *end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0) return static_cast<int>(std::min(n, 1024L));
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void ql_parallel_for(int n, int threads, const std::function<void(int)> &item) {
    if (n <= 0) return;
    if (threads <= 1 || n == 1) {
        for (int i = 0; i < n; i++) item(i);
        return;
    }
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_lock;
    auto work = [&] {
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
    int extra = std::min(threads, n) - 1;
    helpers.reserve(extra);
    for (int t = 0; t < extra; t++) helpers.emplace_back(work);
    work();
    for (std::thread &t : helpers) t.join();
    if (error) std::rethrow_exception(error);
}

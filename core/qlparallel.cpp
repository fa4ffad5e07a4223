// Work split over threads: items handed out one at a time from a shared counter, so that
// uneven items balance, to the calling thread and to helpers from a pool of threads kept
// between loops; the first exception is kept and rethrown on the calling thread.
#include "core/qlparallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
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

namespace {

// One loop handed to the pool: the caller and the helpers that join it take items from `next`
// until none are left; `done` counts the items finished, so the caller returns once every item
// is done without waiting for helpers that have not started yet. A helper that comes late finds
// no item left and never touches `item`, which lives only as long as the call.
struct job {
    const std::function<void(int)> *item;
    int n, share;
    int helpers_left; // helpers that may still join; guarded by the pool's lock
    std::atomic<int> next{0}, done{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex lock; // guards error and the wait for done
    std::condition_variable finished;
};

// Takes items of j until none are left, with the job's share of the threads.
void work_on(job &j) {
    ql_thread_scope scope(j.share);
    for (int i; (i = j.next.fetch_add(1)) < j.n;) {
        if (!j.failed.load()) {
            try {
                (*j.item)(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(j.lock);
                if (!j.error) j.error = std::current_exception();
                j.failed = true;
            }
        }
        if (j.done.fetch_add(1) + 1 == j.n) {
            std::lock_guard<std::mutex> hold(j.lock);
            j.finished.notify_all();
        }
    }
}

// Worker threads kept for the life of the process, idle between loops; a loop asks for as many
// helpers as it may use and starts more workers only when too few are idle, up to one fewer
// than the most threads any loop was given (the helpers of the loops nested in a loop's items
// share out its threads, so that many serve them all).
struct pool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<job>> waiting; // jobs that may take more helpers
    int idle = 0, workers = 0, most = 0;
};

pool &the_pool() {
    static pool *p = new pool; // never destroyed: workers may still wait on it at exit
    return *p;
}

void worker(pool *p) {
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        p->idle++;
        p->wake.wait(hold, [&] { return !p->waiting.empty(); });
        p->idle--;
        std::shared_ptr<job> j = p->waiting.front();
        if (--j->helpers_left == 0) p->waiting.pop_front();
        hold.unlock();
        work_on(*j);
        hold.lock();
    }
}

// Queues j for `helpers` helpers of a loop on `threads` threads, starting workers while fewer
// are idle. A thread the system refuses (no memory or address space left for its stack) leaves
// the items to the others.
void offer(pool &p, const std::shared_ptr<job> &j, int helpers, int threads) {
    std::lock_guard<std::mutex> hold(p.lock);
    j->helpers_left = helpers;
    p.waiting.push_back(j);
    p.most = std::max(p.most, threads - 1);
    for (int missing = helpers - p.idle; missing > 0 && p.workers < p.most; missing--) {
        try {
            std::thread(worker, &p).detach();
            p.workers++;
        } catch (const std::system_error &) {
            break;
        }
    }
    p.wake.notify_all();
}

// Takes j off the queue if no helper took its last place.
void withdraw(pool &p, const std::shared_ptr<job> &j) {
    std::lock_guard<std::mutex> hold(p.lock);
    auto at = std::find(p.waiting.begin(), p.waiting.end(), j);
    if (at != p.waiting.end()) p.waiting.erase(at);
}

} // namespace

void ql_parallel_for(int n, int threads, const std::function<void(int)> &item) {
    if (n <= 0) return;
    if (threads <= 1 || n == 1) {
        for (int i = 0; i < n; i++) item(i);
        return;
    }
    const int used = std::min(threads, n);
    auto j = std::make_shared<job>();
    j->item = &item;
    j->n = n;
    j->share = std::max(1, threads / used);
    pool &p = the_pool();
    offer(p, j, used - 1, threads);
    work_on(*j);
    withdraw(p, j);
    {
        std::unique_lock<std::mutex> hold(j->lock);
        j->finished.wait(hold, [&] { return j->done.load() == n; });
    }
    if (j->error) std::rethrow_exception(j->error);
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

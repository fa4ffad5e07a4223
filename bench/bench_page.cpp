// Benchmark of the station page's server with 100 000 spots in the log: the page, its script,
// the recent spots, a since query and the counts, each requested 50 times over one kept-alive
// connection; prints the median and the slowest response.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "apps/mon/dbsink.h"
#include "apps/mon/monhttp.h"

namespace {

// Fills a temporary database with synthetic spots, serves it with the real page server on the
// loopback address, and times a client fetching each path in turn. fill_log closes its database
// before the server opens the same file, and the server is stopped before the directory is
// deleted.
constexpr int SPOTS = 100000;
// SPOTS has to be a multiple of this, as fill_log writes whole batches only; here that makes 100
// writes.
constexpr int BATCH = 1000;
constexpr int REQUESTS = 50;
constexpr int64_t T0_MS = 1797854400000; // 2026-12-21 12:00:00 UTC

// A spot every 15 s of four modes, as a busy station would log over 17 days.
int fill_log(const std::string &path) {
    db_sink db;
    if (db_open(path.c_str(), &db) != 0) return -1;
    const char *const modes[] = {"OPERA", "QUILL", "PI4", "QUILL"};
    for (int k = 0; k < SPOTS; k += BATCH) {
        std::vector<mon_spot> batch;
        for (int j = k; j < k + BATCH; j++) {
            mon_spot s{};
            s.time_known = true;
            // The 64-bit product leaves room for a larger SPOTS: in 32 bits it would overflow from
            // j = 143166.
            s.start_ms = T0_MS + int64_t{15000} * j;
            s.mode = modes[j % 4];
            // Gives 9000 callsigns, DL1000 to DL9999, each returning every 37.5 hours.
            s.call = "DL" + std::to_string(j % 9000 + 1000);
            s.snr_db = -(j % 25);
            s.audio_hz = 1500;
            s.rf_hz = 14001500;
            s.frame_s = 30.6;
            s.source = "stdin";
            batch.push_back(s);
        }
        std::vector<bool> stored;
        if (db_write(&db, batch, &stored) != 0) return -1;
    }
    // A failed close makes the whole fill fail.
    return db_close(&db);
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int main() {
    const std::string dir = "/tmp/bench_page_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string db = dir + "/log.db";
    const double t0 = now_ms();
    if (fill_log(db) != 0) return 1;
    std::printf("log of %d spots written in %.1f s, %.1f MB\n", SPOTS, (now_ms() - t0) / 1000,
                std::filesystem::file_size(db) / 1e6);
    // Port 0 lets the system pick a free port, which mon_http_port then reports to the client.
    mon_http *h = mon_http_start("127.0.0.1", 0, db, "");
    if (!h) return 1;
    httplib::Client c("127.0.0.1", mon_http_port(h));
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    // The since query matches the spots from j = 54720 on, far more than its limit of 1000.
    const char *const paths[] = {"/", "/page.js", "/spots?limit=100",
                                 "/spots?since=2026-12-31T00:00:00Z&limit=1000", "/stats"};
    for (const char *p : paths) {
        std::vector<double> ms;
        size_t bytes = 0;
        for (int r = 0; r < REQUESTS; r++) {
            const double a = now_ms();
            auto res = c.Get(p);
            if (!res || res->status != 200) {
                std::printf("%s: failed\n", p);
                break;
            }
            ms.push_back(now_ms() - a);
            bytes = res->body.size();
        }
        // Nothing was timed if the first request failed; after a later failure the samples so far
        // still count.
        if (ms.empty()) continue;
        std::sort(ms.begin(), ms.end());
        // With 50 samples the median is element 25, the upper of the two middle ones.
        std::printf("%-46s %8zu bytes: median %.2f ms, slowest %.2f ms\n", p, bytes,
                    ms[ms.size() / 2], ms.back());
    }
    mon_http_stop(h);
    std::filesystem::remove_all(dir);
    return 0;
}

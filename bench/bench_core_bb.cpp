// Benchmark of ql_baseband_real: a 60 s, 12 kHz recording (noise and a keyed carrier) brought
// to a 500 Hz baseband around 1500 Hz; prints the time of the first call and of later calls,
// and the peak memory one call added.
#include "core/qlbb.h"
#include "tools/qlmod.h"

#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

static long max_rss_kb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Seconds for one ql_baseband_real call; -1 on failure.
static double timed_baseband(const std::vector<double> &x, int rate, ql_baseband *bb) {
    auto t0 = std::chrono::steady_clock::now();
    if (ql_baseband_real(x.data(), (int)x.size(), rate, 1500.0, 500, bb) != 0) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main() {
    const int rate = 12000, count = rate * 60, nchips = 239;
    const double chip_s = 0.128;
    std::vector<double> x((size_t)count, 0.0);
    qlmod_noise(x.data(), nullptr, count, 0.1, 3);
    std::vector<unsigned char> chips(nchips);
    for (int c = 0; c < nchips; c++) chips[(size_t)c] = (unsigned char)((c * 7 + c / 3) % 2);
    chips[0] = 1;
    qlmod_carrier carrier = {1.0, 1510.0, 0.0, 0.05, 0.0};
    qlmod_ook(x.data(), nullptr, count, rate, &carrier, chips.data(), nchips, chip_s);

    long base_kb = max_rss_kb();
    ql_baseband bb;
    double first = timed_baseband(x, rate, &bb);
    long peak_kb = max_rss_kb();
    if (first < 0) {
        std::fprintf(stderr, "bench_core_bb: baseband extraction failed\n");
        return 1;
    }
    int out_count = bb.count;
    ql_baseband_free(&bb);
    const int repeats = 10;
    double total = 0.0;
    for (int r = 0; r < repeats; r++) {
        double s = timed_baseband(x, rate, &bb);
        if (s < 0) return 1;
        total += s;
        ql_baseband_free(&bb);
    }
    int n = 0, m = 0;
    choose_sizes((unsigned int)count, rate, 500, &n, &m);
    double input_mb = (double)count * sizeof(double) / 1e6;
    double added_mb = (peak_kb - base_kb) * 1024.0 / 1e6;
    std::printf("ql_baseband_real: 60 s at 12000 Hz to 500 Hz, forward size %d, inverse size %d, "
                "%d baseband samples\n",
                n, m, out_count);
    std::printf("first call %.4f s, mean of %d later calls %.4f s\n", first, repeats,
                total / repeats);
    std::printf("peak memory added by one call: %.1f MB (input %.1f MB)\n", added_mb, input_mb);
    return 0;
}

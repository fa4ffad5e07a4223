// Benchmark of ql_scan: a 120 s, 100 kHz I/Q capture with a few keyed carriers in noise,
// scanned over +/-50 kHz with 0.128 s chips; prints the time, the hits found and the peak
// memory the scan added, beside the size of its power table.
#include "core/qlscan.h"
#include "tools/qlmod.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

// Builds a wideband I/Q capture, then brackets a single ql_scan call with wall time, processor
// time and peak memory readings. User and system time are added over the whole process, so a CPU
// figure above the wall time means that several threads worked. The memory growth is finally
// compared with the size a full power table of the scan would have.
static double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// Linux reports this peak in units of 1024 bytes, and it never falls, so a difference of two
// readings shows only growth beyond the earlier peak.
static long max_rss_kb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

int main() {
    const int rate = 100000, count = rate * 120, nchips = 239;
    const double chip_s = 0.128;
    std::vector<double> i((size_t)count, 0.0), q((size_t)count, 0.0);
    qlmod_noise(i.data(), q.data(), count, 1.0, 7);
    const double freqs[] = {-31250.0, -4000.0, 12500.0, 40000.0};
    uint64_t seed = 11;
    std::vector<unsigned char> chips(nchips);
    for (double f : freqs) {
        for (unsigned char &c : chips) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top bit is used, the one with the longest period; the seed runs on, so each
            // carrier gets its own chips.
            c = (unsigned char)(seed >> 63);
        }
        chips[0] = 1;
        // Frames of 30.592 s with 5 s gaps start at 2, 37.592 and 73.184 s; a fourth would run
        // past 120 s, so each carrier sends three.
        for (double start = 2.0; start + nchips * chip_s < 120.0; start += nchips * chip_s + 5) {
            qlmod_carrier c = {start, f, 0.0, qlmod_amplitude_for_snr(-12.0, 1.0, rate, 1), 0.0};
            qlmod_ook(i.data(), q.data(), count, rate, &c, chips.data(), nchips, chip_s);
        }
    }

    // Read after the capture is filled, so its 192 MB of samples are not charged to the scan.
    long base_kb = max_rss_kb();
    ql_scan_hit hits[40];
    int nbins = 0;
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    int n = ql_scan(i.data(), q.data(), count, rate, chip_s, -50000.0, 50000.0, 6.0, 30.0, 40, hits,
                    &nbins, 0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_seconds() - cpu0;
    long peak_kb = max_rss_kb();
    if (n < 0) {
        std::fprintf(stderr, "bench_scan: scan failed\n");
        return 1;
    }
    long chip_len = std::lround(chip_s * rate);
    double step = 0.25 * chip_s * rate;
    // Windows one chip long advance by a quarter chip: (12000000 - 12800) / 3200 + 1 = 3747.
    long windows = (long)std::floor((count - chip_len) / step) + 1;
    double table_mb = (double)nbins * (double)windows * sizeof(float) / 1e6;
    // Converted to units of 10^6 bytes, as table_mb is, so that the percentage holds.
    double added_mb = (peak_kb - base_kb) * 1024.0 / 1e6;
    std::printf("ql_scan: 120 s of 100000 Hz I/Q, +/-50 kHz, chip %.3f s: %.3f s (CPU %.3f s)\n",
                chip_s, secs, cpu);
    std::printf("%d hits (carriers at -31250, -4000, 12500, 40000 Hz, -12 dB):", n);
    for (int h = 0; h < n && h < 8; h++)
        std::printf(" %.1f Hz z=%.1f;", hits[h].freq_hz, hits[h].z);
    std::printf("\npower table %d bins x %ld windows = %.1f MB; peak memory added %.1f MB "
                "(%.1f %% of the table)\n",
                nbins, windows, table_mb, added_mb, 100.0 * added_mb / table_mb);
    return 0;
}

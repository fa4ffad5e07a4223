// Benchmark of the on-off-keying instrument on a 60 s Op05 recording at 12000 Hz with the
// default 200 Hz half-width (500 Hz baseband): spectrogram, candidate search, refinement of one
// candidate and the SNR estimate; prints the best of several runs of each, in milliseconds.
#include "core/qlkey.h"
#include "core/qlsync.h"
#include "tools/qlmod.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

// A synthetic keyed frame in noise is mixed down to baseband once, then each run passes it through
// the spectrogram, candidate search, refinement and SNR estimate. Each stage needs the result of
// the one before, so they share boundary timestamps and cannot be reordered. The baseband is
// reused by all runs, while the map is built and freed in each. The fixed seeds repeat the same
// recording every time.
static double now_ms() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

int main() {
    const int rate = 12000, count = 60 * rate, runs = 5;
    const double chip_s = 0.128;
    std::vector<unsigned char> bits(119), pattern(239);
    uint32_t seed = 1;
    for (int i = 0; i < 119; i++) {
        // The bit is taken from position 16 because the low bits of a generator modulo 2^32 repeat
        // after short periods.
        seed = seed * 1664525u + 1013904223u;
        bits[i] = (unsigned char)((seed >> 16) & 1);
    }
    ql_key_frame(bits.data(), 119, pattern.data());
    std::vector<double> x((size_t)count, 0.0);
    // The frame lasts 239 * 0.128 = 30.592 s, so from 12.3 s it ends near 42.9 s, inside the
    // recording.
    qlmod_carrier c{12.3, 1523.0, 2.0, qlmod_amplitude_for_snr(-20, 1.0, rate, 0), 0.0};
    qlmod_ook(x.data(), nullptr, count, rate, &c, pattern.data(), 239, chip_s);
    qlmod_noise(x.data(), nullptr, count, 1.0, 7);
    ql_baseband bb;
    if (ql_baseband_real(x.data(), count, rate, 1500.0, 500, &bb) != 0) return 1;

    double best_map = 1e30, best_search = 1e30, best_refine = 1e30, best_snr = 1e30;
    std::vector<ql_candidate> cands(1500);
    int n = 0, positions = 0, nbins = 0;
    for (int r = 0; r < runs; r++) {
        ql_chipmap map;
        double t0 = now_ms();
        if (ql_spectrogram(&bb, chip_s, 200.0, 0.0, &map) != 0) return 1;
        double t1 = now_ms();
        n = ql_find_candidates(&map, -1e9, 1e9, 200.0, 0.2, 7.0, 1500, cands.data(), nullptr,
                               nullptr);
        double t2 = now_ms();
        // Zero candidates also ends the benchmark, since refinement reads cands[0].
        if (n <= 0) return 1;
        ql_fit fit;
        if (ql_refine(&bb, &map, &cands[0], 2 * map.bin_hz / (239 * chip_s), 0.2, &fit) != 0)
            return 1;
        double t3 = now_ms();
        ql_estimate_snr_bb(&bb, &map, &fit, pattern.data(), chip_s);
        double t4 = now_ms();
        // The minimum is kept because other load on the machine can only lengthen a run.
        best_map = std::min(best_map, t1 - t0);
        best_search = std::min(best_search, t2 - t1);
        best_refine = std::min(best_refine, t3 - t2);
        best_snr = std::min(best_snr, t4 - t3);
        // The sizes are copied out here because the map is freed before they are printed.
        positions = map.positions;
        nbins = map.nbins;
        ql_spectrogram_free(&map);
    }
    ql_baseband_free(&bb);
    std::printf("map %d positions x %d bins, %d candidates\n", positions, nbins, n);
    std::printf("spectrogram      %8.2f ms\n", best_map);
    std::printf("candidate search %8.2f ms\n", best_search);
    // The two minima may come from different runs, so the sum can be below any single run's total.
    std::printf("map + search     %8.2f ms (goal 150)\n", best_map + best_search);
    std::printf("refine one       %8.2f ms (goal 5)\n", best_refine);
    std::printf("SNR estimate     %8.2f ms\n", best_snr);
    return 0;
}

// Benchmark of the waterfall: 60 s of 12 kHz audio and 60 s of 192 kHz I/Q (noise from the
// generator, all four modes' bands at the Op05 resolution, four spots boxed), the grid and the
// PNG timed apart; prints the median of five renders of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "apps/mon/fallpng.h"
#include "apps/mon/monfall.h"
#include "tools/qlmod.h"

namespace {

// Odd, so that median() has a true middle element; with an even count it would return the upper of
// the two middle values.
constexpr int RUNS = 5;
constexpr double SECONDS = 60;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sorts its own copy, so the caller's timings keep their order; v must not be empty. Five runs
// give index 2.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<mon_spot> spots_in_band(bool iq) {
    const double base = iq ? 0 : 1500;
    std::vector<mon_spot> out;
    for (const char *mode : {"OPERA", "QUILL", "QUILL", "PI4"}) {
        mon_spot s{};
        s.mode = mode;
        s.call = "DL1ABC";
        // out.size() counts the spots already pushed, so the starts are 1, 6, 11 and 16 s, and the
        // last frame ends at 46.6 s, inside the recording.
        s.dt_s = 1 + 5.0 * out.size();
        s.frame_s = 30.6;
        // The first three spots land at 1350, 1450 and 1550 Hz for audio, or -150, -50 and 50 Hz
        // around the I/Q centre; PI4 stays at 800 Hz in both.
        s.audio_hz = std::string(mode) == "PI4" ? 800 : base - 150 + 100.0 * out.size();
        out.push_back(s);
    }
    return out;
}

void bench(const char *what, int rate, bool iq) {
    const int count = static_cast<int>(SECONDS * rate);
    // y stays empty for real audio, and the null pointer passed in its place below marks the block
    // as having no quadrature part.
    std::vector<double> x(count), y(iq ? count : 0);
    qlmod_noise(x.data(), iq ? y.data() : nullptr, count, 0.05, 1);
    const mon_block b{x.data(), iq ? y.data() : nullptr, count, rate};
    mon_modes m;
    m.protocols = QL_PROTO_ALL;
    const std::vector<mon_spot> spots = spots_in_band(iq);
    // The process id keeps simultaneous runs from writing the same file.
    const std::string path = "/tmp/bench_waterfall_" + std::to_string(getpid()) + ".png";
    std::vector<double> grid_s, png_s;
    fall_grid g;
    for (int r = 0; r < RUNS; r++) {
        const double t0 = now_s();
        if (mon_fall_grid(b, m, QL_PROTO_ALL, &g) != 0) return;
        const double t1 = now_s();
        if (fall_write_png(path, g, fall_axes{}, spots) != 0) return;
        const double t2 = now_s();
        grid_s.push_back(t1 - t0);
        png_s.push_back(t2 - t1);
    }
    std::remove(path.c_str());
    const fall_layout l = fall_layout_of(g);
    // The total is the sum of the two medians, which can differ from the median of the per-run
    // totals.
    std::printf("%-22s %5d frames x %4d bins (%.3f s, %.1f Hz), image %d x %d: grid %.3f s + "
                "PNG %.3f s = %.3f s\n",
                what, g.frames, g.bins, g.window_s, g.bin_hz, l.width, l.height, median(grid_s),
                median(png_s), median(grid_s) + median(png_s));
}

} // namespace

int main() {
    bench("60 s audio, 12 kHz", 12000, false);
    bench("60 s I/Q, 192 kHz", 192000, true);
    return 0;
}

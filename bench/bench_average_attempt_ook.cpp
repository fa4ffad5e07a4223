// Processor time of one averaged attempt of the monitor's loop against the number of frames:
// ten-minute recordings of noise at 12000 Hz prepared once (baseband and spectrogram), then
// for N = 2 .. 10 the attempt that combines the last N cycles, its first frame searched over
// one period, as `qlmon --period 60 --average 10` makes it; thread time, mean over recordings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/sensitivity.h"
#include "core/qlconst.h"
#include "opera/qlcenc.h"
#include "pipeline/qlaverage.h"
#include "pipeline/qlpipe.h"
#include "quill/quill.h"
#include "tools/qlmod.h"

static constexpr int RATE = 12000;
static constexpr double LENGTH_S = 600.0;
static constexpr double SIGMA = 0.05; // as qlgen writes its noise
static constexpr double PERIOD_S = 60.0;
static constexpr int MAX_FRAMES = 10;

struct bench_mode {
    const char *name;
    int32_t protocols;
};

static const bench_mode MODES[] = {{"opera", QL_PROTO_OPERA}, {"qls", QL_PROTO_QUILL_S}};

static double frame_seconds(const bench_mode &m) {
    const int chips = m.protocols == QL_PROTO_OPERA ? QLC_CHIPS : 2 * ql_ncoded(0) + 1;
    return chips * ql_chip_s(0.5);
}

int main(int argc, char **argv) {
    const bench_mode *mode = &MODES[0];
    int files = 3;
    for (int a = 1; a + 1 < argc; a += 2) {
        if (std::strcmp(argv[a], "-n") == 0) files = std::max(1, std::atoi(argv[a + 1]));
        if (std::strcmp(argv[a], "-m") == 0)
            for (const bench_mode &m : MODES)
                if (std::strcmp(argv[a + 1], m.name) == 0) mode = &m;
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: %s [-m opera|qls] [-n RECORDINGS]\n", argv[0]);
        return 2;
    }
    std::vector<double> seconds(MAX_FRAMES + 1, 0.0);
    double prepare_s = 0;
    std::vector<double> x(static_cast<size_t>(LENGTH_S * RATE));
    for (int f = 0; f < files; f++) {
        qlmod_noise(x.data(), nullptr, static_cast<int>(x.size()), SIGMA, 5001 + f);
        ql_params p;
        ql_params_default(&p);
        p.protocols = mode->protocols;
        double t0 = thread_seconds();
        ql_average *a = ql_average_open(x.data(), nullptr, static_cast<int>(x.size()), RATE, &p);
        prepare_s += thread_seconds() - t0;
        if (!a) return 1;
        // Cycle 0 ends with the latest start of a whole frame; its N - 1 predecessors before it.
        const double latest = LENGTH_S - frame_seconds(*mode);
        for (int n = 2; n <= MAX_FRAMES; n++) {
            ql_spot spots[16];
            t0 = thread_seconds();
            const int found = ql_average_decode(
                a, latest - n * PERIOD_S, latest - (n - 1) * PERIOD_S, PERIOD_S, n, spots, 16);
            seconds[static_cast<size_t>(n)] += thread_seconds() - t0;
            if (found != 0) std::printf("recording %d, N = %d: %d spot(s)\n", f, n, found);
        }
        ql_average_close(a);
    }
    std::printf("%s, %d ten-minute noise recordings: preparing %.2f s\n", mode->name, files,
                prepare_s / files);
    for (int n = 2; n <= MAX_FRAMES; n++)
        std::printf("N = %2d: %.3f s per attempt\n", n, seconds[static_cast<size_t>(n)] / files);
    return 0;
}

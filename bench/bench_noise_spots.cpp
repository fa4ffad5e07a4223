// False spots on noise: seeded 60 s recordings of white Gaussian noise only, decoded with the
// default parameters of the program this file is built for (ondad or quilld); every spot is a
// false one. Prints each false spot and the count.
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/sensitivity.h"
#include "pipeline/qlpipe.h"
#include "tools/qlmod.h"

#if defined(QL_BUILD_OPERA)
static const char PROGRAM[] = "ondad";
static const int PROTOCOLS = QL_PROTO_OPERA;
#else
static const char PROGRAM[] = "quilld";
static const int PROTOCOLS = QL_PROTO_QUILL_S | QL_PROTO_QUILL_L;
#endif

static constexpr int RATE = 12000;
static constexpr double LENGTH_S = 60.0;

int main(int argc, char **argv) {
    sweep_options o;
    if (parse_options(argc, argv, 1000, &o) != 0) return 2;
    std::vector<int> found(static_cast<size_t>(o.trials), 0);
    const auto t0 = std::chrono::steady_clock::now();
    run_parallel(o.trials, o.threads, [&](int trial) {
        std::vector<double> x(static_cast<size_t>(LENGTH_S * RATE), 0.0);
        qlmod_noise(x.data(), nullptr, static_cast<int>(x.size()), 1.0,
                    mix64(o.seed ^ (static_cast<uint64_t>(trial) << 20)));
        ql_params p;
        ql_params_default(&p);
        p.protocols = PROTOCOLS;
        ql_spot spots[16];
        const int n = ql_decode_real(x.data(), static_cast<int>(x.size()), RATE, &p, spots, 16);
        for (int k = 0; k < n; k++)
            std::printf("false spot: recording %d: %s at %.1f s, %.1f Hz, SNR %.1f dB\n", trial,
                        spots[k].call, spots[k].dt, spots[k].freq, spots[k].snr);
        found[static_cast<size_t>(trial)] = n > 0 ? n : 0;
    });
    int total = 0;
    for (int n : found) total += n;
    std::printf("%s, Op05, default parameters: %d false spot(s) in %d noise recordings of %.0f s "
                "(seed %llu), %.0f s on %d threads\n",
                PROGRAM, total, o.trials, LENGTH_S, static_cast<unsigned long long>(o.seed),
                seconds_since(t0), o.threads);
    return 0;
}

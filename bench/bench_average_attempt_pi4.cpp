// Processor time of the averaged PI4 decoder's attempts against the number of cycles: on
// ten-minute recordings at 12000 Hz (noise alone, or with ten cycles of a beacon one minute
// apart), the block prepared once, then for N = 2 .. 10 every attempt the monitor's loop makes
// (the first cycle's start searched over one period), each timed on its own.
// bench_average_attempt_pi4 [RECORDINGS [SNR_DB]]: without SNR_DB, noise alone.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pi4/pi4msg.h"
#include "pi4/pi4pipe.h"
#include "pi4/pi4sync.h"
#include "tools/qlmod.h"

static constexpr double LENGTH_S = 600.0;
static constexpr double SIGMA = 0.05; // as qlgen writes its noise
static constexpr double PERIOD_S = 60.0;
static constexpr int MAX_CYCLES = 10;

static double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Noise of `seed`, and ten cycles of a beacon at snr_db per cycle from 1 s on when it is a
// number.
static std::vector<double> recording(uint64_t seed, double snr_db) {
    std::vector<double> x(static_cast<size_t>(LENGTH_S * PI4_RATE));
    const int count = static_cast<int>(x.size());
    qlmod_noise(x.data(), nullptr, count, SIGMA, seed);
    if (std::isnan(snr_db)) return x;
    unsigned char tones[PI4_SYMBOLS];
    pi4_make_symbols("OZ2ABC", tones);
    for (int c = 0; c < MAX_CYCLES; c++) {
        qlmod_carrier k = {1.0 + c * PERIOD_S, 800.0 - PI4_TONE0_BELOW_CARRIER_HZ, 0.0,
                           qlmod_amplitude_for_snr(snr_db, SIGMA, PI4_RATE, 0), 0.7 * c};
        qlmod_fsk4(x.data(), nullptr, count, PI4_RATE, &k, tones, PI4_SYMBOLS, 1.0 / 6,
                   PI4_TONE_SPACING_HZ);
    }
    return x;
}

int main(int argc, char **argv) {
    const int recordings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const double snr_db = argc > 2 ? std::atof(argv[2]) : NAN;
    ql_params p;
    ql_params_default(&p);
    const double latest = LENGTH_S - ql_pi4_duration();
    std::vector<double> spent(MAX_CYCLES + 1, 0.0);
    std::vector<int> attempts(MAX_CYCLES + 1, 0), spots(MAX_CYCLES + 1, 0);
    double table_s = 0;
    for (int r = 0; r < recordings; r++) {
        const std::vector<double> x = recording(9001 + static_cast<uint64_t>(r), snr_db);
        const double t0 = cpu_seconds();
        ql_pi4_average *h = ql_pi4_average_open(x.data(), static_cast<int>(x.size()), PI4_RATE, &p);
        if (!h) return 1;
        table_s += cpu_seconds() - t0;
        for (int n = 2; n <= MAX_CYCLES; n++) {
            // The windows of the monitor's loop: the first of n cycles ending with cycle j.
            for (int j = 0; latest - (j + n - 1) * PERIOD_S > 0; j++) {
                const double lo = std::max(0.0, latest - (j + n) * PERIOD_S);
                const double hi = latest - (j + n - 1) * PERIOD_S;
                ql_spot s;
                const double t1 = cpu_seconds();
                const int rows = ql_pi4_average_decode(h, PERIOD_S, n, lo, hi, &s, 1);
                spent[n] += cpu_seconds() - t1;
                attempts[n]++;
                spots[n] += rows > 0;
            }
        }
        ql_pi4_average_close(h);
    }
    std::printf("%d ten-minute recordings, %s; processor time of the table %.2f s per recording\n",
                recordings, std::isnan(snr_db) ? "noise alone" : "ten cycles of a beacon",
                table_s / recordings);
    if (!std::isnan(snr_db)) std::printf("beacon %.1f dB per cycle in 2500 Hz\n", snr_db);
    std::printf("%6s %9s %14s %6s\n", "cycles", "attempts", "s per attempt", "spots");
    for (int n = 2; n <= MAX_CYCLES; n++)
        std::printf("%6d %9d %14.3f %6d\n", n, attempts[n], spent[n] / attempts[n], spots[n]);
    return 0;
}

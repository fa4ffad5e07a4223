// False spots of averaged decoding on noise alone: ten-minute recordings of white noise, each
// decoded as `qlmon --average 10` decodes a recording (single decoding of the block, then the
// averaged attempts of every cycle without a spot) for one mode, with the processor time; a
// line per recording as it ends, so that a run cut short still counts.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/mon/monaverage.h"
#include "apps/mon/mondecode.h"
#include "apps/mon/monknown.h"
#include "bench/sensitivity.h"
#include "core/qlconst.h"
#include "tools/qlmod.h"

static constexpr int RATE = 12000;
static constexpr double LENGTH_S = 600.0;
static constexpr double SIGMA = 0.05; // as qlgen writes its noise
static constexpr double PERIOD_S = 60.0;
static constexpr int MAX_CYCLES = 10;

struct bench_mode {
    const char *name;
    int32_t protocols;
    int known; // random callsigns for the OPERA deep search, none of them on the air
};

static const bench_mode MODES[] = {{"pi4", QL_PROTO_PI4, 0},
                                   {"opera", QL_PROTO_OPERA, 0},
                                   {"opera10", QL_PROTO_OPERA, 10},
                                   {"qls", QL_PROTO_QUILL_S, 0},
                                   {"qll", QL_PROTO_QUILL_L, 0}};

// The deep-search list of a recording, as `qlmon -c` takes it: `count` random callsigns drawn
// from its seed.
static void add_known(mon_modes *m, int count, uint64_t seed) {
    uint64_t state = mix64(seed);
    std::string list;
    for (int k = 0; k < count; k++) {
        char call[7];
        random_call(&state, call);
        list += std::string(k ? "," : "") + call;
    }
    if (count > 0) mon_add_known(list.c_str(), m);
}

struct file_result {
    int single = 0, averaged = 0, failed = 0;
    double single_s = 0, average_s = 0;
};

// One recording of noise from `seed` through the single and the averaged decodes of the mode.
static file_result run_file(const bench_mode &mode, uint64_t seed) {
    std::vector<double> x(static_cast<size_t>(LENGTH_S * RATE));
    qlmod_noise(x.data(), nullptr, static_cast<int>(x.size()), SIGMA, seed);
    mon_modes m;
    m.protocols = mode.protocols;
    m.ook_period_s = PERIOD_S;
    m.pi4_period_s = PERIOD_S;
    add_known(&m, mode.known, seed);
    const mon_block b{x.data(), nullptr, static_cast<int>(x.size()), RATE};
    file_result r;
    const double t0 = thread_seconds();
    std::vector<mon_spot> single, averaged;
    r.failed += mon_decode(b, m, m.protocols, -1e9, -1.0, &single) != 0;
    const double t1 = thread_seconds();
    mon_average_state state;
    r.failed +=
        mon_average_block(b, m, m.protocols, MAX_CYCLES, 0.0, 0.0, single, &state, &averaged) != 0;
    r.average_s = thread_seconds() - t1;
    r.single_s = t1 - t0;
    r.single = static_cast<int>(single.size());
    r.averaged = static_cast<int>(averaged.size());
    std::printf("file %llu: %d single, %d averaged spots, %d failed; %.2f s single, %.2f s "
                "averaging\n",
                static_cast<unsigned long long>(seed), r.single, r.averaged, r.failed, r.single_s,
                r.average_s);
    for (const mon_spot &s : averaged)
        std::printf("false spot: seed %llu %s %s %s, %d cycles\n",
                    static_cast<unsigned long long>(seed), s.mode.c_str(), s.call.c_str(),
                    s.locator.c_str(), s.cycles);
    std::fflush(stdout);
    return r;
}

int main(int argc, char **argv) {
    sweep_options o;
    if (parse_options(argc, argv, 1000, &o) != 0) return 2;
    const uint64_t first_seed = o.seed == 1 ? 5001 : o.seed;
    for (const bench_mode &mode : MODES) {
        if (!o.only_mode.empty() && o.only_mode != mode.name) continue;
        std::vector<file_result> results(static_cast<size_t>(o.trials));
        std::atomic<int> done{0};
        const auto t0 = std::chrono::steady_clock::now();
        run_parallel(o.trials, o.threads, [&](int k) {
            results[static_cast<size_t>(k)] = run_file(mode, first_seed + static_cast<uint64_t>(k));
            const int n = ++done;
            if (n % 50 == 0) std::fprintf(stderr, "%s: %d of %d files\n", mode.name, n, o.trials);
        });
        file_result total;
        for (const file_result &r : results) {
            total.single += r.single, total.averaged += r.averaged, total.failed += r.failed;
            total.single_s += r.single_s, total.average_s += r.average_s;
        }
        const double n = o.trials;
        std::printf("%s: %d ten-minute noise recordings (seeds %llu ..), --average %d: single "
                    "spots %d, averaged spots %d, failed decodes %d; processor time per file "
                    "%.2f s single, %.2f s averaging; %.0f s on %d threads\n",
                    mode.name, o.trials, static_cast<unsigned long long>(first_seed), MAX_CYCLES,
                    total.single, total.averaged, total.failed, total.single_s / n,
                    total.average_s / n, seconds_since(t0), o.threads);
    }
    return 0;
}

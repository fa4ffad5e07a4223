// Decode rate of the averaged PI4 decoder against the SNR of each cycle, for 1, 2, 4 and 10
// cycles one minute apart in 12000 Hz audio (the joint search, and with -g the chain at the true
// starts and tone 0), with the 50 % points, the gain over one cycle and the processor time of
// the table of a block and of one joint search. -m N runs one cycle count only.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/sensitivity.h"
#include "core/qlblank.h"
#include "pi4/pi4average.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4search.h"
#include "pi4/pi4sync.h"
#include "tools/qlmod.h"

static constexpr double CARRIER_HZ = 800.0;
static constexpr double TOL_HZ = 150.0;
static constexpr double OFFSET_HZ = 130.0; // carriers drawn within +/- this of the nominal one
static constexpr double WINDOW_S = 2.0;    // starts of the first cycle searched: 0 .. this
static constexpr double PERIOD_S = 60.0;
static constexpr int CYCLE_COUNTS[] = {1, 2, 4, 10};

struct cycle_trial {
    std::vector<double> samples;
    pi4_block block;
    char call[7];
    std::vector<double> starts_s; // true starts as recorded
    double tone0_hz;              // true tone 0 as recorded
    double snr_db;
    int trial;
};

// n cycles of one message PERIOD_S apart, the first starting in 0.05 .. 1.95 s, each with its
// own phase; the recorder's clock error (channel clock) stretches all of it.
static cycle_trial make_trial(const sweep_options &o, const trial_draw &d, int n, double snr_db,
                              int trial) {
    cycle_trial t;
    t.snr_db = snr_db;
    t.trial = trial;
    std::memcpy(t.call, d.call, sizeof t.call);
    const double first = 0.05 + 1.9 * d.start_s;
    const double tone0 = CARRIER_HZ + OFFSET_HZ * d.offset - PI4_TONE0_BELOW_CARRIER_HZ;
    const double seconds = WINDOW_S + (n - 1) * PERIOD_S + ql_pi4_duration() + 2.0;
    const int count = static_cast<int>(seconds * PI4_RATE);
    t.samples.assign(static_cast<size_t>(count), 0.0);
    unsigned char tones[PI4_SYMBOLS];
    pi4_make_symbols(t.call, tones);
    const double ppm = o.channel->kind == CH_CLOCK ? CLOCK_PPM : 0.0;
    channel_recording(
        o, &t.samples, PI4_RATE, tone0 + PI4_TONE0_BELOW_CARRIER_HZ, snr_db, d.noise_seed,
        [&](double *x, double *q, double rate_ppm) {
            for (int c = 0; c < n; c++) {
                qlmod_carrier k{first + c * PERIOD_S, tone0, 0.0,
                                qlmod_amplitude_for_snr(snr_db, 1.0, PI4_RATE, 0), d.phase + c};
                double sym_s = 1.0 / 6, spacing = PI4_TONE_SPACING_HZ;
                qlchan_rate_error(rate_ppm, &k, &sym_s, &spacing);
                qlmod_fsk4(x, q, count, PI4_RATE, &k, tones, PI4_SYMBOLS, sym_s, spacing);
            }
        });
    for (int c = 0; c < n; c++) t.starts_s.push_back((first + c * PERIOD_S) * (1 + ppm * 1e-6));
    t.tone0_hz = tone0 / (1 + ppm * 1e-6);
    ql_blank_in_place(t.samples.data(), nullptr, count, PI4_RATE, 0); // as the decoders do
    if (pi4_block_init(&t.block, t.samples.data(), count) != 0) std::abort();
    if (o.noise_only) t.call[0] = '\0'; // nothing decoded can be the sent callsign
    return t;
}

// A decoded message: a hit when it is the callsign sent, else a false spot when the host
// function would report it (a callsign or locator message).
static void count_message(const cycle_trial &t, const char *variant, const char *decoded,
                          rate_cell *cell) {
    char call[9], locator[7];
    const int kind = ql_pi4_message(decoded, call, locator);
    if (kind == 1 && std::strcmp(call, t.call) == 0)
        cell->hits++;
    else if (kind != 0)
        note_false(cell, variant, t.snr_db, t.trial, t.call, decoded);
}

struct cpu_use {
    double table_s = 0, search_s = 0;
};

static void decode_joint(const cycle_trial &t, int n, rate_cell *cell, cpu_use *cpu) {
    if (n == 1) {
        const pi4_candidate c = pi4_search_stretch(t.block, CARRIER_HZ, TOL_HZ, 0.0, WINDOW_S);
        if (c.stage == PI4_DECODED) count_message(t, "joint", c.message, cell);
        return;
    }
    const double t0 = thread_seconds();
    pi4_average_table table;
    if (pi4_average_table_init(t.block, CARRIER_HZ, TOL_HZ, &table) != 0) std::abort();
    const double t1 = thread_seconds();
    pi4_average_candidate a;
    pi4_average_memo memo;
    const int rc = pi4_average_search(t.block, table, PERIOD_S, n, 0.0, WINDOW_S, &memo, &a);
    cpu->table_s += t1 - t0;
    cpu->search_s += thread_seconds() - t1;
    if (rc == 0 && a.c.stage == PI4_DECODED) count_message(t, "joint", a.c.message, cell);
}

static void decode_truth(const cycle_trial &t, int n, rate_cell *cell) {
    const pi4_candidate c = pi4_average_at(t.block, t.starts_s.data(), n, t.tone0_hz, 1);
    if (c.stage == PI4_DECODED) count_message(t, "truth", c.message, cell);
}

enum { JOINT, TRUTH, VARIANTS };

int main(int argc, char **argv) {
    sweep_options o;
    if (parse_options(argc, argv, 100, &o) != 0) return 2;
    std::printf("Averaged PI4 decode rate against SNR per cycle (dB in 2500 Hz), %d Hz audio, "
                "cycles %.0f s apart, first start 0.05 .. 1.95 s searched over 0 .. %.0f s, "
                "carrier %.0f +/- %.0f Hz; %s\n",
                PI4_RATE, PERIOD_S, WINDOW_S, CARRIER_HZ, TOL_HZ, channel_text(o).c_str());
    double single_50 = NAN;
    for (int n : CYCLE_COUNTS) {
        if (!o.only_mode.empty() && o.only_mode != std::to_string(n)) continue;
        // Each count's range around its expected 50 % point.
        const double centre = -23.5 - 2.6 * std::log2(static_cast<double>(n));
        const std::vector<double> snr =
            snr_steps(o, std::round(centre) - 3, std::round(centre) + 3);
        const int steps = static_cast<int>(snr.size());
        std::vector<rate_cell> cells(static_cast<size_t>(steps * o.trials * VARIANTS));
        std::vector<cpu_use> cpu(static_cast<size_t>(steps * o.trials));
        const auto t0 = std::chrono::steady_clock::now();
        run_parallel(steps * o.trials, o.threads, [&](int job) {
            const int step = job / o.trials, trial = job % o.trials;
            const trial_draw d = draw_trial(o.seed + static_cast<uint64_t>(n), snr[step], trial);
            const cycle_trial t = make_trial(o, d, n, snr[step], trial);
            rate_cell *out = &cells[static_cast<size_t>(job) * VARIANTS];
            decode_joint(t, n, &out[JOINT], &cpu[static_cast<size_t>(job)]);
            if (o.genie) decode_truth(t, n, &out[TRUTH]);
        });
        std::vector<std::vector<rate_cell>> table = sum_cells(cells, steps, o.trials, VARIANTS);
        std::printf("\n== %d cycle%s: %d trials per step, %.0f s on %d threads\n", n,
                    n > 1 ? "s" : "", o.trials, seconds_since(t0), o.threads);
        std::vector<std::string> names = {"joint " + std::to_string(n)};
        if (o.genie)
            names.push_back("truth " + std::to_string(n));
        else
            table.resize(1);
        print_table(snr, names, table, o.trials);
        const double p50 = crossing(snr, table[JOINT], o.trials, 0.5);
        if (n == 1) single_50 = p50;
        if (n > 1) {
            cpu_use total;
            for (const cpu_use &c : cpu) total.table_s += c.table_s, total.search_s += c.search_s;
            const double jobs = static_cast<double>(cpu.size());
            std::printf("gain over 1 cycle: %.1f dB; processor time per trial: table %.2f s "
                        "(%.0f s of audio), joint search and decode %.3f s\n",
                        single_50 - p50, total.table_s / jobs,
                        WINDOW_S + (n - 1) * PERIOD_S + ql_pi4_duration() + 2.0,
                        total.search_s / jobs);
        }
    }
    return 0;
}

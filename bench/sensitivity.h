// Shared machinery of the sensitivity benchmarks: command-line options, seeded trials that
// depend only on the seed, the SNR and the trial number (so two programs can replay the same
// trials), a pool of threads that runs them, and the decode-rate table with its crossings.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/qlcall.h"
#include "core/qlconst.h"
#include "core/qlsync.h"
#include "tools/qlmod.h"

struct sweep_options {
    int trials;      // trials per SNR step
    int threads;     // worker threads
    uint64_t seed;   // base seed of every trial
    double snr_lo;   // lowest SNR, dB in 2500 Hz; NaN = the program's default
    double snr_hi;   // highest SNR
    double snr_step; // dB
    bool genie;      // also decode at the true start and carrier (synchronisation loss)
};

/// One trial's random draws; the same seed, SNR and trial number give the same draws.
struct trial_draw {
    char call[7];   // plausible callsign without spaces
    double start_s; // 0..1 uniform, scaled by the program
    double offset;  // -1..1 uniform, scaled by the program
    double phase;   // rad
    uint64_t noise_seed;
    uint64_t others_seed; // for further draws (a list of other callsigns)
};

inline uint64_t mix64(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/// Uniform in [0, 1) from a running state.
inline double uniform01(uint64_t *state) {
    *state = mix64(*state);
    return static_cast<double>(*state >> 11) * 0x1.0p-53;
}

/// A random callsign (one or two letters, a digit, one to three letters) that passes the
/// plausibility test, written without spaces.
inline void random_call(uint64_t *state, char call[7]) {
    for (;;) {
        int len = 0;
        int prefix = 1 + static_cast<int>(uniform01(state) * 2);
        for (int k = 0; k < prefix; k++)
            call[len++] = 'A' + static_cast<int>(uniform01(state) * 26);
        call[len++] = '0' + static_cast<int>(uniform01(state) * 10);
        int suffix = 1 + static_cast<int>(uniform01(state) * 3);
        for (int k = 0; k < suffix; k++)
            call[len++] = 'A' + static_cast<int>(uniform01(state) * 26);
        call[len] = '\0';
        char field[7];
        if (ql_normalize_call(call, field) == 0 && ql_call_plausible(field)) return;
    }
}

inline trial_draw draw_trial(uint64_t seed, double snr_db, int trial) {
    uint64_t state = mix64(seed ^ mix64(static_cast<uint64_t>(std::llround(snr_db * 10) + 100000) ^
                                        (static_cast<uint64_t>(trial) << 32)));
    trial_draw d{};
    random_call(&state, d.call);
    d.start_s = uniform01(&state);
    d.offset = 2 * uniform01(&state) - 1;
    d.phase = QL_TWO_PI * uniform01(&state);
    d.noise_seed = mix64(state + 1);
    d.others_seed = mix64(state + 2);
    return d;
}

inline void print_usage(const char *prog, const sweep_options &o) {
    std::fprintf(stderr,
                 "usage: %s [-n TRIALS] [-j THREADS] [-S SEED] [-l SNR_LO] [-u SNR_HI] "
                 "[-s STEP] [-g]\n"
                 "  -n trials per SNR step (default %d), -j threads (default: all cores, %d)\n"
                 "  -S seed (default %llu), -l/-u/-s SNR range and step, dB in 2500 Hz\n"
                 "  -g also decode at the true start and carrier (synchronisation loss)\n",
                 prog, o.trials, o.threads, static_cast<unsigned long long>(o.seed));
}

/// 0, or -1 after printing the usage.
inline int parse_options(int argc, char **argv, int default_trials, sweep_options *o) {
    unsigned cores = std::thread::hardware_concurrency();
    *o =
        sweep_options{default_trials, cores ? static_cast<int>(cores) : 2, 1, NAN, NAN, 1.0, false};
    for (int a = 1; a < argc; a++) {
        const char *arg = argv[a];
        if (std::strcmp(arg, "-g") == 0) {
            o->genie = true;
            continue;
        }
        if (arg[0] != '-' || std::strlen(arg) != 2 || a + 1 >= argc) {
            print_usage(argv[0], *o);
            return -1;
        }
        const char *v = argv[++a];
        switch (arg[1]) {
        case 'n':
            o->trials = std::max(1, std::atoi(v));
            break;
        case 'j':
            o->threads = std::max(1, std::atoi(v));
            break;
        case 'S':
            o->seed = std::strtoull(v, nullptr, 10);
            break;
        case 'l':
            o->snr_lo = std::atof(v);
            break;
        case 'u':
            o->snr_hi = std::atof(v);
            break;
        case 's':
            o->snr_step = std::max(0.1, std::atof(v));
            break;
        default:
            print_usage(argv[0], *o);
            return -1;
        }
    }
    return 0;
}

/// SNR steps from lo to hi inclusive (the options override the program's defaults).
inline std::vector<double> snr_steps(const sweep_options &o, double lo, double hi) {
    if (!std::isnan(o.snr_lo)) lo = o.snr_lo;
    if (!std::isnan(o.snr_hi)) hi = o.snr_hi;
    std::vector<double> steps;
    for (int k = 0; lo + k * o.snr_step <= hi + 1e-9; k++) steps.push_back(lo + k * o.snr_step);
    return steps;
}

/// Calls job(k) for k = 0 .. count-1 on the given number of threads.
inline void run_parallel(int count, int threads, const std::function<void(int)> &job) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::min(threads, count); t++)
        pool.emplace_back([&] {
            for (int k; (k = next++) < count;) job(k);
        });
    for (std::thread &t : pool) t.join();
}

/// Decodes counted at one SNR step for one decoder variant.
struct rate_cell {
    int hits = 0;
    int falses = 0; // decodes of a callsign that was not sent
};

/// Counts a false decode and prints what was sent and what was decoded (one line, so that the
/// lines of several threads do not mix).
inline void note_false(rate_cell *cell, const char *variant, double snr_db, int trial,
                       const char *sent, const char *decoded) {
    cell->falses++;
    std::printf("false decode: %s at %.1f dB, trial %d: sent %s, decoded %s\n", variant, snr_db,
                trial, sent, decoded);
}

/// Sums per-trial cells (job-major, `variants` per job, trials jobs per step) into one row of
/// steps per variant.
inline std::vector<std::vector<rate_cell>> sum_cells(const std::vector<rate_cell> &per_trial,
                                                     int steps, int trials, int variants) {
    std::vector<std::vector<rate_cell>> cells(static_cast<size_t>(variants),
                                              std::vector<rate_cell>(static_cast<size_t>(steps)));
    for (int job = 0; job < steps * trials; job++)
        for (int v = 0; v < variants; v++) {
            const rate_cell &c = per_trial[static_cast<size_t>(job) * variants + v];
            cells[v][job / trials].hits += c.hits;
            cells[v][job / trials].falses += c.falses;
        }
    return cells;
}

/// Adds a keyed carrier to audio of unit noise sigma at the rate, its level given as the frame
/// average (carrier-on SNR plus 10 log10 of the ON fraction), dB in 2500 Hz.
inline void add_keyed_frame(std::vector<double> *samples, int rate, const unsigned char *chips,
                            int nchips, double chip_s, double start_s, double freq_hz, double phase,
                            double snr_db) {
    int on = 0;
    for (int k = 0; k < nchips; k++) on += chips[k] != 0;
    const double carrier_on_db = snr_db - 10 * std::log10(static_cast<double>(on) / nchips);
    qlmod_carrier c{start_s, freq_hz, 0.0, qlmod_amplitude_for_snr(carrier_on_db, 1.0, rate, 0),
                    phase};
    qlmod_ook(samples->data(), nullptr, static_cast<int>(samples->size()), rate, &c, chips, nchips,
              chip_s);
}

/// Fits a frame of `pairs` chip pairs at the true start and carrier, without drift, on the
/// 500 Hz baseband around center_hz; 0 with the fit, -1 when no fit could be made.
inline int fit_at_truth(const std::vector<double> &samples, int rate, double center_hz,
                        double chip_s, double tol_hz, int pairs, const ql_code_ops *ops,
                        double start_s, double freq_hz, ql_fit *fit) {
    ql_baseband bb{};
    if (ql_baseband_real(samples.data(), static_cast<int>(samples.size()), rate, center_hz, 500,
                         &bb) != 0)
        return -1;
    ql_chipmap map{};
    *fit = ql_fit{};
    fit->score = -1e300;
    if (ql_spectrogram(&bb, chip_s, tol_hz, 0.0, &map) == 0) {
        ql_spec_frame(&map, pairs, ops);
        const int start = static_cast<int>(std::lround(start_s * bb.rate));
        try_hyp(&bb, &map, start, freq_hz - bb.center_hz, 0.0, 2 * pairs + 1, fit);
        ql_spectrogram_free(&map);
    }
    ql_baseband_free(&bb);
    return fit->score > -1e299 ? 0 : -1;
}

/// SNR at which the decode rate reaches `level` (0..1): linear interpolation below the lowest
/// step from which every higher step is at or above the level. NaN when the top step is below
/// the level, -inf when even the lowest step reaches it.
inline double crossing(const std::vector<double> &snr, const std::vector<rate_cell> &cells,
                       int trials, double level) {
    int k = static_cast<int>(snr.size());
    while (k > 0 && cells[k - 1].hits >= level * trials) k--;
    if (k == static_cast<int>(snr.size())) return NAN;
    if (k == 0) return -INFINITY;
    double r0 = static_cast<double>(cells[k - 1].hits) / trials;
    double r1 = static_cast<double>(cells[k].hits) / trials;
    return snr[k - 1] + (level - r0) / (r1 - r0) * (snr[k] - snr[k - 1]);
}

inline std::string crossing_text(double v) {
    char buf[32];
    if (std::isnan(v)) return "above range";
    if (std::isinf(v)) return "below range";
    std::snprintf(buf, sizeof buf, "%.1f dB", v);
    return buf;
}

/// Prints the rate table of several variants (columns) and, per variant, the 50 % and 90 %
/// points and the false decodes; the "50%" lines are meant for scripts.
inline void print_table(const std::vector<double> &snr, const std::vector<std::string> &names,
                        const std::vector<std::vector<rate_cell>> &cells, int trials) {
    std::printf("%8s", "SNR dB");
    for (const std::string &n : names) std::printf(" %14s", n.c_str());
    std::printf("\n");
    for (size_t k = 0; k < snr.size(); k++) {
        std::printf("%8.1f", snr[k]);
        for (size_t v = 0; v < names.size(); v++)
            std::printf(" %9d/%-4d", cells[v][k].hits, trials);
        std::printf("\n");
    }
    for (size_t v = 0; v < names.size(); v++) {
        int falses = 0;
        for (const rate_cell &c : cells[v]) falses += c.falses;
        std::printf("50%% %-16s %-12s 90%% %-12s false decodes %d in %zu\n", names[v].c_str(),
                    crossing_text(crossing(snr, cells[v], trials, 0.5)).c_str(),
                    crossing_text(crossing(snr, cells[v], trials, 0.9)).c_str(), falses,
                    snr.size() * static_cast<size_t>(trials));
    }
}

/// Seconds since `t0`.
inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Shared machinery of the sensitivity benchmarks: command-line options, seeded trials that
// depend only on the seed, the SNR and the trial number (so two programs can replay the same
// trials), the channel each trial passes through and the crowded-band scene around it (a second
// beacon, a Morse station), a pool of threads that runs them, and the decode-rate table with its
// crossings.
#pragma once

#include <time.h>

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
#include "tools/qlchan.h"
#include "tools/qlmod.h"

/// What a trial's beacon passes through besides the white noise.
enum channel_kind { CH_AWGN, CH_CRASHES, CH_CARRIER, CH_FADING, CH_CLOCK };

struct bench_channel {
    const char *name;
    channel_kind kind;
    const char *condition; // CH_FADING: a named two-path condition, or null for slow Rayleigh
};

// Crashes: three a second, 1 to 20 ms, 20 to 30 dB above the noise. Carrier: 20 dB above the
// beacon, 30 to 100 Hz from it. Slow: one Rayleigh path of 0.05 Hz. Clock: 200 ppm fast.
inline constexpr bench_channel CHANNELS[] = {
    {"awgn", CH_AWGN, nullptr},          {"crashes", CH_CRASHES, nullptr},
    {"carrier", CH_CARRIER, nullptr},    {"good", CH_FADING, "good"},
    {"moderate", CH_FADING, "moderate"}, {"poor", CH_FADING, "poor"},
    {"flutter", CH_FADING, "flutter"},   {"slow", CH_FADING, nullptr},
    {"clock", CH_CLOCK, nullptr},
};
/// Processor time of the calling thread, s: what one trial or attempt costs on its own.
inline double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

inline constexpr double CRASHES_PER_S = 3.0;
inline constexpr double CARRIER_OVER_BEACON_DB = 20.0;
inline constexpr double SLOW_SPREAD_HZ = 0.05;
inline constexpr double CLOCK_PPM = 200.0;

/// What else is on the band besides the trial's beacon.
enum scene_kind { SC_ALONE, SC_SECOND, SC_KEYED_IN, SC_KEYED_OUT };

struct bench_scene {
    const char *name;
    scene_kind kind;
};

// Second: a beacon of the same mode 6 dB stronger, 10 to 20 Hz above or below, its own start and
// callsign; the trial's beacon is the weaker one. Keyed in: a Morse station 20 dB above the
// beacon (key down over the beacon's frame average), 30 to 150 Hz from it inside the search band,
// 5 ms edges. Keyed out: 35 dB above, 400 to 900 Hz beyond the edge of the search band, sharp
// keying. Both stations send for the whole recording at 20 words a minute, not faded.
inline constexpr bench_scene SCENES[] = {
    {"alone", SC_ALONE},
    {"second", SC_SECOND},
    {"keyed-in", SC_KEYED_IN},
    {"keyed-out", SC_KEYED_OUT},
};
inline constexpr double SECOND_OVER_BEACON_DB = 6.0;
inline constexpr double SECOND_LO_HZ = 10.0, SECOND_HI_HZ = 20.0;
inline constexpr double KEYED_IN_OVER_BEACON_DB = 20.0;
inline constexpr double KEYED_IN_LO_HZ = 30.0, KEYED_IN_HI_HZ = 150.0;
inline constexpr double KEYED_OUT_OVER_BEACON_DB = 35.0;
inline constexpr double KEYED_OUT_LO_HZ = 400.0, KEYED_OUT_HI_HZ = 900.0;
inline constexpr double MORSE_WPM = 20.0;
inline constexpr double MORSE_SHAPED_EDGE_S = 0.005;
inline constexpr char MORSE_TEXT[] = "CQ CQ TEST DE K1ABC K1ABC K";

struct sweep_options {
    int trials;            // trials per SNR step
    int threads;           // worker threads
    uint64_t seed;         // base seed of every trial
    double snr_lo;         // lowest SNR, dB in 2500 Hz; NaN = the program's default
    double snr_hi;         // highest SNR
    double snr_step;       // dB
    bool genie;            // also decode at the true start and carrier (synchronisation loss)
    bool noise_only;       // recordings of noise alone: every spot is a false decode
    std::string only_mode; // run only the sub-mode of this name; empty = all
    const bench_channel *channel; // what the beacon passes through besides the white noise
    const bench_scene *scene;     // what else is on the band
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
    std::fprintf(
        stderr,
        "usage: %s [-n TRIALS] [-j THREADS] [-S SEED] [-l SNR_LO] [-u SNR_HI] "
        "[-s STEP] [-g] [-z] [-m MODE] [-c CHANNEL] [-x SCENE]\n"
        "  -n trials per SNR step (default %d), -j threads (default: all cores, %d)\n"
        "  -S seed (default %llu), -l/-u/-s SNR range and step, dB in 2500 Hz\n"
        "  -g also decode at the true start and carrier (synchronisation loss)\n"
        "  -z noise-only recordings (where the program offers it): false decodes\n"
        "  -m run only the sub-mode of this name (where the program has several)\n"
        "  -c channel: awgn (default), crashes (3/s, 1-20 ms, 20-30 dB over the noise),\n"
        "     carrier (20 dB over the beacon, 30-100 Hz away), good, moderate, poor,\n"
        "     flutter (two-path fading), slow (Rayleigh, 0.05 Hz), clock (200 ppm)\n"
        "  -x scene: alone (default), second (a beacon of the mode 6 dB stronger,\n"
        "     10-20 Hz away: the weaker is counted), keyed-in (a Morse station 20 dB over\n"
        "     the beacon in the band), keyed-out (35 dB over it, 400-900 Hz beyond the\n"
        "     band, sharp keying)\n",
        prog, o.trials, o.threads, static_cast<unsigned long long>(o.seed));
}

/// The entry of a table of named entries called name; false (out untouched) when none is.
template <class T, size_t N> bool named(const T (&table)[N], const char *name, const T **out) {
    for (const T &e : table)
        if (std::strcmp(name, e.name) == 0) {
            *out = &e;
            return true;
        }
    return false;
}

/// 0, or -1 after printing the usage.
inline int parse_options(int argc, char **argv, int default_trials, sweep_options *o) {
    unsigned cores = std::thread::hardware_concurrency();
    *o = sweep_options{default_trials,
                       cores ? static_cast<int>(cores) : 2,
                       1,
                       NAN,
                       NAN,
                       1.0,
                       false,
                       false,
                       "",
                       &CHANNELS[0],
                       &SCENES[0]};
    for (int a = 1; a < argc; a++) {
        const char *arg = argv[a];
        if (std::strcmp(arg, "-g") == 0 || std::strcmp(arg, "-z") == 0) {
            (arg[1] == 'g' ? o->genie : o->noise_only) = true;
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
        case 'm':
            o->only_mode = v;
            break;
        case 'c':
        case 'x':
            if (!(arg[1] == 'c' ? named(CHANNELS, v, &o->channel) : named(SCENES, v, &o->scene))) {
                print_usage(argv[0], *o);
                return -1;
            }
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

/// A beacon of the trial's mode that the scene adds beside the trial's own.
struct scene_beacon {
    char call[7];
    double start_s; // 0..1 uniform, scaled by the program as the trial's start
    double freq_hz;
    double snr_db;
    double phase;
};

/// What a program tells the scenes: its search band, and the maker of a frame of its mode
/// (null: the program offers no second beacon); the scene's second beacon comes back in second.
struct scene_setting {
    double band_lo_hz, band_hi_hz;
    std::function<void(double *x, double *q, double ppm, const scene_beacon &b)> add_frame;
    scene_beacon second{};
};

/// The scene's other transmissions for a beacon at beacon_hz and snr_db, drawn from seed: the
/// second beacon (into x and q, faded with the trial's beacon) before the channel's fading, or
/// the Morse station (into x alone, not faded) after it.
inline void add_scene(const sweep_options &o, scene_setting *set, double *x, double *q, int count,
                      int rate, double beacon_hz, double snr_db, double ppm, uint64_t seed,
                      bool faded_part) {
    uint64_t state = seed;
    const double u = uniform01(&state), side = uniform01(&state) < 0.5 ? -1.0 : 1.0;
    switch (o.scene->kind) {
    case SC_SECOND: {
        if (!faded_part || !set || !set->add_frame) return;
        scene_beacon &b = set->second;
        random_call(&state, b.call);
        b.start_s = uniform01(&state);
        b.freq_hz = beacon_hz + side * (SECOND_LO_HZ + (SECOND_HI_HZ - SECOND_LO_HZ) * u);
        b.snr_db = snr_db + SECOND_OVER_BEACON_DB;
        b.phase = QL_TWO_PI * uniform01(&state);
        set->add_frame(x, q, ppm, b);
        return;
    }
    case SC_KEYED_IN:
    case SC_KEYED_OUT: {
        if (faded_part || !set) return;
        const bool in = o.scene->kind == SC_KEYED_IN;
        double f;
        if (in) {
            f = beacon_hz + side * (KEYED_IN_LO_HZ + (KEYED_IN_HI_HZ - KEYED_IN_LO_HZ) * u);
            if (f < set->band_lo_hz || f > set->band_hi_hz) f = 2 * beacon_hz - f;
        } else {
            const double away = KEYED_OUT_LO_HZ + (KEYED_OUT_HI_HZ - KEYED_OUT_LO_HZ) * u;
            f = side < 0 ? set->band_lo_hz - away : set->band_hi_hz + away;
        }
        std::vector<unsigned char> units;
        qlchan_morse_units(MORSE_TEXT, &units);
        const double over = in ? KEYED_IN_OVER_BEACON_DB : KEYED_OUT_OVER_BEACON_DB;
        qlmod_carrier c{0.0, f, 0.0, qlmod_amplitude_for_snr(snr_db + over, 1.0, rate, 0),
                        QL_TWO_PI * uniform01(&state)};
        qlchan_add_morse(x, nullptr, count, rate, &c, units.data(), static_cast<int>(units.size()),
                         qlchan_dot_s(MORSE_WPM), in ? MORSE_SHAPED_EDGE_S : 0.0);
        return;
    }
    case SC_ALONE:
        return;
    }
}

/// Adds the beacon to audio at the rate: add_beacon(x, q, ppm) writes it (into q too when q is
/// not null) through a recorder clock ppm fast, and the scene's second beacon beside it; then
/// the channel's fading and interfering carrier, the scene's Morse station, white noise of unit
/// sigma from noise_seed, and the channel's crashes.
inline void channel_recording(const sweep_options &o, std::vector<double> *samples, int rate,
                              double beacon_hz, double snr_db, uint64_t noise_seed,
                              const std::function<void(double *, double *, double)> &add_beacon,
                              scene_setting *scene = nullptr) {
    const channel_kind kind = o.channel->kind;
    const int count = static_cast<int>(samples->size());
    std::vector<double> quadrature(kind == CH_FADING ? samples->size() : 0, 0.0);
    double *q = quadrature.empty() ? nullptr : quadrature.data();
    const double ppm = kind == CH_CLOCK ? CLOCK_PPM : 0.0;
    const uint64_t scene_seed = qlchan_seed(noise_seed, 3);
    if (!o.noise_only) add_beacon(samples->data(), q, ppm);
    add_scene(o, scene, samples->data(), q, count, rate, beacon_hz, snr_db, ppm, scene_seed, true);
    if (kind == CH_FADING) {
        qlchan_fading f{1, {{0.0, SLOW_SPREAD_HZ, -INFINITY}, {0.0, 0.0, -INFINITY}}};
        if (o.channel->condition) qlchan_condition(o.channel->condition, &f);
        qlchan_fade(samples->data(), quadrature.data(), count, rate, &f,
                    qlchan_seed(noise_seed, 0));
    }
    if (kind == CH_CARRIER) {
        uint64_t state = qlchan_seed(noise_seed, 1);
        const double away = 30.0 + 70.0 * uniform01(&state);
        const double side = uniform01(&state) < 0.5 ? -1.0 : 1.0;
        qlmod_carrier c{0.0, beacon_hz + side * away, 0.0,
                        qlmod_amplitude_for_snr(snr_db + CARRIER_OVER_BEACON_DB, 1.0, rate, 0),
                        6.283185307179586 * uniform01(&state)};
        qlchan_add_carrier(samples->data(), nullptr, count, rate, &c, 0.0);
    }
    add_scene(o, scene, samples->data(), nullptr, count, rate, beacon_hz, snr_db, ppm, scene_seed,
              false);
    qlmod_noise(samples->data(), nullptr, count, 1.0, noise_seed);
    if (kind == CH_CRASHES) {
        const qlchan_crashes c = qlchan_default_crashes(CRASHES_PER_S);
        qlchan_add_crashes(samples->data(), nullptr, count, rate, 1.0, &c,
                           qlchan_seed(noise_seed, 2));
    }
}

/// The trial's beacon `own` (its start_s a 0..1 draw, as the scene's second beacon's) made by
/// add_frame into the samples, through channel_recording with the scene of a program searching
/// band_lo_hz .. band_hi_hz; the scene's second callsign (empty: none) goes to second.
inline void beacon_recording(
    const sweep_options &o, std::vector<double> *samples, int rate, const scene_beacon &own,
    double band_lo_hz, double band_hi_hz, uint64_t noise_seed,
    const std::function<void(double *, double *, double, const scene_beacon &)> &add_frame,
    char second[7]) {
    scene_setting scene{band_lo_hz, band_hi_hz, add_frame};
    channel_recording(
        o, samples, rate, own.freq_hz, own.snr_db, noise_seed,
        [&](double *x, double *q, double ppm) { add_frame(x, q, ppm, own); }, &scene);
    std::memcpy(second, scene.second.call, sizeof scene.second.call);
}

/// The sweep's heading words for the channel.
inline std::string channel_text(const sweep_options &o) {
    std::string t = std::string("channel ") + o.channel->name;
    if (o.scene->kind != SC_ALONE) t += std::string(", scene ") + o.scene->name;
    if (o.noise_only) t += ", noise only (no beacon sent)";
    return t;
}

/// Writes a keyed carrier (into q too when q is not null), its level given as the frame average
/// (carrier-on SNR plus 10 log10 of the ON fraction) over unit noise sigma, dB in 2500 Hz,
/// through a recorder clock ppm fast.
inline void add_keyed_frame(double *x, double *q, int count, int rate, const unsigned char *chips,
                            int nchips, double chip_s, double start_s, double freq_hz, double phase,
                            double snr_db, double ppm) {
    int on = 0;
    for (int k = 0; k < nchips; k++) on += chips[k] != 0;
    const double carrier_on_db = snr_db - 10 * std::log10(static_cast<double>(on) / nchips);
    qlmod_carrier c{start_s, freq_hz, 0.0, qlmod_amplitude_for_snr(carrier_on_db, 1.0, rate, 0),
                    phase};
    qlchan_rate_error(ppm, &c, &chip_s, nullptr);
    qlmod_ook(x, q, count, rate, &c, chips, nchips, chip_s);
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

// Decode rate of the PI4 search that lirad runs (sync, SNR, symbol metrics, Fano decoding, then
// the same on the residue of its spots) against SNR in 12000 Hz audio, on seeded in-process
// recordings; prints the 50 % and 90 % points and the false decodes. With -g it also decodes at the
// true start and tone frequency (the spread-mode retry included, as in the search). With -x second
// the trial's beacon is the weaker of two; the stronger one's spots count neither as hits nor as
// false decodes.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/sensitivity.h"
#include "core/qlblank.h"
#include "core/qlretry.h"
#include "pi4/pi4fano.h"
#include "pi4/pi4metric.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4residue.h"
#include "pi4/pi4search.h"
#include "pi4/pi4sync.h"
#include "tools/qlmod.h"

static constexpr double CARRIER_HZ = 800.0;
static constexpr double TOL_HZ = 150.0;
static constexpr double OFFSET_HZ = 130.0; // carriers drawn within +/- this of the nominal one
static constexpr double DT_MAX_S = 2.0;
static constexpr double LENGTH_S = 30.0;
// What the tones of a search of CARRIER_HZ +/- TOL_HZ cover: the band of the scenes' stations.
static constexpr double BAND_LO_HZ = CARRIER_HZ - TOL_HZ - PI4_TONE0_BELOW_CARRIER_HZ;
static constexpr double BAND_HI_HZ =
    CARRIER_HZ + TOL_HZ - PI4_TONE0_BELOW_CARRIER_HZ + 3 * PI4_TONE_SPACING_HZ;

struct pi4_trial {
    std::vector<double> samples;
    pi4_block block; // the samples and their single-precision copy
    char call[7];
    char second[7]; // the scene's second beacon, or empty
    double start_s;
    double tone0_hz;
    double snr_db;
    int trial;
};

/// Start drawn in 0.05 .. 1.95 s from u in 0..1, inside the first-spot search.
static double start_of(double u) {
    return 0.05 + 1.9 * u;
}

static pi4_trial make_trial(const sweep_options &o, const trial_draw &d, double snr_db, int trial) {
    pi4_trial t;
    t.snr_db = snr_db;
    t.trial = trial;
    std::memcpy(t.call, d.call, sizeof t.call);
    t.start_s = start_of(d.start_s);
    t.tone0_hz = CARRIER_HZ + OFFSET_HZ * d.offset - PI4_TONE0_BELOW_CARRIER_HZ;
    const int count = static_cast<int>(LENGTH_S * static_cast<double>(PI4_RATE));
    t.samples.assign(static_cast<size_t>(count), 0.0);
    auto add_frame = [&](double *x, double *q, double ppm, const scene_beacon &b) {
        unsigned char tones[PI4_SYMBOLS];
        pi4_make_symbols(b.call, tones);
        qlmod_carrier c{start_of(b.start_s), b.freq_hz - PI4_TONE0_BELOW_CARRIER_HZ, 0.0,
                        qlmod_amplitude_for_snr(b.snr_db, 1.0, PI4_RATE, 0), b.phase};
        double sym_s = 1.0 / 6, spacing = PI4_TONE_SPACING_HZ;
        qlchan_rate_error(ppm, &c, &sym_s, &spacing);
        qlmod_fsk4(x, q, count, PI4_RATE, &c, tones, PI4_SYMBOLS, sym_s, spacing);
    };
    // An interfering carrier lies 30 to 100 Hz from the nominal carrier, in the band.
    scene_beacon own{{}, d.start_s, t.tone0_hz + PI4_TONE0_BELOW_CARRIER_HZ, snr_db, d.phase};
    std::memcpy(own.call, d.call, sizeof own.call);
    beacon_recording(o, &t.samples, PI4_RATE, own, BAND_LO_HZ, BAND_HI_HZ, d.noise_seed, add_frame,
                     t.second);
    ql_blank_in_place(t.samples.data(), nullptr, count, PI4_RATE, 0); // as lirad does
    if (pi4_block_init(&t.block, t.samples.data(), count) != 0) std::abort();
    if (o.noise_only) t.call[0] = '\0'; // nothing decoded can be the sent callsign
    return t;
}

// A decoded message without its trailing spaces.
static void trimmed(const char *decoded, char message[9]) {
    std::snprintf(message, 9, "%s", decoded);
    size_t n = std::strlen(message);
    while (n > 0 && message[n - 1] == ' ') n--;
    message[n] = '\0';
}

/// Counts a decoded message as a hit or a false decode.
static void count_message(const pi4_trial &t, const char *variant, const char *decoded,
                          rate_cell *cell) {
    char message[9];
    trimmed(decoded, message);
    if (std::strcmp(message, t.call) == 0)
        cell->hits++;
    else
        note_false(cell, variant, t.snr_db, t.trial, t.call, message);
}

/// The decode at the true start and tone 0, and when it fails those of the spread-mode metrics
/// and of pi4_decode_faded; a Fano failure counts nothing.
static void decode_truth(const pi4_trial &t, rate_cell *cell) {
    float metrics[PI4_SYMBOLS];
    char message[9];
    if (pi4_symbol_metrics(t.block.xf.get(), t.block.count, t.start_s, t.tone0_hz, 1, metrics) != 0)
        return;
    pi4_fade_retry how;
    pi4_spread spread;
    int path = 0;
    if (pi4_decode_message(metrics, message, nullptr) != 0 &&
        !(ql_spread_retry_on() &&
          pi4_symbol_metrics_spread(t.block.xf.get(), t.block.count, t.start_s, t.tone0_hz, 1,
                                    metrics, &spread) == 0 &&
          (pi4_decode_message(metrics, message, nullptr) == 0 ||
           pi4_decode_faded(t.block, t.start_s, t.tone0_hz, 1, metrics, spread.width_hz, &how,
                            message, &path))))
        return;
    count_message(t, "PI4 truth", message, cell);
}

/// The search of lirad over the recording, its first stretch bounded by DT max, and the
/// searches of its residue: a hit when one of its spots is the trial's beacon; the scene's
/// second beacon counts as nothing.
static void decode_blind(const pi4_trial &t, rate_cell *cell) {
    const double last = t.block.count / static_cast<double>(PI4_RATE) - ql_pi4_duration() - 0.1;
    bool hit = false, residue = false;
    pi4_search_residue(
        t.block, CARRIER_HZ, TOL_HZ, {0.0, DT_MAX_S, last}, pi4_whole_transmissions(t.block.count),
        [&](const pi4_candidate &c) {
            if (c.stage != PI4_DECODED) return false;
            char message[9];
            trimmed(c.message, message);
            if (std::strcmp(message, t.call) == 0)
                hit = true;
            else if (std::strcmp(message, t.second) != 0)
                note_false(cell, residue ? "PI4 (residue)" : "PI4", t.snr_db, t.trial, t.call,
                           message);
            return true;
        },
        [&](int) { residue = true; });
    cell->hits += hit;
}

enum { BLIND, TRUTH, VARIANTS };

int main(int argc, char **argv) {
    sweep_options o;
    if (parse_options(argc, argv, 100, &o) != 0) return 2;
    const std::vector<double> snr = snr_steps(o, -27.0, -20.0);
    const int steps = static_cast<int>(snr.size());
    std::printf("PI4 decode rate against SNR (dB in 2500 Hz), %d Hz audio, the search of lirad "
                "and of its residue (first spot within DT max %.0f s, carrier %.0f +/- %.0f Hz); "
                "%s\n",
                PI4_RATE, DT_MAX_S, CARRIER_HZ, TOL_HZ, channel_text(o).c_str());
    std::vector<rate_cell> trial_cells(static_cast<size_t>(steps * o.trials * VARIANTS));
    const auto t0 = std::chrono::steady_clock::now();
    run_parallel(steps * o.trials, o.threads, [&](int job) {
        const int step = job / o.trials, trial = job % o.trials;
        const pi4_trial t = make_trial(o, draw_trial(o.seed, snr[step], trial), snr[step], trial);
        rate_cell *out = &trial_cells[static_cast<size_t>(job) * VARIANTS];
        decode_blind(t, &out[BLIND]);
        if (o.genie) decode_truth(t, &out[TRUTH]);
    });
    std::vector<std::vector<rate_cell>> cells = sum_cells(trial_cells, steps, o.trials, VARIANTS);
    std::printf("\n%d trials per step, %.0f s recordings, carrier within +/- %.0f Hz, start "
                "0.05 .. 1.95 s, %.0f s on %d threads\n",
                o.trials, LENGTH_S, OFFSET_HZ, seconds_since(t0), o.threads);
    std::vector<std::string> names = {"PI4"};
    if (o.genie)
        names.push_back("PI4 truth");
    else
        cells.resize(1);
    print_table(snr, names, cells, o.trials);
    return 0;
}

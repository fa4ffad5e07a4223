// Decode rate of the OPERA decoder against SNR in Op05 and Op1, blind and with a 10-callsign
// deep-search list, on seeded in-process recordings; prints the 50 % and 90 % points and the
// false decodes. With -g it also decodes every trial at the true start and carrier; with -z
// it decodes noise-only recordings, blind and with the list, and counts the false decodes.
// With -x second the trial's beacon is the weaker of two; the stronger one's spots count
// neither as hits nor as false decodes.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/sensitivity.h"
#include "core/qlconst.h"
#include "core/qlsync.h"
#include "opera/qlcdec.h"
#include "opera/qlcdeep.h"
#include "opera/qlcenc.h"
#include "pipeline/qlpipe.h"
#include "tools/qlmod.h"

static constexpr int RATE = 12000;
static constexpr double CENTER_HZ = 1500.0;
static constexpr double OFFSET_HZ = 150.0; // carriers drawn within +/- this of the centre
static constexpr double TOL_HZ = 200.0;    // the decoder's default search half-width
static constexpr int LIST_SIZE = 10;

struct opera_mode {
    const char *name;
    double mode;
    double length_s; // recording
    double snr_lo, snr_hi;
};

static const opera_mode MODES[] = {{"Op05", 0.5, 60.0, -28.0, -21.0},
                                   {"Op1", 1.0, 80.0, -31.0, -24.0}};

struct opera_trial {
    std::vector<double> samples;
    char call[7];
    double start_s;
    double freq_hz;
    char second[7]; // the scene's second beacon, or empty
};

/// Frame start drawn in 0.5 .. 15 s from u in 0..1, the frame always inside the recording.
static double frame_start(double u) {
    return 0.5 + 14.5 * u;
}

/// Frame start drawn in 0.5 .. 15 s, the frame always inside the recording.
static opera_trial make_trial(const sweep_options &o, const opera_mode &m, const trial_draw &d,
                              double snr_db) {
    opera_trial t;
    std::memcpy(t.call, d.call, sizeof t.call);
    t.start_s = frame_start(d.start_s);
    t.freq_hz = CENTER_HZ + OFFSET_HZ * d.offset;
    t.samples.assign(static_cast<size_t>(m.length_s * RATE), 0.0);
    const int count = static_cast<int>(t.samples.size());
    auto add_frame = [&](double *x, double *q, double ppm, const scene_beacon &b) {
        unsigned char chips[QLC_CHIPS];
        qlc_encode(b.call, chips, nullptr);
        add_keyed_frame(x, q, count, RATE, chips, QLC_CHIPS, ql_chip_s(m.mode),
                        frame_start(b.start_s), b.freq_hz, b.phase, b.snr_db, ppm);
    };
    scene_beacon own{{}, d.start_s, t.freq_hz, snr_db, d.phase};
    std::memcpy(own.call, d.call, sizeof own.call);
    beacon_recording(o, &t.samples, RATE, own, CENTER_HZ - TOL_HZ, CENTER_HZ + TOL_HZ, d.noise_seed,
                     add_frame, t.second);
    if (o.noise_only) t.call[0] = '\0'; // nothing decoded can be the sent callsign
    return t;
}

/// The sent callsign and nine others.
static void make_list(const trial_draw &d, qlc_known list[LIST_SIZE]) {
    uint64_t state = d.others_seed;
    qlc_known_init(d.call, &list[0]);
    for (int k = 1; k < LIST_SIZE; k++) {
        char other[7];
        do random_call(&state, other);
        while (std::strcmp(other, d.call) == 0);
        qlc_known_init(other, &list[k]);
    }
}

static void count_spots(const ql_spot *spots, int n, const char *call, const char *second,
                        const char *variant, double snr_db, int trial, rate_cell *cell) {
    bool hit = false;
    for (int k = 0; k < n; k++) {
        if (std::strcmp(spots[k].call, call) == 0)
            hit = true;
        else if (std::strcmp(spots[k].call, second) != 0)
            note_false(cell, variant, snr_db, trial, call, spots[k].call);
    }
    cell->hits += hit;
}

/// Soft decoding of the frame fitted at the true start and carrier.
static bool decode_at_truth(const opera_trial &t, const opera_mode &m, const ql_params &p) {
    ql_fit fit;
    char field[7], call[7];
    uint32_t packed;
    return fit_at_truth(t.samples, RATE, CENTER_HZ, ql_chip_s(m.mode), p.tol_hz, QLC_PAIRS,
                        &qlc_code_ops, t.start_s, t.freq_hz, &fit) == 0 &&
           qlc_decode_soft(fit.soft, p.list_depth, field, &packed, nullptr) == 0 &&
           ql_normalize_call(t.call, call) == 0 && std::strcmp(field, call) == 0;
}

enum { BLIND, DEEP, TRUTH, VARIANTS };

static void sweep(const opera_mode &m, const sweep_options &o) {
    // Noise-only trials form one step; its SNR only seeds the draws.
    const std::vector<double> snr =
        o.noise_only ? std::vector<double>{0.0} : snr_steps(o, m.snr_lo, m.snr_hi);
    const int steps = static_cast<int>(snr.size());
    std::vector<rate_cell> trial_cells(static_cast<size_t>(steps * o.trials * VARIANTS));
    const auto t0 = std::chrono::steady_clock::now();
    run_parallel(steps * o.trials, o.threads, [&](int job) {
        const int step = job / o.trials, trial = job % o.trials;
        const trial_draw d = draw_trial(o.seed, snr[step], trial);
        const opera_trial t = make_trial(o, m, d, snr[step]);
        ql_params p;
        ql_params_default(&p);
        p.protocols = QL_PROTO_OPERA;
        p.mode = m.mode;
        ql_spot spots[16];
        rate_cell *out = &trial_cells[static_cast<size_t>(job) * VARIANTS];
        const int count = static_cast<int>(t.samples.size());
        int n = ql_decode_real(t.samples.data(), count, RATE, &p, spots, 16);
        const char *sent = o.noise_only ? "nothing" : t.call;
        count_spots(spots, n, sent, t.second, "blind", snr[step], trial, &out[BLIND]);
        qlc_known list[LIST_SIZE];
        make_list(d, list);
        p.known_list = list;
        p.known_count = LIST_SIZE;
        n = ql_decode_real(t.samples.data(), count, RATE, &p, spots, 16);
        count_spots(spots, n, sent, t.second, "deep", snr[step], trial, &out[DEEP]);
        if (o.genie && !o.noise_only) out[TRUTH].hits = decode_at_truth(t, m, p);
    });
    std::vector<std::vector<rate_cell>> cells = sum_cells(trial_cells, steps, o.trials, VARIANTS);
    std::printf("\n%s: %d trials per step, %.0f s recordings, carrier %.0f +/- %.0f Hz, "
                "%.0f s on %d threads\n",
                m.name, o.trials, m.length_s, CENTER_HZ, OFFSET_HZ, seconds_since(t0), o.threads);
    std::vector<std::string> names = {std::string(m.name) + " blind",
                                      std::string(m.name) + " deep"};
    if (o.noise_only) {
        cells.pop_back();
        for (size_t v = 0; v < names.size(); v++)
            std::printf("noise only %-16s false decodes %d in %d\n", names[v].c_str(),
                        cells[v][0].falses, o.trials);
        return;
    }
    if (o.genie)
        names.push_back(std::string(m.name) + " truth");
    else
        cells.pop_back();
    print_table(snr, names, cells, o.trials);
}

int main(int argc, char **argv) {
    sweep_options o;
    if (parse_options(argc, argv, 30, &o) != 0) return 2;
    std::printf("OPERA decode rate against SNR (frame average, dB in 2500 Hz), %d Hz audio; "
                "deep = %d-callsign list holding the sent one; %s\n",
                RATE, LIST_SIZE, channel_text(o).c_str());
    for (const opera_mode &m : MODES)
        if (o.only_mode.empty() || o.only_mode == m.name) sweep(m, o);
    return 0;
}

// Decode rate of the QUILL decoder against SNR for the short and the long frame in Op05, on
// seeded in-process recordings; the trials (noise, start, carrier, callsign) are those of the
// OPERA sweep at the same seed and SNR, so the two programs' 50 % points compare directly.
// With -x second the trial's frame is the weaker of two of its kind; the stronger one's spots
// count neither as hits nor as false decodes.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/sensitivity.h"
#include "core/qlsync.h"
#include "pipeline/qlpipe.h"
#include "quill/quill.h"
#include "tools/qlmod.h"

static constexpr int RATE = 12000;
static constexpr double CENTER_HZ = 1500.0;
static constexpr double OFFSET_HZ = 150.0;
static constexpr double LENGTH_S = 60.0;
static constexpr double CHIP_S = 0.128;
static constexpr double TOL_HZ = 200.0; // the decoder's default search half-width

struct quill_trial {
    std::vector<double> samples;
    char call[7];
    char locator[7];
    double start_s;
    double freq_hz;
    char second[7]; // the scene's second beacon, or empty
};

/// Frame start drawn in 0.5 .. 15 s from u in 0..1, so that even the long frame ends inside the
/// recording.
static double frame_start(double u) {
    return 0.5 + 14.5 * u;
}

static void random_locator(uint64_t state, char loc[7]) {
    loc[0] = 'A' + static_cast<char>(uniform01(&state) * 18);
    loc[1] = 'A' + static_cast<char>(uniform01(&state) * 18);
    loc[2] = '0' + static_cast<char>(uniform01(&state) * 10);
    loc[3] = '0' + static_cast<char>(uniform01(&state) * 10);
    loc[4] = 'A' + static_cast<char>(uniform01(&state) * 24);
    loc[5] = 'A' + static_cast<char>(uniform01(&state) * 24);
    loc[6] = '\0';
}

static quill_trial make_trial(const sweep_options &o, int kind, const trial_draw &d,
                              double snr_db) {
    quill_trial t;
    std::memcpy(t.call, d.call, sizeof t.call);
    random_locator(d.others_seed, t.locator);
    t.start_s = frame_start(d.start_s);
    t.freq_hz = CENTER_HZ + OFFSET_HZ * d.offset;
    t.samples.assign(static_cast<size_t>(LENGTH_S * RATE), 0.0);
    const int count = static_cast<int>(t.samples.size());
    // The second beacon sends the trial's locator too: only its callsign differs.
    auto add_frame = [&](double *x, double *q, double ppm, const scene_beacon &b) {
        unsigned char chips[QL_MAX_CHIPS];
        ql_encode(kind, b.call, t.locator, chips);
        add_keyed_frame(x, q, count, RATE, chips, 2 * ql_ncoded(kind) + 1, CHIP_S,
                        frame_start(b.start_s), b.freq_hz, b.phase, b.snr_db, ppm);
    };
    scene_beacon own{{}, d.start_s, t.freq_hz, snr_db, d.phase};
    std::memcpy(own.call, t.call, sizeof own.call);
    beacon_recording(o, &t.samples, RATE, own, CENTER_HZ - TOL_HZ, CENTER_HZ + TOL_HZ, d.noise_seed,
                     add_frame, t.second);
    if (o.noise_only) t.call[0] = '\0'; // nothing decoded can be the sent callsign
    return t;
}

/// Belief propagation and ordered statistics on the frame fitted at the true start and carrier.
static bool decode_at_truth(int kind, const quill_trial &t, const ql_params &p) {
    const int n = ql_ncoded(kind);
    ql_fit fit;
    if (fit_at_truth(t.samples, RATE, CENTER_HZ, CHIP_S, p.tol_hz, n, nullptr, t.start_s, t.freq_hz,
                     &fit) != 0)
        return false;
    ql_frame_bits f;
    return ql_decode_energies(kind, fit.energy, fit.noise, nullptr, &f) == 0 &&
           std::strcmp(f.call, t.call) == 0;
}

static void count_spots(const ql_spot *spots, int n, const quill_trial &t, int proto, double snr_db,
                        int trial, rate_cell *cell) {
    bool hit = false;
    for (int k = 0; k < n; k++) {
        if (std::strcmp(spots[k].call, t.call) == 0 && spots[k].protocol == proto &&
            (proto == QL_PROTO_QUILL_S || std::strcmp(spots[k].locator, t.locator) == 0))
            hit = true;
        else if (std::strcmp(spots[k].call, t.call) != 0 &&
                 std::strcmp(spots[k].call, t.second) != 0)
            note_false(cell, proto == QL_PROTO_QUILL_S ? "QUILL-S" : "QUILL-L", snr_db, trial,
                       t.call, spots[k].call);
    }
    cell->hits += hit;
}

enum { SHORT_FRAME, LONG_FRAME, SHORT_TRUTH, LONG_TRUTH, VARIANTS };

int main(int argc, char **argv) {
    sweep_options o;
    if (parse_options(argc, argv, 30, &o) != 0) return 2;
    const std::vector<double> snr = snr_steps(o, -28.0, -21.0);
    const int steps = static_cast<int>(snr.size());
    std::printf("QUILL decode rate against SNR (frame average, dB in 2500 Hz), Op05, %d Hz audio, "
                "both frame kinds searched as quilld does; %s\n",
                RATE, channel_text(o).c_str());
    ql_code(0); // builds the codes before the threads share them
    std::vector<rate_cell> trial_cells(static_cast<size_t>(steps * o.trials * VARIANTS));
    const auto t0 = std::chrono::steady_clock::now();
    run_parallel(steps * o.trials, o.threads, [&](int job) {
        const int step = job / o.trials, trial = job % o.trials;
        const trial_draw d = draw_trial(o.seed, snr[step], trial);
        ql_params p;
        ql_params_default(&p);
        p.protocols = QL_PROTO_QUILL_S | QL_PROTO_QUILL_L;
        rate_cell *out = &trial_cells[static_cast<size_t>(job) * VARIANTS];
        for (int kind = 0; kind < 2; kind++) {
            const quill_trial t = make_trial(o, kind, d, snr[step]);
            ql_spot spots[16];
            int n = ql_decode_real(t.samples.data(), static_cast<int>(t.samples.size()), RATE, &p,
                                   spots, 16);
            count_spots(spots, n, t, kind == 0 ? QL_PROTO_QUILL_S : QL_PROTO_QUILL_L, snr[step],
                        trial, &out[kind]);
            if (o.genie) out[SHORT_TRUTH + kind].hits = decode_at_truth(kind, t, p);
        }
    });
    std::vector<std::vector<rate_cell>> cells = sum_cells(trial_cells, steps, o.trials, VARIANTS);
    std::printf("\nOp05: %d trials per step, %.0f s recordings, carrier %.0f +/- %.0f Hz, "
                "%.0f s on %d threads\n",
                o.trials, LENGTH_S, CENTER_HZ, OFFSET_HZ, seconds_since(t0), o.threads);
    std::vector<std::string> names = {"QUILL-S", "QUILL-L"};
    if (o.genie) {
        names.push_back("QUILL-S truth");
        names.push_back("QUILL-L truth");
    } else {
        cells.resize(2);
    }
    print_table(snr, names, cells, o.trials);
    return 0;
}

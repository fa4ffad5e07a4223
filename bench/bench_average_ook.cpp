// Decode rate of averaged decoding against the SNR of each frame, for N = 1, 2, 4 and 10
// frames of one beacon one period apart, in OPERA Op05 and QUILL-S, with the 50 % points and
// the gain over one frame; with -g also the rate at perfect alignment (true starts and carrier,
// energies of the frames added), with -c clock a 200 ppm recorder rate error, with -z noise
// alone (ten-minute recordings searched for every first-frame start); and the processor time of one
// averaged decode against N. -N 1,4 runs only those counts. Trials run trial by trial across the
// steps, a line each as it ends, so that a run cut short has as many trials at every step.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/sensitivity.h"
#include "core/qlconst.h"
#include "opera/qlcdec.h"
#include "opera/qlcdeep.h"
#include "opera/qlcenc.h"
#include "pipeline/qlaverage.h"
#include "pipeline/qlpipe.h"
#include "quill/quill.h"

static constexpr int RATE = 12000;
static constexpr double CENTER_HZ = 1500.0;
static constexpr double OFFSET_HZ = 150.0;
static constexpr double PERIOD_S = 60.0;
static constexpr double FIRST_MAX_S = 15.0; // first frame starts 0.5 .. 0.5 + this
// The order matters: index 0 must stay 1, because sweep takes run[0] and the first result column
// as the one-frame base of the gains.
static constexpr int COUNTS[] = {1, 2, 4, 10};
// Noise alone: ten-minute recordings, every start of the first frame admitted.
static constexpr double NOISE_LENGTH_S = 600.0;
// Must match the length of COUNTS, since it sizes the run flags and sets the stride of the result
// arrays.
static constexpr int NCOUNTS = 4;
static constexpr int LIST_SIZE = 10;

// Ten random callsigns for the deep search (noise alone: none of them is on the air).
static void make_list(const trial_draw &d, qlc_known list[LIST_SIZE]) {
    // The seed comes from the trial's draw, so the list is the same for each frame count of that
    // trial. The state carries over from one call to the next and must not be reset inside the
    // loop.
    uint64_t state = d.others_seed;
    for (int k = 0; k < LIST_SIZE; k++) {
        char call[7];
        random_call(&state, call);
        qlc_known_init(call, &list[k]);
    }
}

// snr_lo and snr_hi are the mode's sweep range in dB, handed to snr_steps. The name is also what
// main compares with the mode option, so it has to match exactly.
struct bench_mode {
    const char *name;
    int32_t protocol;
    double snr_lo, snr_hi;
};

static const bench_mode MODES[] = {{"Op05", QL_PROTO_OPERA, -31.0, -22.0},
                                   {"QUILL-S", QL_PROTO_QUILL_S, -31.0, -22.0}};

static double chip_s() {
    return ql_chip_s(0.5);
}

static int encode(const bench_mode &m, const char *call, unsigned char *chips) {
    return m.protocol == QL_PROTO_OPERA ? qlc_encode(call, chips, nullptr)
                                        : ql_encode(0, call, nullptr, chips);
}

struct avg_trial {
    std::vector<double> samples;
    char call[7];
    double start_s; // first frame, at the true rate
    double freq_hz;
};

// Builds the recording of one trial from its draw. Nothing is drawn at random here, so the same
// draw with another frame count keeps the callsign, first start, carrier and noise seed.
static avg_trial make_trial(const sweep_options &o, const bench_mode &m, const trial_draw &d,
                            double snr_db, int frames) {
    avg_trial t;
    std::memcpy(t.call, d.call, sizeof t.call);
    t.start_s = 0.5 + FIRST_MAX_S * d.start_s;
    t.freq_hz = CENTER_HZ + OFFSET_HZ * d.offset;
    // Room for the last frame plus 2 s. With four frames and a first start at 10 s, the last
    // begins at 10 + 3 * 60 = 190 s, and its chips and the 2 s follow.
    const double length = o.noise_only
                              ? NOISE_LENGTH_S
                              : t.start_s + (frames - 1) * PERIOD_S + QLC_CHIPS * chip_s() + 2.0;
    t.samples.assign(static_cast<size_t>(length * RATE), 0.0);
    unsigned char chips[QLC_CHIPS];
    encode(m, d.call, chips);
    channel_recording(o, &t.samples, RATE, t.freq_hz, snr_db, d.noise_seed,
                      [&](double *x, double *q, double ppm) {
                          // Each frame gets a different phase (d.phase + k), so the frames do not
                          // continue one another's carrier phase and adding energies is the fair
                          // comparison.
                          for (int k = 0; k < frames; k++)
                              add_keyed_frame(x, q, static_cast<int>(t.samples.size()), RATE, chips,
                                              QLC_CHIPS, chip_s(), t.start_s + k * PERIOD_S,
                                              t.freq_hz, d.phase + k, snr_db, ppm);
                      });
    // With the callsign emptied, no decoded callsign can count as a hit and sweep books what comes
    // out as false. The chips were encoded from d.call above and are not affected.
    if (o.noise_only) t.call[0] = '\0';
    return t;
}

// The frames fitted at their true starts and carrier, energies averaged, decoded.
static bool decode_at_truth(const avg_trial &t, const bench_mode &m, int frames, double ppm) {
    // A recorder running fast by ppm stretches times by s and lowers frequencies by s. At 200 ppm
    // a start at 540 s is found at 540.108 s, so both corrections are needed to hit the late
    // frames.
    const double s = 1.0 + ppm * 1e-6;
    const int pairs = QLC_PAIRS;
    const ql_code_ops *ops = m.protocol == QL_PROTO_OPERA ? &qlc_code_ops : nullptr;
    ql_baseband bb{};
    if (ql_baseband_real(t.samples.data(), static_cast<int>(t.samples.size()), RATE, CENTER_HZ, 500,
                         &bb) != 0)
        return false;
    // Zeroed so that map.power can tell below whether there is a spectrogram to free.
    ql_chipmap map{};
    double sum[QLC_CHIPS] = {};
    double noise = 0;
    bool fitted = ql_spectrogram(&bb, chip_s(), 200.0, 0.0, &map) == 0;
    if (fitted) ql_spec_frame(&map, pairs, ops);
    for (int k = 0; k < frames && fitted; k++) {
        ql_fit fit{};
        // A floor below real scores. If it is still there after try_hyp, no fit was stored, and
        // the test against -1e299 ends the loop and fails the trial.
        fit.score = -1e300;
        // The true start in baseband samples: seconds on the recorder's clock times the baseband
        // rate, rounded to the nearest sample.
        const int start = static_cast<int>(std::lround((t.start_s + k * PERIOD_S) * s * bb.rate));
        try_hyp(&bb, &map, start, t.freq_hz / s - bb.center_hz, 0.0, QLC_CHIPS, &fit);
        fitted = fit.score > -1e299;
        // Energies are added chip by chip, which works because each frame was fitted at its own
        // start. The noise value kept is that of the last frame fitted.
        for (int c = 0; c < QLC_CHIPS; c++) sum[c] += fit.energy[c];
        noise = fit.noise;
    }
    if (map.power) ql_spectrogram_free(&map);
    ql_baseband_free(&bb);
    if (!fitted) return false;
    float mean[QLC_CHIPS], soft[QLC_PAIRS];
    for (int c = 0; c < QLC_CHIPS; c++) mean[c] = static_cast<float>(sum[c] / frames);
    if (m.protocol == QL_PROTO_OPERA) {
        // Averaging N independent energies shrinks their scatter by the square root of N, so the
        // noise is scaled the same way: with four frames it is halved.
        energies_to_soft(mean, pairs, noise / std::sqrt(static_cast<double>(frames)), 1.0, soft);
        char field[7], call[7];
        uint32_t packed;
        // The sent callsign is normalized before the comparison, so that a difference in notation
        // alone is not counted as a miss.
        return qlc_decode_soft(soft, 32, field, &packed, nullptr) == 0 &&
               ql_normalize_call(t.call, call) == 0 && std::strcmp(field, call) == 0;
    }
    ql_frame_bits f;
    // Here the noise goes in undivided together with the number of frames, unlike in the OPERA
    // branch, which scales it beforehand.
    return ql_decode_frames(0, mean, noise, frames, nullptr, &f) == 0 &&
           std::strcmp(f.call, t.call) == 0;
}

struct cpu_cell {
    double seconds = 0;
    int calls = 0;
};

// The counts of COUNTS that -N selects (all without it); the option is taken out of argv.
static bool take_counts(int *argc, char **argv, bool run[NCOUNTS]) {
    std::fill(run, run + NCOUNTS, true);
    for (int a = 1; a + 1 < *argc; a++) {
        if (std::strcmp(argv[a], "-N") != 0) continue;
        std::fill(run, run + NCOUNTS, false);
        // Steps over one comma after each number. For "1,4" strtol stops at the comma, v moves on
        // to "4", and the next stop is the end of the string.
        for (const char *v = argv[a + 1]; *v; v += *v == ',') {
            char *end;
            const long n = std::strtol(v, &end, 10);
            // No digits were consumed, as for "x" or the second comma of "1,,4". Without this
            // return the loop would not advance.
            if (end == v) return false;
            bool known = false;
            for (int c = 0; c < NCOUNTS; c++)
                if (COUNTS[c] == n) run[c] = known = true;
            if (!known) return false;
            v = end;
        }
        // Closes the gap of two arguments. The bound b + 2 <= argc also moves the null pointer
        // that ends argv.
        for (int b = a; b + 2 <= *argc; b++) argv[b] = argv[b + 2];
        *argc -= 2;
        // The argument after the removed pair now sits at index a, so the step back makes the loop
        // look at it too.
        a--;
    }
    return true;
}

// One trial's line: decoded, decoded at perfect alignment and processor time per count run.
static void print_trial(const bench_mode &m, double snr_db, int trial, const bool run[NCOUNTS],
                        const rate_cell *out, const cpu_cell *cpu) {
    char line[512];
    int len = std::snprintf(line, sizeof line, "%s trial %d at %.1f dB:", m.name, trial, snr_db);
    for (int c = 0; c < NCOUNTS; c++)
        if (run[c])
            len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len),
                                 " N=%d %d %d %.2f s", COUNTS[c], out[c].hits,
                                 out[NCOUNTS + c].hits, cpu[c].seconds);
    // The line is built first and printed in one call, so lines of trials ending at the same time
    // in other threads do not mix. The flush keeps finished trials if the run is stopped.
    std::printf("%s\n", line);
    std::fflush(stdout);
}

static void sweep(const bench_mode &m, const sweep_options &o, const bool run[NCOUNTS]) {
    // Noise alone has no SNR to vary, so there is a single step and 0.0 is just a filler.
    const std::vector<double> snr =
        o.noise_only ? std::vector<double>{0.0} : snr_steps(o, m.snr_lo, m.snr_hi);
    const int steps = static_cast<int>(snr.size());
    const int variants = 3 * NCOUNTS; // decoder, truth, then (noise alone) deep, per count
    // One cell per trial and variant, allocated before the threads start. Each job writes to its
    // own range, so no lock is needed, and the sums are formed after run_parallel.
    std::vector<rate_cell> trial_cells(static_cast<size_t>(steps * o.trials * variants));
    std::vector<cpu_cell> cpu(static_cast<size_t>(steps * o.trials * NCOUNTS));
    const double ppm = o.channel->kind == CH_CLOCK ? CLOCK_PPM : 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    run_parallel(steps * o.trials, o.threads, [&](int k) {
        // k runs through the steps first, while the cells are grouped by step. With 10 steps and
        // 20 trials, k = 23 is step 3, trial 2, and its cells are at job 3 * 20 + 2 = 62.
        const int step = k % steps, trial = k / steps, job = step * o.trials + trial;
        // Drawn once for all the counts, so they are compared on the same callsign, start and
        // carrier and the gain is not blurred by different draws.
        const trial_draw d = draw_trial(o.seed, snr[step], trial);
        for (int c = 0; c < NCOUNTS; c++) {
            if (!run[c]) continue;
            const int frames = COUNTS[c];
            const avg_trial t = make_trial(o, m, d, snr[step], frames);
            ql_params p;
            ql_params_default(&p);
            p.protocols = m.protocol;
            // True first starts lie in 0.5 .. 15.5 s, so a window of 0 .. 16 s leaves half a
            // second on either side. Noise alone keeps the default window.
            if (!o.noise_only) {
                p.start_min = 0.0;
                p.start_max = 1.0 + FIRST_MAX_S;
            }
            ql_spot spots[16];
            // Read after the recording is made, so that only the decode is timed. It counts this
            // thread's processor time, which keeps the other threads' work out.
            const double c0 = thread_seconds();
            const int n =
                ql_decode_averaged(t.samples.data(), nullptr, static_cast<int>(t.samples.size()),
                                   RATE, &p, PERIOD_S, frames, spots, 16);
            cpu_cell &cc = cpu[static_cast<size_t>(job) * NCOUNTS + c];
            cc.seconds += thread_seconds() - c0;
            cc.calls++;
            rate_cell *out = &trial_cells[static_cast<size_t>(job) * variants];
            bool hit = false;
            // The sent callsign found more than once still gives one hit, while each other
            // callsign adds a false decode, even beside a hit.
            for (int k = 0; k < n; k++) {
                if (std::strcmp(spots[k].call, t.call) == 0)
                    hit = true;
                else
                    note_false(&out[c],
                               (std::string(m.name) + " N=" + std::to_string(frames)).c_str(),
                               snr[step], trial, o.noise_only ? "nothing" : t.call, spots[k].call);
            }
            out[c].hits += hit;
            if (o.genie && !o.noise_only)
                out[NCOUNTS + c].hits = decode_at_truth(t, m, frames, ppm);
            // Must follow the plain decode, because p is changed here and the list would alter
            // that result. p is made anew for each count, and this second decode is not part of
            // the measured time.
            if (o.noise_only && m.protocol == QL_PROTO_OPERA) {
                qlc_known list[LIST_SIZE];
                make_list(d, list);
                p.known_list = list;
                p.known_count = LIST_SIZE;
                const int nd = ql_decode_averaged(t.samples.data(), nullptr,
                                                  static_cast<int>(t.samples.size()), RATE, &p,
                                                  PERIOD_S, frames, spots, 16);
                for (int k = 0; k < nd; k++)
                    note_false(&out[2 * NCOUNTS + c], "deep", 0.0, trial, "nothing", spots[k].call);
            }
        }
        print_trial(m, snr[step], trial, run, &trial_cells[static_cast<size_t>(job) * variants],
                    &cpu[static_cast<size_t>(job) * NCOUNTS]);
    });
    // Indexed by variant first, then by SNR step.
    const std::vector<std::vector<rate_cell>> all =
        sum_cells(trial_cells, steps, o.trials, variants);
    std::printf("\n%s: %d trials per step, frames %.0f s apart, carrier %.0f +/- %.0f Hz, %.0f s "
                "on %d threads\n",
                m.name, o.trials, PERIOD_S, CENTER_HZ, OFFSET_HZ, seconds_since(t0), o.threads);
    // The columns of the counts run: decoder, then truth.
    std::vector<std::string> names;
    std::vector<std::vector<rate_cell>> cells;
    // The decoder columns go first, then the truth columns, so with N=1 selected column 0 is the
    // one-frame decoder.
    for (int v = 0; v < (o.genie && !o.noise_only ? 2 : 1); v++)
        for (int c = 0; c < NCOUNTS; c++)
            if (run[c]) {
                names.push_back(m.name + std::string(v ? " truth N=" : " N=") +
                                std::to_string(COUNTS[c]));
                cells.push_back(all[static_cast<size_t>(v * NCOUNTS + c)]);
            }
    if (o.noise_only) {
        for (int c = 0; c < NCOUNTS; c++)
            if (run[c])
                std::printf("noise only %s N=%-10d false decodes %d in %d\n", m.name, COUNTS[c],
                            all[c][0].falses, o.trials);
        if (m.protocol == QL_PROTO_OPERA)
            for (int c = 0; c < NCOUNTS; c++)
                if (run[c])
                    std::printf("noise only %s N=%-10d false decodes %d in %d (%d-callsign deep "
                                "list)\n",
                                m.name, COUNTS[c], all[2 * NCOUNTS + c][0].falses, o.trials,
                                LIST_SIZE);
    } else {
        print_table(snr, names, cells, o.trials);
        if (run[0]) {
            // The gain is the difference of the 50 % points: -25 dB for one frame and -28 dB for
            // four give +3.0 dB. The truth columns are measured against the same one-frame
            // decoder. Without N=1 there is no base and no gain is printed.
            const double base = crossing(snr, cells[0], o.trials, 0.5);
            for (size_t v = 1; v < names.size(); v++)
                std::printf("gain %-20s %+.1f dB over N=1\n", names[v].c_str(),
                            base - crossing(snr, cells[v], o.trials, 0.5));
        }
    }
    for (int c = 0; c < NCOUNTS; c++) {
        if (!run[c]) continue;
        double s = 0;
        int calls = 0;
        // The mean covers all SNR steps together, so it depends on the range swept if the
        // decoder's work varies with the signal.
        for (int job = 0; job < steps * o.trials; job++) {
            s += cpu[static_cast<size_t>(job) * NCOUNTS + c].seconds;
            calls += cpu[static_cast<size_t>(job) * NCOUNTS + c].calls;
        }
        std::printf("cpu %s N=%-10d %.2f s per decode (%d decodes)\n", m.name, COUNTS[c], s / calls,
                    calls);
    }
}

int main(int argc, char **argv) {
    sweep_options o;
    bool run[NCOUNTS];
    // Has to run before parse_options, which then sees the arguments without -N and its value.
    if (!take_counts(&argc, argv, run)) {
        std::fprintf(stderr, "%s: -N expects counts among 1, 2, 4 and 10, e.g. -N 1,4\n", argv[0]);
        return 2;
    }
    if (parse_options(argc, argv, 20, &o) != 0) return 2;
    std::printf("Averaged decode rate against the SNR of each frame (frame average, dB in 2500 "
                "Hz), %d Hz audio; %s\n",
                RATE, channel_text(o).c_str());
    for (const bench_mode &m : MODES)
        if (o.only_mode.empty() || o.only_mode == m.name) sweep(m, o, run);
    return 0;
}

// PI4 symbol metrics and SNR: the energy of each symbol at exactly its four tone
// frequencies by direct correlation with an accumulated phase (no FFT, no allocation), or for a
// spread or fading signal around them, weighted as measured; all net of a steady carrier.
#include "pi4/pi4metric.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/qlconst.h"
#include "pi4/pi4keyed.h"
#include "pi4/pi4sync.h"

constexpr double RATE = PI4_RATE;
constexpr double TWO_PI_OVER_RATE = QL_TWO_PI / RATE;
constexpr int64_t SPAN = (int64_t)PI4_SYMBOLS * PI4_SYMBOL_LEN - 1; // last sample offset

// The factors of one tone frequency: cosine and sine of the accumulated phase m w, the same for
// every symbol. Each thread keeps those of the last frequencies asked for, as many as the
// measures cycle through (four tones, each with a step on either side).
constexpr int TONE_TABLES = 12;
struct tone_factors {
    double f;
    bool set;
    double c[PI4_SYMBOL_LEN], s[PI4_SYMBOL_LEN];
};

static const tone_factors &factors_of(double f) {
    thread_local tone_factors kept[TONE_TABLES];
    thread_local int next = 0;
    for (const tone_factors &k : kept)
        if (k.set && k.f == f) return k;
    tone_factors &t = kept[next];
    next = (next + 1) % TONE_TABLES;
    const double w = f * TWO_PI_OVER_RATE;
    double phase = 0;
    for (int m = 0; m < PI4_SYMBOL_LEN; m++) {
        phase += w;
        sincos(phase, &t.s[m], &t.c[m]);
    }
    t.f = f;
    t.set = true;
    return t;
}

// |sum x[m] e^(-i m w)|^2 over one symbol, m = 1..2000.
static double tone_energy(const float *x, double f) {
    const tone_factors &t = factors_of(f);
    double re = 0, im = 0;
    for (int m = 0; m < PI4_SYMBOL_LEN; m++) {
        re += x[m] * t.c[m];
        im += -x[m] * t.s[m];
    }
    return re * re + im * im;
}

// Energies of the four tones of every symbol, at exactly the tone frequencies.
static void symbol_energies(const float *x, double f0, double e[PI4_SYMBOLS][4]) {
    for (int i = 0; i < PI4_SYMBOLS; i++)
        for (int t = 0; t < 4; t++)
            e[i][t] = tone_energy(x + (int64_t)i * PI4_SYMBOL_LEN, f0 + PI4_TONE_SPACING_HZ * t);
}

// Steady energy of each tone beyond the noise (a carrier on or beside it), 0 for the others.
// Whatever the flip, a tone carries the transmission only in the symbols of one sync value and
// is quiet in the others, so the lower of its mean energies over the two sets of symbols is
// its steady level. A tone counts as steady above twice the lowest tone's level, which noise
// alone never reaches (a mean over 72 symbols of noise scatters by 12 %); its excess is its
// level less the lowest.
static void steady_excess(const double e[PI4_SYMBOLS][4], double excess[4]) {
    double level[4];
    for (int t = 0; t < 4; t++) {
        double sum[2] = {0, 0};
        int n[2] = {0, 0};
        for (int i = 0; i < PI4_SYMBOLS; i++) {
            sum[PI4_SYNCVEC[i]] += e[i][t];
            n[PI4_SYNCVEC[i]]++;
        }
        level[t] = std::min(sum[0] / n[0], sum[1] / n[1]);
    }
    const double lowest = *std::min_element(level, level + 4);
    for (int t = 0; t < 4; t++) excess[t] = level[t] > 2.0 * lowest ? level[t] - lowest : 0.0;
}

// First sample of the metrics for a start of dt s, or -1 when the transmission runs past the
// end; a start before the first sample is measured from it.
static int64_t metrics_start(int count, double dt) {
    const double pos = dt / (1.0 / RATE);
    if (std::isnan(pos) || pos >= count) return -1;
    const int64_t s0 = pos < 0 ? 0 : std::lround(pos);
    return s0 + SPAN >= count ? -1 : s0;
}

// First sample of the SNR estimate, or -1 when the start lies outside the samples or the
// transmission runs past their end.
static int64_t snr_start(int count, double dt) {
    const double pos = dt * RATE;
    if (!(pos > -1.0) || pos >= count) return -1;
    const int64_t s0 = std::lround(pos);
    return s0 < 0 || s0 + SPAN >= count ? -1 : s0;
}

// The data-0 and data-1 tones of symbol i: those of its sync bit, or with flip <= 0 the others.
static void data_tones(int i, int flip, int *t0, int *t1) {
    const int b = PI4_SYNCVEC[i];
    *t0 = flip > 0 ? b : 1 - b;
    *t1 = flip > 0 ? b + 2 : 3 - b;
}

// weight: one factor per symbol, or null for none.
static void metrics_of(const double e[PI4_SYMBOLS][4], const double excess[4], int flip,
                       const double *weight, float *metrics) {
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        int t0, t1;
        data_tones(i, flip, &t0, &t1);
        const double d = 15.0 * ((e[i][t1] - excess[t1]) - (e[i][t0] - excess[t0]));
        metrics[i] = (float)(weight ? weight[i] * d : d);
    }
}

static double snr_of(const double energies[PI4_SYMBOLS][4], const double excess[4]) {
    double sig = 0, noise = 0;
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        double e[4];
        int best = 0;
        for (int t = 0; t < 4; t++) {
            e[t] = energies[i][t] - excess[t];
            if (e[t] > e[best]) best = t;
        }
        double others = 0;
        for (int t = 0; t < 4; t++)
            if (t != best) others += e[t];
        sig += e[best];
        noise += others / 3.0;
    }
    sig /= (double)PI4_SYMBOLS;
    noise /= (double)PI4_SYMBOLS;
    if (!(noise > 0 && noise < sig)) return -99;
    const double ratio = (2 * (sig - noise) / 4000000.0) / ((2 * noise / 24000000.0) * 2500);
    if (!(ratio > 0)) return -99;
    return 10 * std::log10(ratio);
}

// Spread mode. Each tone is kept as complex sums over sub-blocks of SUB_LEN samples, from
// which the energy of every symbol and tone is taken at a grid of offsets around the tone.
// The symbols' sync half says which two tones may carry the signal (the data-0 and data-1
// tones) and which two never do, so a tone's mean energy at an offset over the first symbols
// less that over the second is the signal's own there, net of the noise; summed over the
// tones it is the signal's spectrum around them. Each tone energy is then the energy over the
// offsets weighted by that spectrum (a filter matched to the spread as measured), and each
// symbol's metric is weighted by the signal measured in the symbols beside it, which follows a
// fade within the frame. An offset where some tone holds a steady level (a carrier or its
// skirt: the lower of its two means stands above the noise, as in steady_excess) is left out
// of every tone alike. The start is refined first to the sub-block whose spectrum holds the
// most signal.
constexpr int SUB_LEN = 100;                   // samples per sub-block: 120 Hz
constexpr int SUBS = PI4_SYMBOL_LEN / SUB_LEN; // 20 per symbol
constexpr double SUB_S = SUB_LEN / RATE;
constexpr double GRID_HZ = 1.5; // offsets of the weighted energy, a quarter of the symbol rate
constexpr int GRID_SIDE = 8;    // offsets on either side of the tone: +/- 12 Hz
constexpr int GRID = 2 * GRID_SIDE + 1;
constexpr int SHIFTS = 4;     // sub-blocks on either side of the start tried: two sync steps
constexpr int NEIGHBOURS = 2; // symbols on either side that measure a symbol's signal

using cplx = std::complex<double>;

// The sub-block sums of the four tones over a stretch of samples, the phase of each tone
// accumulated from the stretch's first sample as for tone_energy.
struct tone_stretch {
    std::array<std::vector<cplx>, 4> sums;
    int first = 0; // sub-block of symbol 0 at the start being measured
    const cplx &at(int i, int t, int j) const { return sums[t][first + i * SUBS + j]; }
};

static void stretch_init(tone_stretch *y, const float *x, int blocks, double f0) {
    for (int t = 0; t < 4; t++) {
        const double w = (f0 + PI4_TONE_SPACING_HZ * t) * TWO_PI_OVER_RATE;
        double phase = 0;
        y->sums[t].resize(blocks);
        for (int j = 0; j < blocks; j++) {
            double re = 0, im = 0;
            for (int m = 0; m < SUB_LEN; m++) {
                phase += w;
                double s, c;
                sincos(phase, &s, &c);
                re += x[j * SUB_LEN + m] * c;
                im -= x[j * SUB_LEN + m] * s;
            }
            y->sums[t][j] = {re, im};
        }
    }
}

static double grid_hz(int k) {
    return (k - GRID_SIDE) * GRID_HZ;
}

// Energy of every symbol and tone at every offset of the grid, for the stretch's start.
using grid_energies = std::vector<std::array<std::array<double, GRID>, 4>>;

static void grid_energies_of(const tone_stretch &y, grid_energies *q) {
    static const auto rot = [] {
        std::array<std::array<cplx, SUBS>, GRID> r;
        for (int k = 0; k < GRID; k++)
            for (int j = 0; j < SUBS; j++)
                r[k][j] = std::polar(1.0, -QL_TWO_PI * grid_hz(k) * (j + 0.5) * SUB_S);
        return r;
    }();
    q->resize(PI4_SYMBOLS);
    for (int i = 0; i < PI4_SYMBOLS; i++)
        for (int t = 0; t < 4; t++)
            for (int k = 0; k < GRID; k++) {
                cplx a = 0;
                for (int j = 0; j < SUBS; j++) a += y.at(i, t, j) * rot[k][j];
                (*q)[i][t][k] = std::norm(a);
            }
}

// The signal's spectrum over the grid (0 where it is not above the noise and at every offset
// where a tone holds a steady level).
static void signal_spectrum(const grid_energies &q, int flip, double s[GRID]) {
    double sum[4][GRID][2] = {};
    int n[4][2] = {};
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        int t0, t1;
        data_tones(i, flip, &t0, &t1);
        for (int t = 0; t < 4; t++) {
            const int on = t == t0 || t == t1;
            n[t][on]++;
            for (int k = 0; k < GRID; k++) sum[t][k][on] += q[i][t][k];
        }
    }
    double level[4][GRID], lowest = 1e300;
    for (int k = 0; k < GRID; k++) {
        s[k] = 0;
        for (int t = 0; t < 4; t++) {
            const double on = sum[t][k][1] / n[t][1], off = sum[t][k][0] / n[t][0];
            s[k] += on - off;
            level[t][k] = std::min(on, off);
            lowest = std::min(lowest, level[t][k]);
        }
    }
    for (int k = 0; k < GRID; k++) {
        bool steady = false;
        for (int t = 0; t < 4; t++) steady = steady || level[t][k] > 2.0 * lowest;
        s[k] = steady ? 0.0 : std::max(s[k], 0.0);
    }
}

static double signal_held(const double s[GRID]) {
    double sum = 0;
    for (int k = 0; k < GRID; k++) sum += s[k] * s[k];
    return sum;
}

// Tone energies weighted over the grid by the spectrum s (sum 1).
static void weighted_energies(const grid_energies &q, const double s[GRID],
                              double e[PI4_SYMBOLS][4]) {
    for (int i = 0; i < PI4_SYMBOLS; i++)
        for (int t = 0; t < 4; t++) {
            double sum = 0;
            for (int k = 0; k < GRID; k++) sum += s[k] * q[i][t][k];
            e[i][t] = sum;
        }
}

// Each symbol's weight: its signal (data tones less the other two) as predicted from the mean
// of its neighbours' by the regression of one on the other over the transmission. The noise of
// a symbol and of its neighbours is independent, so the regression holds only the signal's
// own change from symbol to symbol: a fade slow against a symbol weighs its symbols down,
// while a signal steady or fading faster than a symbol keeps equal weights. None below 0.
static double symbol_weights(const double e[PI4_SYMBOLS][4], const double excess[4], int flip,
                             double weight[PI4_SYMBOLS]) {
    double signal[PI4_SYMBOLS], mean = 0;
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        int t0, t1;
        data_tones(i, flip, &t0, &t1);
        signal[i] = 0;
        for (int t = 0; t < 4; t++)
            signal[i] += (t == t0 || t == t1 ? 1 : -1) * (e[i][t] - excess[t]);
        mean += signal[i];
    }
    mean /= PI4_SYMBOLS;
    std::fill(weight, weight + PI4_SYMBOLS, 1.0);
    if (!(mean > 0)) return 0.0;
    double local[PI4_SYMBOLS], cov = 0, var = 0;
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        double sum = 0;
        int n = 0;
        for (int j = std::max(i - NEIGHBOURS, 0); j <= std::min(i + NEIGHBOURS, PI4_SYMBOLS - 1);
             j++)
            if (j != i) {
                sum += signal[j];
                n++;
            }
        local[i] = sum / n - mean;
        cov += (signal[i] - mean) * local[i];
        var += local[i] * local[i];
    }
    if (!(var > 0)) return 0.0;
    const double slope = std::clamp(cov / var, 0.0, 1.0);
    for (int i = 0; i < PI4_SYMBOLS; i++) weight[i] = std::max(mean + slope * local[i], 0.0) / mean;
    return slope;
}

// Width of spectrum s: twice its standard deviation about its centre, Hz.
static void spread_of(const double s[GRID], double *centre_hz, double *width_hz) {
    double sum = 0, first = 0, second = 0;
    for (int k = 0; k < GRID; k++) {
        sum += s[k];
        first += s[k] * grid_hz(k);
        second += s[k] * grid_hz(k) * grid_hz(k);
    }
    *centre_hz = first / sum;
    *width_hz = 2 * std::sqrt(std::max(second / sum - *centre_hz * *centre_hz, 0.0));
}

int pi4_symbol_metrics_spread(const float *samples, int count, double dt, double f0, int flip,
                              float *metrics, pi4_spread *spread) {
    const int64_t s0 = metrics_start(count, dt);
    if (s0 < 0) return -1;
    // The sub-blocks of every start tried that lies inside the samples.
    const int before = (int)std::min<int64_t>(SHIFTS, s0 / SUB_LEN);
    const int after = (int)std::min<int64_t>(SHIFTS, (count - 1 - SPAN - s0) / SUB_LEN);
    tone_stretch y;
    stretch_init(&y, samples + s0 - (int64_t)before * SUB_LEN, PI4_SYMBOLS * SUBS + before + after,
                 f0);
    grid_energies q, best_q;
    double s[GRID], best = -1;
    int shift = 0;
    // The start given first, then ever farther on either side: a tie keeps the nearer start.
    for (int r = 0; r <= 2 * SHIFTS; r++) {
        const int m = r % 2 ? (r + 1) / 2 : -r / 2;
        if (m < -before || m > after) continue;
        y.first = before + m;
        grid_energies_of(y, &q);
        double sm[GRID];
        signal_spectrum(q, flip, sm);
        const double held = signal_held(sm);
        if (held > best) {
            best = held;
            shift = m;
            std::copy(sm, sm + GRID, s);
            best_q.swap(q);
        }
    }
    double total = 0;
    for (double v : s) total += v;
    // No signal seen at all: the tone itself alone.
    if (!(total > 0)) {
        std::fill(s, s + GRID, 0.0);
        s[GRID_SIDE] = total = 1;
    }
    for (double &v : s) v /= total;
    double e[PI4_SYMBOLS][4], excess[4], weight[PI4_SYMBOLS];
    weighted_energies(best_q, s, e);
    steady_excess(e, excess);
    symbol_weights(e, excess, flip, weight);
    metrics_of(e, excess, flip, weight, metrics);
    if (spread) {
        spread_of(s, &spread->centre_hz, &spread->width_hz);
        spread->shift_s = shift * SUB_S;
    }
    return 0;
}

// The tone energies of each symbol and the tones' steady excess as the metrics read them: the
// key-down stretches of a keyed carrier on a tone left out.
static void decoding_energies(const float *x, double f0, int flip, double e[PI4_SYMBOLS][4],
                              double excess[4]) {
    symbol_energies(x, f0, e);
    steady_excess(e, excess);
    pi4_mask_keyed(x, f0, flip, e, excess);
}

int pi4_symbol_metrics(const float *samples, int count, double dt, double f0, int flip,
                       float *metrics) {
    const int64_t s0 = metrics_start(count, dt);
    if (s0 < 0) return -1;
    double e[PI4_SYMBOLS][4], excess[4];
    decoding_energies(samples + s0, f0, flip, e, excess);
    metrics_of(e, excess, flip, nullptr, metrics);
    return 0;
}

int pi4_symbol_metrics_faded(const float *samples, int count, double dt, double f0, int flip,
                             float *metrics, double *fade) {
    const int64_t s0 = metrics_start(count, dt);
    if (s0 < 0) return -1;
    double e[PI4_SYMBOLS][4], excess[4], weight[PI4_SYMBOLS];
    decoding_energies(samples + s0, f0, flip, e, excess);
    *fade = symbol_weights(e, excess, flip, weight);
    metrics_of(e, excess, flip, weight, metrics);
    return 0;
}

double pi4_estimate_snr(const float *samples, int count, double dt, double f0) {
    const int64_t s0 = snr_start(count, dt);
    if (s0 < 0) return -99;
    double e[PI4_SYMBOLS][4], excess[4];
    symbol_energies(samples + s0, f0, e);
    steady_excess(e, excess);
    return snr_of(e, excess);
}

int pi4_measure(const float *samples, int count, double dt, double f0, int flip, float *metrics,
                double *snr_db) {
    const int64_t s0 = metrics_start(count, dt);
    if (s0 < 0 || s0 != snr_start(count, dt)) {
        *snr_db = pi4_estimate_snr(samples, count, dt, f0);
        return pi4_symbol_metrics(samples, count, dt, f0, flip, metrics);
    }
    double e[PI4_SYMBOLS][4], excess[4];
    decoding_energies(samples + s0, f0, flip, e, excess);
    *snr_db = snr_of(e, excess);
    metrics_of(e, excess, flip, nullptr, metrics);
    return 0;
}

double pi4_estimate_snr_cycles(const float *samples, int count, const double *starts, int cycles,
                               double f0) {
    double energies[PI4_SYMBOLS][4] = {}, excess[4];
    for (int c = 0; c < cycles; c++) {
        const int64_t s0 = snr_start(count, starts[c]);
        if (s0 < 0) return -99;
        double e[PI4_SYMBOLS][4];
        symbol_energies(samples + s0, f0, e);
        for (int i = 0; i < PI4_SYMBOLS; i++)
            for (int t = 0; t < 4; t++) energies[i][t] += e[i][t];
    }
    steady_excess(energies, excess);
    return snr_of(energies, excess);
}

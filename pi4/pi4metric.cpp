// PI4 symbol metrics and SNR: the energy of each symbol at exactly its four tone
// frequencies (or, for a spread signal, around them), by direct correlation with an accumulated
// phase (no FFT, no allocation); both net of a steady carrier's energy on a tone.
#include "pi4/pi4metric.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/qlconst.h"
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

// Energies of the four tones of every symbol: at the tone, or with side > 0 the mean over
// the tone and side symbol-rate steps (6 Hz) on either side of it, which holds a tone smeared
// in frequency with the noise of one.
static void symbol_energies(const float *x, double f0, int side, double e[PI4_SYMBOLS][4]) {
    const double step = RATE / PI4_SYMBOL_LEN;
    for (int i = 0; i < PI4_SYMBOLS; i++)
        for (int t = 0; t < 4; t++) {
            const float *sym = x + (int64_t)i * PI4_SYMBOL_LEN;
            const double f = f0 + PI4_TONE_SPACING_HZ * t;
            if (side <= 0) {
                e[i][t] = tone_energy(sym, f);
                continue;
            }
            double sum = 0;
            for (int k = -side; k <= side; k++) sum += tone_energy(sym, f + k * step);
            e[i][t] = sum / (2 * side + 1);
        }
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

static void metrics_of(const double e[PI4_SYMBOLS][4], const double excess[4], int flip,
                       float *metrics) {
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        const int b = PI4_SYNCVEC[i];
        const int t0 = flip > 0 ? b : 1 - b;
        const int t1 = flip > 0 ? b + 2 : 3 - b;
        metrics[i] = (float)(15.0 * ((e[i][t1] - excess[t1]) - (e[i][t0] - excess[t0])));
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

int pi4_symbol_metrics_spread(const float *samples, int count, double dt, double f0, int flip,
                              int side, float *metrics) {
    const int64_t s0 = metrics_start(count, dt);
    if (s0 < 0) return -1;
    double e[PI4_SYMBOLS][4], excess[4];
    symbol_energies(samples + s0, f0, side, e);
    steady_excess(e, excess);
    metrics_of(e, excess, flip, metrics);
    return 0;
}

int pi4_symbol_metrics(const float *samples, int count, double dt, double f0, int flip,
                       float *metrics) {
    return pi4_symbol_metrics_spread(samples, count, dt, f0, flip, 0, metrics);
}

double pi4_estimate_snr(const float *samples, int count, double dt, double f0) {
    const int64_t s0 = snr_start(count, dt);
    if (s0 < 0) return -99;
    double e[PI4_SYMBOLS][4], excess[4];
    symbol_energies(samples + s0, f0, 0, e);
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
    symbol_energies(samples + s0, f0, 0, e);
    steady_excess(e, excess);
    *snr_db = snr_of(e, excess);
    metrics_of(e, excess, flip, metrics);
    return 0;
}

double pi4_estimate_snr_cycles(const float *samples, int count, const double *starts, int cycles,
                               double f0) {
    double energies[PI4_SYMBOLS][4] = {}, excess[4];
    for (int c = 0; c < cycles; c++) {
        const int64_t s0 = snr_start(count, starts[c]);
        if (s0 < 0) return -99;
        double e[PI4_SYMBOLS][4];
        symbol_energies(samples + s0, f0, 0, e);
        for (int i = 0; i < PI4_SYMBOLS; i++)
            for (int t = 0; t < 4; t++) energies[i][t] += e[i][t];
    }
    steady_excess(energies, excess);
    return snr_of(energies, excess);
}

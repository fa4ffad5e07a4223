// PI4 symbol metrics and SNR: the energy of each symbol at exactly its four tone
// frequencies, by direct correlation with an accumulated phase (no FFT, no allocation); the
// metrics net of each tone's steady level, so that a carrier on a tone does not bias them.
#include "pi4/pi4metric.h"

#include <cmath>
#include <cstdint>

#include "pi4/pi4sync.h"

constexpr double TWO_PI_OVER_RATE = 0.0005235987755982988;
constexpr double TONE_SPACING_HZ = 234.375;
constexpr double RATE = PI4_RATE;
constexpr int64_t SPAN = (int64_t)PI4_SYMBOLS * PI4_SYMBOL_LEN - 1; // last sample offset

// |sum x[m] e^(-i m w)|^2 over one symbol, m = 1..2000.
static double tone_energy(const float *x, double f) {
    const double w = f * TWO_PI_OVER_RATE;
    double phase = 0, re = 0, im = 0;
    for (int m = 0; m < PI4_SYMBOL_LEN; m++) {
        phase += w;
        double s, c;
        sincos(phase, &s, &c);
        re += x[m] * c;
        im += -x[m] * s;
    }
    return re * re + im * im;
}

// Data-0 and data-1 tones of symbol i; the other two tones carry nothing of the
// transmission in that symbol.
static void data_tones(int i, int flip, int *t0, int *t1) {
    const int b = PI4_SYNCVEC[i];
    *t0 = flip > 0 ? b : 1 - b;
    *t1 = flip > 0 ? b + 2 : 3 - b;
}

int pi4_symbol_metrics(const float *samples, int count, double dt, double f0, int flip,
                       float *metrics) {
    const double pos = dt / (1.0 / RATE);
    if (std::isnan(pos) || pos >= count) return -1;
    const int64_t s0 = pos < 0 ? 0 : std::lround(pos);
    if (s0 + SPAN >= count) return -1;
    double e[PI4_SYMBOLS][4];
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        const float *x = samples + s0 + (int64_t)i * PI4_SYMBOL_LEN;
        for (int t = 0; t < 4; t++) e[i][t] = tone_energy(x, f0 + TONE_SPACING_HZ * t);
    }
    // Steady level of each tone: its mean energy over the symbols in which it is neither
    // data tone, where only noise and whatever else sits on it (a carrier) reach it.
    double level[4] = {0, 0, 0, 0};
    int quiet[4] = {0, 0, 0, 0};
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        int t0, t1;
        data_tones(i, flip, &t0, &t1);
        for (int t = 0; t < 4; t++) {
            if (t == t0 || t == t1) continue;
            level[t] += e[i][t];
            quiet[t]++;
        }
    }
    for (int t = 0; t < 4; t++) level[t] /= quiet[t];
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        int t0, t1;
        data_tones(i, flip, &t0, &t1);
        metrics[i] = (float)(15.0 * ((e[i][t1] - level[t1]) - (e[i][t0] - level[t0])));
    }
    return 0;
}

double pi4_estimate_snr(const float *samples, int count, double dt, double f0) {
    const double pos = dt * RATE;
    if (!(pos > -1.0) || pos >= count) return -99;
    const int64_t s0 = std::lround(pos);
    if (s0 < 0 || s0 + SPAN >= count) return -99;
    double sig = 0, noise = 0;
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        const float *x = samples + s0 + (int64_t)i * PI4_SYMBOL_LEN;
        double e[4];
        int best = 0;
        for (int t = 0; t < 4; t++) {
            e[t] = tone_energy(x, f0 + TONE_SPACING_HZ * t);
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

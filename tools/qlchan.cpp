// Channel simulator of the generator: fading paths from Gaussian-filtered complex noise, static
// crashes, interfering carriers, keyed Morse stations and a recorder's sample-rate error, seeded
// like the noise so that a seed gives the same recording on every machine.
#include "tools/qlchan.h"

#include "core/qlconst.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

const double PI = 3.14159265358979323846;

// Gains are drawn this many times per Hz of frequency spread and interpolated to the sample
// rate; the Gaussian filter then spans a fixed number of gain samples whatever the spread.
constexpr double GAINS_PER_SPREAD = 32.0;

struct path_mix {
    double steady, scatter; // amplitudes of the steady and scattered parts, unit total power
};

path_mix rician_mix(double rician_db) {
    if (!(rician_db > -100.0)) return {0.0, 1.0};
    // k is the steady-to-scattered power ratio: 0 dB gives k = 1 and both amplitudes 0.707, and 10
    // dB gives k = 10 with amplitudes 0.953 and 0.302.
    const double k = std::pow(10.0, rician_db / 10.0);
    return {std::sqrt(k / (k + 1.0)), std::sqrt(1.0 / (k + 1.0))};
}

// Unit-power complex Gaussian noise through a Gaussian filter whose power response is the
// Doppler spectrum exp(-f^2 / (2 sd^2)), sd = spread / 2: the impulse response
// exp(-t^2 / (2 st^2)) has st = 1 / (2 pi sqrt(2) sd).
std::vector<double> doppler_filter(double gain_rate, double spread_hz) {
    const double sd = spread_hz / 2.0;
    // With gain_rate = 32 x spread the spread cancels: st = 32 / (pi sqrt(2)) = 7.2, so half is 29
    // and the filter has 59 taps whatever the spread.
    const double st = gain_rate / (2.0 * PI * std::sqrt(2.0) * sd); // in gain samples
    const int half = (int)std::ceil(4.0 * st);
    std::vector<double> h((size_t)(2 * half + 1));
    double energy = 0.0;
    for (int j = -half; j <= half; j++) {
        h[(size_t)(j + half)] = std::exp(-(double)j * j / (2.0 * st * st));
        energy += h[(size_t)(j + half)] * h[(size_t)(j + half)];
    }
    // With the squares of the taps summing to 1, filtered white noise keeps the power it had
    // before the filter.
    for (double &v : h) v /= std::sqrt(energy);
    return h;
}

} // namespace

uint64_t qlchan_seed(uint64_t seed, int stream) {
    // Adding 1 keeps stream 0 from leaving the seed unchanged at this step. Odd multipliers and
    // shifted XORs are reversible, so two streams of one seed cannot end on the same value.
    uint64_t z = seed ^ (0xD1B54A32D192ED03ull * (uint64_t)(stream + 1));
    z = (z ^ (z >> 32)) * 0xD6E8FEB86659FD93ull;
    z = (z ^ (z >> 32)) * 0xD6E8FEB86659FD93ull;
    return z ^ (z >> 32);
}

int qlchan_condition(const char *name, qlchan_fading *out) {
    struct condition {
        const char *name;
        double delay_ms, spread_hz;
    };
    static const condition CONDITIONS[] = {
        {"good", 0.5, 0.1}, {"moderate", 1.0, 0.5}, {"poor", 2.0, 1.0}, {"flutter", 0.5, 10.0}};
    if (!name || !out) return -1;
    for (const condition &c : CONDITIONS) {
        // The match is exact and case-sensitive; an unknown name leaves *out untouched, so the
        // caller can go on to read the value another way.
        if (std::strcmp(name, c.name) != 0) continue;
        out->npaths = 2;
        out->path[0] = {0.0, c.spread_hz, -INFINITY};
        out->path[1] = {c.delay_ms / 1000.0, c.spread_hz, -INFINITY};
        return 0;
    }
    return -1;
}

int qlchan_path_gains(int count, int rate, const qlchan_path *path, uint64_t seed, double *re,
                      double *im) {
    if (count <= 0 || rate <= 0 || !path || !re || !im || !(path->spread_hz >= 0.0) ||
        !std::isfinite(path->spread_hz))
        return -1;
    qlmod_rng g;
    qlmod_rng_seed(&g, seed);
    const path_mix mix = rician_mix(path->rician_db);
    double a, b;
    // This pair is drawn even when the steady amplitude is 0, so changing the Rician ratio does
    // not shift the draws used for the scattered part.
    qlmod_gauss_pair(&g, &a, &b);
    const double steady_phase = std::atan2(b, a); // uniform
    const double sr = mix.steady * std::cos(steady_phase), si = mix.steady * std::sin(steady_phase);
    // Zero spread has to leave here: gain_rate would be 0 and the filter width 0 / 0.
    if (path->spread_hz == 0.0) {
        // A path that does not move: one draw of the scattered part for the whole recording.
        qlmod_gauss_pair(&g, &a, &b);
        for (int n = 0; n < count; n++) {
            re[n] = sr + mix.scatter * a / std::sqrt(2.0);
            im[n] = si + mix.scatter * b / std::sqrt(2.0);
        }
        return 0;
    }
    const double gain_rate = GAINS_PER_SPREAD * path->spread_hz;
    const std::vector<double> h = doppler_filter(gain_rate, path->spread_hz);
    // The 2 extra gains cover the interpolation, which reads gr[k + 1]: 60 s at 1 Hz spread gives
    // 32 gains a second and ng = 1922, while the last sample reads gains 1919 and 1920.
    const double ng_d = std::ceil((double)count / rate * gain_rate) + 2.0;
    if (!(ng_d < 1e8)) return -1;
    const size_t ng = (size_t)ng_d, taps = h.size();
    std::vector<double> wr, wi, gr, gi;
    try {
        wr.resize(ng + taps);
        wi.resize(ng + taps);
        gr.resize(ng);
        gi.resize(ng);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    const double unit = 1.0 / std::sqrt(2.0); // each part carries half the power
    for (size_t k = 0; k < wr.size(); k++) {
        qlmod_gauss_pair(&g, &a, &b);
        wr[k] = unit * a;
        wi[k] = unit * b;
    }
    // Each gain is the filter laid over taps noise samples from k on; the filter is symmetric, so
    // it needs no reversal. The first gain already sees a full window, so the path has no build-up
    // at the start.
    for (size_t k = 0; k < ng; k++) {
        double r = 0.0, i = 0.0;
        for (size_t j = 0; j < taps; j++) {
            r += h[j] * wr[k + j];
            i += h[j] * wi[k + j];
        }
        gr[k] = r;
        gi[k] = i;
    }
    for (int n = 0; n < count; n++) {
        // u is the sample time in gain samples: at 12000 Hz and 0.5 Hz spread gain_rate is 16, and
        // n = 1125 gives u = 1.5, halfway between gains 1 and 2.
        const double u = (double)n * gain_rate / rate;
        const size_t k = (size_t)u;
        const double f = u - (double)k;
        re[n] = sr + mix.scatter * ((1.0 - f) * gr[k] + f * gr[k + 1]);
        im[n] = si + mix.scatter * ((1.0 - f) * gi[k] + f * gi[k + 1]);
    }
    return 0;
}

int qlchan_fade(double *x, double *q, int count, int rate, const qlchan_fading *fading,
                uint64_t seed) {
    if (!x || !q || count <= 0 || rate <= 0 || !fading || fading->npaths < 0 || fading->npaths > 2)
        return -1;
    if (fading->npaths == 0) return 0;
    std::vector<double> sx, sq, gr, gi;
    try {
        sx.assign(x, x + count);
        sq.assign(q, q + count);
        gr.resize((size_t)count);
        gi.resize((size_t)count);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    // From here on a failure leaves x and q partly built, so a caller that gets -1 must drop the
    // recording.
    std::memset(x, 0, sizeof(double) * (size_t)count);
    std::memset(q, 0, sizeof(double) * (size_t)count);
    const double share = 1.0 / std::sqrt((double)fading->npaths);
    for (int p = 0; p < fading->npaths; p++) {
        const qlchan_path &path = fading->path[p];
        if (!(path.delay_s >= 0.0) || !(path.delay_s * rate < count + 1.0)) return -1;
        if (qlchan_path_gains(count, rate, &path, qlchan_seed(seed, p), gr.data(), gi.data()) != 0)
            return -1;
        const int delay = (int)std::lround(path.delay_s * rate);
        // A path contributes nothing before its delay has passed. The gain is taken at the arrival
        // sample n, the signal at n - delay, and the two are multiplied as complex numbers.
        for (int n = delay; n < count; n++) {
            const double a = sx[(size_t)(n - delay)], b = sq[(size_t)(n - delay)];
            x[n] += share * (gr[(size_t)n] * a - gi[(size_t)n] * b);
            q[n] += share * (gr[(size_t)n] * b + gi[(size_t)n] * a);
        }
    }
    return 0;
}

qlchan_crashes qlchan_default_crashes(double per_s) {
    return {per_s, 1.0, 20.0, 20.0, 30.0};
}

int qlchan_add_crashes(double *x, double *q, int count, int rate, double sigma,
                       const qlchan_crashes *crashes, uint64_t seed) {
    if (!x || count <= 0 || rate <= 0 || !crashes || !(crashes->per_s > 0.0)) return 0;
    qlmod_rng g;
    qlmod_rng_seed(&g, seed);
    int bursts = 0;
    double t = 0.0;
    for (;;) {
        // Poisson arrivals have exponential gaps with mean 1 / per_s: at 3 a second a draw of 0.5
        // gives 0.231 s. The gap runs from the start of the last burst, so bursts may overlap and
        // then add up.
        t += -std::log(1.0 - qlmod_uniform(&g)) / crashes->per_s;
        if (!(t * rate < count)) break;
        const double ms = crashes->min_ms + (crashes->max_ms - crashes->min_ms) * qlmod_uniform(&g);
        const double db = crashes->min_db + (crashes->max_db - crashes->min_db) * qlmod_uniform(&g);
        const double amp = sigma * std::pow(10.0, db / 20.0);
        const int first = (int)(t * rate);
        const int len = std::max(1, (int)std::lround(ms / 1000.0 * rate));
        const int last = std::min(count, first + len);
        double a, b;
        for (int n = first; n < last; n++) {
            // Both values are drawn even without q, so the draws of later bursts are the same for
            // audio and I/Q.
            qlmod_gauss_pair(&g, &a, &b);
            x[n] += amp * a;
            if (q) q[n] += amp * b;
        }
        bursts++;
    }
    return bursts;
}

void qlchan_add_carrier(double *x, double *q, int count, int rate, const qlmod_carrier *carrier,
                        double key_s) {
    if (!x || count <= 0 || rate <= 0 || !carrier) return;
    const double left_s = (double)count / rate - carrier->start_s;
    if (!(left_s > 0.0)) return;
    if (!(key_s > 0.0)) {
        const unsigned char on = 1;
        qlmod_ook(x, q, count, rate, carrier, &on, 1, left_s);
        return;
    }
    // Rounded up so that a cut-off last chip is still keyed: 59 s at 2 s gives 30 chips, the last
    // one running past the end.
    const double nchips = std::ceil(left_s / key_s);
    if (!(nchips < 1e8)) return;
    std::vector<unsigned char> chips((size_t)nchips);
    for (size_t k = 0; k < chips.size(); k++) chips[k] = (k & 1) == 0;
    qlmod_ook(x, q, count, rate, carrier, chips.data(), (int)chips.size(), key_s);
}

namespace {

struct morse_sign {
    char c;
    const char *code; // dots and dashes
};

constexpr morse_sign MORSE[] = {
    {'A', ".-"},    {'B', "-..."},  {'C', "-.-."},   {'D', "-.."},    {'E', "."},
    {'F', "..-."},  {'G', "--."},   {'H', "...."},   {'I', ".."},     {'J', ".---"},
    {'K', "-.-"},   {'L', ".-.."},  {'M', "--"},     {'N', "-."},     {'O', "---"},
    {'P', ".--."},  {'Q', "--.-"},  {'R', ".-."},    {'S', "..."},    {'T', "-"},
    {'U', "..-"},   {'V', "...-"},  {'W', ".--"},    {'X', "-..-"},   {'Y', "-.--"},
    {'Z', "--.."},  {'0', "-----"}, {'1', ".----"},  {'2', "..---"},  {'3', "...--"},
    {'4', "....-"}, {'5', "....."}, {'6', "-...."},  {'7', "--..."},  {'8', "---.."},
    {'9', "----."}, {'/', "-..-."}, {'?', "..--.."}, {'.', ".-.-.-"}, {',', "--..--"},
    {'=', "-...-"},
};

const char *morse_code(char c) {
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    for (const morse_sign &m : MORSE)
        if (m.c == c) return m.code;
    return nullptr;
}

// Raised-cosine rise over v = 0 .. 1.
double rise(double v) {
    if (v <= 0.0) return 0.0;
    if (v >= 1.0) return 1.0;
    return 0.5 * (1.0 - std::cos(PI * v));
}

// Key-down envelope of one element from ta to tb (s), its edges edge_s wide, into env.
void key_element(double *env, int count, int rate, double ta, double tb, double edge_s) {
    const double h = edge_s / 2.0;
    const double first = std::max(0.0, std::ceil((ta - h) * rate));
    const double last = std::min((double)count, std::ceil((tb + h) * rate));
    for (double s = first; s < last; s++) {
        const double u = s / rate;
        // The edge is half way up at ta and at tb. An element shorter than the edge stays below
        // full level: 3 ms with a 5 ms edge peaks at rise(0.8) = 0.905.
        const double e =
            edge_s > 0.0 ? std::min(rise((u - ta + h) / edge_s), rise((tb + h - u) / edge_s)) : 1.0;
        double &v = env[(size_t)s];
        // Where two elements' edges overlap the larger one wins, so the envelope does not exceed
        // 1.
        v = std::max(v, e);
    }
}

} // namespace

int qlchan_morse_units(const char *text, std::vector<unsigned char> *units) {
    if (!text || !units) return -1;
    units->clear();
    bool word_open = false; // a character sent since the last word gap
    for (const char *p = text; *p; p++) {
        // word_open drops leading and repeated spaces. "E T" becomes 1 0, six zeros, 1 1 1 0 and
        // six zeros: 18 units with a gap of 7 after each word.
        if (*p == ' ') {
            if (word_open) units->insert(units->end(), 6, 0); // 1 after the element + 6
            word_open = false;
            continue;
        }
        const char *code = morse_code(*p);
        if (!code) return -1;
        if (word_open) units->insert(units->end(), 2, 0); // 1 after the element + 2
        for (const char *e = code; *e; e++) {
            units->insert(units->end(), *e == '-' ? 3 : 1, 1);
            units->push_back(0);
        }
        word_open = true;
    }
    if (units->empty()) return -1;
    // End on a word gap: 1 after the last element, then 6.
    if (word_open) units->insert(units->end(), 6, 0);
    return 0;
}

double qlchan_dot_s(double wpm) {
    // A word of 50 dots at wpm a minute gives 60 / (50 wpm): 0.06 s at 20 words a minute.
    return 1.2 / wpm;
}

void qlchan_add_morse(double *x, double *q, int count, int rate, const qlmod_carrier *carrier,
                      const unsigned char *units, int nunits, double dot_s, double edge_s) {
    if (!x || count <= 0 || rate <= 0 || !carrier || !units || nunits <= 0 || !(dot_s > 0.0) ||
        !(edge_s >= 0.0))
        return;
    const double left_s = (double)count / rate - carrier->start_s;
    if (!(left_s > 0.0) || !(left_s / dot_s < 1e9)) return;
    std::vector<double> env((size_t)count, 0.0);
    const double period_s = nunits * dot_s;
    // Each pass starts at a multiple of the period rather than at a running sum, so rounding does
    // not build up over a long recording.
    for (double rep = 0; rep * period_s < left_s; rep++) {
        const double t0 = carrier->start_s + rep * period_s;
        for (int a = 0; a < nunits;) {
            if (!units[a]) {
                a++;
                continue;
            }
            int b = a;
            while (b < nunits && units[b]) b++;
            key_element(env.data(), count, rate, t0 + a * dot_s, t0 + b * dot_s, edge_s);
            a = b;
        }
    }
    // The carrier starts half an edge early, so that the first rise is whole, in the phase it
    // has at the start.
    qlmod_carrier early = *carrier;
    early.start_s -= edge_s / 2.0;
    // Half of a 5 ms edge at 1000 Hz is 2.5 turns, taken off the phase here so that the carrier
    // regains the given phase at its nominal start.
    early.phase -= QL_TWO_PI * early.freq_hz * edge_s / 2.0;
    qlmod_shaped(x, q, count, rate, &early, env.data(), left_s + edge_s / 2.0);
}

void qlchan_rate_error(double ppm, qlmod_carrier *carrier, double *unit_s, double *spacing_hz) {
    // Recorded sample n is taken at true time n / (rate (1 + e)).
    const double s = 1.0 + ppm * 1e-6;
    carrier->start_s *= s;
    carrier->freq_hz /= s;
    carrier->drift_hz_min /= s * s;
    if (unit_s) *unit_s *= s;
    if (spacing_hz) *spacing_hz /= s;
}

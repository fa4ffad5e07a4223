// Test-signal modulators of the generator: keyed carrier, continuous-phase 4-FSK and white
// Gaussian noise from a portable 64-bit generator, so that a seed gives the same file on every
// machine, with the amplitude that gives an SNR as the decoders measure it.
#include "tools/qlmod.h"

#include <cmath>

#include "core/qlconst.h"

// A time in samples that lies within a millionth of a sample of an integer is taken as that
// integer, so that chip and symbol boundaries given in seconds fall on the intended sample.
static double snap(double v) {
    double r = std::nearbyint(v);
    return std::fabs(v - r) < 1e-6 ? r : v;
}

// Shared timing of one keyed or FSK transmission, in samples and cycles.
struct tx_timing {
    double t0;       // first sample of the transmission, samples (may be fractional)
    double len;      // chip or symbol length, samples
    int first, last; // sample range [first, last) inside the recording
    double mid_s;    // middle of the transmission, s from its start
    double drift_hz_s;
};

static int timing(int count, int rate, const qlmod_carrier *c, int nunits, double unit_s,
                  tx_timing *t) {
    if (count <= 0 || rate <= 0 || !c || nunits <= 0 || !(unit_s > 0.0)) return -1;
    t->t0 = snap(c->start_s * rate);
    t->len = snap(unit_s * rate);
    double end = t->t0 + t->len * nunits;
    double first = std::ceil(t->t0), last = std::ceil(end);
    if (!(first < count) || !(last > 0)) return -1;
    t->first = first < 0 ? 0 : (int)first;
    t->last = last > count ? count : (int)last;
    t->mid_s = unit_s * nunits / 2.0;
    t->drift_hz_s = c->drift_hz_min / 60.0;
    return 0;
}

// Carrier cycles elapsed u seconds after the start: integral of f + d (tau - mid) over [0, u].
static double carrier_cycles(const qlmod_carrier *c, const tx_timing *t, double u) {
    return c->freq_hz * u +
           0.5 * t->drift_hz_s * ((u - t->mid_s) * (u - t->mid_s) - t->mid_s * t->mid_s);
}

static void add_phasor(double *x, double *q, int n, double amplitude, double cycles, double phase) {
    double ph = QL_TWO_PI * (cycles - std::floor(cycles)) + phase;
    x[n] += amplitude * std::cos(ph);
    if (q) q[n] += amplitude * std::sin(ph);
}

// Index of the chip or symbol holding sample n; the tolerance keeps a sample that sits on a
// boundary in the unit that begins there.
static int unit_index(const tx_timing *t, int n) {
    return (int)std::floor((n - t->t0) / t->len + 1e-9);
}

void qlmod_ook(double *x, double *q, int count, int rate, const qlmod_carrier *carrier,
               const unsigned char *chips, int nchips, double chip_s) {
    tx_timing t;
    if (!x || !chips || timing(count, rate, carrier, nchips, chip_s, &t) != 0) return;
    for (int n = t.first; n < t.last; n++) {
        int c = unit_index(&t, n);
        if (c < 0 || c >= nchips || !chips[c]) continue;
        double u = (n - t.t0) / rate;
        add_phasor(x, q, n, carrier->amplitude, carrier_cycles(carrier, &t, u), carrier->phase);
    }
}

void qlmod_shaped(double *x, double *q, int count, int rate, const qlmod_carrier *carrier,
                  const double *env, double length_s) {
    tx_timing t;
    if (!x || !env || timing(count, rate, carrier, 1, length_s, &t) != 0) return;
    for (int n = t.first; n < t.last; n++) {
        if (env[n] == 0.0) continue;
        double u = (n - t.t0) / rate;
        add_phasor(x, q, n, carrier->amplitude * env[n], carrier_cycles(carrier, &t, u),
                   carrier->phase);
    }
}

void qlmod_fsk4(double *x, double *q, int count, int rate, const qlmod_carrier *carrier,
                const unsigned char *tones, int nsym, double sym_s, double spacing_hz) {
    tx_timing t;
    if (!x || !tones || timing(count, rate, carrier, nsym, sym_s, &t) != 0) return;
    // Tone offset cycles accumulated at the start of symbol `sym`, kept modulo 1.
    int sym = 0;
    double acc = 0.0;
    for (int n = t.first; n < t.last; n++) {
        int s = unit_index(&t, n);
        if (s < 0 || s >= nsym) continue;
        for (; sym < s; sym++) {
            acc += spacing_hz * (tones[sym] & 3) * sym_s;
            acc -= std::floor(acc);
        }
        double u = (n - t.t0) / rate;
        double in_sym = u - s * sym_s;
        double cycles = carrier_cycles(carrier, &t, u) + acc + spacing_hz * (tones[s] & 3) * in_sym;
        add_phasor(x, q, n, carrier->amplitude, cycles, carrier->phase);
    }
}

// splitmix64 expands the seed into the xoshiro256** state.
static uint64_t splitmix64(uint64_t *s) {
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static uint64_t rotl(uint64_t v, int k) {
    return (v << k) | (v >> (64 - k));
}

void qlmod_rng_seed(qlmod_rng *g, uint64_t seed) {
    uint64_t sm = seed;
    for (uint64_t &w : g->s) w = splitmix64(&sm);
}

static uint64_t next_u64(qlmod_rng *g) {
    uint64_t *s = g->s;
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

double qlmod_uniform(qlmod_rng *g) {
    return (double)(next_u64(g) >> 11) * (1.0 / 9007199254740992.0);
}

// Uniform in (-1, 1), 53-bit resolution.
static double uniform_pm1(qlmod_rng *g) {
    return ((double)(next_u64(g) >> 11) + 0.5) * (2.0 / 9007199254740992.0) - 1.0;
}

// Marsaglia's polar method: two independent standard normal values from one accepted pair,
// using only sqrt and log so that the values do not hang on trigonometric library details.
void qlmod_gauss_pair(qlmod_rng *g, double *a, double *b) {
    double u, v, s;
    do {
        u = uniform_pm1(g);
        v = uniform_pm1(g);
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    double f = std::sqrt(-2.0 * std::log(s) / s);
    *a = u * f;
    *b = v * f;
}

void qlmod_noise(double *x, double *q, int count, double sigma, uint64_t seed) {
    if (!x || count <= 0) return;
    qlmod_rng g;
    qlmod_rng_seed(&g, seed);
    double a, b;
    if (q) {
        for (int n = 0; n < count; n++) {
            qlmod_gauss_pair(&g, &a, &b);
            x[n] += sigma * a;
            q[n] += sigma * b;
        }
        return;
    }
    for (int n = 0; n < count; n += 2) {
        qlmod_gauss_pair(&g, &a, &b);
        x[n] += sigma * a;
        if (n + 1 < count) x[n + 1] += sigma * b;
    }
}

double qlmod_amplitude_for_snr(double snr_db, double sigma, int rate, int is_iq) {
    if (rate <= 0) return 0.0;
    double ratio = std::pow(10.0, snr_db / 10.0);
    double n0 = is_iq ? 2.0 * sigma * sigma / rate : sigma * sigma / (rate / 2.0);
    double power = ratio * n0 * 2500.0;
    return is_iq ? std::sqrt(power) : std::sqrt(2.0 * power);
}

// Keyed carriers on the tones of a PI4 transmission: each tone is summed over short sub-blocks,
// in which the key-down level of a carrier stands far above both the noise and the
// transmission's own tone, and the sub-blocks where it does are left out.
#include "pi4/pi4keyed.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/qlconst.h"

namespace {

using cd = std::complex<double>;

constexpr int SUB_LEN = 100;                   // samples per sub-block: 8.3 ms, 120 Hz wide
constexpr int SUBS = PI4_SYMBOL_LEN / SUB_LEN; // 20 per symbol
// A tone is taken when its mean over the symbols where it is quiet stands this many times
// above the quietest tone's (noise alone never does: a mean over 72 symbols scatters by 12 %).
constexpr double TAKEN_OVER_NOISE = 2.0;
// A sub-block's key is down when its power stands this many times above the noise and the
// transmission's tone together (noise alone passes it once in 400 sub-blocks).
constexpr double DOWN_OVER_LEVEL = 6.0;
// A taken tone is keyed, not steady, when the share of its quiet sub-blocks with the key down
// lies between these: a steady carrier holds the key down all the time.
constexpr double KEYED_SHARE_LO = 0.02, KEYED_SHARE_HI = 0.9;

// The tones lie one spacing off when the tone beyond one end holds this many times the energy
// of the tone at the other (an aligned transmission leaves the tone beyond either end empty).
constexpr double SHIFTED_OVER = 1.5;

// Whether tone t carries the transmission in symbol i (one of its two data tones).
bool carries(int i, int t, int flip) {
    const int b = PI4_SYNCVEC[i];
    return (t & 1) == (flip > 0 ? b : 1 - b);
}

// Sub-block sums of the four tones, the phase of each accumulated over its symbol as the
// symbol energies take it: sums[t][i * SUBS + j].
using tone_subs = std::array<std::vector<cd>, 4>;

tone_subs sub_sums(const float *x, double f0) {
    tone_subs sums;
    for (int t = 0; t < 4; t++) {
        const double w = (f0 + PI4_TONE_SPACING_HZ * t) * QL_TWO_PI / PI4_RATE;
        sums[t].resize(PI4_SYMBOLS * SUBS);
        for (int i = 0; i < PI4_SYMBOLS; i++) {
            double phase = 0;
            for (int j = 0; j < SUBS; j++) {
                double re = 0, im = 0;
                for (int m = 0; m < SUB_LEN; m++) {
                    phase += w;
                    const double v = x[i * PI4_SYMBOL_LEN + j * SUB_LEN + m];
                    re += v * std::cos(phase);
                    im -= v * std::sin(phase);
                }
                sums[t][i * SUBS + j] = {re, im};
            }
        }
    }
    return sums;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The noise power of one sub-block: from the quiet sub-blocks of the tones not taken (the
// median of an exponential power is its mean times ln 2).
double sub_noise(const tone_subs &s, const bool taken[4], int flip) {
    std::vector<double> quiet;
    for (int t = 0; t < 4; t++)
        for (int i = 0; i < PI4_SYMBOLS; i++)
            if (!taken[t] && !carries(i, t, flip))
                for (int j = 0; j < SUBS; j++) quiet.push_back(std::norm(s[t][i * SUBS + j]));
    return median(quiet) / std::log(2.0);
}

// The transmission's own power in one sub-block of its tone: from the symbols whose data tones
// no keyed carrier takes, the stronger of the two less the noise, shared out over the
// sub-blocks (a steady tone's symbol sum is SUBS times a sub-block's).
double sub_signal(const double e[PI4_SYMBOLS][4], const bool keyed[4], int flip, double noise) {
    std::vector<double> strongest;
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        double best = 0;
        bool clear = true;
        for (int t = 0; t < 4; t++)
            if (carries(i, t, flip)) {
                clear = clear && !keyed[t];
                best = std::max(best, e[i][t]);
            }
        if (clear) strongest.push_back(best);
    }
    return std::max(0.0, median(strongest) - SUBS * noise) / (SUBS * SUBS);
}

// The sub-blocks of symbol i whose power stands above down_level, and one on either side of
// each for the key's edges.
void key_down(const std::vector<cd> &sums, int i, double down_level, bool masked[SUBS]) {
    bool down[SUBS];
    for (int j = 0; j < SUBS; j++) down[j] = std::norm(sums[i * SUBS + j]) > down_level;
    for (int j = 0; j < SUBS; j++)
        masked[j] = down[j] || (j > 0 && down[j - 1]) || (j + 1 < SUBS && down[j + 1]);
}

// The energy of symbol i's tone over the sub-blocks not masked.
double masked_energy(const std::vector<cd> &sums, int i, const bool masked[SUBS]) {
    cd sum = 0;
    for (int j = 0; j < SUBS; j++)
        if (!masked[j]) sum += sums[i * SUBS + j];
    return std::norm(sum);
}

// The tone at f_hz: its energy summed over the symbols of a transmission from x[0].
double tone_total(const float *x, double f_hz) {
    const cd step = std::polar(1.0, -QL_TWO_PI * f_hz / PI4_RATE);
    double total = 0;
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        cd w = step, sum = 0;
        for (int m = 0; m < PI4_SYMBOL_LEN; m++, w *= step)
            sum += static_cast<double>(x[i * PI4_SYMBOL_LEN + m]) * w;
        total += std::norm(sum);
    }
    return total;
}

} // namespace

int pi4_tone_shift(const float *x, int count, double dt, double f0) {
    const double first = std::round(dt * PI4_RATE);
    if (!(first >= 0 && first + PI4_SYMBOLS * PI4_SYMBOL_LEN <= count)) return 0;
    const float *t = x + static_cast<int64_t>(first);
    const double below = tone_total(t, f0 - PI4_TONE_SPACING_HZ);
    const double lowest = tone_total(t, f0);
    const double highest = tone_total(t, f0 + 3 * PI4_TONE_SPACING_HZ);
    const double above = tone_total(t, f0 + 4 * PI4_TONE_SPACING_HZ);
    if (above > SHIFTED_OVER * lowest) return 1;
    if (below > SHIFTED_OVER * highest) return -1;
    return 0;
}

bool pi4_mask_keyed(const float *x, double f0, int flip, double e[PI4_SYMBOLS][4],
                    double excess[4]) {
    double level[4];
    for (int t = 0; t < 4; t++) {
        double sum = 0.0;
        int n = 0;
        for (int i = 0; i < PI4_SYMBOLS; i++)
            if (!carries(i, t, flip)) {
                sum += e[i][t];
                n++;
            }
        level[t] = sum / n;
    }
    const double lowest = *std::min_element(level, level + 4);
    bool taken[4], any = false;
    for (int t = 0; t < 4; t++) {
        taken[t] = level[t] > TAKEN_OVER_NOISE * lowest;
        any = any || taken[t];
    }
    if (!any) return false;

    const tone_subs s = sub_sums(x, f0);
    const double noise = sub_noise(s, taken, flip);
    bool keyed[4];
    any = false;
    for (int t = 0; t < 4; t++) {
        int down = 0, n = 0;
        for (int i = 0; i < PI4_SYMBOLS; i++)
            if (!carries(i, t, flip))
                for (int j = 0; j < SUBS; j++, n++)
                    down += std::norm(s[t][i * SUBS + j]) > DOWN_OVER_LEVEL * noise;
        keyed[t] = taken[t] && down > KEYED_SHARE_LO * n && down < KEYED_SHARE_HI * n;
        any = any || keyed[t];
    }
    if (!any) return false;

    const double down_level = DOWN_OVER_LEVEL * (noise + sub_signal(e, keyed, flip, noise));
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        // A keyed tone that carries the symbol has all four tones measured without its key-down
        // stretches, so that the data tones stay comparable; a quiet one only itself (its
        // energy enters the SNR's noise, not the metric), the data tones kept whole.
        bool any_carries = false;
        for (int t = 0; t < 4; t++) any_carries = any_carries || (keyed[t] && carries(i, t, flip));
        bool mask[SUBS] = {};
        for (int t = 0; t < 4; t++) {
            if (!keyed[t]) continue;
            bool own[SUBS];
            key_down(s[t], i, down_level, own);
            if (!any_carries)
                e[i][t] = masked_energy(s[t], i, own);
            else if (carries(i, t, flip))
                for (int j = 0; j < SUBS; j++) mask[j] = mask[j] || own[j];
        }
        if (any_carries)
            for (int t = 0; t < 4; t++) e[i][t] = masked_energy(s[t], i, mask);
    }
    for (int t = 0; t < 4; t++)
        if (keyed[t]) excess[t] = 0.0;
    return true;
}

// PI4 averaged decoding: the sync sums of every start and bin, added over cycles one period
// apart for each period within the rate tolerance; the best joint peak's cycles refined one by
// one and their symbol metrics, linear in the tone powers, added before the Fano decoder.
#include "pi4/pi4average.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/qlbb.h"
#include "pi4/pi4fano.h"
#include "pi4/pi4metric.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4sync.h"

constexpr double DT_STEP_S = 1.0 / 60.0;
// A cycle's own start may move this many start steps from where the period puts it.
constexpr int REFINE_STEPS = 1;
// ... when its own correlation there is higher by this many standard deviations of the noise.
constexpr double REFINE_MARGIN = 1.5;
// Periods whose best joint peaks are decoded, highest first: near the decoding threshold the
// sync peak of the right period is often beaten by a neighbouring one whose cycles sit a few
// hundred samples off, and the Fano decoder tells them apart where the sync sums cannot.
constexpr size_t ALTERNATIVES = 3;
// The sync floor of n combinations is the level that one of n independent unit-normal sums
// passes on average. Neighbouring starts and bins share their noise, so the search's sums are
// fewer independent ones than it counts and the floor lies above most of noise's best peaks:
// on the monitor's attempts on ten-minute noise recordings (5.7 to 6.0 for 2 to 10 cycles) it
// lets about 2 % of them on to the Fano decoder, while the joint peaks that decode near the
// threshold mostly lie above 6.

namespace {

const float *at(const pi4_average_table &t, int64_t lag) {
    return t.sums.get() + lag * t.grid.bins;
}

// A joint peak of cycles one period apart: its metric, bin and sign, and each cycle's start lag.
struct joint_peak {
    double peak = -1;
    int bin = -1;
    int flip = 1;
    double period_lags = 0;
    std::vector<int64_t> lags;
};

// The best joint peak of each period of the rate tolerance over first starts lo .. hi (lags;
// cycles: 2 or more), periods in ascending order; those where no set of cycles fits have bin -1.
std::vector<joint_peak> period_peaks(const pi4_average_table &t, double period_s, int cycles,
                                     int64_t lo, int64_t hi) {
    const pi4_sync_grid &g = t.grid;
    const double nominal = period_s * PI4_RATE / g.step;
    // One period step moves the last cycle by one lag: every distinct set of cycle starts.
    const double span = nominal * PI4_AVERAGE_PPM_MAX * 1e-6 * (cycles - 1);
    const int nper = (int)std::ceil(span);
    std::vector<int64_t> off(cycles);
    std::vector<double> sum(g.bins);
    std::vector<joint_peak> peaks;
    for (int q = -nper; q <= nper; q++) {
        joint_peak best;
        best.period_lags = nominal + (double)q / (cycles - 1);
        for (int c = 0; c < cycles; c++) off[c] = std::lround(c * best.period_lags);
        const int64_t last = std::min(hi, g.lags - 1 - off[cycles - 1]);
        for (int64_t j = std::max<int64_t>(lo, 0); j <= last; j++) {
            std::fill(sum.begin(), sum.end(), 0.0);
            for (int c = 0; c < cycles; c++) {
                const float *row = at(t, j + off[c]);
                for (int k = 0; k < g.bins; k++) sum[k] += row[k];
            }
            for (int k = 0; k < g.bins; k++) {
                const double metric = 2.0 * std::fabs(sum[k]);
                if (metric > best.peak) {
                    best.peak = metric;
                    best.bin = k;
                    best.flip = sum[k] >= 0 ? 1 : -1;
                    best.lags.assign(off.begin(), off.end());
                    for (int64_t &l : best.lags) l += j;
                }
            }
        }
        peaks.push_back(std::move(best));
    }
    return peaks;
}

// The combinations a block's averaged decoding tries, each search as this one: every set of
// consecutive cycles the block holds (one per pair of first and last cycle), times the
// periods, first starts, bins and signs of a search.
double search_combinations(const pi4_average_table &t, double period_s, size_t periods,
                           int64_t starts) {
    const double latest_s = (double)((t.grid.lags - 1) * t.grid.step) / PI4_RATE;
    const double held = std::floor(latest_s / period_s) + 1;
    const double sets = std::max(1.0, held * (held - 1) / 2);
    return sets * (double)periods * (double)starts * t.grid.bins * 2;
}

bool same_cycles(const joint_peak &a, const joint_peak &b) {
    return a.bin == b.bin && a.flip == b.flip && a.lags == b.lags;
}

// The periods worth decoding: the ALTERNATIVES highest peaks, highest first (an equal peak
// keeps the shorter period first).
std::vector<joint_peak> best_alternatives(std::vector<joint_peak> peaks) {
    std::erase_if(peaks, [](const joint_peak &p) { return p.bin < 0; });
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const joint_peak &a, const joint_peak &b) { return a.peak > b.peak; });
    if (peaks.size() > ALTERNATIVES) peaks.resize(ALTERNATIVES);
    return peaks;
}

// Spread of one start's sync sums over the bins, mostly noise: the median of their magnitudes
// scaled to a standard deviation.
double row_spread(const pi4_average_table &t, int64_t lag) {
    const float *row = at(t, lag);
    std::vector<float> mag(row, row + t.grid.bins);
    for (float &v : mag) v = std::fabs(v);
    std::nth_element(mag.begin(), mag.begin() + (std::ptrdiff_t)(mag.size() / 2), mag.end());
    return 1.4826 * mag[mag.size() / 2];
}

// Each cycle's start moved to the neighbouring start where its own correlation, with the joint
// sign, is highest, when it is higher by more than noise makes it: timing the period does not
// explain, seen in a cycle strong enough to show it. Near the decoding threshold a cycle's own
// correlation is mostly noise, and a move it picks there would cost the sum energy.
void refine_cycles(const pi4_average_table &t, joint_peak *p) {
    for (int64_t &lag : p->lags) {
        int64_t best = lag;
        const double here = p->flip * at(t, lag)[p->bin];
        double top = here;
        const int64_t from = std::max<int64_t>(lag - REFINE_STEPS, 0);
        const int64_t to = std::min<int64_t>(lag + REFINE_STEPS, t.grid.lags - 1);
        for (int64_t d = from; d <= to; d++) {
            const double v = p->flip * at(t, d)[p->bin];
            if (v > top) top = v, best = d;
        }
        if (best != lag && top - here > REFINE_MARGIN * row_spread(t, lag)) lag = best;
    }
}

// The refined cycles' sync sum at the peak's bin and sign over the deviation of its noise.
double sync_z(const pi4_average_table &t, const joint_peak &p) {
    double sum = 0, var = 0;
    for (int64_t lag : p.lags) {
        const double spread = row_spread(t, lag);
        sum += p.flip * at(t, lag)[p.bin];
        var += spread * spread;
    }
    return var > 0 ? sum / std::sqrt(var) : 0.0;
}

} // namespace

namespace {

// A chain that stopped at `stage`, before the Fano decoder.
pi4_candidate undecoded(pi4_stage stage, double start_s, double tone0_hz, int flip) {
    pi4_candidate c{};
    c.stage = stage;
    c.start_s = start_s;
    c.tone0_hz = tone0_hz;
    c.carrier_hz = tone0_hz + PI4_TONE0_BELOW_CARRIER_HZ;
    c.flip = flip;
    c.snr_db = -99;
    return c;
}

// The chain of aligned cycles, cycle k's symbol metrics from metrics(k, out) (0, or -1 past the
// end of the block), added over the cycles before the Fano decoder.
template <class Metrics>
pi4_candidate decode_cycles(const pi4_block &b, const double *starts_s, int cycles, double tone0_hz,
                            int flip, Metrics metrics) {
    pi4_candidate c = undecoded(PI4_NO_METRICS, starts_s[0], tone0_hz, flip);
    float total[PI4_SYMBOLS] = {};
    for (int k = 0; k < cycles; k++) {
        float m[PI4_SYMBOLS];
        if (metrics(k, m) != 0) return c;
        for (int i = 0; i < PI4_SYMBOLS; i++) total[i] += m[i];
    }
    c.stage = PI4_NO_MESSAGE;
    if (pi4_decode_message(total, c.message, &c.fano_metric) != 0) return c;
    c.stage = PI4_DECODED;
    // Measured for decoded cycles only: most attempts of a search fail.
    c.snr_db = pi4_estimate_snr_cycles(b.xf.get(), b.count, starts_s, cycles, tone0_hz);
    return c;
}

double tone0_of(const pi4_average_table &t, const joint_peak &p) {
    return t.grid.f0_hz + p.bin * t.grid.bin_hz;
}

// Memo keys: start lag, bin and sign of one cycle.
uint64_t memo_key(int64_t lag, int bin, int flip) {
    return ((uint64_t)lag << 17) | ((uint64_t)bin << 1) | (flip > 0 ? 1u : 0u);
}

// The joint peak's chain, each cycle's metrics measured once for all the searches of a table.
pi4_candidate decode_peak(const pi4_block &b, const pi4_average_table &t, const joint_peak &p,
                          const double *starts_s, pi4_average_memo *memo) {
    const double tone0 = tone0_of(t, p);
    if (memo->metrics.size() >= PI4_AVERAGE_MEMO_MAX) memo->metrics.clear();
    return decode_cycles(b, starts_s, (int)p.lags.size(), tone0, p.flip, [&](int k, float *m) {
        const uint64_t key = memo_key(p.lags[k], p.bin, p.flip);
        const auto hit = memo->metrics.find(key);
        if (hit != memo->metrics.end()) {
            std::copy(hit->second.begin(), hit->second.end(), m);
            return 0;
        }
        if (pi4_symbol_metrics(b.xf.get(), b.count, starts_s[k], tone0, p.flip, m) != 0) return -1;
        std::copy(m, m + PI4_SYMBOLS, memo->metrics[key].begin());
        return 0;
    });
}

} // namespace

pi4_candidate pi4_average_at(const pi4_block &b, const double *starts_s, int cycles,
                             double tone0_hz, int flip) {
    return decode_cycles(b, starts_s, cycles, tone0_hz, flip, [&](int k, float *m) {
        return pi4_symbol_metrics(b.xf.get(), b.count, starts_s[k], tone0_hz, flip, m);
    });
}

int pi4_average_table_init(const pi4_block &b, double carrier_hz, double tol_hz,
                           pi4_average_table *t) {
    bool failed = false;
    t->sums.reset();
    auto keep = [&](const pi4_sync_grid &g, int64_t lag, const double *sums) {
        if (!t->sums && !failed) {
            t->grid = g;
            t->sums = ql_alloc<float>((size_t)(g.lags * g.bins));
            failed = !t->sums;
        }
        if (failed) return;
        float *row = t->sums.get() + lag * g.bins;
        for (int k = 0; k < g.bins; k++) row[k] = (float)sums[k];
    };
    const int rc = pi4_sync_sums(b.x, b.count, carrier_hz - PI4_TONE0_BELOW_CARRIER_HZ, tol_hz,
                                 DT_STEP_S, keep);
    return rc != 0 || failed ? -1 : 0;
}

double pi4_average_sync_floor(double combinations) {
    const double tail = 1.0 / std::max(combinations, 1.0);
    if (tail >= 0.5) return 0.0;
    // Upper tail of the unit normal, inverted by bisection.
    double lo = 0, hi = 40;
    for (int i = 0; i < 60; i++) {
        const double mid = (lo + hi) / 2;
        (0.5 * std::erfc(mid / std::sqrt(2.0)) > tail ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

int pi4_average_search(const pi4_block &b, const pi4_average_table &t, double period_s, int cycles,
                       double lo_s, double hi_s, pi4_average_memo *memo,
                       pi4_average_candidate *out) {
    // Written so that NaN fails.
    if (!(cycles >= 2 && period_s > 0 && lo_s >= 0 && lo_s <= hi_s) || !t.sums) return -1;
    const double lags_per_s = (double)PI4_RATE / t.grid.step;
    const int64_t lo = (int64_t)std::ceil(lo_s * lags_per_s);
    const int64_t hi = (int64_t)std::floor(std::min(hi_s * lags_per_s, (double)t.grid.lags));
    std::vector<joint_peak> peaks = period_peaks(t, period_s, cycles, lo, hi);
    const int64_t starts = std::min(hi, t.grid.lags - 1) - std::max<int64_t>(lo, 0) + 1;
    const double floor = pi4_average_sync_floor(
        search_combinations(t, period_s, peaks.size(), std::max<int64_t>(starts, 1)));
    std::vector<joint_peak> alternatives = best_alternatives(std::move(peaks));
    if (alternatives.empty()) return -1;
    for (size_t n = 0; n < alternatives.size(); n++) {
        joint_peak &p = alternatives[n];
        refine_cycles(t, &p);
        // Refined cycles may land where an earlier alternative's did: the same chain again.
        if (std::any_of(alternatives.begin(), alternatives.begin() + (std::ptrdiff_t)n,
                        [&](const joint_peak &e) { return same_cycles(e, p); }))
            continue;
        pi4_average_candidate a;
        a.cycles = cycles;
        a.starts_s.resize(cycles);
        for (int c = 0; c < cycles; c++)
            a.starts_s[c] = (double)(p.lags[c] * t.grid.step) / PI4_RATE;
        a.period_s = p.period_lags / lags_per_s;
        a.sync_z = sync_z(t, p);
        a.sync_floor = floor;
        // Below the floor the peak is one that noise alone reaches: not decoded.
        a.c = a.sync_z >= floor ? decode_peak(b, t, p, a.starts_s.data(), memo)
                                : undecoded(PI4_NO_SYNC, a.starts_s[0], tone0_of(t, p), p.flip);
        a.c.peak = p.peak;
        char call[9], locator[7];
        const bool reported =
            a.c.stage == PI4_DECODED && ql_pi4_message(a.c.message, call, locator) != 0;
        // The highest peak's chain stands for the attempt when no alternative decodes.
        if (n == 0 || reported) *out = std::move(a);
        if (reported) break;
    }
    return 0;
}

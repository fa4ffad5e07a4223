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
#include "pi4/pi4sync.h"

constexpr double DT_STEP_S = 1.0 / 60.0;
// A cycle's own start may move this many start steps from where the period puts it.
constexpr int REFINE_STEPS = 1;

namespace {

const float *at(const pi4_average_table &t, int64_t lag) {
    return t.sums.get() + lag * t.grid.bins;
}

// The best joint peak over first starts lo .. hi (lags) and the periods of the rate tolerance
// (cycles: 2 or more).
struct joint_peak {
    double peak = -1;
    int bin = -1;
    int flip = 1;
    double period_lags = 0;
    std::vector<int64_t> lags; // each cycle's start lag
};

joint_peak search_joint(const pi4_average_table &t, double period_s, int cycles, int64_t lo,
                        int64_t hi) {
    const pi4_sync_grid &g = t.grid;
    const double nominal = period_s * PI4_RATE / g.step;
    // One period step moves the last cycle by one lag: every distinct set of cycle starts.
    const double span = nominal * PI4_AVERAGE_PPM_MAX * 1e-6 * (cycles - 1);
    const int nper = (int)std::ceil(span);
    std::vector<int64_t> off(cycles);
    std::vector<double> sum(g.bins);
    joint_peak best;
    for (int q = -nper; q <= nper; q++) {
        const double period_lags = nominal + (double)q / (cycles - 1);
        for (int c = 0; c < cycles; c++) off[c] = std::lround(c * period_lags);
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
                    best.period_lags = period_lags;
                    best.lags.assign(off.begin(), off.end());
                    for (int64_t &l : best.lags) l += j;
                }
            }
        }
    }
    return best;
}

// Each cycle's start moved to the neighbouring start where its own correlation, with the joint
// sign, is highest: timing the period does not explain.
void refine_cycles(const pi4_average_table &t, joint_peak *p) {
    for (int64_t &lag : p->lags) {
        int64_t best = lag;
        double top = p->flip * at(t, lag)[p->bin];
        const int64_t from = std::max<int64_t>(lag - REFINE_STEPS, 0);
        const int64_t to = std::min<int64_t>(lag + REFINE_STEPS, t.grid.lags - 1);
        for (int64_t d = from; d <= to; d++) {
            const double v = p->flip * at(t, d)[p->bin];
            if (v > top) top = v, best = d;
        }
        lag = best;
    }
}

} // namespace

pi4_candidate pi4_average_at(const pi4_block &b, const double *starts_s, int cycles,
                             double tone0_hz, int flip) {
    pi4_candidate c{};
    c.stage = PI4_NO_METRICS;
    c.start_s = starts_s[0];
    c.tone0_hz = tone0_hz;
    c.carrier_hz = tone0_hz + PI4_TONE0_BELOW_CARRIER_HZ;
    c.flip = flip;
    c.snr_db = -99;
    float total[PI4_SYMBOLS] = {};
    for (int k = 0; k < cycles; k++) {
        float m[PI4_SYMBOLS];
        if (pi4_symbol_metrics(b.xf.get(), b.count, starts_s[k], tone0_hz, flip, m) != 0) return c;
        for (int i = 0; i < PI4_SYMBOLS; i++) total[i] += m[i];
    }
    c.stage = PI4_NO_MESSAGE;
    if (pi4_decode_message(total, c.message, &c.fano_metric) != 0) return c;
    c.stage = PI4_DECODED;
    // Measured for decoded cycles only: most attempts of a search fail.
    c.snr_db = pi4_estimate_snr_cycles(b.xf.get(), b.count, starts_s, cycles, tone0_hz);
    return c;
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

int pi4_average_search(const pi4_block &b, const pi4_average_table &t, double period_s, int cycles,
                       double lo_s, double hi_s, pi4_average_candidate *out) {
    // Written so that NaN fails.
    if (!(cycles >= 2 && period_s > 0 && lo_s >= 0 && lo_s <= hi_s) || !t.sums) return -1;
    const double lags_per_s = (double)PI4_RATE / t.grid.step;
    const int64_t lo = (int64_t)std::ceil(lo_s * lags_per_s);
    const int64_t hi = (int64_t)std::floor(std::min(hi_s * lags_per_s, (double)t.grid.lags));
    joint_peak p = search_joint(t, period_s, cycles, lo, hi);
    if (p.bin < 0) return -1;
    refine_cycles(t, &p);
    out->cycles = cycles;
    out->starts_s.resize(cycles);
    for (int c = 0; c < cycles; c++)
        out->starts_s[c] = (double)(p.lags[c] * t.grid.step) / PI4_RATE;
    out->period_s = p.period_lags / lags_per_s;
    const double tone0 = t.grid.f0_hz + p.bin * t.grid.bin_hz;
    out->c = pi4_average_at(b, out->starts_s.data(), cycles, tone0, p.flip);
    out->c.peak = p.peak;
    return 0;
}

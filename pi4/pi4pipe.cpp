// PI4 decoding of a block of audio for hosts: a stack of start windows, each searched for
// its best sync peak; a decoded transmission splits its window in two, so transmissions
// before and after it are found too. Only callsign and locator messages are reported.
#include "pi4/pi4pipe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/qlbb.h"
#include "pi4/pi4fano.h"
#include "pi4/pi4metric.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4sync.h"
#include "pi4/resample.h"

constexpr double DT_STEP_S = 1.0 / 60.0;
constexpr int MAX_WINDOWS = 64;

struct start_window {
    double lo, hi; // earliest and latest start, s
};

// One window: the best sync peak in it, decoded. 1 with the row filled, 0 when nothing was
// accepted; *start_out = the transmission's start when one was accepted.
static int search_window(const double *x, const float *xf, int count, const ql_params *p,
                         start_window w, ql_spot *row, double *start_out) {
    const long u = std::lround(w.lo * static_cast<double>(PI4_RATE));
    double dt = 0, f0 = 0, peak = 0;
    int flip = 1;
    if (pi4_sync(x + u, static_cast<int>(count - u), p->pi4_freq_hz - PI4_TONE0_BELOW_CARRIER_HZ,
                 p->pi4_tol_hz, w.hi - w.lo, DT_STEP_S, &dt, &f0, &peak, &flip) != 0)
        return 0;
    const double start = dt + w.lo;
    const double snr = pi4_estimate_snr(xf, count, start, f0);
    float metrics[PI4_SYMBOLS];
    if (pi4_symbol_metrics(xf, count, start, f0, flip, metrics) != 0) return 0;
    const double carrier = f0 + PI4_TONE0_BELOW_CARRIER_HZ;
    char message[9] = "";
    char call[9], locator[7];
    int fano_metric = 0;
    if (pi4_decode_message(metrics, message, &fano_metric) != 0 ||
        ql_pi4_message(message, call, locator) == 0) {
        if (p->diag)
            fprintf(stderr, "PI4: candidate DT=%.3f s DF=%.2f Hz SNR %.1f dB : no valid message\n",
                    start, carrier, snr);
        return 0;
    }
    memset(row, 0, sizeof *row);
    snprintf(row->call, 12, "%s", call);
    snprintf(row->locator, 7, "%s", locator);
    row->dt = start;
    row->freq = carrier;
    row->snr = snr;
    row->z = peak;
    row->score = fano_metric;
    row->chips = PI4_SYMBOLS;
    row->protocol = QL_PROTO_PI4;
    if (p->diag)
        fprintf(stderr, "PI4: DT=%.3f s DF=%.2f Hz SNR %.1f dB Fano %ld : \"%s\"\n", start, carrier,
                snr, static_cast<long>(fano_metric), message);
    *start_out = start;
    return 1;
}

static int decode_12k(const double *x, int count, const ql_params *p, ql_spot *spots,
                      int capacity) {
    const double d = ql_pi4_duration();
    const double secs = count / static_cast<double>(PI4_RATE);
    double lo = std::max(p->start_min, 0.0);
    if (p->end_min > -100000000.0) lo = std::max(lo, p->end_min - d);
    double hi = p->start_max >= 0 ? p->start_max : secs;
    if (p->end_max >= 0) hi = std::min(hi, p->end_max - d);
    hi = std::min(hi, secs - d - 0.05);
    // Written so that NaN fails: every window searched lies inside the samples.
    if (!(lo <= hi)) return 0;

    ql_array<float> xf = ql_alloc<float>(static_cast<size_t>(count));
    if (!xf) return -1;
    for (size_t k = 0; k < static_cast<size_t>(count); k++) xf[k] = static_cast<float>(x[k]);

    start_window stack[MAX_WINDOWS];
    int top = 0;
    stack[0] = {lo, hi};
    int found = 0;
    while (top >= 0 && found < capacity) {
        const start_window w = stack[top];
        double start = 0;
        if (!(w.lo <= w.hi) ||
            search_window(x, xf.get(), count, p, w, &spots[found], &start) == 0) {
            top--;
            continue;
        }
        found++;
        if (top <= MAX_WINDOWS - 2) {
            stack[top] = {start + d, w.hi};
            stack[++top] = {w.lo, start - d};
        } else {
            top--;
        }
    }
    return found;
}

extern "C" int ql_pi4_decode(const double *samples, int count, int rate, const ql_params *params,
                             ql_spot *spots, int capacity) {
    if (capacity <= 0) return 0;
    if (!samples || count < 0 || rate <= 0 || !params || !spots) return -1;
    try {
        if (rate == PI4_RATE) return decode_12k(samples, count, params, spots, capacity);
        double *resampled = nullptr;
        int n = 0;
        if (resample_to_rate(samples, count, rate, PI4_RATE, &resampled, &n) != 0) return -1;
        std::unique_ptr<double, decltype(&free)> hold(resampled, &free);
        return decode_12k(resampled, n, params, spots, capacity);
    } catch (...) {
        return -1;
    }
}

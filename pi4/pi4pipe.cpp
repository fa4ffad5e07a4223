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
#include <vector>

#include "core/qlblank.h"
#include "core/qlsubtract.h"
#include "pi4/pi4average.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4residue.h"
#include "pi4/pi4search.h"
#include "pi4/pi4sync.h"
#include "pi4/resample.h"

// Fills *row from a decoded callsign or locator message; 0 when the text is neither.
static int accept(const pi4_candidate &c, const ql_params *p, ql_spot *row) {
    char call[9], locator[7];
    if (p->diag && c.spread_retried)
        fprintf(stderr,
                "PI4: candidate DT=%.3f s DF=%.2f Hz: retried in spread mode, tone energy "
                "weighted by the signal's spectrum, %.1f Hz wide at %+.1f Hz, start %+.3f s\n",
                c.start_s, c.carrier_hz, c.spread.width_hz, c.spread.centre_hz, c.spread.shift_s);
    if (p->diag && c.fade_retried)
        fprintf(
            stderr,
            "PI4: candidate DT=%.3f s DF=%.2f Hz: decoded from %s, soft values scaled by %.1f\n",
            c.start_s, c.carrier_hz, pi4_fade_metrics_name(c.fade), c.fade.scale);
    if (p->diag && c.weak_sync)
        fprintf(stderr,
                "PI4: candidate DT=%.3f s DF=%.2f Hz: message \"%s\" dropped: sync peak %.1f times "
                "the noise level, reached by noise alone %.2g times in a search of these starts "
                "and bins\n",
                c.start_s, c.carrier_hz, c.message, c.sync_ratio, c.sync_chance);
    // The classification also fills call and locator, of which at least one stays empty, so a row
    // never carries both.
    if (c.stage != PI4_DECODED || ql_pi4_message(c.message, call, locator) == 0) {
        // This relies on the order of the stage values: candidates that stopped before
        // PI4_NO_MESSAGE are dropped without this line.
        if (p->diag && c.stage >= PI4_NO_MESSAGE)
            fprintf(stderr, "PI4: candidate DT=%.3f s DF=%.2f Hz SNR %.1f dB : no valid message\n",
                    c.start_s, c.carrier_hz, c.snr_db);
        return 0;
    }
    memset(row, 0, sizeof *row);
    snprintf(row->call, 12, "%s", call);
    snprintf(row->locator, 7, "%s", locator);
    row->dt = c.start_s;
    row->freq = c.carrier_hz;
    row->snr = c.snr_db;
    row->z = c.peak;
    row->score = c.fano_metric;
    row->chips = PI4_SYMBOLS;
    row->protocol = QL_PROTO_PI4;
    if (p->diag)
        fprintf(stderr, "PI4: DT=%.3f s DF=%.2f Hz SNR %.1f dB Fano %ld : \"%s\"\n", c.start_s,
                c.carrier_hz, c.snr_db, static_cast<long>(c.fano_metric), c.message);
    return 1;
}

static int decode_12k(const double *x, int count, const ql_params *p, ql_spot *spots,
                      int capacity) {
    const double d = ql_pi4_duration();
    const double secs = count / static_cast<double>(PI4_RATE);
    // The limits on start and end are folded into one range of starts, lo to hi. An end limit
    // becomes a start limit by subtracting the duration: end_min = 60 s gives lo of at least 35.67
    // s.
    double lo = std::max(p->start_min, 0.0);
    if (p->end_min > -100000000.0) lo = std::max(lo, p->end_min - d);
    // A negative start_max sets no limit of its own, so the block's length bounds the search.
    double hi = p->start_max >= 0 ? p->start_max : secs;
    if (p->end_max >= 0) hi = std::min(hi, p->end_max - d);
    // The last start leaves room for a whole transmission and 0.05 s more: a 60 s block allows
    // starts up to about 35.62 s.
    hi = std::min(hi, secs - d - 0.05);
    // Written so that NaN fails: every stretch searched lies inside the samples.
    if (!(lo <= hi)) return 0;

    pi4_block b;
    if (pi4_block_init(&b, x, count) != 0) return -1;
    int found = 0;
    pi4_search_residue(
        b, p->pi4_freq_hz, p->pi4_tol_hz, {lo, hi, hi}, capacity,
        [&](const pi4_candidate &c) {
            // The capacity is given to each search of the block and its residues separately, so
            // the total is checked here, before spots[found] is touched. Returning false also
            // keeps the candidate out of the list of transmissions to subtract.
            if (found == capacity || accept(c, p, &spots[found]) == 0) return false;
            found++;
            return true;
        },
        [&](int n) {
            if (p->diag) fprintf(stderr, QL_RESIDUE_LINE, n);
        });
    return found;
}

// The samples brought to 12000 Hz (impulses blanked) and handed to decode(x, n); its result,
// or -1 when the resampler fails or memory runs out.
template <class Decode>
static int at_12k(const double *samples, int count, int rate, int diag, Decode decode) {
    try {
        // This stays in scope until the return because both decode and the resampler read in.x.
        const ql_blanked in = ql_blank_front(samples, nullptr, count, rate, diag);
        if (rate == PI4_RATE) return decode(in.x, count);
        double *resampled = nullptr;
        int n = 0;
        if (resample_to_rate(in.x, count, rate, PI4_RATE, &resampled, &n) != 0) return -1;
        // The resampler's buffer is released with free, also when decode throws.
        std::unique_ptr<double, decltype(&free)> hold(resampled, &free);
        return decode(resampled, n);
    } catch (...) {
        // Exceptions stop here and become -1, so none reaches the C callers through the decode
        // callback.
        return -1;
    }
}

extern "C" int ql_pi4_decode(const double *samples, int count, int rate, const ql_params *params,
                             ql_spot *spots, int capacity) {
    // Tested before the other arguments: with no room for rows the result is 0 even if samples is
    // null.
    if (capacity <= 0) return 0;
    if (!samples || count < 0 || rate <= 0 || !params || !spots) return -1;
    return at_12k(samples, count, rate, params->diag, [&](const double *x, int n) {
        return decode_12k(x, n, params, spots, capacity);
    });
}

// Averaged decodes of one block: its samples at 12000 Hz and their sync table, kept for any
// number of attempts.
struct ql_pi4_average {
    std::vector<double> x;
    pi4_block b;
    pi4_average_table table;
    pi4_average_memo memo;
    ql_params params;
};

extern "C" ql_pi4_average *ql_pi4_average_open(const double *samples, int count, int rate,
                                               const ql_params *params) {
    if (!samples || count < 0 || rate <= 0 || !params) return nullptr;
    try {
        std::unique_ptr<ql_pi4_average> h(new ql_pi4_average);
        // A copy, so the caller's struct need not outlive the handle. Later decodes take their
        // start window from their own arguments, not from here.
        h->params = *params;
        // The samples are copied into the handle because a resampled buffer is freed when at_12k
        // returns.
        if (at_12k(samples, count, rate, params->diag, [&](const double *x, int n) {
                h->x.assign(x, x + n);
                return 0;
            }) != 0)
            return nullptr;
        // The count after resampling, which differs from the argument count unless rate is already
        // 12000.
        const int n = static_cast<int>(h->x.size());
        if (pi4_block_init(&h->b, h->x.data(), n) != 0) return nullptr;
        // A block shorter than one transmission keeps an empty table: it holds no cycles.
        if (pi4_whole_transmissions(n) > 0 &&
            pi4_average_table_init(h->b, params->pi4_freq_hz, params->pi4_tol_hz, &h->table) != 0)
            return nullptr;
        // Ownership passes to the caller, who ends it with ql_pi4_average_close; on the failure
        // paths above, the unique_ptr frees the handle.
        return h.release();
    } catch (...) {
        return nullptr;
    }
}

extern "C" int ql_pi4_average_decode(ql_pi4_average *h, double period_s, int cycles,
                                     double start_min, double start_max, ql_spot *spots,
                                     int capacity) {
    if (capacity <= 0) return 0;
    // Written so that NaN fails.
    if (!h || !spots || !(period_s > 0) || cycles < 2 || cycles > PI4_AVERAGE_CYCLES_MAX ||
        std::isnan(start_min) || std::isnan(start_max))
        return -1;
    try {
        const double lo = std::max(start_min, 0.0);
        // With start_min = 5, a negative start_max and a period of 60 s, the first cycle is sought
        // from 5 to 65 s.
        const double hi = start_max >= 0 ? start_max : lo + period_s;
        pi4_average_candidate a;
        // A search without a result counts as no rows, not as an error. The memo in the handle is
        // passed along and so carries over from one attempt to the next.
        if (pi4_average_search(h->b, h->table, period_s, cycles, lo, hi, &h->memo, &a) != 0)
            return 0;
        if (accept(a.c, &h->params, spots) == 0) return 0;
        // These must follow accept, which clears the row and fills in the values of a single
        // transmission. Five cycles give chips = 146 * 5 = 730.
        spots->dt = a.starts_s.back();
        spots->chips = PI4_SYMBOLS * cycles;
        return 1;
    } catch (...) {
        return -1;
    }
}

extern "C" void ql_pi4_average_close(ql_pi4_average *h) {
    delete h;
}

extern "C" int ql_pi4_decode_average(const double *samples, int count, int rate,
                                     const ql_params *params, double period_s, int cycles,
                                     ql_spot *spots, int capacity) {
    if (capacity <= 0) return 0;
    // The period and cycle count are checked again in the decode; testing them here first avoids
    // preparing the block for a call that must fail. A NaN start limit is caught only there.
    if (!samples || count < 0 || rate <= 0 || !params || !spots || !(period_s > 0) || cycles < 2 ||
        cycles > PI4_AVERAGE_CYCLES_MAX)
        return -1;
    // The handle is closed on every return below; the deleter is not run when opening gave null.
    std::unique_ptr<ql_pi4_average, decltype(&ql_pi4_average_close)> h(
        ql_pi4_average_open(samples, count, rate, params), &ql_pi4_average_close);
    if (!h) return -1;
    // Only the start limits of params are passed on; end_min and end_max have no effect on
    // averaged decoding.
    return ql_pi4_average_decode(h.get(), period_s, cycles, params->start_min, params->start_max,
                                 spots, capacity);
}

// Rebuilding of decoded PI4 transmissions from their messages, their subtraction from the
// samples, and the search of the residue for the transmissions they hid.
#include "pi4/pi4residue.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <vector>

#include "core/qlconst.h"
#include "core/qlsubtract.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4sync.h"

namespace {

using cd = std::complex<double>;

constexpr int LEN = PI4_SYMBOLS * PI4_SYMBOL_LEN;
// Symbols in one span of the amplitude fit that is subtracted: long enough to hold the fit's
// noise well below a weak transmission's level, short enough to follow slow fading and the
// phase that the fitted tone's small error turns through.
constexpr int SPAN_SYMBOLS = 4;
// Searches of a residue at most: the second finds what the first residue's spots still hid.
constexpr int RESIDUE_PASSES = 2;
// The sync's start lies on a grid of 200 samples: the start is first looked for this far
// around it, in steps of these many samples, by fits over single symbols, whose phase the
// sync's tone error (up to 0.7 Hz) hardly turns and a start error hardly shifts either.
constexpr int COARSE_REACH = 240;
constexpr int COARSE_STEPS[] = {24, 4};
// A start error of d samples turns tone k by 2 pi k 234.375 d / 12000 against tone 0, which fits
// over spans of several symbols see: the start is then found to a fraction of a sample within
// this reach, inside the 51-sample period of that turn.
constexpr int FINE_REACH = 20;

// The transmission as fitted: tone 0 at its middle, Hz, its drift, Hz/s, and its start,
// samples (whole, and the fraction of one it comes later).
struct placed {
    double f0, drift;
    int start;
    double late;
};

// The transmission's continuous-phase tones at unit amplitude, sample k from its start; each
// symbol at its tone's frequency at the symbol's middle.
std::vector<cd> tone_model(const unsigned char *tones, const placed &p) {
    std::vector<cd> v(LEN);
    double cycles = 0.0; // at the symbol's start, kept modulo 1
    for (int s = 0; s < PI4_SYMBOLS; s++) {
        const double from_middle = (s + 0.5 - 0.5 * PI4_SYMBOLS) * PI4_SYMBOL_LEN / PI4_RATE;
        const double f = p.f0 + p.drift * from_middle + PI4_TONE_SPACING_HZ * tones[s];
        const cd step = std::polar(1.0, QL_TWO_PI * f / PI4_RATE);
        cd w = std::polar(1.0, QL_TWO_PI * (cycles - f * p.late / PI4_RATE));
        for (int k = 0; k < PI4_SYMBOL_LEN; k++, w *= step) v[s * PI4_SYMBOL_LEN + k] = w;
        cycles += f * PI4_SYMBOL_LEN / PI4_RATE;
        cycles -= std::floor(cycles);
    }
    return v;
}

ql_span_model at_start(const std::vector<cd> &v, int start) {
    return {v.data(), start, LEN, start, PI4_SYMBOLS, PI4_SYMBOL_LEN};
}

double fit_energy(const double *x, int count, const std::vector<cd> &v, int start, int span) {
    return ql_fit_spans(x, count, at_start(v, start), span).energy;
}

// The start within reach of `start`, in steps of `step`, whose fit over spans of `span` symbols
// takes the most energy out of x; *most receives that energy.
int best_start(const double *x, int count, const std::vector<cd> &v, int start, int reach, int step,
               int span, double *most) {
    int best = start;
    *most = -1.0;
    for (int d = -reach; d <= reach; d += step) {
        const double e = fit_energy(x, count, v, start + d, span);
        if (e > *most) {
            *most = e;
            best = start + d;
        }
    }
    return best;
}

// The tone's error as a line through the transmission, from a fit over spans of `span`
// symbols, added to p's tone and drift.
void correct_tone(const double *x, int count, const std::vector<cd> &v, int span, placed *p) {
    double hz = 0.0, hz_s = 0.0;
    ql_span_residual_line(ql_fit_spans(x, count, at_start(v, p->start), span), PI4_RATE,
                          p->start + 0.5 * LEN, &hz, &hz_s);
    p->f0 += hz;
    p->drift += hz_s;
}

placed place(const double *x, int count, const unsigned char *tones, int s0, double tone0_hz) {
    placed p{tone0_hz, 0.0, s0, 0.0};
    std::vector<cd> v = tone_model(tones, p);
    double e = 0.0;
    int reach = COARSE_REACH;
    for (const int step : COARSE_STEPS) {
        p.start = best_start(x, count, v, p.start, reach, step, 1, &e);
        reach = step;
    }
    correct_tone(x, count, v, 1, &p);
    v = tone_model(tones, p);
    p.start = best_start(x, count, v, p.start, FINE_REACH, 1, SPAN_SYMBOLS, &e);
    // The peak of the parabola through the best start and its neighbours.
    const double before = fit_energy(x, count, v, p.start - 1, SPAN_SYMBOLS);
    const double after = fit_energy(x, count, v, p.start + 1, SPAN_SYMBOLS);
    const double curve = before - 2 * e + after;
    if (curve < 0) {
        const double peak = 0.5 * (before - after) / curve;
        if (peak < 0) p.start--;
        p.late = peak < 0 ? 1.0 + peak : peak;
    }
    v = tone_model(tones, p);
    correct_tone(x, count, v, SPAN_SYMBOLS, &p);
    return p;
}

int subtract(double *x, int count, double start_s, double tone0_hz, const char *message) {
    const double s0 = std::round(start_s * PI4_RATE);
    const int reach = COARSE_REACH + FINE_REACH + 1;
    if (!(std::fabs(s0) < 1e9) || !(s0 + LEN + reach > 0) || !(s0 - reach < count)) return -1;
    unsigned char tones[PI4_SYMBOLS];
    pi4_make_symbols(message, tones);
    const placed p = place(x, count, tones, static_cast<int>(s0), tone0_hz);
    const std::vector<cd> v = tone_model(tones, p);
    const ql_span_fit f = ql_fit_spans(x, count, at_start(v, p.start), SPAN_SYMBOLS);
    if (f.amp.empty()) return -1;
    size_t j = 0;
    for (int k = std::max(0, -p.start); k < LEN && p.start + k < count; k++)
        x[p.start + k] -= (ql_span_amplitude(f, &j, p.start + k) * v[k]).real();
    return 0;
}

bool taken_before(const std::vector<pi4_candidate> &taken, const pi4_candidate &c) {
    for (const pi4_candidate &t : taken)
        if (std::strncmp(t.message, c.message, 8) == 0 &&
            std::fabs(t.start_s - c.start_s) < 0.5 * ql_pi4_duration())
            return true;
    return false;
}

} // namespace

int pi4_subtract(double *x, int count, double start_s, double tone0_hz, const char *message) {
    try {
        return subtract(x, count, start_s, tone0_hz, message);
    } catch (const std::bad_alloc &) {
        return -1; // out of memory before the samples were touched
    }
}

// The searches of the residue after the first search took `taken`; keep(c) judges and records.
static void search_residues(const pi4_block &b, double carrier_hz, double tol_hz, pi4_stretch first,
                            int max_taken, std::vector<pi4_candidate> *taken_p,
                            const std::function<bool(const pi4_candidate &)> &keep,
                            const std::function<void(int subtracted)> &searched_again) {
    std::vector<pi4_candidate> &taken = *taken_p;
    std::vector<double> residue(b.x, b.x + b.count);
    size_t from = 0;
    for (int pass = 0; pass < RESIDUE_PASSES && from < taken.size(); pass++) {
        int subtracted = 0;
        for (; from < taken.size(); from++)
            subtracted += pi4_subtract(residue.data(), b.count, taken[from].start_s,
                                       taken[from].tone0_hz, taken[from].message) == 0;
        if (subtracted == 0) break;
        pi4_block r;
        if (pi4_block_init(&r, residue.data(), b.count) != 0) break;
        r.threads = b.threads;
        searched_again(subtracted);
        pi4_search_block(r, carrier_hz, tol_hz, first, max_taken, [&](pi4_candidate c) {
            if (c.stage == PI4_DECODED && taken_before(taken, c)) return true;
            // Each search of a residue adds its decodes of noise to the first search's.
            if (c.stage == PI4_DECODED && !pi4_beacon_message(c.message)) c.stage = PI4_NO_MESSAGE;
            return keep(c);
        });
    }
}

int pi4_search_residue(const pi4_block &b, double carrier_hz, double tol_hz, pi4_stretch first,
                       int max_taken, const std::function<bool(const pi4_candidate &)> &judge,
                       const std::function<void(int subtracted)> &searched_again) {
    std::vector<pi4_candidate> taken;
    auto keep = [&](const pi4_candidate &c) {
        if (!judge(c)) return false;
        taken.push_back(c);
        return true;
    };
    pi4_search_block(b, carrier_hz, tol_hz, first, max_taken, keep);
    if (!ql_subtract_on() || taken.empty()) return static_cast<int>(taken.size());
    try {
        search_residues(b, carrier_hz, tol_hz, first, max_taken, &taken, keep, searched_again);
    } catch (const std::bad_alloc &) {
        // The spots found so far stand; the residue is not searched further.
    }
    return static_cast<int>(taken.size());
}

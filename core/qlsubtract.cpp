// Least-squares amplitude of a rebuilt signal over spans, shared by the residue searches of the
// on-off-keyed and the PI4 decoders, and the setting that turns those searches off.
#include "core/qlsubtract.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/qlconst.h"

using cd = std::complex<double>;

bool ql_subtract_on() {
    const char *v = std::getenv("QL_SUBTRACT");
    // The match is exact, so an unset variable, an empty value or "OFF" all leave the searches on.
    return !(v && std::strcmp(v, "off") == 0);
}

namespace {

// Zero outside the stored samples, so a span reaching past the model adds nothing there to either
// sum.
cd model_at(const ql_span_model &m, int s) {
    const int k = s - m.first;
    return k >= 0 && k < m.len ? m.v[k] : 0.0;
}

// scale: 1 for complex data, 2 for real data, whose projection on an analytic model holds half
// of its amplitude.
template <class Sample>
ql_span_fit fit(const Sample *x, int count, const ql_span_model &m, int span_units, double scale) {
    ql_span_fit f;
    // Rounds to the nearest number of spans: 100 units at 30 per span give 115 / 30 = 3, with
    // edges at units 0, 33, 66 and 100.
    const int spans = std::max(1, (m.units + span_units / 2) / std::max(1, span_units));
    for (int k = 0; k < spans; k++) {
        const int a = std::max(0, m.start + k * m.units / spans * m.unit_len);
        const int b = std::min(count, m.start + (k + 1) * m.units / spans * m.unit_len);
        cd num = 0.0;
        double den = 0.0;
        for (int s = a; s < b; s++) {
            const cd v = model_at(m, s);
            num += x[s] * std::conj(v);
            den += std::norm(v);
        }
        // Also prevents a division by zero. As skipped spans leave no entry, neighbours in the
        // result may lie more than one span apart, which is why their times are kept.
        if (!(den > 0.0)) continue;
        f.at.push_back(0.5 * (a + b - 1));
        f.amp.push_back(scale * num / den);
        f.energy += scale * std::norm(num) / den;
    }
    return f;
}

} // namespace

ql_span_fit ql_fit_spans(const cd *x, int count, const ql_span_model &m, int span_units) {
    return fit(x, count, m, span_units, 1.0);
}

ql_span_fit ql_fit_spans(const double *x, int count, const ql_span_model &m, int span_units) {
    return fit(x, count, m, span_units, 2.0);
}

double ql_span_residual_hz(const ql_span_fit &f, double rate) {
    double sum = 0.0, weight = 0.0;
    for (size_t j = 0; j + 1 < f.amp.size(); j++) {
        // Its angle is the phase advance between the spans and its magnitude the product of both
        // amplitudes, so faded spans count little.
        const cd turn = f.amp[j + 1] * std::conj(f.amp[j]);
        const double w = std::abs(turn);
        if (!(w > 0.0)) continue;
        // The angle lies within half a turn, which bounds the measurable error: middles 1000
        // samples apart at 12000 samples/s reach 6 Hz either way.
        sum += w * std::arg(turn) / (QL_TWO_PI * (f.at[j + 1] - f.at[j]) / rate);
        weight += w;
    }
    return weight > 0.0 ? sum / weight : 0.0;
}

void ql_span_residual_line(const ql_span_fit &f, double rate, double mid, double *hz,
                           double *hz_s) {
    double w = 0.0, wt = 0.0, wf = 0.0, wtt = 0.0, wtf = 0.0;
    for (size_t j = 0; j + 1 < f.amp.size(); j++) {
        const cd turn = f.amp[j + 1] * std::conj(f.amp[j]);
        const double a = std::abs(turn);
        if (!(a > 0.0)) continue;
        // Times count from mid, so the line's intercept is the value there.
        const double t = (0.5 * (f.at[j] + f.at[j + 1]) - mid) / rate;
        const double hz_j = std::arg(turn) / (QL_TWO_PI * (f.at[j + 1] - f.at[j]) / rate);
        w += a;
        wt += a * t;
        wf += a * hz_j;
        wtt += a * t * t;
        wtf += a * t * hz_j;
    }
    *hz = *hz_s = 0.0;
    if (!(w > 0.0)) return;
    // Zero when all turns share one time, where no slope can be determined.
    const double spread = w * wtt - wt * wt;
    *hz_s = f.amp.size() >= 3 && spread > 0.0 ? (w * wtf - wt * wf) / spread : 0.0;
    *hz = (wf - *hz_s * wt) / w;
}

// Start *j at 0 for a new pass, since it only moves forward.
cd ql_span_amplitude(const ql_span_fit &f, size_t *j, double s) {
    while (*j + 1 < f.at.size() && f.at[*j + 1] <= s) (*j)++;
    // Also catches a single-span fit, which has no right neighbour.
    if (s <= f.at[0] || *j + 1 >= f.at.size()) return f.amp[*j];
    // With middles at 100 and 200, s = 125 gives w = 0.25.
    const double w = (s - f.at[*j]) / (f.at[*j + 1] - f.at[*j]);
    return (1.0 - w) * f.amp[*j] + w * f.amp[*j + 1];
}

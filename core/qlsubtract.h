// Subtraction of a rebuilt signal: the QL_SUBTRACT setting of every decoder's residue search,
// and the least-squares complex amplitude of a rebuilt signal fitted over spans of its chips or
// symbols and interpolated between them, so that slow fading and a small carrier error follow.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

/// On unless the environment says QL_SUBTRACT=off (to compare, or to keep one search).
bool ql_subtract_on();

/// The diagnostic line before each search of a residue, with the number of spots subtracted.
inline constexpr char QL_RESIDUE_LINE[] = "Residue: %d spot(s) subtracted, searched again\n";

/// A rebuilt signal at unit amplitude: v[k] is its value at sample first + k (len samples); its
/// units (chips or symbols) of unit_len samples run from sample start.
struct ql_span_model {
    const std::complex<double> *v;
    int first, len;
    int start, units, unit_len;
};

/// The fitted amplitude at the middle sample of each span; spans with no model energy inside
/// the data are left out. energy: what the fit takes out of the data, the sum over spans of
/// |sum x conj(v)|^2 / sum |v|^2 (real data: twice that), larger when the model sits better.
struct ql_span_fit {
    std::vector<double> at;
    std::vector<std::complex<double>> amp;
    double energy = 0.0;
};

/// Fits x (count samples) as amp * v over spans of about span_units units, the model's units
/// shared out evenly among them so that none is fitted on a few units' noise.
ql_span_fit ql_fit_spans(const std::complex<double> *x, int count, const ql_span_model &m,
                         int span_units);
/// The same for real data as the real part of amp * v, v analytic (its tones well away from 0
/// and from half the sample rate, so that the model's image is orthogonal to it).
ql_span_fit ql_fit_spans(const double *x, int count, const ql_span_model &m, int span_units);

/// The carrier error the fit leaves, Hz: the phase turn from one span to the next over the time
/// between their middles, averaged with the amplitudes' weight (0 with fewer than two spans).
double ql_span_residual_hz(const ql_span_fit &f, double rate);

/// The same error as a line in time, for a carrier that drifts: its value at sample mid, Hz
/// (*hz), and its slope, Hz/s (*hz_s), fitted to the turns from span to span with the
/// amplitudes' weight; a slope of 0 with fewer than three spans.
void ql_span_residual_line(const ql_span_fit &f, double rate, double mid, double *hz, double *hz_s);

/// The fitted amplitude at sample s (f not empty): linear between the spans' middles, held
/// beyond the ends. *j carries the span reached from one call to the next; s never decreases.
std::complex<double> ql_span_amplitude(const ql_span_fit &f, size_t *j, double s);

// Frequency-domain resampler: one FFT of the whole input, spectrum cut or zero-extended
// to the output length, one inverse FFT.
#pragma once

#include <fftw3.h>

/// out: allocated with malloc, owned by the caller. 0, or -1 (nothing written), also when
/// the output would outgrow the input by more than QL_MAX_GROWTH (core/qlgrowth.h).
int resample_to_rate(const double *in, int count, int in_rate, int out_rate, double **out,
                     int *out_count);

/// The output length of resample_to_rate for count samples: 0 with *out_count set, or -1
/// where it would fail.
int resample_length(int count, int in_rate, int out_rate, int *out_count);

/// The spectrum of count samples cut or zero-extended to m bins as resample_to_rate does it:
/// bins 0 .. min(count, m) / 2 and the as many negative ones less one; every other bin 0.
void resample_bins(const fftw_complex *in, int count, fftw_complex *out, int m);

/// In-place complex transform of n points (sign FFTW_FORWARD or FFTW_BACKWARD), the plan made
/// and destroyed under the FFT lock. 0, or -1 when no plan can be made.
int resample_transform(fftw_complex *buf, int n, int sign);

// Frequency-domain resampler: one FFT of the whole input, spectrum cut or zero-extended
// to the output length, one inverse FFT.
#pragma once

/// out: allocated with malloc, owned by the caller. 0, or -1 (nothing written), also when
/// the output would outgrow the input by more than QL_MAX_GROWTH (core/qlgrowth.h).
int resample_to_rate(const double *in, int count, int in_rate, int out_rate, double **out,
                     int *out_count);

// Whole-recording transforms on the threads: a large transform is split into sub-transforms of
// fixed sizes, each done by one plan, so that its result depends on its size alone and is the
// same bit for bit on any number of threads.
#pragma once

#include <fftw3.h>

/// Transforms from this many points on are split; smaller ones take one plan.
inline constexpr int QL_SPLIT_MIN = 1 << 15;

/// The split of an n-point transform into n1 transforms of n2 points and n2 of n1 points:
/// n1 the largest divisor of n not above its square root. n1 is 1 (one plan) for n below
/// QL_SPLIT_MIN or without a divisor of at least 16 there.
struct ql_dft_split {
    int n1, n2;
};
ql_dft_split ql_split_of(int n);

/// The unnormalised n-point DFT of data in place (sign FFTW_FORWARD or FFTW_BACKWARD), its
/// sub-transforms spread over ql_threads() threads. 0, or -1 (data undefined) when memory or a
/// plan cannot be had.
int ql_dft(fftw_complex *data, int n, int sign);

/// The forward n-point DFT of x[0 .. count-1] (zero from count to n, count <= n) into
/// out[0 .. n/2], the bins of non-negative frequency. 0, or -1 as ql_dft.
int ql_dft_real(const double *x, int count, int n, fftw_complex *out);

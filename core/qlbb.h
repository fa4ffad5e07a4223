// Whole-recording spectrum and decimated complex baseband around a carrier, and the
// process-wide lock that serialises FFT planning for every unit of the suite.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <memory>
#include <new>

#include <fftw3.h>

#include "core/qlworkspace.h"

/// One forward FFT of a whole recording (unnormalised). `bins` comes from ql_fft_malloc.
struct ql_spectrum {
    fftw_complex *bins;
    int fft_size;   // N, at least the number of input samples, 7-smooth
    int nbins;      // N/2+1 for audio, N for I/Q
    int is_complex; // 0 audio, 1 I/Q
    int rate;       // input rate, Hz
    int bb_rate;    // baseband rate later extractions produce, Hz
    int bb_size;    // inverse size M, M/N = bb_rate/rate exactly
    int bb_count;   // baseband samples that correspond to recorded input
};

/// Decimated complex baseband. `samples` (bb_size values) comes from ql_fft_malloc.
struct ql_baseband {
    std::complex<double> *samples;
    int count;        // usable samples
    double rate;      // Hz
    double center_hz; // input frequency of baseband 0 Hz (the centre bin actually used)
};

/// N = k*p and M = k*q, both 7-smooth, for the smallest admissible k >= ceil(count/p).
int choose_sizes(unsigned int count, int rate, int bb_rate, int *fft_size, int *bb_size);

/// Planner lock: hold it only while creating or destroying an FFT plan.
void ql_fftw_lock();
void ql_fftw_unlock();

/// A one-dimensional complex plan of n points (sign FFTW_FORWARD or FFTW_BACKWARD),
/// estimate-only, created under the planner lock; null when FFTW cannot make it.
fftw_plan ql_plan_dft_1d(int n, fftw_complex *in, fftw_complex *out, int sign);
/// A real-to-complex plan of n points (n/2+1 bins out), made the same way.
fftw_plan ql_plan_dft_r2c_1d(int n, double *in, fftw_complex *out);

/// Owns an FFT plan for the rest of a call; destroys it under the planner lock.
struct ql_plan_guard {
    fftw_plan plan;
    explicit ql_plan_guard(fftw_plan p) : plan(p) {}
    ql_plan_guard(const ql_plan_guard &) = delete;
    ql_plan_guard &operator=(const ql_plan_guard &) = delete;
    ~ql_plan_guard();
};

/// Deleter for arrays from ql_fft_malloc held in a std::unique_ptr.
struct ql_fftw_deleter {
    void operator()(void *p) const { ql_fft_free(p); }
};

/// An FFT buffer: n elements from ql_fft_malloc (aligned for FFTW; a kept one while a workspace
/// scope lives), freed on every path; null when memory runs out.
template <class T> using ql_fft_array = std::unique_ptr<T[], ql_fftw_deleter>;
template <class T> ql_fft_array<T> ql_fft_alloc(size_t n) {
    return ql_fft_array<T>(static_cast<T *>(ql_fft_malloc(sizeof(T) * n)));
}

/// A working array of n elements, not initialised; null when memory runs out, so that a
/// failure takes the caller's result path instead of unwinding.
template <class T> using ql_array = std::unique_ptr<T[]>;
template <class T> ql_array<T> ql_alloc(size_t n) {
    return ql_array<T>(new (std::nothrow) T[n]);
}
/// Moves the first `count` elements into a new array of `room`; false (the array kept) when
/// memory runs out.
template <class T> bool ql_regrow(ql_array<T> *a, size_t count, size_t room) {
    ql_array<T> grown = ql_alloc<T>(room);
    if (!grown) return false;
    std::copy(a->get(), a->get() + count, grown.get());
    *a = std::move(grown);
    return true;
}

int ql_spectrum_real(const double *x, int count, int rate, int bb_rate, ql_spectrum *out);
int ql_spectrum_iq(const double *i, const double *q, int count, int rate, int bb_rate,
                   ql_spectrum *out);
/// freq_hz: carrier in the input's frequency scale (I/Q: offset from the capture centre).
int ql_baseband_extract(const ql_spectrum *spectrum, double freq_hz, ql_baseband *out);
void ql_spectrum_free(ql_spectrum *spectrum);
void ql_baseband_free(ql_baseband *baseband);

int ql_baseband_real(const double *x, int count, int rate, double freq_hz, int bb_rate,
                     ql_baseband *out);
int ql_baseband_iq(const double *i, const double *q, int count, int rate, double freq_hz,
                   int bb_rate, ql_baseband *out);

// Whole-recording FFT, a rectangular slice of bins around the carrier and one short inverse FFT
// give the decimated complex baseband every on-off-keying decode starts from (both transforms
// split over the threads when large); the planner lock here serialises FFT plan creation and
// destruction for the whole suite.
#include "core/qlbb.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/qlfft.h"
#include "core/qlparallel.h"

// The mutex is not recursive: a thread that already holds it must not call the plan helpers below
// or let a ql_plan_guard with a plan go out of scope, or it would deadlock.
static std::mutex fftw_planner;
static int planner_thread_safe = 0; // read and written only under fftw_planner

void ql_fftw_lock() {
    fftw_planner.lock();
    // Done on the first lock, before the caller that took it can create a plan.
    if (!planner_thread_safe) {
        fftw_make_planner_thread_safe();
        planner_thread_safe = 1;
    }
}

void ql_fftw_unlock() {
    fftw_planner.unlock();
}

fftw_plan ql_plan_dft_1d(int n, fftw_complex *in, fftw_complex *out, int sign) {
    ql_fftw_lock();
    // FFTW_ESTIMATE plans without touching the arrays, so `in` may already hold data; a measuring
    // plan would overwrite it.
    fftw_plan p = fftw_plan_dft_1d(n, in, out, sign, FFTW_ESTIMATE);
    ql_fftw_unlock();
    return p;
}

fftw_plan ql_plan_dft_r2c_1d(int n, double *in, fftw_complex *out) {
    ql_fftw_lock();
    fftw_plan p = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    ql_fftw_unlock();
    return p;
}

ql_plan_guard::~ql_plan_guard() {
    // A guard around a plan that FFTW could not make holds null and has nothing to destroy, so it
    // skips the lock.
    if (!plan) return;
    ql_fftw_lock();
    fftw_destroy_plan(plan);
    ql_fftw_unlock();
}

// Divides out 2, 3, 5 and 7 and checks that 1 is left: 360 passes, 22 leaves 11 and fails. n must
// be at least 1, as 0 would loop forever; choose_sizes ensures this.
static bool seven_smooth(int64_t n) {
    static const int primes[] = {2, 3, 5, 7};
    for (int p : primes)
        while (n % p == 0) n /= p;
    return n == 1;
}

// With rate 48000 and bb_rate 500 the gcd is 500, so p = 96 and q = 1. For count = 100000 the
// search starts at k = 1042 and stops at 1050, giving N = 100800 and M = 1050. Using one k for
// both sizes keeps M/N equal to bb_rate/rate exactly.
int choose_sizes(unsigned int count, int rate, int bb_rate, int *fft_size, int *bb_size) {
    if (rate <= 0 || bb_rate <= 0 || !fft_size || !bb_size) return -1;
    int64_t a = rate, b = bb_rate;
    while (b != 0) {
        int64_t t = a % b;
        a = b;
        b = t;
    }
    int64_t p = rate / a, q = bb_rate / a;
    int64_t k = ((int64_t)count + p - 1) / p;
    if (k < 1) k = 1;
    // If p or q has a prime factor above 7, no k can succeed: 11000 to 1000 Hz gives p = 11. The
    // cap on tries ends such a search with -1.
    for (int tries = 0; tries < 100000; tries++, k++) {
        int64_t n = k * p, m = k * q;
        // Both grow with k: once either leaves the int range no later k can fit.
        if (n > INT_MAX || m > INT_MAX) return -1;
        if (seven_smooth(n) && seven_smooth(m)) {
            *fft_size = (int)n;
            *bb_size = (int)m;
            return 0;
        }
    }
    return -1;
}

// Fills the size fields shared by both spectrum kinds; the caller sets bins, nbins, is_complex.
static int spectrum_geometry(int count, int rate, int bb_rate, ql_spectrum *out) {
    // Must come before the cast below, which would turn a negative count into a huge unsigned one.
    if (count < 0) return -1;
    if (choose_sizes((unsigned int)count, rate, bb_rate, &out->fft_size, &out->bb_size) != 0)
        return -1;
    out->rate = rate;
    out->bb_rate = bb_rate;
    out->bb_count = (int)std::floor((double)count * bb_rate / rate);
    return 0;
}

int ql_spectrum_real(const double *x, int count, int rate, int bb_rate, ql_spectrum *out) {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    ql_spectrum s = {};
    if ((count > 0 && !x) || spectrum_geometry(count, rate, bb_rate, &s) != 0) return -1;
    // The spectrum of real input is conjugate-symmetric, so bins 0 to N/2 hold all of it: 50401
    // bins for N = 100800.
    const size_t nb = (size_t)s.fft_size / 2 + 1;
    ql_fft_array<fftw_complex> bins = ql_fft_alloc<fftw_complex>(nb);
    if (!bins || ql_dft_real(x, count, s.fft_size, bins.get()) != 0) return -1;
    s.bins = bins.release();
    s.nbins = (int)nb;
    s.is_complex = 0;
    *out = s;
    return 0;
}

int ql_spectrum_iq(const double *i, const double *q, int count, int rate, int bb_rate,
                   ql_spectrum *out) {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    ql_spectrum s = {};
    if ((count > 0 && (!i || !q)) || spectrum_geometry(count, rate, bb_rate, &s) != 0) return -1;
    size_t n = (size_t)s.fft_size;
    ql_fft_array<fftw_complex> bins = ql_fft_alloc<fftw_complex>(n);
    if (!bins) return -1;
    fftw_complex *b = bins.get();
    // Samples from `count` up to the FFT size are zero padding. Each index depends on no other, so
    // the ranges can be filled on separate threads.
    ql_parallel_ranges((long long)n, 1 << 16, ql_threads(), [&](long long lo, long long hi) {
        for (long long k = lo; k < hi; k++) {
            b[k][0] = k < count ? i[k] : 0.0;
            b[k][1] = k < count ? q[k] : 0.0;
        }
    });
    // The transform runs in place, so the padded input is replaced by its N bins, negative
    // frequencies in the upper half.
    if (ql_dft(b, s.fft_size, FFTW_FORWARD) != 0) return -1;
    s.bins = bins.release();
    s.nbins = s.fft_size;
    s.is_complex = 1;
    *out = s;
    return 0;
}

// Shifts the carrier to 0 Hz by copying the M bins around it into a short spectrum and inverting
// that. The input spectrum is only read, so one spectrum can serve many carriers.
int ql_baseband_extract(const ql_spectrum *spectrum, double freq_hz, ql_baseband *out) {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    const ql_spectrum *s = spectrum;
    if (!s || !s->bins || s->fft_size <= 0 || s->bb_size <= 0 || s->rate <= 0 || s->nbins <= 0)
        return -1;
    int64_t n = s->fft_size, m = s->bb_size;
    // A centre bin outside the int range (or NaN) has no meaning for any recording.
    double centre = freq_hz * n / s->rate;
    // Written as a negated comparison so that NaN, for which every ordered comparison is false, is
    // rejected as well.
    if (!(std::fabs(centre) <= (double)INT_MAX)) return -1;
    // Rounding to a whole bin can leave the carrier up to half a bin off 0 Hz. With rate 48000 and
    // N = 100800, 700.1 Hz falls at 1470.21, so bin 1470 is used and center_hz reports 700.0.
    int64_t g = std::lround(centre);
    ql_fft_array<fftw_complex> bb = ql_fft_alloc<fftw_complex>((size_t)m);
    if (!bb) return -1;
    fftw_complex *dst = bb.get();
    // Needed for audio, where slice positions outside bins 0 to N/2 are skipped below and must
    // read as zero.
    std::memset(dst, 0, sizeof(fftw_complex) * (size_t)m);
    // FFTW leaves both directions unnormalised; dividing by N rather than M keeps a complex tone's
    // amplitude unchanged after decimation.
    double scale = 1.0 / (double)n;
    int64_t first = -(m / 2);
    for (int64_t i = first; i < m + first; i++) {
        int64_t h = g + i;
        // I/Q bins are circular, so h = -3 with N = 100 wraps to 97; the extra addition is needed
        // because % keeps the sign in C++.
        if (s->is_complex) {
            h %= n;
            if (h < 0) h += n;
        } else if (h < 0 || h >= s->nbins) {
            continue;
        }
        // Puts the slice in FFT order: offset 0 goes to bin 0 and offset -1 to bin M-1.
        int64_t k = (i + m) % m;
        dst[k][0] = s->bins[h][0] * scale;
        dst[k][1] = s->bins[h][1] * scale;
    }
    if (ql_dft(dst, (int)m, FFTW_BACKWARD) != 0) return -1;
    out->samples = reinterpret_cast<std::complex<double> *>(bb.release());
    // Leaves out the tail that comes from zero padding: 100000 samples at 48000 Hz give 1041
    // usable values of the 1050 at 500 Hz.
    out->count = s->bb_count < s->bb_size ? s->bb_count : s->bb_size;
    out->rate = s->bb_rate;
    out->center_hz = (double)g * s->rate / (double)n;
    return 0;
}

// Zeroing the record also makes ql_baseband_extract refuse it afterwards.
void ql_spectrum_free(ql_spectrum *spectrum) {
    if (!spectrum) return;
    ql_fft_free(spectrum->bins);
    std::memset(spectrum, 0, sizeof *spectrum);
}

void ql_baseband_free(ql_baseband *baseband) {
    if (!baseband) return;
    ql_fft_free(baseband->samples);
    std::memset(baseband, 0, sizeof *baseband);
}

int ql_baseband_real(const double *x, int count, int rate, double freq_hz, int bb_rate,
                     ql_baseband *out) {
    ql_spectrum s;
    if (ql_spectrum_real(x, count, rate, bb_rate, &s) != 0) {
        // ql_baseband_extract, which otherwise clears `out`, is not reached on this path.
        if (out) std::memset(out, 0, sizeof *out);
        return -1;
    }
    int r = ql_baseband_extract(&s, freq_hz, out);
    ql_spectrum_free(&s);
    return r;
}

int ql_baseband_iq(const double *i, const double *q, int count, int rate, double freq_hz,
                   int bb_rate, ql_baseband *out) {
    ql_spectrum s;
    if (ql_spectrum_iq(i, q, count, rate, bb_rate, &s) != 0) {
        if (out) std::memset(out, 0, sizeof *out);
        return -1;
    }
    // The result is held until the spectrum has been freed, so a failed extraction does not leak
    // the bins.
    int r = ql_baseband_extract(&s, freq_hz, out);
    ql_spectrum_free(&s);
    return r;
}

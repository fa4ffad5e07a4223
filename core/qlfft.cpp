// Split transform: an n = n1 n2 point DFT as n2 column transforms of n1 points, one twiddle
// factor per element, and n1 row transforms of n2 points; a real transform of even size as a
// complex one of half the size followed by a pass that separates the two interleaved halves.
#include "core/qlfft.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "core/qlbb.h"
#include "core/qlparallel.h"

namespace {

// Sub-transforms gathered and stored together, so that the strided side of each copy moves
// along runs of whole cache lines.
constexpr int BLOCK = 16;
// Sub-transforms lie a multiple of 64 bytes apart in the scratch arrays, so that each has the
// alignment of the array its plan was made on.
constexpr int PAD = 4;
// Elements per thread below which the element-wise passes stay on one thread.
constexpr long long PASS_MIN = 1 << 14;

size_t padded(int n) {
    return (size_t)((n + PAD - 1) / PAD * PAD);
}

// The n-th roots of unity w^m = exp(sign 2 pi i m / n) for m < n, as hi[m / r] lo[m % r]: two
// tables of about sqrt(n) exact values each, so that every root is one complex product away
// from them. Values are pairs (real, imaginary).
struct roots {
    long long r;
    std::vector<double> lo, hi;
};

roots make_roots(int n, int sign) {
    roots t;
    t.r = (long long)std::ceil(std::sqrt((double)n));
    auto fill = [&](std::vector<double> &v, long long count, long long step) {
        v.resize(2 * (size_t)count);
        for (long long j = 0; j < count; j++) {
            const double a = 2.0 * M_PI * (double)(j * step % n) / n;
            v[2 * (size_t)j] = std::cos(a);
            v[2 * (size_t)j + 1] = sign * std::sin(a);
        }
    };
    fill(t.lo, t.r, 1);
    fill(t.hi, (n + t.r - 1) / t.r, t.r);
    return t;
}

// w^(q r + s) into w[0], w[1].
inline void root_at(const roots &t, long long q, long long s, double *w) {
    const double *h = &t.hi[2 * (size_t)q], *l = &t.lo[2 * (size_t)s];
    w[0] = h[0] * l[0] - h[1] * l[1];
    w[1] = h[0] * l[1] + h[1] * l[0];
}

// x[k] *= w^(c k) for k < len (c k < n).
void twiddle(fftw_complex *x, int len, long long c, const roots &t) {
    const long long dq = c / t.r, ds = c % t.r;
    long long q = 0, s = 0;
    for (int k = 0; k < len; k++) {
        double w[2];
        root_at(t, q, s, w);
        const double xr = x[k][0], xi = x[k][1];
        x[k][0] = xr * w[0] - xi * w[1];
        x[k][1] = xr * w[1] + xi * w[0];
        q += dq;
        s += ds;
        if (s >= t.r) {
            s -= t.r;
            q++;
        }
    }
}

// Calls fn(first, k, scratch, stride) for the blocks of up to BLOCK of `count` sub-transforms
// of `len` points, the blocks split over the threads; sub-transform j of a block has
// scratch[j * stride ...]. False when memory for a scratch runs out.
using block_fn = std::function<void(int, int, fftw_complex *, size_t)>;
bool over_blocks(int count, int len, const block_fn &fn) {
    const size_t stride = padded(len);
    const int blocks = (count + BLOCK - 1) / BLOCK;
    std::atomic<bool> failed{false};
    ql_parallel_ranges(blocks, 1, ql_threads(), [&](long long lo, long long hi) {
        ql_fft_array<fftw_complex> scratch = ql_fft_alloc<fftw_complex>(BLOCK * stride);
        if (!scratch) {
            failed = true;
            return;
        }
        for (long long b = lo; b < hi; b++) {
            const int first = (int)b * BLOCK;
            fn(first, std::min(BLOCK, count - first), scratch.get(), stride);
        }
    });
    return !failed;
}

// An in-place plan of n points that serves every sub-transform of the scratch arrays.
fftw_plan sub_plan(int n, int sign, fftw_complex *probe) {
    return ql_plan_dft_1d(n, probe, probe, sign);
}

// Column c of the n1 x n2 input (elements c, c + n2, ...) is transformed, its element k1
// multiplied by w^(c k1), and stored as row c of work; then, for every k1, the n2 values
// work[c n1 + k1] are transformed, their k2-th value being output element k1 + n1 k2.
int split_dft(fftw_complex *data, ql_dft_split sp, int sign) {
    const int n1 = sp.n1, n2 = sp.n2;
    const size_t n = (size_t)n1 * (size_t)n2;
    ql_fft_array<fftw_complex> work = ql_fft_alloc<fftw_complex>(n);
    ql_fft_array<fftw_complex> probe = ql_fft_alloc<fftw_complex>(padded(std::max(n1, n2)));
    if (!work || !probe) return -1;
    ql_plan_guard p1(sub_plan(n1, sign, probe.get())), p2(sub_plan(n2, sign, probe.get()));
    if (!p1.plan || !p2.plan) return -1;
    const roots w = make_roots((int)n, sign);
    fftw_complex *y = work.get();
    const bool columns = over_blocks(n2, n1, [&](int c0, int k, fftw_complex *sc, size_t st) {
        for (int i = 0; i < n1; i++) {
            const fftw_complex *row = data + (size_t)i * n2 + c0;
            for (int j = 0; j < k; j++) std::memcpy(sc[j * st + i], row[j], sizeof(fftw_complex));
        }
        for (int j = 0; j < k; j++) {
            fftw_complex *col = sc + j * st;
            fftw_execute_dft(p1.plan, col, col);
            twiddle(col, n1, c0 + j, w);
            std::memcpy(y + (size_t)(c0 + j) * n1, col, sizeof(fftw_complex) * (size_t)n1);
        }
    });
    if (!columns) return -1;
    const bool rows = over_blocks(n1, n2, [&](int r0, int k, fftw_complex *sc, size_t st) {
        for (int c = 0; c < n2; c++) {
            const fftw_complex *from = y + (size_t)c * n1 + r0;
            for (int j = 0; j < k; j++) std::memcpy(sc[j * st + c], from[j], sizeof(fftw_complex));
        }
        for (int j = 0; j < k; j++) fftw_execute_dft(p2.plan, sc + j * st, sc + j * st);
        for (int k2 = 0; k2 < n2; k2++) {
            fftw_complex *to = data + (size_t)k2 * n1 + r0;
            for (int j = 0; j < k; j++) std::memcpy(to[j], sc[j * st + k2], sizeof(fftw_complex));
        }
    });
    return rows ? 0 : -1;
}

// Sample i of the zero-padded input.
inline double sample(const double *x, int count, long long i) {
    return i < count ? x[i] : 0.0;
}

// One bin of the real transform from a = Z[k] and b = Z[h-k] of the half-size transform of the
// interleaved samples, and the root w = w_n^k: (a + conj b) / 2 - i w (a - conj b) / 2.
inline void real_bin(const double *a, const double *b, const double *w, double *x) {
    const double er = 0.5 * (a[0] + b[0]), ei = 0.5 * (a[1] - b[1]);
    const double dr = 0.5 * (a[0] - b[0]), di = 0.5 * (a[1] + b[1]);
    x[0] = er + (w[0] * di + w[1] * dr);
    x[1] = ei + (w[1] * di - w[0] * dr);
}

// The n-point real transform through the h = n/2 point complex transform of z[m] = x[2m] +
// i x[2m+1], in out itself: bins k and h-k come from Z[k] and Z[h-k] together, with
// w^(h-k) = -conj(w^k).
int even_real(const double *x, int count, int n, fftw_complex *out) {
    const int h = n / 2;
    ql_parallel_ranges(h, PASS_MIN, ql_threads(), [&](long long lo, long long hi) {
        for (long long m = lo; m < hi; m++) {
            out[m][0] = sample(x, count, 2 * m);
            out[m][1] = sample(x, count, 2 * m + 1);
        }
    });
    if (ql_dft(out, h, FFTW_FORWARD) != 0) return -1;
    out[h][0] = out[0][0];
    out[h][1] = out[0][1];
    const roots t = make_roots(n, FFTW_FORWARD);
    ql_parallel_ranges(h / 2 + 1, PASS_MIN, ql_threads(), [&](long long lo, long long hi) {
        long long q = lo / t.r, s = lo % t.r;
        for (long long k = lo; k < hi; k++) {
            double w[2], a[2], b[2], xk[2], xh[2];
            root_at(t, q, s, w);
            if (++s == t.r) {
                s = 0;
                q++;
            }
            std::memcpy(a, out[k], sizeof a);
            std::memcpy(b, out[h - k], sizeof b);
            const double wm[2] = {-w[0], w[1]};
            real_bin(a, b, w, xk);
            real_bin(b, a, wm, xh);
            std::memcpy(out[k], xk, sizeof xk);
            std::memcpy(out[h - k], xh, sizeof xh);
        }
    });
    return 0;
}

// An odd size as a complex transform of the samples with zero imaginary parts.
int odd_real(const double *x, int count, int n, fftw_complex *out) {
    ql_fft_array<fftw_complex> full = ql_fft_alloc<fftw_complex>((size_t)n);
    if (!full) return -1;
    fftw_complex *f = full.get();
    ql_parallel_ranges(n, PASS_MIN, ql_threads(), [&](long long lo, long long hi) {
        for (long long i = lo; i < hi; i++) {
            f[i][0] = sample(x, count, i);
            f[i][1] = 0.0;
        }
    });
    if (ql_dft(f, n, FFTW_FORWARD) != 0) return -1;
    std::memcpy(out, f, sizeof(fftw_complex) * (size_t)(n / 2 + 1));
    return 0;
}

// A real transform below the split size: one real-to-complex plan.
int one_plan_real(const double *x, int count, int n, fftw_complex *out) {
    ql_fft_array<double> in = ql_fft_alloc<double>((size_t)n);
    if (!in) return -1;
    if (count > 0) std::memcpy(in.get(), x, sizeof(double) * (size_t)count);
    std::memset(in.get() + count, 0, sizeof(double) * (size_t)(n - count));
    ql_plan_guard plan(ql_plan_dft_r2c_1d(n, in.get(), out));
    if (!plan.plan) return -1;
    fftw_execute(plan.plan);
    return 0;
}

} // namespace

ql_dft_split ql_split_of(int n) {
    if (n < QL_SPLIT_MIN) return {1, n};
    int d = (int)std::sqrt((double)n);
    while ((long long)(d + 1) * (d + 1) <= n) d++;
    while ((long long)d * d > n) d--;
    while (n % d != 0) d--;
    if (d < 16) return {1, n};
    return {d, n / d};
}

int ql_dft(fftw_complex *data, int n, int sign) {
    if (!data || n <= 0) return -1;
    const ql_dft_split sp = ql_split_of(n);
    if (sp.n1 > 1) return split_dft(data, sp, sign);
    ql_plan_guard plan(ql_plan_dft_1d(n, data, data, sign));
    if (!plan.plan) return -1;
    fftw_execute(plan.plan);
    return 0;
}

int ql_dft_real(const double *x, int count, int n, fftw_complex *out) {
    if (!out || n <= 0 || count < 0 || count > n || (count > 0 && !x)) return -1;
    if (n < 2 * QL_SPLIT_MIN) return one_plan_real(x, count, n, out);
    return n % 2 == 0 ? even_real(x, count, n, out) : odd_real(x, count, n, out);
}

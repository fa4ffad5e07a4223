// Frequency-domain resampler: the whole input's spectrum, cut or zero-extended to the
// output length, transformed back; used to bring audio and mixed captures to 12000 Hz.
#include "pi4/resample.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/qlbb.h"
#include "core/qlgrowth.h"

int resample_transform(fftw_complex *buf, int n, int sign) {
    ql_plan_guard plan(ql_plan_dft_1d(n, buf, buf, sign));
    if (!plan.plan) return -1;
    fftw_execute(plan.plan);
    return 0;
}

int resample_length(int count, int in_rate, int out_rate, int *out_count) {
    if (count < 0 || in_rate <= 0 || out_rate <= 0) return -1;
    if (in_rate == out_rate) {
        *out_count = count;
        return 0;
    }
    const double m_d = (double)out_rate * count / in_rate;
    // The bound is tested before rounding so that m fits an int; 4 samples from 48000 to 12000 Hz
    // come to m = 1 and are refused below.
    if (count <= 1 || !(m_d < INT_MAX + 0.5) || !ql_growth_ok(count, m_d)) return -1;
    const int m = (int)std::llround(m_d);
    if (m <= 1) return -1;
    *out_count = m;
    return 0;
}

void resample_bins(const fftw_complex *a, int count, fftw_complex *b, int m) {
    std::memset(b, 0, sizeof(fftw_complex) * m);
    const int h = (count < m ? count : m) / 2;
    for (int k = 0; k <= h; k++) {
        b[k][0] = a[k][0];
        b[k][1] = a[k][1];
    }
    // Negative frequencies sit at the top of each array. Cutting 8 bins to 4 gives h = 2: bins 0,
    // 1 and 2 are copied above and bin 7 goes to bin 3 here; k = h is left out, as m - h would be
    // bin 2 again.
    for (int k = 1; k < h; k++) {
        b[m - k][0] = a[count - k][0];
        b[m - k][1] = a[count - k][1];
    }
}

int resample_to_rate(const double *in, int count, int in_rate, int out_rate, double **out,
                     int *out_count) {
    if (!in || count < 0 || in_rate <= 0 || out_rate <= 0) return -1;
    if (in_rate == out_rate) {
        // malloc(0) may return null, which would pass for a failure, so empty input still asks for
        // one element.
        double *copy = (double *)std::malloc(sizeof(double) * (count > 0 ? count : 1));
        if (!copy) return -1;
        std::memcpy(copy, in, sizeof(double) * count);
        *out = copy;
        *out_count = count;
        return 0;
    }
    int m = 0;
    if (resample_length(count, in_rate, out_rate, &m) != 0) return -1;

    ql_fft_array<fftw_complex> bins_in = ql_fft_alloc<fftw_complex>(count);
    ql_fft_array<fftw_complex> bins_out = ql_fft_alloc<fftw_complex>(m);
    if (!bins_in || !bins_out) return -1;
    fftw_complex *a = bins_in.get(), *b = bins_out.get();
    for (int k = 0; k < count; k++) {
        a[k][0] = in[k];
        a[k][1] = 0;
    }
    if (resample_transform(a, count, FFTW_FORWARD)) return -1;
    resample_bins(a, count, b, m);
    // The input bins are done with here; freeing them before the result is allocated keeps three
    // large buffers from being held at once.
    bins_in.reset();

    double *res = (double *)std::malloc(sizeof(double) * m);
    if (!res) return -1;
    if (resample_transform(b, m, FFTW_BACKWARD)) {
        std::free(res);
        return -1;
    }
    // FFTW scales neither direction. A steady input of 1 puts count into bin 0, and the backward
    // pass carries that to each output, so the divisor is count, not m.
    const double scale = 1.0 / count;
    for (int j = 0; j < m; j++) res[j] = b[j][0] * scale;
    *out = res;
    *out_count = m;
    return 0;
}

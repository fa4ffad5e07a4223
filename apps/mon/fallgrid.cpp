// Short-time spectrum for the waterfall: one Hann-windowed transform per frame through the
// suite's FFT plans, kept to the bins of the band, in dB.
#include "apps/mon/fallgrid.h"

#include <algorithm>
#include <cmath>

#include "core/qlbb.h"

namespace {

constexpr double PI = 3.14159265358979323846;
// Power floor of the dB scale, far below any recorded noise.
constexpr double TINY_POWER = 1e-30;

// Dividing by n, not n - 1, gives the periodic form: n = 4 yields 0, 0.5, 1, 0.5, and copies
// shifted by half a window add up to 1.
std::vector<double> hann(int n) {
    std::vector<double> w(static_cast<size_t>(n));
    for (int k = 0; k < n; k++) w[static_cast<size_t>(k)] = 0.5 - 0.5 * std::cos(2 * PI * k / n);
    return w;
}

double power(const fftw_complex &c) {
    return c[0] * c[0] + c[1] * c[1];
}

// Index into the transform output of the input frequency f (I/Q: negative offsets wrap).
int bin_index(double f_hz, double bin_hz, int n, bool complex) {
    // With n = 8, bin -1 of a complex input wraps to 7. A real transform fills only outputs 0 to n
    // / 2, so there the index is clamped.
    const int k = static_cast<int>(std::lround(f_hz / bin_hz));
    return complex ? ((k % n) + n) % n : std::clamp(k, 0, n / 2);
}

} // namespace

// Every failure returns before out is touched, so a caller keeps its former grid.
int fall_compute(const mon_block &b, double window_s, double lo_hz, double hi_hz, int max_frames,
                 int max_bins, fall_grid *out) {
    const bool complex = b.y != nullptr;
    const int n = std::max(2, static_cast<int>(std::lround(window_s * b.rate)));
    // At least two frames are required because the longer hop below divides by max_frames - 1.
    if (b.count < n || hi_hz <= lo_hz || max_frames < 2 || max_bins < 1) return -1;
    const double bin_hz = static_cast<double>(b.rate) / n;
    const int first = static_cast<int>(std::floor(lo_hz / bin_hz));
    const int last = static_cast<int>(std::ceil(hi_hz / bin_hz));
    // Both divisions round up: 1001 raw bins with max_bins 400 merge by 3 into 334 cells, the last
    // of which reaches one raw bin past the band.
    const int merge = (last - first + 1 + max_bins - 1) / max_bins;
    const int bins = (last - first + 1 + merge - 1) / merge;
    int hop = std::max(1, n / 2);
    // For example 100000 samples with n = 1000 give 199 frames at hop 500; a limit of 100 raises
    // the hop to 1000 and gives exactly 100.
    if ((b.count - n) / hop + 1 > max_frames)
        hop = static_cast<int>(std::ceil(static_cast<double>(b.count - n) / (max_frames - 1)));
    const int frames = (b.count - n) / hop + 1;

    ql_fft_array<fftw_complex> in = ql_fft_alloc<fftw_complex>(static_cast<size_t>(n));
    ql_fft_array<fftw_complex> spec = ql_fft_alloc<fftw_complex>(static_cast<size_t>(n));
    ql_fft_array<double> real = ql_fft_alloc<double>(static_cast<size_t>(n));
    if (!in || !spec || !real) return -1;
    // Planned before the buffers are filled, since FFTW may overwrite them while planning.
    ql_plan_guard plan(complex ? ql_plan_dft_1d(n, in.get(), spec.get(), FFTW_FORWARD)
                               : ql_plan_dft_r2c_1d(n, real.get(), spec.get()));
    if (!plan.plan) return -1;
    const std::vector<double> w = hann(n);
    out->db.assign(static_cast<size_t>(frames) * bins, 0.0f);
    for (int f = 0; f < frames; f++) {
        const int at = f * hop;
        for (int k = 0; k < n; k++) {
            const double wk = w[static_cast<size_t>(k)];
            if (complex) {
                in[k][0] = wk * b.x[at + k];
                in[k][1] = wk * b.y[at + k];
            } else {
                real[k] = wk * b.x[at + k];
            }
        }
        fftw_execute(plan.plan);
        for (int c = 0; c < bins; c++) {
            double peak = 0;
            // Taking the peak rather than the mean keeps a narrow carrier at full strength however
            // many raw bins share its cell.
            for (int m = 0; m < merge; m++) {
                const int k = first + c * merge + m;
                peak = std::max(peak, power(spec[bin_index(k * bin_hz, bin_hz, n, complex)]));
            }
            out->db[static_cast<size_t>(f) * bins + c] =
                static_cast<float>(10.0 * std::log10(peak + TINY_POWER));
        }
    }
    out->frames = frames;
    out->bins = bins;
    out->hop_s = static_cast<double>(hop) / b.rate;
    out->window_s = static_cast<double>(n) / b.rate;
    // A raw bin is centred on its frequency, so the lower edge lies half a raw bin below it.
    out->lo_hz = (first - 0.5) * bin_hz;
    out->bin_hz = bin_hz * merge;
    return 0;
}

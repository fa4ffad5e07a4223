// The cost floor of decoding a recording: reading it and one FFT over the whole of it (complex,
// of the I/Q pairs with -i), timed in one run. floor_time [-i] FILE.wav prints the seconds.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/iqread.h"
#include "core/qlbb.h"
#include "core/wavread.h"

int main(int argc, char **argv) {
    const bool iq = argc == 3 && strcmp(argv[1], "-i") == 0;
    if (argc != (iq ? 3 : 2)) {
        fprintf(stderr, "usage: floor_time [-i] FILE.wav\n");
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    iq_capture cap{};
    wav_audio audio{};
    if (iq ? iq_read(argv[2], &cap) : wav_read(argv[1], &audio)) return 1;
    const int n = iq ? cap.count : audio.count;
    ql_fft_array<fftw_complex> buf = ql_fft_alloc<fftw_complex>(n);
    if (!buf) return 1;
    for (int k = 0; k < n; k++) {
        buf.get()[k][0] = iq ? cap.i[k] : audio.samples[k];
        buf.get()[k][1] = iq ? cap.q[k] : 0.0;
    }
    {
        ql_plan_guard plan(ql_plan_dft_1d(n, buf.get(), buf.get(), FFTW_FORWARD));
        if (!plan.plan) return 1;
        fftw_execute(plan.plan);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%.3f\n", s);
    iq_free(&cap);
    wav_free(&audio);
    return 0;
}

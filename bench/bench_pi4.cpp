// Speed and memory of the PI4 signal processing on minute-long inputs: the sync search with
// the first-spot and whole-file start ranges, the stretches of a split search, metrics and SNR, the
// resampler, the I/Q scan.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "pi4/pi4iq.h"
#include "pi4/pi4metric.h"
#include "pi4/pi4sync.h"
#include "pi4/resample.h"
#include "tools/qlmod.h"

// Resident and peak resident memory of this process in MB, from /proc/self/status.
static double status_mb(const char *key) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double mb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, std::strlen(key)) == 0)
            mb = std::atof(line + std::strlen(key)) / 1024;
    std::fclose(f);
    return mb;
}

// Runs one step and prints its wall time and the peak memory it added to what was resident.
static void measure(const char *what, const std::function<void()> &step) {
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f) {
        std::fputs("5", f); // resets the peak to the current resident size
        std::fclose(f);
    }
    const double before = status_mb("VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    step();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-46s %8.3f s %8.1f MB peak above resident\n", what, s,
                status_mb("VmHWM:") - before);
}

static std::vector<unsigned char> tones(uint64_t seed) {
    std::vector<unsigned char> t(PI4_SYMBOLS);
    for (int l = 0; l < PI4_SYMBOLS; l++) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        t[l] = (unsigned char)(2 * (seed >> 63) + PI4_SYNCVEC[l]);
    }
    return t;
}

int main() {
    const int audio_n = 60 * PI4_RATE;
    std::vector<double> audio(audio_n, 0.0);
    std::vector<unsigned char> t = tones(1);
    qlmod_carrier tx{1.0, 682.8125, 0.0, qlmod_amplitude_for_snr(-15, 0.1, PI4_RATE, 0), 0.0};
    qlmod_fsk4(audio.data(), nullptr, audio_n, PI4_RATE, &tx, t.data(), PI4_SYMBOLS, 1.0 / 6,
               PI4_TONE_SPACING_HZ);
    qlmod_noise(audio.data(), nullptr, audio_n, 0.1, 2);
    std::vector<float> audio_f(audio.begin(), audio.end());

    double dt = 0, f0 = 0, peak = 0;
    int flip = 0;
    measure("pi4_sync, 60 s, DT max 2 s, +/-150 Hz", [&] {
        pi4_sync(audio.data(), audio_n, 682.8125, 150, 2.0, 1.0 / 60, &dt, &f0, &peak, &flip);
    });
    std::printf("  found DT %.3f s, tone 0 %.2f Hz, flip %+d\n", dt, f0, flip);
    measure("pi4_sync, 60 s, DT max 35.5 s (rest of file)", [&] {
        pi4_sync(audio.data(), audio_n, 682.8125, 150, 35.5, 1.0 / 60, &dt, &f0, &peak, &flip);
    });
    measure("pi4_sync, 60 s, DT max 100000 s", [&] {
        pi4_sync(audio.data(), audio_n, 682.8125, 150, 100000, 1.0 / 60, &dt, &f0, &peak, &flip);
    });
    // The stretches a split search asks for after a transmission at 1 s: starts up to 2 s, then
    // every later start, then pieces of those again; swept one by one, and by one kept profile.
    const struct {
        int first; // sample
        double dt_max;
    } stretches[] = {{0, 2}, {304200, 35.5}, {304200, 5}, {372000, 10}, {540000, 1}};
    double s_dt, s_f0, s_peak;
    int s_flip;
    measure("pi4_sync of each stretch, 2 s + rest + 3 pieces", [&] {
        for (const auto &s : stretches)
            pi4_sync(audio.data() + s.first, audio_n - s.first, 682.8125, 150, s.dt_max, 1.0 / 60,
                     &s_dt, &s_f0, &s_peak, &s_flip);
    });
    measure("pi4_sync_profile of the same stretches", [&] {
        pi4_sync_profile p;
        pi4_sync_profile_init(&p, audio.data(), audio_n, 682.8125, 150, 1.0 / 60);
        for (const auto &s : stretches)
            pi4_sync_profile_best(&p, s.first, s.dt_max, &s_dt, &s_f0, &s_peak, &s_flip);
    });
    measure("pi4_symbol_metrics + pi4_estimate_snr", [&] {
        float m[PI4_SYMBOLS];
        pi4_symbol_metrics(audio_f.data(), audio_n, dt, f0, flip, m);
        double snr = pi4_estimate_snr(audio_f.data(), audio_n, dt, f0);
        std::printf("  SNR %.1f dB (sent -15)\n", snr);
    });

    const int rate = 48000, iq_n = 60 * rate;
    std::vector<double> wide(iq_n, 0.0);
    measure("resample_to_rate 48000 -> 12000, 60 s", [&] {
        double *out = nullptr;
        int m = 0;
        if (resample_to_rate(wide.data(), iq_n, rate, PI4_RATE, &out, &m) == 0) std::free(out);
    });

    std::vector<double> i(iq_n, 0.0), q(iq_n, 0.0);
    const double carriers[3] = {-12000.0, 3000.0, 17500.0};
    for (int b = 0; b < 3; b++) {
        std::vector<unsigned char> bt = tones(10 + b);
        qlmod_carrier c{0.5 + 0.4 * b, carriers[b] - PI4_TONE0_BELOW_CARRIER_HZ, 0.0,
                        qlmod_amplitude_for_snr(-10, 0.1, rate, 1), 0.0};
        qlmod_fsk4(i.data(), q.data(), iq_n, rate, &c, bt.data(), PI4_SYMBOLS, 1.0 / 6,
                   PI4_TONE_SPACING_HZ);
    }
    qlmod_noise(i.data(), q.data(), iq_n, 0.1, 3);
    pi4_scan_hit hits[20];
    int nhits = 0;
    measure("iq_scan, 60 s at 48000 Hz, +/-24000 Hz, 20 hits", [&] {
        nhits = iq_scan(i.data(), q.data(), iq_n, rate, 0.0, 24000, 2.0, 55, 20, hits);
    });
    for (int h = 0; h < nhits && h < 5; h++)
        std::printf("  hit %+9.1f Hz at %.3f s, score %d\n", hits[h].carrier_hz, hits[h].start_s,
                    hits[h].score);
    measure("iq_mix_to_audio, 60 s at 48000 Hz", [&] {
        double *out = nullptr;
        int m = 0;
        if (iq_mix_to_audio(i.data(), q.data(), iq_n, rate, 3000.0, 800.0, PI4_RATE, &out, &m) == 0)
            std::free(out);
    });
    return 0;
}

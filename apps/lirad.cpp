// lirad: the PI4 beacon decoder. Reads SSB audio (or, with -i, a wideband I/Q capture),
// finds and decodes every PI4 transmission in it and prints one line per spot.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/iqread.h"
#include "core/wavread.h"
#include "pi4/pi4fano.h"
#include "pi4/pi4iq.h"
#include "pi4/pi4metric.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4sync.h"
#include "pi4/resample.h"

static const char *const VERSION = "1.0.0";
static const char *const MAKER = "QUILL Console developers 2026";

static constexpr double RATE_HZ = PI4_RATE;
static constexpr double DT_STEP_S = 1.0 / 60.0;
static constexpr int MAX_SPOTS = 20;
static constexpr int IQ_MIN_SCORE = 55;
static constexpr double IQ_LEAD_S = 2.0;
static constexpr double IQ_AUDIO_CARRIER_HZ = 800.0;

struct run_settings {
    double freq = 800.0;
    double tol = 150.0;
    double dt_max = 2.0;
    char stamp[7] = {};
    bool diag = false;
    bool iq = false;
    bool scan = false;
    const char *path = nullptr;
};

using float_buf = std::unique_ptr<float, decltype(&free)>;
using double_buf = std::unique_ptr<double, decltype(&free)>;

static void print_usage(FILE *f, const char *prog) {
    fprintf(f, "lirad %s - %s - PI4 (PharusIgnis4) decoder command-line tool\n", VERSION, MAKER);
    fprintf(f, "\n");
    fprintf(f, "Usage: %s [options] file.wav\n", prog);
    fprintf(f, "\n");
    fprintf(f, "Options:\n");
    fprintf(f, "  -f FREQ    Nominal CW carrier frequency, in Hz (default 800)\n");
    fprintf(f, "  -t TOL     Half-width of the search range, in Hz (default 150)\n");
    fprintf(f, "  -d DTMAX   Upper bound of the time-offset search, in seconds, for\n");
    fprintf(f, "             the first spot (default 2.0) - further spots later in the\n");
    fprintf(f, "             file are found automatically, see below\n");
    fprintf(f, "  -T HHMMSS  UTC timestamp to display (default: system time)\n");
    fprintf(f, "  -D         Diagnostic mode: prints all diagnostics on stderr\n");
    fprintf(f, "             (without -D, minimal output: just the\n");
    fprintf(f, "             result line(s), or one error line on failure)\n");
    fprintf(f, "  -i         I/Q mode: file.wav is a wideband stereo I/Q capture\n");
    fprintf(f, "             (RIFF or RF64, left=I, right=Q), not SSB audio - use\n");
    fprintf(f, "             -t to cover the captured bandwidth (e.g. -t 27000 for\n");
    fprintf(f, "             a +/-27 kHz capture). -f is the baseband carrier\n");
    fprintf(f, "             frequency to center the search on (0 = I/Q center).\n");
    fprintf(f, "  -s         Scan mode (with -i): report every PI4 candidate found\n");
    fprintf(f, "             across the search band, not just the strongest -\n");
    fprintf(f, "             for a capture that may hold more than one station\n");
    fprintf(f, "  -v         Prints \"lirad %s - %s\" and exits (no file needed)\n", VERSION,
            MAKER);
    fprintf(f, "  -V         Prints the version number and exits\n");
    fprintf(f, "  -h         Prints this help and exits\n");
    fprintf(f, "\n");
    fprintf(f, "Output (stdout): HHMMSS SNR   DT   DF : MESSAGE, one line per spot.\n");
    fprintf(f, "DT is always the offset from the very start of the file. After a\n");
    fprintf(f, "spot is decoded, the rest of the file is searched automatically for\n");
    fprintf(f, "another one (e.g. the beacon's next cycle); each gets its own line.\n");
    fprintf(f, "\n");
    fprintf(f, "Example:\n");
    fprintf(f, "  %s beacon.wav\n", prog);
    fprintf(f, "  %s -D -f 800 -t 150 -d 2.0 -T 190500 beacon.wav\n", prog);
}

// Rounds x to an integer within [lo, hi]; NaN gives lo.
static int64_t clamp_round(double x, int64_t lo, int64_t hi) {
    if (!(x >= static_cast<double>(lo))) return lo;
    if (x >= static_cast<double>(hi)) return hi;
    return std::llround(x);
}

// Message as shown: trailing spaces dropped, leading spaces as '_'.
static void display_message(const char message[9], char out[9]) {
    size_t n = strnlen(message, 8);
    while (n > 0 && message[n - 1] == ' ') n--;
    bool leading = true;
    for (size_t k = 0; k < n; k++) {
        if (message[k] != ' ') leading = false;
        out[k] = leading ? '_' : message[k];
    }
    out[n] = '\0';
}

static float_buf float_copy(const double *x, int count) {
    float_buf copy(
        static_cast<float *>(malloc(static_cast<size_t>(count > 0 ? count : 1) * sizeof(float))),
        &free);
    if (copy)
        for (int k = 0; k < count; k++) copy.get()[k] = static_cast<float>(x[k]);
    return copy;
}

// A run that printed spots succeeds only if standard output took them.
static int finish(int spots) {
    if (spots == 0) return 1;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "lirad: write error\n");
        return 1;
    }
    return 0;
}

static int run_audio(const run_settings &s) {
    wav_audio audio{};
    if (wav_read(s.path, &audio) != 0) {
        fprintf(stderr, "lirad: failed to read '%s'\n", s.path);
        return 1;
    }
    std::unique_ptr<wav_audio, decltype(&wav_free)> hold(&audio, &wav_free);
    if (s.diag)
        fprintf(stderr, "File: %s (%d Hz, %d channel(s), %d-bit, %ld samples = %.1f s)\n", s.path,
                audio.rate, audio.channels, audio.bits, static_cast<long>(audio.count),
                static_cast<double>(audio.count) / audio.rate);
    if (audio.rate != PI4_RATE) {
        if (s.diag)
            fprintf(stderr, "File is at %d Hz, resampling to %d Hz...\n", audio.rate, PI4_RATE);
        double *resampled = nullptr;
        int n = 0;
        if (resample_to_rate(audio.samples, audio.count, audio.rate, PI4_RATE, &resampled, &n) !=
            0) {
            fprintf(stderr, "lirad: resampling failed\n");
            return 1;
        }
        free(audio.samples);
        audio.samples = resampled;
        audio.rate = PI4_RATE;
        audio.count = n;
        if (s.diag)
            fprintf(stderr, "Resampled: %ld samples at %d Hz (%.1f s)\n", static_cast<long>(n),
                    PI4_RATE, n / RATE_HZ);
    }
    float_buf copy = float_copy(audio.samples, audio.count);
    if (!copy) {
        fprintf(stderr, "lirad: memory allocation failed\n");
        return 1;
    }

    const int64_t count = audio.count;
    const double tx_s = ql_pi4_duration();
    int64_t offset = 0;
    int spots = 0;
    while (spots < MAX_SPOTS) {
        double remaining = static_cast<double>(count - offset) / RATE_HZ;
        if (remaining < tx_s + 0.2) break;
        double bound = spots == 0 ? s.dt_max : remaining - tx_s - 0.1;
        double dt = 0, f0 = 0, peak = 0;
        int flip = 1;
        if (pi4_sync(audio.samples + offset, static_cast<int>(count - offset),
                     s.freq - PI4_TONE0_BELOW_CARRIER_HZ, s.tol, bound, DT_STEP_S, &dt, &f0, &peak,
                     &flip) != 0) {
            if (spots == 0)
                fprintf(stderr,
                        "lirad: no PI4 spot found in the search window (carrier %.0f +/- %.0f Hz, "
                        "first %.1f s of the file)\n",
                        s.freq, s.tol, s.dt_max);
            break;
        }
        double abs_dt = static_cast<double>(offset) / RATE_HZ + dt;
        double snr = pi4_estimate_snr(copy.get(), audio.count, abs_dt, f0);
        float metrics[PI4_SYMBOLS];
        int mrc = pi4_symbol_metrics(copy.get(), audio.count, abs_dt, f0, flip, metrics);
        double carrier = f0 + PI4_TONE0_BELOW_CARRIER_HZ;
        if (s.diag)
            fprintf(stderr,
                    "Spot %d: DT=%+.3f s  DF(tone0)=%.2f Hz  DF(carrier)=%.2f Hz  flip=%+d  "
                    "ccfpeak=%.1f  SNR=%.1f dB\n",
                    spots + 1, abs_dt, f0, carrier, flip, peak, snr);
        if (mrc != 0) {
            if (spots == 0)
                fprintf(stderr, "lirad: demodulation window runs past the end of the file (signal "
                                "too short after the sync point)\n");
            break;
        }
        char message[9];
        int fano_metric = 0;
        if (pi4_decode_message(metrics, message, &fano_metric) != 0) {
            if (spots == 0)
                fprintf(stderr,
                        "lirad: no valid message decoded (candidate at DT=%+.3f s, DF=%.0f Hz)\n",
                        abs_dt, carrier);
            break;
        }
        if (s.diag) fprintf(stderr, "(Fano metric = %ld)\n", static_cast<long>(fano_metric));
        char shown[9];
        display_message(message, shown);
        printf("%s %3.0f %4.1f %4.0f : %s\n", s.stamp, snr, abs_dt, carrier, shown);
        spots++;
        offset += clamp_round((tx_s + dt) * RATE_HZ, 0, count);
    }
    return finish(spots);
}

static int run_iq(const run_settings &s) {
    iq_capture cap{};
    if (iq_read(s.path, &cap) != 0) {
        fprintf(stderr, "lirad: failed to read '%s' as I/Q\n", s.path);
        return 1;
    }
    std::unique_ptr<iq_capture, decltype(&iq_free)> hold(&cap, &iq_free);
    if (s.diag)
        fprintf(stderr, "I/Q file: %s (%d Hz, %d-bit, %ld samples = %.1f s)\n", s.path, cap.rate,
                cap.bits, static_cast<long>(cap.count), static_cast<double>(cap.count) / cap.rate);
    pi4_scan_hit hits[MAX_SPOTS];
    int nhits = iq_scan(cap.i, cap.q, cap.count, cap.rate, s.freq, s.tol, s.dt_max, IQ_MIN_SCORE,
                        s.scan ? MAX_SPOTS : 1, hits);
    if (nhits <= 0) {
        fprintf(stderr,
                "lirad: no PI4 candidate found in the I/Q search window (carrier %.0f +/- %.0f "
                "Hz, first %.1f s)\n",
                s.freq, s.tol, s.dt_max);
        return 1;
    }
    if (s.diag) fprintf(stderr, "%d wideband candidate(s) above threshold.\n", nhits);

    // Taking the real part of the mixed capture keeps every station's mirror image, which a
    // scan candidate beside a station can decode once more at the wrong carrier: a message
    // already reported for the same transmission (start within a second) is such an image.
    struct reported {
        char message[9];
        double dt;
    } printed[MAX_SPOTS];
    int spots = 0;
    for (int c = 0; c < nhits; c++) {
        const int num = c + 1;
        const pi4_scan_hit &hit = hits[c];
        int64_t start = clamp_round((hit.start_s - IQ_LEAD_S) * cap.rate, 0, cap.count);
        if (start >= cap.count) continue;
        double *mixed = nullptr;
        int m = 0;
        if (iq_mix_to_audio(cap.i + start, cap.q + start, static_cast<int>(cap.count - start),
                            cap.rate, hit.carrier_hz, IQ_AUDIO_CARRIER_HZ, PI4_RATE, &mixed,
                            &m) != 0) {
            if (s.diag) fprintf(stderr, "Candidate %d: mix/resample failed, skipped.\n", num);
            continue;
        }
        double_buf audio(mixed, &free);
        float_buf copy = float_copy(mixed, m);
        if (!copy) {
            if (s.diag) fprintf(stderr, "Candidate %d: memory allocation failed, skipped.\n", num);
            continue;
        }
        double dt = 0, f0 = 0, peak = 0;
        int flip = 1;
        if (pi4_sync(mixed, m, IQ_AUDIO_CARRIER_HZ - PI4_TONE0_BELOW_CARRIER_HZ, 150.0, 4.0,
                     DT_STEP_S, &dt, &f0, &peak, &flip) != 0) {
            if (s.diag)
                fprintf(stderr, "Candidate %d: re-sync failed after mixing, skipped.\n", num);
            continue;
        }
        double snr = pi4_estimate_snr(copy.get(), m, dt, f0);
        float metrics[PI4_SYMBOLS];
        int mrc = pi4_symbol_metrics(copy.get(), m, dt, f0, flip, metrics);
        if (s.diag)
            fprintf(stderr,
                    "Candidate %d: carrier=%.1f Hz (scan hint), DT(local)=%+.3f s  "
                    "DF(tone0)=%.2f Hz  SNR=%.1f dB\n",
                    num, hit.carrier_hz, dt, f0, snr);
        if (mrc != 0) continue;
        char message[9];
        int fano_metric = 0;
        if (pi4_decode_message(metrics, message, &fano_metric) != 0) {
            if (s.diag) fprintf(stderr, "Candidate %d: no valid message decoded.\n", num);
            continue;
        }
        double abs_dt = static_cast<double>(start) / cap.rate + dt;
        if (s.diag) fprintf(stderr, "(Fano metric = %ld)\n", static_cast<long>(fano_metric));
        const reported *twin = nullptr;
        for (int k = 0; k < spots && !twin; k++)
            if (strcmp(printed[k].message, message) == 0 && fabs(printed[k].dt - abs_dt) < 1.0)
                twin = &printed[k];
        if (twin) {
            if (s.diag)
                fprintf(stderr, "Candidate %d: message already reported at DT=%.3f s, skipped.\n",
                        num, twin->dt);
            continue;
        }
        char shown[9];
        display_message(message, shown);
        printf("%s %3.0f %5.1f %+8.1f : %s\n", s.stamp, snr, abs_dt, hit.carrier_hz, shown);
        memcpy(printed[spots].message, message, sizeof printed[spots].message);
        printed[spots].dt = abs_dt;
        spots++;
    }
    return finish(spots);
}

int main(int argc, char **argv) {
    const char *prog = argc > 0 && argv[0] ? argv[0] : "lirad";
    run_settings s;
    bool have_stamp = false;
    for (int a = 1; a < argc; a++) {
        const char *arg = argv[a];
        if (arg[0] != '-' || arg[1] == '\0') {
            if (s.path) {
                fprintf(stderr, "%s: unexpected extra argument '%s'\n\n", prog, arg);
                print_usage(stderr, prog);
                return 2;
            }
            s.path = arg;
            continue;
        }
        const char opt = arg[1];
        const char *value = nullptr;
        if (opt == 'T' || opt == 'd' || opt == 'f' || opt == 't') {
            if (arg[2] != '\0') {
                value = arg + 2;
            } else if (a + 1 < argc) {
                value = argv[++a];
            } else {
                fprintf(stderr, "%s: option -%c requires an argument\n", prog, opt);
                return 2;
            }
        }
        switch (opt) {
        case 'T':
            if (strlen(value) != 6) {
                fprintf(stderr, "%s: -T expects 6 digits (HHMMSS), got '%s'\n", prog, value);
                return 2;
            }
            memcpy(s.stamp, value, 7);
            have_stamp = true;
            break;
        case 'd':
            s.dt_max = strtod(value, nullptr);
            break;
        case 'f':
            s.freq = strtod(value, nullptr);
            break;
        case 't':
            s.tol = strtod(value, nullptr);
            break;
        case 'D':
            s.diag = true;
            break;
        case 'i':
            s.iq = true;
            break;
        case 's':
            s.scan = true;
            break;
        case 'v':
            printf("lirad %s - %s\n", VERSION, MAKER);
            return 0;
        case 'V':
            printf("lirad %s\n", VERSION);
            return 0;
        case 'h':
            print_usage(stdout, prog);
            return 0;
        default:
            fprintf(stderr, "%s: unknown option '%s'\n\n", prog, arg);
            print_usage(stderr, prog);
            return 2;
        }
    }
    if (!s.path) {
        fprintf(stderr, "%s: missing .wav file\n\n", prog);
        print_usage(stderr, prog);
        return 2;
    }
    if (!have_stamp) {
        time_t now = time(nullptr);
        tm utc{};
        gmtime_r(&now, &utc);
        snprintf(s.stamp, sizeof s.stamp, "%02d%02d%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
    }
    return s.iq ? run_iq(s) : run_audio(s);
}

// lirad: the PI4 beacon decoder. Reads SSB audio (or, with -i, a wideband I/Q capture),
// finds and decodes every PI4 transmission in it and prints one line per spot.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "core/iqread.h"
#include "core/qlblank.h"
#include "core/qlconst.h"
#include "core/qlheap.h"
#include "core/qlparallel.h"
#include "core/qlsubtract.h"
#include "core/wavread.h"
#include "pi4/pi4blocks.h"
#include "pi4/pi4iq.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4residue.h"
#include "pi4/pi4search.h"
#include "pi4/pi4sync.h"
#include "pi4/resample.h"

static const char *const VERSION = "1.0.0";
static const char *const MAKER = "QUILL Console developers 2026";

static constexpr double RATE_HZ = PI4_RATE;
static constexpr double LAST_START_MARGIN_S = 0.1; // spare after the last whole transmission
static constexpr int IQ_MAX_CANDIDATES = 20;       // stations decoded with -s
static constexpr int IQ_MIN_SCORE = 55;
static constexpr double IQ_LEAD_S = 2.0;
static constexpr double IQ_AUDIO_CARRIER_HZ = 800.0;
static constexpr double IQ_RESYNC_TOL_HZ = 150.0;
static constexpr double IQ_RESYNC_DT_MAX_S = 4.0;
static constexpr double DEFAULT_BLOCK_S = 600.0;    // starts owned by one block of a long recording
static constexpr double IQ_WHOLE_MAX_FRAMES = 16e6; // longer captures are streamed
// Mixing one candidate of a capture held whole takes about this much per frame (the mixed
// samples, the resampler's two transforms); the candidates decoded at once share this budget.
static constexpr double IQ_MIX_BYTES_PER_FRAME = 48;
static constexpr double IQ_CANDIDATE_BYTES = 1e9;
static constexpr int64_t IQ_MIX_BLOCK_FRAMES = 1 << 22;
static constexpr int64_t IQ_MIX_BLOCK_MAX_S = 30;

struct run_settings {
    double freq = 800.0;
    double tol = 150.0;
    double dt_max = 2.0;
    char stamp[7] = {};
    bool diag = false;
    bool iq = false;
    bool scan = false;
    const char *path = nullptr;
    int threads = 1; // QL_THREADS, or every core
};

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

// Requested output must reach standard output: 0, or -1 after the write-error message.
static int flush_output() {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "lirad: write error\n");
        return -1;
    }
    return 0;
}

// A run that printed spots succeeds only if standard output took them.
static int finish(size_t spots) {
    if (spots == 0) return 1;
    return flush_output() == 0 ? 0 : 1;
}

// One decoded transmission, kept until the search is over so that lines come in time order.
struct found_spot {
    double dt;         // s from the start of the file
    double snr;        // dB in 2500 Hz
    double carrier_hz; // as printed
    char message[9];
};

static found_spot make_spot(const pi4_candidate &c, double dt, double carrier_hz) {
    found_spot f{dt, c.snr_db, carrier_hz, {}};
    memcpy(f.message, c.message, sizeof f.message);
    return f;
}

static void print_in_time_order(const run_settings &s, std::vector<found_spot> &spots) {
    std::sort(spots.begin(), spots.end(),
              [](const found_spot &a, const found_spot &b) { return a.dt < b.dt; });
    for (const found_spot &f : spots) {
        char shown[9];
        display_message(f.message, shown);
        if (s.iq)
            printf("%s %3.0f %5.1f %+8.1f : %s\n", s.stamp, f.snr, f.dt, f.carrier_hz, shown);
        else
            printf("%s %3.0f %4.1f %4.0f : %s\n", s.stamp, f.snr, f.dt, f.carrier_hz, shown);
    }
}

// Latest start at which a whole transmission still fits in count samples at 12000 Hz.
static double last_start_s(int count) {
    return count / RATE_HZ - ql_pi4_duration() - LAST_START_MARGIN_S;
}

// The diagnostic line of a candidate whose clean decode failed and was retried in spread mode.
static void say_spread_retry(const char *label, int num, const pi4_candidate &c) {
    fprintf(stderr,
            "%s %d: retried in spread mode, tone energy weighted by the signal's spectrum, "
            "%.1f Hz wide at %+.1f Hz, start %+.3f s\n",
            label, num, c.spread.width_hz, c.spread.centre_hz, c.spread.shift_s);
    if (c.spread_refused)
        fprintf(stderr, "%s %d: spread-mode message \"%s\" is no callsign or locator, dropped\n",
                label, num, c.message);
    if (c.fade_retried)
        fprintf(stderr, "%s %d: decoded from %s, soft values scaled by %.1f\n", label, num,
                pi4_fade_metrics_name(c.fade), c.fade.scale);
}

// The diagnostic lines of a candidate's decode beyond the sync line: the spread-mode retry, and
// a message dropped for a sync peak that noise reaches.
static void say_decode(const char *label, int num, const pi4_candidate &c) {
    if (c.spread_retried) say_spread_retry(label, num, c);
    if (c.weak_sync)
        fprintf(stderr,
                "%s %d: message \"%s\" dropped: sync peak %.1f times the noise level, reached by "
                "noise alone %.2g times in a search of these starts and bins\n",
                label, num, c.message, c.sync_ratio, c.sync_chance);
}

// The diagnostic line before a search of the residue that the subtraction of n spots left.
static void say_residue(const run_settings &s, int n) {
    if (s.diag) fprintf(stderr, QL_RESIDUE_LINE, n);
}

// The spots of a run: the first search's, then those its residue gave, each printed in time
// order after the others.
struct run_spots {
    std::vector<found_spot> first, residue;
    bool in_residue = false; // the search under way is a residue's
    std::vector<found_spot> *now() { return in_residue ? &residue : &first; }
    size_t size() const { return first.size() + residue.size(); }
};

static void print_spots(const run_settings &s, run_spots *spots) {
    print_in_time_order(s, spots->first);
    print_in_time_order(s, spots->residue);
}

// What the searches of one run have seen so far.
struct search_log {
    bool first = true; // the next candidate is the first search's
    int peaks = 0;     // candidates with a sync peak
};

// One stretch of the audio run: its lines, and whether its transmission is taken. Only the
// first search, bounded by -d, says why it found nothing; a later stretch is dropped silently.
// offset_s: start of the searched samples in the file.
static bool take_audio(const run_settings &s, const pi4_candidate &c, double offset_s,
                       search_log *log, std::vector<found_spot> *spots) {
    const double dt = offset_s + c.start_s;
    const bool first = log->first;
    log->first = false;
    if (c.stage == PI4_NO_SYNC) {
        if (first)
            fprintf(stderr,
                    "lirad: no PI4 spot found in the search window (carrier %.0f +/- %.0f Hz, "
                    "first %.1f s of the file)\n",
                    s.freq, s.tol, s.dt_max);
        return false;
    }
    if (s.diag)
        fprintf(stderr,
                "Spot %d: DT=%+.3f s  DF(tone0)=%.2f Hz  DF(carrier)=%.2f Hz  flip=%+d  "
                "ccfpeak=%.1f  SNR=%.1f dB\n",
                ++log->peaks, dt, c.tone0_hz, c.carrier_hz, c.flip, c.peak, c.snr_db);
    if (s.diag) say_decode("Spot", log->peaks, c);
    if (c.stage == PI4_NO_METRICS) {
        if (first)
            fprintf(stderr, "lirad: demodulation window runs past the end of the file (signal "
                            "too short after the sync point)\n");
        return false;
    }
    if (c.stage == PI4_NO_MESSAGE) {
        if (first)
            fprintf(stderr,
                    "lirad: no valid message decoded (candidate at DT=%+.3f s, DF=%.0f Hz)\n", dt,
                    c.carrier_hz);
        return false;
    }
    if (s.diag) fprintf(stderr, "(Fano metric = %ld)\n", static_cast<long>(c.fano_metric));
    spots->push_back(make_spot(c, dt, c.carrier_hz));
    return true;
}

static int run_audio_whole(const run_settings &s, wav_stream *ws) {
    wav_audio audio{};
    if (wav_read_all(ws, &audio) != 0) {
        fprintf(stderr, "lirad: failed to read '%s'\n", s.path);
        return 1;
    }
    std::unique_ptr<wav_audio, decltype(&wav_free)> hold(&audio, &wav_free);
    if (s.diag)
        fprintf(stderr, "File: %s (%d Hz, %d channel(s), %d-bit, %ld samples = %.1f s)\n", s.path,
                audio.rate, audio.channels, audio.bits, static_cast<long>(audio.count),
                static_cast<double>(audio.count) / audio.rate);
    ql_blank_in_place(audio.samples, nullptr, audio.count, audio.rate, s.diag);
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
    pi4_block block;
    if (pi4_block_init(&block, audio.samples, audio.count) != 0) {
        fprintf(stderr, "lirad: memory allocation failed\n");
        return 1;
    }
    block.threads = s.threads;
    // Too short for one transmission with 0.2 s to spare: nothing to search.
    if (audio.count / RATE_HZ < ql_pi4_duration() + 0.2) return finish(0);

    // The first search covers the starts up to -d; the stretches that its transmission leaves
    // reach every start of the file.
    run_spots spots;
    search_log log;
    pi4_search_residue(
        block, s.freq, s.tol, {0.0, s.dt_max, last_start_s(audio.count)},
        pi4_whole_transmissions(audio.count),
        [&](const pi4_candidate &c) { return take_audio(s, c, 0.0, &log, spots.now()); },
        [&](int n) {
            spots.in_residue = true;
            say_residue(s, n);
        });
    print_spots(s, &spots);
    return finish(spots.size());
}

// Own starts of one block of a long recording, s; QL_PI4_BLOCK_S sets it (at least a minute).
static double block_seconds() {
    return pi4_block_seconds(DEFAULT_BLOCK_S);
}

// One block of a long recording read, blanked and brought to 12000 Hz: the samples of frames
// first .. first + n - 1, or null after the run's error line.
static std::unique_ptr<double, decltype(&free)> read_block(const run_settings &s, wav_stream *ws,
                                                           int64_t first, int n, int *count) {
    std::unique_ptr<double, decltype(&free)> x(static_cast<double *>(malloc(sizeof(double) * n)),
                                               &free);
    if (!x || wav_read_block(ws, first, n, x.get()) != 0) {
        fprintf(stderr, "lirad: failed to read '%s'\n", s.path);
        return {nullptr, &free};
    }
    ql_blank_in_place(x.get(), nullptr, n, ws->rate, s.diag);
    *count = n;
    if (ws->rate == PI4_RATE) return x;
    double *resampled = nullptr;
    if (resample_to_rate(x.get(), n, ws->rate, PI4_RATE, &resampled, count) != 0) {
        fprintf(stderr, "lirad: resampling failed\n");
        return {nullptr, &free};
    }
    return {resampled, &free};
}

// A recording longer than one block goes through the search a block at a time: block k owns
// the starts from k to k + 1 block lengths and holds one transmission and a second more, so
// that each transmission it owns lies whole in it. The first block's first search is the
// file's, bounded by -d, and ends the run when it takes nothing, as in a whole-file search; a
// later block starts where the last transmission taken ends.
static int run_audio_blocks(const run_settings &s, wav_stream *ws, double block_s) {
    const double d = ql_pi4_duration();
    if (s.diag && ws->rate != PI4_RATE)
        fprintf(stderr, "File is at %d Hz, resampling to %d Hz...\n", ws->rate, PI4_RATE);
    run_spots spots;
    search_log log;
    double free_from = 0; // s: no start before this is searched again
    const double file_s = static_cast<double>(ws->count) / ws->rate;
    for (double own = 0; own < file_s; own += block_s) {
        const int64_t first = std::llround(own * ws->rate);
        const int64_t last =
            std::min<int64_t>(ws->count, std::llround((own + block_s + d + 1.0) * ws->rate));
        int m = 0;
        auto x = read_block(s, ws, first, static_cast<int>(last - first), &m);
        if (!x) return 1;
        pi4_block block;
        if (pi4_block_init(&block, x.get(), m) != 0) {
            fprintf(stderr, "lirad: memory allocation failed\n");
            return 1;
        }
        block.threads = s.threads;
        // The last own start lies half a step before the next block's first.
        const double top = std::min(last_start_s(m), block_s - 1.0 / 120);
        const bool opening = own == 0;
        const double lo = opening ? 0.0 : std::max(0.0, free_from - own);
        const double hi = opening ? std::min(s.dt_max, top) : top;
        // Only the first search's spots move the next block's first start.
        const size_t before = spots.first.size();
        spots.in_residue = false;
        pi4_search_residue(
            block, s.freq, s.tol, {lo, hi, top}, pi4_whole_transmissions(m),
            [&](const pi4_candidate &c) { return take_audio(s, c, own, &log, spots.now()); },
            [&](int n) {
                spots.in_residue = true;
                say_residue(s, n);
            });
        if (opening && spots.first.size() == before) break;
        for (size_t k = before; k < spots.first.size(); k++)
            free_from = std::max(free_from, spots.first[k].dt + d);
    }
    print_spots(s, &spots);
    return finish(spots.size());
}

// Recordings up to a block and its overlap are searched whole, longer ones in blocks.
static int run_audio(const run_settings &s) {
    wav_stream ws;
    if (wav_open(s.path, &ws) != 0) {
        fprintf(stderr, "lirad: failed to read '%s'\n", s.path);
        return 1;
    }
    std::unique_ptr<wav_stream, decltype(&wav_close)> hold(&ws, &wav_close);
    const double block_s = block_seconds();
    const double secs = static_cast<double>(ws.count) / ws.rate;
    if (secs <= block_s + ql_pi4_duration() + 1.0) return run_audio_whole(s, &ws);
    if (s.diag)
        fprintf(stderr, "File: %s (%d Hz, %d channel(s), %d-bit, %ld samples = %.1f s)\n", s.path,
                ws.rate, ws.channels, ws.bits, static_cast<long>(ws.count), secs);
    return run_audio_blocks(s, &ws, block_s);
}

// The same transmission reported before (same message, start within a second), or null.
static const found_spot *reported(const std::vector<found_spot> &printed, const char *message,
                                  double dt) {
    for (const found_spot &f : printed)
        if (strcmp(f.message, message) == 0 && fabs(f.dt - dt) < 1.0) return &f;
    return nullptr;
}

// One stretch of a candidate's mixed audio: its diagnostic lines and its spot. The search took
// the stretch's transmission exactly when it decoded. offset_s: start of the mixed audio in the
// capture.
//
// Taking the real part of the mixed capture keeps every station's mirror image, which a scan
// candidate beside a station can decode once more at the wrong carrier: a message already
// reported for the same transmission is such an image. It is taken, not kept.
// A spot of the residue lies at its own carrier, which the audio places against the hint's.
static void report_iq(const run_settings &s, const pi4_candidate &c, search_log *log, int num,
                      const pi4_scan_hit &hit, double offset_s, bool residue,
                      const std::vector<found_spot> &printed, std::vector<found_spot> *station) {
    const bool first = log->first;
    log->first = false;
    if (c.stage == PI4_NO_SYNC) {
        if (first && s.diag)
            fprintf(stderr, "Candidate %d: re-sync failed after mixing, skipped.\n", num);
        return;
    }
    if (s.diag)
        fprintf(stderr,
                "Candidate %d: carrier=%.1f Hz (scan hint), DT(local)=%+.3f s  "
                "DF(tone0)=%.2f Hz  SNR=%.1f dB\n",
                num, hit.carrier_hz, c.start_s, c.tone0_hz, c.snr_db);
    if (s.diag) say_decode("Candidate", num, c);
    if (c.stage == PI4_NO_METRICS) return;
    if (c.stage == PI4_NO_MESSAGE) {
        if (s.diag) fprintf(stderr, "Candidate %d: no valid message decoded.\n", num);
        return;
    }
    const double dt = offset_s + c.start_s;
    if (s.diag) fprintf(stderr, "(Fano metric = %ld)\n", static_cast<long>(c.fano_metric));
    if (const found_spot *twin = reported(printed, c.message, dt)) {
        if (s.diag)
            fprintf(stderr, "Candidate %d: message already reported at DT=%.3f s, skipped.\n", num,
                    twin->dt);
        return;
    }
    const double carrier =
        residue ? hit.carrier_hz + c.carrier_hz - IQ_AUDIO_CARRIER_HZ : hit.carrier_hz;
    station->push_back(make_spot(c, dt, carrier));
}

// What the decode of one scan candidate found: why it stopped early, or the best sync peak of
// every stretch its search looked at, in the order searched.
enum iq_outcome { IQ_WEAK, IQ_NO_AUDIO, IQ_MIX_FAILED, IQ_NO_MEMORY, IQ_SEARCHED };

// A search of the residue: the first of stretches it looked at, and the spots subtracted for it.
struct iq_residue {
    size_t from;
    int subtracted;
};

struct iq_decode {
    iq_outcome outcome = IQ_NO_AUDIO;
    double offset_s = 0; // start of the mixed audio in the capture
    std::vector<pi4_candidate> stretches;
    std::vector<iq_residue> residues;
};

// Where the capture's samples come from: held whole, or read from the file a stretch at a time.
struct iq_source {
    const iq_capture *cap; // the whole capture, or null
    iq_stream *stream;     // else
    int rate;
    int64_t count;
};

// The stretch of a streamed capture mixed at a time: whole seconds, at most 30 and at most
// about four million frames; and the capture mixed on either side of it and dropped, so that the
// edges of each stretch's transforms stay out of the audio kept.
static int64_t mix_block_s(int rate) {
    return std::clamp<int64_t>(IQ_MIX_BLOCK_FRAMES / rate, 1, IQ_MIX_BLOCK_MAX_S);
}
static constexpr int64_t IQ_MIX_MARGIN_S = 1;

// Audio of a streamed capture from frame `start` to its end, mixed and resampled a stretch at a
// time (whole seconds from start, so that every stretch begins on a sample of the audio), with
// the mixing phase carried on. 0, or the mixer's failure.
static int mix_streamed(const iq_source &src, const pi4_scan_hit &hit, int64_t start, double **out,
                        int *out_count) {
    const int64_t n = src.count - start;
    const double scale = static_cast<double>(PI4_RATE) / src.rate;
    const int64_t m = std::llround(scale * static_cast<double>(n));
    std::unique_ptr<double, decltype(&free)> audio(
        static_cast<double *>(calloc(static_cast<size_t>(std::max<int64_t>(m, 1)), sizeof(double))),
        &free);
    if (!audio) return -1;
    const double dphi = (IQ_AUDIO_CARRIER_HZ - hit.carrier_hz) * QL_TWO_PI / src.rate;
    const int64_t block = mix_block_s(src.rate) * src.rate;
    const int64_t margin = IQ_MIX_MARGIN_S * src.rate;
    std::vector<double> i, q;
    for (int64_t a = 0; a < n; a += block) {
        const int64_t b = std::min(n, a + block);
        const int64_t r0 = std::max<int64_t>(0, a - margin), r1 = std::min(n, b + margin);
        const int len = static_cast<int>(r1 - r0);
        i.resize(static_cast<size_t>(len));
        q.resize(static_cast<size_t>(len));
        if (iq_read_block(src.stream, start + r0, len, i.data(), q.data()) != 0) return -1;
        ql_blank_in_place(i.data(), q.data(), len, src.rate, 0);
        double *mixed = nullptr;
        int mb = 0;
        const double phase0 = std::fmod(dphi * static_cast<double>(r0), QL_TWO_PI);
        const int rc = iq_mix_to_audio_from(i.data(), q.data(), len, src.rate, hit.carrier_hz,
                                            IQ_AUDIO_CARRIER_HZ, PI4_RATE, phase0, &mixed, &mb);
        if (rc != 0) return rc;
        std::unique_ptr<double, decltype(&free)> part(mixed, &free);
        const int64_t from = std::llround(scale * static_cast<double>(r0));
        const int64_t ja = std::llround(scale * static_cast<double>(a));
        const int64_t jb = b == n ? m : std::llround(scale * static_cast<double>(b));
        for (int64_t j = ja; j < jb; j++)
            if (j - from < mb) audio.get()[j] = part.get()[j - from];
    }
    *out = audio.release();
    *out_count = static_cast<int>(m);
    return 0;
}

// The candidate's audio, from just before its first transmission to the end of the capture,
// searched like a recording. Whether a stretch is taken depends on its own decode only, so the
// candidates can be decoded independently and reported one after another.
static iq_decode decode_candidate(const iq_source &src, const pi4_scan_hit &hit, bool worth,
                                  int threads) {
    iq_decode d;
    if (!worth) {
        d.outcome = IQ_WEAK;
        return d;
    }
    const int64_t start = clamp_round((hit.start_s - IQ_LEAD_S) * src.rate, 0, src.count);
    if (start >= src.count) return d;
    d.offset_s = static_cast<double>(start) / src.rate;
    double *mixed = nullptr;
    int m = 0;
    const int rc = src.cap
                       ? iq_mix_to_audio(src.cap->i + start, src.cap->q + start,
                                         static_cast<int>(src.count - start), src.rate,
                                         hit.carrier_hz, IQ_AUDIO_CARRIER_HZ, PI4_RATE, &mixed, &m)
                       : mix_streamed(src, hit, start, &mixed, &m);
    if (rc != 0) {
        d.outcome = IQ_MIX_FAILED;
        return d;
    }
    std::unique_ptr<double, decltype(&free)> audio(mixed, &free);
    pi4_block block;
    if (pi4_block_init(&block, mixed, m) != 0) {
        d.outcome = IQ_NO_MEMORY;
        return d;
    }
    block.threads = threads;
    d.outcome = IQ_SEARCHED;
    pi4_search_residue(
        block, IQ_AUDIO_CARRIER_HZ, IQ_RESYNC_TOL_HZ, {0.0, IQ_RESYNC_DT_MAX_S, last_start_s(m)},
        pi4_whole_transmissions(m),
        [&](const pi4_candidate &k) {
            d.stretches.push_back(k);
            return k.stage == PI4_DECODED;
        },
        [&](int n) {
            d.residues.push_back({d.stretches.size(), n});
        });
    return d;
}

// The lines of one decoded candidate, given the stations reported before it.
static void report_candidate(const run_settings &s, int num, const pi4_scan_hit &hit,
                             const iq_decode &d, std::vector<found_spot> *printed) {
    switch (d.outcome) {
    case IQ_WEAK:
        if (s.diag)
            fprintf(stderr, "Candidate %d: carrier=%.1f Hz (scan hint), scan sync %.1f, skipped.\n",
                    num, hit.carrier_hz, hit.sync);
        return;
    case IQ_NO_AUDIO:
        return;
    case IQ_MIX_FAILED:
        if (s.diag) fprintf(stderr, "Candidate %d: mix/resample failed, skipped.\n", num);
        return;
    case IQ_NO_MEMORY:
        if (s.diag) fprintf(stderr, "Candidate %d: memory allocation failed, skipped.\n", num);
        return;
    case IQ_SEARCHED:
        break;
    }
    // The lines of each search, the first and those of the residue, in time order.
    search_log log;
    size_t k = 0;
    for (size_t search = 0; search <= d.residues.size(); search++) {
        if (search > 0) say_residue(s, d.residues[search - 1].subtracted);
        const size_t end =
            search < d.residues.size() ? d.residues[search].from : d.stretches.size();
        std::vector<found_spot> station;
        for (; k < end; k++)
            report_iq(s, d.stretches[k], &log, num, hit, d.offset_s, search > 0, *printed,
                      &station);
        print_in_time_order(s, station);
        printed->insert(printed->end(), station.begin(), station.end());
    }
}

// The hits of the scan, or 0 after the run's error line.
static int scan_capture(const run_settings &s, const double *i, const double *q, int count,
                        int rate, pi4_scan_hit *hits) {
    int nhits = iq_scan(i, q, count, rate, s.freq, s.tol, s.dt_max, IQ_MIN_SCORE,
                        s.scan ? IQ_MAX_CANDIDATES : 1, hits, s.threads);
    if (nhits <= 0) {
        fprintf(stderr,
                "lirad: no PI4 candidate found in the I/Q search window (carrier %.0f +/- %.0f "
                "Hz, first %.1f s)\n",
                s.freq, s.tol, s.dt_max);
        return 0;
    }
    if (s.diag) fprintf(stderr, "%d wideband candidate(s) above threshold.\n", nhits);
    return nhits;
}

static void print_iq_file(const run_settings &s, int rate, int bits, int64_t count) {
    if (s.diag)
        fprintf(stderr, "I/Q file: %s (%d Hz, %d-bit, %ld samples = %.1f s)\n", s.path, rate, bits,
                static_cast<long>(count), static_cast<double>(count) / rate);
}

static int run_iq_whole(const run_settings &s, iq_stream *ws) {
    iq_capture cap{};
    if (iq_read_all(ws, &cap) != 0) {
        fprintf(stderr, "lirad: failed to read '%s' as I/Q\n", s.path);
        return 1;
    }
    std::unique_ptr<iq_capture, decltype(&iq_free)> hold(&cap, &iq_free);
    print_iq_file(s, cap.rate, cap.bits, cap.count);
    ql_blank_in_place(cap.i, cap.q, cap.count, cap.rate, s.diag);
    pi4_scan_hit hits[IQ_MAX_CANDIDATES];
    const int nhits = scan_capture(s, cap.i, cap.q, cap.count, cap.rate, hits);
    if (nhits == 0) return 1;

    // Candidates are decoded on as many threads as their mixing buffers allow, then reported in
    // scan order, numbered from 1; a station's lines come in time order. The threads left over
    // by the candidates go to the sync sweeps of each.
    bool worth[IQ_MAX_CANDIDATES];
    iq_worth_decoding(hits, nhits, IQ_AUDIO_CARRIER_HZ, worth);
    const int nworth = static_cast<int>(std::count(worth, worth + nhits, true));
    const double per_candidate = IQ_MIX_BYTES_PER_FRAME * cap.count;
    const int outer = static_cast<int>(
        std::clamp(std::floor(IQ_CANDIDATE_BYTES / per_candidate), 1.0, (double)s.threads));
    const int inner = std::max(1, s.threads / std::clamp(nworth, 1, outer));
    const iq_source src{&cap, nullptr, cap.rate, cap.count};
    std::vector<iq_decode> decoded(nhits);
    ql_parallel_for(nhits, outer,
                    [&](int c) { decoded[c] = decode_candidate(src, hits[c], worth[c], inner); });
    std::vector<found_spot> printed;
    for (int c = 0; c < nhits; c++) report_candidate(s, c + 1, hits[c], decoded[c], &printed);
    return finish(printed.size());
}

// A long capture is never held whole: the scan reads the frames its starts need, and each
// candidate, one after another, mixes the rest a stretch at a time.
static int run_iq_streamed(const run_settings &s, iq_stream *ws) {
    print_iq_file(s, ws->rate, ws->bits, ws->count);
    int64_t prefix = iq_scan_frames(ws->rate, s.dt_max);
    if (prefix < 0 || prefix > ws->count) prefix = ws->count;
    pi4_scan_hit hits[IQ_MAX_CANDIDATES];
    int nhits = 0;
    {
        std::vector<double> i(static_cast<size_t>(prefix)), q(static_cast<size_t>(prefix));
        if (iq_read_block(ws, 0, static_cast<int>(prefix), i.data(), q.data()) != 0) {
            fprintf(stderr, "lirad: failed to read '%s' as I/Q\n", s.path);
            return 1;
        }
        ql_blank_in_place(i.data(), q.data(), static_cast<int>(prefix), ws->rate, s.diag);
        nhits = scan_capture(s, i.data(), q.data(), static_cast<int>(prefix), ws->rate, hits);
    }
    if (nhits == 0) return 1;
    bool worth[IQ_MAX_CANDIDATES];
    iq_worth_decoding(hits, nhits, IQ_AUDIO_CARRIER_HZ, worth);
    const iq_source src{nullptr, ws, ws->rate, ws->count};
    std::vector<found_spot> printed;
    for (int c = 0; c < nhits; c++)
        report_candidate(s, c + 1, hits[c], decode_candidate(src, hits[c], worth[c], s.threads),
                         &printed);
    return finish(printed.size());
}

// Captures that fit a block of the audio run and a few seconds of 48000 Hz work are read whole.
static int run_iq(const run_settings &s) {
    iq_stream ws;
    if (iq_open(s.path, &ws) != 0) {
        fprintf(stderr, "lirad: failed to read '%s' as I/Q\n", s.path);
        return 1;
    }
    std::unique_ptr<iq_stream, decltype(&iq_close)> hold(&ws, &iq_close);
    const double whole =
        std::min(IQ_WHOLE_MAX_FRAMES, (block_seconds() + ql_pi4_duration() + 1.0) * ws.rate);
    if (ws.count <= whole) return run_iq_whole(s, &ws);
    return run_iq_streamed(s, &ws);
}

int main(int argc, char **argv) {
    ql_keep_freed_buffers();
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
            return flush_output() == 0 ? 0 : 1;
        case 'V':
            printf("lirad %s\n", VERSION);
            return flush_output() == 0 ? 0 : 1;
        case 'h':
            print_usage(stdout, prog);
            return flush_output() == 0 ? 0 : 1;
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
    s.threads = ql_thread_count();
    return s.iq ? run_iq(s) : run_audio(s);
}

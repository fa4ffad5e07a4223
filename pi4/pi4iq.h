// PI4 in wide I/Q captures: a cheap sync-vector scan over every frequency offset and
// start, and the mixer that turns one candidate into band-limited 12000 Hz audio.
#pragma once

#include <cstdint>

struct freq_cand {
    int offset;     // bins from the centre bin of tone 0
    int best_start; // window index, -1 if none evaluated
    int matches;    // sync matches at the best start, -1 if none
    double energy;  // at the best start, -1 if none
};

struct pi4_scan_hit {
    double carrier_hz; // relative to the capture centre (tone 0 + 117.1875 Hz)
    double start_s;    // s from the first sample scanned
    int score;         // percent of the 146 sync symbols that matched
    double sync;       // soft sync of the scan's powers near the hit, 0 to 12.1
    double sync_low;   // the same over tones 0 and 1 alone
    double sync_high;  // and over tones 2 and 3
};

/// Soft sync below which a hit is not worth mixing and decoding: the best-matching offsets of
/// noise reach some 5, while a transmission at -21 dB, about the weakest the I/Q run decodes,
/// stands near 7.
inline constexpr double PI4_SCAN_MIN_SYNC = 5.5;

/// Hits written (0 or more), or -1 when the capture is too short or memory runs out. The
/// spectrum and the offsets are shared out over `threads` threads; the hits do not depend on
/// their number.
int iq_scan(const double *i, const double *q, int count, int rate, double carrier_hz, double tol_hz,
            double dt_max, int min_score, int max_hits, pi4_scan_hit *hits, int threads = 1);
/// Frames from the first that iq_scan reads of a capture at `rate` Hz, however long it is, with
/// that DT max: a scan of these frames alone gives the same hits. -1 when none can be said.
int64_t iq_scan_frames(int rate, double dt_max);
/// Which hits deserve mixing to target_hz and decoding: those whose soft sync reaches
/// PI4_SCAN_MIN_SYNC, unless they lie two tone spacings beside a stronger one and their own two
/// tones carry no sync, and those whose mixed audio would carry the mirror image of one that
/// reaches it.
/// worth: n flags.
void iq_worth_decoding(const pi4_scan_hit *hits, int n, double target_hz, bool *worth);
/// Three-way: more matches first, then more energy; NaN energy last.
int freq_cand_cmp_desc(const freq_cand &a, const freq_cand &b);
/// out: malloc'ed, owned by the caller. 0, -1, or the failure of the resampler.
int iq_mix_to_audio(const double *i, const double *q, int count, int rate, double carrier_hz,
                    double target_hz, int out_rate, double **out, int *out_count);
/// The same with the mixing phase starting at phase0 (rad) instead of 0: a stretch of a capture
/// mixed on its own continues the phase of the stretch before it.
int iq_mix_to_audio_from(const double *i, const double *q, int count, int rate, double carrier_hz,
                         double target_hz, int out_rate, double phase0, double **out,
                         int *out_count);

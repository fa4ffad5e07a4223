// PI4 search of a block of 12000 Hz audio: the chain that turns the best sync peak of a
// stretch of starts into a message (sync, SNR, symbol metrics, Fano decoding), and the stack of
// stretches, split around each transmission taken, that finds every transmission of the block.
#pragma once

#include <functional>
#include <memory>

#include "pi4/pi4metric.h"

/// 12000 Hz samples in both precisions: the sync reads the doubles, the SNR and the symbol
/// metrics the single-precision copy.
struct pi4_block {
    const double *x;
    std::unique_ptr<float[]> xf;
    int count;
    int threads; // of the sync sweeps; the result does not depend on it
};

/// b refers to x (not copied) and owns its single-precision copy; one thread. 0, or -1 when
/// memory runs out.
int pi4_block_init(pi4_block *b, const double *x, int count);

/// A decoded message that a beacon sends: a callsign or a locator. Further decodings of a peak
/// (and the searches of a residue) keep only these.
bool pi4_beacon_message(const char *message);

/// Which further decoding of a faded transmission gave its message.
struct pi4_fade_retry {
    bool tone_metrics; // the metrics at the tones weighted by the fade, else the spread-mode ones
    double scale;      // of the soft values, against the decoder's own
};

/// The metrics of a further decoding as the diagnostic lines name them.
const char *pi4_fade_metrics_name(const pi4_fade_retry &how);

/// The further decodings of a transmission at start_s and tone0_hz whose clean and spread-mode
/// decodes failed (spread_metrics and spread_width_hz: the latter's metrics and the width of
/// the spectrum they measured): the metrics at its tones with each symbol weighted by the fade,
/// when it fades, and the spread-mode metrics, when its spectrum is wide, each at a list of
/// soft-value scales, until one gives a callsign or locator message. true with *how, the
/// message and the path metric.
bool pi4_decode_faded(const pi4_block &b, double start_s, double tone0_hz, int flip,
                      const float *spread_metrics, double spread_width_hz, pi4_fade_retry *how,
                      char message[9], int *fano_metric);

/// How far the chain got with the best sync peak of a stretch.
enum pi4_stage {
    PI4_NO_SYNC,    // no start to try, or no sync peak
    PI4_NO_METRICS, // the transmission at the peak runs past the end of the block
    PI4_NO_MESSAGE, // Fano decoding failed
    PI4_DECODED,
};

/// The best sync peak of one stretch; fields up to the stage reached are set.
struct pi4_candidate {
    pi4_stage stage;
    double start_s;    // s from the first sample of the block
    double tone0_hz;   // tone-0 frequency
    double carrier_hz; // tone 0 + 117.1875 Hz
    double peak;       // sync correlation peak
    int flip;          // +1 or -1
    double snr_db;     // in 2500 Hz
    int fano_metric;
    char message[9];     // 8 characters as decoded (or as refused)
    bool spread_retried; // the clean decode failed and the spread-mode metrics were decoded
    bool spread_refused; // their message was neither a callsign nor a locator message
    pi4_spread spread;   // what they measured, when retried
    bool fade_retried;   // their decode failed too, and a decoding of pi4_decode_faded gave it
    pi4_fade_retry fade; // which one

    // How far the peak stands out of the noise of the starts and bins searched.
    double sync_ratio;  // the peak over the correlation's noise level there
    double sync_chance; // the cells of noise alone expected to reach the peak in such a search
    bool weak_sync;     // a message was decoded at a peak that noise reaches (PI4_NO_MESSAGE)
};

/// Starts from lo_s to hi_s (s from the first sample; an empty or negative range gives
/// PI4_NO_SYNC), carrier_hz +/- tol_hz.
pi4_candidate pi4_search_stretch(const pi4_block &b, double carrier_hz, double tol_hz, double lo_s,
                                 double hi_s);

/// Starts to search, s: lo..hi now; a transmission taken at s leaves lo..s-D (searched next)
/// and s+D..after_hi (after that), D being one transmission.
struct pi4_stretch {
    double lo, hi, after_hi;
};

/// take: searches starts lo..hi and returns true with *start_s set when it takes a
/// transmission there. Called for `first` and then for every stretch the splits leave, empty
/// ones included, until the stack is empty or max_taken were taken; returns how many were.
int pi4_split_search(pi4_stretch first, int max_taken,
                     const std::function<bool(double lo, double hi, double *start_s)> &take);

/// The chain over every stretch of pi4_split_search: judge sees each candidate (the first one
/// is `first`'s) and returns true to take it. Returns the number taken.
int pi4_search_block(const pi4_block &b, double carrier_hz, double tol_hz, pi4_stretch first,
                     int max_taken, const std::function<bool(const pi4_candidate &)> &judge);

/// Whole transmissions that fit in count samples at 12000 Hz: no more can be taken from them.
int pi4_whole_transmissions(int count);

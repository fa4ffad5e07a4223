// PI4 in wide I/Q captures: a cheap sync-vector scan over every frequency offset and
// start, and the mixer that turns one candidate into band-limited 12000 Hz audio.
#pragma once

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
};

/// Hits written (0 or more), or -1 when the capture is too short or memory runs out.
int iq_scan(const double *i, const double *q, int count, int rate, double carrier_hz, double tol_hz,
            double dt_max, int min_score, int max_hits, pi4_scan_hit *hits);
/// Three-way: more matches first, then more energy; NaN energy last.
int freq_cand_cmp_desc(const freq_cand &a, const freq_cand &b);
/// out: malloc'ed, owned by the caller. 0, -1, or the failure of the resampler.
int iq_mix_to_audio(const double *i, const double *q, int count, int rate, double carrier_hz,
                    double target_hz, int out_rate, double **out, int *out_count);

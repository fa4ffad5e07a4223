// PI4 synchronisation: start and tone-0 frequency of a transmission in 12000 Hz audio,
// by correlating the sync half of every symbol with the known sync vector.
#pragma once

#include <cstdint>
#include <functional>

#include "core/qlbb.h"

inline constexpr int PI4_RATE = 12000;                 // working sample rate, Hz
inline constexpr int PI4_SYMBOLS = 146;                // symbols of one transmission
inline constexpr int PI4_SYMBOL_LEN = 2000;            // samples per symbol at PI4_RATE
inline constexpr double PI4_TONE_SPACING_HZ = 234.375; // tone k lies k spacings above tone 0
/// The nominal carrier lies midway between tones 0 and 1.
inline constexpr double PI4_TONE0_BELOW_CARRIER_HZ = PI4_TONE_SPACING_HZ / 2;

/// 146 sync bits; tones 1 and 3 carry sync bit 1.
extern const unsigned char PI4_SYNCVEC[PI4_SYMBOLS];

/// samples at 12000 Hz; f0: expected tone-0 frequency, Hz; tol: half-width, Hz;
/// dt_max: latest start searched, s; dt_step: start step, s. Results: start (s from the
/// first sample), tone-0 frequency (Hz), correlation peak, flip (+1 or -1). 0 or -1.
int pi4_sync(const double *samples, int count, double f0, double tol, double dt_max, double dt_step,
             double *dt_out, double *f0_out, double *peak_out, int *flip_out);

/// The best bin of one start: its correlation peak, tone-0 bin and sign; bin -1 when no bin
/// gave a number. noise: the median of the metric over the start's bins, what noise alone gives
/// there (a transmission fills a few bins only). `done` marks the starts a profile has computed.
struct pi4_sync_lag {
    double peak;
    double noise;
    int bin;
    signed char flip;
    unsigned char done;
};

/// The sync of every start of one block, computed as searches ask for starts and kept, so that
/// any number of start ranges sweep the samples once. Starts lie on the grid of the first
/// search (origin + n steps); a search off that grid is swept on its own.
struct pi4_sync_profile {
    const double *samples;
    int count;
    double f0, tol, dt_step;
    int step;   // start step, samples; 0 when the settings admit no search
    int origin; // first sample of the grid, -1 before the first search
    ql_array<pi4_sync_lag> lags;
    int64_t nlags;
    int threads; // the classes of starts a sweep shares out; 1 after init
};

/// Settings as for pi4_sync; the profile refers to the samples, which must outlive it.
void pi4_sync_profile_init(pi4_sync_profile *p, const double *samples, int count, double f0,
                           double tol, double dt_step);

/// pi4_sync(samples + first, count - first, f0, tol, dt_max, dt_step, ...) of the profile's
/// settings, to the bit, with the starts already computed taken from the profile.
int pi4_sync_profile_best(pi4_sync_profile *p, int first, double dt_max, double *dt_out,
                          double *f0_out, double *peak_out, int *flip_out);

/// The noise of the correlation over the starts of pi4_sync_profile_best(p, first, dt_max, ...):
/// level, the median over those starts of each one's median metric over its bins, in the peak's
/// units; cells, the starts times the bins searched.
struct pi4_sync_noise {
    double level;
    int64_t cells;
};
/// 0, or -1 when pi4_sync_profile_best would fail.
int pi4_sync_profile_noise(pi4_sync_profile *p, int first, double dt_max, pi4_sync_noise *out);

/// The starts and bins of a correlation: lags starts, lag j at sample j * step; bins tone-0
/// bins, the first at f0_hz, bin_hz apart.
struct pi4_sync_grid {
    int step;
    int64_t lags;
    double f0_hz, bin_hz;
    int bins;
};
/// Receives the signed sync sums of every bin of one start.
using pi4_sync_sums_fn =
    std::function<void(const pi4_sync_grid &grid, int64_t lag, const double *sums)>;

/// The correlation of every start of the samples that leaves room for a transmission (settings
/// as for pi4_sync), bin by bin and with its sign, for searches that combine several
/// transmissions; the starts arrive in no set order. 0, or -1 when none fits or memory runs out.
int pi4_sync_sums(const double *samples, int count, double f0, double tol, double dt_step,
                  const pi4_sync_sums_fn &emit);

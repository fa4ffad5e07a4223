// PI4 synchronisation: start and tone-0 frequency of a transmission in 12000 Hz audio,
// by correlating the sync half of every symbol with the known sync vector.
#pragma once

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

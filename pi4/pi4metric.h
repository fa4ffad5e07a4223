// PI4 symbol metrics (one soft data-bit value per symbol) and the SNR in 2500 Hz, by
// direct correlation at the four tone frequencies.
#pragma once

/// samples: single precision at 12000 Hz; dt: start, s from samples[0]; f0: tone 0, Hz.
/// metrics receives 146 floats (positive favours data bit 1). 0, or -1 past the end.
int pi4_symbol_metrics(const float *samples, int count, double dt, double f0, int flip,
                       float *metrics);
/// The same with each tone's energy the mean over side symbol-rate steps (6 Hz) on either side
/// of it and the tone itself: the tone window widened for a signal smeared in frequency.
int pi4_symbol_metrics_spread(const float *samples, int count, double dt, double f0, int flip,
                              int side, float *metrics);
/// dB in 2500 Hz, or -99 when no estimate can be made.
double pi4_estimate_snr(const float *samples, int count, double dt, double f0);
/// Both of the above for one start, the tone energies measured once where both read the same
/// samples: *snr_db as pi4_estimate_snr, the metrics and the result as pi4_symbol_metrics.
int pi4_measure(const float *samples, int count, double dt, double f0, int flip, float *metrics,
                double *snr_db);
/// The estimate of `cycles` transmissions of one message at starts (s from samples[0]), their
/// tone energies added: the SNR of one of them, dB in 2500 Hz, or -99.
double pi4_estimate_snr_cycles(const float *samples, int count, const double *starts, int cycles,
                               double f0);

// PI4 symbol metrics (one soft data-bit value per symbol) and the SNR in 2500 Hz, by
// direct correlation at the four tone frequencies.
#pragma once

/// samples: single precision at 12000 Hz; dt: start, s from samples[0]; f0: tone 0, Hz.
/// metrics receives 146 floats (positive favours data bit 1). 0, or -1 past the end.
int pi4_symbol_metrics(const float *samples, int count, double dt, double f0, int flip,
                       float *metrics);
/// The signal's spectrum around its tones as the spread-mode metrics measured it, Hz from the
/// tone: its centre and twice its standard deviation.
struct pi4_spread {
    double centre_hz, width_hz;
    double shift_s; // the start refined, s after the one given
};
/// The same for a signal smeared in frequency or fading within the transmission: each tone's
/// energy taken over +/- 24 Hz, weighted by the signal's own spectrum as measured on the
/// transmission, and each symbol's metric weighted by the signal of the symbols beside it.
/// spread (may be null) receives the spectrum's centre and width.
int pi4_symbol_metrics_spread(const float *samples, int count, double dt, double f0, int flip,
                              float *metrics, pi4_spread *spread);
/// The tone energies of pi4_symbol_metrics, each symbol's metric weighted by the signal of the
/// symbols beside it as in spread mode: a symbol deep in a fade slow against a symbol weighs
/// little, where the plain metrics read its noise as confidently as a strong symbol. *fade
/// receives how far the weights follow the neighbours' signal: 0 for a steady signal (equal
/// weights), up to 1.
int pi4_symbol_metrics_faded(const float *samples, int count, double dt, double f0, int flip,
                             float *metrics, double *fade);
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

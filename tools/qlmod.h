// Test-signal modulators of the suite's generator: white Gaussian noise, an on-off
// keyed carrier from a chip pattern, a 4-tone FSK from a tone sequence, and the SNR
// calibration that matches how the decoders report SNR (dB in 2500 Hz).
#pragma once

#include <cstdint>

/// One transmission to add. Audio writes x only (q null); I/Q writes x = I and q = Q,
/// with the carrier given as an offset from the capture centre (negative allowed).
struct qlmod_carrier {
    double start_s;      // first sample of the first chip/symbol, s from the recording start
    double freq_hz;      // carrier (OOK) or tone 0 (FSK) at the middle of the transmission
    double drift_hz_min; // linear drift, Hz per minute
    double amplitude;    // audio: A of A*cos; I/Q: A of A*exp(i phase)
    double phase;        // initial phase, rad
};

/// Adds a keyed carrier: chip c is ON when chips[c] != 0, each chip chip_s long.
void qlmod_ook(double *x, double *q, int count, int rate, const qlmod_carrier *carrier,
               const unsigned char *chips, int nchips, double chip_s);
/// Adds a carrier of length_s from its start whose amplitude is scaled sample by sample by env
/// (count values from the recording's first sample, 0 to 1), drift about its middle.
void qlmod_shaped(double *x, double *q, int count, int rate, const qlmod_carrier *carrier,
                  const double *env, double length_s);
/// Adds a 4-FSK signal: symbol s at tone0 + tones[s]*spacing_hz, each sym_s long,
/// with continuous phase.
void qlmod_fsk4(double *x, double *q, int count, int rate, const qlmod_carrier *carrier,
                const unsigned char *tones, int nsym, double sym_s, double spacing_hz);
/// The generator's portable random source (xoshiro256**), for the channel simulator too.
struct qlmod_rng {
    uint64_t s[4];
};
void qlmod_rng_seed(qlmod_rng *g, uint64_t seed);
/// Uniform in [0, 1), 53-bit resolution.
double qlmod_uniform(qlmod_rng *g);
/// Two independent standard normal values.
void qlmod_gauss_pair(qlmod_rng *g, double *a, double *b);
/// Adds white Gaussian noise of the given standard deviation (per channel) from a seed.
void qlmod_noise(double *x, double *q, int count, double sigma, uint64_t seed);
/// Amplitude of a tone whose power gives snr_db in 2500 Hz over noise of standard
/// deviation sigma per channel (audio: N0 = sigma^2/(rate/2), power A^2/2; I/Q:
/// N0 = 2 sigma^2/rate, power A^2).
double qlmod_amplitude_for_snr(double snr_db, double sigma, int rate, int is_iq);

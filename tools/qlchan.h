// Channel simulator of the generator: fading after the two-path HF channel model and single-path
// Rayleigh and Rician fading, static crashes, interfering carriers and a recorder's sample-rate
// error, applied in process to what the modulators write.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/qlmod.h"

/// A seed of its own for each random stream (fading path, crashes) drawn from one seed.
uint64_t qlchan_seed(uint64_t seed, int stream);

/// One fading path: delay_s after the first path; spread_hz: frequency spread, twice the
/// standard deviation of its Gaussian Doppler spectrum (0 = no fading); rician_db: power of a
/// steady component over the scattered one, dB (-inf or below -100 = Rayleigh).
struct qlchan_path {
    double delay_s;
    double spread_hz;
    double rician_db;
};

/// Up to two independent paths of equal mean power; their sum keeps the mean signal power.
struct qlchan_fading {
    int npaths; // 0 = no fading
    qlchan_path path[2];
};

/// The named HF conditions: "good" (0.5 ms, 0.1 Hz), "moderate" (1 ms, 0.5 Hz), "poor" (2 ms,
/// 1 Hz) and "flutter" (0.5 ms, 10 Hz), two Rayleigh paths each. 0, or -1 for another name.
int qlchan_condition(const char *name, qlchan_fading *out);

/// count complex gains at `rate` of one fading path: unit mean power, Gaussian Doppler
/// spectrum (re[] and im[] receive the parts). 0, or -1 on bad arguments or memory.
int qlchan_path_gains(int count, int rate, const qlchan_path *path, uint64_t seed, double *re,
                      double *im);

/// Fades the complex signal x + i q in place: the sum over the paths of the path gain times
/// the signal delayed by the path's delay (whole samples). 0, or -1 on bad arguments or memory.
int qlchan_fade(double *x, double *q, int count, int rate, const qlchan_fading *fading,
                uint64_t seed);

/// Static crashes: bursts of white Gaussian noise arriving at random (Poisson) times, each of a
/// duration and a power drawn uniformly from the ranges; the power in dB over sigma^2 per channel.
struct qlchan_crashes {
    double per_s;          // mean bursts per second
    double min_ms, max_ms; // duration range
    double min_db, max_db; // power range over the noise floor
};

/// Bursts of 1 to 20 ms, 20 to 30 dB above the noise, `per_s` a second.
qlchan_crashes qlchan_default_crashes(double per_s);

/// Adds crashes to x (and q for I/Q) against noise of standard deviation sigma per channel;
/// the number of bursts added.
int qlchan_add_crashes(double *x, double *q, int count, int rate, double sigma,
                       const qlchan_crashes *crashes, uint64_t seed);

/// Adds an interfering carrier from carrier->start_s to the end of the recording: steady when
/// key_s is 0, else keyed on for key_s and off for key_s in turn (drift about the middle of
/// what is left of the recording).
void qlchan_add_carrier(double *x, double *q, int count, int rate, const qlmod_carrier *carrier,
                        double key_s);

/// The Morse keying of a text, one entry per dot length (1 = key down): a dot is 1, a dash 3, the
/// gap 1 within a character, 3 between characters and 7 between words and after the text, so
/// that the pattern repeats as it is. Letters, digits and / ? . , = (either case); 0, or -1 for
/// a text with no sign to send or a character without one.
int qlchan_morse_units(const char *text, std::vector<unsigned char> *units);

/// Dot length of a Morse speed in words a minute (the 50 dots of "PARIS "), s.
double qlchan_dot_s(double wpm);

/// Adds a Morse station keying `units` (dot_s each) over and over from carrier->start_s to the
/// end of the recording, carrier->amplitude key down. Each keying edge is a raised-cosine ramp
/// edge_s long centred on the keying instant (0: sharp keying, the carrier switched at once).
void qlchan_add_morse(double *x, double *q, int count, int rate, const qlmod_carrier *carrier,
                      const unsigned char *units, int nunits, double dot_s, double edge_s);

/// A recorder whose sample clock runs ppm fast sees a transmission later, longer and lower:
/// rescales the carrier's start, frequency and drift and the chip or symbol length (and an
/// FSK tone spacing, when given) to what it records at the nominal rate.
void qlchan_rate_error(double ppm, qlmod_carrier *carrier, double *unit_s, double *spacing_hz);

// QUILL frame format: information words with their check value and whitening, the locator
// packing, the chip encoder, the soft-value model from chip energies to log-likelihood
// ratios, and the check that turns a decoded information word into callsign and locator.
#pragma once

#include <cstdint>

#include "quill/ldpc.h"

/// Frame kind 0 = QUILL-S (callsign), any other value = QUILL-L (callsign and locator).
/// The code of the kind; the first call loads both codes (exit status 3 if the tables are bad).
const ldpc_code *ql_code(int kind);
int ql_ncoded(int kind); // code bits = chip pairs: 119 or 160
int ql_kbits(int kind);  // information bits: 44 or 69

/// Maidenhead locator of 4 or 6 characters (any case) -> 0 .. 18694799.
int ql_pack_loc(const char *text, uint32_t *value_out);
/// Writes the 4- or 6-character locator and a NUL (text_out: at least 7 bytes).
int ql_unpack_loc(uint32_t value, char *text_out);

/// Writes the 2n+1 chips (one byte each, 1 = ON) of a frame; locator_text is needed for the
/// long frame and ignored for the short one.
int ql_encode(int kind, const char *call_text, const char *locator_text, unsigned char *chips_out);

/// e1, e2: energies of the first and second chip of each of count pairs (negative = outside
/// the recording); noise: the fit's noise floor. Writes count LLRs (positive = code bit 1;
/// 0 for unusable pairs) and returns the per-chip signal-to-noise ratio used (0: none usable).
/// mode 1: linear approximation; otherwise the non-coherent detection model.
double ql_llr(const float *e1, const float *e2, int count, double noise, float *llr_out, int mode);

/// info: the k decoded information bits (still whitened). 0 with call_out (callsign without
/// spaces, at least 7 bytes) and locator_out (empty for the short frame, at least 7 bytes)
/// when the check value matches and the fields unpack; -1 otherwise.
int ql_check(int kind, const unsigned char *info, char *call_out, char *locator_out);

/// One frame decoded from its chip energies.
struct ql_frame_bits {
    unsigned char bits[256]; // the n code bits
    char call[16];           // callsign without spaces
    char locator[12];        // empty for the short frame
    double margin;           // ordered statistics: lead over the next nearest codeword
    int method;              // 1 belief propagation, 2 ordered statistics
};

/// The decoding chain of a fitted frame: LLRs of its pairs (energy[2i+1], energy[2i+2];
/// negative outside the recording) under the non-coherent model with the fit's noise floor,
/// each LLR multiplied by its pair's weight (weights: one per pair, or null for none),
/// 50 propagation iterations, then the order-2 ordered-statistics search, then the frame
/// check. 0 when a frame checks; -1 otherwise.
int ql_decode_energies(int kind, const float *energy, double noise, const float *weights,
                       ql_frame_bits *out);
/// As ql_decode_energies for the mean energies of `frames` aligned frames (1: one frame), or
/// for energies whose noise varies as such a mean does (a spread window summing that many
/// independent cells). For two or more the LLRs follow the sum of the frames' energies
/// (ql_llr_sum).
int ql_decode_frames(int kind, const float *energy, double noise, int frames, const float *weights,
                     ql_frame_bits *out);

/// LLRs of count pairs from the mean energies e1, e2 of `frames` frames (noise: one frame's
/// floor; negative energy = outside the recording, LLR 0): the difference of the summed
/// energies weighted by the per-frame chip SNR a, estimated from the mean square difference,
/// as a/(1 + a), the Gaussian limit of a sum of non-coherent detections. Returns a.
double ql_llr_sum(const float *e1, const float *e2, int count, double noise, int frames,
                  float *llr_out);

/// ln I0(x) for x >= 0, without overflow for large x.
double ln_i0(double x);

// PI4 error protection: the rate-1/2, constraint-length-32 convolutional code, its Fano
// sequential decoder, and the message decoder that turns 146 symbol metrics into 8 characters.
#pragma once

/// Parity of each byte value: 0 for an even number of one bits.
extern const unsigned char Partab[256];
/// Branch-metric curve of a received 0 against the soft symbol value (entries 0..159 used).
extern const float xx0[256];

/// Writes 16 code bits (one byte each, 0 or 1) per input byte, for each input bit from the
/// most significant down: first code bit, then second. Always 0.
int encode(unsigned char *symbols, const unsigned char *data, unsigned int nbytes);

/// Fills the branch-metric table (row 0: a 0 was sent, row 1: a 1) and sets the threshold
/// step.
void pi4_getmet(int mettab[2][256], int *delta);

/// Sequential decoding of nbits input bits (the last 31 known to be 0) from 2*nbits soft
/// symbols (1..255, 128 undecided). data receives nbits/8 bytes. 0 when the end of the code
/// tree was reached within maxcycles*nbits cycles, else -1.
int fano(int *metric, int *cycles, int *maxnp, unsigned char *data, const unsigned char *symbols,
         int nbits, const int mettab[2][256], int delta, int maxcycles);

/// Channel symbol carrying code bit i, for i = 0..145.
void pi4_interleave_order(unsigned char order[146]);

/// metrics: the 146 symbol metrics in channel order. message receives 8 characters and a
/// NUL; fano_metric (may be null) the path metric reached. 0, or -1 when nothing decoded.
int pi4_decode_message(const float *metrics, char message[9], int *fano_metric);
/// The same with the soft values scaled by `scale` before the branch metrics are read (1: as
/// pi4_decode_message).
int pi4_decode_message_scaled(const float *metrics, double scale, char message[9],
                              int *fano_metric);

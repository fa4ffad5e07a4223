// OPERA frame encoder: the 51-bit vector of packed callsign and check bits, whitening,
// the 7-bit group code, the column interleaver and the two-chip keying of each code bit.
#pragma once

#include <cstdint>

/// Whitening sequence XORed onto the 51-bit vector, position by position.
inline constexpr unsigned char QLC_PSEUDO[51] = {1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1,
                                                 1, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0,
                                                 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1};

/// Group code: bit j of codeword x is the parity of x AND (j+1).
inline constexpr unsigned char QLC_WALSH[8][7] = {
    {0, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 1, 0, 1}, {0, 1, 1, 0, 0, 1, 1}, {1, 1, 0, 0, 1, 1, 0},
    {0, 0, 0, 1, 1, 1, 1}, {1, 0, 1, 1, 0, 1, 0}, {0, 1, 1, 1, 1, 0, 0}, {1, 1, 0, 1, 0, 0, 1}};

inline constexpr int QLC_VECTOR_BITS = 51, QLC_GROUPS = 17, QLC_PAIRS = 119, QLC_CHIPS = 239;

/// Check value of count bit bytes (nonzero = 1): 16 bits, low byte then high byte,
/// each most significant bit first.
void qlc_crc(const unsigned char *bits, int count, unsigned char out16[16]);

/// Vector of a 28-bit packed callsign:
///   0000 PPPPPPPPPPPPPPPPPPPPPPPPPPPP LLLLLLLL HHHHHHHH hhh
/// (P packed callsign MSB first, L/H first check value, h low 3 bits of the second's high byte)
void qlc_build_vector(uint32_t packed, unsigned char vector[51]);

/// 0 when the 51 bytes are exactly the vector of the callsign they carry (packed_out set).
int qlc_check_vector(const unsigned char vector[51], uint32_t *packed_out);

/// Chip pattern of a callsign text: chip 0 ON, then pair i (chips 2i+1, 2i+2) keys code bit
/// i/17 of group i%17 as ON,OFF for 0 and OFF,ON for 1. field_out (may be null) receives the
/// normalised field. -1 when the text does not normalise or pack (chips untouched).
int qlc_encode(const char *text, unsigned char chips[QLC_CHIPS], char field_out[7]);

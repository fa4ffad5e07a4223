// OPERA frame encoder: turns a callsign into its 239-chip on-off pattern, and checks a
// decoded 51-bit vector by rebuilding it from the callsign it carries.
#include "opera/qlcenc.h"

#include <cstring>

#include "core/qlcall.h"
#include "core/qlkey.h"

// Each bit goes in as a whole character, so eight shift steps follow every bit. With count 0 the
// register stays 0 and the result is the bytes 27 and 43.
void qlc_crc(const unsigned char *bits, int count, unsigned char out16[16]) {
    // CRC-16 (reflected polynomial 0xA001, initial 0) over the bits written as ASCII '0'/'1'.
    uint16_t r = 0;
    for (int i = 0; i < count; i++) {
        r ^= static_cast<uint16_t>(bits[i] ? '1' : '0');
        for (int k = 0; k < 8; k++)
            r = (r & 1u) ? static_cast<uint16_t>((r >> 1) ^ 0xA001u)
                         : static_cast<uint16_t>(r >> 1);
    }
    unsigned lo = r & 0xFFu, hi = r >> 8;
    // A zero byte is replaced here, so neither check byte is ever all zeros; the second check in
    // qlc_build_vector covers the replaced values.
    if (lo == 0) lo = 27;
    if (hi == 0) hi = 43;
    for (int k = 0; k < 8; k++) {
        out16[k] = static_cast<unsigned char>((lo >> (7 - k)) & 1u);
        out16[8 + k] = static_cast<unsigned char>((hi >> (7 - k)) & 1u);
    }
}

void qlc_build_vector(uint32_t packed, unsigned char vector[51]) {
    for (int k = 0; k < 4; k++) vector[k] = 0;
    for (int k = 0; k < 28; k++)
        vector[4 + k] = static_cast<unsigned char>((packed >> (27 - k)) & 1u);
    qlc_crc(vector + 4, 28, vector + 32);
    unsigned char second[16];
    // Needs the first check value already in place: the 44 bits are the 28 callsign bits plus
    // those 16.
    qlc_crc(vector + 4, 44, second);
    vector[48] = second[13];
    vector[49] = second[14];
    vector[50] = second[15];
}

// Expects the vector with the whitening already removed. On -1, packed_out is left untouched.
int qlc_check_vector(const unsigned char vector[51], uint32_t *packed_out) {
    for (int k = 0; k < 4; k++)
        if (vector[k] != 0) return -1;
    uint32_t packed = 0;
    for (int k = 0; k < 28; k++) packed = (packed << 1) | (vector[4 + k] & 1u);
    unsigned char rebuilt[QLC_VECTOR_BITS];
    qlc_build_vector(packed, rebuilt);
    // Compares whole bytes, so an element other than 0 or 1 fails even though the packing above
    // masks it to its low bit.
    if (std::memcmp(rebuilt, vector, QLC_VECTOR_BITS) != 0) return -1;
    *packed_out = packed;
    return 0;
}

int qlc_encode(const char *text, unsigned char chips[QLC_CHIPS], char field_out[7]) {
    char field[7];
    uint32_t packed;
    if (ql_normalize_call(text, field) != 0 || ql_pack_call(field, &packed) != 0) return -1;
    if (field_out) std::memcpy(field_out, field, 7);
    unsigned char v[QLC_VECTOR_BITS];
    qlc_build_vector(packed, v);
    // The first three vector bits are 0 and become 1,1,1, so group 0 always has index 7.
    for (int k = 0; k < QLC_VECTOR_BITS; k++) v[k] ^= QLC_PSEUDO[k];
    int index[QLC_GROUPS];
    for (int g = 0; g < QLC_GROUPS; g++) index[g] = 4 * v[3 * g] + 2 * v[3 * g + 1] + v[3 * g + 2];
    unsigned char bits[QLC_PAIRS];
    // Pair 20 carries bit 1 of group 3. A group's bits lie 17 pairs apart, so a fade of up to 17
    // pairs costs each group at most one bit.
    for (int i = 0; i < QLC_PAIRS; i++) bits[i] = QLC_WALSH[index[i % QLC_GROUPS]][i / QLC_GROUPS];
    ql_key_frame(bits, QLC_PAIRS, chips);
    return 0;
}

// Two-chip keying shared by the on-off-keyed frames: chip 0 ON, then one pair per code bit,
//   bit 0 -> ON OFF,  bit 1 -> OFF ON
// so that every pair holds exactly one ON chip.
#pragma once

/// bits: `pairs` code bits (0 or 1); chips_out: 2*pairs + 1 chips, 1 = ON.
inline void ql_key_frame(const unsigned char *bits, int pairs, unsigned char *chips_out) {
    chips_out[0] = 1;
    for (int i = 0; i < pairs; i++) {
        chips_out[2 * i + 1] = static_cast<unsigned char>(1 - bits[i]);
        chips_out[2 * i + 2] = bits[i];
    }
}

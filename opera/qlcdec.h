// OPERA soft and list decoding: group metrics against the 7-bit group code, the frame
// metric and row score used by the candidate search, the ranked list of likely frames
// with up to three group substitutions, the frame check and the CRC-twin margin.
#pragma once

#include <cstdint>

#include "core/qlsync.h"

/// One listed frame: the codeword index (0..7) of each of the 17 groups.
struct qlc_frame {
    double metric; // sum of the group metrics of its codewords
    double loss;   // best unconstrained total minus metric
    unsigned char codewords[17];
};

struct qlc_soft_result {
    int tried; // frames checked
    int rank;  // list index of the frame that checked, -1 for none
    double metric;
    double loss;
};

/// Most frames a list holds, whatever depth is asked for.
extern const int QLC_MAX_LIST;

/// Twin rows: {n, group[4], mask[4]}; mask k is XORed into the codeword of group k.
extern const unsigned char QLC_TWINS[153][9];

/// Scoring operations of the 119-pair OPERA frame.
extern const ql_code_ops qlc_code_ops;

/// soft: 119 values, positive for code bit 1; out8[x]: metric of codeword x in group g.
void group_metrics(const float *soft, int g, double out8[8]);
double qlc_frame_metric(const float *soft);
/// diffs: 119 rows of `width` raw pair differences; adds one score per column to out_row.
void score_row(const float *diffs, int width, float *out_row, float *scratch1, float *scratch2);
/// The scores of n consecutive starts from their shared pair rows (see ql_code_ops).
int score_starts(const ql_pair_rows *rows, size_t n, float *out, size_t out_stride);

/// 0 when the frame forms a valid vector whose callsign unpacks with a well-formed suffix.
int qlc_check_frame(const qlc_frame *frame, char field_out[7], uint32_t *packed_out);
/// Up to depth frames, lowest loss first; returns their number (0 when depth < 1).
int qlc_list_frames(const float *soft, int depth, qlc_frame *out);
/// 0 when a listed frame checks (depth <= 0 counts as 1); result_out may be null.
int qlc_decode_soft(const float *soft, int depth, char field_out[7], uint32_t *packed_out,
                    qlc_soft_result *result_out);
/// Metric loss of the closest valid twin of frame, 1e30 when there is none; twin_field_out
/// (may be null) receives its field, or the empty string.
double qlc_twin_margin(const float *soft, const qlc_frame *frame, int plausible_only,
                       char twin_field_out[7]);

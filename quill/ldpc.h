// Binary LDPC codes of the QUILL frames: the code record, the loader of the stored tables,
// the encoder, the syndrome count, the decoder (belief propagation, then ordered-statistics
// decoding) and the progressive-edge-growth construction that produced the tables.
#pragma once

#include <cstdint>

/// One code, fixed capacity and no pointers, so a record can be copied and shared read-only.
struct ldpc_code {
    int n;          // code bits (<= 192 when loaded from tables, <= 256 when built)
    int k;          // information bits, k < n
    int m;          // parity checks, n - k
    int col_weight; // checks per code bit
    int check_deg[256];
    int check_var[256][32]; // code bits of each check, first check_deg used
    int var_deg[256];       // at most 8
    int var_check[256][8];
    uint64_t gen[256][4]; // row i, bit j (word j/64, bit j%64): code bit j for info bit i alone
    int pivot[256];       // code bit that carries information bit i
    int girth;            // shortest Tanner-graph cycle, edges; set by ldpc_build (2^30: none)
};

/// check_deg: m bytes; check_var: the checks' code bits concatenated in check order;
/// gen: k rows of 3 little-endian words; pivot: k bytes. 0, or -1 on inconsistent tables.
int ldpc_load(ldpc_code *code, int n, int k, const unsigned char *check_deg,
              const unsigned char *check_var, const uint64_t *gen, const unsigned char *pivot);
/// Progressive edge growth with a seeded generator; 0, or -1 when n > 256, k >= n or every
/// attempt fails.
int ldpc_build(ldpc_code *code, int n, int k, int col_weight, uint32_t seed);

/// info: k bytes (0/1); bits: n bytes out.
void ldpc_encode(const ldpc_code *code, const unsigned char *info, unsigned char *bits);
/// Number of checks whose code bits (n bytes, 0/1) have odd parity.
int ldpc_syndrome_weight(const ldpc_code *code, const unsigned char *bits);

/// llr: n log-likelihood ratios, positive = bit more likely 1. Belief propagation for up to
/// max_iter iterations, then ordered statistics of order osd_order (< 0: none) on the channel
/// values; osd_span > 0 limits order-2 pairs to the last osd_span basis positions.
/// bits: n bytes; info: k bytes; cost: sum of |llr| where bits differ from the hard decision;
/// margin (may be null): next-best minus best discrepancy of the search, 1e30 after
/// propagation; method: 1 = propagation converged, 2 = ordered statistics.
/// 0, or -1 when propagation fails and osd_order < 0.
int ldpc_decode(const ldpc_code *code, const float *llr, int max_iter, int osd_order, int osd_span,
                unsigned char *bits, unsigned char *info, double *cost, double *margin,
                int *method);

/// Orders code-bit indices by reliability rel[] (|llr|), most reliable first, NaN last:
/// true when a goes before b.
bool cmp_rel(const double *rel, int a, int b);

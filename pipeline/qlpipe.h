// The decode records (parameters of one run, one decoded frame) and the pipeline from
// samples to spots sorted by start time. One library for every on-off-keyed mode: the
// protocol bits of the parameters choose the candidate stages that run.
#pragma once

#include <stdint.h>
#include <string.h>

#include "pipeline/qlproto.h"

#ifdef __cplusplus
extern "C" {
#endif

struct qlc_known;
typedef struct ql_params ql_params;
typedef struct ql_spot ql_spot;

/// Every tunable of one decode.
struct ql_params {
    double mode;       // sub-mode; chip = 0.256*mode s
    double freq_hz;    // expected carrier; I/Q: offset from the capture centre
    double tol_hz;     // half-width of the frequency search
    double start_min;  // earliest frame start, s
    double start_max;  // latest frame start; negative = no limit
    double end_min;    // earliest frame end
    double end_max;    // latest frame end; negative = no limit
    double drift_max;  // Hz/s; negative = automatic
    double spread_hz;  // spread-mode width; 0 = clean carrier
    double edge_frac;  // largest fraction of a frame outside the recording
    double cand_sigma; // candidate threshold, robust sigmas
    int32_t max_cand;
    int32_t list_depth;
    int32_t plausible;
    double twin_margin;
    double osd_margin;
    double off_limit;
    const struct qlc_known *known_list;
    int32_t known_count;
    const char (*allow_list)[12];
    int32_t allow_count;
    int32_t known_only;
    int32_t deep;
    double false_alarms;
    int32_t snr_frame_avg;
    int32_t diag;
    int32_t protocols;
    double pi4_freq_hz;
    double pi4_tol_hz;
    int32_t threads; // threads the decode may use; 1 or less: the calling thread alone
};

/// One decoded frame.
struct ql_spot {
    char call[16];
    double dt;    // frame start, s from the recording start
    double freq;  // Hz; I/Q: offset from the capture centre
    double snr;   // dB in 2500 Hz
    double drift; // Hz/s
    double z;
    double score;
    int32_t rank;
    double gap;
    int32_t shift;
    int32_t chips;
    int32_t deep;
    double contrast;
    int32_t protocol;
    char locator[12];
    double off_excess;
};

/// Writes the defaults of every field (lists null, counts 0, every protocol bit of the
/// on-off-keyed modes set; the programs narrow `protocols` afterwards).
static inline void ql_params_default(ql_params *p) {
    memset(p, 0, sizeof *p);
    p->mode = 0.5;
    p->freq_hz = 1500.0;
    p->tol_hz = 200.0;
    p->start_min = -1e9;
    p->start_max = -1.0;
    p->end_min = -1e9;
    p->end_max = -1.0;
    p->drift_max = -1.0;
    p->spread_hz = 0.0;
    p->edge_frac = 0.2;
    p->cand_sigma = 7.0;
    p->max_cand = 30;
    p->list_depth = 32;
    p->plausible = 1;
    p->twin_margin = 10.0;
    p->osd_margin = 2.0;
    p->off_limit = 0.6;
    p->deep = 1;
    p->false_alarms = 1e-4;
    p->snr_frame_avg = 1;
    p->protocols = QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L;
    p->pi4_freq_hz = 800.0;
    p->pi4_tol_hz = 150.0;
    p->threads = 1;
}

/// 0 when ql_decode_real and ql_decode_iq take on count samples at rate with these
/// parameters; -1 when the work would outgrow the input (a sample rate far below the working
/// rate, or one that forces a much longer transform) or no working rate fits.
int ql_decode_fits(int count, int rate, const ql_params *params);
int ql_decode_real(const double *samples, int count, int rate, const ql_params *params,
                   ql_spot *spots, int capacity);
int ql_decode_iq(const double *i, const double *q, int count, int rate, const ql_params *params,
                 ql_spot *spots, int capacity);
/// y: null for audio, else Q. threshold: scan sigmas; scan_limit: most frequencies decoded.
int ql_decode_wide(const double *x, const double *y, int count, int rate, const ql_params *params,
                   double threshold, int scan_limit, ql_spot *spots, int capacity);

#ifdef __cplusplus
}

/// Three-way order of spots by start time (`dt`), for sorting.
int cmp_spot_dt(const ql_spot &a, const ql_spot &b);
#endif

/* Decoder handle for host programs: a decoder for a set of protocols, optional known
 * callsigns, and blocks of float audio decoded into fixed-size result rows. Plain C, so
 * that C programs and foreign-function interfaces can call it. */
#pragma once

#include <stdint.h>

#include "pipeline/qlproto.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Protocols are the QL_PROTO_* bits, combined with |. */

/* Settings of one decode call. */
typedef struct qldec_settings {
    int32_t protocols;  /* protocols wanted in this call */
    double freq_hz;     /* expected carrier, Hz */
    double tol_hz;      /* search half-width, Hz */
    double spread_hz;   /* spread-mode width, Hz; negative counts as 0 */
    int32_t deep;       /* non-zero: run the known-callsign deep search (OPERA) */
    int32_t known_only; /* non-zero: report only known callsigns */
    double end_min;     /* earliest frame end, s from the block start */
    double end_max;     /* latest frame end; negative = no limit */
    double pi4_freq_hz; /* PI4 carrier, Hz; 0 or less keeps 800 */
    double pi4_tol_hz;  /* PI4 half-width, Hz; 0 or less keeps 150 */
} qldec_settings;

/* One decoded frame; every byte no field fills is zero. */
typedef struct qldec_result {
    char call[12];   /* at most 11 characters, NUL-terminated */
    char locator[8]; /* at most 7 characters, empty if none */
    int32_t protocol;
    int32_t deep;    /* 1 = found by the deep search */
    double t_start;  /* frame start, s from the block start */
    double t_end;    /* frame end, s from the block start */
    double freq;     /* carrier, Hz */
    double snr;      /* dB in 2500 Hz */
    double drift;    /* Hz/s */
    double contrast; /* ON/OFF contrast, noise units; 0 for PI4 frames */
} qldec_result;

/* Opaque decoder; one thread at a time per handle (a decode may use more, see
 * qldec_set_threads). */
typedef struct qldec_handle qldec_handle;

void qldec_settings_default(qldec_settings *settings);
/* Null when memory runs out. */
qldec_handle *qldec_create(int32_t protocols);
void qldec_destroy(qldec_handle *handle);
/* Replaces the known callsigns with those in text (separated by commas, semicolons or
 * white space); returns their number, or -1. */
int qldec_set_known(qldec_handle *handle, const char *text);
/* Threads one decode of this handle may use (n >= 1; default 1, the calling thread alone).
 * Results are the same on any number. Returns 0, or -1 for a null handle or n < 1. */
int qldec_set_threads(qldec_handle *handle, int n);
/* samples: count floats of audio (full scale 1.0) at rate Hz. Writes at most capacity rows
 * into results, sorted by start time; returns their number, or -1 (see qldec_error). */
int qldec_decode(qldec_handle *handle, const float *samples, int count, int rate,
                 const qldec_settings *settings, qldec_result *results, int capacity);
/* As qldec_decode, reporting only frames that ended in the last window seconds. */
int qldec_decode_recent(qldec_handle *handle, const float *samples, int count, int rate,
                        const qldec_settings *settings, double window, qldec_result *results,
                        int capacity);
/* Text of the last error, empty after a success; owned by the handle. */
const char *qldec_error(const qldec_handle *handle);

#ifdef __cplusplus
}
#endif

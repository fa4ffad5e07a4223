// Stereo I/Q capture reader (RIFF or RF64, integer PCM or float32): left = I, right = Q; the
// whole capture at once, or an open file read block by block.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct iq_capture {
    int32_t rate;  // Hz
    int32_t bits;  // 8, 16, 24 or 32
    double *i;     // `count` in-phase values, owned
    double *q;     // `count` quadrature values, owned
    int32_t count; // samples per channel
} iq_capture;

/// 0 on success; -1 after one message on standard error.
int iq_read(const char *path, iq_capture *out);
void iq_free(iq_capture *capture);
/// A capture checked and held open: the format and length that iq_read would give, the
/// samples read on demand, so that a long capture never has to be held whole.
typedef struct iq_stream {
    int32_t rate;     // Hz
    int32_t bits;     // 8, 16, 24 or 32
    int32_t count;    // samples per channel
    int32_t is_float; // 1 for float32 samples
    FILE *file;       // owned
    char *path;       // owned copy, for messages
    int64_t data_pos; // byte offset of frame 0
} iq_stream;

/// Opens and checks the file as iq_read does (same messages). 0, or -1 after one message with
/// nothing left open.
int iq_open(const char *path, iq_stream *out);
/// Samples first .. first + n - 1 of each channel (0 <= first, first + n <= count) into
/// i[0 .. n-1] and q[0 .. n-1]: the values iq_read gives. 0, or -1 after one message (a range
/// outside the capture, or a file that no longer holds the samples).
int iq_read_block(iq_stream *s, int64_t first, int32_t n, double *i, double *q);
/// The whole of an open capture, as iq_read gives it (same messages); released by iq_free.
int iq_read_all(iq_stream *s, iq_capture *out);
/// Closes the file; harmless on a record that a failed iq_open left behind.
void iq_close(iq_stream *s);

/// One integer PCM sample at `p` of `bits` (8, 16, 24; anything else reads 32) scaled to 1.0.
double pcm_value(const unsigned char *p, int bits);

#ifdef __cplusplus
}
#endif

// Stereo I/Q capture reader (RIFF or RF64, integer PCM or float32): left = I, right = Q.
#pragma once

#include <stdint.h>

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
/// One integer PCM sample at `p` of `bits` (8, 16, 24; anything else reads 32) scaled to 1.0.
double pcm_value(const unsigned char *p, int bits);

#ifdef __cplusplus
}
#endif

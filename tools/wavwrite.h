// WAVE writer of the generator: integer PCM or float32, mono/stereo audio or I/Q,
// RIFF or RF64 (with a ds64 chunk), so that tests can make every layout the readers take.
#pragma once

struct qlwav_format {
    int rate;     // Hz
    int bits;     // 8, 16, 24 or 32
    int channels; // audio: 1 or 2 (the signal on every channel); I/Q: 2
    int is_float; // 1: IEEE float32 samples (format tag 3)
    int rf64;     // 1: RF64 header, ds64 chunk, 0xFFFFFFFF sizes in the RIFF and data headers
};

/// Writes x (audio, q null) or I = x, Q = q. Integer samples are clipped to full scale.
/// 0, or -1 when the file cannot be written.
int qlwav_write(const char *path, const qlwav_format *fmt, const double *x, const double *q,
                int count);

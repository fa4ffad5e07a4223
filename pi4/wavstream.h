// RIFF/WAVE audio (integer PCM, channels averaged) and stereo I/Q captures (RIFF or RF64, integer
// or float32) read a stretch of frames at a time into doubles, as the whole-file readers read
// them, so that a long recording is decoded without holding it whole.
#pragma once

#include <cstdint>
#include <cstdio>

struct wav_stream {
    FILE *f;
    int64_t data_pos; // first byte of the data chunk
    int rate;         // Hz
    int channels, bits;
    bool is_float; // float32 samples (I/Q only)
    int32_t count; // frames
};

/// 0, or -1 without a message when the file is not audio that wav_read reads whole and without
/// a warning (the caller then reads it that way for its messages). Closed by wav_stream_close.
int wav_stream_open(const char *path, wav_stream *s);
/// Frames first .. first + n - 1 into out. 0, or -1 when they cannot be read.
int wav_stream_read(wav_stream *s, int64_t first, int n, double *out);
void wav_stream_close(wav_stream *s);

/// The same for a stereo I/Q capture, as iq_read would read it.
int iq_stream_open(const char *path, wav_stream *s);
/// Frames first .. first + n - 1: left into i, right into q. 0, or -1.
int iq_stream_read(wav_stream *s, int64_t first, int n, double *i, double *q);

// RIFF/WAVE integer-PCM reader: the whole file as one array of doubles, channels
// averaged, full scale 1.0, or an open file read block by block. Shared by all three programs.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wav_audio {
    int32_t rate; // Hz
    int32_t channels;
    int32_t bits;    // 8, 16, 24 or 32
    double *samples; // `count` values, owned, released by wav_free
    int32_t count;   // frames read
} wav_audio;

/// 0 on success; -1 after one message on standard error.
int wav_read(const char *path, wav_audio *out);
void wav_free(wav_audio *audio);

/// An audio file checked and held open: the format and length that wav_read would give, the
/// samples read on demand, so that a long recording never has to be held whole.
typedef struct wav_stream {
    int32_t rate; // Hz
    int32_t channels;
    int32_t bits;     // 8, 16, 24 or 32
    int32_t count;    // frames in the data chunk
    FILE *file;       // owned
    char *path;       // owned copy, for messages
    int64_t data_pos; // byte offset of frame 0
} wav_stream;

/// Opens and checks the file as wav_read does (same messages). 0, or -1 after one message with
/// nothing left open.
int wav_open(const char *path, wav_stream *out);
/// Frames first .. first + n - 1 (0 <= first, first + n <= count), channels averaged, into
/// out[0 .. n-1]: the values wav_read gives. 0, or -1 after one message (a range outside the
/// recording, or a file that no longer holds the frames).
int wav_read_block(wav_stream *s, int64_t first, int32_t n, double *out);
/// The whole of an open recording, as wav_read gives it (same messages); released by wav_free.
int wav_read_all(wav_stream *s, wav_audio *out);
/// Closes the file; harmless on a record that a failed wav_open left behind.
void wav_close(wav_stream *s);

#ifdef __cplusplus
}
#endif

// RIFF/WAVE integer-PCM reader: the whole file as one array of doubles, channels
// averaged, full scale 1.0. Shared by all three programs.
#pragma once

#include <stdint.h>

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

#ifdef __cplusplus
}
#endif

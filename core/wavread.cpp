// RIFF/WAVE integer-PCM reader shared by the three programs: walks the chunk list, reads the
// whole data chunk in blocks of up to 65536 frames and averages the channels into doubles.
#include "core/wavread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/iqread.h"
#include "core/riffread.h"

namespace {

using namespace riff;

void report_read_failure(read_status st, const char *path, uint64_t frames) {
    if (st == read_status::no_memory)
        std::fprintf(stderr, "wav_read: memory allocation failed (%lld samples)\n",
                     (long long)frames);
    else if (st == read_status::seek_failed)
        std::fprintf(stderr, "wav_read: seek error in '%s'\n", path);
    else
        std::fprintf(stderr, "wav_read: incomplete read of audio data\n");
}

int fail(wav_audio *out) {
    wav_free(out);
    return -1;
}

} // namespace

int wav_read(const char *path, wav_audio *out) {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    file_ptr f(path ? std::fopen(path, "rb") : nullptr);
    if (!f) {
        std::fprintf(stderr, "wav_read: cannot open '%s'\n", path ? path : "");
        return -1;
    }
    unsigned char head[12];
    if (std::fread(head, 1, 12, f.get()) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "wav_read: '%s' is not a valid RIFF/WAVE file\n", path);
        return -1;
    }
    layout l;
    walk_chunks(f.get(), false, &l);
    if (!l.have_fmt || !l.have_data) {
        std::fprintf(stderr, "wav_read: '%s' - missing fmt or data chunk\n", path);
        return -1;
    }
    if (l.tag != 1 && l.tag != 0xFFFE) {
        std::fprintf(stderr, "wav_read: unsupported audio format %u (integer PCM required)\n",
                     l.tag);
        return -1;
    }
    if (l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32) {
        std::fprintf(stderr, "wav_read: unsupported bit depth %u\n", l.bits);
        return -1;
    }
    if (l.channels == 0) {
        std::fprintf(stderr, "wav_read: invalid channel count\n");
        return -1;
    }
    // Callers divide by the rate and keep it in a signed 32-bit field.
    if (l.rate == 0 || l.rate > 2147483647u) {
        std::fprintf(stderr, "wav_read: invalid sample rate %u in '%s'\n", (unsigned)l.rate, path);
        return -1;
    }
    int64_t fsize = file_size(f.get());
    if (fsize < 0) {
        std::fprintf(stderr, "wav_read: cannot determine the size of '%s'\n", path);
        return -1;
    }
    int64_t available = fsize > l.data_pos ? fsize - l.data_pos : 0;
    uint64_t data_size = l.data_size;
    if ((uint64_t)available < data_size) {
        std::fprintf(stderr,
                     "wav_read: warning - data chunk claims %llu bytes but only %lld are "
                     "available in the file; truncating.\n",
                     (unsigned long long)data_size, (long long)available);
        data_size = (uint64_t)available;
    }
    const size_t bytes = l.bits / 8;
    const size_t frame = bytes * l.channels;
    const uint64_t frames = data_size / frame;
    if (frames < 1) {
        std::fprintf(stderr, "wav_read: no usable audio data in '%s'\n", path);
        return -1;
    }
    if (frames > (uint64_t)MAX_FRAMES) {
        std::fprintf(stderr, "wav_read: '%s' is too long (%lld samples, max %ld)\n", path,
                     (long long)frames, (long)MAX_FRAMES);
        return -1;
    }
    const size_t count = (size_t)frames;
    const int bits = (int)l.bits;
    const unsigned channels = l.channels;
    out->samples = (double *)std::malloc(count * sizeof(double));
    read_status st = read_status::no_memory;
    if (out->samples)
        st = read_frames(f.get(), l.data_pos, frame, count,
                         [&](const unsigned char *p, size_t first, size_t n) {
                             for (size_t k = 0; k < n; k++) {
                                 double sum = 0.0;
                                 for (unsigned ch = 0; ch < channels; ch++, p += bytes)
                                     sum += pcm_value(p, bits);
                                 out->samples[first + k] = sum / channels;
                             }
                         });
    if (st != read_status::ok) {
        report_read_failure(st, path, frames);
        return fail(out);
    }
    out->rate = (int32_t)l.rate;
    out->channels = (int32_t)channels;
    out->bits = bits;
    out->count = (int32_t)count;
    return 0;
}

void wav_free(wav_audio *audio) {
    if (!audio) return;
    std::free(audio->samples);
    audio->samples = nullptr;
    audio->count = 0;
}

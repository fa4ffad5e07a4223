// RIFF/WAVE integer-PCM reader shared by the three programs: walks the chunk list, reads the
// whole data chunk in blocks of up to 65536 frames and averages the channels into doubles.
#include "core/wavread.h"

#include "core/iqread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/types.h>

namespace {

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

const int64_t MAX_FRAMES = 2147483647;
const size_t BLOCK_FRAMES = 65536;

unsigned le16(const unsigned char *p) {
    return p[0] | (unsigned)p[1] << 8;
}
uint32_t le32(const unsigned char *p) {
    return le16(p) | (uint32_t)le16(p + 2) << 16;
}

struct layout {
    bool have_fmt = false, have_data = false;
    unsigned tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint64_t data_size = 0;
    int64_t data_pos = 0;
};

// Walks the chunks after the 12-byte header. A data chunk ends the walk once a format chunk is
// known; a data chunk seen before the format chunk is remembered and used at the end.
void walk_chunks(FILE *f, layout *l) {
    unsigned char h[8], body[40];
    for (;;) {
        if (std::fread(h, 1, 8, f) != 8) return;
        int64_t pos = ftello(f);
        if (pos < 0) return;
        uint32_t size = le32(h + 4);
        if (std::memcmp(h, "fmt ", 4) == 0) {
            if (size < 16) return;
            size_t want = size < 40 ? size : 40;
            if (std::fread(body, 1, want, f) != want) return;
            l->have_fmt = true;
            l->tag = le16(body);
            l->channels = le16(body + 2);
            l->rate = le32(body + 4);
            l->bits = le16(body + 14);
        } else if (std::memcmp(h, "data", 4) == 0) {
            l->have_data = true;
            l->data_size = size;
            l->data_pos = pos;
            if (l->have_fmt) return;
        }
        if (fseeko(f, (off_t)(pos + size + (size & 1)), SEEK_SET) != 0) return;
    }
}

// File size in bytes, or -1; the read position is restored.
int64_t file_size(FILE *f) {
    int64_t here = ftello(f);
    if (here < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
    int64_t end = ftello(f);
    if (fseeko(f, (off_t)here, SEEK_SET) != 0) return -1;
    return end;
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
    walk_chunks(f.get(), &l);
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
    const size_t block = count < BLOCK_FRAMES ? count : BLOCK_FRAMES;
    out->samples = (double *)std::malloc(count * sizeof(double));
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[block * frame]);
    if (!out->samples || !buf) {
        std::fprintf(stderr, "wav_read: memory allocation failed (%lld samples)\n",
                     (long long)frames);
        return fail(out);
    }
    if (fseeko(f.get(), (off_t)l.data_pos, SEEK_SET) != 0) {
        std::fprintf(stderr, "wav_read: seek error in '%s'\n", path);
        return fail(out);
    }
    const int bits = (int)l.bits;
    const unsigned channels = l.channels;
    for (size_t done = 0; done < count;) {
        size_t n = count - done < block ? count - done : block;
        if (std::fread(buf.get(), frame, n, f.get()) != n) {
            std::fprintf(stderr, "wav_read: incomplete read of audio data\n");
            return fail(out);
        }
        const unsigned char *p = buf.get();
        for (size_t k = 0; k < n; k++) {
            double sum = 0.0;
            for (unsigned ch = 0; ch < channels; ch++, p += bytes) sum += pcm_value(p, bits);
            out->samples[done + k] = sum / channels;
        }
        done += n;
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

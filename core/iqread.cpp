// Stereo I/Q capture reader shared by the three programs: RIFF or RF64 (sizes in a ds64
// chunk), integer PCM or float32, left = I and right = Q, read in blocks of up to 65536 frames.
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
const uint32_t SIZE_UNKNOWN = 0xFFFFFFFFu;

unsigned le16(const unsigned char *p) {
    return p[0] | (unsigned)p[1] << 8;
}
uint32_t le32(const unsigned char *p) {
    return le16(p) | (uint32_t)le16(p + 2) << 16;
}
uint64_t le64(const unsigned char *p) {
    return le32(p) | (uint64_t)le32(p + 4) << 32;
}

struct layout {
    bool have_fmt = false, have_data = false, have_ds64 = false;
    unsigned tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint64_t ds64_data = 0;
    uint64_t data_size = 0;
    int64_t data_pos = 0;
};

// Walks the chunks after the 12-byte header. The data chunk ends the walk when its size is
// unknown (0xFFFFFFFF: the ds64 value, or the rest of the file) or a format chunk is known.
void walk_chunks(FILE *f, layout *l) {
    unsigned char h[8], body[40];
    for (;;) {
        if (std::fread(h, 1, 8, f) != 8) return;
        int64_t pos = ftello(f);
        if (pos < 0) return;
        uint32_t size = le32(h + 4);
        if (std::memcmp(h, "ds64", 4) == 0) {
            if (std::fread(body, 1, 28, f) == 28) {
                l->ds64_data = le64(body + 8);
                l->have_ds64 = true;
            }
        } else if (std::memcmp(h, "fmt ", 4) == 0) {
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
            l->data_pos = pos;
            l->data_size = size == SIZE_UNKNOWN && l->have_ds64 ? l->ds64_data : size;
            if (size == SIZE_UNKNOWN || l->have_fmt) return;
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

double float_value(const unsigned char *p) {
    uint32_t u = le32(p);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

int fail(iq_capture *out) {
    iq_free(out);
    return -1;
}

} // namespace

double pcm_value(const unsigned char *p, int bits) {
    switch (bits) {
    case 8:
        return (p[0] - 128) / 128.0;
    case 16:
        return (int16_t)le16(p) / 32768.0;
    case 24: {
        int32_t v = (int32_t)(p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16);
        if (v & 0x800000) v -= 0x1000000;
        return v / 8388608.0;
    }
    default:
        return (int32_t)le32(p) / 2147483648.0;
    }
}

int iq_read(const char *path, iq_capture *out) {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    file_ptr f(path ? std::fopen(path, "rb") : nullptr);
    if (!f) {
        std::fprintf(stderr, "iq_read: cannot open '%s'\n", path ? path : "");
        return -1;
    }
    unsigned char head[12];
    if (std::fread(head, 1, 12, f.get()) != 12 ||
        (std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "iq_read: '%s' is not a valid RIFF/RF64 WAVE file\n", path);
        return -1;
    }
    layout l;
    walk_chunks(f.get(), &l);
    if (!l.have_fmt || !l.have_data) {
        std::fprintf(stderr, "iq_read: '%s' - missing fmt or data chunk\n", path);
        return -1;
    }
    if (l.tag != 1 && l.tag != 3 && l.tag != 0xFFFE) {
        std::fprintf(stderr,
                     "iq_read: unsupported audio format %u (integer or float32 PCM required)\n",
                     l.tag);
        return -1;
    }
    const bool is_float = l.tag == 3;
    if (is_float && l.bits != 32) {
        std::fprintf(stderr, "iq_read: float format requires 32-bit samples (got %u-bit)\n",
                     l.bits);
        return -1;
    }
    if (l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32) {
        std::fprintf(stderr, "iq_read: unsupported bit depth %u\n", l.bits);
        return -1;
    }
    if (l.channels != 2) {
        std::fprintf(stderr,
                     "iq_read: '%s' has %u channel(s) - I/Q capture requires exactly 2 "
                     "(left=I, right=Q)\n",
                     path, l.channels);
        return -1;
    }
    // Callers divide by the rate and keep it in a signed 32-bit field.
    if (l.rate == 0 || l.rate > 2147483647u) {
        std::fprintf(stderr, "iq_read: invalid sample rate %u in '%s'\n", (unsigned)l.rate, path);
        return -1;
    }
    int64_t fsize = file_size(f.get());
    if (fsize < 0) {
        std::fprintf(stderr, "iq_read: cannot determine the size of '%s'\n", path);
        return -1;
    }
    int64_t available = fsize > l.data_pos ? fsize - l.data_pos : 0;
    uint64_t data_size = l.data_size;
    if ((uint64_t)available < data_size) {
        std::fprintf(stderr,
                     "iq_read: warning - data chunk claims %llu bytes but only %lld are "
                     "available; truncating.\n",
                     (unsigned long long)data_size, (long long)available);
        data_size = (uint64_t)available;
    }
    const size_t bytes = l.bits / 8;
    const size_t frame = 2 * bytes;
    const uint64_t frames = data_size / frame;
    if (frames < 1) {
        std::fprintf(stderr, "iq_read: no usable I/Q data in '%s'\n", path);
        return -1;
    }
    if (frames > (uint64_t)MAX_FRAMES) {
        std::fprintf(stderr, "iq_read: '%s' is too long (%lld samples per channel, max %ld)\n",
                     path, (long long)frames, (long)MAX_FRAMES);
        return -1;
    }
    const size_t count = (size_t)frames;
    const size_t block = count < BLOCK_FRAMES ? count : BLOCK_FRAMES;
    out->i = (double *)std::malloc(count * sizeof(double));
    out->q = (double *)std::malloc(count * sizeof(double));
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[block * frame]);
    if (!out->i || !out->q || !buf) {
        std::fprintf(stderr, "iq_read: memory allocation failed (%lld samples per channel)\n",
                     (long long)frames);
        return fail(out);
    }
    if (fseeko(f.get(), (off_t)l.data_pos, SEEK_SET) != 0) {
        std::fprintf(stderr, "iq_read: seek error in '%s'\n", path);
        return fail(out);
    }
    const int bits = (int)l.bits;
    for (size_t done = 0; done < count;) {
        size_t n = count - done < block ? count - done : block;
        if (std::fread(buf.get(), frame, n, f.get()) != n) {
            std::fprintf(stderr, "iq_read: incomplete read of I/Q data\n");
            return fail(out);
        }
        const unsigned char *p = buf.get();
        for (size_t k = 0; k < n; k++, p += frame) {
            out->i[done + k] = is_float ? float_value(p) : pcm_value(p, bits);
            out->q[done + k] = is_float ? float_value(p + bytes) : pcm_value(p + bytes, bits);
        }
        done += n;
    }
    out->rate = (int32_t)l.rate;
    out->bits = bits;
    out->count = (int32_t)count;
    return 0;
}

void iq_free(iq_capture *capture) {
    if (!capture) return;
    std::free(capture->i);
    std::free(capture->q);
    capture->i = nullptr;
    capture->q = nullptr;
    capture->count = 0;
}

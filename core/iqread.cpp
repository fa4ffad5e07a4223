// Stereo I/Q capture reader shared by the three programs: RIFF or RF64 (sizes in a ds64
// chunk), integer PCM or float32, left = I and right = Q, read in blocks of up to 65536 frames.
#include "core/iqread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/riffread.h"

namespace {

using namespace riff;

double float_value(const unsigned char *p) {
    uint32_t u = le32(p);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}

void report_read_failure(read_status st, const char *path, uint64_t frames) {
    if (st == read_status::no_memory)
        std::fprintf(stderr, "iq_read: memory allocation failed (%lld samples per channel)\n",
                     (long long)frames);
    else if (st == read_status::seek_failed)
        std::fprintf(stderr, "iq_read: seek error in '%s'\n", path);
    else
        std::fprintf(stderr, "iq_read: incomplete read of I/Q data\n");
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

static double sample_value(const unsigned char *p, int bits, bool is_float) {
    return is_float ? float_value(p) : pcm_value(p, bits);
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
    walk_chunks(f.get(), true, &l);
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
    const int bits = (int)l.bits;
    out->i = (double *)std::malloc(count * sizeof(double));
    out->q = (double *)std::malloc(count * sizeof(double));
    read_status st = read_status::no_memory;
    if (out->i && out->q)
        st = read_frames(f.get(), l.data_pos, frame, count,
                         [&](const unsigned char *p, size_t first, size_t n) {
                             for (size_t k = 0; k < n; k++, p += frame) {
                                 out->i[first + k] = sample_value(p, bits, is_float);
                                 out->q[first + k] = sample_value(p + bytes, bits, is_float);
                             }
                         });
    if (st != read_status::ok) {
        report_read_failure(st, path, frames);
        return fail(out);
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

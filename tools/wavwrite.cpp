// WAVE writer of the generator: integer PCM (8/16/24/32-bit) or float32, mono/stereo audio or
// I/Q, classic RIFF or RF64 with a ds64 chunk; written in blocks through one buffer.
#include "tools/wavwrite.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// Shifts pick the bytes low end first, so the output does not depend on the host's byte order.
// Negative samples arrive as two's complement in 64 bits and keep their low bytes: -2 in 3 bytes
// gives FE FF FF.
static void put_le(unsigned char *p, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; k++) p[k] = (unsigned char)(v >> (8 * k));
}

// One sample as a little-endian integer of `bits`, clipped to full scale; NaN writes 0.
static void put_pcm(unsigned char *p, double v, int bits) {
    double full = std::ldexp(1.0, bits - 1);
    // Rounds to the nearest step, halves upwards. At 16 bits, 1.0 becomes 32768 and is clipped to
    // 32767, while -1.0 fits exactly as -32768.
    double s = std::floor(v * full + 0.5);
    // Only NaN differs from itself. It would pass both clip tests below, and converting it to an
    // integer is undefined.
    if (!(s == s)) s = 0.0;
    if (s > full - 1.0) s = full - 1.0;
    if (s < -full) s = -full;
    int64_t i = (int64_t)s;
    // 8-bit WAVE samples are unsigned, so -128..127 moves to 0..255.
    if (bits == 8) i += 128;
    put_le(p, (uint64_t)i, bits / 8);
}

static void put_f32(unsigned char *p, double v) {
    float f = (float)v;
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put_le(p, u, 4);
}

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};

// I/Q needs exactly two channels; without q, either channel count is accepted.
static int valid_format(const qlwav_format *fmt, const double *q) {
    if (fmt->rate <= 0) return 0;
    if (fmt->is_float ? fmt->bits != 32
                      : (fmt->bits != 8 && fmt->bits != 16 && fmt->bits != 24 && fmt->bits != 32))
        return 0;
    if (q) return fmt->channels == 2;
    return fmt->channels == 1 || fmt->channels == 2;
}

static int write_all(FILE *f, const qlwav_format *fmt, const double *x, const double *q,
                     int count) {
    const int bytes = fmt->bits / 8;
    const size_t frame = (size_t)bytes * fmt->channels;
    const uint64_t data = (uint64_t)frame * (uint64_t)count;
    // RIFF chunks are padded to an even length. The pad byte counts in the RIFF size but not in
    // the data size: three 8-bit mono samples give data 3, pad 1 and riff 44 - 8 + 3 + 1 = 40.
    const int pad = (int)(data & 1);
    const uint32_t fmt_size = fmt->is_float ? 18 : 16;
    // header: RIFF/RF64 (12), [ds64 (8 + 28)], fmt (8 + body), [fact (8 + 4)], data header (8)
    const uint64_t head = 12 + (fmt->rf64 ? 36 : 0) + 8 + fmt_size + (fmt->is_float ? 12 : 0) + 8;
    const uint64_t riff = head - 8 + data + pad;
    if (!fmt->rf64 && riff > 0xFFFFFFFFull) return -1;

    // The longest header, RF64 with float, takes 94 bytes. Zero filling also supplies the two-byte
    // extension size that ends the 18-byte float fmt body.
    unsigned char h[128] = {0};
    unsigned char *p = h;
    std::memcpy(p, fmt->rf64 ? "RF64" : "RIFF", 4);
    put_le(p + 4, fmt->rf64 ? 0xFFFFFFFFull : riff, 4);
    std::memcpy(p + 8, "WAVE", 4);
    p += 12;
    if (fmt->rf64) {
        std::memcpy(p, "ds64", 4);
        put_le(p + 4, 28, 4);
        put_le(p + 8, riff, 8);
        put_le(p + 16, data, 8);
        put_le(p + 24, (uint64_t)count, 8);
        put_le(p + 32, 0, 4);
        p += 36;
    }
    std::memcpy(p, "fmt ", 4);
    put_le(p + 4, fmt_size, 4);
    put_le(p + 8, fmt->is_float ? 3 : 1, 2);
    put_le(p + 10, (uint64_t)fmt->channels, 2);
    put_le(p + 12, (uint64_t)fmt->rate, 4);
    put_le(p + 16, (uint64_t)fmt->rate * frame, 4);
    put_le(p + 20, frame, 2);
    put_le(p + 22, (uint64_t)fmt->bits, 2);
    p += 8 + fmt_size;
    if (fmt->is_float) {
        std::memcpy(p, "fact", 4);
        put_le(p + 4, 4, 4);
        put_le(p + 8, (uint64_t)count, 4);
        p += 12;
    }
    std::memcpy(p, "data", 4);
    put_le(p + 4, fmt->rf64 ? 0xFFFFFFFFull : data, 4);
    p += 8;
    if (std::fwrite(h, 1, (size_t)(p - h), f) != (size_t)(p - h)) return -1;

    const int block = 65536;
    // Whole frames per block keep memory bounded, at most 512 KiB for two 32-bit channels.
    std::vector<unsigned char> buf((size_t)block * frame);
    for (int done = 0; done < count;) {
        int n = count - done < block ? count - done : block;
        unsigned char *b = buf.data();
        for (int k = 0; k < n; k++) {
            for (int ch = 0; ch < fmt->channels; ch++) {
                // With q null, x is repeated on both channels of a stereo file.
                double v = (q && ch == 1) ? q[done + k] : x[done + k];
                if (fmt->is_float)
                    put_f32(b, v);
                else
                    put_pcm(b, v, fmt->bits);
                b += bytes;
            }
        }
        size_t len = (size_t)n * frame;
        if (std::fwrite(buf.data(), 1, len, f) != len) return -1;
        done += n;
    }
    if (pad && std::fputc(0, f) == EOF) return -1;
    return 0;
}

int qlwav_write(const char *path, const qlwav_format *fmt, const double *x, const double *q,
                int count) {
    if (!path || !fmt || count < 0 || (count > 0 && !x) || !valid_format(fmt, q)) return -1;
    std::unique_ptr<FILE, file_closer> f(std::fopen(path, "wb"));
    if (!f) return -1;
    int rc = write_all(f.get(), fmt, x, q, count);
    // Closing flushes buffered data, so a full disk may show only here. Releasing the pointer
    // first prevents a second close by its deleter.
    if (std::fclose(f.release()) != 0) rc = -1;
    // A failed write leaves no partial file behind; an earlier file at this path was already
    // truncated by the open.
    if (rc != 0) std::remove(path);
    return rc;
}

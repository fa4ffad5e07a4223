// Stereo I/Q capture reader shared by the three programs: RIFF or RF64 (sizes in a ds64
// chunk), integer PCM or float32, left = I and right = Q, read in blocks of up to 65536 frames;
// the whole-capture read is one block read of an opened file.
#include "core/iqread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/riffread.h"

namespace {

using namespace riff;

// The four bytes are assembled as an integer and its bit pattern copied with memcpy, since reading
// it through a cast pointer would break the aliasing rules. The result is neither scaled nor
// clamped, so values beyond 1.0 and NaN pass through.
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

} // namespace

// Each width is divided by 2^(bits-1), so full scale is -1.0 up to just below 1.0: at 16 bits,
// -32768 gives -1.0 and 32767 gives about 0.99997.
double pcm_value(const unsigned char *p, int bits) {
    switch (bits) {
    case 8:
        // 8-bit WAVE samples are unsigned with silence at 128: byte 0 gives -1.0, 128 gives 0.0
        // and 255 gives 0.9921875.
        return (p[0] - 128) / 128.0;
    case 16:
        return (int16_t)le16(p) / 32768.0;
    case 24: {
        int32_t v = (int32_t)(p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16);
        // Extends the sign from bit 23: bytes FF FF FF assemble to 16777215, and subtracting
        // 16777216 leaves -1.
        if (v & 0x800000) v -= 0x1000000;
        return v / 8388608.0;
    }
    default:
        return (int32_t)le32(p) / 2147483648.0;
    }
}

// The float case ignores `bits`, which holds because check_file passes tag 3 only with 32-bit
// samples.
static double sample_value(const unsigned char *p, int bits, bool is_float) {
    return is_float ? float_value(p) : pcm_value(p, bits);
}

// The checks of the header, chunk list and data size; 0 with the open file and its layout, or
// -1 after the message.
static int check_file(const char *path, file_ptr *f, layout *l, uint64_t *frames) {
    // A null path leaves the handle empty instead of reaching fopen, so it ends in the same
    // message as a file that cannot be opened.
    f->reset(path ? std::fopen(path, "rb") : nullptr);
    if (!*f) {
        std::fprintf(stderr, "iq_read: cannot open '%s'\n", path ? path : "");
        return -1;
    }
    unsigned char head[12];
    if (std::fread(head, 1, 12, f->get()) != 12 ||
        (std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "iq_read: '%s' is not a valid RIFF/RF64 WAVE file\n", path);
        return -1;
    }
    walk_chunks(f->get(), true, l);
    if (!l->have_fmt || !l->have_data) {
        std::fprintf(stderr, "iq_read: '%s' - missing fmt or data chunk\n", path);
        return -1;
    }
    if (l->tag != 1 && l->tag != 3 && l->tag != 0xFFFE) {
        std::fprintf(stderr,
                     "iq_read: unsupported audio format %u (integer or float32 PCM required)\n",
                     l->tag);
        return -1;
    }
    // Without this test a 16-bit file tagged as float would pass the depth list below, and
    // float_value would then read four bytes for every two-byte sample.
    if (l->tag == 3 && l->bits != 32) {
        std::fprintf(stderr, "iq_read: float format requires 32-bit samples (got %u-bit)\n",
                     l->bits);
        return -1;
    }
    if (l->bits != 8 && l->bits != 16 && l->bits != 24 && l->bits != 32) {
        std::fprintf(stderr, "iq_read: unsupported bit depth %u\n", l->bits);
        return -1;
    }
    if (l->channels != 2) {
        std::fprintf(stderr,
                     "iq_read: '%s' has %u channel(s) - I/Q capture requires exactly 2 "
                     "(left=I, right=Q)\n",
                     path, l->channels);
        return -1;
    }
    // Callers divide by the rate and keep it in a signed 32-bit field.
    if (l->rate == 0 || l->rate > 2147483647u) {
        std::fprintf(stderr, "iq_read: invalid sample rate %u in '%s'\n", (unsigned)l->rate, path);
        return -1;
    }
    int64_t fsize = file_size(f->get());
    if (fsize < 0) {
        std::fprintf(stderr, "iq_read: cannot determine the size of '%s'\n", path);
        return -1;
    }
    // A data chunk that starts at or past the end of the file counts as 0 bytes; a negative
    // difference would turn into a huge number in the unsigned comparison below.
    int64_t available = fsize > l->data_pos ? fsize - l->data_pos : 0;
    uint64_t data_size = l->data_size;
    // A file shorter than its header claims is still accepted, with the frame count taken from the
    // bytes present.
    if ((uint64_t)available < data_size) {
        std::fprintf(stderr,
                     "iq_read: warning - data chunk claims %llu bytes but only %lld are "
                     "available; truncating.\n",
                     (unsigned long long)data_size, (long long)available);
        data_size = (uint64_t)available;
    }
    *frames = data_size / (2 * (l->bits / 8));
    // The division drops a trailing partial frame: 16-bit stereo has 4 bytes a frame, so 10 bytes
    // give 2 frames, while 3 bytes give 0 and are rejected here.
    if (*frames < 1) {
        std::fprintf(stderr, "iq_read: no usable I/Q data in '%s'\n", path);
        return -1;
    }
    // Tested while the count is still 64 bits wide, because iq_open then narrows it to int32_t.
    if (*frames > (uint64_t)MAX_FRAMES) {
        std::fprintf(stderr, "iq_read: '%s' is too long (%lld samples per channel, max %ld)\n",
                     path, (long long)*frames, (long)MAX_FRAMES);
        return -1;
    }
    return 0;
}

// The record is cleared before any check, so a rejected file leaves a null handle and zero count,
// which iq_read_block refuses. The format fields are filled in only once hold_open has succeeded.
int iq_open(const char *path, iq_stream *out) {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    file_ptr f;
    layout l;
    uint64_t frames;
    if (check_file(path, &f, &l, &frames) != 0) return -1;
    if (!hold_open(&f, path, &out->file, &out->path)) {
        report_read_failure(read_status::no_memory, path, frames);
        return -1;
    }
    out->rate = (int32_t)l.rate;
    out->bits = (int32_t)l.bits;
    out->count = (int32_t)frames;
    out->is_float = l.tag == 3;
    out->data_pos = l.data_pos;
    return 0;
}

int iq_read_block(iq_stream *s, int64_t first, int32_t n, double *i, double *q) {
    // An empty read is allowed, even at first == count; only a range reaching past the last frame
    // is refused.
    if (!s || !s->file || !i || !q || first < 0 || n < 0 || first + n > s->count) {
        std::fprintf(stderr, "iq_read: samples %lld to %lld lie outside '%s'\n", (long long)first,
                     (long long)first + n - 1, s && s->path ? s->path : "");
        return -1;
    }
    const int bits = s->bits;
    const bool is_float = s->is_float != 0;
    const size_t bytes = (size_t)bits / 8;
    const size_t frame = 2 * bytes;
    // The byte offset is computed in 64 bits: at 24 bits a frame is 6 bytes, so first = 1000
    // starts 6000 bytes after data_pos. The callback gets k frames at p that belong at output
    // index `at`, with Q one sample (here 3 bytes) after I. It writes straight into the caller's
    // arrays, so a failed read can leave them partly filled.
    const read_status st = read_frames(s->file, s->data_pos + first * (int64_t)frame, frame,
                                       (size_t)n, [&](const unsigned char *p, size_t at, size_t k) {
                                           for (size_t j = 0; j < k; j++, p += frame) {
                                               i[at + j] = sample_value(p, bits, is_float);
                                               q[at + j] = sample_value(p + bytes, bits, is_float);
                                           }
                                       });
    if (st == read_status::ok) return 0;
    report_read_failure(st, s->path, (uint64_t)n);
    return -1;
}

void iq_close(iq_stream *s) {
    if (!s) return;
    release_stream(&s->file, &s->path);
}

// The stream stays open whatever the outcome, and closing it remains the caller's job. The arrays
// belong to `out` alone.
int iq_read_all(iq_stream *s, iq_capture *out) {
    if (!s || !out) return -1;
    std::memset(out, 0, sizeof *out);
    int rc = -1;
    out->i = (double *)std::malloc((size_t)s->count * sizeof(double));
    out->q = (double *)std::malloc((size_t)s->count * sizeof(double));
    if (!out->i || !out->q)
        report_read_failure(read_status::no_memory, s->path, (uint64_t)s->count);
    else
        rc = iq_read_block(s, 0, s->count, out->i, out->q);
    if (rc == 0) {
        out->rate = s->rate;
        out->bits = s->bits;
        out->count = s->count;
    } else {
        // Also covers the case where only one of the two allocations succeeded: the other pointer
        // is null, which free ignores.
        iq_free(out);
    }
    return rc;
}

int iq_read(const char *path, iq_capture *out) {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    iq_stream s;
    if (iq_open(path, &s) != 0) return -1;
    // The result is kept so that the stream is closed after a failed read too; the samples outlive
    // it because iq_read_all put them in arrays of their own.
    const int rc = iq_read_all(&s, out);
    iq_close(&s);
    return rc;
}

// Clearing the pointers makes a second call harmless. The rate and bits fields keep their values.
void iq_free(iq_capture *capture) {
    if (!capture) return;
    std::free(capture->i);
    std::free(capture->q);
    capture->i = nullptr;
    capture->q = nullptr;
    capture->count = 0;
}

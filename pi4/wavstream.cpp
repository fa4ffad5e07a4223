// Audio and I/Q captures a stretch at a time: the chunk walk and checks of the whole-file
// readers, then reads of any run of frames of the data chunk.
#include "pi4/wavstream.h"

#include <cstring>

#include "core/iqread.h"
#include "core/riffread.h"

using namespace riff;

// The header of a file that the whole-file reader takes without a message (RIFF, or also RF64
// when rf64): 0, or -1.
static int open_stream(const char *path, bool rf64, wav_stream *s, layout *l) {
    // With the handle cleared first, a refused file leaves f null, which the readers and
    // wav_stream_close test for.
    std::memset(s, 0, sizeof *s);
    file_ptr f(path ? std::fopen(path, "rb") : nullptr);
    unsigned char head[12];
    if (!f || std::fread(head, 1, 12, f.get()) != 12 ||
        (std::memcmp(head, "RIFF", 4) != 0 && !(rf64 && std::memcmp(head, "RF64", 4) == 0)) ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return -1;
    walk_chunks(f.get(), rf64, l);
    const int64_t size = file_size(f.get());
    // The order matters: size < data_pos is ruled out before the difference is cast to unsigned,
    // where a negative one would wrap to a huge value. The tests of bits and channels keep the
    // divisor below from being zero, and the rate bound lets the rate fit an int.
    if (!l->have_fmt || !l->have_data || l->channels == 0 ||
        (l->bits != 8 && l->bits != 16 && l->bits != 24 && l->bits != 32) || l->rate == 0 ||
        l->rate > 2147483647u || size < l->data_pos ||
        (uint64_t)(size - l->data_pos) < l->data_size)
        return -1;
    // An incomplete last frame is dropped: 10 data bytes of 16-bit stereo make 2 frames.
    const uint64_t frames = l->data_size / (l->bits / 8 * l->channels);
    if (frames < 1 || frames > (uint64_t)MAX_FRAMES) return -1;
    // From here the handle owns the file, so an opener that then refuses the format must close it.
    s->f = f.release();
    s->data_pos = l->data_pos;
    s->rate = (int)l->rate;
    s->channels = (int)l->channels;
    s->bits = (int)l->bits;
    s->count = (int32_t)frames;
    return 0;
}

int wav_stream_open(const char *path, wav_stream *s) {
    layout l;
    if (open_stream(path, false, s, &l) != 0) return -1;
    if (l.tag == 1 || l.tag == 0xFFFE) return 0;
    wav_stream_close(s);
    return -1;
}

int iq_stream_open(const char *path, wav_stream *s) {
    layout l;
    if (open_stream(path, true, s, &l) != 0) return -1;
    s->is_float = l.tag == 3;
    // Float samples must be 32 bits wide and the channels two, because iq_stream_read takes four
    // bytes per float value and two values per frame.
    if ((l.tag == 1 || l.tag == 0xFFFE || (l.tag == 3 && l.bits == 32)) && l.channels == 2)
        return 0;
    wav_stream_close(s);
    return -1;
}

// A run reaching past the last frame is refused whole, not shortened. In 16-bit stereo a frame is
// 4 bytes, so frame 100 starts 400 bytes into the data.
int wav_stream_read(wav_stream *s, int64_t first, int n, double *out) {
    if (!s->f || first < 0 || n < 0 || first + n > s->count) return -1;
    const size_t bytes = (size_t)s->bits / 8, frame = bytes * (size_t)s->channels;
    const int bits = s->bits;
    const unsigned channels = (unsigned)s->channels;
    const read_status st =
        read_frames(s->f, s->data_pos + first * (int64_t)frame, frame, (size_t)n,
                    [&](const unsigned char *p, size_t at, size_t m) {
                        for (size_t k = 0; k < m; k++) {
                            double sum = 0.0;
                            // p moves on here, one sample per channel, so the frame loop needs no
                            // step of its own.
                            for (unsigned ch = 0; ch < channels; ch++, p += bytes)
                                sum += pcm_value(p, bits);
                            out[at + k] = sum / channels;
                        }
                    });
    return st == read_status::ok ? 0 : -1;
}

int iq_stream_read(wav_stream *s, int64_t first, int n, double *i, double *q) {
    if (!s->f || first < 0 || n < 0 || first + n > s->count) return -1;
    const size_t bytes = (size_t)s->bits / 8, frame = 2 * bytes;
    const int bits = s->bits;
    const bool is_float = s->is_float;
    auto value = [&](const unsigned char *p) {
        if (!is_float) return pcm_value(p, bits);
        // The copy keeps the bit pattern, so 0x3F800000 becomes 1.0; float values are passed on
        // unscaled.
        const uint32_t u = le32(p);
        float v;
        std::memcpy(&v, &u, 4);
        return (double)v;
    };
    const read_status st = read_frames(s->f, s->data_pos + first * (int64_t)frame, frame, (size_t)n,
                                       [&](const unsigned char *p, size_t at, size_t m) {
                                           for (size_t k = 0; k < m; k++, p += frame) {
                                               i[at + k] = value(p);
                                               q[at + k] = value(p + bytes);
                                           }
                                       });
    return st == read_status::ok ? 0 : -1;
}

// Clearing f makes a second close do nothing and later reads return -1.
void wav_stream_close(wav_stream *s) {
    if (s->f) std::fclose(s->f);
    s->f = nullptr;
}

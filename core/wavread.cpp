// RIFF/WAVE integer-PCM reader shared by the three programs: walks the chunk list, checks the
// format, and reads frames of the data chunk in blocks of up to 65536, averaging the channels
// into doubles; the whole-file read is one block read of an opened file.
#include "core/wavread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/iqread.h"
#include "core/riffread.h"

namespace {

using namespace riff;

// Turns a WAV file into averaged samples in two stages: check_file validates an opened file and
// works out its frame count, and wav_open then hands file and layout over to a wav_stream.
// wav_read_block does all the sample conversion, so wav_read_all and wav_read give the same values
// as block-wise reads. wav_read is just open, read all and close in that order. Ownership moves
// once, from the local file_ptr to the stream, so a failure before that point closes the file by
// itself and one after it is left to wav_close.
void report_read_failure(read_status st, const char *path, uint64_t frames) {
    if (st == read_status::no_memory)
        std::fprintf(stderr, "wav_read: memory allocation failed (%lld samples)\n",
                     (long long)frames);
    else if (st == read_status::seek_failed)
        std::fprintf(stderr, "wav_read: seek error in '%s'\n", path);
    else
        std::fprintf(stderr, "wav_read: incomplete read of audio data\n");
}

// The checks of the header, chunk list and data size; 0 with the open file and its layout, or
// -1 after the message.
int check_file(const char *path, file_ptr *f, layout *l, uint64_t *frames) {
    // A null path leaves *f empty and so ends in the same message as a file that cannot be opened.
    f->reset(path ? std::fopen(path, "rb") : nullptr);
    if (!*f) {
        std::fprintf(stderr, "wav_read: cannot open '%s'\n", path ? path : "");
        return -1;
    }
    // Reading exactly 12 bytes leaves the position at the first chunk header, where walk_chunks
    // must start.
    unsigned char head[12];
    if (std::fread(head, 1, 12, f->get()) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        std::fprintf(stderr, "wav_read: '%s' is not a valid RIFF/WAVE file\n", path);
        return -1;
    }
    // Without rf64 a data size of 0xFFFFFFFF is taken literally and is then cut to the file's
    // length below.
    walk_chunks(f->get(), false, l);
    if (!l->have_fmt || !l->have_data) {
        std::fprintf(stderr, "wav_read: '%s' - missing fmt or data chunk\n", path);
        return -1;
    }
    if (l->tag != 1 && l->tag != 0xFFFE) {
        std::fprintf(stderr, "wav_read: unsupported audio format %u (integer PCM required)\n",
                     l->tag);
        return -1;
    }
    // Whole bytes per sample keep the divisions by 8 here and in wav_read_block exact, and exclude
    // a zero frame size.
    if (l->bits != 8 && l->bits != 16 && l->bits != 24 && l->bits != 32) {
        std::fprintf(stderr, "wav_read: unsupported bit depth %u\n", l->bits);
        return -1;
    }
    // Zero channels would make the frame count below a division by zero.
    if (l->channels == 0) {
        std::fprintf(stderr, "wav_read: invalid channel count\n");
        return -1;
    }
    // Callers divide by the rate and keep it in a signed 32-bit field.
    if (l->rate == 0 || l->rate > 2147483647u) {
        std::fprintf(stderr, "wav_read: invalid sample rate %u in '%s'\n", (unsigned)l->rate, path);
        return -1;
    }
    int64_t fsize = file_size(f->get());
    if (fsize < 0) {
        std::fprintf(stderr, "wav_read: cannot determine the size of '%s'\n", path);
        return -1;
    }
    // Zero when the data chunk starts at or past the end of the file, which then fails as having
    // no usable audio.
    int64_t available = fsize > l->data_pos ? fsize - l->data_pos : 0;
    uint64_t data_size = l->data_size;
    // An overlong size is only a warning. With data at byte 44 of a 1046-byte file and a claim of
    // 2000, 1002 bytes are used; 16-bit stereo makes that 250 frames, and the division drops the 2
    // bytes left over.
    if ((uint64_t)available < data_size) {
        std::fprintf(stderr,
                     "wav_read: warning - data chunk claims %llu bytes but only %lld are "
                     "available in the file; truncating.\n",
                     (unsigned long long)data_size, (long long)available);
        data_size = (uint64_t)available;
    }
    *frames = data_size / ((l->bits / 8) * l->channels);
    if (*frames < 1) {
        std::fprintf(stderr, "wav_read: no usable audio data in '%s'\n", path);
        return -1;
    }
    // The records count frames in an int32_t, so a larger number could not be stored.
    if (*frames > (uint64_t)MAX_FRAMES) {
        std::fprintf(stderr, "wav_read: '%s' is too long (%lld samples, max %ld)\n", path,
                     (long long)*frames, (long)MAX_FRAMES);
        return -1;
    }
    return 0;
}

} // namespace

int wav_open(const char *path, wav_stream *out) {
    if (!out) return -1;
    // Cleared before any check, so that wav_close finds null pointers after a failed open.
    std::memset(out, 0, sizeof *out);
    file_ptr f;
    layout l;
    uint64_t frames;
    if (check_file(path, &f, &l, &frames) != 0) return -1;
    // f gives up the file only once the path is copied; if the copy fails, f still closes it on
    // return.
    if (!hold_open(&f, path, &out->file, &out->path)) {
        report_read_failure(read_status::no_memory, path, frames);
        return -1;
    }
    out->rate = (int32_t)l.rate;
    out->channels = (int32_t)l.channels;
    out->bits = (int32_t)l.bits;
    out->count = (int32_t)frames;
    out->data_pos = l.data_pos;
    return 0;
}

// Each call seeks and then reads through the stream's one FILE, so calls on the same stream must
// not overlap. n = 0 is valid and writes nothing.
int wav_read_block(wav_stream *s, int64_t first, int32_t n, double *out) {
    if (!s || !s->file || !out || first < 0 || n < 0 || first + n > s->count) {
        std::fprintf(stderr, "wav_read: frames %lld to %lld lie outside '%s'\n", (long long)first,
                     (long long)first + n - 1, s && s->path ? s->path : "");
        return -1;
    }
    const int bits = s->bits;
    const unsigned channels = (unsigned)s->channels;
    const size_t bytes = (size_t)bits / 8;
    const size_t frame = bytes * channels;
    // Frame 1000 of a 16-bit stereo file, at 4 bytes a frame, starts 4000 bytes after data_pos.
    const read_status st =
        read_frames(s->file, s->data_pos + first * (int64_t)frame, frame, (size_t)n,
                    [&](const unsigned char *p, size_t at, size_t k) {
                        // at counts from the first frame of this request, not of the recording, so
                        // it indexes out directly. The ranges run on several threads but never
                        // share an element of out.
                        for (size_t j = 0; j < k; j++) {
                            double sum = 0.0;
                            for (unsigned ch = 0; ch < channels; ch++, p += bytes)
                                sum += pcm_value(p, bits);
                            out[at + j] = sum / channels;
                        }
                    });
    if (st == read_status::ok) return 0;
    report_read_failure(st, s->path, (uint64_t)n);
    return -1;
}

void wav_close(wav_stream *s) {
    if (!s) return;
    release_stream(&s->file, &s->path);
}

int wav_read_all(wav_stream *s, wav_audio *out) {
    if (!s || !out) return -1;
    std::memset(out, 0, sizeof *out);
    int rc = -1;
    out->samples = (double *)std::malloc((size_t)s->count * sizeof(double));
    if (!out->samples)
        report_read_failure(read_status::no_memory, s->path, (uint64_t)s->count);
    else
        rc = wav_read_block(s, 0, s->count, out->samples);
    if (rc == 0) {
        out->rate = s->rate;
        out->channels = s->channels;
        out->bits = s->bits;
        out->count = s->count;
    } else {
        // Leaves samples null and count 0, so the caller may call wav_free again without harm.
        wav_free(out);
    }
    return rc;
}

int wav_read(const char *path, wav_audio *out) {
    if (!out) return -1;
    // Cleared before the open, so that out can go to wav_free even when the file is refused.
    std::memset(out, 0, sizeof *out);
    wav_stream s;
    if (wav_open(path, &s) != 0) return -1;
    const int rc = wav_read_all(&s, out);
    wav_close(&s);
    return rc;
}

void wav_free(wav_audio *audio) {
    if (!audio) return;
    std::free(audio->samples);
    audio->samples = nullptr;
    audio->count = 0;
}

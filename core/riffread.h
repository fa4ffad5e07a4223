// What the RIFF/WAVE readers have in common: little-endian fields, the chunk walk, the
// file size and the block-by-block read of the data chunk. Private to the readers
// (core/wavread.cpp, core/iqread.cpp); each keeps its own checks and messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/types.h>

#include "core/qlparallel.h"

namespace riff {

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

const int64_t MAX_FRAMES = 2147483647;
const size_t BLOCK_FRAMES = 65536;
const uint32_t SIZE_UNKNOWN = 0xFFFFFFFFu;

inline unsigned le16(const unsigned char *p) {
    return p[0] | (unsigned)p[1] << 8;
}
inline uint32_t le32(const unsigned char *p) {
    return le16(p) | (uint32_t)le16(p + 2) << 16;
}
inline uint64_t le64(const unsigned char *p) {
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

// Walks the chunks after the 12-byte header. A data chunk ends the walk once a format chunk is
// known; a data chunk seen before the format chunk is remembered and used at the end. With
// rf64, a ds64 chunk gives the size of a data chunk marked 0xFFFFFFFF, and such a data chunk
// (its size that value or the rest of the file) ends the walk at once.
inline void walk_chunks(FILE *f, bool rf64, layout *l) {
    unsigned char h[8], body[40];
    for (;;) {
        if (std::fread(h, 1, 8, f) != 8) return;
        int64_t pos = ftello(f);
        if (pos < 0) return;
        uint32_t size = le32(h + 4);
        if (rf64 && std::memcmp(h, "ds64", 4) == 0) {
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
            const bool unknown = rf64 && size == SIZE_UNKNOWN;
            l->have_data = true;
            l->data_pos = pos;
            l->data_size = unknown && l->have_ds64 ? l->ds64_data : size;
            if (unknown || l->have_fmt) return;
        }
        if (fseeko(f, (off_t)(pos + size + (size & 1)), SEEK_SET) != 0) return;
    }
}

// File size in bytes, or -1; the read position is restored.
inline int64_t file_size(FILE *f) {
    int64_t here = ftello(f);
    if (here < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
    int64_t end = ftello(f);
    if (fseeko(f, (off_t)here, SEEK_SET) != 0) return -1;
    return end;
}

// Moves an opened file and a copy of its path into a stream record's fields; false (nothing
// moved) when the copy cannot be made.
inline bool hold_open(file_ptr *f, const char *path, FILE **file, char **kept) {
    *kept = strdup(path);
    if (!*kept) return false;
    *file = f->release();
    return true;
}

// Closes a stream record's file and frees its path; harmless when both are already null.
inline void release_stream(FILE **file, char **path) {
    if (*file) std::fclose(*file);
    std::free(*path);
    *file = nullptr;
    *path = nullptr;
}

enum class read_status { ok, no_memory, seek_failed, short_read };

// Frames per thread below which a block is converted on one thread.
const long long CONVERT_MIN = 8192;

// Reads `count` frames of `frame` bytes from the data chunk at data_pos, at most BLOCK_FRAMES
// at a time, and hands each block to convert(bytes, first_frame, frames) in ranges split over
// ql_threads() threads: convert must write only the frames it is given.
template <class Convert>
read_status read_frames(FILE *f, int64_t data_pos, size_t frame, size_t count, Convert convert) {
    const size_t block = count < BLOCK_FRAMES ? count : BLOCK_FRAMES;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[block * frame]);
    if (!buf) return read_status::no_memory;
    if (fseeko(f, (off_t)data_pos, SEEK_SET) != 0) return read_status::seek_failed;
    for (size_t done = 0; done < count;) {
        size_t n = count - done < block ? count - done : block;
        if (std::fread(buf.get(), frame, n, f) != n) return read_status::short_read;
        const unsigned char *bytes = buf.get();
        ql_parallel_ranges(
            (long long)n, CONVERT_MIN, ql_threads(), [&](long long lo, long long hi) {
                convert(bytes + (size_t)lo * frame, done + (size_t)lo, (size_t)(hi - lo));
            });
        done += n;
    }
    return read_status::ok;
}

} // namespace riff

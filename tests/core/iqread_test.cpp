// Tests of the I/Q capture reader: RIFF and RF64 captures from the generator's writer read back,
// layouts built byte by byte (ds64 sizes, unknown 0xFFFFFFFF sizes, refusals with their exact
// messages), sample conversion, and malformed files that must be refused cleanly.
#include "core/iqread.h"
#include "tests/core/riff_bytes.h"
#include "tests/support/proc.h"
#include "tools/wavwrite.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string fmt_chunk(unsigned tag, unsigned channels, uint32_t rate, unsigned bits) {
    return chunk("fmt ", fmt_body(tag, channels, rate, bits));
}

// A 28-byte body: RIFF size, data size, frame count and table length. Only the data size is filled
// in, so a reader that relied on the RIFF size or the frame count would get 0 from these files.
std::string ds64(uint64_t data_size) {
    return chunk("ds64", le(0, 8) + le(data_size, 8) + le(0, 8) + le(0, 4));
}

// The container size is 0xFFFFFFFF for plain RIFF too, so the layouts below also require that the
// reader does not depend on it.
std::string wave(const char *magic, const std::string &chunks) {
    return magic + le(0xFFFFFFFF, 4) + "WAVE" + chunks;
}

// Integer PCM, two channels, 96000 Hz, 16 bits: one frame takes 4 bytes, so FRAMES3 is 12 bytes
// long.
const std::string FMT16 = fmt_chunk(1, 2, 96000, 16);
// Three frames: (0.5, -0.5), (0.25, 0.125), (-1, 32767/32768).
const std::string FRAMES3 =
    le(0x4000, 2) + le(0xC000, 2) + le(0x2000, 2) + le(0x1000, 2) + le(0x8000, 2) + le(0x7FFF, 2);

using IqRead = ReaderTest<iq_capture, iq_read>;

// is_float and rf64 are flags handed straight to qlwav_format; bits is the size of one channel's
// sample.
struct writer_case {
    int bits, is_float, rf64;
};

class IqWriterRoundTrip : public IqRead, public ::testing::WithParamInterface<writer_case> {};

TEST_P(IqWriterRoundTrip, ReadsBackIandQ) {
    const writer_case c = GetParam();
    const int n = 65536 * 2 + 3; // two whole blocks and a short one
    std::vector<double> i(n), q(n);
    // The channels differ in amplitude, sign and frequency, so swapped or mixed channels would
    // fail. Both stay below full scale, so clipping plays no part.
    for (int k = 0; k < n; k++) {
        i[k] = 0.8 * std::cos(0.01 * k);
        q[k] = -0.7 * std::sin(0.013 * k);
    }
    qlwav_format fmt = {192000, c.bits, 2, c.is_float, c.rf64};
    std::string path = dir + "/w.wav";
    ASSERT_EQ(0, qlwav_write(path.c_str(), &fmt, i.data(), q.data(), n));
    iq_capture cap;
    std::string err;
    ASSERT_EQ(0, read(path, &cap, &err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(cap.rate, 192000);
    EXPECT_EQ(cap.bits, c.bits);
    ASSERT_EQ(cap.count, n);
    // Integer formats may be off by half a quantisation step: for 16 bits the step is 2^-15, so
    // the limit is 2^-16, about 1.5e-5. The 1e-15 leaves room for rounding in double arithmetic. A
    // float32 near 0.8 is off by at most about 3e-8, well inside 1e-7.
    double tol = c.is_float ? 1e-7 : std::ldexp(1.0, 1 - c.bits) / 2 + 1e-15;
    for (int k = 0; k < n; k++) {
        ASSERT_NEAR(cap.i[k], i[k], tol) << k;
        ASSERT_NEAR(cap.q[k], q[k], tol) << k;
    }
    // Freeing must also reset the record, so that it reads as empty and keeps no dangling
    // pointers.
    iq_free(&cap);
    EXPECT_EQ(cap.i, nullptr);
    EXPECT_EQ(cap.q, nullptr);
    EXPECT_EQ(cap.count, 0);
}

// Read block by block in uneven pieces, across the reader's 65536-frame buffer and ending on
// the last sample, an open capture gives exactly the samples of the whole-file read.
TEST_P(IqWriterRoundTrip, StreamGivesTheWholeFileSamples) {
    const writer_case c = GetParam();
    const int n = 65536 * 2 + 3;
    std::vector<double> i(n), q(n);
    for (int k = 0; k < n; k++) {
        i[k] = 0.8 * std::cos(0.003 * k);
        q[k] = -0.6 * std::sin(0.017 * k);
    }
    qlwav_format fmt = {48000, c.bits, 2, c.is_float, c.rf64};
    std::string path = dir + "/s.wav";
    ASSERT_EQ(0, qlwav_write(path.c_str(), &fmt, i.data(), q.data(), n));
    iq_capture cap;
    std::string err;
    ASSERT_EQ(0, read(path, &cap, &err)) << err;
    iq_stream s;
    ASSERT_EQ(0, iq_open(path.c_str(), &s));
    EXPECT_EQ(s.rate, cap.rate);
    EXPECT_EQ(s.bits, cap.bits);
    EXPECT_EQ(s.is_float, c.is_float);
    ASSERT_EQ(s.count, cap.count);
    // The first block covers frames 65530 to 65540 and so crosses 65536; the second is one frame
    // larger than the buffer; the last ends at frame n - 1. The second starts before the first, so
    // a block must be found by its own position and not by where the previous read stopped.
    const int firsts[] = {65530, 0, 70000, n - 7};
    const int sizes[] = {11, 65537, 1, 7};
    for (int b = 0; b < 4; b++) {
        std::vector<double> gi(sizes[b]), gq(sizes[b]);
        ASSERT_EQ(0, iq_read_block(&s, firsts[b], sizes[b], gi.data(), gq.data())) << firsts[b];
        for (int k = 0; k < sizes[b]; k++) {
            // Exact equality holds here, without a tolerance, because both paths convert the same
            // stored bytes.
            ASSERT_EQ(gi[k], cap.i[firsts[b] + k]) << firsts[b] + k;
            ASSERT_EQ(gq[k], cap.q[firsts[b] + k]) << firsts[b] + k;
        }
    }
    iq_close(&s);
    iq_free(&cap);
}

// Each format runs through both parameterised tests above; RF64 is paired with 16-bit, 24-bit and
// float samples.
INSTANTIATE_TEST_SUITE_P(Formats, IqWriterRoundTrip,
                         ::testing::Values(writer_case{8, 0, 0}, writer_case{16, 0, 0},
                                           writer_case{24, 0, 1}, writer_case{32, 0, 0},
                                           writer_case{32, 1, 0}, writer_case{32, 1, 1},
                                           writer_case{16, 0, 1}));

TEST_F(IqRead, WriterRf64HeaderCarriesTheSizesInDs64) {
    const double i[] = {0.1, 0.2, 0.3}, q[] = {0.4, 0.5, 0.6};
    qlwav_format fmt = {48000, 16, 2, 0, 1};
    std::string path = dir + "/rf64.wav";
    ASSERT_EQ(0, qlwav_write(path.c_str(), &fmt, i, q, 3));
    std::string bytes(std::filesystem::file_size(path), '\0');
    FILE *f = std::fopen(path.c_str(), "rb");
    ASSERT_EQ(bytes.size(), std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    // The offsets below follow from this layout: 12 bytes of RF64 header, then the ds64 id at 12
    // and its size at 16, so the 64-bit RIFF size starts at 20, the data size at 28 and the frame
    // count at 36.
    EXPECT_EQ(bytes.substr(0, 16), "RF64" + le(0xFFFFFFFF, 4) + "WAVEds64");
    EXPECT_EQ(bytes.substr(20, 8), le(bytes.size() - 8, 8));
    // Three frames of two 16-bit samples make 12 bytes.
    EXPECT_EQ(bytes.substr(28, 8), le(12, 8)); // data bytes
    EXPECT_EQ(bytes.substr(36, 8), le(3, 8));  // frames
    // The last 20 bytes are the 8-byte data header and the 12 sample bytes. The 32-bit size is all
    // ones, which sends the reader to ds64 for the real one.
    EXPECT_EQ(bytes.substr(bytes.size() - 20, 8), "data" + le(0xFFFFFFFF, 4));
    EXPECT_EQ(0, qlwav_write(path.c_str(), &fmt, i, nullptr, 3)); // stereo audio
    qlwav_format mono = {48000, 16, 1, 0, 0};
    EXPECT_EQ(-1, qlwav_write(path.c_str(), &mono, i, q, 3)); // I/Q needs two channels
}

struct value_case {
    const char *name;
    unsigned tag, bits;
    std::string frame;
    double want_i, want_q;
};

// Integers are divided by 2^(bits - 1), so the negative extreme gives exactly -1 while the
// positive one stops a step short of 1, as in 32767/32768. 8-bit samples are unsigned with 128 as
// zero. Float samples pass through without scaling or clipping, hence 1.5 and -3.25.
TEST_F(IqRead, SampleConversion) {
    auto f32 = [](float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return le(u, 4);
    };
    // The small float is expected as the double value of 1e-30f, which differs from the double
    // 1e-30. For -0.0 the comparison with 0.0 also holds, so the sign of zero is not checked.
    const value_case cases[] = {
        {"16 extremes", 1, 16, le(0x7FFF, 2) + le(0x8000, 2), 32767 / 32768.0, -1.0},
        {"8 extremes", 1, 8, le(255, 1) + le(0, 1), 127 / 128.0, -1.0},
        {"24 extremes", 1, 24, le(0x7FFFFF, 3) + le(0x800000, 3), 8388607 / 8388608.0, -1.0},
        {"32 extremes", 1, 32, le(0x7FFFFFFF, 4) + le(0x80000000u, 4), 2147483647 / 2147483648.0,
         -1.0},
        {"extensible", 0xFFFE, 16, le(0x0001, 2) + le(0xFFFF, 2), 1 / 32768.0, -1 / 32768.0},
        {"float unscaled", 3, 32, f32(1.5f) + f32(-3.25f), 1.5, -3.25},
        {"float small", 3, 32, f32(1e-30f) + f32(-0.0f), (double)1e-30f, 0.0},
    };
    for (const value_case &c : cases) {
        std::string path =
            put(wave("RIFF", fmt_chunk(c.tag, 2, 8000, c.bits) + chunk("data", c.frame)));
        iq_capture cap;
        std::string err;
        ASSERT_EQ(0, read(path, &cap, &err)) << c.name << ": " << err;
        ASSERT_EQ(cap.count, 1) << c.name;
        EXPECT_EQ(cap.i[0], c.want_i) << c.name;
        EXPECT_EQ(cap.q[0], c.want_q) << c.name;
        iq_free(&cap);
    }
}

// Checks the conversion of a single sample without a file around it. The 24-bit value 0xC00000
// needs its sign extended from bit 23: it stands for -4194304, and divided by 8388608 gives -0.5.
TEST(PcmValue, TableOfEncodings) {
    struct {
        int bits;
        std::string bytes;
        double want;
    } const cases[] = {
        {8, le(128, 1), 0.0},         {8, le(0, 1), -1.0},
        {8, le(129, 1), 1 / 128.0},   {16, le(0xFFFF, 2), -1 / 32768.0},
        {16, le(0x4000, 2), 0.5},     {24, le(0x000001, 3), 1 / 8388608.0},
        {24, le(0xC00000, 3), -0.5},  {32, le(0xFFFFFFFF, 4), -1 / 2147483648.0},
        {32, le(0x40000000, 4), 0.5}, {12, le(0x80000000u, 4), -1.0}, // other counts read 32
    };
    for (const auto &c : cases)
        EXPECT_EQ(pcm_value((const unsigned char *)c.bytes.data(), c.bits), c.want)
            << c.bits << " bits";
}

// An empty warning means that the reader must print nothing.
struct layout_case {
    const char *name;
    std::string file;
    int count;
    const char *warning;
};

TEST_F(IqRead, ToleratedLayouts) {
    // The body has an odd length, so the chunks after it are found only if the reader steps over
    // it correctly.
    const std::string list = chunk("LIST", "odd");
    // The count is the smaller of claimed and available bytes, divided by 4 and rounded down: 13
    // available bytes give 3 frames, and a ds64 claim of 8 gives 2 although 12 are there. ds64
    // matters only when the data chunk's own size is 0xFFFFFFFF; with a 32-bit size of 12, its
    // claim of 1000 is ignored without a warning. The largest 64-bit claim must not wrap round
    // when offsets are computed.
    const layout_case cases[] = {
        {"RIFF", wave("RIFF", FMT16 + chunk("data", FRAMES3)), 3, ""},
        {"RF64 with ds64",
         wave("RF64", ds64(12) + FMT16 + chunk_header("data", 0xFFFFFFFF) + FRAMES3), 3, ""},
        {"RF64, ds64 shorter than the file",
         wave("RF64", ds64(8) + FMT16 + chunk_header("data", 0xFFFFFFFF) + FRAMES3), 2, ""},
        {"RF64, ds64 past the end",
         wave("RF64", ds64(1000) + list + FMT16 + chunk_header("data", 0xFFFFFFFF) + FRAMES3 + "x"),
         3,
         "iq_read: warning - data chunk claims 1000 bytes but only 13 are available; "
         "truncating.\n"},
        {"RF64, huge ds64",
         wave("RF64",
              ds64(0xFFFFFFFFFFFFFFFFull) + FMT16 + chunk_header("data", 0xFFFFFFFF) + FRAMES3),
         3,
         "iq_read: warning - data chunk claims 18446744073709551615 bytes but only 12 are "
         "available; truncating.\n"},
        {"RF64, ds64 with a 32-bit data size",
         wave("RF64", ds64(1000) + FMT16 + chunk("data", FRAMES3)), 3, ""},
        {"RIFF without final size",
         wave("RIFF", FMT16 + list + chunk_header("data", 0xFFFFFFFF) + FRAMES3 + "abc"), 3,
         "iq_read: warning - data chunk claims 4294967295 bytes but only 15 are available; "
         "truncating.\n"},
        {"data before fmt", wave("RIFF", chunk("data", FRAMES3) + list + FMT16), 3, ""},
        {"truncated data", wave("RIFF", FMT16 + chunk_header("data", 4000) + FRAMES3 + "a"), 3,
         "iq_read: warning - data chunk claims 4000 bytes but only 13 are available; "
         "truncating.\n"},
    };
    for (const layout_case &c : cases) {
        iq_capture cap;
        std::string err;
        ASSERT_EQ(0, read(put(c.file), &cap, &err)) << c.name << ": " << err;
        EXPECT_EQ(err, c.warning) << c.name;
        ASSERT_EQ(cap.count, c.count) << c.name;
        // Only the first two frames are compared, since the shortest case holds no more.
        EXPECT_EQ(cap.i[0], 0.5) << c.name;
        EXPECT_EQ(cap.q[0], -0.5) << c.name;
        EXPECT_EQ(cap.i[1], 0.25) << c.name;
        EXPECT_EQ(cap.q[1], 0.125) << c.name;
        EXPECT_EQ(cap.rate, 96000) << c.name;
        iq_free(&cap);
    }
}

struct refusal_case {
    const char *name;
    std::string file;
    const char *message; // %s stands for the path
};

// Each refusal must print exactly its own message and nothing else, and hand back a cleared
// record.
TEST_F(IqRead, RefusalsPrintOneLineAndLeaveAnEmptyRecord) {
    const char *invalid = "iq_read: '%s' is not a valid RIFF/RF64 WAVE file\n";
    const char *missing = "iq_read: '%s' - missing fmt or data chunk\n";
    const std::string data = chunk("data", FRAMES3);
    // A chunk that claims to run past the end swallows whatever follows, so the fmt or data chunk
    // behind it counts as missing. The case with format 2 and 4 bits shows that the format is
    // judged before the bit depth. A data chunk of 3 bytes is less than one 4-byte frame and so
    // counts as no data.
    const refusal_case cases[] = {
        {"empty", "", invalid},
        {"RIFX", wave("RIFX", FMT16 + data), invalid},
        {"not WAVE", "RIFF" + le(0, 4) + "WAVX" + FMT16 + data, invalid},
        {"no fmt", wave("RIFF", data), missing},
        {"no data", wave("RF64", ds64(12) + FMT16), missing},
        {"unknown size before fmt", wave("RIFF", chunk_header("data", 0xFFFFFFFF) + FMT16),
         missing},
        {"chunk past the end", wave("RIFF", FMT16 + chunk_header("JUNK", 0xFFFFFFF0u) + data),
         missing},
        {"ds64 cut short", wave("RF64", chunk_header("ds64", 28) + "abc"), missing},
        {"ADPCM", wave("RIFF", fmt_chunk(2, 2, 8000, 4) + data),
         "iq_read: unsupported audio format 2 (integer or float32 PCM required)\n"},
        {"float 24", wave("RIFF", fmt_chunk(3, 2, 8000, 24) + data),
         "iq_read: float format requires 32-bit samples (got 24-bit)\n"},
        {"bits 20", wave("RIFF", fmt_chunk(1, 2, 8000, 20) + data),
         "iq_read: unsupported bit depth 20\n"},
        {"mono", wave("RIFF", fmt_chunk(1, 1, 8000, 16) + data),
         "iq_read: '%s' has 1 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n"},
        {"four channels", wave("RIFF", fmt_chunk(1, 4, 8000, 16) + data),
         "iq_read: '%s' has 4 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n"},
        {"65535 channels", wave("RIFF", fmt_chunk(1, 65535, 8000, 16) + data),
         "iq_read: '%s' has 65535 channel(s) - I/Q capture requires exactly 2 (left=I, right=Q)\n"},
        {"rate 0", wave("RIFF", fmt_chunk(1, 2, 0, 16) + data),
         "iq_read: invalid sample rate 0 in '%s'\n"},
        {"rate 2^32-1", wave("RIFF", fmt_chunk(3, 2, 0xFFFFFFFFu, 32) + data),
         "iq_read: invalid sample rate 4294967295 in '%s'\n"},
        {"empty data", wave("RIFF", FMT16 + chunk("data", "")),
         "iq_read: no usable I/Q data in '%s'\n"},
        {"partial frame", wave("RIFF", FMT16 + chunk("data", "abc")),
         "iq_read: no usable I/Q data in '%s'\n"},
    };
    for (const refusal_case &c : cases) {
        std::string path = put(c.file);
        iq_capture cap;
        // A stale count is planted so that the 0 expected below proves that the reader cleared it.
        cap.count = 7;
        std::string err;
        EXPECT_EQ(-1, read(path, &cap, &err)) << c.name;
        // The path replaces the two characters of %s, so this size is enough for the text and its
        // NUL. Messages without %s simply ignore the extra argument.
        std::vector<char> want(strlen(c.message) + path.size() + 1);
        std::snprintf(want.data(), want.size(), c.message, path.c_str());
        EXPECT_EQ(err, std::string(want.data())) << c.name;
        EXPECT_EQ(cap.i, nullptr) << c.name;
        EXPECT_EQ(cap.q, nullptr) << c.name;
        EXPECT_EQ(cap.count, 0) << c.name;
        // Freeing the empty record left by a refusal must also work, so callers need not tell the
        // two outcomes apart.
        iq_free(&cap);
    }
    iq_capture cap;
    std::string err, none = dir + "/absent.wav";
    EXPECT_EQ(-1, read(none, &cap, &err));
    EXPECT_EQ(err, "iq_read: cannot open '" + none + "'\n");
    ::testing::internal::CaptureStderr();
    // Two failing calls, one line of output: a null path is reported as an empty name, while a
    // null record is refused silently.
    EXPECT_EQ(-1, iq_read(nullptr, &cap));
    EXPECT_EQ(-1, iq_read(none.c_str(), nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "iq_read: cannot open ''\n");
}

// More than 2^31-1 frames per channel is refused before any allocation; the file is sparse.
// A block outside the capture, or one that the file no longer holds (cut short while open),
// fails with one line; the samples before the cut still read.
TEST_F(IqRead, StreamRefusesBlocksItCannotRead) {
    // The file holds 800000 sample bytes at 8 per frame. With a small file the bytes past the cut
    // might already sit in the buffer, and the read would succeed.
    const int n = 100000; // far more than the stdio buffer holds
    std::vector<double> x(n, 0.5), y(n, -0.25), i(n), q(n);
    qlwav_format fmt = {48000, 32, 2, 1, 0};
    std::string path = dir + "/cut.wav";
    ASSERT_EQ(0, qlwav_write(path.c_str(), &fmt, x.data(), y.data(), n));
    iq_stream s;
    ASSERT_EQ(0, iq_open(path.c_str(), &s));
    ASSERT_EQ(s.count, n);
    ::testing::internal::CaptureStderr();
    // Starting at 1, a block of n samples ends at index 100000, one past the last valid index
    // 99999.
    EXPECT_EQ(-1, iq_read_block(&s, 1, n, i.data(), q.data()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "iq_read: samples 1 to 100000 lie outside '" + path + "'\n");
    // Keeps the first 50000 frames: 8 * 100000 / 2 = 400000 bytes after the start of the data. The
    // stream stays open and still believes in the old count.
    ASSERT_EQ(0, truncate(path.c_str(), s.data_pos + 8 * n / 2));
    ::testing::internal::CaptureStderr();
    // Frames 49999 and 50000 straddle the cut: the first is still in the file, the second is gone,
    // and half a block must not pass as success.
    EXPECT_EQ(-1, iq_read_block(&s, n / 2 - 1, 2, i.data(), q.data()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "iq_read: incomplete read of I/Q data\n");
    // The failed read must leave the stream usable; this block ends on the last frame before the
    // cut.
    ASSERT_EQ(0, iq_read_block(&s, 0, n / 2, i.data(), q.data()));
    EXPECT_EQ(i[n / 2 - 1], 0.5);
    EXPECT_EQ(q[n / 2 - 1], -0.25);
    iq_close(&s);
    // A second close of the same stream must do nothing.
    iq_close(&s);
}

TEST_F(IqRead, TooLongCaptureIsRefused) {
    std::string path = put(wave("RF64", ds64(1ull << 40) + fmt_chunk(1, 2, 8000, 8) +
                                            chunk_header("data", 0xFFFFFFFF)));
    // RIFF header, ds64 chunk, fmt chunk and data header: 80 bytes before the first sample.
    const off_t header = 12 + 36 + 24 + 8;
    // truncate extends the file here. Two 8-bit channels make 2-byte frames, so this gives 2^31
    // frames, one more than an int count can hold. The ds64 claim of 2^40 bytes is larger still,
    // so the truncation warning comes first and the limit is applied to what is really there.
    ASSERT_EQ(0, truncate(path.c_str(), header + 2 * 2147483648ll));
    iq_capture cap;
    std::string err;
    EXPECT_EQ(-1, read(path, &cap, &err));
    EXPECT_EQ(err, "iq_read: warning - data chunk claims 1099511627776 bytes but only 4294967296 "
                   "are available; truncating.\niq_read: '" +
                       path + "' is too long (2147483648 samples per channel, max 2147483647)\n");
}

TEST_F(IqRead, MangledFilesNeverCrash) {
    const std::string good = wave("RF64", ds64(12) + chunk("LIST", "abc") + FMT16 +
                                              chunk_header("data", 0xFFFFFFFF) + FRAMES3);
    std::string err;
    // Tries every prefix, from the empty file to the complete one. A cut inside the samples may
    // still read if a whole frame is left, so the test does not fix the result, only that success
    // and allocated samples go together.
    for (size_t len = 0; len <= good.size(); len++) {
        iq_capture cap;
        int rc = read(put(good.substr(0, len)), &cap, &err);
        EXPECT_EQ(rc == 0, cap.i != nullptr) << len;
        iq_free(&cap);
    }
    // Overwrites one byte at a time in everything before the samples. The last 12 bytes are
    // FRAMES3, where any value is a valid sample, so they are left out.
    for (size_t k = 0; k < good.size() - 12; k++) {
        std::string bad = good;
        bad[k] = (char)0xFF;
        iq_capture cap;
        int rc = read(put(bad), &cap, &err);
        // Some changes still leave a readable file; a success must then deliver at least one
        // frame, since empty data counts as a refusal.
        if (rc == 0) {
            EXPECT_GE(cap.count, 1) << k;
        }
        iq_free(&cap);
    }
}

} // namespace

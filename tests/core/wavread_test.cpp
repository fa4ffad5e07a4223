// Tests of the audio WAV reader: files from the generator's writer read back, chunk layouts
// built byte by byte (tolerated and refused, with the exact messages), sample scaling, and
// malformed files that must be refused without a crash or an oversized allocation.
#include "core/wavread.h"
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

// The RIFF size counts the four bytes of "WAVE" and the chunks, but not the eight bytes of the tag
// and the size field itself. With one 16-byte format chunk, sample data therefore starts at byte
// 12 + 24 + 8 = 44.
std::string riff(const std::string &chunks) {
    return "RIFF" + le(4 + chunks.size(), 4) + "WAVE" + chunks;
}

// These two chunks give 16-bit mono samples 0x1000, 0x2000 and 0xC000, which must read as
// 4096/32768 = 0.125, 0.25 and -0.5. The layout tests below check the first and the last of them,
// so changing a value here changes their expectations.
const std::string FMT16 = chunk("fmt ", fmt_body(1, 1, 8000, 16));
const std::string DATA3 = chunk("data", le(0x1000, 2) + le(0x2000, 2) + le(0xC000, 2));

using WavRead = ReaderTest<wav_audio, wav_read>;

// The order here is bits, channels, rate, while qlwav_format is filled as rate, bits, channels, so
// the tests pass the fields by name and not by position.
struct writer_case {
    int bits, channels, rate;
};

// Joins the temporary folder and captured reading of the fixture with a format parameter, so each
// TEST_P below runs once per entry of the Formats list.
class WavWriterRoundTrip : public WavRead, public ::testing::WithParamInterface<writer_case> {};

// Whatever the writer makes, the reader gives back within half a quantisation step, with the
// format fields of the file.
TEST_P(WavWriterRoundTrip, ReadsBackWhatWasWritten) {
    const writer_case c = GetParam();
    const int n = 70001; // more than one block, odd (8-bit mono needs the pad byte)
    std::vector<double> x(n);
    // The phase grows with the square of k, so neighbouring samples differ irregularly and a
    // shifted or repeated block would show. The amplitude of 0.9 stays below full scale even at 8
    // bits, so clipping never adds to the rounding error.
    for (int k = 0; k < n; k++) x[k] = 0.9 * std::sin(0.001 * k * k);
    qlwav_format fmt = {c.rate, c.bits, c.channels, 0, 0};
    std::string path = dir + "/w.wav";
    ASSERT_EQ(0, qlwav_write(path.c_str(), &fmt, x.data(), nullptr, n));
    wav_audio a;
    std::string err;
    ASSERT_EQ(0, read(path, &a, &err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(a.rate, c.rate);
    EXPECT_EQ(a.channels, c.channels);
    EXPECT_EQ(a.bits, c.bits);
    ASSERT_EQ(a.count, n);
    // Full scale runs from -1 to 1 over 2^bits levels, so one step is 2^(1-bits): 1/128 at 8 bits,
    // 1/32768 at 16. Rounding to the nearest level errs by at most half of that; the 1e-15 leaves
    // room for double arithmetic.
    double step = std::ldexp(1.0, 1 - c.bits);
    for (int k = 0; k < n; k++) ASSERT_NEAR(a.samples[k], x[k], step / 2 + 1e-15) << k;
    // Freeing must also reset the record, not just release the array, so that no stale pointer or
    // count is left behind.
    wav_free(&a);
    EXPECT_EQ(a.samples, nullptr);
    EXPECT_EQ(a.count, 0);
}

// Read block by block in uneven pieces, across the reader's 65536-frame buffer and ending on
// the last frame, an open file gives exactly the samples of the whole-file read.
TEST_P(WavWriterRoundTrip, StreamGivesTheWholeFileSamples) {
    const writer_case c = GetParam();
    const int n = 70001;
    std::vector<double> x(n);
    for (int k = 0; k < n; k++) x[k] = 0.9 * std::cos(0.002 * k * k);
    qlwav_format fmt = {c.rate, c.bits, c.channels, 0, 0};
    std::string path = dir + "/s.wav";
    ASSERT_EQ(0, qlwav_write(path.c_str(), &fmt, x.data(), nullptr, n));
    wav_audio a;
    std::string err;
    ASSERT_EQ(0, read(path, &a, &err)) << err;
    wav_stream s;
    ASSERT_EQ(0, wav_open(path.c_str(), &s));
    EXPECT_EQ(s.rate, a.rate);
    EXPECT_EQ(s.channels, a.channels);
    EXPECT_EQ(s.bits, a.bits);
    ASSERT_EQ(s.count, a.count);
    // Block by block: 65530 to 65540 straddles frame 65536, 0 to 65535 fills exactly 65536 frames,
    // 12345 is a single frame, and 69990 to 70000 ends on the last frame. The starts go backwards
    // as well as forwards, so a block must not depend on where the previous read stopped.
    const int firsts[] = {65530, 0, 12345, 69990};
    const int sizes[] = {11, 65536, 1, 11};
    for (int b = 0; b < 4; b++) {
        std::vector<double> got(sizes[b]);
        ASSERT_EQ(0, wav_read_block(&s, firsts[b], sizes[b], got.data())) << firsts[b];
        // Equality is exact here, unlike in the round trip, because both paths decode the same
        // stored integers and must scale them identically.
        for (int k = 0; k < sizes[b]; k++)
            ASSERT_EQ(got[k], a.samples[firsts[b] + k]) << firsts[b] + k;
    }
    wav_close(&s);
    wav_free(&a);
}

// At 70001 frames, 24-bit mono also has an odd data size (210003 bytes), so it needs a pad byte
// just as 8-bit mono does.
INSTANTIATE_TEST_SUITE_P(Formats, WavWriterRoundTrip,
                         ::testing::Values(writer_case{8, 1, 8000}, writer_case{16, 1, 12000},
                                           writer_case{16, 2, 48000}, writer_case{24, 1, 11025},
                                           writer_case{24, 2, 96000}, writer_case{32, 2, 44100}));

TEST_F(WavRead, WriterClipsToFullScaleAndRefusesBadFormats) {
    // Full scale is asymmetric at 16 bits: -1.0 is stored exactly as -32768, but 1.0 would need
    // 32768 and is clipped to 32767. Values beyond the range clip to the same ends, and NaN is
    // written as 0.
    const double x[] = {1.0, -1.0, 2.0, -3.0, NAN, 0.5};
    qlwav_format fmt = {8000, 16, 1, 0, 0};
    std::string path = dir + "/clip.wav";
    ASSERT_EQ(0, qlwav_write(path.c_str(), &fmt, x, nullptr, 6));
    wav_audio a;
    std::string err;
    ASSERT_EQ(0, read(path, &a, &err));
    const double want[] = {32767 / 32768.0, -1.0, 32767 / 32768.0, -1.0, 0.0, 0.5};
    ASSERT_EQ(a.count, 6);
    for (int k = 0; k < 6; k++) EXPECT_EQ(a.samples[k], want[k]) << k;
    wav_free(&a);

    // Each entry differs from the accepted format in one field: 12 bits, three channels, rate 0,
    // and a fourth field of 1 instead of 0.
    const qlwav_format bad[] = {
        {8000, 12, 1, 0, 0}, {8000, 16, 3, 0, 0}, {0, 16, 1, 0, 0}, {8000, 16, 1, 1, 0}};
    for (const qlwav_format &b : bad) EXPECT_EQ(-1, qlwav_write(path.c_str(), &b, x, nullptr, 6));
    EXPECT_EQ(-1, qlwav_write((dir + "/no/such/dir.wav").c_str(), &fmt, x, nullptr, 6));
}

// One frame as raw little-endian bytes, all channels in turn, with the single mono value it must
// read as.
struct value_case {
    const char *name;
    unsigned bits, channels;
    std::string frame;
    double want;
};

// Samples are divided by a power of two, so exact comparison is right. 8-bit data is unsigned
// around 128, giving (255 - 128)/128 = 127/128, while wider data is signed, so 0xFFFFFF at 24 bits
// is -1 and needs sign extension. Channels are averaged: 0.5 + 0.5 - 1.0 over three channels gives
// 0. The one-byte and three-byte frames also carry a pad byte that must not count as data.
TEST_F(WavRead, SampleScalingAndChannelMean) {
    const value_case cases[] = {
        {"stereo 16 cancels", 16, 2, le(16384, 2) + le(0xC000, 2), 0.0},
        {"16 min", 16, 1, le(0x8000, 2), -1.0},
        {"16 max", 16, 1, le(0x7FFF, 2), 32767 / 32768.0},
        {"8 zero byte", 8, 1, le(0, 1), -1.0},
        {"8 top byte", 8, 1, le(255, 1), 127 / 128.0},
        {"8 mid", 8, 1, le(128, 1), 0.0},
        {"24 min", 24, 1, le(0x800000, 3), -1.0},
        {"24 max", 24, 1, le(0x7FFFFF, 3), 8388607 / 8388608.0},
        {"24 minus one", 24, 1, le(0xFFFFFF, 3), -1 / 8388608.0},
        {"32 min", 32, 1, le(0x80000000u, 4), -1.0},
        {"32 max", 32, 1, le(0x7FFFFFFF, 4), 2147483647 / 2147483648.0},
        {"three channels", 16, 3, le(0x4000, 2) + le(0x4000, 2) + le(0x8000, 2), 0.0},
    };
    for (const value_case &c : cases) {
        std::string path = put(
            riff(chunk("fmt ", fmt_body(1, c.channels, 8000, c.bits)) + chunk("data", c.frame)));
        wav_audio a;
        std::string err;
        ASSERT_EQ(0, read(path, &a, &err)) << c.name << ": " << err;
        ASSERT_EQ(a.count, 1) << c.name;
        EXPECT_EQ(a.samples[0], c.want) << c.name;
        wav_free(&a);
    }
}

struct layout_case {
    const char *name;
    std::string file;
    int count;
    double first;
    const char *warning; // expected standard error, "" for none
};

TEST_F(WavRead, ToleratedLayouts) {
    // The odd size makes chunk() append a pad byte; a reader that did not skip it would look for
    // the next chunk one byte too early.
    const std::string list = chunk("LIST", "INFOISFT" + le(5, 4) + "qlgen"); // odd body of 17
    // 16 bytes of format, a two-byte extension size of 22 and 22 filler bytes make 40. The filler
    // is not a real subformat, so the case passes only while the reader does not check those
    // bytes.
    const std::string fmt40 =
        chunk("fmt ", fmt_body(0xFFFE, 1, 8000, 16) + le(22, 2) + std::string(22, 'x'));
    const std::string fmt50 = chunk("fmt ", fmt_body(1, 1, 8000, 16) + std::string(34, 'y'));
    const std::string samples = le(0x1000, 2) + le(0x2000, 2) + le(0xC000, 2);
    // Kept in a named string because the case table stores only its c_str() pointer, which must
    // stay valid until the loop ends.
    const std::string warn6 = "wav_read: warning - data chunk claims 4294967295 bytes but only 6 "
                              "are available in the file; truncating.\n";
    // In "truncated data", 7 bytes are present, so 7 / 2 gives three whole frames and the odd byte
    // is dropped. In "later fmt replaces", keeping the first 8-bit format would give 6 samples
    // instead of 3. "data before fmt" requires the reader to remember where the data lies until
    // the format is known.
    const layout_case cases[] = {
        {"plain", riff(FMT16 + DATA3), 3, 0.125, ""},
        {"odd LIST before fmt", riff(list + FMT16 + DATA3), 3, 0.125, ""},
        {"odd chunk between", riff(FMT16 + list + chunk("fact", "abc") + DATA3), 3, 0.125, ""},
        {"data before fmt", riff(DATA3 + list + FMT16), 3, 0.125, ""},
        {"extensible 40-byte fmt", riff(fmt40 + DATA3), 3, 0.125, ""},
        {"fmt longer than 40", riff(fmt50 + DATA3), 3, 0.125, ""},
        {"later fmt replaces", riff(chunk("fmt ", fmt_body(1, 1, 8000, 8)) + list + FMT16 + DATA3),
         3, 0.125, ""},
        {"trailing chunk ignored", riff(FMT16 + DATA3 + chunk("LIST", "abcd")), 3, 0.125, ""},
        {"truncated data", riff(FMT16 + chunk_header("data", 1000) + samples + "z"), 3, 0.125,
         "wav_read: warning - data chunk claims 1000 bytes but only 7 are available in the file; "
         "truncating.\n"},
        {"size 0xFFFFFFFF", riff(FMT16 + chunk_header("data", 0xFFFFFFFF) + samples), 3, 0.125,
         warn6.c_str()},
        {"RIFF size all ones", "RIFF" + le(0xFFFFFFFF, 4) + "WAVE" + FMT16 + DATA3, 3, 0.125, ""},
    };
    for (const layout_case &c : cases) {
        wav_audio a;
        std::string err;
        ASSERT_EQ(0, read(put(c.file), &a, &err)) << c.name << ": " << err;
        EXPECT_EQ(err, c.warning) << c.name;
        ASSERT_EQ(a.count, c.count) << c.name;
        EXPECT_EQ(a.samples[0], c.first) << c.name;
        // The last sample, 0xC000, checks sign and alignment to the end of the data; the count
        // asserted above makes index 2 valid.
        EXPECT_EQ(a.samples[2], -0.5) << c.name;
        EXPECT_EQ(a.bits, 16) << c.name;
        wav_free(&a);
    }
}

struct refusal_case {
    const char *name;
    std::string file;
    const char *message; // %s stands for the path
};

TEST_F(WavRead, RefusalsPrintOneLineAndLeaveAnEmptyRecord) {
    const char *invalid = "wav_read: '%s' is not a valid RIFF/WAVE file\n";
    const char *missing = "wav_read: '%s' - missing fmt or data chunk\n";
    const char *no_data = "wav_read: no usable audio data in '%s'\n";
    // The oversized LIST swallows the data chunk behind it, so data counts as missing. In "partial
    // frame" a stereo frame needs 4 bytes and the chunk declares 3; its pad byte must not complete
    // the frame. With 65535 channels of 32 bits a frame takes 262140 bytes, so the 100 present
    // hold none, and both the warning and the refusal are printed.
    const refusal_case cases[] = {
        {"empty file", "", invalid},
        {"short header", "RIFF\0\0", invalid},
        {"RIFX", "RIFX" + le(0, 4) + "WAVE" + FMT16 + DATA3, invalid},
        {"RF64", "RF64" + le(0, 4) + "WAVE" + FMT16 + DATA3, invalid},
        {"not WAVE", "RIFF" + le(0, 4) + "AVI " + FMT16 + DATA3, invalid},
        {"no chunks", riff(""), missing},
        {"no data", riff(FMT16), missing},
        {"no fmt", riff(DATA3), missing},
        {"fmt under 16 bytes", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16).substr(0, 14)) + DATA3),
         missing},
        {"fmt body cut short", riff(chunk_header("fmt ", 16) + "abcd"), missing},
        {"chunk size past the end", riff(FMT16 + chunk_header("LIST", 0xFFFFFFFF) + DATA3),
         missing},
        {"float", riff(chunk("fmt ", fmt_body(3, 1, 8000, 32)) + DATA3),
         "wav_read: unsupported audio format 3 (integer PCM required)\n"},
        {"bits 12", riff(chunk("fmt ", fmt_body(1, 1, 8000, 12)) + DATA3),
         "wav_read: unsupported bit depth 12\n"},
        {"bits 0", riff(chunk("fmt ", fmt_body(1, 1, 8000, 0)) + DATA3),
         "wav_read: unsupported bit depth 0\n"},
        {"no channels", riff(chunk("fmt ", fmt_body(1, 0, 8000, 16)) + DATA3),
         "wav_read: invalid channel count\n"},
        {"rate 0", riff(chunk("fmt ", fmt_body(1, 1, 0, 16)) + DATA3),
         "wav_read: invalid sample rate 0 in '%s'\n"},
        {"rate 2^31", riff(chunk("fmt ", fmt_body(1, 1, 0x80000000u, 16)) + DATA3),
         "wav_read: invalid sample rate 2147483648 in '%s'\n"},
        {"empty data", riff(FMT16 + chunk("data", "")), no_data},
        {"partial frame", riff(chunk("fmt ", fmt_body(1, 2, 8000, 16)) + chunk("data", "abc")),
         no_data},
        {"65535 channels, tiny file",
         riff(chunk("fmt ", fmt_body(1, 65535, 8000, 32)) + chunk_header("data", 0xFFFFFFFF) +
              std::string(100, 'a')),
         "wav_read: warning - data chunk claims 4294967295 bytes but only 100 are available in the "
         "file; truncating.\nwav_read: no usable audio data in '%s'\n"},
    };
    for (const refusal_case &c : cases) {
        std::string path = put(c.file);
        wav_audio a;
        // The record starts with a bogus pointer and count to prove that the reader overwrites
        // them on failure. Otherwise the wav_free at the end of the loop would be given an address
        // on the stack.
        a.samples = (double *)&a; // must be cleared
        a.count = 99;
        std::string err;
        EXPECT_EQ(-1, read(path, &a, &err)) << c.name;
        // Each message has at most one %s, so its length plus the path and a terminator is always
        // enough room.
        std::vector<char> want(strlen(c.message) + path.size() + 1);
        std::snprintf(want.data(), want.size(), c.message, path.c_str());
        EXPECT_EQ(err, std::string(want.data())) << c.name;
        EXPECT_EQ(a.samples, nullptr) << c.name;
        EXPECT_EQ(a.count, 0) << c.name;
        wav_free(&a);
    }
    wav_audio a;
    std::string err;
    std::string none = dir + "/absent.wav";
    EXPECT_EQ(-1, read(none, &a, &err));
    EXPECT_EQ(err, "wav_read: cannot open '" + none + "'\n");
    ::testing::internal::CaptureStderr();
    // Both calls fail but together print a single line, in which the null path appears as an empty
    // name.
    EXPECT_EQ(-1, wav_read(nullptr, &a));
    EXPECT_EQ(-1, wav_read(none.c_str(), nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "wav_read: cannot open ''\n");
}

// A block outside the recording, or one that the file no longer holds (cut short while open),
// fails with one line; the blocks before the cut still read.
TEST_F(WavRead, StreamRefusesBlocksItCannotRead) {
    const int n = 100000; // far more than the stdio buffer holds
    std::vector<double> x(n, 0.25), out(n);
    qlwav_format fmt = {8000, 16, 1, 0, 0};
    std::string path = dir + "/cut.wav";
    ASSERT_EQ(0, qlwav_write(path.c_str(), &fmt, x.data(), nullptr, n));
    wav_stream s;
    ASSERT_EQ(0, wav_open(path.c_str(), &s));
    ASSERT_EQ(s.count, n);
    ::testing::internal::CaptureStderr();
    // Frames run from 0 to 99999, so 11 frames from 99990 reach one past the end. The second
    // request starts one before the beginning.
    EXPECT_EQ(-1, wav_read_block(&s, n - 10, 11, out.data()));
    EXPECT_EQ(-1, wav_read_block(&s, -1, 2, out.data()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "wav_read: frames 99990 to 100000 lie outside '" + path +
                  "'\nwav_read: frames -1 to 0 lie outside '" + path + "'\n");
    // Leaves n bytes of samples, which at two bytes each is the first 50000 frames. The open
    // stream still has its old count, so the next request, frames 49900 to 50099, passes the range
    // check and fails only when the data runs out.
    ASSERT_EQ(0, truncate(path.c_str(), s.data_pos + 2 * n / 2));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(-1, wav_read_block(&s, n / 2 - 100, 200, out.data()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "wav_read: incomplete read of audio data\n");
    // The failed read must not spoil the stream: a later block that ends exactly at the cut still
    // succeeds.
    ASSERT_EQ(0, wav_read_block(&s, 0, n / 2, out.data()));
    EXPECT_EQ(out[n / 2 - 1], 0.25);
    wav_close(&s);
    // Closing twice must be harmless, as must closing a stream whose open failed, which is why
    // wav_open has to leave file null on failure.
    wav_close(&s);
    wav_stream none;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(-1, wav_open((dir + "/none.wav").c_str(), &none));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(none.file, nullptr);
    wav_close(&none);
}

// More than 2^31-1 frames is refused before anything is allocated or read; the file is sparse.
TEST_F(WavRead, TooLongFileIsRefused) {
    std::string path =
        put(riff(chunk("fmt ", fmt_body(1, 1, 8000, 8)) + chunk_header("data", 0xFFFFFFF0u)));
    // The 44 header bytes are followed by 2^31 bytes of 8-bit mono, one frame more than an int can
    // count. Extending with truncate reads back as zeros without writing them.
    const off_t size = 44 + 2147483648ll;
    ASSERT_EQ(0, truncate(path.c_str(), size));
    wav_audio a;
    std::string err;
    EXPECT_EQ(-1, read(path, &a, &err));
    EXPECT_EQ(err, "wav_read: warning - data chunk claims 4294967280 bytes but only 2147483648 are "
                   "available in the file; truncating.\nwav_read: '" +
                       path + "' is too long (2147483648 samples, max 2147483647)\n");
}

// One frame of 65535 channels reads with a buffer of that one frame.
TEST_F(WavRead, WideFrameInSmallFile) {
    std::string frame;
    // Even channels hold -0.5 and odd ones 0.5. There are 32768 even and 32767 odd channels, so
    // all but one cancel and the mean is -0.5 / 65535.
    for (int ch = 0; ch < 65535; ch++) frame += le(ch & 1 ? 0x4000 : 0xC000, 2);
    wav_audio a;
    std::string err;
    // A frame takes 131070 bytes, which the two-byte align field cannot hold: fmt_body stores
    // 65534. The expected count of 1 therefore needs the frame size to come from channels and
    // bits; dividing by the stored field would give 2.
    ASSERT_EQ(0, read(put(riff(chunk("fmt ", fmt_body(1, 65535, 8000, 16)) + chunk("data", frame))),
                      &a, &err));
    ASSERT_EQ(a.count, 1);
    EXPECT_NEAR(a.samples[0], -0.5 / 65535, 1e-15);
    EXPECT_EQ(a.channels, 65535);
    wav_free(&a);
}

// Every prefix of a valid file and every header byte set to 0xFF either reads or is refused
// cleanly (the sanitizer build checks the memory side).
TEST_F(WavRead, MangledFilesNeverCrash) {
    const std::string good = riff(chunk("LIST", "abc") + FMT16 + DATA3);
    std::string err;
    // The bound is inclusive, so the run covers the empty file and the complete one. Success and a
    // non-null sample array must always go together.
    for (size_t len = 0; len <= good.size(); len++) {
        wav_audio a;
        int rc = read(put(good.substr(0, len)), &a, &err);
        EXPECT_EQ(rc == 0, a.samples != nullptr) << len;
        wav_free(&a);
    }
    // Stops before the last 6 bytes, which are the samples, since any value is valid there. The
    // bytes changed include the tags, the sizes and the LIST body with its pad.
    for (size_t k = 0; k < good.size() - 6; k++) {
        std::string bad = good;
        bad[k] = (char)0xFF;
        wav_audio a;
        int rc = read(put(bad), &a, &err);
        // Either outcome is allowed for a damaged header, but a file that is accepted must yield
        // at least one frame.
        if (rc == 0) {
            EXPECT_GE(a.count, 1) << k;
        }
        wav_free(&a);
    }
}

} // namespace

// Recording times from file names and auxi chunks.
#include "apps/mon/recmeta.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/proc.h"

namespace {

// 2026-12-21 12:34:56 UTC
constexpr int64_t T0_MS = 1797856496000;

// When ms is -1 the test checks the return code alone and does not look at the output value.
struct name_case {
    const char *name;
    int64_t ms; // -1: no time
};

// The fifth name has a two-digit year and no seconds, so 12:34 is read as 12:34:00, which is 56 s
// before T0_MS. The next two names hold a valid date and time inside a longer run of digits, so a
// search that ignored the neighbouring characters would wrongly accept them.
const name_case NAMES[] = {
    {"HDSDR_20261221_123456Z_14000kHz_RF.wav", T0_MS},
    {"20261221_123456.wav", T0_MS},
    {"rx/beacon_2026-12-21T123456Z.wav", T0_MS},
    {"capture_20261221T123456Z.wav", T0_MS},
    {"261221_1234.wav", T0_MS - 56000},
    {"120261221_123456.wav", -1}, // the date runs on into another digit
    {"20261221_1234567.wav", -1}, // so does the time
    {"20261321_123456.wav", -1},  // month 13
    {"20260231_123456.wav", -1},  // 31 February
    {"20261221_253456.wav", -1},  // hour 25
    {"beacon.wav", -1},
};

TEST(RecordingTime, FileNamePatterns) {
    for (const name_case &c : NAMES) {
        int64_t ms = 0;
        const int rc = rec_time_from_name(c.name, &ms);
        if (c.ms < 0) {
            EXPECT_EQ(rc, -1) << c.name;
        } else {
            ASSERT_EQ(rc, 0) << c.name;
            EXPECT_EQ(ms, c.ms) << c.name;
        }
    }
}

void put16(std::vector<unsigned char> *b, unsigned v) {
    b->push_back(v & 255);
    b->push_back(v >> 8 & 255);
}
// Low byte first, as RIFF stores its numbers: 10125000 is 0x009A7EC8 and goes out as C8 7E 9A 00.
void put32(std::vector<unsigned char> *b, uint32_t v) {
    for (int k = 0; k < 4; k++) b->push_back(v >> (8 * k) & 255);
}

// Builds a minimal 48000 Hz, 16-bit stereo WAVE with the chunk under test between fmt and data.
// The RIFF size stays 0, so the reader has to find the chunk without relying on it. id must have
// four characters.
std::vector<unsigned char> riff_with(const char *id, const std::vector<unsigned char> &body) {
    std::vector<unsigned char> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    const unsigned char fmt[] = {'f',  'm',  't', ' ', 16, 0,    0, 0, 1, 0, 2,  0,
                                 0x80, 0xbb, 0,   0,   0,  0xee, 2, 0, 4, 0, 16, 0};
    b.insert(b.end(), fmt, fmt + sizeof fmt);
    b.insert(b.end(), id, id + 4);
    put32(&b, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    // RIFF chunks start at even offsets; the pad byte is not counted in the size written above.
    if (body.size() & 1) b.push_back(0);
    const unsigned char data[] = {'d', 'a', 't', 'a', 4, 0, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), data, data + sizeof data);
    return b;
}

class AuxiChunk : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The return code of rec_read_auxi is dropped, so the tests judge by the known flags and
    // values in the record.
    rec_meta meta_of(const std::vector<unsigned char> &bytes) {
        const std::string path = dir_ + "/capture.wav";
        FILE *f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        rec_meta m;
        rec_read_auxi(path, &m);
        return m;
    }
    std::string dir_;
};

TEST_F(AuxiChunk, BinaryRecordGivesStartAndCentre) {
    std::vector<unsigned char> body;
    // The eight words are year, month, day of the week (1 is Monday), day, hour, minute, second
    // and millisecond. The stop time is one minute later, so reading the wrong block would show in
    // start_ms.
    for (unsigned v : {2026u, 12u, 1u, 21u, 12u, 34u, 56u, 250u}) put16(&body, v); // start
    for (unsigned v : {2026u, 12u, 1u, 21u, 12u, 35u, 56u, 0u}) put16(&body, v);   // stop
    put32(&body, 10125000);
    for (int k = 0; k < 8; k++) put32(&body, 0);
    const rec_meta m = meta_of(riff_with("auxi", body));
    EXPECT_TRUE(m.time_known);
    EXPECT_EQ(m.start_ms, T0_MS + 250);
    EXPECT_TRUE(m.center_known);
    EXPECT_EQ(m.center_hz, 10125000.0);
}

TEST_F(AuxiChunk, XmlVariantGivesStartAndCentre) {
    // Here the date runs day-month-year, unlike the file names, and has no milliseconds.
    const std::string xml = "<SDR-XML-Root><Definition CurrentTimeUTC=\"21-12-2026 12:34:56\" "
                            "RadioCenterFreq=\"7040000\" SampleRate=\"48000\"/></SDR-XML-Root>";
    const rec_meta m = meta_of(riff_with("auxi", {xml.begin(), xml.end()}));
    EXPECT_TRUE(m.time_known);
    EXPECT_EQ(m.start_ms, T0_MS);
    EXPECT_TRUE(m.center_known);
    EXPECT_EQ(m.center_hz, 7040000.0);
}

TEST_F(AuxiChunk, OtherChunksAndBadDatesGiveNothing) {
    std::vector<unsigned char> body;
    for (unsigned v : {2026u, 13u, 1u, 21u, 12u, 34u, 56u, 0u}) put16(&body, v);
    // The zeros also cover the centre frequency at offset 32, and a centre of 0 must count as
    // unknown.
    body.resize(64, 0);
    const rec_meta bad = meta_of(riff_with("auxi", body));
    EXPECT_FALSE(bad.time_known);
    EXPECT_FALSE(bad.center_known);
    const rec_meta none = meta_of(riff_with("LIST", {'I', 'N', 'F', 'O'}));
    EXPECT_FALSE(none.time_known);
    EXPECT_FALSE(none.center_known);
}

} // namespace

// Long recordings end to end: qlgen recordings decoded by ondad and quilld in short blocks
// (QL_BLOCK_SECONDS) give the spots of the whole-recording decode, a frame in the overlap of two
// blocks once; a recording shorter than the default block is decoded exactly as a whole one; a
// long recording keeps the spots of every block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/decode_fixture.h"

namespace {

// Sets QL_BLOCK_SECONDS for the programs run while it lives.
struct block_setting {
    explicit block_setting(const char *seconds) { setenv("QL_BLOCK_SECONDS", seconds, 1); }
    ~block_setting() { unsetenv("QL_BLOCK_SECONDS"); }
};

proc_result run_with_blocks(const char *seconds, const std::string &program,
                            const std::vector<std::string> &args) {
    block_setting s(seconds);
    return run_program(program, args);
}

std::string generate(const std::string &path, std::vector<std::string> args) {
    args.push_back(path);
    proc_result r = run_program("qlgen", args);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

// The words of a command line written as one text.
std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

struct long_case {
    const char *name;
    const char *program;
    const char *generator;  // qlgen arguments
    const char *decoder;    // decoder arguments before the file
    size_t spots;           // frames the whole decode finds
    const char *last_block; // diagnostic line of the last block
};

// 120 s blocks overlap by the longest frame and the margins: 32.6 s in Op05, so that blocks start
// every 87.36 s; 43.1 s with QUILL-L, every 76.86 s. In each case one frame crosses the end of
// block 0 (at 100 s), one starts within the margin after the end of block 1's step (175.2 s,
// 154 s), so that both blocks decode it, and one lies in the last block.
const long_case CASES[] = {
    {"ondad audio", "ondad",
     "-l 400 -S 7 -s -12 -f 1450 -O DL1ABC -t 100 -f 1550 -O G4XYZ -t 175.2 -f 1500 -O F5ABC "
     "-t 360 -O K1ABC",
     "", 4, "--- block 5/5: 349.4 to 400.0 s\n"},
    {"ondad deep search", "ondad",
     "-l 400 -S 8 -s -22 -t 100 -O DL1ABC -t 175.2 -O G4XYZ -t 360 -O DL1ABC",
     "-c DL1ABC,G4XYZ -t 20", 3, "--- block 5/5: 349.4 to 400.0 s\n"},
    {"quilld audio", "quilld",
     "-l 400 -S 9 -s -12 -f 1450 -Q DL1ABC -t 100 -f 1550 -Q G4XYZ,JO22AB -t 154 -Q F5ABC "
     "-t 345 -f 1500 -Q K1ABC,FN42",
     "", 4, "--- block 5/5: 307.5 to 400.0 s\n"},
    {"ondad wideband I/Q", "ondad",
     "-i -r 8000 -l 400 -S 10 -s -8 -f -2500 -O DL1ABC -t 100 -f 1200 -O G4XYZ -t 175.2 -f -300 "
     "-O F5ABC -t 360 -f 2900 -O K1ABC",
     "-i -t 3500", 4, "--- block 5/5: 349.4 to 400.0 s\n"},
};

void PrintTo(const long_case &c, std::ostream *os) {
    *os << c.name;
}

// A bin of the Op05 and QUILL chip spectrogram, Hz.
constexpr double BIN_HZ = 1.953;

class LongRecording : public ::testing::TestWithParam<long_case> {
  protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_P(LongRecording, BlocksGiveTheWholeRecordingSpots) {
    const long_case &c = GetParam();
    const std::string wav = generate(dir + "/long.wav", words(c.generator));
    std::vector<std::string> args = words(std::string("-T 000000 ") + c.decoder);
    args.push_back(wav);
    const proc_result whole = run_with_blocks("0", c.program, args);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::vector<spot_line> want = parse_spots(whole.out);
    ASSERT_EQ(want.size(), c.spots) << whole.out;

    args.insert(args.begin(), "-D");
    const proc_result blocks = run_with_blocks("120", c.program, args);
    ASSERT_EQ(blocks.status, 0) << blocks.err;
    EXPECT_NE(blocks.err.find(c.last_block), std::string::npos);
    const std::vector<spot_line> got = parse_spots(blocks.out);
    ASSERT_EQ(got.size(), want.size()) << "whole:\n" << whole.out << "blocks:\n" << blocks.out;
    for (size_t k = 0; k < want.size(); k++) {
        EXPECT_EQ(got[k].call, want[k].call) << k;
        EXPECT_EQ(got[k].locator, want[k].locator) << k;
        EXPECT_EQ(got[k].deep, want[k].deep) << k;
        // Printed to 0.1 s and 1 Hz (I/Q: 0.1 Hz): a chip and a bin, plus the rounding.
        EXPECT_LE(std::fabs(got[k].dt - want[k].dt), 0.128 + 0.1) << got[k].call;
        EXPECT_LE(std::fabs(got[k].freq - want[k].freq), BIN_HZ + 1.0) << got[k].call;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, LongRecording, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<long_case> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Five minutes at 12 kHz fit in the default block: every line, diagnostics included, is that of
// the decode that never splits.
TEST(ShortRecording, DefaultBlockDecodesItWhole) {
    const std::string dir = make_temp_dir();
    const std::string wav = generate(
        dir + "/short.wav", {"-l", "300", "-S", "11", "-s", "-15", "-t", "200", "-O", "DL1ABC"});
    for (const char *program : {"ondad", "quilld"}) {
        const std::vector<std::string> args = {"-D", "-T", "000000", wav};
        const proc_result whole = run_with_blocks("0", program, args);
        const proc_result plain = run_program(program, args);
        EXPECT_EQ(plain.status, whole.status) << program;
        EXPECT_EQ(plain.out, whole.out) << program;
        EXPECT_EQ(plain.err, whole.err) << program;
        EXPECT_EQ(plain.err.find("--- block"), std::string::npos) << program;
    }
    std::filesystem::remove_all(dir);
}

// A decode holds 64 spots in every block: 68 frames of two beacons over 18 minutes are all
// printed, where one decode's 64 would cut off the last ones.
TEST(ManyFrames, EveryBlockKeepsItsSpots) {
    const std::string dir = make_temp_dir();
    const std::string wav =
        generate(dir + "/many.wav", words("-N 34 -E 31 -s -12 -f 1470 -O K1ABC -f 1530 -O K2DEF"));
    const proc_result r = run_program("ondad", {"-T", "000000", wav});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<spot_line> spots = parse_spots(r.out);
    EXPECT_EQ(spots.size(), 68u) << r.out;
    ASSERT_FALSE(spots.empty());
    EXPECT_GT(spots.back().dt, 31.0 * 33) << r.out;
    std::filesystem::remove_all(dir);
}

} // namespace

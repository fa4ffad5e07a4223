// ondad and quilld print the same spot lines, diagnostic lines and exit status on any thread
// count: qlgen recordings that give each split of the decode work to do (score-map rows, many
// candidates with rejections, the candidate budget, spread-mode retries, the deep search with a
// call list, I/Q, wideband tiles, blocks) decoded with QL_THREADS=1 and with several threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/proc.h"

namespace {

struct recording {
    const char *name;
    std::vector<std::string> qlgen;
};

// Audio: OPERA frames strong enough for sideband candidates that fail, one only the deep
// search finds; QUILL-S and QUILL-L frames whose alignments fill the candidate budget; an OPERA
// and a QUILL-S frame through flutter that only their spread-mode retries decode. I/Q at
// 48 kHz: four OPERA and two QUILL stations across the band.
const recording RECORDINGS[] = {
    {"flutter.wav", {"-S", "3", "-G", "flutter", "-l", "45",   "-s", "-21", "-f", "1500",
                     "-t", "3", "-O", "DL1ABC",  "-f", "1600", "-t", "8",   "-Q", "PA3XYZ"}},
    {"opera.wav",
     {"-l", "70", "-S", "21",    "-s", "5",   "-f", "1500",  "-t", "2",   "-O", "DL1ABC",
      "-s", "0",  "-f", "1400",  "-t", "30",  "-O", "K9QXQ", "-s", "-23", "-f", "1600",
      "-t", "38", "-O", "G4XYZ", "-s", "-16", "-f", "1350",  "-t", "8",   "-O", "OZ2ABC"}},
    {"quill.wav", {"-l", "70",     "-S", "22",   "-s", "3",    "-f", "1500", "-t", "2",
                   "-Q", "DL1ABC", "-s", "-14",  "-f", "1420", "-t", "20",   "-Q", "PA3XYZ,JO22AB",
                   "-s", "-19",    "-f", "1600", "-t", "25",   "-Q", "K9QXQ"}},
    {"iq.wav",
     {"-i",    "-r", "48000",  "-l", "70",       "-S", "23",     "-s", "-12", "-f", "-15000", "-t",
      "3",     "-O", "K1ABC",  "-s", "-14",      "-f", "2000",   "-t", "20",  "-O", "G4XYZ",  "-s",
      "-10",   "-f", "9000",   "-t", "10",       "-O", "DL1ABC", "-s", "-13", "-f", "1200",   "-t",
      "6",     "-O", "OZ2ABC", "-s", "-12",      "-f", "-5000",  "-t", "4",   "-Q", "PA3XYZ", "-f",
      "14000", "-t", "12",     "-Q", "W1AW,FN42"}},
};

struct run_case {
    const char *what;
    const char *program;
    std::vector<std::string> args; // before the recording
    const char *file;
    int spots;                     // lines on standard output
    const char *block_s = nullptr; // QL_BLOCK_SECONDS, unset when null
};

const run_case CASES[] = {
    {"ondad with a call list", "ondad", {"-D", "-c", "G4XYZ,W1AW,SM5ABC,OZ2ABC"}, "opera.wav", 4},
    {"quilld", "quilld", {"-D"}, "quill.wav", 3},
    {"ondad in flutter", "ondad", {"-D"}, "flutter.wav", 1},
    {"quilld in flutter", "quilld", {"-D"}, "flutter.wav", 1},
    {"ondad on I/Q", "ondad", {"-D", "-i", "-f", "2000"}, "iq.wav", 1},
    {"ondad wideband", "ondad", {"-D", "-i", "-t", "20000"}, "iq.wav", 4},
    {"quilld wideband", "quilld", {"-D", "-i", "-t", "20000"}, "iq.wav", 2},
    // Two blocks, the second on the large arrays the first left in the workspace.
    {"ondad wideband in blocks", "ondad", {"-D", "-i", "-t", "20000"}, "iq.wav", 4, "40"},
};

class ThreadCount : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new std::string(make_temp_dir());
        for (const recording &r : RECORDINGS) {
            std::vector<std::string> args = r.qlgen;
            args.push_back(*dir + "/" + r.name);
            proc_result g = run_program("qlgen", args);
            ASSERT_EQ(g.status, 0) << g.err;
        }
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir);
        delete dir;
        dir = nullptr;
    }
    static proc_result decode(const run_case &c, const char *threads) {
        setenv("QL_THREADS", threads, 1);
        if (c.block_s) setenv("QL_BLOCK_SECONDS", c.block_s, 1);
        std::vector<std::string> args = {"-T", "000000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(*dir + "/" + c.file);
        proc_result r = run_program(c.program, args);
        unsetenv("QL_THREADS");
        unsetenv("QL_BLOCK_SECONDS");
        return r;
    }
    static std::string *dir;
};
std::string *ThreadCount::dir = nullptr;

#if defined(__SANITIZE_THREAD__)
// Under the thread sanitizer, whose report would change the lines, four threads are enough.
const char *const MANY[] = {"4"};
#else
const char *const MANY[] = {"4", "7"};
#endif

size_t lines(const std::string &text) {
    size_t n = 0;
    for (char ch : text) n += ch == '\n';
    return n;
}

TEST_F(ThreadCount, EveryLineAsOnOneThread) {
    for (const run_case &c : CASES) {
        const proc_result one = decode(c, "1");
        EXPECT_EQ(lines(one.out), static_cast<size_t>(c.spots)) << c.what << "\n" << one.out;
        EXPECT_GE(lines(one.err), 3u) << c.what;
        for (const char *threads : MANY) {
            const proc_result many = decode(c, threads);
            EXPECT_EQ(many.status, one.status) << c.what << ", " << threads << " threads";
            EXPECT_EQ(many.out, one.out) << c.what << ", " << threads << " threads";
            EXPECT_EQ(many.err, one.err) << c.what << ", " << threads << " threads";
        }
    }
}

} // namespace

// lirad command line through the real program: options acted on in order, value forms,
// every command-line error with its status, output that cannot be written, and the read
// failures of both runs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/support/proc.h"

// Compared byte for byte, newline included, with what -v prints; -V gives only the name and
// number.
static const char VERSION_LINE[] = "lirad 1.0.0 - QUILL Console developers 2026\n";
// Only the start and the end of the usage are pinned, so the option list between them can change
// without touching these two texts.
static const char USAGE_HEAD[] =
    "lirad 1.0.0 - QUILL Console developers 2026 - PI4 (PharusIgnis4) decoder command-line "
    "tool\n\nUsage: lirad [options] file.wav\n\nOptions:\n";
static const char USAGE_TAIL[] = "Example:\n  lirad beacon.wav\n"
                                 "  lirad -D -f 800 -t 150 -d 2.0 -T 190500 beacon.wav\n";

static bool is_usage(const std::string &s) {
    // rfind with position 0 can match only at the start, so it acts as a prefix test. sizeof
    // counts the terminating NUL, hence the - 1 for the text's real length. The size test comes
    // first because a shorter string would make the unsigned subtraction wrap and compare throw.
    return s.rfind(USAGE_HEAD, 0) == 0 && s.size() > sizeof USAGE_TAIL &&
           s.compare(s.size() - (sizeof USAGE_TAIL - 1), std::string::npos, USAGE_TAIL) == 0;
}

struct cli_case {
    std::vector<std::string> args;
    int status;
    std::string out;   // exact standard output
    std::string err;   // exact standard error before any usage text
    bool usage_on_err; // the usage follows err on standard error
};

// Instantiated cases run under the suite name Args/LiradCli, so the plain TESTs below that also
// say LiradCli form a suite of their own and don't use this fixture.
class LiradCli : public ::testing::TestWithParam<cli_case> {};

TEST_P(LiradCli, StatusAndMessages) {
    const cli_case &c = GetParam();
    proc_result r = run_program("lirad", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.usage_on_err) {
        // Must stop the test on a mismatch: a matching prefix proves standard error is at least as
        // long as c.err, without which substr could throw.
        ASSERT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_TRUE(is_usage(r.err.substr(c.err.size()))) << r.err;
    } else {
        EXPECT_EQ(r.err, c.err);
    }
}

// Pairs of rows fix the left-to-right order: -v before -x prints the version and exits 0, -x
// before -v fails with 2. Only the first letter of a cluster acts, so -Vx is -V and -Dv still
// lacks a file. A lone "-" fills the file's place. In the last row -f takes "-v" as its value and
// -t takes "x", so the first error is -Q.
INSTANTIATE_TEST_SUITE_P(
    Args, LiradCli,
    ::testing::Values(
        cli_case{{"-v", "-x"}, 0, VERSION_LINE, "", false},
        cli_case{{"-x", "-v"}, 2, "", "lirad: unknown option '-x'\n\n", true},
        cli_case{{"-V"}, 0, "lirad 1.0.0\n", "", false},
        cli_case{{"-Vx", "a.wav", "b.wav"}, 0, "lirad 1.0.0\n", "", false},
        cli_case{{"-Dv"}, 2, "", "lirad: missing .wav file\n\n", true},
        cli_case{{}, 2, "", "lirad: missing .wav file\n\n", true},
        cli_case{{"-D", "-i", "-s"}, 2, "", "lirad: missing .wav file\n\n", true},
        cli_case{{"-f"}, 2, "", "lirad: option -f requires an argument\n", false},
        cli_case{{"x.wav", "-t"}, 2, "", "lirad: option -t requires an argument\n", false},
        cli_case{{"-d"}, 2, "", "lirad: option -d requires an argument\n", false},
        cli_case{{"-T"}, 2, "", "lirad: option -T requires an argument\n", false},
        cli_case{{"-T", "1234", "x.wav"},
                 2,
                 "",
                 "lirad: -T expects 6 digits (HHMMSS), got '1234'\n",
                 false},
        cli_case{{"-T1234567", "x.wav"},
                 2,
                 "",
                 "lirad: -T expects 6 digits (HHMMSS), got '1234567'\n",
                 false},
        cli_case{
            {"-T", "", "x.wav"}, 2, "", "lirad: -T expects 6 digits (HHMMSS), got ''\n", false},
        cli_case{{"a.wav", "b.wav"}, 2, "", "lirad: unexpected extra argument 'b.wav'\n\n", true},
        cli_case{{"-", "-v"}, 0, VERSION_LINE, "", false},
        cli_case{{"-", "b.wav"}, 2, "", "lirad: unexpected extra argument 'b.wav'\n\n", true},
        cli_case{{"-f", "-v", "-t", "x", "a.wav", "-Q"},
                 2,
                 "",
                 "lirad: unknown option '-Q'\n\n",
                 true}));

TEST(LiradCli, HelpGoesToStandardOutput) {
    for (const char *arg : {"-h", "-hx"}) {
        proc_result r = run_program("lirad", {arg, "-x"});
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_TRUE(is_usage(r.out)) << r.out;
        // A line from the option list, the part of the usage that is_usage leaves unchecked.
        EXPECT_NE(r.out.find("  -v         Prints \"lirad 1.0.0 - QUILL Console developers "
                             "2026\" and exits (no file needed)\n"),
                  std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

// Information that cannot be written is a failure, like any requested output.
TEST(LiradCli, UnwritableStandardOutputFailsTheInformationOptions) {
    const std::string dir = make_temp_dir(), err_path = dir + "/err.txt";
    for (const char *arg : {"-V", "-v", "-h"}) {
        // Two ways to fail: /dev/full accepts the open but refuses the data, while >&- starts the
        // program with no standard output at all.
        for (const char *redirect : {">/dev/full", ">&-"}) {
            // A shell is needed for these redirections; the single quotes keep paths with spaces
            // in one piece.
            const std::string cmd = "'" + std::string(QL_BIN_DIR) + "/lirad' " + arg + " " +
                                    redirect + " 2>'" + err_path + "'";
            const int rc = std::system(cmd.c_str());
            // WEXITSTATUS has a meaning only after a normal exit, so a death by signal has to end
            // the test here.
            ASSERT_TRUE(WIFEXITED(rc)) << cmd;
            EXPECT_EQ(WEXITSTATUS(rc), 1) << cmd;
            // The redirection truncates the file on each run, so it holds the messages of this
            // command alone.
            std::ifstream in(err_path);
            const std::string err((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
            EXPECT_EQ(err, "lirad: write error\n") << cmd;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(LiradCli, UnreadableFileExitsOne) {
    const std::string dir = make_temp_dir();
    const std::string missing = dir + "/none.wav";
    // Only the end of standard error is compared, which leaves room for other messages before it.
    struct {
        std::vector<std::string> args;
        std::string last_line;
    } cases[] = {{{missing}, "lirad: failed to read '" + missing + "'\n"},
                 {{"-i", missing}, "lirad: failed to read '" + missing + "' as I/Q\n"}};
    for (const auto &c : cases) {
        proc_result r = run_program("lirad", c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Keeps the subtraction in the next line from wrapping when the output is too short.
        ASSERT_GE(r.err.size(), c.last_line.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.last_line.size()), c.last_line) << r.err;
    }
    // remove deletes only an empty folder, which is enough because none.wav is never created.
    std::filesystem::remove(dir);
}

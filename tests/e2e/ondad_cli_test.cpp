// ondad's own options and texts through the real program: sub-modes, frame words, the options
// of the OPERA build (deep search, list decoder, twin margin), and the help and version texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/proc.h"
#include "tools/qlmod.h"
#include "tools/wavwrite.h"

namespace {

// 10 s of seeded noise at 8000 Hz, mono: a recording the run reads and finds no spot in.
struct Recording : ::testing::Environment {
    // Both strings stay empty until SetUp runs, which is after the static case table below is
    // built. That is why the rows leave the recording out and the test body adds the path at run
    // time.
    std::string dir, path;
    void SetUp() override {
        dir = make_temp_dir();
        path = dir + "/noise.wav";
        // 80000 samples, about a third of the 30.6 s that the help text gives for the shortest
        // frame, Op05.
        std::vector<double> x(8000 * 10);
        qlmod_noise(x.data(), nullptr, static_cast<int>(x.size()), 0.05, 4711);
        qlwav_format fmt{8000, 16, 1, 0, 0};
        // A fatal failure in a global SetUp makes googletest skip the tests, so no case runs
        // against a recording that was not written.
        ASSERT_EQ(qlwav_write(path.c_str(), &fmt, x.data(), nullptr, static_cast<int>(x.size())),
                  0);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};
// Registered during static initialization, before the tests start. googletest owns the object and
// deletes it, so rec must never be deleted here; it only gives the tests access to path.
Recording *const rec = static_cast<Recording *>(::testing::AddGlobalTestEnvironment(new Recording));

struct OndadCase {
    std::vector<std::string> args; // the recording is appended
    // 1 when the options were accepted but the run gave no spot, 2 when the command line itself
    // was refused.
    int status;
    std::string err;
    // True where the help text must follow err on stderr; the rows that set it end err with a
    // blank line for that reason.
    bool help;
};

// googletest finds this by argument-dependent lookup and prints it for a failing row in place of a
// byte dump. The brackets keep an empty argument visible: {"-m", ""} prints as "[-m] [] ".
std::ostream &operator<<(std::ostream &os, const OndadCase &c) {
    for (const auto &a : c.args) os << "[" << a << "] ";
    return os;
}

// mode is the sub-mode as ondad prints it, not as it was typed: "05" gives Op0.5, "1.0" gives Op1
// and "4x" gives Op4. Carrier and tolerance are the defaults of -f and -t, so a row that sets
// either option needs its own text.
std::string no_spot(const char *mode) {
    return std::string("ondad: no OPERA spot found (Op") + mode + ", carrier 1500 +/- 200 Hz)\n";
}

// Starts with the quote that closes the refused word: "ondad: 'a" plus this tail gives the whole
// line.
const char WORD_TAIL[] = "': ondad decodes the OPERA frame only (QUILL: quilld, PI4: lirad)\n";

// In the status 1 rows the sub-mode in the message shows which value was taken; with -m given
// twice the last one counts, so Op16 then oP2 reports Op2. In a -p list case is ignored and empty
// words are skipped, but a list of commas alone is an error. The last row shows that options are
// handled in order: the bad mode ends the run before -h is reached.
const OndadCase ONDAD_CASES[] = {
    {{"-m", "05"}, 1, no_spot("0.5"), false},
    {{"-m0.5"}, 1, no_spot("0.5"), false},
    {{"-m", "Op8"}, 1, no_spot("8"), false},
    {{"-m", "op1"}, 1, no_spot("1"), false},
    {{"-m", "OP32"}, 1, no_spot("32"), false},
    {{"-m", "1.0"}, 1, no_spot("1"), false},
    {{"-m", "4x"}, 1, no_spot("4"), false},
    {{"-m", "Op16", "-m", "oP2"}, 1, no_spot("2"), false},
    {{"-m", "3"}, 2, "ondad: unknown mode '3' (05, 1, 2, 4, 8, 16, 32)\n", false},
    {{"-m", "Op3"}, 2, "ondad: unknown mode 'Op3' (05, 1, 2, 4, 8, 16, 32)\n", false},
    {{"-m", "64"}, 2, "ondad: unknown mode '64' (05, 1, 2, 4, 8, 16, 32)\n", false},
    {{"-m", "0.50"}, 2, "ondad: unknown mode '0.50' (05, 1, 2, 4, 8, 16, 32)\n", false},
    {{"-m", "Op"}, 2, "ondad: unknown mode 'Op' (05, 1, 2, 4, 8, 16, 32)\n", false},
    {{"-m", ""}, 2, "ondad: unknown mode '' (05, 1, 2, 4, 8, 16, 32)\n", false},
    {{"-m", "xOp8"}, 2, "ondad: unknown mode 'xOp8' (05, 1, 2, 4, 8, 16, 32)\n", false},
    {{"-p", "OPERA,all"}, 1, no_spot("0.5"), false},
    {{"-p", "Classic,,ALL,opera,"}, 1, no_spot("0.5"), false},
    // A word names a table word only at its full length, in both directions.
    {{"-p", "a"}, 2, std::string("ondad: 'a") + WORD_TAIL, false},
    {{"-p", "opera,classi"}, 2, std::string("ondad: 'classi") + WORD_TAIL, false},
    {{"-p", "allx"}, 2, std::string("ondad: 'allx") + WORD_TAIL, false},
    {{"-p", "qls,all"}, 2, std::string("ondad: 'qls") + WORD_TAIL, false},
    {{"-p", ",,"}, 2, "ondad: -p: no protocol\n", false},
    {{"-N", "-F", "1e-6", "-F1", "-M", "0", "-M12.5"}, 1, no_spot("0.5"), false},
    {{"-L", "0", "-L", "-7", "-Labc", "-L", "99999999999999999999"}, 1, no_spot("0.5"), false},
    {{"-Nx", "-P"}, 1, no_spot("0.5"), false},
    {{"-G", "2"}, 2, "ondad: unknown option '-G'\n\n", true},
    {{"-G2"}, 2, "ondad: unknown option '-G2'\n\n", true},
    {{"-F"}, 2, "ondad: option -F requires an argument\n", false},
    {{"-p"}, 2, "ondad: option -p requires an argument\n", false},
    {{"-m", "3", "-h"}, 2, "ondad: unknown mode '3' (05, 1, 2, 4, 8, 16, 32)\n", false},
};

// Holds no state; it only ties the row type to the test. The recording is shared through rec,
// because googletest builds a new fixture object for each row.
class OndadArgs : public ::testing::TestWithParam<OndadCase> {};

TEST_P(OndadArgs, StatusAndMessages) {
    const OndadCase &c = GetParam();
    // The row is const and shared, so the path goes into a copy. {"-F"} becomes path, -F, which
    // leaves -F last with nothing after it to take as its value.
    std::vector<std::string> args = c.args;
    // A trailing option that wants a value must not get the recording as its value.
    if (c.err.find("requires an argument") == std::string::npos)
        args.push_back(rec->path);
    else
        args.insert(args.begin(), rec->path);
    proc_result r = run_program("ondad", args);
    EXPECT_EQ(r.status, c.status);
    // Spots are the only thing a decoding run prints on stdout, so it must stay empty whether the
    // run found nothing or was refused.
    EXPECT_EQ(r.out, "");
    // The comparison is exact, so an extra warning fails the row. The help is taken from a second
    // run with -h; its wording is checked against ONDAD_HELP in the OndadTexts test, and here it
    // only has to be the same text on the other stream.
    EXPECT_EQ(r.err, c.err + (c.help ? run_program("ondad", {"-h"}).out : ""));
}

// Without a name generator the cases are numbered by their place in the table, so inserting a row
// renumbers those after it, which matters to saved test filters.
INSTANTIATE_TEST_SUITE_P(Ondad, OndadArgs, ::testing::ValuesIn(ONDAD_CASES));

// Compared byte for byte with the program's output, so a change to the help must be made in both
// places. The text starts right after the opening parenthesis and ends with a newline. A closing
// parenthesis directly followed by a double quote inside it would end the literal early.
const char ONDAD_HELP[] =
    R"(ondad 1.0.0 - QUILL Console developers 2026 - OPERA decoder command-line tool (QUILL Console)

Usage: ondad [options] file.wav

Options:
  -m MODE    Sub-mode: 05 (=0.5), 1, 2, 4, 8, 16, 32 (default 05).
             One chip lasts 0.256 x MODE s, a frame 239 chips
             (Op05: 30.6 s, Op1: 61.2 s, Op2: 2.04 min...)
  -f FREQ    Expected carrier frequency, Hz (default 1500; with -i,
             relative to the I/Q center, default 0)
  -t TOL     Half-width of the frequency search, Hz (default 200)
  -d [MIN:]MAX  Window for the frame START, s from the file start;
             "-d 59:" = starting at 59 s or later
             (default: anywhere - OPERA is not time-synchronous)
  -e [MIN:]MAX  Window for the frame END, s from the file start:
             "-e 42:45" on a 45 s block = frames that ended in the
             last 3 s
  -c CALLS   Known callsigns: comma-separated list, or a file (one or
             more per line, '#' comments). Enables the deep search:
             a matched filter for each listed callsign, a few dB more
             sensitive than blind decoding. Such spots are marked
             with a trailing ' *'
  -k         Report only callsigns of the -c list
  -N         No deep search (keep -c for -k only)
  -F FA      Deep search: accepted false alarms per run (default 1e-4)
  -L N       List-decoder depth, frames checked per candidate
             (default 32; 1 = most conservative)
  -M MARGIN  Minimum lead of a decoded frame over its CRC twins,
             in noise units (default 10; 0 disables - see README)
  -O LIMIT   Pattern consistency: refuse a blind decode whose OFF
             chips hold another signal (LIMIT + 5 % of the ON/OFF
             contrast, noise units; default 0.6, 0 disables)
  -P         Keep callsigns that fail the ITU-structure plausibility
             check (dropped by default - see README)
  -r DRIFT   Largest frequency drift searched, Hz/min (default: about
             +/- 1/T over a frame, e.g. 7.7 Hz/min in Op05)
  -w WIDTH   Spread mode: chip energy summed over WIDTH Hz, for signals
             smeared in frequency (rain/aircraft scatter at microwave
             frequencies). Default 0 = clean carrier
  -C         SNR = carrier power while keyed ON (default: average
             power over the frame, 3 dB lower, as the official OPERA
             software reports it)
  -T HHMMSS  UTC timestamp to display (default: system time)
  -i         I/Q mode: file.wav is a stereo I/Q capture (RIFF or RF64,
             left=I, right=Q), not SSB audio
  -Z SIGMA   Wideband scan (-t above 1000 Hz, e.g. a 100 kHz I/Q
             capture with -i -t 50000): pre-detection threshold, robust
             sigmas (default 6)
  -S N       Wideband scan: at most N frequencies decoded (default 40)
  -D         Diagnostic mode: all diagnostics on stderr
  -v         Prints "ondad 1.0.0 - QUILL Console developers 2026" and exits
  -V         Prints the version number and exits
  -h         Prints this help and exits

Output (stdout): HHMMSS SNR   DT   DF MODE SUB : CALLSIGN [LOCATOR] [*],
one line per spot, sorted by DT (start of the frame, s from the start
of the file). MODE SUB: OPERA 05 (sub-mode OpN). SNR in dB in
2500 Hz, average power over the frame (-C: carrier-on power).

Examples:
  ondad beacon.wav
  ondad -c QX1ABC,QY2DEF -f 1500 -t 20 -d 1:3 beacon.wav
  ondad -i -t 50000 band_100kHz_iq.wav
)";

// The first of -h, -v and -V ends the run with status 0, and what follows is not examined: "-hv"
// gives the help, "-vh" the version line, and neither the unknown -G nor the bad mode 3 is
// reported. None of these runs needs a recording that exists.
TEST(OndadTexts, HelpAndVersionOnStandardOutput) {
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-h"}, ONDAD_HELP},
        {{"-h", "-G", "x.wav", "y.wav"}, ONDAD_HELP},
        {{"-hv"}, ONDAD_HELP},
        {{"-v"}, "ondad 1.0.0 - QUILL Console developers 2026\n"},
        {{"-vh"}, "ondad 1.0.0 - QUILL Console developers 2026\n"},
        {{"-V"}, "ondad 1.0.0\n"},
        {{"-V", "-m", "3"}, "ondad 1.0.0\n"},
    };
    for (const auto &c : cases) {
        proc_result r = run_program("ondad", c.args);
        // EXPECT lets the remaining cases run after a failure. The label is the first argument
        // only, so the two rows that start with -h look alike in a failure report.
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        // Help that was asked for goes to stdout and leaves stderr empty; after an unknown option
        // the same text goes to stderr.
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

} // namespace

// The front end through the real programs: the argument rules that ondad and quilld share (one
// front end built twice), the known-callsign list intake of both builds, the run report on
// generated recordings, write errors on standard output, and quilld's own options and texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/support/proc.h"
#include "tools/qlmod.h"
#include "tools/wavwrite.h"

namespace {

// The run report cases spell these two out as "8000 Hz" and "10.0 s", so changing either means
// editing those strings as well; only the sample count, 8000 * 10 = 80000, is computed from them.
const int RATE = 8000;
const int SECONDS = 10;

// One temporary folder with 10 s of seeded noise as mono audio and as an I/Q capture.
struct Recordings : ::testing::Environment {
    // Empty until SetUp runs, which is after the static case tables below have been built. That is
    // why the tables name the recordings by placeholder and the tests expand them at run time.
    std::string dir, audio, iq;
    void SetUp() override {
        dir = make_temp_dir();
        audio = dir + "/noise.wav";
        iq = dir + "/noise_iq.wav";
        const int n = RATE * SECONDS;
        std::vector<double> x(n), q(n);
        // One call fills both channels. The mono file holds x alone, the stereo file x and q, so
        // both recordings share their first channel.
        qlmod_noise(x.data(), q.data(), n, 0.05, 20261220);
        qlwav_format mono{RATE, 16, 1, 0, 0};
        qlwav_format stereo{RATE, 16, 2, 0, 0};
        // A fatal failure in a global environment's SetUp keeps googletest from running the tests,
        // so no test meets a missing recording.
        ASSERT_EQ(qlwav_write(audio.c_str(), &mono, x.data(), nullptr, n), 0);
        ASSERT_EQ(qlwav_write(iq.c_str(), &stereo, x.data(), q.data(), n), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};
// Googletest takes ownership of the environment and deletes it, so nothing here may delete it. The
// pointer is kept because tests and helpers read the paths through it.
Recordings *const rec =
    static_cast<Recordings *>(::testing::AddGlobalTestEnvironment(new Recordings));

// The name the program puts in its "no ... spot found" message; every name other than "ondad"
// gives QUILL.
std::string frame_of(const std::string &prog) {
    return prog == "ondad" ? "OPERA" : "QUILL";
}

// "@P" is the program, "@F" its frame name, "@audio" / "@iq" the recordings.
std::string expand(std::string s, const std::string &prog) {
    // The keys are applied in this order to the whole string, inserted values included, so a later
    // key must not occur in an earlier value. "@P: no @F spot" becomes "quilld: no QUILL spot" for
    // quilld.
    const std::pair<std::string, std::string> subst[] = {
        {"@P", prog}, {"@F", frame_of(prog)}, {"@audio", rec->audio}, {"@iq", rec->iq}};
    for (const auto &[key, value] : subst) {
        // The search resumes behind the inserted value, so a value that contained its own key
        // could not loop forever.
        for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
            s.replace(at, key.size(), value);
    }
    return s;
}

std::vector<std::string> expand_all(const std::vector<std::string> &args, const std::string &prog) {
    std::vector<std::string> out;
    for (const auto &a : args) out.push_back(expand(a, prog));
    return out;
}

// Asks the program itself, so cases with `help` set check that the same text follows the message,
// not how it is worded. The wording of quilld's help is pinned by QUILLD_HELP.
std::string help_of(const std::string &prog) {
    return run_program(prog, {"-h"}).out;
}

// Binary mode keeps the "\r\n" and bare "\n" of the list cases byte for byte. The temporary stream
// is closed at the end of the statement, so the file is complete on return.
void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct ArgCase {
    // May hold the placeholders of expand().
    std::vector<std::string> args;
    // In these cases 2 means the command line was refused, and 1 that it was accepted but the run
    // found no spot or could not read the recording.
    int status;
    std::string err; // the whole of standard error, or its end when `suffix` is set
    bool help;       // the help text follows the message on standard error
    bool suffix;
};

// Googletest prints the parameter with this when a test fails; the brackets make empty arguments
// and embedded blanks visible.
std::ostream &operator<<(std::ostream &os, const ArgCase &c) {
    for (const auto &a : c.args) os << "[" << a << "] ";
    return os;
}

// The recordings are noise, so this message with status 1 is the sign that the arguments were
// accepted. The tables below copy the string during static initialization, so it has to stay
// defined above them.
const std::string NO_SPOT = "@P: no @F spot found (Op0.5, carrier 1500 +/- 200 Hz)\n";

// Beyond the messages, the table fixes how values are read. They may be attached ("-t50") or
// separate, numbers stop at the first character that does not fit ("700x" gives 700, "abc" gives
// 0), and a repeated option is accepted. With -i the default carrier is 0 instead of 1500, but an
// explicit -f wins whether it stands before or after -i. A -c value of only separators and
// comments leaves the list empty, so -k is still refused.
const ArgCase SHARED_CASES[] = {
    {{}, 2, "@P: missing .wav file\n\n", true, false},
    {{"-D"}, 2, "@P: missing .wav file\n\n", true, false},
    // The value is the next argument whatever it looks like, here the only path.
    {{"-d", "@audio"}, 2, "@P: missing .wav file\n\n", true, false},
    {{"@audio", "x.wav"}, 2, "@P: unexpected extra argument 'x.wav'\n\n", true, false},
    {{"@audio", "-"}, 2, "@P: unexpected extra argument '-'\n\n", true, false},
    {{"-x", "@audio"}, 2, "@P: unknown option '-x'\n\n", true, false},
    {{"--help"}, 2, "@P: unknown option '--help'\n\n", true, false},
    {{"-x", "-h"}, 2, "@P: unknown option '-x'\n\n", true, false},
    {{"@audio", "-t"}, 2, "@P: option -t requires an argument\n", false, false},
    {{"@audio", "-c"}, 2, "@P: option -c requires an argument\n", false, false},
    {{"-T", "12345", "@audio"}, 2, "@P: -T expects 6 digits (HHMMSS), got '12345'\n", false, false},
    {{"-T1234567", "@audio"}, 2, "@P: -T expects 6 digits (HHMMSS), got '1234567'\n", false, false},
    {{"-T", "", "@audio"}, 2, "@P: -T expects 6 digits (HHMMSS), got ''\n", false, false},
    {{"-T", "abcdef", "@audio"}, 1, NO_SPOT, false, false},
    {{"-T123456", "@audio"}, 1, NO_SPOT, false, false},
    {{"-p", ",", "@audio"}, 2, "@P: -p: no protocol\n", false, false},
    {{"-p", "", "@audio"}, 2, "@P: -p: no protocol\n", false, false},
    {{"-p,,,", "@audio"}, 2, "@P: -p: no protocol\n", false, false},
    {{"-k", "@audio"}, 2, "@P: -k needs a list of known callsigns (-c)\n", false, false},
    {{"-kx", "@audio"}, 2, "@P: -k needs a list of known callsigns (-c)\n", false, false},
    {{"-c", "", "-k", "@audio"}, 2, "@P: -k needs a list of known callsigns (-c)\n", false, false},
    {{"-c", ", ,\n# QA1AAA", "-k", "@audio"},
     2,
     "@P: -k needs a list of known callsigns (-c)\n",
     false,
     false},
    {{"@audio"}, 1, NO_SPOT, false, false},
    {{"-f", "-300", "@audio"},
     1,
     "@P: no @F spot found (Op0.5, carrier -300 +/- 200 Hz)\n",
     false,
     false},
    {{"-t50", "-f1200", "@audio"},
     1,
     "@P: no @F spot found (Op0.5, carrier 1200 +/- 50 Hz)\n",
     false,
     false},
    {{"@audio", "-f", "700x"},
     1,
     "@P: no @F spot found (Op0.5, carrier 700 +/- 200 Hz)\n",
     false,
     false},
    {{"-f", "abc", "@audio"},
     1,
     "@P: no @F spot found (Op0.5, carrier 0 +/- 200 Hz)\n",
     false,
     false},
    {{"-t", "1000", "@audio"},
     1,
     "@P: no @F spot found (Op0.5, carrier 1500 +/- 1000 Hz)\n",
     false,
     false},
    {{"-t", "1500", "@audio"},
     1,
     "@P: no @F spot found (Op0.5, carrier 1500 +/- 1500 Hz)\n",
     false,
     false},
    {{"-i", "@iq"}, 1, "@P: no @F spot found (Op0.5, carrier 0 +/- 200 Hz)\n", false, false},
    {{"-i", "-f", "1200", "@iq"},
     1,
     "@P: no @F spot found (Op0.5, carrier 1200 +/- 200 Hz)\n",
     false,
     false},
    {{"-f", "-1200", "-i", "@iq"},
     1,
     "@P: no @F spot found (Op0.5, carrier -1200 +/- 200 Hz)\n",
     false,
     false},
    {{"-i", "-t", "1500", "@iq"},
     1,
     "@P: no @F spot found (Op0.5, carrier 0 +/- 1500 Hz)\n",
     false,
     false},
    {{"-d", "10", "-d", "5:10", "-d", "59:", "-e", ":45", "-e42:45", "@audio"},
     1,
     NO_SPOT,
     false,
     false},
    {{"-S", "99999999999999999999", "-S", "-99999999999999999999", "-Sx", "-Z", "x", "-O", "0",
      "-P", "-r", "6", "-w", "3", "-C", "@audio"},
     1,
     NO_SPOT,
     false,
     false},
    {{"no-such-file.wav"}, 1, "@P: failed to read 'no-such-file.wav'\n", false, true},
    {{"-i", "no-such-file.wav"}, 1, "@P: failed to read 'no-such-file.wav' as I/Q\n", false, true},
    {{"-i", "@audio"}, 1, "@P: failed to read '@audio' as I/Q\n", false, true},
};

class SharedArgs : public ::testing::TestWithParam<std::tuple<std::string, ArgCase>> {};

TEST_P(SharedArgs, StatusAndMessages) {
    const auto &[prog, c] = GetParam();
    proc_result r = run_program(prog, expand_all(c.args, prog));
    EXPECT_EQ(r.status, c.status);
    // Even where the help text is shown it goes to standard error, because it follows an error.
    EXPECT_EQ(r.out, "");
    std::string err = expand(c.err, prog) + (c.help ? help_of(prog) : "");
    if (c.suffix) {
        // Stops the test before the subtraction below could wrap around and make substr throw on a
        // short message.
        ASSERT_GE(r.err.size(), err.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - err.size()), err);
        // Equal lengths would mean that the expected tail is all there is; the file reader must
        // have printed something of its own before it.
        EXPECT_NE(r.err.size(), err.size()) << "the reader's own line is missing";
    } else {
        EXPECT_EQ(r.err, err);
    }
}

// Combine pairs each program name with each case, so a row added to the table is run against both
// programs.
INSTANTIATE_TEST_SUITE_P(BothPrograms, SharedArgs,
                         ::testing::Combine(::testing::Values("ondad", "quilld"),
                                            ::testing::ValuesIn(SHARED_CASES)));

// The parameter is the program name. The instantiation stands further down and covers each
// RunReport test.
class RunReport : public ::testing::TestWithParam<std::string> {};

TEST_P(RunReport, DiagnosticSummaryOfTheInputFile) {
    const std::string prog = GetParam();
    // Counted per channel: the stereo capture reports the same 80000 as the mono file, and 80000 /
    // 8000 gives the 10.0 s.
    const std::string samples = std::to_string(RATE * SECONDS);
    struct {
        std::vector<std::string> args;
        std::string first_line;
        std::string last_line;
    } cases[] = {
        {{"-D", "@audio"},
         "File: @audio (8000 Hz, 1 channel(s), 16-bit, " + samples + " samples = 10.0 s)\n",
         NO_SPOT},
        {{"-i", "@iq", "-D"},
         "I/Q file: @iq (8000 Hz, 16-bit, " + samples + " samples = 10.0 s)\n",
         "@P: no @F spot found (Op0.5, carrier 0 +/- 200 Hz)\n"},
    };
    for (const auto &c : cases) {
        proc_result r = run_program(prog, expand_all(c.args, prog));
        std::string first = expand(c.first_line, prog), last = expand(c.last_line, prog);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Only the first and the last line are pinned, so the diagnostics between them may change
        // freely. substr from position 0 just returns less when the text is short, while the tail
        // check needs the size guard below.
        EXPECT_EQ(r.err.substr(0, first.size()), first);
        ASSERT_GE(r.err.size(), last.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
    }
}

// Runs a shell command line; the exit status, and standard error read back from a file.
std::pair<int, std::string> shell_run(const std::string &cmd) {
    // Each call overwrites this one file, so two calls must not overlap.
    const std::string err_path = rec->dir + "/stderr.txt";
    // The redirection is appended at the end, so it applies to the last command of the line. Paths
    // are wrapped in single quotes, which an apostrophe in the folder name would break.
    int rc = std::system((cmd + " 2>'" + err_path + "'").c_str());
    std::ifstream in(err_path);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // WEXITSTATUS only has a meaning after a normal exit; -1 matches no status that the tests
    // expect.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, err};
}

// Standard output that cannot be written turns requested output into a failure.
TEST_P(RunReport, WriteErrorOnStandardOutputFails) {
    const std::string prog = GetParam();
    for (const char *args : {"-V", "-v", "-h"}) {
        // Opening /dev/full succeeds but writing to it fails for lack of space, while ">&-" starts
        // the program with standard output closed. The two reach the write error in different ways
        // and must give the same result.
        for (const char *redirect : {">/dev/full", ">&-"}) {
            std::string cmd =
                "'" + std::string(QL_BIN_DIR) + "/" + prog + "' " + args + " " + redirect;
            auto [status, err] = shell_run(cmd);
            EXPECT_EQ(status, 1) << cmd;
            EXPECT_EQ(err, prog + ": write error\n") << cmd;
        }
    }
}

// Command-line messages and the help text carry the name as invoked, run messages the
// program's own name.
TEST_P(RunReport, InvokedNameAndFixedName) {
    const std::string prog = GetParam();
    const std::string alias = rec->dir + "/renamed_" + prog;
    // create_symlink throws if the name already exists, hence the removal at the end of the test.
    std::filesystem::create_symlink(std::string(QL_BIN_DIR) + "/" + prog, alias);
    auto [status, err] = shell_run("'" + alias + "' -x");
    EXPECT_EQ(status, 2);
    // 23 is the length of ": unknown option '-x'\n\n", so a change to the message needs a new
    // number here. The help text follows and is searched separately.
    EXPECT_EQ(err.substr(0, alias.size() + 23), alias + ": unknown option '-x'\n\n");
    EXPECT_NE(err.find("\nUsage: " + alias + " [options] file.wav\n"), std::string::npos) << err;

    std::tie(status, err) = shell_run("'" + alias + "' no-such-file.wav");
    // Built from prog, not from alias: a failure during the run does not show the name of the
    // link. Only the tail is compared because the file reader's own line comes first.
    const std::string tail = prog + ": failed to read 'no-such-file.wav'\n";
    EXPECT_EQ(status, 1);
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    // Removes the link itself, not the program it points to.
    std::filesystem::remove(alias);
}

struct SpotCase {
    const char *prog;
    const char *frame; // qlgen's transmission
    // Ends in a newline, so a spot line with anything more after the callsign or locator does not
    // match.
    const char *line_end;
};

std::ostream &operator<<(std::ostream &os, const SpotCase &c) {
    return os << c.prog;
}

class SpotReport : public ::testing::TestWithParam<SpotCase> {};

// Spot lines carry the -T stamp, and spot lines that cannot be written make the run fail. The
// recording holds one strong frame.
TEST_P(SpotReport, StampAndWriteErrorOnSpotLines) {
    const SpotCase &c = GetParam();
    const std::string path = rec->dir + "/" + c.prog + "_frame.wav";
    // Opens a single quote that is closed by the text appended after the program name, as in
    // "qlgen'".
    const std::string bin = "'" + std::string(QL_BIN_DIR) + "/";
    const std::string gen = bin + "qlgen' -r 8000 -S 3 -s 10 " + c.frame + " '" + path + "'";
    ASSERT_EQ(shell_run(gen).first, 0) << gen;
    // A narrow search around the frame keeps the decoding short.
    proc_result r = run_program(c.prog, {"-P", "-t", "20", "-d", "0:2", "-T", "123456", path});
    ASSERT_EQ(r.status, 0) << r.err;
    // Seven characters are the six digits of the stamp and the blank after them.
    EXPECT_EQ(r.out.substr(0, 7), "123456 ");
    EXPECT_NE(r.out.find(c.line_end), std::string::npos) << r.out;

    // The same search that has just succeeded with status 0, now with its spot line going to a
    // full device, so the change to status 1 can only come from the failed write.
    auto [status, err] =
        shell_run(bin + c.prog + "' -P -t 20 -d 0:2 -T 123456 '" + path + "' >/dev/full");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, std::string(c.prog) + ": write error\n");
}

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, SpotReport,
    ::testing::Values(SpotCase{"ondad", "-l 32 -O QX1ABC", " OPERA 05 : QX1ABC\n"},
                      SpotCase{"quilld", "-l 42 -Q QX1ABC,JN58TD", " QUILL L : QX1ABC JN58TD\n"}));

INSTANTIATE_TEST_SUITE_P(BothPrograms, RunReport, ::testing::Values("ondad", "quilld"));

// Callsigns that every build encodes: QA0AAA, QA1AAA, ... (more than 256 of them).
std::string filler(int n) {
    std::string s;
    for (int k = 0; k < n; k++) {
        s += "QA";
        // The digit changes fastest, then the two letters: k = 0 gives QA0AAA, k = 10 QA0BAA, k =
        // 256 QA6ZAA and k = 260 QA0ABA. Names repeat only from k = 6760, far above the 257 used
        // here.
        s += static_cast<char>('0' + k % 10);
        s += static_cast<char>('A' + k / 10 % 26);
        s += static_cast<char>('A' + k / 260 % 26);
        // The trailing comma adds no entry, and it lets a caller append one more token directly.
        s += "A,";
    }
    return s;
}

struct ListCase {
    const char *prog;
    const char *name;
    std::string list; // the value of -c, or the content of a list file when `in_file`
    bool in_file;
    // Duplicates count: the "separators" list for ondad names QA1AAA twice and stores 6. Must not
    // exceed 256, or the filler count in the test goes negative.
    int stored;        // entries the list adds to the table
    std::string notes; // what the intake reports on standard error
};

std::ostream &operator<<(std::ostream &os, const ListCase &c) {
    return os << c.prog << " " << c.name;
}

// Blanks, tabs, line ends, "\v", "\f" and commas separate tokens, a semicolon does not, and '#'
// hides the rest of its line. An overlong token is reported by its first 15 characters and dropped
// whole: the 20 characters of "QA1AAAQA2BBBQA3CCCQA" give one note, and only the QA1AAA behind
// them is stored. The two programs differ in what they accept: ondad refuses "QA1/P", which quilld
// stores, and quilld takes 11 characters but refuses 12.
const ListCase LIST_CASES[] = {
    {"ondad", "comments", "# QB1XYZ QB2XYZ\nQA1AAA\nQA2BBB # QC3CCC, QC4CCC\n\n   #QD4DDD\nQA3CCC",
     true, 3, ""},
    {"quilld", "comments", "# QB1XYZ\r\nQA1AAA\r\n#\n\nQA2BBB#QC3CCC\nqa3ccc", true, 3, ""},
    {"ondad", "separators", "QA1AAA, QA2BBB,,QA3CCC\tQA4DDD\r\nQA5EEE\v\f,QA1AAA", false, 6, ""},
    {"quilld", "separators", ",,QA1AAA , QA2BBB,,,QA3CCC\tQA1AAA\n", false, 4, ""},
    {"ondad", "empty file", "", true, 0, ""},
    {"quilld", "empty file", "", true, 0, ""},
    {"ondad", "comments only", "# QA1AAA\n#QA2BBB", true, 0, ""},
    {"quilld", "comments only", "#QA1AAA\n  # QA2BBB\n", true, 0, ""},
    {"ondad", "lower case", "qa1aaa", false, 1, ""},
    {"ondad", "not encodable", "QA1/P,QA2BBB", false, 1,
     "ondad: 'QA1/P' cannot be encoded in OPERA, ignored\n"},
    {"ondad", "semicolon", "QA1AAA;QA2BBB", false, 0,
     "ondad: 'QA1AAA;QA2BBB' cannot be encoded in OPERA, ignored\n"},
    {"ondad", "long token", "QA1AAAQA2BBBQA3CCCQA QA1AAA", false, 1,
     "ondad: 'QA1AAAQA2BBBQA3' cannot be encoded in OPERA, ignored\n"},
    {"quilld", "20 characters", "ABCDEFGHIJKLMNOPQRST", false, 0,
     "quilld: 'ABCDEFGHIJKLMNO' is not a callsign, ignored\n"},
    {"quilld", "12 and 11 characters", "AAAAAAAAAAAA,bbbbbbbbbbb", false, 1,
     "quilld: 'AAAAAAAAAAAA' is not a callsign, ignored\n"},
    {"quilld", "semicolon", "AB;CD", false, 1, ""},
    {"quilld", "any token", "QA1/P,X,12", false, 3, ""},
};

class ListIntake : public ::testing::TestWithParam<ListCase> {};

// The list must add exactly `stored` entries: with a second -c of 256 - stored callsigns the
// run starts (and fails on the missing recording), one more callsign is refused as the 257th.
TEST_P(ListIntake, StoresExactlyTheCallsigns) {
    const ListCase &c = GetParam();
    std::string list = c.list;
    if (c.in_file) {
        // Counts across the parameterized cases of one process, so each list file gets a name of
        // its own.
        static int serial = 0;
        list = rec->dir + "/list_" + std::to_string(serial++) + ".txt";
        write_file(list, c.list);
    }
    // This file is never created, so a run that passes the intake stops at once instead of
    // decoding a recording.
    const std::string missing = rec->dir + "/none.wav";
    proc_result fits =
        run_program(c.prog, {"-c", list, "-c", filler(256 - c.stored), "-k", missing});
    const std::string read_failed = std::string(c.prog) + ": failed to read '" + missing + "'\n";
    EXPECT_EQ(fits.status, 1);
    // 10 is the length of "wav_read: ". As the reader's line must follow the notes directly, the
    // filler callsigns cannot have caused notes of their own.
    EXPECT_EQ(fits.err.substr(0, c.notes.size() + 10), c.notes + "wav_read: ") << fits.err;
    ASSERT_GE(fits.err.size(), read_failed.size());
    EXPECT_EQ(fits.err.substr(fits.err.size() - read_failed.size()), read_failed);

    proc_result full =
        run_program(c.prog, {"-c", list, "-c", filler(257 - c.stored), "-k", missing});
    EXPECT_EQ(full.status, 2);
    // The whole of standard error is compared, so the run must stop here without trying to open
    // the recording.
    EXPECT_EQ(full.err, c.notes + c.prog + ": too many known callsigns (max 256)\n");

    // Without the filler, a list that stored nothing has to count as no list at all for -k, even
    // though -c was given.
    if (c.stored == 0) {
        proc_result alone = run_program(c.prog, {"-c", list, "-k", missing});
        EXPECT_EQ(alone.status, 2);
        EXPECT_EQ(alone.err, c.notes + c.prog + ": -k needs a list of known callsigns (-c)\n");
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ListIntake, ::testing::ValuesIn(LIST_CASES));

class ListLimit : public ::testing::TestWithParam<std::string> {};

// The table-full test comes before any test of the token: a 257th token that would be refused
// anyway still ends the run, after the entries stored so far.
TEST_P(ListLimit, TheTableFullTestComesFirst) {
    const std::string prog = GetParam();
    // The filler takes all 256 places, and the last token is too long to be stored. The exact
    // comparison below shows that no "ignored" note is printed for it, and status 2 that the noise
    // recording was not searched.
    proc_result r = run_program(prog, {"-c", filler(256) + "AAAAAAAAAAAAAAAA/", rec->audio});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, prog + ": too many known callsigns (max 256)\n");
}

// A directory opens for reading but may report the largest offset as its size: no buffer can
// hold it, so the run ends with the no-memory status and no message.
TEST_P(ListLimit, DirectoryWithoutRepresentableSizeIsRefused) {
    const std::string prog = GetParam();
    FILE *dir = std::fopen(rec->dir.c_str(), "r");
    ASSERT_NE(dir, nullptr);
    // Measures the end offset of the directory here, to learn whether this file system shows the
    // behaviour under test.
    off_t end = fseeko(dir, 0, SEEK_END) == 0 ? ftello(dir) : 0;
    std::fclose(dir);
    // File systems that report an ordinary size skip the test, and so does a failed seek or tell,
    // which leaves 0 or -1. The shift needs a 64-bit off_t.
    if (end < (off_t(1) << 62)) GTEST_SKIP() << "this file system reports directory size " << end;
    proc_result r = run_program(prog, {"-c", rec->dir, rec->audio});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ListLimit, ::testing::Values("ondad", "quilld"));

struct QuilldCase {
    std::vector<std::string> args;
    int status;
    std::string err;
    bool help;
};

std::ostream &operator<<(std::ostream &os, const QuilldCase &c) {
    for (const auto &a : c.args) os << "[" << a << "] ";
    return os;
}

// A mode may carry "Op" in either case and a dot ("oP0.5"), but "0.50" is refused. Frame names
// ignore case, empty items between commas are skipped, and abbreviations are not accepted; the
// message names only the offending item, 'qllx' for "qls,qllx". -F is unknown to quilld when a
// value follows it, yet as the last argument it is reported as lacking one: the missing value is
// noticed first.
const QuilldCase QUILLD_CASES[] = {
    {{"-m", "05", "@audio"}, 1, NO_SPOT, false},
    {{"-mOp05", "@audio"}, 1, NO_SPOT, false},
    {{"-m", "oP0.5", "@audio"}, 1, NO_SPOT, false},
    {{"-m", "1", "@audio"}, 2, "quilld: unknown mode '1' (QUILL: 05 only)\n", false},
    {{"-m", "Op1", "@audio"}, 2, "quilld: unknown mode 'Op1' (QUILL: 05 only)\n", false},
    {{"-m", "0.50", "@audio"}, 2, "quilld: unknown mode '0.50' (QUILL: 05 only)\n", false},
    {{"-m", "Op", "@audio"}, 2, "quilld: unknown mode 'Op' (QUILL: 05 only)\n", false},
    {{"-p", "qls", "@audio"}, 1, NO_SPOT, false},
    {{"-p", "QLL,qls", "@audio"}, 1, NO_SPOT, false},
    {{"-p", "all", "-p", "Quill", "@audio"}, 1, NO_SPOT, false},
    {{"-p", ",qll,,", "@audio"}, 1, NO_SPOT, false},
    {{"-p", "q", "@audio"},
     2,
     "quilld: unknown frame 'q' (qls, qll, quill, all; OPERA: ondad, PI4: lirad)\n",
     false},
    {{"-p", "qls,qllx", "@audio"},
     2,
     "quilld: unknown frame 'qllx' (qls, qll, quill, all; OPERA: ondad, PI4: lirad)\n",
     false},
    {{"-p", "quil,qls", "@audio"},
     2,
     "quilld: unknown frame 'quil' (qls, qll, quill, all; OPERA: ondad, PI4: lirad)\n",
     false},
    {{"-p", "OPERA", "@audio"},
     2,
     "quilld: unknown frame 'OPERA' (qls, qll, quill, all; OPERA: ondad, PI4: lirad)\n",
     false},
    {{"-G", "0", "-G3.5", "@audio"}, 1, NO_SPOT, false},
    {{"-N", "@audio"}, 2, "quilld: unknown option '-N'\n\n", true},
    {{"-F", "1e-5", "@audio"}, 2, "quilld: unknown option '-F'\n\n", true},
    {{"-L4", "@audio"}, 2, "quilld: unknown option '-L4'\n\n", true},
    {{"-M", "@audio"}, 2, "quilld: unknown option '-M'\n\n", true},
    {{"@audio", "-F"}, 2, "quilld: option -F requires an argument\n", false},
};

class QuilldArgs : public ::testing::TestWithParam<QuilldCase> {};

TEST_P(QuilldArgs, StatusAndMessages) {
    const QuilldCase &c = GetParam();
    proc_result r = run_program("quilld", expand_all(c.args, "quilld"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // Compared in full, since no case in this table reaches the file reader's own messages.
    EXPECT_EQ(r.err, expand(c.err, "quilld") + (c.help ? help_of("quilld") : ""));
}

INSTANTIATE_TEST_SUITE_P(Quilld, QuilldArgs, ::testing::ValuesIn(QUILLD_CASES));

// Compared byte for byte, so an edit to the tool's help, its spacing or its version has to be
// repeated here. The text starts right behind the opening parenthesis to avoid a leading newline.
const char QUILLD_HELP[] =
    R"(quilld 1.0.0 - QUILL Console developers 2026 - QUILL decoder command-line tool (QUILL Console)

Usage: quilld [options] file.wav

Options:
  -p LIST    Frames searched, comma-separated: qls (QUILL short,
             callsign), qll (QUILL long, callsign + locator), all
             (default: both). OPERA: ondad; PI4: lirad
  -f FREQ    Expected carrier frequency, Hz (default 1500; with -i,
             relative to the I/Q center, default 0)
  -t TOL     Half-width of the frequency search, Hz (default 200)
  -d [MIN:]MAX  Window for the frame START, s from the file start;
             "-d 59:" = starting at 59 s or later
             (default: anywhere - QUILL is not time-synchronous)
  -e [MIN:]MAX  Window for the frame END, s from the file start:
             "-e 42:45" on a 45 s block = frames that ended in the
             last 3 s
  -c CALLS   Known callsigns: comma-separated list, or a file (one or
             more per line, '#' comments), for -k
  -k         Report only callsigns of the -c list
  -G MARGIN  Minimum lead of a frame found by OSD over the next
             nearest codeword (default 2; 0 disables - see README)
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
             power over the frame, about 3 dB lower)
  -T HHMMSS  UTC timestamp to display (default: system time)
  -i         I/Q mode: file.wav is a stereo I/Q capture (RIFF or RF64,
             left=I, right=Q), not SSB audio
  -Z SIGMA   Wideband scan (-t above 1000 Hz, e.g. a 100 kHz I/Q
             capture with -i -t 50000): pre-detection threshold, robust
             sigmas (default 6)
  -S N       Wideband scan: at most N frequencies decoded (default 40)
  -D         Diagnostic mode: all diagnostics on stderr
  -v         Prints "quilld 1.0.0 - QUILL Console developers 2026" and exits
  -V         Prints the version number and exits
  -h         Prints this help and exits

Output (stdout): HHMMSS SNR   DT   DF MODE SUB : CALLSIGN [LOCATOR] [*],
one line per spot, sorted by DT (start of the frame, s from the start
of the file). MODE SUB: QUILL S (short, callsign) or QUILL L (long,
callsign + LOCATOR). SNR in dB in 2500 Hz, average power over the
frame (-C: carrier-on power).

Examples:
  quilld beacon.wav
  quilld -p qll beacon.wav
  quilld -i -t 50000 band_100kHz_iq.wav
)";

// -h, -v and -V take effect as soon as they are met: "-h -x" succeeds although -x is unknown, and
// "-V -m 1" never gets to refuse the mode. The shared cases hold the reverse order, "-x -h", which
// fails with status 2.
TEST(QuilldTexts, HelpAndVersionOnStandardOutput) {
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-h"}, QUILLD_HELP},        {{"-h", "-x", "extra", "more"}, QUILLD_HELP},
        {{"-D", "-hx"}, QUILLD_HELP}, {{"-v"}, "quilld 1.0.0 - QUILL Console developers 2026\n"},
        {{"-V"}, "quilld 1.0.0\n"},   {{"-V", "-m", "1"}, "quilld 1.0.0\n"},
    };
    for (const auto &c : cases) {
        proc_result r = run_program("quilld", c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

} // namespace

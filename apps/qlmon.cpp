// qlmon, the station monitor: every mode in one pass over recordings, a watched folder or a
// live stream, with spots on standard output, in a JSON Lines file and in a SQLite log.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "apps/mon/fallpng.h"
#include "apps/mon/monarchive.h"
#include "apps/mon/monargs.h"
#include "apps/mon/monfall.h"
#include "apps/mon/monhttp.h"
#include "apps/mon/monknown.h"
#include "apps/mon/monlive.h"
#include "core/qlheap.h"
#include "pi4/pi4pipe.h"

namespace {

// The command line fills one cli, which then selects a single run: live stream, watched folder or
// list of recordings, or none when just the page is served. parse handles each option by itself
// first and checks combinations after the loop, so the order of options does not matter for those
// checks. main then installs the signal handlers, opens the outputs, starts the page if asked for,
// runs, and shuts down in reverse. SIGINT and SIGTERM reach the program through the shared flag
// mon_stop.
const char VERSION[] = "1.0.0";

const char *const HELP[] = {
    "Usage: qlmon [options] FILE... | DIR...",
    "       qlmon [options] --watch DIR",
    "       qlmon [options] --stdin --rate R [--format s16le|f32le|wav]",
    "",
    "Decodes OPERA, QUILL-S, QUILL-L and PI4 in one pass and logs every spot.",
    "",
    "Modes:",
    "  -m LIST          modes, comma-separated: opera, quill (qls and qll), qls, qll,",
    "                   pi4, all (default all)",
    "  --submode M      OPERA sub-mode: 05, 1, 2, 4, 8, 16, 32 (default 05)",
    "  -f HZ, -t HZ     carrier and half-width of OPERA and QUILL (default 1500,",
    "                   I/Q 0 = the capture centre; 200)",
    "  --opera-freq HZ, --opera-tol HZ, --quill-freq HZ, --quill-tol HZ",
    "  --pi4-freq HZ, --pi4-tol HZ (default 800, 150)",
    "  --pi4-period S   seconds from one PI4 transmission to the next (default 60)",
    "  --period S       seconds from one OPERA or QUILL frame of a beacon to its",
    "                   next (default none: these modes are not averaged)",
    "  --average N      a cycle without a spot is tried again with the last 2 .. N",
    "                   cycles added (PI4; OPERA and QUILL with --period; default",
    "                   1: no averaging)",
    "  -c LIST|FILE     known callsigns (comma-separated, or a file of them)",
    "  -k FILE          known callsigns from a file",
    "  --known-only     report only known callsigns",
    "  --no-deep        no OPERA deep search over the known callsigns",
    "",
    "Time and frequency:",
    "  -i               recordings are I/Q captures (left I, right Q)",
    "  --start TIME     UTC of the first sample where the recording does not say",
    "                   (YYYY-MM-DDTHH:MM:SSZ); live: instead of the system clock",
    "  --dial HZ        receiver dial: RF = dial + audio frequency",
    "  --lsb            lower sideband: RF = dial - audio frequency",
    "  --center HZ      I/Q capture centre where the recording does not say",
    "",
    "Outputs:",
    "  --json FILE|-    JSON Lines, one object per spot (appended; - for standard",
    "                   output in place of the spot lines)",
    "  --db FILE        SQLite spot log",
    "  --station NAME   station name stored with each spot",
    "  -q               no progress line",
    "",
    "Pictures:",
    "  --waterfall DIR  a waterfall PNG with the spots marked per recording (live:",
    "                   per decode window) in DIR",
    "  --http ADDR      serves the live page of the --db log on HOST:PORT or PORT",
    "                   (host 127.0.0.1; port 0: any free one) until stopped",
    "",
    "Runs:",
    "  -j N             files decoded in parallel (default: the number of cores)",
    "  --watch DIR      decode each new recording of DIR once complete, until stopped",
    "  --stdin          live stream on standard input; --rate R samples/s,",
    "                   --format s16le (default), f32le or wav",
    "  -h               prints this help and exits",
    "  -V               prints the version number and exits",
    "",
    "Output (stdout): DATE TIME MODE SUB SNR DT AUDIO RF : CALLSIGN [LOCATOR] [*] [~N]",
    "(* deep search, ~N averaged over N cycles)",
    "Exit status: 0 all decoded, 1 a recording failed, 2 command-line error,",
    "3 an output could not be written.",
};

// These values match the exit statuses promised at the end of HELP. All are positive, which keeps
// them apart from the -1 that parse uses for going on.
enum { EXIT_FILE_FAILED = 1, EXIT_USAGE = 2, EXIT_OUTPUT = 3 };

// Everything the command line can set: the settings handed to the runs, and the choices that main
// and parse use themselves. The char pointers refer to argv, which lasts as long as the program,
// and null means that the option was not given.
struct cli {
    mon_settings s;
    std::vector<std::string> inputs;
    const char *json = nullptr;
    const char *db = nullptr;
    const char *watch = nullptr;
    bool live = false;
    // 0 means not given; --rate itself accepts nothing below 1000, so the two cannot be confused.
    int rate = 0;
    mon_format format = MON_S16LE;
    bool quiet = false;
    // Tested for null to see whether a page is wanted; the address in use is the host and port
    // split from it below.
    const char *http = nullptr; // --http ADDR
    std::string http_host;
    int http_port = 0;
};

// A signal can arrive in the middle of nearly any call, so the handler does no more than set the
// flag. The page loop in main polls it.
void on_signal(int) {
    mon_stop = 1;
}

void install_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a blocked read returns, and the run stops
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe returns an error instead of killing the
    // process, so the outputs can still be closed and an exit status given.
    signal(SIGPIPE, SIG_IGN);
}

// A null arg leaves out the separating space as well, for messages about combinations of options
// where there is no single text to quote.
int usage(const char *text, const char *arg) {
    std::fprintf(stderr, "qlmon: %s%s%s\n(qlmon -h for help)\n", text, arg ? " " : "",
                 arg ? arg : "");
    return EXIT_USAGE;
}

bool number(const char *text, double *out) {
    return mon_number(text, out);
}

// This and the next two wrappers turn a bool result into 0 or EXIT_USAGE with a message, so that
// value_option can return them directly.
int parse_modes(const char *text, int32_t *bits) {
    std::string bad;
    return mon_parse_modes(text, bits, &bad) ? 0 : usage("unknown mode:", bad.c_str());
}

int parse_submode(const char *text, double *mode) {
    return mon_parse_submode(text, mode)
               ? 0
               : usage("unknown OPERA sub-mode (05, 1, 2, 4, 8, 16, 32):", text);
}

int parse_start(const char *text, int64_t *ms) {
    return mon_parse_utc(text, ms) ? 0 : usage("--start expects YYYY-MM-DDTHH:MM:SSZ, got", text);
}

// Options of the pictures: the waterfall folder and the live page. 0 when handled, -1 when
// not one of them.
int picture_option(cli *c, const std::string &opt, const char *v) {
    if (opt == "--waterfall") {
        c->s.waterfall_dir = v;
        return 0;
    }
    if (opt == "--http") {
        c->http = v;
        // Checked while parsing, so a bad address is a command-line error and not a failure to
        // start the server later.
        return mon_http_address(v, &c->http_host, &c->http_port)
                   ? 0
                   : usage("--http expects HOST:PORT or PORT, got", v);
    }
    return -1;
}

// Must name the same options as picture_option; one missing here would never get its value and
// would end as unknown.
bool picture_takes_value(const std::string &opt) {
    return opt == "--waterfall" || opt == "--http";
}

// Options taking a value: 0 when handled, EXIT_USAGE after a message.
int value_option(cli *c, const std::string &opt, const char *v) {
    mon_modes &m = c->s.modes;
    double x = 0;
    struct hz_option {
        const char *name;
        double *target;
    };
    // Each of these options sets exactly one frequency or width. -f and -t are handled apart below
    // because they set two.
    const hz_option HZ[] = {{"--opera-freq", &m.opera_freq_hz}, {"--opera-tol", &m.opera_tol_hz},
                            {"--quill-freq", &m.quill_freq_hz}, {"--quill-tol", &m.quill_tol_hz},
                            {"--pi4-freq", &m.pi4_freq_hz},     {"--pi4-tol", &m.pi4_tol_hz},
                            {"--dial", &c->s.dial_hz},          {"--center", &c->s.center_hz}};
    for (const hz_option &h : HZ)
        if (opt == h.name) {
            if (!number(v, h.target)) return usage("not a number:", v);
            return 0;
        }
    // The shared options write OPERA and QUILL together, and the last one given wins: "-f 1400
    // --quill-freq 1600" leaves OPERA at 1400 and QUILL at 1600, while the reverse order sets both
    // to 1400.
    if (opt == "-f" || opt == "-t") {
        if (!number(v, &x)) return usage("not a number:", v);
        (opt == "-f" ? m.opera_freq_hz : m.opera_tol_hz) = x;
        (opt == "-f" ? m.quill_freq_hz : m.quill_tol_hz) = x;
        return 0;
    }
    if (opt == "-m") return parse_modes(v, &m.protocols);
    if (opt == "--submode") return parse_submode(v, &m.opera_mode);
    if (opt == "-c") {
        // A readable path is loaded as a file, anything else is taken as a list of callsigns. -k
        // below skips this choice and always treats its value as a file.
        const int rc = access(v, R_OK) == 0 ? mon_add_known_file(v, &m) : mon_add_known(v, &m);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    if (opt == "-k") return mon_add_known_file(v, &m) == 0 ? 0 : EXIT_USAGE;
    if (opt == "--start") {
        c->s.start_known = true;
        return parse_start(v, &c->s.start_ms);
    }
    if (opt == "--station") {
        c->s.station = v;
        return 0;
    }
    if (opt == "--json") {
        c->json = v;
        return 0;
    }
    if (opt == "--db") {
        c->db = v;
        return 0;
    }
    if (opt == "--watch") {
        c->watch = v;
        return 0;
    }
    if (opt == "--pi4-period") {
        // Written as "not greater" so that a NaN is refused too, as every comparison with NaN is
        // false. A period equal to the transmission length is also refused, and the upper bound is
        // one hour.
        if (!number(v, &m.pi4_period_s) || !(m.pi4_period_s > ql_pi4_duration()) ||
            m.pi4_period_s > 3600)
            return usage("--pi4-period expects seconds longer than a transmission, got", v);
        return 0;
    }
    if (opt == "--period") {
        // Only the range, above 0 and up to one day, can be checked here. Whether the period
        // covers a frame depends on the modes and sub-mode, which may come later on the command
        // line, so parse checks that at the end.
        if (!number(v, &m.ook_period_s) || !(m.ook_period_s > 0) || m.ook_period_s > 86400)
            return usage("--period expects seconds from one frame to the next, got", v);
        return 0;
    }
    static_assert(PI4_AVERAGE_CYCLES_MAX == 60, "the --average message names the limit");
    if (opt == "--average") {
        // The count is read as a double, so the floor test refuses 2.5 while 3 and 3.0 pass. The
        // range is tested before the cast, since converting a double that does not fit an int is
        // undefined.
        if (!number(v, &x) || x < 1 || x > PI4_AVERAGE_CYCLES_MAX || x != std::floor(x))
            return usage("--average expects a count of cycles, 1 to 60, got", v);
        c->s.average = static_cast<int>(x);
        return 0;
    }
    if (opt == "-j") {
        if (!number(v, &x) || x < 1 || x > 1024 || x != std::floor(x))
            return usage("-j expects a count of 1 or more, got", v);
        c->s.jobs = static_cast<int>(x);
        return 0;
    }
    if (opt == "--rate") {
        // The upper bound of 10 million samples per second also keeps the cast to int in range.
        if (!number(v, &x) || x < 1000 || x > 1e7 || x != std::floor(x))
            return usage("--rate expects samples per second, got", v);
        c->rate = static_cast<int>(x);
        return 0;
    }
    if (opt == "--format") {
        if (std::strcmp(v, "s16le") == 0)
            c->format = MON_S16LE;
        else if (std::strcmp(v, "f32le") == 0)
            c->format = MON_F32LE;
        else if (std::strcmp(v, "wav") == 0)
            c->format = MON_WAV;
        else
            return usage("unknown stream format (s16le, f32le, wav):", v);
        return 0;
    }
    // Reached only by a name that takes_value lists but no branch above handles. parse would pass
    // this -1 on and main would read it as a finished parse, so each listed name needs its branch.
    return -1;
}

// The options whose next argument is their value, apart from the two of picture_takes_value. Keep
// it in step with value_option.
bool takes_value(const std::string &opt) {
    static const char *const WITH_VALUE[] = {
        "-m",          "-f",         "-t",           "-c",          "-k",
        "-j",          "--submode",  "--opera-freq", "--opera-tol", "--quill-freq",
        "--quill-tol", "--pi4-freq", "--pi4-tol",    "--dial",      "--center",
        "--start",     "--station",  "--json",       "--db",        "--watch",
        "--rate",      "--format",   "--pi4-period", "--average",   "--period"};
    for (const char *w : WITH_VALUE)
        if (opt == w) return true;
    return false;
}

// Longest OPERA or QUILL frame among the selected modes, s (0 when none is selected).
double longest_ook_frame(const mon_modes &m) {
    // The OPERA frame length depends on the sub-mode, so the result holds only once all options
    // have been read.
    double longest = 0;
    for (int32_t bit : {QL_PROTO_OPERA, QL_PROTO_QUILL_S, QL_PROTO_QUILL_L})
        if (m.protocols & bit) longest = std::max(longest, mon_frame_seconds(bit, m.opera_mode));
    return longest;
}

// -1 to go on, else the exit status.
int parse(int argc, char **argv, cli *c) {
    c->s.modes.protocols = 15;
    // hardware_concurrency may return 0 when the number of cores is unknown, hence the floor of
    // one job. -j replaces this value.
    c->s.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int a = 1; a < argc; a++) {
        const std::string arg = argv[a];
        // A lone "-" is treated as an input here, but "--json -" works because the dash is
        // consumed as that option's value and does not reach this test.
        if (arg.size() < 2 || arg[0] != '-') {
            c->inputs.push_back(arg);
            continue;
        }
        if (takes_value(arg) || picture_takes_value(arg)) {
            if (a + 1 >= argc) return usage("option needs a value:", arg.c_str());
            // The picture options get the first try, and -1 passes the same value on to
            // value_option. The index moves on only after both have had their chance to read it.
            int rc = picture_option(c, arg, argv[a + 1]);
            if (rc < 0) rc = value_option(c, arg, argv[a + 1]);
            a++;
            if (rc != 0) return rc;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            for (const char *line : HELP) std::printf("%s\n", line);
            return std::fflush(stdout) == 0 ? 0 : EXIT_OUTPUT;
        }
        if (arg == "-V") {
            std::printf("qlmon %s\n", VERSION);
            return std::fflush(stdout) == 0 ? 0 : EXIT_OUTPUT;
        }
        if (arg == "-i")
            c->s.iq = true;
        else if (arg == "--lsb")
            c->s.lsb = true;
        else if (arg == "--known-only")
            c->s.modes.known_only = true;
        else if (arg == "--no-deep")
            c->s.modes.deep = false;
        else if (arg == "-q")
            c->quiet = true;
        else if (arg == "--stdin")
            c->live = true;
        else
            return usage("unknown option", arg.c_str());
    }
    // Counts the kinds of run asked for, not the recordings: three files count as 1, and --stdin
    // with a file as 2, which is refused. Zero is accepted with --http, which then just serves the
    // page of an existing log.
    const int runs = (c->live ? 1 : 0) + (c->watch ? 1 : 0) + (c->inputs.empty() ? 0 : 1);
    if (runs > 1 || (runs == 0 && !c->http))
        return usage("give recordings, --watch DIR or --stdin (one of them)", nullptr);
    if (c->http && !c->db) return usage("--http needs --db (the page shows the spot log)", nullptr);
    // A WAV stream states its rate in its header; the two raw formats carry none.
    if (c->live && c->format != MON_WAV && c->rate == 0)
        return usage("--stdin needs --rate (or --format wav)", nullptr);
    if (c->live && c->s.iq) return usage("--stdin takes receiver audio, not I/Q", nullptr);
    if (c->s.modes.known_only && c->s.modes.names.empty())
        return usage("--known-only needs known callsigns (-c or -k)", nullptr);
    // The period must be at least as long as the longest selected frame; an equal length passes.
    // Without OPERA or QUILL the longest is 0 and the test cannot fail.
    if (c->s.modes.ook_period_s > 0 && c->s.modes.ook_period_s < longest_ook_frame(c->s.modes))
        return usage("--period is shorter than a frame of the selected modes", nullptr);
    // The progress line is meant for a terminal, so it is also off when stderr goes to a file or a
    // pipe.
    c->s.progress = !c->quiet && isatty(STDERR_FILENO);
    return -1;
}

// The page server, when asked for; false after a message.
bool start_page(const cli &c, mon_http **page) {
    // Not asking for a page counts as success and leaves *page null, which main uses to tell
    // whether there is a page to keep up.
    if (!c.http) return true;
    *page = mon_http_start(c.http_host, c.http_port, c.db, c.s.waterfall_dir);
    if (!*page) return false;
    // The port is asked of the running server, since with port 0 the number on the command line is
    // not the one in use. The line goes to stderr to keep stdout for spots.
    std::fprintf(stderr, "qlmon: serving the station page on http://%s:%d/\n", c.http_host.c_str(),
                 mon_http_port(*page));
    return true;
}

} // namespace

int main(int argc, char **argv) {
    ql_keep_freed_buffers();
    const fall_fonts_guard fonts; // the image library's caches go before the leak check
    cli c;
    const int parsed = parse(argc, argv, &c);
    if (parsed >= 0) return parsed;
    // Installed before the outputs are opened and the run begins, so that an early SIGINT sets the
    // flag instead of ending the process.
    install_handlers();
    mon_outputs out;
    mon_http *page = nullptr;
    // The steps run left to right and stop at the first failure. The outputs come before the page
    // because the page is given the path of the same log.
    if ((!c.s.waterfall_dir.empty() && mon_fall_make_dir(c.s.waterfall_dir) != 0) ||
        mon_outputs_open(&out, c.json, c.db) != 0 || !start_page(c, &page)) {
        // start_page is the last step, so on this path no server is running and only the outputs
        // need closing.
        mon_outputs_close(&out);
        return EXIT_OUTPUT;
    }
    int failed = 0;
    if (c.live) {
        // Any failure of the live run is turned into -1 and so ends with status 3; status 1 is
        // left to runs over recordings.
        failed = mon_run_live(stdin, c.rate, c.format, c.s, &out) == 0 ? 0 : -1;
    } else if (c.watch) {
        failed = mon_watch(c.watch, c.s, &out);
    } else if (!c.inputs.empty()) {
        std::vector<mon_file> files;
        if (mon_list_files(c.inputs, &files) != 0) {
            // The page is stopped before the outputs are closed, the same order as at the end of
            // main.
            mon_http_stop(page);
            mon_outputs_close(&out);
            return EXIT_FILE_FAILED;
        }
        failed = mon_run_archive(files, c.s, &out);
    }
    // After a run over recordings the page stays up even if some of them failed, but not after an
    // output error. The flag is polled every 0.1 s, and if a signal already ended the run the loop
    // is left at once.
    if (page && failed >= 0)
        while (!mon_stop) usleep(100000); // the page stays up until SIGINT or SIGTERM
    mon_http_stop(page);
    const int closed = mon_outputs_close(&out);
    // An output error outranks failed recordings: with two recordings failed and a close that
    // fails, the status is 3, not 1.
    if (failed < 0 || closed != 0) return EXIT_OUTPUT;
    return failed > 0 ? EXIT_FILE_FAILED : 0;
}

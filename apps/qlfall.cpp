// qlfall: the waterfall of a recording as a PNG, with the spots of every mode decoded in it
// boxed and labelled; the monitor's archive run with the image as its output.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apps/mon/fallpng.h"
#include "apps/mon/monarchive.h"
#include "apps/mon/monargs.h"
#include "apps/mon/monfall.h"
#include "apps/mon/monknown.h"

namespace {

// The command line is turned into a mon_settings and a list of recordings, and the shared archive
// run does the decoding and drawing. Parsing reports through its return value: -1 lets main go on,
// while 0 or more is an exit status to return at once. The image folder is prepared before the
// recordings are listed and run. The outputs are closed before the exit status is chosen, so that
// a failure to close them counts too.
const char VERSION[] = "1.0.0";

// The defaults quoted here are text only; a change to a default in parse or in the settings must
// be repeated here by hand.
const char *const HELP[] = {
    "Usage: qlfall [options] RECORDING...",
    "",
    "Draws the waterfall of each recording as DIR/NAME.png with every decoded spot",
    "boxed and labelled, and prints the spot lines.",
    "",
    "  -d DIR           folder of the images (default .)",
    "  -m LIST          modes, comma-separated: opera, quill (qls and qll), qls, qll,",
    "                   pi4, all (default all)",
    "  --submode M      OPERA sub-mode: 05, 1, 2, 4, 8, 16, 32 (default 05)",
    "  -f HZ, -t HZ     carrier and half-width of OPERA and QUILL (default 1500,",
    "                   I/Q 0 = the capture centre; 200)",
    "  --pi4-freq HZ, --pi4-tol HZ (default 800, 150)",
    "  -c LIST|FILE     known callsigns for the OPERA deep search",
    "  -i               recordings are I/Q captures (left I, right Q)",
    "  --start TIME     UTC of the first sample where the recording does not say",
    "                   (YYYY-MM-DDTHH:MM:SSZ)",
    "  --dial HZ        receiver dial: RF = dial + audio frequency",
    "  --lsb            lower sideband: RF = dial - audio frequency",
    "  --center HZ      I/Q capture centre where the recording does not say",
    "  -h               prints this help and exits",
    "  -V               prints the version number and exits",
    "",
    "Output (stdout): DATE TIME MODE SUB SNR DT AUDIO RF : CALLSIGN [LOCATOR] [*]",
    "Exit status: 0 all drawn, 1 a recording failed, 2 command-line error,",
    "3 an image could not be written.",
};

enum { EXIT_FILE_FAILED = 1, EXIT_USAGE = 2, EXIT_OUTPUT = 3 };

// Returns the exit status so that a caller can report and leave in one return statement.
int usage(const char *text, const char *arg) {
    std::fprintf(stderr, "qlfall: %s %s\n(qlfall -h for help)\n", text, arg);
    return EXIT_USAGE;
}

// One option with its value: 0, or EXIT_USAGE after a message.
int value_option(mon_settings *s, const std::string &opt, const char *v) {
    mon_modes &m = s->modes;
    double x = 0;
    std::string bad;
    if (opt == "-d") {
        s->waterfall_dir = v;
    } else if (opt == "-m") {
        // On failure bad holds the entry of the list that was not recognised, so the message can
        // name it instead of the whole list.
        if (!mon_parse_modes(v, &m.protocols, &bad)) return usage("unknown mode:", bad.c_str());
    } else if (opt == "--submode") {
        if (!mon_parse_submode(v, &m.opera_mode)) return usage("unknown OPERA sub-mode:", v);
    } else if (opt == "-c") {
        // The same option takes a file or a list: an existing regular file is read, anything else
        // is taken as the callsigns themselves.
        const bool file = std::filesystem::is_regular_file(v);
        if ((file ? mon_add_known_file(v, &m) : mon_add_known(v, &m)) != 0) return EXIT_USAGE;
    } else if (opt == "--start") {
        if (!mon_parse_utc(v, &s->start_ms))
            return usage("--start expects YYYY-MM-DDTHH:MM:SSZ, got", v);
        s->start_known = true;
    } else {
        // One value can go to several settings: "-f 1400" sets the carrier of both OPERA and QUILL
        // to 1400 Hz.
        struct hz_option {
            const char *name;
            std::vector<double *> targets;
        };
        const hz_option HZ[] = {{"-f", {&m.opera_freq_hz, &m.quill_freq_hz}},
                                {"-t", {&m.opera_tol_hz, &m.quill_tol_hz}},
                                {"--pi4-freq", {&m.pi4_freq_hz}},
                                {"--pi4-tol", {&m.pi4_tol_hz}},
                                {"--dial", {&s->dial_hz}},
                                {"--center", {&s->center_hz}}};
        // The number is checked before the table is searched, so a bad value changes no setting. A
        // name that takes_value accepts but no branch or table row handles would be dropped here
        // without a message.
        if (!mon_number(v, &x)) return usage("not a number:", v);
        for (const hz_option &h : HZ)
            if (opt == h.name)
                for (double *t : h.targets) *t = x;
    }
    return 0;
}

// Decides whether parse consumes the next argument. An option handled in value_option but not
// listed here would be reported as unknown.
bool takes_value(const std::string &opt) {
    static const char *const WITH_VALUE[] = {"-d",        "-m",     "--submode", "-f",
                                             "-t",        "-c",     "--start",   "--pi4-freq",
                                             "--pi4-tol", "--dial", "--center"};
    for (const char *w : WITH_VALUE)
        if (opt == w) return true;
    return false;
}

// -1 to go on, else the exit status.
int parse(int argc, char **argv, mon_settings *s, std::vector<std::string> *inputs) {
    // Defaults are set before the loop so that the options can override them.
    s->modes.protocols = QL_PROTO_ALL;
    s->waterfall_dir = ".";
    // hardware_concurrency may return 0 when the number of cores cannot be told; at least one job
    // is kept.
    s->jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int a = 1; a < argc; a++) {
        const std::string arg = argv[a];
        // An empty argument or a lone "-" counts as a recording, not as an option.
        if (arg.size() < 2 || arg[0] != '-') {
            inputs->push_back(arg);
        } else if (takes_value(arg)) {
            if (a + 1 >= argc) return usage("option needs a value:", arg.c_str());
            // The value is taken whatever it begins with, so a negative number such as "-5" is not
            // mistaken for an option.
            const int rc = value_option(s, arg, argv[++a]);
            if (rc != 0) return rc;
        } else if (arg == "-h" || arg == "--help") {
            for (const char *line : HELP) std::printf("%s\n", line);
            // Output is buffered, so a full disk or a closed stdout may show only at the flush; it
            // then gives status 3.
            return std::fflush(stdout) == 0 ? 0 : EXIT_OUTPUT;
        } else if (arg == "-V") {
            std::printf("qlfall %s\n", VERSION);
            return std::fflush(stdout) == 0 ? 0 : EXIT_OUTPUT;
        } else if (arg == "-i") {
            s->iq = true;
        } else if (arg == "--lsb") {
            s->lsb = true;
        } else {
            return usage("unknown option", arg.c_str());
        }
    }
    if (inputs->empty()) return usage("give a recording", "");
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    const fall_fonts_guard fonts; // the image library's caches go before the leak check
    mon_settings s;
    std::vector<std::string> inputs;
    const int parsed = parse(argc, argv, &s, &inputs);
    if (parsed >= 0) return parsed;
    if (mon_fall_make_dir(s.waterfall_dir) != 0) return EXIT_OUTPUT;
    std::vector<mon_file> files;
    if (mon_list_files(inputs, &files) != 0) return EXIT_FILE_FAILED;
    // No JSON file or SQLite log is opened on these outputs, unlike in qlmon.
    mon_outputs out;
    const int failed = mon_run_archive(files, s, &out);
    const int closed = mon_outputs_close(&out);
    // A negative result or a failed close is an output error and takes precedence over recordings
    // that failed, which give a positive result.
    if (failed < 0 || closed != 0) return EXIT_OUTPUT;
    return failed > 0 ? EXIT_FILE_FAILED : 0;
}

// qlgen: the suite's signal generator. Writes audio or I/Q recordings holding seeded white noise
// and any number of transmissions (keyed carriers, 4-FSK and the beacon modes' frames) at a
// given SNR as the decoders report it, through a simulated channel (fading, static crashes,
// interfering carriers and Morse stations, a sample-rate error), for the tests, the benchmarks
// and the demonstration.
#include "core/qlconst.h"
#include "opera/qlcenc.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4sync.h"
#include "quill/quill.h"
#include "tools/qlchan.h"
#include "tools/qlmod.h"
#include "tools/wavwrite.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The defaults quoted in this text are set elsewhere, in settings, recording, apply, the makers
// and main, so a changed default has to be changed here as well. print_help writes one entry per
// line and adds the newline.
const char *const HELP[] = {
    "NAME",
    "    qlgen - write test recordings for ondad, quilld and lirad",
    "",
    "SYNOPSIS",
    "    qlgen [recording options] [settings and transmissions ...] FILE.wav",
    "",
    "DESCRIPTION",
    "    Writes one RIFF/WAVE recording: white Gaussian noise from a seed plus the",
    "    transmissions given on the command line. Settings (-f, -t, -s ...) apply to",
    "    the transmissions that follow them, so one command line can hold several",
    "    transmissions with different carriers, times and levels. Options and the",
    "    file name may come in any order; an option value is the rest of the same",
    "    argument (-f1500) or the next argument (-f -300).",
    "",
    "RECORDING OPTIONS",
    "    -r RATE     sample rate, Hz (default 12000; I/Q: 48000)",
    "    -b BITS     integer PCM bits per sample: 8, 16, 24 or 32 (default 16)",
    "    -2          stereo audio (the same signal on both channels)",
    "    -i          I/Q capture: stereo, left = I, right = Q; carriers are",
    "                offsets from the capture centre, negative allowed",
    "    -F          32-bit IEEE float samples (I/Q captures)",
    "    -R          RF64 header with a ds64 chunk (I/Q captures)",
    "    -l SECONDS  length (default 60 s, or the end of the last transmission",
    "                plus 1 s when that is later)",
    "    -n SIGMA    noise standard deviation per channel, full scale 1.0",
    "                (default 0.05; 0 writes the transmissions alone)",
    "    -S SEED     noise seed, an unsigned 64-bit integer (default 1); the",
    "                same seed gives the same file on every machine",
    "    -v          one line per transmission on standard output",
    "    -h          prints this help and exits",
    "",
    "CHANNEL OPTIONS (for the whole recording)",
    "    -G COND     two-path fading of the transmissions, two independent Rayleigh",
    "                paths of equal power with a Gaussian Doppler spectrum: good",
    "                (0.5 ms, 0.1 Hz), moderate (1 ms, 0.5 Hz), poor (2 ms, 1 Hz),",
    "                flutter (0.5 ms, 10 Hz), or DELAY_MS,SPREAD_HZ",
    "    -e SPREAD   single-path fading of the transmissions, frequency spread in Hz",
    "                (twice the standard deviation of the Doppler spectrum)",
    "    -k KDB      -e path Rician: steady over scattered power, dB (default",
    "                Rayleigh)",
    "    -x RATE[,LO,HI]",
    "                static crashes: RATE bursts a second at random times, 1 to 20 ms",
    "                long, LO to HI dB above the noise (default 20,30), from -S",
    "    -p PPM      the recorder's sample clock runs PPM fast (negative: slow), so",
    "                transmissions come out later, longer and lower",
    "",
    "SETTINGS (for the transmissions that follow)",
    "    -f FREQ     carrier at the middle of the transmission, Hz; for -Y tone 0,",
    "                for -P the PI4 nominal carrier, tone 0 lying 117.1875 Hz below",
    "                (default 1500, PI4 800; I/Q: 0)",
    "    -d DRIFT    linear frequency drift, Hz/min (default 0)",
    "    -t START    start of the first chip or symbol, s (default 1)",
    "    -s SNR      level as SNR in dB in 2500 Hz over the noise, as the decoders",
    "                report it (default 10); keyed carriers: the power averaged",
    "                over the frame, that is carrier-on power x ON chips / chips",
    "    -C          keyed carriers: -s is the carrier-on power instead",
    "    -A          -s is the frame average again (the default)",
    "    -a AMPL     level as amplitude instead: A of A cos (audio), of A exp(i phase)",
    "                (I/Q); a later -s returns to SNR",
    "    -j PHASE    initial phase, rad (default 0)",
    "    -c CHIP     chip length of -K, s (default 0.128)",
    "    -m MODE     OPERA sub-mode of -O: 05, 1, 2, 4, 8, 16 or 32, optionally",
    "                with the prefix Op; chip 0.256 x MODE s (default 05)",
    "    -y SYMBOL   symbol length of -Y, s (default 1/6)",
    "    -w SPACING  tone spacing of -Y, Hz (default 234.375)",
    "    -N COUNT    each transmission is sent COUNT times (default 1)",
    "    -E PERIOD   ... starting PERIOD s apart (default 60, one beacon cycle)",
    "    -W WPM      Morse speed of -M, words a minute (dot 1.2 / WPM s; default 20)",
    "    -T EDGE     keying edge of -M, ms: a raised-cosine rise and fall centred on",
    "                each keying instant (default 5; 0 = sharp keying, key clicks)",
    "",
    "TRANSMISSIONS",
    "    -K CHIPS    on-off keyed carrier of the chip pattern CHIPS (text of 0 and 1,",
    "                1 = carrier ON), rectangular chips of -c, continuous phase",
    "    -Y TONES    4-FSK of the tone sequence TONES (digits 0 to 3), symbols of -y,",
    "                tone k at FREQ + k x SPACING, continuous phase",
    "    -O CALL     OPERA frame of the callsign CALL (239 chips of 0.256 x MODE s)",
    "    -Q CALL     QUILL-S frame of the callsign (239 chips of 0.128 s)",
    "    -Q CALL,LOCATOR",
    "                QUILL-L frame of callsign and 4- or 6-character locator",
    "                (321 chips of 0.128 s)",
    "    -P MESSAGE  PI4 transmission of up to 8 characters (146 symbols of 1/6 s,",
    "                tones 234.375 Hz apart); quote a message with spaces",
    "    -U KEY      interfering carrier at FREQ from START to the end of the",
    "                recording, -s its carrier-on level, not faded: steady for KEY 0,",
    "                else keyed on and off KEY s at a time",
    "    -M TEXT     Morse station at FREQ sending TEXT (letters, digits, / ? . , =)",
    "                over and over from START to the end of the recording, a word",
    "                gap after each time, -s its key-down level, not faded",
    "",
    "EXAMPLES",
    "    qlgen -s -15 -O DL1ABC op.wav",
    "        OPERA Op05 frame of DL1ABC at 1500 Hz, 1 s into 60 s of noise",
    "    qlgen -m 2 -l 600 -f 1480 -d 6 -s -20 -O G4XYZ -f 1520 -t 200 -O F5ABC two.wav",
    "        two Op2 frames in one 10-minute recording",
    "    qlgen -i -r 96000 -R -F -f -12000 -s -5 -O K1ABC iq.wav",
    "        RF64 float I/Q capture with the frame 12 kHz below the centre",
    "    qlgen -s -10 -Q PA3XYZ -t 40 -f 1550 -Q PA3XYZ,JO22AB quill.wav",
    "        a QUILL-S and a QUILL-L frame, one after the other",
    "    qlgen -N 2 -s 0 -P OZ2ABC pi4.wav",
    "        two PI4 transmissions one minute apart at 800 Hz",
    "    qlgen -n 0.1 -l 30 noise.wav",
    "        noise only",
    "    qlgen -x 3 -s -15 -O DL1ABC -s 5 -f 1560 -t 0 -U 0 -G moderate band.wav",
    "        a faded OPERA frame among three crashes a second, a carrier 60 Hz above",
    "    qlgen -s -20 -O DL1ABC -f 1515 -s -14 -O G4XYZ pair.wav",
    "        two OPERA frames 15 Hz apart, the second 6 dB stronger",
    "    qlgen -s -20 -O DL1ABC -s 0 -f 1540 -t 0 -W 25 -T 0 -M \"CQ TEST DE K1ABC\" cw.wav",
    "        an OPERA frame with a Morse station 20 dB above it, sharply keyed",
    "",
    "EXIT STATUS",
    "    0 the file was written; 1 it could not be written; 2 command-line error",
    "    (also a chip pattern, tone sequence or callsign that cannot be sent).",
};

void print_help(FILE *f) {
    for (const char *line : HELP) std::fprintf(f, "%s\n", line);
}

// Transmission settings as they stand at one point of the command line. main keeps a single
// instance that options alter in place, and apply copies it into each transmission, so a later
// option cannot reach back to a transmission already given.
struct settings {
    double freq_hz = 0.0;
    // Tells an explicit -f 0 from no -f at all, where the carrier depends on the kind of
    // transmission and on -i.
    bool freq_given = false;
    double drift_hz_min = 0.0;
    double start_s = 1.0;
    double snr_db = 10.0;
    double amplitude = 0.0;
    // Selects which of snr_db and amplitude counts; the last of -s and -a on the command line sets
    // it.
    bool use_amplitude = false;
    bool carrier_on_snr = false;
    double phase = 0.0;
    double chip_s = 0.128;
    double opera_mode = 0.5;
    double sym_s = 1.0 / 6.0;
    double spacing_hz = PI4_TONE_SPACING_HZ;
    long repeat = 1;
    double period_s = 60.0;
    double wpm = 20.0;
    double edge_ms = 5.0;
};

// One transmission: a chip pattern (keyed carrier) or a tone sequence (FSK), with the settings
// in force where it was given.
struct transmission {
    const char *kind;
    std::string text;
    bool fsk;
    std::vector<unsigned char> units;
    // Length of one unit in seconds: a chip, a symbol or a Morse dot. For -U it is the ON and OFF
    // time, with 0 meaning a steady carrier.
    double unit_s;
    double spacing_hz;
    double default_freq_hz; // audio carrier when -f was not given
    double tone0_offset_hz; // tone 0 relative to the given carrier
    settings set;
    bool interferer;    // -U, -M: to the end of the recording, not faded; -U keyed at unit_s
    bool morse = false; // -M: units are dot lengths
};

// Makers of the transmission kinds: fill `units` and the timing from the argument; 0 or -1
// after a message.
using make_fn = int (*)(const char *arg, transmission *t);

// The chip length comes from the copied settings, so -c must stand before -K to have an effect on
// it. An empty pattern is refused because it would have no duration and no ON chip.
int make_chips(const char *arg, transmission *t) {
    for (const char *p = arg; *p; p++) {
        if (*p != '0' && *p != '1') {
            std::fprintf(stderr, "qlgen: -K expects chips of 0 and 1, got '%s'\n", arg);
            return -1;
        }
        t->units.push_back((unsigned char)(*p - '0'));
    }
    if (t->units.empty()) {
        std::fprintf(stderr, "qlgen: -K needs at least one chip\n");
        return -1;
    }
    t->unit_s = t->set.chip_s;
    return 0;
}

int make_tones(const char *arg, transmission *t) {
    for (const char *p = arg; *p; p++) {
        if (*p < '0' || *p > '3') {
            std::fprintf(stderr, "qlgen: -Y expects tones 0 to 3, got '%s'\n", arg);
            return -1;
        }
        t->units.push_back((unsigned char)(*p - '0'));
    }
    if (t->units.empty()) {
        std::fprintf(stderr, "qlgen: -Y needs at least one tone\n");
        return -1;
    }
    // Marks the units as tone numbers, which sends them to qlmod_fsk4 and exempts the level from
    // the ON-chip correction in amplitude_of.
    t->fsk = true;
    t->unit_s = t->set.sym_s;
    t->spacing_hz = t->set.spacing_hz;
    return 0;
}

int make_opera(const char *arg, transmission *t) {
    t->units.resize(QLC_CHIPS);
    if (qlc_encode(arg, t->units.data(), nullptr) != 0) {
        std::fprintf(stderr, "qlgen: '%s' is not a callsign OPERA can carry\n", arg);
        return -1;
    }
    t->unit_s = ql_chip_s(t->set.opera_mode);
    return 0;
}

// CALL gives a QUILL-S frame, CALL,LOCATOR a QUILL-L frame.
int make_quill(const char *arg, transmission *t) {
    std::string call = arg, locator;
    // Split at the first comma: "PA3XYZ,JO22AB" gives a callsign and a locator and so kind 1.
    // Without a comma, or with nothing behind it, the locator is empty and the frame is kind 0.
    size_t comma = call.find(',');
    if (comma != std::string::npos) {
        locator = call.substr(comma + 1);
        call.resize(comma);
    }
    const int kind = locator.empty() ? 0 : 1;
    t->kind = kind ? "QUILL-L" : "QUILL-S";
    // The help text's 239 and 321 chips correspond to ql_ncoded values of 119 and 160. The vector
    // must have this length before ql_encode fills it.
    t->units.resize((size_t)(2 * ql_ncoded(kind) + 1));
    if (ql_encode(kind, call.c_str(), locator.c_str(), t->units.data()) != 0) {
        std::fprintf(stderr, "qlgen: '%s' is not a callsign%s QUILL can carry\n", arg,
                     kind ? " and locator" : "");
        return -1;
    }
    t->unit_s = 0.128;
    return 0;
}

// Symbol length and tone spacing are fixed by the mode, so -y and -w have no effect here.
int make_pi4(const char *arg, transmission *t) {
    t->units.resize(146);
    pi4_make_symbols(arg, t->units.data());
    t->fsk = true;
    t->unit_s = 1.0 / 6.0;
    t->spacing_hz = PI4_TONE_SPACING_HZ;
    // The default carrier and the offset combine in add_transmission: 800 - 117.1875 puts tone 0
    // at 682.8125 Hz unless -f or -i says otherwise.
    t->default_freq_hz = 800.0;
    t->tone0_offset_hz = -PI4_TONE0_BELOW_CARRIER_HZ;
    return 0;
}

int make_interferer(const char *arg, transmission *t) {
    char *end;
    errno = 0;
    double key = std::strtod(arg, &end);
    // end == arg catches a value with no number, *end anything left behind one, and the negated
    // comparison NaN as well as negative times.
    if (end == arg || *end || errno == ERANGE || !(key >= 0.0) || !std::isfinite(key)) {
        std::fprintf(stderr, "qlgen: -U expects a keying time of 0 or more seconds, got '%s'\n",
                     arg);
        return -1;
    }
    // units stays empty for this kind, since qlchan_add_carrier makes its own chips from the
    // keying time; duration_s is therefore 0.
    t->interferer = true;
    t->unit_s = key;
    return 0;
}

int make_morse(const char *arg, transmission *t) {
    if (qlchan_morse_units(arg, &t->units) != 0) {
        std::fprintf(stderr, "qlgen: -M expects letters, digits and / ? . , = to send, got '%s'\n",
                     arg);
        return -1;
    }
    // Both flags are set: interferer puts the station in the unfaded pass, and morse, which
    // add_transmission tests first, picks the Morse keyer.
    t->interferer = true;
    t->morse = true;
    t->unit_s = qlchan_dot_s(t->set.wpm);
    return 0;
}

// Ties an option letter to its maker. A new row is enough for both apply and takes_value to accept
// the letter, provided the switch in apply does not already use it, since the switch is tried
// first.
struct tx_kind {
    char letter;
    const char *name;
    make_fn make;
};

const tx_kind KINDS[] = {
    {'K', "OOK", make_chips},   {'Y', "4-FSK", make_tones}, {'O', "OPERA", make_opera},
    {'Q', "QUILL", make_quill}, {'P', "PI4", make_pi4},     {'U', "carrier", make_interferer},
    {'M', "Morse", make_morse},
};

int bad_value(const char *prog, char letter, const char *value) {
    std::fprintf(stderr, "%s: invalid value '%s' for -%c\n", prog, value, letter);
    return -1;
}

// Options that hold for the whole file. Their place among the transmissions does not matter, and
// of a repeated option the last one counts.
struct recording {
    // 0 stands for no -r; main fills in the default after the last option, because -i changes it
    // and may come late.
    int rate = 0;
    int bits = 16;
    bool bits_given = false;
    int channels = 1;
    bool iq = false, is_float = false, rf64 = false, verbose = false;
    // Negative means no -l was given, and generate works the length out from the transmissions.
    double length_s = -1.0;
    double sigma = 0.05;
    uint64_t seed = 1;
    const char *path = nullptr;
    // No paths, so no fading, until -G or -e. Both paths start as Rayleigh, so -e without -k gives
    // plain Rayleigh fading.
    qlchan_fading fading{0, {{0.0, 0.0, -INFINITY}, {0.0, 0.0, -INFINITY}}};
    qlchan_crashes crashes{};
    double ppm = 0.0;
};

// -G: a named condition or DELAY_MS,SPREAD_HZ.
int parse_fading(const char *prog, const char *value, qlchan_fading *f) {
    // Names are tried first; a failed lookup leaves *f alone. The %c then catches trailing text:
    // "1.5,0.8" converts 2 items and is accepted, "1.5,0.8x" converts 3 and is refused.
    if (qlchan_condition(value, f) == 0) return 0;
    double delay_ms, spread;
    char tail;
    if (std::sscanf(value, "%lf,%lf%c", &delay_ms, &spread, &tail) != 2 || !(delay_ms >= 0.0) ||
        !(spread >= 0.0) || !std::isfinite(delay_ms) || !std::isfinite(spread))
        return bad_value(prog, 'G', value);
    f->npaths = 2;
    f->path[0] = {0.0, spread, -INFINITY};
    f->path[1] = {delay_ms / 1000.0, spread, -INFINITY};
    return 0;
}

// -x: RATE or RATE,LO,HI.
int parse_crashes(const char *prog, const char *value, qlchan_crashes *c) {
    // sscanf leaves lo and hi at these levels when only the rate is given; a count of 2, a low
    // level with no high one, is refused.
    double per_s, lo = 20.0, hi = 30.0;
    char tail;
    int n = std::sscanf(value, "%lf,%lf,%lf%c", &per_s, &lo, &hi, &tail);
    if ((n != 1 && n != 3) || !(per_s > 0.0) || !(per_s <= 1000.0) || !(lo <= hi) ||
        !std::isfinite(lo) || !std::isfinite(hi))
        return bad_value(prog, 'x', value);
    *c = qlchan_default_crashes(per_s);
    c->min_db = lo;
    c->max_db = hi;
    return 0;
}

int parse_double(const char *prog, char letter, const char *value, double *out) {
    char *end;
    errno = 0;
    double v = std::strtod(value, &end);
    // *out is written only after these tests pass: some digits read, nothing left over, in range
    // for a double, and neither infinity nor NaN, which strtod accepts as words.
    if (end == value || *end || errno == ERANGE || !std::isfinite(v))
        return bad_value(prog, letter, value);
    *out = v;
    return 0;
}

int parse_long(const char *prog, char letter, const char *value, long lo, long hi, long *out) {
    char *end;
    errno = 0;
    long v = std::strtol(value, &end, 10);
    if (end == value || *end || errno == ERANGE || v < lo || v > hi)
        return bad_value(prog, letter, value);
    *out = v;
    return 0;
}

int parse_mode(const char *prog, const char *value, double *mode) {
    const char *p = value;
    // p[1] is looked at only when p[0] matched, so a value of no or one character is not read past
    // its end.
    if ((p[0] == 'O' || p[0] == 'o') && (p[1] == 'P' || p[1] == 'p')) p += 2;
    if (std::strcmp(p, "05") == 0 || std::strcmp(p, "0.5") == 0) {
        *mode = 0.5;
        return 0;
    }
    // Comparing as text refuses numbers that are no sub-mode and other spellings such as 02; "Op8"
    // is compared as "8" and gives 8.0.
    const char *modes[] = {"1", "2", "4", "8", "16", "32"};
    for (const char *m : modes) {
        if (std::strcmp(p, m) == 0) {
            *mode = std::atof(m);
            return 0;
        }
    }
    std::fprintf(stderr, "%s: unknown OPERA mode '%s' (05, 1, 2, 4, 8, 16, 32)\n", prog, value);
    return -1;
}

int parse_positive(const char *prog, char letter, const char *value, double *out) {
    double v;
    if (parse_double(prog, letter, value, &v) != 0) return -1;
    if (!(v > 0.0)) return bad_value(prog, letter, value);
    *out = v;
    return 0;
}

// Applies one option with its value; 0, -1 on error, 1 after -h.
int apply(const char *prog, char letter, const char *value, recording *rec, settings *set,
          std::vector<transmission> *txs) {
    double d;
    long l;
    switch (letter) {
    case 'r':
        if (parse_long(prog, letter, value, 1, 2147483647, &l) != 0) return -1;
        rec->rate = (int)l;
        return 0;
    case 'b':
        if (parse_long(prog, letter, value, 8, 32, &l) != 0 || l % 8 != 0)
            return bad_value(prog, letter, value);
        rec->bits = (int)l;
        rec->bits_given = true;
        return 0;
    case '2':
        rec->channels = 2;
        return 0;
    case 'i':
        rec->iq = true;
        return 0;
    case 'F':
        rec->is_float = true;
        return 0;
    case 'R':
        rec->rf64 = true;
        return 0;
    case 'v':
        rec->verbose = true;
        return 0;
    case 'h':
        print_help(stdout);
        return 1;
    case 'l':
        return parse_positive(prog, letter, value, &rec->length_s);
    case 'n':
        if (parse_double(prog, letter, value, &d) != 0) return -1;
        if (d < 0.0) return bad_value(prog, letter, value);
        rec->sigma = d;
        return 0;
    case 'S': {
        char *end;
        errno = 0;
        // Base 0 reads 0x10 as 16 and 010 as 8. strtoull would wrap a negative number round to a
        // large one instead of failing, so a leading minus is refused separately.
        unsigned long long s = std::strtoull(value, &end, 0);
        if (end == value || *end || errno == ERANGE || value[0] == '-')
            return bad_value(prog, letter, value);
        rec->seed = s;
        return 0;
    }
    case 'f':
        if (parse_double(prog, letter, value, &set->freq_hz) != 0) return -1;
        set->freq_given = true;
        return 0;
    case 'd':
        return parse_double(prog, letter, value, &set->drift_hz_min);
    case 't':
        return parse_double(prog, letter, value, &set->start_s);
    case 's':
        if (parse_double(prog, letter, value, &set->snr_db) != 0) return -1;
        set->use_amplitude = false;
        return 0;
    case 'a':
        if (parse_double(prog, letter, value, &set->amplitude) != 0) return -1;
        set->use_amplitude = true;
        return 0;
    case 'C':
        set->carrier_on_snr = true;
        return 0;
    case 'A':
        set->carrier_on_snr = false;
        return 0;
    case 'j':
        return parse_double(prog, letter, value, &set->phase);
    case 'c':
        return parse_positive(prog, letter, value, &set->chip_s);
    case 'm':
        return parse_mode(prog, value, &set->opera_mode);
    case 'y':
        return parse_positive(prog, letter, value, &set->sym_s);
    case 'w':
        return parse_double(prog, letter, value, &set->spacing_hz);
    case 'N':
        return parse_long(prog, letter, value, 1, 100000, &set->repeat);
    case 'E':
        return parse_positive(prog, letter, value, &set->period_s);
    case 'W':
        if (parse_positive(prog, letter, value, &set->wpm) != 0) return -1;
        if (!(set->wpm <= 1000.0)) return bad_value(prog, letter, value);
        return 0;
    case 'T':
        if (parse_double(prog, letter, value, &set->edge_ms) != 0) return -1;
        if (!(set->edge_ms >= 0.0) || !(set->edge_ms <= 1000.0))
            return bad_value(prog, letter, value);
        return 0;
    case 'G':
        return parse_fading(prog, value, &rec->fading);
    case 'e':
        if (parse_double(prog, letter, value, &d) != 0) return -1;
        if (d < 0.0) return bad_value(prog, letter, value);
        // Only the path count and the spread are touched, so -k works before or after -e. -G
        // rewrites both paths whole and so undoes an earlier -k.
        rec->fading.npaths = 1;
        rec->fading.path[0].spread_hz = d;
        return 0;
    case 'k':
        return parse_double(prog, letter, value, &rec->fading.path[0].rician_db);
    case 'x':
        return parse_crashes(prog, value, &rec->crashes);
    case 'p':
        if (parse_double(prog, letter, value, &rec->ppm) != 0) return -1;
        // Keeps the clock factor 1 + ppm x 1e-6 between 0.9 and 1.1, so the divisions in
        // qlchan_rate_error stay far from zero.
        if (!(std::fabs(rec->ppm) < 1e5)) return bad_value(prog, letter, value);
        return 0;
    }
    for (const tx_kind &k : KINDS) {
        if (k.letter != letter) continue;
        // Starts from a keyed carrier at 1500 Hz with no tone offset and a copy of the current
        // settings; the maker overrides what differs. A failed maker leaves txs as it was.
        transmission t{k.name, value, false, {}, 0.0, 0.0, 1500.0, 0.0, *set, false};
        if (k.make(value, &t) != 0) return -1;
        txs->push_back(std::move(t));
        return 0;
    }
    // Kept apart from -1 because nothing has been printed yet: main then reports the unknown
    // option itself.
    return -2;
}

bool takes_value(char letter) {
    // Must name every value-taking letter of the switch in apply; one left out would arrive there
    // with a null value. letter is not the null character here, which strchr would find at the end
    // of the string: main treats a lone - as a file name.
    if (std::strchr("rblnSfdtsajcmywNEGekxpWT", letter)) return true;
    for (const tx_kind &k : KINDS)
        if (k.letter == letter) return true;
    return false;
}

// For Morse this is one pass of the text, although the station repeats it to the end of the
// recording.
double duration_s(const transmission &t) {
    return t.unit_s * (double)t.units.size();
}

// Carrier-on amplitude of one transmission at the recording's rate and noise.
double amplitude_of(const transmission &t, const recording &rec) {
    if (t.set.use_amplitude) return t.set.amplitude;
    double a = qlmod_amplitude_for_snr(t.set.snr_db, rec.sigma, rec.rate, rec.iq);
    // These are taken at their carrier-on level: FSK has no OFF time, and an interferer's -s is
    // defined as the key-down level.
    if (t.fsk || t.interferer || t.set.carrier_on_snr) return a;
    size_t on = 0;
    for (unsigned char c : t.units) on += c != 0;
    // Raises the ON level until the frame average meets the SNR: with 1 of 4 chips ON the
    // amplitude doubles, for four times the power. A pattern with no ON chip gives 0 rather than a
    // division by zero.
    return on ? a * std::sqrt((double)t.units.size() / (double)on) : 0.0;
}

// Random streams drawn from the noise seed besides the noise itself.
constexpr int QLGEN_FADING_STREAM = 0, QLGEN_CRASH_STREAM = 1;

// Adds repetition r of one transmission, through the recorder's clock error.
void add_transmission(const transmission &t, const recording &rec, long r, double *x, double *q,
                      int count) {
    qlmod_carrier c;
    double carrier = t.set.freq_given ? t.set.freq_hz : rec.iq ? 0.0 : t.default_freq_hz;
    c.freq_hz = carrier + t.tone0_offset_hz;
    c.drift_hz_min = t.set.drift_hz_min;
    c.amplitude = amplitude_of(t, rec);
    c.phase = t.set.phase;
    // With the default start and period, repetitions begin at 1, 61 and 121 s. The offset goes in
    // before the clock error, which thus stretches the interval between repetitions as well.
    c.start_s = t.set.start_s + (double)r * t.set.period_s;
    double unit_s = t.unit_s, spacing_hz = t.spacing_hz;
    // Printed before the rescaling, so the line shows the values asked for rather than those
    // recorded.
    if (rec.verbose)
        std::printf("%s %s: %.3f s, %.3f Hz, drift %.2f Hz/min, %zu x %.6g s, amplitude %.6g\n",
                    t.kind, t.text.c_str(), c.start_s, carrier, c.drift_hz_min, t.units.size(),
                    t.unit_s, c.amplitude);
    // unit_s and spacing_hz are local copies, so the next repetition starts again from the
    // unscaled values in t.
    if (rec.ppm != 0.0) qlchan_rate_error(rec.ppm, &c, &unit_s, &spacing_hz);
    const int n = (int)t.units.size();
    // morse has to be tested before interferer, because a Morse station sets both.
    if (t.morse)
        qlchan_add_morse(x, q, count, rec.rate, &c, t.units.data(), n, unit_s,
                         t.set.edge_ms / 1000.0);
    else if (t.interferer)
        qlchan_add_carrier(x, q, count, rec.rate, &c, unit_s);
    else if (t.fsk)
        qlmod_fsk4(x, q, count, rec.rate, &c, t.units.data(), n, unit_s, spacing_hz);
    else
        qlmod_ook(x, q, count, rec.rate, &c, t.units.data(), n, unit_s);
}

// Builds the whole recording in memory and writes it at the end. The order is fixed by what each
// stage may act on: frames, fading, interferers, noise, crashes; fading placed later would also
// act on the interferers and the noise floor.
int generate(const recording &rec, const std::vector<transmission> &txs) {
    double length = rec.length_s;
    if (length < 0.0) {
        length = 60.0;
        // The default length grows to hold the last repetition and 1 s more: two PI4 messages from
        // 1 s, 60 s apart, end at 1 + 60 + 24.33 + 1 = 86.33 and give 87 s.
        for (const transmission &t : txs) {
            double end =
                t.set.start_s + (double)(t.set.repeat - 1) * t.set.period_s + duration_s(t) + 1.0;
            if (end > length) length = std::ceil(end);
        }
    }
    double frames = std::floor(length * rec.rate + 0.5);
    // Checked as a double before the cast to int, which is undefined outside its range; the
    // negated form also refuses NaN.
    if (!(frames >= 1.0 && frames <= 2147483647.0)) {
        std::fprintf(stderr, "qlgen: %.1f s at %d Hz is not 1 to 2147483647 samples\n", length,
                     rec.rate);
        return -1;
    }
    const int count = (int)frames;
    std::vector<double> x((size_t)count, 0.0), q(rec.iq ? (size_t)count : 0, 0.0);
    double *qp = rec.iq ? q.data() : nullptr;
    // Fading acts on the complex signal: audio keeps its quadrature part aside meanwhile.
    std::vector<double> quadrature(rec.fading.npaths && !rec.iq ? (size_t)count : 0, 0.0);
    // Where the transmissions' quadrature goes: into the file buffer for I/Q, into the scratch
    // buffer for faded audio, or nowhere. qlchan_fade refuses a null q, so faded audio needs the
    // scratch.
    double *tq = quadrature.empty() ? qp : quadrature.data();
    for (int pass = 0; pass < 2; pass++) {
        const bool interferers = pass == 1; // after the fading, which they do not see
        // Runs once, at the start of the second pass, when the buffers hold the frames and nothing
        // else.
        if (interferers && rec.fading.npaths &&
            qlchan_fade(x.data(), tq, count, rec.rate, &rec.fading,
                        qlchan_seed(rec.seed, QLGEN_FADING_STREAM)) != 0) {
            std::fprintf(stderr, "qlgen: out of memory for the fading\n");
            return -1;
        }
        for (const transmission &t : txs) {
            if (t.interferer != interferers) continue;
            for (long r = 0; r < t.set.repeat; r++)
                add_transmission(t, rec, r, x.data(), interferers ? qp : tq, count);
        }
    }
    // Uses the seed itself, while fading and crashes use seeds derived from it, so switching those
    // on leaves the noise samples unchanged.
    if (rec.sigma > 0.0) qlmod_noise(x.data(), qp, count, rec.sigma, rec.seed);
    if (rec.crashes.per_s > 0.0) {
        int bursts = qlchan_add_crashes(x.data(), qp, count, rec.rate, rec.sigma, &rec.crashes,
                                        qlchan_seed(rec.seed, QLGEN_CRASH_STREAM));
        if (rec.verbose) std::printf("crashes: %d bursts\n", bursts);
    }
    if (!rec.is_float) {
        size_t clipped = 0;
        for (int n = 0; n < count; n++) {
            clipped += std::fabs(x[(size_t)n]) > 1.0;
            if (qp) clipped += std::fabs(q[(size_t)n]) > 1.0;
        }
        if (clipped)
            std::fprintf(stderr, "qlgen: warning - %zu samples clipped at full scale\n", clipped);
    }
    // -F overrides the sample size and -i the channel count, so an I/Q file has two channels with
    // or without -2.
    qlwav_format fmt = {rec.rate, rec.is_float ? 32 : rec.bits, rec.iq ? 2 : rec.channels,
                        rec.is_float, rec.rf64};
    if (qlwav_write(rec.path, &fmt, x.data(), qp, count) != 0) {
        std::fprintf(stderr, "qlgen: cannot write '%s'\n", rec.path);
        return -1;
    }
    return 0;
}

} // namespace

// Works in two steps: the loop gathers options and transmissions in order, and the checks after it
// compare settings that may have come in any order.
int main(int argc, char **argv) {
    const char *prog = argv[0];
    recording rec;
    settings set;
    std::vector<transmission> txs;
    for (int k = 1; k < argc; k++) {
        const char *arg = argv[k];
        if (arg[0] != '-' || arg[1] == '\0') {
            if (rec.path) {
                std::fprintf(stderr, "%s: unexpected extra argument '%s'\n\n", prog, arg);
                print_help(stderr);
                return 2;
            }
            rec.path = arg;
            continue;
        }
        char letter = arg[1];
        const char *value = nullptr;
        if (takes_value(letter)) {
            // The value is the rest of the argument or else the whole next one, even if that
            // starts with a dash: -f1500 and -f -300 both work. ++k then keeps the loop from
            // reading the value again.
            if (arg[2]) {
                value = arg + 2;
            } else if (k + 1 < argc) {
                value = argv[++k];
            } else {
                std::fprintf(stderr, "%s: option -%c requires an argument\n", prog, letter);
                return 2;
            }
        }
        int rc = apply(prog, letter, value, &rec, &set, &txs);
        if (rc == 1) return 0;
        if (rc == -2) {
            std::fprintf(stderr, "%s: unknown option '%s'\n\n", prog, arg);
            print_help(stderr);
            return 2;
        }
        if (rc != 0) return 2;
    }
    if (!rec.path) {
        std::fprintf(stderr, "%s: missing output .wav file\n\n", prog);
        print_help(stderr);
        return 2;
    }
    if (rec.rate == 0) rec.rate = rec.iq ? 48000 : 12000;
    if (rec.is_float && rec.bits_given && rec.bits != 32) {
        std::fprintf(stderr, "%s: -F writes 32-bit samples (-b %d given)\n", prog, rec.bits);
        return 2;
    }
    // An SNR has no reference without noise. Checked per transmission, since each carries its own
    // choice between -s and -a.
    for (const transmission &t : txs) {
        if (!t.set.use_amplitude && rec.sigma == 0.0) {
            std::fprintf(stderr, "%s: -s needs noise (-n above 0); use -a for a clean signal\n",
                         prog);
            return 2;
        }
    }
    if (rec.crashes.per_s > 0.0 && rec.sigma == 0.0) {
        std::fprintf(stderr, "%s: -x sets crashes against the noise, which -n 0 leaves out\n",
                     prog);
        return 2;
    }
    // Command-line errors have returned 2 by now, so 1 means that the recording could not be made
    // or written.
    return generate(rec, txs) == 0 ? 0 : 1;
}

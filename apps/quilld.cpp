// Front end of ondad (OPERA build) and quilld (QUILL build): turns the command line into decode
// parameters, reads one recording block by block through the decode pipeline and prints one
// line per spot.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <sys/types.h>

#include "core/iqread.h"
#include "core/qlbb.h"
#include "core/qlcalllist.h"
#include "core/qlheap.h"
#include "core/qlparallel.h"
#include "core/wavread.h"
#include "pipeline/qlblocks.h"
#include "pipeline/qlpipe.h"

#if defined(QL_BUILD_OPERA)
#include "opera/qlcdeep.h"
static const char PROG[] = "ondad";
static const char FRAME_NAME[] = "OPERA";
#elif defined(QL_BUILD_QUILL)
static const char PROG[] = "quilld";
static const char FRAME_NAME[] = "QUILL";
#else
#error "build with QL_BUILD_OPERA or QL_BUILD_QUILL"
#endif

static const char VERSION[] = "1.0.0";
static const char MAKER[] = "QUILL Console developers 2026";

// MAX_SPOTS counts spots per block, not per run; decode_source multiplies it by the number of
// blocks. TOKEN_KEEP is larger than the 11 characters a QUILL entry can hold, so a word cut to 15
// is still seen as too long and refused instead of passing as a shorter callsign.
enum { MAX_KNOWN = 256, MAX_SPOTS = 64, TOKEN_KEEP = 15 };

#if defined(QL_BUILD_OPERA)
// Static storage, because finish_options hands the decoder a pointer to this table and it has to
// stay valid for the whole decode.
static qlc_known known[MAX_KNOWN];
#else
// Each row holds up to 11 characters and the terminator; add_known_text refuses longer words
// before it writes a row.
static char known[MAX_KNOWN][12];
static char calls[MAX_KNOWN][12];
#endif

// Goes to stdout for -h, where the help is the requested output, and to stderr through
// usage_error, so that a command-line error leaves stdout empty.
static void print_usage(const char *prog, FILE *f) {
    fprintf(f, "%s %s - %s - %s decoder command-line tool (QUILL Console)\n\n", PROG, VERSION,
            MAKER, FRAME_NAME);
    fprintf(f, "Usage: %s [options] file.wav\n\n", prog);
    fputs("Options:\n", f);
#if defined(QL_BUILD_OPERA)
    fputs("  -m MODE    Sub-mode: 05 (=0.5), 1, 2, 4, 8, 16, 32 (default 05).\n"
          "             One chip lasts 0.256 x MODE s, a frame 239 chips\n"
          "             (Op05: 30.6 s, Op1: 61.2 s, Op2: 2.04 min...)\n",
          f);
#else
    fputs("  -p LIST    Frames searched, comma-separated: qls (QUILL short,\n"
          "             callsign), qll (QUILL long, callsign + locator), all\n"
          "             (default: both). OPERA: ondad; PI4: lirad\n",
          f);
#endif
    fputs("  -f FREQ    Expected carrier frequency, Hz (default 1500; with -i,\n"
          "             relative to the I/Q center, default 0)\n"
          "  -t TOL     Half-width of the frequency search, Hz (default 200)\n"
          "  -d [MIN:]MAX  Window for the frame START, s from the file start;\n"
          "             \"-d 59:\" = starting at 59 s or later\n",
          f);
    fprintf(f, "             (default: anywhere - %s is not time-synchronous)\n", FRAME_NAME);
    fputs("  -e [MIN:]MAX  Window for the frame END, s from the file start:\n"
          "             \"-e 42:45\" on a 45 s block = frames that ended in the\n"
          "             last 3 s\n"
          "  -c CALLS   Known callsigns: comma-separated list, or a file (one or\n",
          f);
#if defined(QL_BUILD_OPERA)
    fputs("             more per line, '#' comments). Enables the deep search:\n"
          "             a matched filter for each listed callsign, a few dB more\n"
          "             sensitive than blind decoding. Such spots are marked\n"
          "             with a trailing ' *'\n"
          "  -k         Report only callsigns of the -c list\n"
          "  -N         No deep search (keep -c for -k only)\n"
          "  -F FA      Deep search: accepted false alarms per run (default 1e-4)\n"
          "  -L N       List-decoder depth, frames checked per candidate\n"
          "             (default 32; 1 = most conservative)\n"
          "  -M MARGIN  Minimum lead of a decoded frame over its CRC twins,\n"
          "             in noise units (default 10; 0 disables - see README)\n",
          f);
#else
    fputs("             more per line, '#' comments), for -k\n"
          "  -k         Report only callsigns of the -c list\n"
          "  -G MARGIN  Minimum lead of a frame found by OSD over the next\n"
          "             nearest codeword (default 2; 0 disables - see README)\n",
          f);
#endif
    fputs("  -O LIMIT   Pattern consistency: refuse a blind decode whose OFF\n", f);
    // This piece goes through fprintf, so the percent sign is doubled; the fputs pieces around it
    // would print both characters.
    fprintf(f, "             chips hold another signal (LIMIT + 5 %% of the ON/OFF\n");
    fputs("             contrast, noise units; default 0.6, 0 disables)\n"
          "  -P         Keep callsigns that fail the ITU-structure plausibility\n"
          "             check (dropped by default - see README)\n"
          "  -r DRIFT   Largest frequency drift searched, Hz/min (default: about\n"
          "             +/- 1/T over a frame, e.g. 7.7 Hz/min in Op05)\n"
          "  -w WIDTH   Spread mode: chip energy summed over WIDTH Hz, for signals\n"
          "             smeared in frequency (rain/aircraft scatter at microwave\n"
          "             frequencies). Default 0 = clean carrier\n"
          "  -C         SNR = carrier power while keyed ON (default: average\n",
          f);
#if defined(QL_BUILD_OPERA)
    fputs("             power over the frame, 3 dB lower, as the official OPERA\n"
          "             software reports it)\n",
          f);
#else
    fputs("             power over the frame, about 3 dB lower)\n", f);
#endif
    fputs("  -T HHMMSS  UTC timestamp to display (default: system time)\n"
          "  -i         I/Q mode: file.wav is a stereo I/Q capture (RIFF or RF64,\n"
          "             left=I, right=Q), not SSB audio\n"
          "  -Z SIGMA   Wideband scan (-t above 1000 Hz, e.g. a 100 kHz I/Q\n"
          "             capture with -i -t 50000): pre-detection threshold, robust\n"
          "             sigmas (default 6)\n"
          "  -S N       Wideband scan: at most N frequencies decoded (default 40)\n"
          "  -D         Diagnostic mode: all diagnostics on stderr\n",
          f);
    fprintf(f, "  -v         Prints \"%s %s - %s\" and exits\n", PROG, VERSION, MAKER);
    fputs("  -V         Prints the version number and exits\n"
          "  -h         Prints this help and exits\n\n"
          "Output (stdout): HHMMSS SNR   DT   DF MODE SUB : CALLSIGN [LOCATOR] [*],\n"
          "one line per spot, sorted by DT (start of the frame, s from the start\n",
          f);
#if defined(QL_BUILD_OPERA)
    fputs("of the file). MODE SUB: OPERA 05 (sub-mode OpN). SNR in dB in\n"
          "2500 Hz, average power over the frame (-C: carrier-on power).\n\n"
          "Examples:\n",
          f);
    fprintf(f, "  %s beacon.wav\n", prog);
    fprintf(f, "  %s -c QX1ABC,QY2DEF -f 1500 -t 20 -d 1:3 beacon.wav\n", prog);
#else
    fputs("of the file). MODE SUB: QUILL S (short, callsign) or QUILL L (long,\n"
          "callsign + LOCATOR). SNR in dB in 2500 Hz, average power over the\n"
          "frame (-C: carrier-on power).\n\n"
          "Examples:\n",
          f);
    fprintf(f, "  %s beacon.wav\n", prog);
    fprintf(f, "  %s -p qll beacon.wav\n", prog);
#endif
    fprintf(f, "  %s -i -t 50000 band_100kHz_iq.wav\n", prog);
}

/// 1 when the n characters of a and b agree after lower-case conversion, else 0.
static int ieq(const char *a, const char *b, size_t n) {
    // There is no test for a terminator, so both texts must have at least n readable characters.
    // word_is ensures this by comparing lengths first.
    for (size_t k = 0; k < n; k++) {
        // The casts matter because tolower is undefined for negative values other than EOF, which
        // a plain char above 127 can become.
        if (tolower(static_cast<unsigned char>(a[k])) != tolower(static_cast<unsigned char>(b[k])))
            return 0;
    }
    return 1;
}

/// A word of `len` characters names `table_word` only when it is exactly as long.
static int word_is(const char *word, size_t len, const char *table_word) {
    // The length test comes first for two reasons: "ql" must not match "qls" as a prefix, and ieq
    // must not run past the end of a shorter table word.
    return strlen(table_word) == len && ieq(word, table_word, len);
}

/// Decimal integer as the options take it: no number reads 0, trailing text is ignored, and
/// values outside int saturate at its limits.
static int read_int(const char *s) {
    // strtol itself stops at the limits of long. Where long is wider than int, the two tests below
    // bring the value into range: "99999999999" gives INT_MAX, while "12abc" gives 12.
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

/// Splits a callsign list into tokens and stores them in `known` after *count.
/// 0 at the end of the text; -1 when the table is already full at a token.
static int add_known_text(const char *text, int *count, const char *prog) {
    // The tokenizer reports the whole length of a token here, and the loop advances by that length
    // rather than by the copied one. With a 20-character word, 15 characters are copied and s
    // moves on by 20, so the last five are not taken for another callsign.
    size_t full = 0;
    for (const char *s = text; (s = ql_next_call_token(s, QL_CALL_SEPARATORS, true, &full));
         s += full) {
        const size_t len = std::min<size_t>(full, TOKEN_KEEP);
        char token[TOKEN_KEEP + 1];
        memcpy(token, s, len);
        token[len] = '\0';
        // Tested before the token is checked, so a word beyond the 256th entry refuses the whole
        // list even if it would have been ignored as invalid.
        if (*count >= MAX_KNOWN) {
            fprintf(stderr, "%s: too many known callsigns (max %d)\n", prog, MAX_KNOWN);
            return -1;
        }
#if defined(QL_BUILD_OPERA)
        // The entry is built directly in the first free slot. The count moves only on success, so
        // the slot of a refused callsign is used again by the next one.
        if (qlc_known_init(token, &known[*count]) == 0)
            ++*count;
        else
            fprintf(stderr, "%s: '%s' cannot be encoded in OPERA, ignored\n", prog, token);
#else
        // A row has 12 bytes: 11 characters and the terminator. A longer word is reported and
        // skipped, and the rest of the list is still read.
        if (len > 11) {
            fprintf(stderr, "%s: '%s' is not a callsign, ignored\n", prog, token);
            continue;
        }
        // The loop runs to len inclusive so that the terminator is copied too. Letters are stored
        // in upper case; a callsign listed twice takes two rows.
        for (size_t k = 0; k <= len; k++)
            known[*count][k] = static_cast<char>(toupper(static_cast<unsigned char>(token[k])));
        ++*count;
#endif
    }
    return 0;
}

struct file_closer {
    // unique_ptr calls this for a non-null pointer only, so a failed fopen never reaches fclose.
    void operator()(FILE *f) const { fclose(f); }
};

/// The value of -c: the content of the file of that name when it can be opened, else the value
/// itself. 0, or -1 when the list is refused or the file's content does not fit in memory.
static int add_known_arg(const char *value, int *count, const char *prog) {
    // The file is tried first: if the working directory holds a file called QX1ABC, "-c QX1ABC"
    // reads that file. Either way the entries are appended after *count, so several -c options add
    // up.
    std::unique_ptr<FILE, file_closer> f(fopen(value, "r"));
    if (!f) return add_known_text(value, count, prog);
    // The size comes from seeking to the end. If that fails, end is 0 and the file counts as
    // empty, which later makes -k fail for lack of callsigns.
    off_t end = 0;
    if (fseeko(f.get(), 0, SEEK_END) == 0) end = ftello(f.get());
    if (end < 0) end = 0;
    fseeko(f.get(), 0, SEEK_SET);
    // Some file systems report a directory's end as the largest offset: no buffer can hold it.
    if (static_cast<uint64_t>(end) >= static_cast<uint64_t>(PTRDIFF_MAX)) return -1;
    size_t size = static_cast<size_t>(end);
    ql_array<char> text = ql_alloc<char>(size + 1);
    if (!text) return -1;
    size_t got = fread(text.get(), 1, size, f.get());
    // The terminator goes after the bytes actually read, since fread can return fewer than size,
    // for example when the file shrinks in between or in text mode on some systems.
    text[got] = '\0';
    f.reset();
    return add_known_text(text.get(), count, prog);
}

/// Sub-mode from a -m value ("Op" prefix optional). 0, or -1 after the unknown-mode message.
static int parse_mode(const char *value, double *mode, const char *prog) {
    const char *rest = value;
    // The second character is looked at only when the first is an O, so an empty value is not read
    // past its terminator. "Op16" and "op16" both leave "16".
    if ((rest[0] == 'O' || rest[0] == 'o') && (rest[1] == 'P' || rest[1] == 'p')) rest += 2;
    // Compared as text because strtod would read "05" as 5, which is no sub-mode.
    if (strcmp(rest, "05") == 0 || strcmp(rest, "0.5") == 0) {
        *mode = 0.5;
        return 0;
    }
#if defined(QL_BUILD_OPERA)
    static const double MODES[] = {1, 2, 4, 8, 16, 32};
    double m = strtod(rest, nullptr);
    for (double allowed : MODES) {
        // Exact comparison is sound here, as these small whole numbers have exact double values. A
        // value such as 3 or a word that reads as 0 matches nothing and falls through to the
        // message.
        if (m == allowed) {
            *mode = m;
            return 0;
        }
    }
    fprintf(stderr, "%s: unknown mode '%s' (05, 1, 2, 4, 8, 16, 32)\n", prog, value);
#else
    fprintf(stderr, "%s: unknown mode '%s' (QUILL: 05 only)\n", prog, value);
#endif
    return -1;
}

/// "[MIN:]MAX" of -d and -e; "MIN:" leaves the window open above (MAX = -1).
static void parse_window(const char *value, double *lo, double *hi) {
    // Without a colon only the upper limit is written, and *lo keeps what it had. strtod stops at
    // the colon by itself: "42:45" gives 42 and 45, "59:" gives 59 and -1, and ":3" gives 0 and 3.
    const char *colon = strchr(value, ':');
    if (!colon) {
        *hi = strtod(value, nullptr);
        return;
    }
    *lo = strtod(value, nullptr);
    *hi = colon[1] ? strtod(colon + 1, nullptr) : -1.0;
}

// One word may stand for several frames, so bits is a mask. It must not be 0, because
// parse_protocols takes 0 to mean that no word matched.
struct proto_word {
    const char *word;
    int32_t bits;
};

#if defined(QL_BUILD_OPERA)
static const proto_word PROTO_WORDS[] = {
    {"classic", QL_PROTO_OPERA}, {"all", QL_PROTO_OPERA}, {"OPERA", QL_PROTO_OPERA}};
#else
static const proto_word PROTO_WORDS[] = {{"qls", QL_PROTO_QUILL_S},
                                         {"qll", QL_PROTO_QUILL_L},
                                         {"all", QL_PROTO_QUILL_S | QL_PROTO_QUILL_L},
                                         {"quill", QL_PROTO_QUILL_S | QL_PROTO_QUILL_L}};
#endif

/// Protocol mask from a comma-separated list of frame words. 0, or -1 after a message.
static int parse_protocols(const char *value, int32_t *mask, const char *prog) {
    *mask = 0;
    // Each pass takes the text up to the next comma. Empty items are skipped and repeated words
    // change nothing: "qls,,qll" runs three passes, the second with len 0, and sets both bits.
    for (const char *s = value; *s;) {
        size_t len = strcspn(s, ",");
        if (len > 0) {
            int32_t bits = 0;
            for (const proto_word &w : PROTO_WORDS) {
                if (word_is(s, len, w.word)) {
                    bits = w.bits;
                    break;
                }
            }
            // The message prints the word with an explicit length, because it is a slice of the
            // list and is not terminated at the comma.
            if (bits == 0) {
#if defined(QL_BUILD_OPERA)
                fprintf(stderr,
                        "%s: '%.*s': ondad decodes the OPERA frame only (QUILL: quilld, PI4: "
                        "lirad)\n",
                        prog, static_cast<int>(len), s);
#else
                fprintf(stderr,
                        "%s: unknown frame '%.*s' (qls, qll, quill, all; OPERA: ondad, PI4: "
                        "lirad)\n",
                        prog, static_cast<int>(len), s);
#endif
                return -1;
            }
            *mask |= bits;
        }
        s += len;
        if (*s == ',') s++;
    }
    // Reached with a value that holds no word at all, such as "" or ",". Without this test the
    // decoder would be given an empty mask.
    if (*mask == 0) {
        fprintf(stderr, "%s: -p: no protocol\n", prog);
        return -1;
    }
    return 0;
}

static void print_spot(const ql_spot *s, const char *stamp, const char *submode, int iq_mode) {
    // These defaults are overridden by protocol: OPERA keeps the numeric sub-mode passed in, while
    // the two QUILL frames replace it with their own letter.
    const char *mode_col = "QUILL";
    const char *sub = submode;
    if (s->protocol == QL_PROTO_OPERA)
        mode_col = "OPERA";
    else if (s->protocol == QL_PROTO_QUILL_S)
        sub = "S";
    else if (s->protocol == QL_PROTO_QUILL_L)
        sub = "L";
    // The separator depends on the locator, so a spot without one has no stray blank before the
    // deep-search mark.
    const char *sep = s->locator[0] ? " " : "";
    const char *mark = s->deep ? " *" : "";
    // In I/Q mode the frequency is an offset from the centre and can be negative or large, hence
    // the sign and the wider column: -12345.6 fills its eight places exactly.
    if (iq_mode)
        printf("%s %3.0f %5.1f %+8.1f %s %s : %s%s%s%s\n", stamp, s->snr, s->dt, s->freq, mode_col,
               sub, s->call, sep, s->locator, mark);
    else
        printf("%s %3.0f %4.1f %4.0f %s %s : %s%s%s%s\n", stamp, s->snr, s->dt, s->freq, mode_col,
               sub, s->call, sep, s->locator, mark);
}

/// Requested output must reach standard output: 0, or -1 after the write-error message.
static int flush_output() {
    // Output to a file or pipe is buffered, so a full disk may show up only at the flush. ferror
    // also catches a failure in an earlier printf when the last flush itself succeeds.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: write error\n", PROG);
        return -1;
    }
    return 0;
}

// Status 2 stands for a command-line error. Status 1 is used for a failed read, write or decode
// and for a run without spots.
static int usage_error(const char *prog) {
    print_usage(prog, stderr);
    return 2;
}

/// What the command line sets beside the decoder parameters.
struct run_options {
    // Has no defaults of its own: main fills it with ql_params_default before the options are
    // read, so that each option overrides a default and not the reverse.
    ql_params p;
    const char *path = nullptr;
    int iq_mode = 0;
    // Records that -f was given, since the value alone cannot tell an explicit 1500 from the
    // default when finish_options picks the I/Q carrier.
    int freq_given = 0;
    double scan_threshold = 6.0;
    int scan_limit = 40;
    // Six digits and the terminator. An empty first character means that -T was not used.
    char stamp[7] = "";
    int known_count = 0;
};

/// Value of the option at argv[*a]: the rest of the argument or the next one; null after the
/// missing-argument message.
static const char *option_value(int argc, char **argv, int *a, const char *prog) {
    const char *arg = argv[*a];
    // "-f1500" yields the text after the letter. "-f 1500" takes the next argument and advances
    // *a, so the caller's loop does not see it as a file name. The next argument is taken even if
    // it starts with a dash, which lets "-f -2000" give a negative I/Q offset.
    if (arg[2]) return arg + 2;
    if (*a + 1 < argc) return argv[++*a];
    fprintf(stderr, "%s: option -%c requires an argument\n", prog, arg[1]);
    return nullptr;
}

/// Reads the command line into o. -1 to go on; otherwise the exit status (help and version
/// printed, or a command-line error reported).
static int scan_arguments(int argc, char **argv, const char *prog, run_options *o) {
    ql_params &p = o->p;
    if (argc < 2) {
        fprintf(stderr, "%s: missing .wav file\n\n", prog);
        return usage_error(prog);
    }
    for (int a = 1; a < argc; a++) {
        const char *arg = argv[a];
        // A lone "-" is treated as a file name. This also keeps the terminator from becoming the
        // option letter, which strchr below would find at the end of its string.
        if (arg[0] != '-' || arg[1] == '\0') {
            if (o->path) {
                fprintf(stderr, "%s: unexpected extra argument '%s'\n\n", prog, arg);
                return usage_error(prog);
            }
            o->path = arg;
            continue;
        }
        const char letter = arg[1];
        const char *value = nullptr;
        // An option that takes a value must have its letter in this string, or its case below
        // receives a null value. Letters of both builds are listed, so "-G 2" in the OPERA build
        // first takes its value and then ends as an unknown option.
        if (strchr("mftdecFLMGOrTwZSp", letter) && !(value = option_value(argc, argv, &a, prog)))
            return 2;
        switch (letter) {
        case 'm':
            if (parse_mode(value, &p.mode, prog) != 0) return 2;
            break;
        case 'f':
            p.freq_hz = strtod(value, nullptr);
            o->freq_given = 1;
            break;
        case 't':
            p.tol_hz = strtod(value, nullptr);
            break;
        case 'd':
            parse_window(value, &p.start_min, &p.start_max);
            break;
        case 'e':
            parse_window(value, &p.end_min, &p.end_max);
            break;
        case 'c':
            if (add_known_arg(value, &o->known_count, prog) != 0) return 2;
            break;
        case 'k':
            p.known_only = 1;
            break;
#if defined(QL_BUILD_OPERA)
        case 'N':
            p.deep = 0;
            break;
        case 'F':
            p.false_alarms = strtod(value, nullptr);
            break;
        case 'L':
            p.list_depth = read_int(value);
            break;
        case 'M':
            p.twin_margin = strtod(value, nullptr);
            break;
#else
        case 'G':
            p.osd_margin = strtod(value, nullptr);
            break;
#endif
        case 'O':
            p.off_limit = strtod(value, nullptr);
            break;
        case 'P':
            p.plausible = 0;
            break;
        case 'r':
            // The option is in Hz per minute and the parameter in Hz per second: "-r 6" becomes
            // 0.1.
            p.drift_max = strtod(value, nullptr) / 60.0;
            break;
        case 'w':
            p.spread_hz = strtod(value, nullptr);
            break;
        case 'C':
            p.snr_frame_avg = 0;
            break;
        case 'T':
            // The exact length is what allows the copy below to take seven bytes, the terminator
            // included.
            if (strlen(value) != 6) {
                fprintf(stderr, "%s: -T expects 6 digits (HHMMSS), got '%s'\n", prog, value);
                return 2;
            }
            memcpy(o->stamp, value, sizeof o->stamp);
            break;
        case 'i':
            o->iq_mode = 1;
            break;
        case 'Z':
            o->scan_threshold = strtod(value, nullptr);
            break;
        case 'S':
            o->scan_limit = read_int(value);
            break;
        case 'D':
            p.diag = 1;
            break;
        case 'p':
            if (parse_protocols(value, &p.protocols, prog) != 0) return 2;
            break;
        case 'v':
            // Arguments are handled from left to right, so an error before -v is reported first
            // and whatever follows it is not read. No file name is needed.
            printf("%s %s - %s\n", PROG, VERSION, MAKER);
            return flush_output() == 0 ? 0 : 1;
        case 'V':
            printf("%s %s\n", PROG, VERSION);
            return flush_output() == 0 ? 0 : 1;
        case 'h':
            print_usage(prog, stdout);
            return flush_output() == 0 ? 0 : 1;
        default:
            fprintf(stderr, "%s: unknown option '%s'\n\n", prog, arg);
            return usage_error(prog);
        }
    }
    // -1 cannot be confused with an exit status, which is 0, 1 or 2 here.
    return -1;
}

/// The steps that need the whole command line: required arguments, defaults that depend on
/// other options, the known-callsign list and the time stamp. -1 to go on, else the exit status.
static int finish_options(run_options *o, const char *prog) {
    ql_params &p = o->p;
    if (!o->path) {
        fprintf(stderr, "%s: missing .wav file\n\n", prog);
        return usage_error(prog);
    }
    // Checked only now because -c may follow -k. The count is also 0 when every listed word was
    // refused; decoding would then have no callsign to report.
    if (p.known_only && o->known_count == 0) {
        fprintf(stderr, "%s: -k needs a list of known callsigns (-c)\n", prog);
        return 2;
    }
    // Left until the end so that -i and -f work in either order: "-i" alone searches around 0,
    // while "-i -f 1500" keeps 1500.
    if (o->iq_mode && !o->freq_given) p.freq_hz = 0.0;
    // Zero, negative and non-numeric -L values all end up as 1, the smallest depth.
    if (p.list_depth < 1) p.list_depth = 1;
#if defined(QL_BUILD_OPERA)
    // Set even with -N, which clears only p.deep, so that -k still has its list.
    p.known_list = known;
    p.known_count = o->known_count;
#else
    // Both tables have rows of 12 bytes, so three callsigns copy 36 bytes and an empty list copies
    // none.
    memcpy(calls, known, sizeof calls[0] * static_cast<size_t>(o->known_count));
    p.allow_list = calls;
    p.allow_count = o->known_count;
#endif
    // The clock is read once, before decoding starts, so all lines of a run show the same time
    // however long the decode takes.
    if (!o->stamp[0]) {
        time_t now = time(nullptr);
        tm utc{};
        gmtime_r(&now, &utc);
        char now_text[16];
        snprintf(now_text, sizeof now_text, "%02d%02d%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
        memcpy(o->stamp, now_text, 6);
        o->stamp[6] = '\0';
    }
    return -1;
}

/// A search wider than 1000 Hz scans the band first and decodes each frequency it finds; a
/// narrower one decodes around -f.
static ql_route route_of(const run_options &o) {
    ql_route r;
    // The limit itself is still narrow: "-t 1000" decodes around -f, and "-t 1001" scans the band.
    r.wide = o.p.tol_hz > 1000.0;
    r.threshold = o.scan_threshold;
    r.scan_limit = o.scan_limit;
    return r;
}

/// Decodes the opened recording block by block into room for MAX_SPOTS spots in every block, so
/// that a long recording keeps all its frames; *read_failed after the read error message.
static int decode_source(const run_options &o, const ql_source &src, ql_array<ql_spot> *spots,
                         bool *read_failed) {
    const double block_s = ql_block_seconds();
    // The plan must use the same parameters and block length as the decode call below, or the
    // capacity would not match the blocks decoded. Three blocks give room for 192 spots.
    const int capacity = MAX_SPOTS * ql_plan_blocks(src.count, src.rate, &o.p, block_s).count;
    *spots = ql_alloc<ql_spot>(static_cast<size_t>(capacity));
    // *read_failed stays false here, so the caller goes on to report, which names lack of memory
    // as a possible cause.
    if (!*spots) return -1;
    const int n =
        ql_decode_blocks(src, &o.p, route_of(o), block_s, spots->get(), capacity, read_failed);
    if (*read_failed)
        fprintf(stderr, "%s: failed to read '%s'%s\n", PROG, o.path, src.iq ? " as I/Q" : "");
    return n;
}

/// Opens the recording and decodes it: the number of spots (negative when the pipeline
/// failed), or -1 with *read_failed set after the read error message.
static int decode_file(const run_options &o, ql_array<ql_spot> *spots, bool *read_failed) {
    *read_failed = false;
    int n;
    if (o.iq_mode) {
        iq_stream cap;
        if (iq_open(o.path, &cap) != 0) {
            fprintf(stderr, "%s: failed to read '%s' as I/Q\n", PROG, o.path);
            *read_failed = true;
            return -1;
        }
        if (o.p.diag)
            fprintf(stderr, "I/Q file: %s (%d Hz, %d-bit, %ld samples = %.1f s)\n", o.path,
                    cap.rate, cap.bits, static_cast<long>(cap.count),
                    static_cast<double>(cap.count) / cap.rate);
        // The reader captures the stream by reference, so cap must stay open until decode_source
        // returns; only then is it closed.
        ql_source src{cap.count, cap.rate, true, [&](int64_t first, int k, double *x, double *y) {
                          return iq_read_block(&cap, first, k, x, y);
                      }};
        n = decode_source(o, src, spots, read_failed);
        iq_close(&cap);
    } else {
        wav_stream audio;
        if (wav_open(o.path, &audio) != 0) {
            fprintf(stderr, "%s: failed to read '%s'\n", PROG, o.path);
            *read_failed = true;
            return -1;
        }
        if (o.p.diag)
            fprintf(stderr, "File: %s (%d Hz, %d channel(s), %d-bit, %ld samples = %.1f s)\n",
                    o.path, audio.rate, audio.channels, audio.bits, static_cast<long>(audio.count),
                    static_cast<double>(audio.count) / audio.rate);
        // Audio has a single real signal: the flag is false and the second output buffer is left
        // unnamed and untouched.
        ql_source src{audio.count, audio.rate, false,
                      [&](int64_t first, int k, double *x, double *) {
                          return wav_read_block(&audio, first, k, x);
                      }};
        n = decode_source(o, src, spots, read_failed);
        wav_close(&audio);
    }
    return n;
}

/// Prints the spots, or says why there are none; the exit status.
static int report(const run_options &o, const ql_spot *spots, int n) {
    const ql_params &p = o.p;
    // A negative count is a failure and 0 a completed decode without a spot. Both return 1 with a
    // message on stderr, so stdout carries spot lines only and status 0 means that at least one
    // was printed.
    if (n < 0) {
        fprintf(stderr,
                "%s: '%s' could not be processed (shorter than one Op%g chip, or out of memory)\n",
                PROG, o.path, p.mode);
        return 1;
    }
    if (n == 0) {
        fprintf(stderr, "%s: no %s spot found (Op%g, carrier %.0f +/- %.0f Hz)\n", PROG, FRAME_NAME,
                p.mode, p.freq_hz, p.tol_hz);
        return 1;
    }
    char submode[32];
    // %g would print 0.5, but the output format calls this sub-mode 05. The others print as whole
    // numbers, 16 as "16".
    if (p.mode == 0.5)
        snprintf(submode, sizeof submode, "05");
    else
        snprintf(submode, sizeof submode, "%g", p.mode);
    for (int k = 0; k < n; k++) print_spot(&spots[k], o.stamp, submode, o.iq_mode);
    return flush_output() == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    ql_keep_freed_buffers();
    // argv[0] can be missing when the program is started with an empty argument list; the built-in
    // name then stands in for it in the messages.
    const char *prog = argc > 0 && argv[0] ? argv[0] : PROG;
    run_options o;
    ql_params_default(&o.p);
    o.p.threads = ql_thread_count();
#if defined(QL_BUILD_OPERA)
    o.p.protocols = QL_PROTO_OPERA;
#else
    // Set before the options are read. A -p option replaces this mask instead of adding to it, and
    // the last -p wins.
    o.p.protocols = QL_PROTO_QUILL_S | QL_PROTO_QUILL_L;
#endif
    int status = scan_arguments(argc, argv, prog, &o);
    if (status < 0) status = finish_options(&o, prog);
    // Anything from 0 up ends the program here, including the 0 of a printed help or version.
    if (status >= 0) return status;
    ql_array<ql_spot> spots;
    bool read_failed;
    const int n = decode_file(o, &spots, &read_failed);
    // The read error has already been reported, so report is skipped to avoid a second, misleading
    // message.
    if (read_failed) return 1;
    // If the allocation failed, the pointer is null, but n is then negative and report returns
    // before using it.
    return report(o, spots.get(), n);
}

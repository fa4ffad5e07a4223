// PI4 search of a block of 12000 Hz audio: each stretch of starts gives its best sync peak,
// measured and decoded; a transmission taken splits its stretch in two, so that the ones
// before and after it are found as well, whatever their order of strength.
#include "pi4/pi4search.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "core/qlbb.h"
#include "core/qlretry.h"
#include "pi4/pi4fano.h"
#include "pi4/pi4keyed.h"
#include "pi4/pi4metric.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4sync.h"

constexpr double DT_STEP_S = 1.0 / 60.0;

bool pi4_beacon_message(const char *message) {
    char call[9], locator[7];
    return ql_pi4_message(message, call, locator) != 0;
}

int pi4_block_init(pi4_block *b, const double *x, int count) {
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    b->x = x;
    b->count = count;
    b->threads = 1;
    b->xf = ql_alloc<float>(n > 0 ? n : 1);
    if (!b->xf) return -1;
    for (size_t k = 0; k < n; k++) b->xf[k] = static_cast<float>(x[k]);
    return 0;
}

// At most this many cells of noise alone may be expected to reach a peak in the starts and bins
// of its search for its message to be taken: noise peaks of the first search (2 s, +/- 150 Hz)
// pass at 1 %, real decodes near the threshold, flutter included, lie far above.
constexpr double SYNC_CHANCE_MAX = 0.01;

// The median of |x| for normal x, in standard deviations.
constexpr double MEDIAN_ABS_NORMAL = 0.6744897501960817;

// The cells of noise alone expected to reach ratio times the median metric in a search of
// `cells` starts and bins: each cell's correlation is a sum over 146 symbols, near normal.
static double noise_reaching(double ratio, int64_t cells) {
    return static_cast<double>(cells) * std::erfc(ratio * MEDIAN_ABS_NORMAL / std::sqrt(2.0));
}

// c, its message decoded, taken (PI4_DECODED) when its sync peak stands out of the noise: noise
// passes a random message through the Fano decoder now and then, at a peak no higher than noise
// gives somewhere in most searches.
static pi4_candidate take_message(pi4_candidate c) {
    if (c.sync_chance < SYNC_CHANCE_MAX)
        c.stage = PI4_DECODED;
    else
        c.weak_sync = true;
    return c;
}

// A sync pulled one tone spacing off by a keyed station on an end tone: the peak decoded once
// more at the tones it seems to miss (the sync's sign turns with the tones' parity), when they
// lie inside the band searched; its message kept only as a callsign or locator, for each
// further decoding adds its decodes of noise.
static bool retry_shifted(const pi4_block &b, const pi4_sync_profile &sync, pi4_candidate *c) {
    const int shift = pi4_tone_shift(b.xf.get(), b.count, c->start_s, c->tone0_hz);
    const double tone0 = c->tone0_hz + shift * PI4_TONE_SPACING_HZ;
    if (shift == 0 || !(std::fabs(tone0 - sync.f0) <= sync.tol)) return false;
    pi4_candidate k = *c;
    k.tone0_hz = tone0;
    k.carrier_hz = k.tone0_hz + PI4_TONE0_BELOW_CARRIER_HZ;
    k.flip = -c->flip;
    float metrics[PI4_SYMBOLS];
    if (pi4_measure(b.xf.get(), b.count, k.start_s, k.tone0_hz, k.flip, metrics, &k.snr_db) != 0 ||
        pi4_decode_message(metrics, k.message, &k.fano_metric) != 0 ||
        !pi4_beacon_message(k.message))
        return false;
    *c = k;
    return true;
}

// The soft-value scales of the further decodings of a faded transmission, the decoder's own
// first. The decoder scales its soft values by the metrics' spread, which a fading signal fills
// with its strongest symbols, so that the others read as less certain than they are; which way
// a given channel wants the scale moved is not known beforehand, so both sides are tried. The
// list was chosen on the poor and flutter channels; each failed decoding costs a full Fano
// budget, which only peaks passing the sync-peak rule pay.
constexpr double FADE_SCALES[] = {1.0, 1.3, 1.6, 2.0, 2.5, 0.8, 0.6};

const char *pi4_fade_metrics_name(const pi4_fade_retry &how) {
    return how.tone_metrics ? "the tone metrics weighted by the fade" : "the spread-mode metrics";
}

// What a transmission must show for its further decodings, so that a steady one (on white noise)
// is left to the clean and spread-mode chain: a fade that its neighbouring symbols follow (the
// slope of the fade weights; steady beacons at -24 dB give up to 0.24, poor fading 0.3 to 0.65)
// for the metrics at the tones, and a spectrum wider than one symbol's window smears it (steady
// beacons at -24 dB up to 8.5 Hz, flutter 10 to 12 Hz) for the spread-mode metrics.
constexpr double FADE_SLOPE_MIN = 0.3;
constexpr double SPREAD_WIDTH_MIN_HZ = 9.0;

bool pi4_decode_faded(const pi4_block &b, double start_s, double tone0_hz, int flip,
                      const float *spread_metrics, double spread_width_hz, pi4_fade_retry *how,
                      char message[9], int *fano_metric) {
    float metrics[PI4_SYMBOLS];
    double fade = 0;
    if (pi4_symbol_metrics_faded(b.xf.get(), b.count, start_s, tone0_hz, flip, metrics, &fade) != 0)
        return false;
    // What a failed decoding leaves in message and fano_metric stays the spread mode's.
    const auto decodes = [&](const float *m, double scale) {
        char text[9];
        int path = 0;
        if (pi4_decode_message_scaled(m, scale, text, &path) != 0 || !pi4_beacon_message(text))
            return false;
        std::memcpy(message, text, sizeof text);
        *fano_metric = path;
        *how = {m == metrics, scale};
        return true;
    };
    if (fade >= FADE_SLOPE_MIN)
        for (double scale : FADE_SCALES)
            if (decodes(metrics, scale)) return true;
    // The spread-mode metrics were decoded at the decoder's own scale already.
    if (spread_width_hz >= SPREAD_WIDTH_MIN_HZ)
        for (double scale : FADE_SCALES)
            if (scale != 1.0 && decodes(spread_metrics, scale)) return true;
    return false;
}

// The chain from the best sync peak of starts lo_s .. hi_s, the sync taken from the profile of
// the block's samples.
static pi4_candidate search_stretch(const pi4_block &b, pi4_sync_profile *sync, double lo_s,
                                    double hi_s) {
    pi4_candidate c{};
    c.stage = PI4_NO_SYNC;
    c.flip = 1;
    // Written so that NaN fails: the samples searched start inside the block.
    const double first = lo_s * static_cast<double>(PI4_RATE);
    if (!(lo_s >= 0 && lo_s <= hi_s && first < b.count)) return c;
    const long u = std::lround(first);
    if (u >= b.count) return c;
    double dt = 0;
    pi4_sync_noise noise;
    if (pi4_sync_profile_best(sync, static_cast<int>(u), hi_s - lo_s, &dt, &c.tone0_hz, &c.peak,
                              &c.flip) != 0 ||
        pi4_sync_profile_noise(sync, static_cast<int>(u), hi_s - lo_s, &noise) != 0)
        return c;
    c.sync_ratio = c.peak / noise.level;
    c.sync_chance = noise_reaching(c.sync_ratio, noise.cells);
    c.start_s = dt + lo_s;
    c.carrier_hz = c.tone0_hz + PI4_TONE0_BELOW_CARRIER_HZ;
    c.stage = PI4_NO_METRICS;
    float metrics[PI4_SYMBOLS];
    if (pi4_measure(b.xf.get(), b.count, c.start_s, c.tone0_hz, c.flip, metrics, &c.snr_db) != 0)
        return c;
    c.stage = PI4_NO_MESSAGE;
    if (pi4_decode_message(metrics, c.message, &c.fano_metric) == 0) return take_message(c);
    if (retry_shifted(b, *sync, &c)) return take_message(c);
    // A signal spread in frequency or fading within the transmission: once more in spread mode.
    if (!ql_spread_retry_on() ||
        pi4_symbol_metrics_spread(b.xf.get(), b.count, c.start_s, c.tone0_hz, c.flip, metrics,
                                  &c.spread) != 0)
        return c;
    c.spread_retried = true;
    if (pi4_decode_message(metrics, c.message, &c.fano_metric) != 0) {
        // Decoded further only where a message would be taken: at a peak noise seldom reaches.
        if (c.sync_chance < SYNC_CHANCE_MAX &&
            pi4_decode_faded(b, c.start_s, c.tone0_hz, c.flip, metrics, c.spread.width_hz, &c.fade,
                             c.message, &c.fano_metric)) {
            c.fade_retried = true;
            return take_message(c);
        }
        return c;
    }
    // A second decoding of every failed peak doubles the random messages that noise passes
    // through the Fano decoder.
    if (!pi4_beacon_message(c.message)) {
        c.spread_refused = true;
        return c;
    }
    return take_message(c);
}

static void sync_profile(pi4_sync_profile *p, const pi4_block &b, double carrier_hz,
                         double tol_hz) {
    pi4_sync_profile_init(p, b.x, b.count, carrier_hz - PI4_TONE0_BELOW_CARRIER_HZ, tol_hz,
                          DT_STEP_S);
    p->threads = b.threads;
}

pi4_candidate pi4_search_stretch(const pi4_block &b, double carrier_hz, double tol_hz, double lo_s,
                                 double hi_s) {
    pi4_sync_profile sync;
    sync_profile(&sync, b, carrier_hz, tol_hz);
    return search_stretch(b, &sync, lo_s, hi_s);
}

// Each take keeps its stretch's place for the stretch after it and pushes the one before it, so
// the stack never holds more than one stretch per transmission taken, plus one.
int pi4_split_search(pi4_stretch first, int max_taken,
                     const std::function<bool(double lo, double hi, double *start_s)> &take) {
    const double d = ql_pi4_duration();
    std::vector<pi4_stretch> stack{first};
    int taken = 0;
    while (!stack.empty() && taken < max_taken) {
        const pi4_stretch w = stack.back();
        double start = 0;
        if (!take(w.lo, w.hi, &start)) {
            stack.pop_back();
            continue;
        }
        taken++;
        stack.back() = {start + d, w.after_hi, w.after_hi};
        stack.push_back({w.lo, start - d, start - d});
    }
    return taken;
}

int pi4_search_block(const pi4_block &b, double carrier_hz, double tol_hz, pi4_stretch first,
                     int max_taken, const std::function<bool(const pi4_candidate &)> &judge) {
    // Every stretch lies on the grid of starts of the first one, so the stretches share one
    // sync profile and the block is swept once, however often it is split.
    pi4_sync_profile sync;
    sync_profile(&sync, b, carrier_hz, tol_hz);
    return pi4_split_search(first, max_taken, [&](double lo, double hi, double *start_s) {
        const pi4_candidate c = search_stretch(b, &sync, lo, hi);
        *start_s = c.start_s;
        return judge(c);
    });
}

int pi4_whole_transmissions(int count) {
    return count > 0 ? count / (PI4_SYMBOLS * PI4_SYMBOL_LEN) : 0;
}

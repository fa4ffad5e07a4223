// Decode pipeline from samples to spots sorted by start time: baseband extraction,
// chip spectrogram and the candidate stages the protocol bits select (OPERA, QUILL-S,
// QUILL-L, sharing one spectrogram); the wideband route scans first and decodes tile by tile from
// one spectrum.
#include "pipeline/qlpipe.h"
#include "pipeline/qlalign.h"
#include "pipeline/qlpool.h"
#include "pipeline/qlresidue.h"
#include "pipeline/qlstage.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "core/qlbb.h"
#include "core/qlblank.h"
#include "core/qlcall.h"
#include "core/qlchipnoise.h"
#include "core/qlconst.h"
#include "core/qlgrowth.h"
#include "core/qlkey.h"
#include "core/qllevel.h"
#include "core/qlparallel.h"
#include "core/qlretry.h"
#include "core/qlscan.h"
#include "core/qlsync.h"

#include "opera/qlcdec.h"
#include "opera/qlcdeep.h"
#include "opera/qlcenc.h"
#include "quill/ldpc.h"
#include "quill/quill.h"

int cmp_spot_dt(const ql_spot &a, const ql_spot &b) {
    if (std::isnan(a.dt) || std::isnan(b.dt)) return std::isnan(a.dt) - std::isnan(b.dt);
    return (a.dt > b.dt) - (a.dt < b.dt);
}

namespace {

void sort_spots(ql_spot *spots, int n) {
    std::sort(spots, spots + n,
              [](const ql_spot &a, const ql_spot &b) { return cmp_spot_dt(a, b) < 0; });
}

// Diagnostic lines of one piece of work: written to stderr at once, or kept (keep set) until
// the work before it in the one-thread order has written its own, so that work done ahead on
// other threads prints its lines where a single thread would.
struct diag_log {
    bool keep = false;
    std::string text;
};

__attribute__((format(printf, 2, 3))) void say(diag_log *log, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (!log->keep) {
        std::vfprintf(stderr, format, args);
    } else {
        va_list again;
        va_copy(again, args);
        const int n = std::vsnprintf(nullptr, 0, format, again);
        va_end(again);
        if (n > 0) {
            const size_t at = log->text.size();
            log->text.resize(at + static_cast<size_t>(n) + 1);
            std::vsnprintf(&log->text[at], static_cast<size_t>(n) + 1, format, args);
            log->text.resize(at + static_cast<size_t>(n));
        }
    }
    va_end(args);
}

// Writes the lines kept in `from` to `to`, in order.
void pass_on(diag_log *to, const diag_log &from) {
    if (!from.text.empty()) say(to, "%s", from.text.c_str());
}

// Smallest rate 125 * 2^k that holds the band around the carrier and gives at least 16
// samples per chip; -1 when the band is not finite or the rate would pass 2^30.
int baseband_rate(double chip_s, double half_width_hz, double spread_hz, int *rate) {
    // Both sides: search half-width, half the spread and 3/T of keyed sidebands, plus 20 Hz guard.
    const double band = 2.0 * (3.0 / chip_s + half_width_hz + spread_hz / 2.0) + 40.0;
    if (!std::isfinite(band)) return -1;
    int64_t l = 125;
    while (l < band || static_cast<double>(l) * chip_s < 15.999999999) {
        l *= 2;
        if (l > (int64_t{1} << 30)) return -1;
    }
    *rate = static_cast<int>(l);
    return 0;
}

// The program a diagnostic line speaks for: the OPERA decoder when its stage runs.
const char *program_name(int32_t protocols) {
    return protocols & QL_PROTO_OPERA ? "ondad" : "quilld";
}

// Baseband rate for a half-width and spread, refused (-1, with a diagnostic line) when the
// whole-input spectrum or the baseband of count samples at rate would outgrow the input.
int working_rate(int count, int rate, const ql_params &p, int *bb_rate) {
    int fft_size = 0, bb_size = 0;
    if (count < 0 || baseband_rate(ql_chip_s(p.mode), p.tol_hz, p.spread_hz, bb_rate) != 0 ||
        choose_sizes(static_cast<unsigned int>(count), rate, *bb_rate, &fft_size, &bb_size) != 0)
        return -1;
    if (ql_growth_ok(count, fft_size) && ql_growth_ok(count, bb_size)) return 0;
    if (p.diag)
        std::fprintf(stderr,
                     "%s: %d samples at %d Hz refused: a %d Hz baseband would take %d points\n",
                     program_name(p.protocols), count, rate, *bb_rate, std::max(fft_size, bb_size));
    return -1;
}

// The caller's parameters with the spread width cut to the search band (2 x tol_hz): a wider
// sum holds no more of the signal, only costs more and lets the carrier wander off the band.
ql_params spread_in_band(const ql_params *params) {
    ql_params p = *params;
    const double band = 2.0 * std::max(p.tol_hz, 0.0);
    if (p.spread_hz > band) {
        if (p.diag)
            std::fprintf(stderr, "Spread mode: width %.1f Hz clamped to the search band, %.1f Hz\n",
                         p.spread_hz, band);
        p.spread_hz = band;
    }
    return p;
}

// ON/OFF contrast of a decoded pattern and the energy left in its OFF chips, in noise
// units, over the chips inside the recording; both 0 when a group is empty.
void frame_consistency(const ql_fit *fit, const unsigned char *chips, double *contrast,
                       double *excess) {
    *contrast = 0;
    *excess = 0;
    double mean_on, mean_off;
    if (ql_on_off_means(fit, chips, &mean_on, &mean_off) != 0) return;
    const double noise = fit->noise > 0 ? fit->noise : 1e-30;
    *contrast = (mean_on - mean_off) / noise;
    *excess = mean_off / noise - 1.0;
}

// Frame-average figure of a carrier-on SNR; "no estimate" (-99) stays as it is.
double frame_snr(double carrier_on_db, double correction_db) {
    return carrier_on_db == -99.0 ? carrier_on_db : carrier_on_db + correction_db;
}

// Width of the spread-mode retry, Hz: a frame whose path smears it by about this much (a
// two-path flutter channel, scatter) is found when the clean carrier's decode fails.
constexpr double SPREAD_RETRY_HZ = 10.0;
// Failed candidates of a stage retried in spread mode, the strongest first: each retry costs
// more than the clean decode, and a lone smeared frame is among the first candidates.
constexpr int SPREAD_RETRIES = 4;
// Candidates scoring above this (robust sigmas of the clean map) are retried no more: a frame
// that strong in the clean map decodes there unless it is no frame of the stage (another mode's
// frame), and a frame smeared by 10 Hz scores 12 to 23 at the level where the clean decode fails.
constexpr double SPREAD_RETRY_Z_MAX = 40.0;

// The spread-mode map of one baseband, built when the first retry needs it and shared by the
// stages, so that a decode without a retry never pays for it. The retries are examined with
// their candidates on the threads; the once flag keeps the build single.
struct wide_map {
    const ql_baseband *bb;
    double chip_s;
    double tol_hz;
    std::once_flag once{};
    ql_chipmap map{};
    bool built = false;
    ~wide_map() { ql_spectrogram_free(&map); }

    // The map, or null when the baseband gives none.
    const ql_chipmap *get() {
        std::call_once(once, [this] {
            built = ql_spectrogram(bb, chip_s, tol_hz, SPREAD_RETRY_HZ, &map) == 0;
        });
        return built ? &map : nullptr;
    }
};

// The score-map statistics of one stage's search of the whole map. A residue's map changes only
// near the subtracted frames, too small a part of it to hold the noise's statistics, and is the
// map measured before everywhere else: the search of a residue measures its candidates against
// the statistics of the first search.
struct map_stats {
    std::vector<float> sample; // the scores the statistics are taken from
    bool known = false;
};

// The statistics of each stage of the first search: OPERA, QUILL-S, QUILL-L.
struct search_stats {
    map_stats classic, quill[2];
};

// Shared state of one stage run.
struct stage {
    diag_log *log; // the stage's own lines and those of its candidates, in order
    const ql_baseband *bb;
    ql_chipmap map; // private copy carrying the stage's frame geometry
    const ql_params *p;
    double chip;  // s
    double frame; // s
    double snr_correction;
    double max_drift;
    ql_array<ql_candidate> cands;
    ql_array<ql_candidate> processed;
    int n_cand;
    size_t n_processed;
    ql_array<ql_candidate> vain; // processed candidates that failed with broken chip pairs
    size_t n_vain;
    wide_map *wide;              // the spread-mode map of the retry; null: no retry
    int retries;                 // spread-mode retries left
    const ql_residue_near *near; // a residue's subtracted frames; null: the whole map is new
    map_stats *stats;            // the first search's statistics: written by it, read in a residue
};

int candidate_capacity(const ql_params *p) {
    const int64_t n = 50 * static_cast<int64_t>(std::max<int32_t>(p->max_cand, 1));
    return static_cast<int>(std::min<int64_t>(n, INT32_MAX));
}

int alloc_candidates(stage *s) {
    const size_t n = static_cast<size_t>(candidate_capacity(s->p));
    s->cands = ql_alloc<ql_candidate>(n);
    s->processed = ql_alloc<ql_candidate>(n);
    s->n_processed = 0;
    s->vain = ql_alloc<ql_candidate>(n);
    s->n_vain = 0;
    return s->cands && s->processed && s->vain ? 0 : -1;
}

// A residue whose map changed only near its subtracted frames, where the stage searches alone.
bool regional(const stage &s) {
    return s.near && s.near->local;
}

// Regions of a residue's map that a stage searches for frames of len_s seconds: the starts and
// carriers near the subtracted frames (within `bandwidths` chip bandwidths of their carriers),
// widened by pad_s and pad_hz; their number.
int residue_regions(const stage &s, double len_s, double bandwidths, double pad_s, double pad_hz,
                    std::vector<ql_map_region> *regions) {
    regions->resize(static_cast<size_t>(s.near->count));
    return ql_near_regions(s.near, len_s, bandwidths, pad_s, pad_hz, s.bb->center_hz,
                           regions->data());
}

// The candidates of a residue's map: those near its subtracted frames, and beyond them those
// that can shadow these or be kept apart from them (one frame and 7 chips, 5/T), measured
// against the statistics of the whole map, scored where it changed and taken from the search
// before elsewhere; 0 when that search had none.
int residue_candidates(stage *s, double t_min, double t_max, double *median, double *sigma) {
    if (!s->stats->known) return 0;
    std::vector<ql_map_region> regions;
    const int n = residue_regions(*s, s->frame, QL_NEAR_BANDWIDTHS,
                                  s->frame + 7 * s->chip + s->map.hop / s->bb->rate,
                                  5.0 / s->chip + s->map.bin_hz, &regions);
    return ql_find_candidates_in(&s->map, t_min, t_max, s->p->tol_hz, s->p->edge_frac,
                                 s->p->cand_sigma, regions.data(), n, &s->stats->sample,
                                 candidate_capacity(s->p), s->cands.get(), median, sigma);
}

// Lists the stage's candidates and prints the score-map line under diag.
void find_candidates(stage *s, const char *label, double t_min, double t_max) {
    double median = 0, sigma = 0;
    if (regional(*s)) {
        s->n_cand = residue_candidates(s, t_min, t_max, &median, &sigma);
    } else {
        s->n_cand = ql_find_candidates_kept(&s->map, t_min, t_max, s->p->tol_hz, s->p->edge_frac,
                                            s->p->cand_sigma, candidate_capacity(s->p),
                                            s->cands.get(), &median, &sigma, &s->stats->sample);
        s->stats->known = s->n_cand >= 0 && !s->stats->sample.empty();
    }
    if (s->p->diag)
        say(s->log, "%s score map: median %.1f, sigma %.1f; %d candidate(s) above %.1f sigma\n",
            label, median, sigma, std::max(s->n_cand, 0), s->p->cand_sigma);
}

// A processed candidate clearly stronger than c lies within 3/chip Hz and one frame.
bool shadowed(const stage &s, const ql_candidate &c) {
    for (size_t i = 0; i < s.n_processed; i++) {
        const ql_candidate &q = s.processed[i];
        if (std::fabs(q.df - c.df) < 3.0 / s.chip && std::fabs(q.t - c.t) < s.frame &&
            0.75 * q.z > c.z)
            return true;
    }
    return false;
}

// In a residue, a frame at freq_hz from t outside the reach of every subtracted frame: the
// residue holds there what the search before it saw, so it is passed by.
bool unchanged_there(const stage &s, double freq_hz, double t) {
    return s.near && !ql_near_subtracted(s.near, freq_hz, t, s.frame);
}

bool unchanged_there(const stage &s, const ql_candidate &c) {
    return unchanged_there(s, c.df + s.bb->center_hz, c.t);
}

// Seconds of a spot's frame: 321 chips for QUILL-L, 239 for OPERA and QUILL-S.
double spot_frame_s(const ql_spot &o, double chip) {
    const int chips = o.protocol == QL_PROTO_QUILL_L ? 2 * ql_ncoded(1) + 1 : QLC_CHIPS;
    return chips * chip;
}

// Two frames overlap by more than half the shorter one.
bool overlap_by_half(double t1, double len1, double t2, double len2) {
    const double overlap = std::min(t1 + len1, t2 + len2) - std::max(t1, t2);
    return overlap > 0.5 * std::min(len1, len2);
}

// Chip bandwidths within which a candidate lies at the carrier of a decoded frame. The candidates
// a frame puts into the map of another stage lie within 1.1 Hz of its fitted carrier (3.1 Hz
// through flutter) at Op05, where the chip's bandwidth is 7.8 Hz; a second beacon 15 Hz away keeps
// its own candidates.
constexpr double SAME_CARRIER_CHIPS = 1.0;

// The spot's frame lies at the candidate's carrier and overlaps its frame by more than half the
// shorter of the two.
bool at_frame_of(const stage &s, const ql_candidate &c, const ql_spot &o) {
    return std::fabs(c.df + s.bb->center_hz - o.freq) < SAME_CARRIER_CHIPS / s.chip &&
           overlap_by_half(o.dt, spot_frame_s(o, s.chip), c.t, s.frame);
}

// Keying beyond a decoded frame, in noise deviations and as a share of the frame's own keying per
// pair, from which its carrier is taken to stay keyed there. The noise beside a lone frame passes
// the first about once in 150 frames; the second keeps the frame's own edges (the delayed path of
// a fading channel, a start a fraction of a chip off) from passing for keying at high levels.
constexpr double KEYED_BEYOND_Z = 3.0;
constexpr double KEYED_BEYOND_SHARE = 0.25;

// Chip energies of a decoded frame and of `extra` pairs on either side of it, at its carrier.
struct frame_surround {
    int extra;
    float energy[4 * QL_MAX_PAIRS + QL_MAX_CHIPS];
    double noise;
    // Keying of the pair of frame chips c and c + 1, less noise's 1; NaN outside the baseband.
    double pair(int c) const {
        const float e1 = energy[c + 2 * extra], e2 = energy[c + 1 + 2 * extra];
        return e1 >= 0 && e2 >= 0 ? std::fabs(e2 - e1) / noise - 1.0 : NAN;
    }
};

void measure_surround(const stage &s, const ql_spot &o, int chips, frame_surround *out) {
    const int chip_len = s.map.chip_len, n = chips + 4 * out->extra;
    const double start = std::round(o.dt * s.bb->rate);
    const double first = start - 2.0 * out->extra * chip_len;
    const double drift = std::isfinite(o.drift) ? o.drift : 0.0;
    // The spot's carrier is that of its frame's middle; the window is centred on that of its own.
    const double shift_s =
        ((first + n * chip_len / 2) - (start + chips * chip_len / 2)) / s.bb->rate;
    const double f = o.freq - s.bb->center_hz + drift * shift_s;
    ql_chip_energies(s.bb, chip_len, n, static_cast<int>(first), f, drift, out->energy);
    out->noise = ql_noise_at(&s.map, f);
}

// Running sums of the keying of the pairs beyond a frame, nearest first, into sum[0 .. extra]
// with the valid pairs in valid: before it (after false) the pairs a frame holding it at an even
// shift has there, less the one that holds the frame's first chip; after it, from its last chip on.
void keying_outward(const frame_surround &fs, int chips, bool after, double *sum, int *valid) {
    sum[0] = 0;
    valid[0] = 0;
    for (int m = 1; m <= fs.extra; m++) {
        const double v = after ? fs.pair(chips - 2 + 2 * m) : m > 1 ? fs.pair(1 - 2 * m) : NAN;
        const bool ok = !std::isnan(v);
        sum[m] = sum[m - 1] + (ok ? v : 0.0);
        valid[m] = valid[m - 1] + ok;
    }
}

// The carrier of a decoded frame shorter than the stage's stays keyed beyond it, where a frame
// of the stage holding it would lie: the best split of the stage's extra pairs between the two
// sides. A short frame decoded inside a long one leaves the long frame's keying there; a frame
// on its own, noise. A map whose energies are not one frame's measured at one carrier (spread
// mode, combined frames) cannot tell, and counts as keyed.
bool keyed_beyond(const stage &s, const ql_spot &o) {
    const int own_pairs = ql_ncoded(0), chips = 2 * own_pairs + 1;
    frame_surround fs;
    fs.extra = s.map.pairs - own_pairs;
    if (o.protocol == QL_PROTO_QUILL_L || fs.extra <= 0) return false;
    if (s.map.spread_bins != 0 || s.map.source) return true;
    measure_surround(s, o, chips, &fs);
    double own = 0;
    int n_own = 0;
    for (int j = 0; j < own_pairs; j++) {
        const double v = fs.pair(2 * j + 1);
        if (!std::isnan(v)) own += v, n_own++;
    }
    if (n_own == 0) return true;
    double before[QL_MAX_PAIRS + 1], after[QL_MAX_PAIRS + 1];
    int n_before[QL_MAX_PAIRS + 1], n_after[QL_MAX_PAIRS + 1];
    keying_outward(fs, chips, false, before, n_before);
    keying_outward(fs, chips, true, after, n_after);
    for (int a = 0; a <= fs.extra; a++) {
        const int n = n_before[a] + n_after[fs.extra - a];
        const double sum = before[a] + after[fs.extra - a];
        if (n > 0 && sum >= KEYED_BEYOND_Z * std::sqrt(n) &&
            sum / n >= KEYED_BEYOND_SHARE * own / n_own)
            return true;
    }
    return false;
}

// A frame already decoded at the candidate's place, by any stage (in a residue also a frame
// subtracted from it): there is nothing else to find there. A frame shorter than the stage's
// whose carrier stays keyed beyond it may be the decode of a part of one of the stage's frames,
// which is tried.
bool decoded_at(const stage &s, const ql_candidate &c, const ql_spot *spots, int n) {
    auto at = [&](const ql_spot &o) { return at_frame_of(s, c, o) && !keyed_beyond(s, o); };
    for (int j = 0; j < n; j++)
        if (at(spots[j])) return true;
    for (int j = 0; s.near && j < s.near->count; j++)
        if (at(s.near->spots[j])) return true;
    return false;
}

// Failed candidates of one place whose pairs are broken before the stage stops refining there.
constexpr int QL_VAIN_TRIES = 2;

// A refined fit whose chip pairs are broken. In a keyed frame each pair holds one ON and one
// OFF chip, so the pairs with both chips out of the noise (3 x its mean, which noise alone passes
// in 5 % of the chips) are a few per cent of the pairs with either chip out of it, also when the
// frame is weak; a frame seen one chip off its pairs gives a third. Two in five, and a tenth of
// all pairs, is another signal: a 4-FSK tone whose symbols span both chips of a pair, a carrier
// keyed at its own pace, a steady carrier.
bool pairs_broken(const ql_fit &fit, int n_pairs) {
    const double level = 3.0 * fit.noise;
    int valid = 0, both = 0, either = 0;
    for (int i = 0; i < n_pairs; i++) {
        const float e1 = fit.energy[2 * i + 1], e2 = fit.energy[2 * i + 2];
        if (e1 < 0 || e2 < 0) continue;
        valid++;
        both += std::min(e1, e2) > level;
        either += std::max(e1, e2) > level;
    }
    return 5 * both > 2 * either && 10 * both > valid;
}

// Enough candidates failed with broken pairs within 3/chip Hz and one frame of c: a signal
// that keeps scoring along its frequency without being a frame of this stage (another mode's
// keyed tone), whose further candidates would only spend the budget.
bool tried_in_vain(const stage &s, const ql_candidate &c) {
    int n = 0;
    for (size_t i = 0; i < s.n_vain; i++) {
        const ql_candidate &q = s.vain[i];
        if (std::fabs(q.df - c.df) < 3.0 / s.chip && std::fabs(q.t - c.t) < s.frame) n++;
    }
    return n >= QL_VAIN_TRIES;
}

// A candidate given up untried where candidates were tried in vain: it shadows its neighbours
// but spends none of the budget, so that a keyed station scoring all along its frequency cannot
// use up the candidates of a frame beside it.
void give_up(stage *s, const ql_candidate &c) {
    s->processed[s->n_processed++] = c;
}

// Takes a candidate as processed: it shadows its neighbours and counts against the budget.
void take_candidate(stage *s, const ql_candidate &c, int *processed) {
    give_up(s, c);
    (*processed)++;
}

// Fits kept at the whole-chip shifts that leave enough of the frame inside the recording.
struct shifted_fits {
    ql_fit fit[7];
    int shift[7];
    int count;
};

void fit_shifts(const stage &s, const ql_fit &refined, shifted_fits *out) {
    static const int SHIFTS[7] = {-6, -4, -2, 0, 2, 4, 6};
    out->count = 0;
    for (int sh : SHIFTS) {
        if (ql_fit_shift(s.bb, &s.map, &refined, sh, s.p->edge_frac, &out->fit[out->count]) == 0)
            out->shift[out->count++] = sh;
    }
}

bool in_allow_list(const ql_params *p, const char *call) {
    for (int i = 0; i < p->allow_count; i++)
        if (std::strcmp(p->allow_list[i], call) == 0) return true;
    return false;
}

bool same_call_within(const ql_spot *spots, int n, const char *call, double dt, double span) {
    for (int j = 0; j < n; j++)
        if (std::strcmp(spots[j].call, call) == 0 && std::fabs(spots[j].dt - dt) < span)
            return true;
    return false;
}

struct pooled_frame {
    qlc_frame frame;
    int shift_idx; // into the fitted-shift list
    int rank;      // within that shift's list
};

int cmp_pooled(const pooled_frame &a, const pooled_frame &b) {
    const double x = a.frame.metric, y = b.frame.metric;
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) - std::isnan(y);
    return (x < y) - (x > y);
}

void trim_call(const char *field, char *out) {
    int b = 0, e = 6;
    while (b < e && field[b] == ' ') b++;
    while (e > b && field[e - 1] == ' ') e--;
    std::memcpy(out, field + b, static_cast<size_t>(e - b));
    out[e - b] = '\0';
}

bool listed_callsign(const ql_params *p, const char *call) {
    if (in_allow_list(p, call)) return true;
    for (int i = 0; i < p->known_count; i++)
        if (std::strcmp(p->known_list[i].text, call) == 0) return true;
    return false;
}

void report_no_frame(const stage &s, diag_log *log, int k, const ql_candidate &c, const ql_fit &fit,
                     int tried) {
    if (!s.p->diag) return;
    say(log,
        "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s f=%.2f Hz "
        "score=%.1f : no valid frame (%d tried)\n",
        k, c.z, c.t, c.df + s.bb->center_hz, fit.start / s.bb->rate, fit.f0 + s.bb->center_hz,
        fit.score, tried);
}

// The frame accepted for one candidate.
struct accepted_frame {
    char field[7];
    int rank;
    int shift;
    double gap;
    double metric; // pooled metric of the accepted entry
};

// A different valid field rivals the accepted one unless it lies at least the twin margin
// behind; even with a margin of 0 an exact tie stays undecided.
bool rivals(const ql_params *p, const accepted_frame &acc, const qlc_frame &other) {
    const double behind = acc.metric - other.metric;
    return !(behind >= p->twin_margin && behind > 0);
}

// Soft values of every fitted alignment made to follow the signal's level and the noise beside
// it along the frame, as the refined fit measures them.
void follow_level(const stage &s, const ql_fit &refined, shifted_fits *fits) {
    float weights[QLC_PAIRS];
    if (ql_frame_weights(&s.map, &refined, QLC_PAIRS, weights) == 0) return;
    for (int r = 0; r < fits->count; r++)
        ql_apply_weights(weights, QLC_PAIRS, fits->shift[r], fits->fit[r].soft);
}

// A valid frame that its own chips contradict: the decode of a shifted alignment of a stronger
// signal, whose pattern departs from the signal's in pairs far too strong for noise.
bool contradicted(const stage &s, diag_log *log, int k, const ql_fit &fit, const char *field) {
    unsigned char chips[QLC_CHIPS];
    if (qlc_encode(field, chips, nullptr) != 0) return false;
    const int n = ql_contradicting_pairs(&fit, chips, QLC_PAIRS);
    if (n < QL_CONTRADICTED_PAIRS) return false;
    if (s.p->diag)
        say(log, "Candidate %d: %s rejected, contradicted by %d chip pair(s)\n", k, field, n);
    return true;
}

// Pools the lists of every fitted shift, best metric first; returns the pooled count.
size_t pool_lists(const shifted_fits &fits, size_t depth, qlc_frame *list, pooled_frame *pool) {
    size_t n = 0;
    for (int r = 0; r < fits.count; r++) {
        const int listed = qlc_list_frames(fits.fit[r].soft, static_cast<int>(depth), list);
        for (int e = 0; e < listed; e++) pool[n++] = {list[e], r, e};
    }
    std::sort(pool, pool + n,
              [](const pooled_frame &a, const pooled_frame &b) { return cmp_pooled(a, b) < 0; });
    return n;
}

// Examines the pooled frames in order; 0 with the accepted frame (fit replaced by its
// shift's fit), -1 after the rejection lines.
int accept_frame(const stage &s, diag_log *log, int k, const ql_candidate &c,
                 const shifted_fits &fits, const pooled_frame *pool, size_t examined, ql_fit *fit,
                 accepted_frame *acc, bool *valid) {
    const ql_params *p = s.p;
    bool have = false;
    for (size_t e = 0; e < examined; e++) {
        const int tried = static_cast<int>(e + 1);
        char field[7], call[7];
        uint32_t packed;
        if (qlc_check_frame(&pool[e].frame, field, &packed) != 0) continue;
        *valid = true;
        if (p->plausible && !ql_call_plausible(field)) continue;
        if (p->known_only) {
            trim_call(field, call);
            if (!listed_callsign(p, call)) continue;
        }
        if (contradicted(s, log, k, fits.fit[pool[e].shift_idx], field)) continue;
        if (!have) {
            char twin[7];
            const ql_fit &own = fits.fit[pool[e].shift_idx];
            const double margin = qlc_twin_margin(own.soft, &pool[e].frame, p->plausible, twin);
            if (margin < p->twin_margin) {
                if (p->diag)
                    say(log, "Candidate %d: %s rejected, CRC twin %s only %.1f behind\n", k, field,
                        twin, margin);
                report_no_frame(s, log, k, c, *fit, tried);
                return -1;
            }
            std::memcpy(acc->field, field, 7);
            acc->rank = static_cast<int>(e);
            acc->shift = fits.shift[pool[e].shift_idx];
            acc->gap = pool[0].frame.metric - pool[e].frame.metric;
            acc->metric = pool[e].frame.metric;
            *fit = own;
            have = true;
        } else if (std::strcmp(field, acc->field) != 0 && rivals(p, *acc, pool[e].frame)) {
            if (p->diag)
                say(log, "Candidate %d: ambiguous (%s / %s both valid), rejected\n", k, acc->field,
                    field);
            report_no_frame(s, log, k, c, *fit, tried);
            return -1;
        }
    }
    if (!have) {
        report_no_frame(s, log, k, c, *fit, static_cast<int>(examined));
        return -1;
    }
    return 0;
}

// SNR and pattern consistency of a spot measured with its chip pattern.
void measure(const stage &s, const ql_fit &fit, const unsigned char *chips, ql_spot *spot) {
    spot->snr = frame_snr(ql_estimate_snr_bb(s.bb, &s.map, &fit, chips, s.chip), s.snr_correction);
    frame_consistency(&fit, chips, &spot->contrast, &spot->off_excess);
}

void fill_common(const stage &s, const ql_fit &fit, ql_spot *spot) {
    spot->dt = fit.start / s.bb->rate;
    spot->freq = fit.f0 + s.bb->center_hz;
    spot->drift = fit.drift;
    spot->score = fit.score;
    spot->chips = fit.valid_chips;
    spot->protocol = QL_PROTO_OPERA;
    spot->locator[0] = '\0';
}

bool is_copy(const stage &s, const ql_spot &hit, const ql_fit &fit, const ql_spot &other,
             bool bounded);

// A blind decode that is only the leakage of an earlier, stronger spot's pattern: a strong
// frame's sidebands decoded at a shifted alignment give another, valid callsign.
bool copy_of_earlier(const stage &s, int k, const ql_spot &spot, const ql_fit &fit,
                     const ql_spot *spots, int n) {
    for (int j = 0; j < n; j++) {
        if (!is_copy(s, spot, fit, spots[j], true)) continue;
        if (s.p->diag)
            say(s.log,
                "Candidate %d: %s at %.2f Hz, SNR %.1f dB: copy of %s at %.2f Hz, SNR %.1f dB\n", k,
                spot.call, spot.freq, spot.snr, spots[j].call, spots[j].freq, spots[j].snr);
        return true;
    }
    return false;
}

// What the order-free part of a candidate's decode leaves for the in-order part: its spot
// when a frame passed every test of its own, the fit it was measured on, and its lines.
struct examined {
    bool found = false;
    ql_spot spot{};
    ql_fit fit{}; // no valid chips until a refine succeeds
    diag_log log{true, {}};
    bool broken = false;    // the refined fit's chip pairs are broken
    bool valid = false;     // a frame with a valid check, whether taken or refused by a rule
    bool retry_due = false; // a spread-mode retry is due should the budget allow it
    std::unique_ptr<examined> retry; // that retry, examined ahead with the candidate
};

// The retry runs for a clean-carrier decode.
bool spread_retry_on(const ql_params *p) {
    return p->spread_hz == 0 && ql_spread_retry_on();
}

// The stage s on the spread-mode map, with its frame geometry, for the retry of a candidate.
stage retry_stage(const stage &s, const ql_chipmap &wide) {
    stage r{s.log, s.bb, wide, s.p, s.chip,  s.frame, s.snr_correction, s.max_drift, {}, {},
            0,     0,    {},   0,   nullptr, 0,       nullptr,          nullptr};
    ql_spec_frame(&r.map, s.map.pairs, s.map.ops);
    return r;
}

// Keying of a frame's pairs in chip energies measured at one carrier: the sum of the pair
// differences in units of the noise there, less the 1 per pair that noise alone gives.
double keying(const stage &s, const float *energies, double noise) {
    double sum = 0;
    int valid = 0;
    for (int i = 0; i < s.map.pairs; i++) {
        const float e1 = energies[2 * i + 1], e2 = energies[2 * i + 2];
        if (e1 < 0 || e2 < 0) continue;
        sum += std::fabs(e2 - e1) / noise;
        valid++;
    }
    return sum - valid;
}

// A fit whose keying spreads in frequency beyond one chip's window: a smeared frame, which the
// spread-mode map may decode, where a clean frame (of the stage or of another mode) gains nothing
// from it. At 0.75/T from the fit's carrier a chip's window passes sinc^2(0.75) = 9 % of a clean
// frame's keying (16 % at most with the noise of the test recordings), while a frame smeared by
// 10 Hz keeps 30 % and more of it there: the mean of the two sides must reach a fifth of it.
bool smeared(const stage &s, const ql_fit &fit) {
    constexpr double OFFSET_CHIPS = 0.75, SHARE = 0.2;
    if (fit.valid_chips <= 0) return false; // nothing fitted
    const double centre = keying(s, fit.energy, fit.noise);
    if (!(centre > 0)) return false;
    double sides = 0;
    for (int side = -1; side <= 1; side += 2) {
        const double f = fit.f0 + side * OFFSET_CHIPS / s.chip;
        float energies[QL_MAX_CHIPS];
        ql_chip_energies(s.bb, s.map.chip_len, s.map.frame_chips, fit.start, f, fit.drift,
                         energies);
        sides += keying(s, energies, ql_noise_at(&s.map, f));
    }
    return sides >= 2.0 * SHARE * centre;
}

// A candidate whose clean-carrier decode found no frame at all (a frame refused by a rule stays
// refused) from whole pairs, scoring low enough to be smeared and smeared in its fit, while
// retries are left. The retries left only fall as candidates are taken, so that one not due
// when its candidate was examined is not due when it is taken.
bool retry_due(const stage &s, const ql_candidate &c, const examined &e) {
    return !e.found && !e.valid && !e.broken && s.wide && s.retries > 0 &&
           c.z < SPREAD_RETRY_Z_MAX && smeared(s, e.fit);
}

// The order-free part of a candidate's spread-mode retry, run with its clean examination
// (examine(stage, out) is the stage's): whether it is due and, if so, the retry itself.
template <class Examine>
void examine_retry(const stage &s, const ql_candidate &c, examined *out, Examine examine) {
    out->retry_due = retry_due(s, c, *out);
    if (!out->retry_due) return;
    const ql_chipmap *wide = s.wide->get();
    if (!wide) return;
    out->retry = std::make_unique<examined>();
    examine(retry_stage(s, *wide), out->retry.get());
}

// A due retry taken from the budget and announced under -D; label names the candidate. The
// spread-mode map to retry on, or null for no retry.
const ql_chipmap *retry_map(stage *s, const char *label, int k, const examined &e) {
    if (!e.retry_due || s->retries <= 0 || !e.retry) return nullptr;
    const ql_chipmap *wide = s->wide->get();
    if (!wide) return nullptr;
    s->retries--;
    if (s->p->diag)
        say(s->log, "%s %d: retried in spread mode, energy summed over %d bins = %.1f Hz\n", label,
            k, 2 * wide->spread_bins + 1, (2 * wide->spread_bins + 1) * wide->bin_hz);
    return wide;
}

// The candidate loops: items are taken in order, and rules that depend on the items taken
// before (stop, skip, take) run in that order on the calling thread. The costly part of an
// item, examine, depends on the item alone; it runs ahead on the threads for batches of the
// items that the rules, as they stand when the batch starts, would not skip. The rules mostly
// skip more as items are taken; an item they passed by when its batch began but take now (after
// a spot was taken out again) is examined then, on the calling thread. Either way the results,
// lines and counts are those of one thread. room() bounds how many more items may be
// taken (the candidate budget), so that a batch examines no candidate beyond it.
//   stop(): true ends the loop before the next item;  skip(i): true passes item i by;
//   examine(i, out): the order-free part;  take(i, result): result null for a skipped item.
template <class Stop, class Room, class Skip, class Examine, class Take>
void in_order(int count, Stop stop, Room room, Skip skip, Examine examine, Take take) {
    const int threads = ql_threads();
    std::vector<examined> results;
    std::vector<int> batch;
    // The batches start at one item, examined with all the threads in the loops inside it, and
    // double up to one item per thread: the first items are often all a loop takes (a frame
    // found, its neighbours skipped), and the ones examined ahead beside them would be wasted.
    int width = 1;
    for (int i = 0; i < count && !stop(); width = std::min(threads, 2 * width)) {
        const int want = std::max(1, std::min(width, room()));
        batch.clear();
        int end = i;
        for (; end < count && static_cast<int>(batch.size()) < want; end++)
            if (!skip(end)) batch.push_back(end);
        results.clear();
        results.resize(batch.size());
        ql_parallel_for(static_cast<int>(batch.size()), threads,
                        [&](int b) { examine(batch[static_cast<size_t>(b)], &results[b]); });
        size_t b = 0;
        for (; i < end; i++) {
            if (stop()) return;
            if (skip(i)) {
                take(i, nullptr);
                continue;
            }
            while (b < batch.size() && batch[b] < i) b++;
            if (b < batch.size() && batch[b] == i) {
                take(i, &results[b]);
            } else { // a rule that passed it by when the batch began no longer does
                examined late;
                examine(i, &late);
                take(i, &late);
            }
        }
    }
}

// The order-free part of a blind candidate's decode: fit, list decode, frame tests, spot and
// the OFF-chip test.
void examine_blind(const stage &s, int k, const ql_candidate &c, examined *out) {
    const ql_params *p = s.p;
    diag_log *log = &out->log;
    ql_fit &fit = out->fit;
    if (ql_refine(s.bb, &s.map, &c, s.max_drift, p->edge_frac, &fit) != 0) return;
    out->broken = pairs_broken(fit, QLC_PAIRS);
    const size_t depth = static_cast<size_t>(std::max<int32_t>(p->list_depth, 1));
    const size_t listed = std::min(depth, static_cast<size_t>(QLC_MAX_LIST));
    auto pool = ql_alloc<pooled_frame>(7 * listed);
    auto list = ql_alloc<qlc_frame>(listed);
    if (!pool || !list) return;

    shifted_fits fits;
    fit_shifts(s, fit, &fits);
    if (fits.count == 0) {
        report_no_frame(s, log, k, c, fit, 0);
        return;
    }
    follow_level(s, fit, &fits);
    const size_t pooled = pool_lists(fits, listed, list.get(), pool.get());
    accepted_frame acc;
    if (accept_frame(s, log, k, c, fits, pool.get(), std::min(pooled, depth), &fit, &acc,
                     &out->valid) != 0)
        return;

    ql_spot *spot = &out->spot;
    trim_call(acc.field, spot->call);
    fill_common(s, fit, spot);
    spot->z = c.z;
    spot->rank = acc.rank;
    spot->gap = acc.gap;
    spot->shift = acc.shift;
    spot->deep = 0;
    unsigned char chips[QLC_CHIPS];
    if (qlc_encode(acc.field, chips, nullptr) != 0) {
        spot->snr = -99;
        spot->contrast = spot->off_excess = 0;
    } else {
        measure(s, fit, chips, spot);
    }
    if (p->off_limit > 0 && spot->off_excess > 0.05 * spot->contrast + p->off_limit) {
        if (p->diag)
            say(log,
                "Candidate %d: %s rejected, OFF chips not empty (excess %.2f, contrast %.2f, SNR "
                "%.1f dB): another signal\n",
                k, spot->call, spot->off_excess, spot->contrast, spot->snr);
        return;
    }
    out->found = true;
}

// The in-order part: the duplicate and copy tests against the spots so far, and the spot's
// line; the spot goes to spots[n]. 1 when a new spot was counted.
int settle_blind(const stage &s, int k, const ql_candidate &c, const examined &e, ql_spot *spots,
                 int n) {
    pass_on(s.log, e.log);
    if (!e.found) return 0;
    ql_spot *spot = &spots[n];
    *spot = e.spot;
    const bool dup = same_call_within(spots, n, spot->call, spot->dt, 0.5 * s.frame);
    if (!dup && copy_of_earlier(s, k, *spot, e.fit, spots, n)) return 0;
    if (s.p->diag)
        say(s.log,
            "Candidate %d: z=%.1f t=%.3f s f=%.2f Hz -> refined t=%.3f s f=%.2f Hz "
            "drift=%+.4f Hz/s score=%.1f chips=%d/239 : %s (rank %d, SNR %.1f dB, "
            "contrast %.2f, OFF excess %.2f)%s\n",
            k, c.z, c.t, c.df + s.bb->center_hz, spot->dt, spot->freq, spot->drift, spot->score,
            spot->chips, spot->call, spot->rank, spot->snr, spot->contrast, spot->off_excess,
            dup ? " [duplicate]" : "");
    return dup ? 0 : 1;
}

int blind_decode(stage *s, ql_spot *spots, int max_spots) {
    int n = 0, processed = 0;
    const int budget = s->p->max_cand;
    auto skip = [&](int i) {
        const ql_candidate &c = s->cands[i];
        for (int j = 0; j < n; j++)
            if (std::fabs(c.df + s->bb->center_hz - spots[j].freq) < 3.0 / s->chip &&
                std::fabs(c.t - spots[j].dt) < 0.9 * s->frame)
                return true;
        return shadowed(*s, c);
    };
    in_order(
        s->n_cand, [&] { return n >= max_spots || processed >= budget; },
        [&] { return budget - processed; },
        [&](int i) {
            return skip(i) || tried_in_vain(*s, s->cands[i]) || unchanged_there(*s, s->cands[i]) ||
                   decoded_at(*s, s->cands[i], spots, n);
        },
        [&](int i, examined *out) {
            const ql_candidate &c = s->cands[i];
            examine_blind(*s, i + 1, c, out);
            examine_retry(*s, c, out, [&](const stage &r, examined *again) {
                examine_blind(r, i + 1, c, again);
            });
        },
        [&](int i, const examined *e) {
            const ql_candidate &c = s->cands[i];
            if (!e) {
                if (!skip(i)) give_up(s, c);
                return;
            }
            take_candidate(s, c, &processed);
            int got = settle_blind(*s, i + 1, c, *e, spots, n);
            const ql_chipmap *wide = got == 0 ? retry_map(s, "Candidate", i + 1, *e) : nullptr;
            if (wide) got = settle_blind(retry_stage(*s, *wide), i + 1, c, *e->retry, spots, n);
            if (got == 0 && e->broken) s->vain[s->n_vain++] = c;
            n += got;
        });
    return n;
}

// A deep hit that is only the leakage of a stronger spot's pattern at a nearby frequency; bounded:
// the hit must also be no stronger than the other's leakage envelope allows.
bool is_copy(const stage &s, const ql_spot &hit, const ql_fit &fit, const ql_spot &other,
             bool bounded) {
    if (other.protocol != QL_PROTO_OPERA) return false;
    const double overlap =
        std::min(other.dt + QLC_CHIPS * s.chip, hit.dt + s.frame) - std::max(other.dt, hit.dt);
    if (overlap < 0.5 * s.frame) return false;
    const double df = std::fabs(hit.freq - other.freq);
    // The skirt of a strong frame's window carries its pattern across the whole search band
    // (a +10 dB frame's shows 170 Hz away in Op05).
    if (!(df <= 60.0 / s.chip)) return false;
    // A chip-long window passes a carrier df away by at most 1/(pi df T): the sinc envelope.
    const double x = std::numbers::pi * df * s.chip;
    const double leakage = x > 1 ? -20.0 * std::log10(x) : 0.0;
    if (bounded && !(hit.snr <= other.snr + leakage + 3)) return false;
    unsigned char chips[QLC_CHIPS];
    if (qlc_encode(other.call, chips, nullptr) != 0) return false;
    ql_fit probe = fit;
    const double start = std::clamp(std::round(other.dt * s.bb->rate), -1e9, 1e9);
    if (ql_chip_energies_sp(s.bb, &s.map, static_cast<int>(start), fit.f0, fit.drift,
                            probe.energy) <= 118)
        return false;
    probe.nchips = QLC_CHIPS;
    double contrast, excess;
    frame_consistency(&probe, chips, &contrast, &excess);
    return 3 * contrast > hit.contrast;
}

// A spot so far at the hit's place, or of its callsign within half a frame of it.
bool decoded_there(const stage &s, const qlc_hit &h, const ql_spot *spots, int n) {
    const qlc_known &known = s.p->known_list[h.known_idx];
    const double f_hit = h.df + s.bb->center_hz;
    for (int j = 0; j < n; j++) {
        const bool same_place = std::fabs(f_hit - spots[j].freq) < 3.0 / s.chip &&
                                std::fabs(h.t - spots[j].dt) < 0.9 * s.frame;
        const bool same_call = std::strcmp(spots[j].call, known.text) == 0 &&
                               std::fabs(h.t - spots[j].dt) < 0.5 * s.frame;
        if (same_place || same_call) return true;
    }
    return false;
}

// The order-free part of a deep hit: the fine fit and the spot measured with its pattern.
void examine_deep(const stage &s, const qlc_hit &h, examined *out) {
    const qlc_known &known = s.p->known_list[h.known_idx];
    ql_fit &fit = out->fit;
    if (qlc_deep_refine(s.bb, &s.map, &known, &h, s.max_drift, s.p->edge_frac, &fit) != 0) return;
    ql_spot *spot = &out->spot;
    std::snprintf(spot->call, sizeof spot->call, "%s", known.text);
    fill_common(s, fit, spot);
    spot->z = h.z;
    spot->rank = -1;
    spot->gap = 0;
    spot->shift = 0;
    spot->deep = 1;
    measure(s, fit, known.chips, spot);
    out->found = true;
}

// The in-order part of a deep hit (e null: already decoded there): the copy test against the
// spots so far and the hit's line; the spot goes to spots[n]. 1 when a new spot was counted.
int settle_deep(const stage &s, const qlc_hit &h, const examined *e, ql_spot *spots, int n) {
    const ql_params *p = s.p;
    const qlc_known &known = p->known_list[h.known_idx];
    if (!e) {
        if (p->diag)
            say(s.log, "Deep hit %s Z=%.1f t=%.3f s f=%.2f Hz: already decoded there\n", known.text,
                h.z, h.t, h.df + s.bb->center_hz);
        return 0;
    }
    pass_on(s.log, e->log);
    if (!e->found) return 0;
    ql_spot *spot = &spots[n];
    *spot = e->spot;
    // A deep hit in a spread-mode map is a copy by its pattern alone: a Doppler-spread frame
    // leaks beyond the envelope, and its level measured on the clean carrier falls short of its
    // power (a +12 dB flutter frame reads 5 dB).
    const bool bounded = s.map.spread_bins == 0;
    for (int j = 0; j < n; j++) {
        if (!is_copy(s, *spot, e->fit, spots[j], bounded)) continue;
        if (p->diag)
            say(s.log, "Deep hit %s at %.2f Hz, SNR %.1f dB: copy of %s at %.2f Hz, SNR %.1f dB\n",
                known.text, spot->freq, spot->snr, spots[j].call, spots[j].freq, spots[j].snr);
        return 0;
    }
    if (p->diag)
        say(s.log,
            "Deep hit %s: Z=%.1f (map) -> refined t=%.3f s f=%.2f Hz drift=%+.4f Hz/s "
            "Z=%.1f chips=%d/239 SNR %.1f dB, contrast %.2f, OFF excess %.2f\n",
            known.text, h.z, spot->dt, spot->freq, spot->drift, e->fit.score, spot->chips,
            spot->snr, spot->contrast, spot->off_excess);
    return 1;
}

// The deep search of the stage's map for the callsigns of its list, its -D line titled `title`,
// screened on a coarser grid when the map is smooth (the whole map only); refuse(hit, examined)
// may turn down a hit that passed its own tests (with a line in its log).
template <class Refuse>
int deep_decode_with(const stage &s, const char *title, bool smooth, Refuse refuse, double t_min,
                     double t_max, ql_spot *spots, int n, int max_spots) {
    const ql_params *p = s.p;
    qlc_hit hits[64];
    double threshold = 0;
    // A residue's map is searched where it can hold a new hit (one cell beyond, for the peak
    // test), with the threshold of the whole map.
    std::vector<ql_map_region> regions;
    const bool narrow = regional(s);
    const int n_regions = narrow ? residue_regions(s, s.frame, QL_DEEP_BANDWIDTHS,
                                                   s.map.hop / s.bb->rate, s.map.bin_hz, &regions)
                                 : 0;
    const int n_hits =
        smooth && !narrow
            ? qlc_deep_search_smooth(&s.map, p->known_list, p->known_count, t_min, t_max, p->tol_hz,
                                     p->edge_frac, p->false_alarms, 64, hits, &threshold)
            : qlc_deep_search_in(&s.map, p->known_list, p->known_count, t_min, t_max, p->tol_hz,
                                 p->edge_frac, p->false_alarms, narrow ? regions.data() : nullptr,
                                 n_regions, 64, hits, &threshold);
    if (p->diag)
        say(s.log, "%s: %d known callsign(s), threshold Z=%.2f, %d hit(s)\n", title, p->known_count,
            threshold, std::max(n_hits, 0));
    auto unchanged = [&](int i) {
        return unchanged_there(s, hits[i].df + s.bb->center_hz, hits[i].t);
    };
    in_order(
        n_hits, [&] { return n >= max_spots; }, [&] { return n_hits; },
        [&](int i) { return unchanged(i) || decoded_there(s, hits[i], spots, n); },
        [&](int i, examined *out) {
            examine_deep(s, hits[i], out);
            if (out->found && refuse(hits[i], out)) out->found = false;
        },
        [&](int i, const examined *e) {
            if (e || !unchanged(i)) n += settle_deep(s, hits[i], e, spots, n);
        });
    return n;
}

int deep_decode(const stage &s, double t_min, double t_max, ql_spot *spots, int n, int max_spots) {
    return deep_decode_with(
        s, "Deep search", false, [](const qlc_hit &, examined *) { return false; }, t_min, t_max,
        spots, n, max_spots);
}

// Share of the run's accepted false alarms that the deep search of the spread-mode map adds to
// the clean map's: it searches a map of its own, so its hits on noise add to the clean search's,
// and a quarter keeps the sum within 1.25 times what the clean search alone accepts, for a
// threshold about 0.2 sigma above a full share's.
constexpr double SPREAD_DEEP_SHARE = 0.25;

// The listed callsigns without a spot so far, blind or deep.
std::vector<qlc_known> unspotted(const ql_params *p, const ql_spot *spots, int n) {
    std::vector<qlc_known> rest;
    for (int k = 0; k < p->known_count; k++) {
        bool spotted = false;
        for (int j = 0; j < n && !spotted; j++)
            spotted = std::strcmp(spots[j].call, p->known_list[k].text) == 0;
        if (!spotted) rest.push_back(p->known_list[k]);
    }
    return rest;
}

// The fine fit's statistic of a hit's callsign on the clean carrier's map, near the hit.
double clean_score(const stage &s, const qlc_known &known, const qlc_hit &h) {
    ql_fit fit;
    if (qlc_deep_refine(s.bb, &s.map, &known, &h, s.max_drift, s.p->edge_frac, &fit) != 0)
        return INFINITY;
    return fit.score;
}

// The deep search on the spread-mode map for the listed callsigns the search of the clean map
// left without a spot, with its own share of the false alarms. A hit stands only where its
// frame matches the spread-mode map better than the clean carrier's: the frame of a clean
// carrier (which the clean search saw, above its threshold or below) never gains from the
// wider window, a Doppler-spread one does. Not in a residue, whose spread-mode map would have to
// be measured anew.
int spread_deep_decode(const stage &s, double t_min, double t_max, ql_spot *spots, int n,
                       int max_spots) {
    if (!s.wide || s.near || n >= max_spots) return n;
    std::vector<qlc_known> rest = unspotted(s.p, spots, n);
    if (rest.empty()) return n;
    const ql_chipmap *wide = s.wide->get();
    if (!wide) return n;
    ql_params q = *s.p;
    q.known_list = rest.data();
    q.known_count = static_cast<int32_t>(rest.size());
    q.false_alarms = SPREAD_DEEP_SHARE * s.p->false_alarms;
    stage r = retry_stage(s, *wide);
    r.p = &q;
    auto refuse = [&](const qlc_hit &h, examined *out) {
        const double clean = clean_score(s, rest[static_cast<size_t>(h.known_idx)], h);
        if (out->fit.score > clean) return false;
        if (q.diag)
            say(&out->log,
                "Deep hit %s in spread mode: Z=%.1f, %.1f on the clean carrier: not spread, "
                "refused\n",
                rest[static_cast<size_t>(h.known_idx)].text, out->fit.score, clean);
        return true;
    };
    return deep_decode_with(r, "Spread-mode deep search", true, refuse, t_min, t_max, spots, n,
                            max_spots);
}

// The OPERA stage: blind decoding of the candidates, then the known-callsign deep search.
int run_classic(diag_log *log, const ql_baseband *bb, const ql_chipmap *map, wide_map *wide,
                const ql_residue_near *near, map_stats *stats, const ql_params *p, double max_drift,
                double t_min, double t_max, ql_spot *spots, int max_spots) {
    stage s{log,
            bb,
            *map,
            p,
            ql_chip_s(p->mode),
            61.184 * p->mode,
            p->snr_frame_avg ? 10.0 * std::log10((QLC_PAIRS + 1.0) / QLC_CHIPS) : 0.0,
            max_drift,
            {},
            {},
            0,
            0,
            {},
            0,
            wide,
            SPREAD_RETRIES,
            near,
            stats};
    ql_spec_frame(&s.map, QLC_PAIRS, &qlc_code_ops);
    if (alloc_candidates(&s) != 0) return -1;
    if (!(p->protocols & QL_PROTO_OPERA)) return 0;
    find_candidates(&s, "Classic", t_min, t_max);
    int n = 0;
    if (max_spots >= 1 && s.n_cand >= 1) n = blind_decode(&s, spots, max_spots);
    if (p->deep && p->known_count > 0 && n < max_spots) {
        n = deep_decode(s, t_min, t_max, spots, n, max_spots);
        if (n >= 0) n = spread_deep_decode(s, t_min, t_max, spots, n, max_spots);
    }
    return n;
}

const char *status_reason(int status) {
    switch (status) {
    case QS_IMPLAUSIBLE:
        return "valid CRC but implausible callsign";
    case QS_OFF_CHIPS:
        return "valid CRC but OFF chips not empty (another signal)";
    case QS_OSD_NOT_DISTINCT:
        return "valid CRC but OSD codeword not distinct (noise)";
    case QS_CONTRADICTED:
        return "valid CRC but contradicted by its chips (shifted alignment)";
    default:
        return "no valid frame";
    }
}

// One decoded alignment of a QUILL frame.
struct quill_decode {
    char call[16];
    char locator[12];
    int method;
    unsigned char chips[QL_MAX_CHIPS];
    double contrast;
    double excess;
};

// Decodes one fitted alignment; 0 when it passes every acceptance test, else its status.
// weights: the candidate's level weights, measured shift_chips before this alignment.
int decode_alignment(const stage &s, int kind, const ql_fit &fit, const float *weights,
                     int shift_chips, quill_decode *out) {
    const ql_params *p = s.p;
    const int n = ql_ncoded(kind);
    float w[QL_MAX_PAIRS];
    std::fill(w, w + n, 1.0f);
    ql_apply_weights(weights, n, shift_chips, w);
    ql_frame_bits f;
    if (ql_decode_frames(kind, fit.energy, fit.noise, ql_map_frames(&s.map), w, &f) != 0)
        return QS_NO_FRAME;
    std::snprintf(out->call, sizeof out->call, "%s", f.call);
    std::snprintf(out->locator, sizeof out->locator, "%s", f.locator);
    if (f.method == 2 && p->osd_margin > 0 && p->osd_margin > f.margin) return QS_OSD_NOT_DISTINCT;
    char field[7];
    if (p->plausible && (ql_normalize_call(out->call, field) != 0 || !ql_call_plausible(field)))
        return QS_IMPLAUSIBLE;
    if (p->known_only && !in_allow_list(p, out->call)) return QS_IMPLAUSIBLE;
    ql_key_frame(f.bits, n, out->chips);
    if (ql_contradicting_pairs(&fit, out->chips, n) >= QL_CONTRADICTED_PAIRS)
        return QS_CONTRADICTED;
    frame_consistency(&fit, out->chips, &out->contrast, &out->excess);
    if (p->off_limit > 0 && out->excess > p->off_limit + 0.05 * out->contrast) return QS_OFF_CHIPS;
    out->method = f.method;
    return 0;
}

// Frames of this kind already spotted that overlap the candidate's frame by more than
// half of the shorter one, at the same frequency.
bool near_spot(const stage &s, int proto, const ql_candidate &c, const ql_spot *spots, int m) {
    for (int j = 0; j < m; j++) {
        const ql_spot &o = spots[j];
        if (o.protocol != proto) continue;
        if (!(std::fabs(c.df + s.bb->center_hz - o.freq) < 3.0 / s.chip)) continue;
        if (overlap_by_half(o.dt, spot_frame_s(o, s.chip), c.t, s.frame)) return true;
    }
    return false;
}

// Takes out the spots before the newest, spots[m - 1], whose frames it holds: a shorter frame at
// its carrier, overlapping it by more than half, is the decode of a part of it and no frame of
// its own. k numbers the newest's candidate. Returns the new count.
int drop_held(const stage &s, int k, ql_spot *spots, int m) {
    const ql_spot held_by = spots[m - 1];
    const double len = spot_frame_s(held_by, s.chip);
    int kept = 0;
    for (int j = 0; j < m - 1; j++) {
        const ql_spot &o = spots[j];
        const double own = spot_frame_s(o, s.chip);
        const bool held = own < len &&
                          std::fabs(o.freq - held_by.freq) < SAME_CARRIER_CHIPS / s.chip &&
                          overlap_by_half(o.dt, own, held_by.dt, len);
        if (held && s.p->diag)
            say(s.log,
                "QUILL-L candidate %d: %s %s at t=%.3f s f=%.2f Hz overlaps this frame at its "
                "carrier, dropped\n",
                k, o.protocol == QL_PROTO_OPERA ? "OPERA" : "QUILL-S", o.call, o.dt, o.freq);
        if (!held) spots[kept++] = o;
    }
    spots[kept++] = held_by;
    return kept;
}

// Order the fits by score, best first (an exchange sort: stable enough for 7 entries and
// exactly the order the stage has always tried them in).
void order_by_score(shifted_fits *f) {
    for (int a = 0; a + 1 < f->count; a++)
        for (int b = a + 1; b < f->count; b++)
            if (f->fit[b].score > f->fit[a].score) {
                std::swap(f->fit[a], f->fit[b]);
                std::swap(f->shift[a], f->shift[b]);
            }
}

// The order-free part of a QUILL candidate's decode: fit, the alignments' LDPC decodes and
// frame tests, and the spot of the first alignment that passes.
void examine_quill(const stage &s, int kind, int k, const ql_candidate &c, examined *out) {
    const ql_params *p = s.p;
    const char *label = kind == 0 ? "QUILL-S" : "QUILL-L";
    ql_fit &fit = out->fit;
    if (ql_refine(s.bb, &s.map, &c, s.max_drift, p->edge_frac, &fit) != 0) return;
    out->broken = pairs_broken(fit, ql_ncoded(kind));
    shifted_fits fits;
    fit_shifts(s, fit, &fits);
    order_by_score(&fits);
    float weights[QL_MAX_PAIRS];
    ql_frame_weights(&s.map, &fit, ql_ncoded(kind), weights);
    quill_decode d;
    const alignment_choice choice = choose_alignment(fits.count, [&](int a) {
        return decode_alignment(s, kind, fits.fit[a], weights, fits.shift[a], &d);
    });
    const int accepted = choice.accepted;
    out->valid = accepted >= 0 || choice.status != QS_NO_FRAME;
    if (accepted < 0) {
        if (p->diag)
            say(&out->log, "%s candidate %d: z=%.1f t=%.3f s f=%.2f Hz : %s\n", label, k, c.z, c.t,
                c.df + s.bb->center_hz, status_reason(choice.status));
        return;
    }
    const ql_fit &best = fits.fit[accepted];
    ql_spot *spot = &out->spot;
    std::snprintf(spot->call, sizeof spot->call, "%s", d.call);
    std::snprintf(spot->locator, sizeof spot->locator, "%s", d.locator);
    spot->protocol = kind == 0 ? QL_PROTO_QUILL_S : QL_PROTO_QUILL_L;
    spot->dt = best.start / s.bb->rate;
    spot->freq = best.f0 + s.bb->center_hz;
    spot->drift = best.drift;
    spot->z = c.z;
    spot->score = best.score;
    spot->rank = d.method;
    spot->shift = fits.shift[accepted];
    spot->chips = best.valid_chips;
    spot->snr =
        frame_snr(ql_estimate_snr_bb(s.bb, &s.map, &best, d.chips, s.chip), s.snr_correction);
    spot->contrast = d.contrast;
    spot->off_excess = d.excess;
    out->found = true;
}

// The in-order part: the duplicate test against the spots so far and the spot's line; the
// spot goes to spots[m]. 1 when a new spot was counted.
int settle_quill(const stage &s, int kind, int k, const ql_candidate &c, const examined &e,
                 ql_spot *spots, int m) {
    pass_on(s.log, e.log);
    if (!e.found) return 0;
    ql_spot *spot = &spots[m];
    *spot = e.spot;
    const bool dup = same_call_within(spots, m, spot->call, spot->dt, 0.5 * s.frame);
    if (s.p->diag)
        say(s.log,
            "%s candidate %d: z=%.1f t=%.3f s f=%.2f Hz drift=%+.4f Hz/s chips=%d/%d : %s "
            "%s (%s, SNR %.1f dB, contrast %.2f, OFF excess %.2f)%s\n",
            kind == 0 ? "QUILL-S" : "QUILL-L", k, c.z, spot->dt, spot->freq, spot->drift,
            spot->chips, 2 * ql_ncoded(kind) + 1, spot->call, spot->locator,
            spot->rank == 1 ? "BP" : "OSD", spot->snr, spot->contrast, spot->off_excess,
            dup ? " [duplicate]" : "");
    return dup ? 0 : 1;
}

// The QUILL stage for one frame kind (0 short, 1 long): appends after count spots and
// returns the new count.
int run_quill(diag_log *log, const ql_baseband *bb, const ql_chipmap *map, wide_map *wide,
              const ql_residue_near *near, map_stats *stats, const ql_params *p, int kind,
              double max_drift, ql_spot *spots, int count, int max_spots) {
    const int n_pairs = ql_ncoded(kind);
    const int frame_chips = 2 * n_pairs + 1;
    const double chip = ql_chip_s(p->mode);
    stage s{log,
            bb,
            *map,
            p,
            chip,
            frame_chips * chip,
            p->snr_frame_avg ? 10.0 * std::log10((n_pairs + 1.0) / frame_chips) : 0.0,
            max_drift,
            {},
            {},
            0,
            0,
            {},
            0,
            wide,
            SPREAD_RETRIES,
            near,
            stats};
    ql_spec_frame(&s.map, n_pairs, nullptr);
    if (max_drift > 0 && p->drift_max < 0) s.max_drift = 2.0 * s.map.bin_hz / s.frame;
    const double t_lo = std::max(p->end_min - s.frame, p->start_min);
    const double end_max = p->end_max < 0 ? 1e9 : p->end_max;
    const double start_max = p->start_max < 0 ? 1e9 : p->start_max;
    const double t_hi = std::min(end_max - s.frame, start_max);
    if (alloc_candidates(&s) != 0) return count;
    find_candidates(&s, kind == 0 ? "QUILL-S" : "QUILL-L", t_lo, t_hi);
    if (count >= max_spots || s.n_cand <= 0) return count;
    const int proto = kind == 0 ? QL_PROTO_QUILL_S : QL_PROTO_QUILL_L;
    int m = count, processed = 0;
    const char *label = kind == 0 ? "QUILL-S candidate" : "QUILL-L candidate";
    auto skip = [&](int i) {
        return near_spot(s, proto, s.cands[i], spots, m) || shadowed(s, s.cands[i]);
    };
    in_order(
        s.n_cand, [&] { return m >= max_spots || processed >= p->max_cand; },
        [&] { return p->max_cand - processed; },
        [&](int i) {
            return skip(i) || tried_in_vain(s, s.cands[i]) || unchanged_there(s, s.cands[i]) ||
                   decoded_at(s, s.cands[i], spots, m);
        },
        [&](int i, examined *out) {
            const ql_candidate &c = s.cands[i];
            examine_quill(s, kind, i + 1, c, out);
            examine_retry(s, c, out, [&](const stage &r, examined *again) {
                examine_quill(r, kind, i + 1, c, again);
            });
        },
        [&](int i, const examined *e) {
            const ql_candidate &c = s.cands[i];
            if (!e) {
                if (!skip(i)) give_up(&s, c);
                return;
            }
            take_candidate(&s, c, &processed);
            int got = settle_quill(s, kind, i + 1, c, *e, spots, m);
            const ql_chipmap *wide = got == 0 ? retry_map(&s, label, i + 1, *e) : nullptr;
            if (wide)
                got = settle_quill(retry_stage(s, *wide), kind, i + 1, c, *e->retry, spots, m);
            if (got == 0 && e->broken) s.vain[s.n_vain++] = c;
            m += got;
            if (got) m = drop_held(s, i + 1, spots, m);
        });
    return m;
}

// The drift searched: the user's limit, or two bins of the map over one OPERA frame.
double drift_limit(const ql_params *p, const ql_chipmap &map) {
    return p->drift_max >= 0 ? p->drift_max : 2.0 * map.bin_hz / (QLC_CHIPS * ql_chip_s(p->mode));
}

// The map's lines under diag.
void describe_map(diag_log *log, const ql_baseband *bb, const ql_params *p, const ql_chipmap *map) {
    const double chip = ql_chip_s(p->mode);
    if (p->diag) {
        say(log,
            "Baseband: %.0f Hz around %.2f Hz, chip %.3f s = %d samples, bins %.3f Hz, "
            "%ld positions x %d bins, drift search +/-%.3f Hz/s%s\n",
            bb->rate, bb->center_hz, chip, map->chip_len, map->bin_hz,
            static_cast<long>(map->positions), map->nbins, drift_limit(p, *map), "");
        if (map->spread_bins != 0)
            say(log, "Spread mode: energy summed over %d bins = %.1f Hz, noise rescale %.2f\n",
                2 * map->spread_bins + 1, (2 * map->spread_bins + 1) * map->bin_hz,
                map->noise_rescale);
    }
}

int make_spectrogram(diag_log *log, const ql_baseband *bb, const ql_params *p, ql_chipmap *map) {
    if (ql_spectrogram(bb, ql_chip_s(p->mode), p->tol_hz, p->spread_hz, map) != 0) {
        if (p->diag)
            say(log, "%s: recording too short or invalid for Op%g\n", program_name(p->protocols),
                p->mode);
        return -1;
    }
    describe_map(log, bb, p, map);
    return 0;
}

// OPERA first, then QUILL-S and QUILL-L after its spots; `retry` is the spread-mode map of the
// retry, built when a retry is first due, or null for no retry; `near` the frames subtracted
// from a residue, or null.
// `stats` holds the statistics of the first search's stages, written by it (near null).
int run_stages(diag_log *log, const ql_baseband *bb, const ql_chipmap *map, wide_map *retry,
               const ql_residue_near *near, search_stats *stats, const ql_params *p, ql_spot *spots,
               int capacity) {
    const double frame = QLC_CHIPS * ql_chip_s(p->mode);
    const double max_drift = drift_limit(p, *map);
    int n = 0;
    if (p->protocols & QL_PROTO_OPERA) {
        const double start_max = p->start_max < 0 ? 1e9 : p->start_max;
        const double end_max = p->end_max < 0 ? 1e9 : p->end_max;
        const double lo = std::max(p->start_min, p->end_min - frame);
        const double hi = std::min(start_max, end_max - frame);
        n = run_classic(log, bb, map, retry, near, &stats->classic, p, max_drift, lo, hi, spots,
                        capacity);
    }
    if (n >= 0 && n < capacity) {
        if (p->protocols & QL_PROTO_QUILL_S)
            n = run_quill(log, bb, map, retry, near, &stats->quill[0], p, 0, max_drift, spots, n,
                          capacity);
        if ((p->protocols & QL_PROTO_QUILL_L) && n < capacity)
            n = run_quill(log, bb, map, retry, near, &stats->quill[1], p, 1, max_drift, spots, n,
                          capacity);
    }
    return n;
}

// The stages on the map of bb, with the spread-mode map of the retry built on bb when first
// due; spots in the order found. near: the frames subtracted from a residue, or null.
int search(diag_log *log, const ql_baseband *bb, const ql_chipmap *map, const ql_params *p,
           const ql_residue_near *near, search_stats *stats, ql_spot *spots, int capacity) {
    wide_map wide{bb, ql_chip_s(p->mode), p->tol_hz};
    return run_stages(log, bb, map, spread_retry_on(p) ? &wide : nullptr, near, stats, p, spots,
                      capacity);
}

// The map of a residue from the map of the baseband before near's frames were subtracted from
// it: where the subtraction changed the map only near them, the rows over the samples it
// changed are measured again (each once) with the floors of the whole recording; else the map
// is measured anew. 0, or -1.
int redo_map(diag_log *log, const ql_baseband *residue, const ql_residue_near &near,
             const ql_params *p, ql_chipmap *map) {
    if (!near.local) {
        ql_spectrogram_free(map);
        return make_spectrogram(log, residue, p, map);
    }
    std::vector<std::pair<long long, long long>> spans(static_cast<size_t>(near.count));
    for (int j = 0; j < near.count; j++)
        ql_subtracted_samples(residue, &near.spots[j], near.chip_s, &spans[j].first,
                              &spans[j].second);
    std::sort(spans.begin(), spans.end());
    long long done = 0; // rows over the samples before this are measured
    for (const auto &[first, last] : spans) {
        if (ql_spectrogram_redo(residue, map, std::max(first, done), last) != 0) return -1;
        done = std::max(done, last);
    }
    describe_map(log, residue, p, map);
    return 0;
}

struct chipmap_guard {
    ql_chipmap *map;
    ~chipmap_guard() { ql_spectrogram_free(map); }
};

// The search of one baseband, then of its residue with the spots found taken out; spots
// sorted by start.
int run(diag_log *log, const ql_baseband *bb, const ql_params *p, ql_spot *spots, int capacity) {
    ql_chipmap map;
    if (make_spectrogram(log, bb, p, &map) != 0) return -1;
    chipmap_guard release{&map};
    search_stats stats;
    int n = search(log, bb, &map, p, nullptr, &stats, spots, capacity);
    if (n > 0)
        n = ql_search_residue(
            bb, p, spots, n, capacity,
            [&](const ql_baseband *residue, const ql_residue_near &near, ql_spot *out, int room) {
                if (p->diag) say(log, QL_RESIDUE_LINE, near.count);
                if (redo_map(log, residue, near, p, &map) != 0) return 0;
                return std::max(0, search(log, residue, &map, p, &near, &stats, out, room));
            });
    if (n > 0) sort_spots(spots, n);
    return n;
}

} // namespace

int ql_decode_spectrogram(const ql_baseband *bb, const ql_params *p, ql_chipmap *map) {
    diag_log log;
    return make_spectrogram(&log, bb, p, map);
}

int ql_run_stages(const ql_baseband *bb, const ql_chipmap *map, const ql_params *p, ql_spot *spots,
                  int capacity) {
    diag_log log;
    search_stats stats;
    return run_stages(&log, bb, map, nullptr, nullptr, &stats, p, spots, capacity);
}

// The most specific refusal wins: the lowest status of the alignments tried.
alignment_choice choose_alignment(int count, const std::function<int(int)> &try_alignment) {
    int status = 0;
    for (int a = 0; a < count; a++) {
        const int st = try_alignment(a);
        if (st == 0) return {a, 0};
        if (status == 0 || st < status) status = st;
    }
    return {-1, status};
}

// Of two spots of different callsigns at one frame's place (the same carrier, frames overlapping
// by more than half) from the rate errors of an averaged decode, the one read stronger stands: the
// frames summed at a wrong rate smear the frame, and list decoding can take the smeared sum to
// another codeword, while the sum at the right rate reads the frame at a higher SNR.
void pool_rate_run(const ql_spot *run, int n_run, double chip_s, double half_frame, ql_spot *pool,
                   int *n_pool, int capacity, bool diag) {
    const auto drop = [diag](const ql_spot &weak, const ql_spot &strong) {
        if (diag)
            std::fprintf(stderr,
                         "Averaging: %s at t=%.3f s f=%.2f Hz is read stronger as %s at another "
                         "rate error, dropped\n",
                         weak.call, weak.dt, weak.freq, strong.call);
    };
    for (int i = 0; i < n_run; i++) {
        const ql_spot &r = run[i];
        const auto rival = [&](const ql_spot &o) {
            return std::strcmp(o.call, r.call) != 0 &&
                   std::fabs(o.freq - r.freq) < SAME_CARRIER_CHIPS / chip_s &&
                   overlap_by_half(o.dt, spot_frame_s(o, chip_s), r.dt, spot_frame_s(r, chip_s));
        };
        ql_spot *const end = pool + *n_pool;
        const ql_spot *stronger =
            std::find_if(pool, end, [&](const ql_spot &o) { return rival(o) && o.snr >= r.snr; });
        if (stronger != end) {
            drop(r, *stronger);
            continue;
        }
        for (const ql_spot *o = pool; o != end; o++)
            if (rival(*o)) drop(*o, r);
        *n_pool = static_cast<int>(std::remove_if(pool, end, rival) - pool);
        pool_tile(&r, 1, half_frame, pool, n_pool, capacity);
    }
}

// Keeps one spot per callsign and half frame across tiles: a blind decode replaces a
// deep-search hit or a weaker blind decode; a deep-search hit never replaces anything.
void pool_tile(const ql_spot *tile, int n_tile, double half_frame, ql_spot *pool, int *n_pool,
               int capacity) {
    for (int i = 0; i < n_tile && *n_pool < capacity; i++) {
        const ql_spot &r = tile[i];
        ql_spot *s = nullptr;
        for (int j = 0; j < *n_pool && !s; j++)
            if (std::strcmp(pool[j].call, r.call) == 0 && std::fabs(pool[j].dt - r.dt) < half_frame)
                s = &pool[j];
        if (!s)
            pool[(*n_pool)++] = r;
        else if (r.deep == 0 && (s->deep != 0 || s->snr < r.snr))
            *s = r;
    }
}

namespace {

// The parameters a decode of count samples at rate runs with (spread cut to the band) and its
// baseband rate; -1 when no working rate fits the input.
int plan_decode(int count, int rate, const ql_params *params, ql_params *p, int *bb_rate) {
    *p = spread_in_band(params);
    return working_rate(count, rate, *p, bb_rate);
}

} // namespace

int ql_decode_fits(int count, int rate, const ql_params *params) {
    if (!params) return -1;
    ql_params quiet = *params, p;
    quiet.diag = 0;
    int bb_rate;
    return plan_decode(count, rate, &quiet, &p, &bb_rate);
}

int ql_decode_baseband(const double *x, const double *y, int count, int rate,
                       const ql_params *params, ql_params *planned, ql_baseband *bb) {
    int bb_rate;
    if (plan_decode(count, rate, params, planned, &bb_rate) != 0) return -1;
    const ql_blanked in = ql_blank_front(x, y, count, rate, params->diag);
    return y ? ql_baseband_iq(in.x, in.y, count, rate, planned->freq_hz, bb_rate, bb)
             : ql_baseband_real(in.x, count, rate, planned->freq_hz, bb_rate, bb);
}

namespace {

// The narrow decode of audio (y null) or I/Q.
int decode_narrow(const double *x, const double *y, int count, int rate, const ql_params *params,
                  ql_spot *spots, int capacity) {
    ql_thread_scope threads(params->threads);
    ql_params p;
    ql_baseband bb;
    if (ql_decode_baseband(x, y, count, rate, params, &p, &bb) != 0) return -1;
    diag_log log;
    const int n = run(&log, &bb, &p, spots, capacity);
    ql_baseband_free(&bb);
    return n;
}

} // namespace

int ql_decode_real(const double *samples, int count, int rate, const ql_params *params,
                   ql_spot *spots, int capacity) {
    if (!(params->protocols & (QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L))) return 0;
    return decode_narrow(samples, nullptr, count, rate, params, spots, capacity);
}

int ql_decode_iq(const double *i, const double *q, int count, int rate, const ql_params *params,
                 ql_spot *spots, int capacity) {
    return decode_narrow(i, q, count, rate, params, spots, capacity);
}

namespace {

// The scan keeps at most one hit within this many Hz of a stronger one.
constexpr double SCAN_SEPARATION_HZ = 30.0;

// Half-width searched around a scan hit: a weaker beacon that the scan leaves without a hit of
// its own, closer than the separation to a stronger one, lies inside the stronger's tile, the
// hit's own error (half a scan bin of 1/(2T)) allowed for.
double tile_half_width(double chip_s) {
    return SCAN_SEPARATION_HZ + 0.25 / chip_s;
}

} // namespace

int ql_decode_wide(const double *x, const double *y, int count, int rate, const ql_params *params,
                   double threshold, int scan_limit, ql_spot *spots, int capacity) {
    ql_thread_scope threads(params->threads);
    const ql_blanked in = ql_blank_front(x, y, count, rate, params->diag);
    const double chip = ql_chip_s(params->mode);
    // The scan returns at most one hit per scanned bin, and it scans fewer than 2L + 1
    // bins of one chip's transform.
    const double most_bins = 2.0 * std::fabs(chip) * rate + 1.0;
    const int limit = static_cast<int>(std::min<double>(scan_limit, std::min(most_bins, 1e9)));
    auto hits = ql_alloc<ql_scan_hit>(static_cast<size_t>(std::max(1, limit)));
    if (!hits) return -1;
    int nbins;
    const int n_hits = ql_scan(in.x, in.y, count, rate, chip, params->freq_hz - params->tol_hz,
                               params->freq_hz + params->tol_hz, threshold, SCAN_SEPARATION_HZ,
                               limit, hits.get(), &nbins, params->diag);
    if (n_hits < 0) return -1;
    if (params->diag)
        std::fprintf(stderr, "Scan: %d frequenc%s above %.1f sigma\n", n_hits,
                     n_hits == 1 ? "y" : "ies", threshold);
    if (n_hits == 0) return 0;

    ql_params tile = spread_in_band(params);
    tile.tol_hz = tile_half_width(chip) + tile.spread_hz / 2;
    tile.false_alarms = params->false_alarms / n_hits;
    int bb_rate;
    if (working_rate(count, rate, tile, &bb_rate) != 0) return -1;
    ql_spectrum spectrum;
    const int rc = y ? ql_spectrum_iq(in.x, in.y, count, rate, bb_rate, &spectrum)
                     : ql_spectrum_real(in.x, count, rate, bb_rate, &spectrum);
    if (rc != 0) return -1;
    // The tiles decode on the threads, each into its own spots and lines; they are pooled and
    // their lines written in tile order, up to the tile that fills the pool.
    struct tile_result {
        ql_spot spots[16];
        int n = -1;
        diag_log log{true, {}};
    };
    std::vector<tile_result> tiles(static_cast<size_t>(n_hits));
    ql_parallel_for(n_hits, ql_threads(), [&](int h) {
        tile_result &t = tiles[static_cast<size_t>(h)];
        if (params->diag)
            say(&t.log, "--- tile %d/%d: %.1f Hz (scan z=%.1f)\n", h + 1, n_hits, hits[h].freq_hz,
                hits[h].z);
        ql_params own = tile;
        own.freq_hz = hits[h].freq_hz;
        ql_baseband bb;
        if (ql_baseband_extract(&spectrum, hits[h].freq_hz, &bb) != 0) return;
        t.n = run(&t.log, &bb, &own, t.spots, 16);
        ql_baseband_free(&bb);
    });
    int n_pool = 0;
    diag_log out;
    for (int h = 0; h < n_hits && n_pool < capacity; h++) {
        const tile_result &t = tiles[static_cast<size_t>(h)];
        pass_on(&out, t.log);
        pool_tile(t.spots, t.n, 0.5 * QLC_CHIPS * chip, spots, &n_pool, capacity);
    }
    ql_spectrum_free(&spectrum);
    if (n_pool > 0) sort_spots(spots, n_pool);
    return n_pool;
}

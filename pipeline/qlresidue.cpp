// Rebuilding of decoded on-off-keyed frames from their spots, their subtraction from the
// baseband, and the search of the residue for the signals they hid.
#include "pipeline/qlresidue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#include "core/qlconst.h"
#include "core/qlparallel.h"
#include "core/qlsync.h"
#include "opera/qlcenc.h"
#include "quill/quill.h"

namespace {

using cd = std::complex<double>;

// Chips in one span of the amplitude fit: enough ON chips (one in every pair) to hold the
// fit's noise well below a weak frame's level, few enough to follow slow fading and the phase
// that the fitted carrier's small error turns through.
constexpr int SPAN_CHIPS = 8;
// Searches of a residue at most: the second finds what the first residue's spots still hid.
constexpr int RESIDUE_PASSES = 2;

// Baseband samples of margin on either side of a rebuilt frame, for the ringing of its edges.
constexpr int MARGIN_CHIPS = 2;
// The frame is keyed at this many times the baseband rate before it is cut to the baseband's
// band: keyed at the baseband rate itself, the sidebands of its edges beyond the band would fold
// into it (a 0.128 s chip at 500 Hz folds 0.6 % of its power).
constexpr int OVERSAMPLE = 8;
// Samples of a rebuilt frame below which a range of its sample loops is not split further.
constexpr long long SAMPLES_MIN = 4096;

// One decoded frame keyed on the baseband: unit amplitude key down.
struct frame_model {
    const unsigned char *chips;
    int nchips;
    int chip_len; // baseband samples
    int start;    // baseband sample of chip 0's first sample
    double f0;    // Hz from the baseband centre at the frame's mid time
    double drift; // Hz/s
    double rate;  // baseband rate, Hz
};

// The model's key-down carrier at time u, in baseband samples; 0 keyed up or outside.
cd model_at(const frame_model &m, double u) {
    const double rel = u - m.start;
    if (rel < 0 || rel >= m.nchips * m.chip_len || !m.chips[static_cast<int>(rel) / m.chip_len])
        return 0.0;
    const double t = (rel - 0.5 * m.nchips * m.chip_len) / m.rate; // from the frame's middle
    const double cycles = m.f0 * t + 0.5 * m.drift * t * t;
    return std::polar(1.0, QL_TWO_PI * (cycles - std::floor(cycles)));
}

// The model over baseband samples first .. first + samples.size() - 1, band-limited as the
// baseband is: keyed OVERSAMPLE times finer and cut by the same spectrum slice. 0, or -1.
int keyed_model(const frame_model &m, int first, std::vector<cd> *samples) {
    const double rate = std::round(m.rate);
    const size_t len = samples->size(), fine = len * OVERSAMPLE;
    if (rate != m.rate || !(rate * OVERSAMPLE < 2e9) || fine > static_cast<size_t>(INT32_MAX))
        return -1;
    std::vector<double> i(fine), q(fine);
    ql_parallel_ranges(
        static_cast<long long>(fine), SAMPLES_MIN, ql_threads(), [&](long long lo, long long hi) {
            for (long long k = lo; k < hi; k++) {
                const cd v = model_at(m, first + static_cast<double>(k) / OVERSAMPLE);
                i[static_cast<size_t>(k)] = v.real();
                q[static_cast<size_t>(k)] = v.imag();
            }
        });
    ql_baseband cut;
    if (ql_baseband_iq(i.data(), q.data(), static_cast<int>(fine),
                       static_cast<int>(rate) * OVERSAMPLE, 0.0, static_cast<int>(rate), &cut) != 0)
        return -1;
    const bool whole = cut.count >= static_cast<int>(len);
    if (whole) std::copy(cut.samples, cut.samples + len, samples->begin());
    ql_baseband_free(&cut);
    return whole ? 0 : -1;
}

// A rebuilt frame: the band-limited model from sample `first` on.
struct rebuilt {
    int first;
    std::vector<cd> model;
    cd at(int s) const {
        const int k = s - first;
        return k >= 0 && k < static_cast<int>(model.size()) ? model[static_cast<size_t>(k)] : 0.0;
    }
};

// The baseband samples first .. last - 1 a frame of nchips chips from sample start is rebuilt
// over: its chips and MARGIN_CHIPS more on either side.
struct sample_span {
    long long first, last;
};

sample_span rebuilt_span(long long start, int nchips, int chip_len) {
    return {start - MARGIN_CHIPS * static_cast<long long>(chip_len),
            start + (nchips + MARGIN_CHIPS) * static_cast<long long>(chip_len)};
}

int rebuild(const frame_model &m, rebuilt *r) {
    const sample_span span = rebuilt_span(m.start, m.nchips, m.chip_len);
    r->first = static_cast<int>(span.first);
    r->model.assign(static_cast<size_t>(span.last - span.first), 0.0);
    return keyed_model(m, r->first, &r->model);
}

// The rebuilt frame of m with its carrier moved by dhz: turned sample by sample by the phase the
// shift adds from the frame's middle on. That is the frame keyed at the new carrier and cut to
// the band but for the little of its spectrum that the shift moves across the band's edges,
// where its sidebands lie far below the noise, and it spares keying and cutting it again.
void retune(const frame_model &m, double dhz, rebuilt *r) {
    const double middle = m.start + 0.5 * m.nchips * m.chip_len;
    ql_parallel_ranges(static_cast<long long>(r->model.size()), SAMPLES_MIN, ql_threads(),
                       [&](long long lo, long long hi) {
                           for (long long k = lo; k < hi; k++) {
                               const double cycles =
                                   dhz * (r->first + static_cast<double>(k) - middle) / m.rate;
                               r->model[static_cast<size_t>(k)] *=
                                   std::polar(1.0, QL_TWO_PI * (cycles - std::floor(cycles)));
                           }
                       });
}

// The rebuilt frame as the span fit reads it.
ql_span_model span_model(const frame_model &m, const rebuilt &r) {
    return {r.model.data(), r.first,  static_cast<int>(r.model.size()),
            m.start,        m.nchips, m.chip_len};
}

int frame_chips(const ql_spot &spot) {
    return spot.protocol == QL_PROTO_QUILL_L ? 2 * ql_ncoded(1) + 1 : QLC_CHIPS;
}

double frame_s(const ql_spot &spot, double chip_s) {
    return frame_chips(spot) * chip_s;
}

// A spot of the same callsign already among spots[0 .. n), within half a frame of start.
bool spotted_before(const ql_spot *spots, int n, const ql_spot &s, double chip_s) {
    for (int j = 0; j < n; j++)
        if (std::strcmp(spots[j].call, s.call) == 0 &&
            std::fabs(spots[j].dt - s.dt) < 0.5 * frame_s(s, chip_s))
            return true;
    return false;
}

// Another of the n spots lies at s's carrier (within a chip's bandwidth) with a frame that
// overlaps s's by more than half the shorter, and is stronger: s is the decode of a part of that
// frame (a short frame's window of a long one, or the remainder of a subtracted frame that the
// rebuilt one did not take out, such as a faded frame's, decoded as a callsign of a near pattern).
bool outshone(const ql_spot *spots, int n, const ql_spot &s, double chip_s) {
    for (int j = 0; j < n; j++) {
        const ql_spot &o = spots[j];
        if (&o == &s || !(std::fabs(o.freq - s.freq) < 1.0 / chip_s) || !(o.snr > s.snr)) continue;
        const double len_o = frame_s(o, chip_s), len_s = frame_s(s, chip_s);
        const double overlap = std::min(o.dt + len_o, s.dt + len_s) - std::max(o.dt, s.dt);
        if (overlap > 0.5 * std::min(len_o, len_s)) return true;
    }
    return false;
}

// Chips of time around a subtracted frame: the stages realign a candidate by up to 6 chips, and
// the rebuilt frame reaches 2 chips beyond its ends.
constexpr double NEAR_CHIPS = 8.0;

// The share of the noise below which a subtracted frame's sidebands leave a map cell as it was.
constexpr double SIDEBAND_SHARE = 0.05;

// The subtraction of frame o leaves the map of the residue as it was beyond the reach of
// ql_near_subtracted: there its key-down sidebands, through a window of one chip (falling as
// 1/(pi f T)^2), are below SIDEBAND_SHARE of the noise, which holds up to 12.5 dB above the noise
// in a chip's bandwidth. A stronger frame (or one without an SNR) changes the noise floors and
// the score map across the band. frame_avg: o's SNR is the frame's average, not key down.
bool changes_only_near(const ql_spot &o, double chip_s, bool frame_avg) {
    if (o.snr == -99.0 || !std::isfinite(o.snr)) return false;
    const int chips = frame_chips(o), pairs = (chips - 1) / 2;
    const double average_db = frame_avg ? 10.0 * std::log10((pairs + 1.0) / chips) : 0.0;
    const double key_down_db = o.snr - average_db + 10.0 * std::log10(2500.0 * chip_s);
    const double x = std::numbers::pi * QL_NEAR_BANDWIDTHS;
    return std::pow(10.0, key_down_db / 10.0) / (x * x) < SIDEBAND_SHARE;
}

// A copy of a baseband's usable samples that ql_baseband_free releases.
int copy_baseband(const ql_baseband &bb, ql_baseband *out) {
    *out = bb;
    out->samples = static_cast<cd *>(ql_fft_malloc(sizeof(cd) * static_cast<size_t>(bb.count)));
    if (!out->samples) return -1;
    std::copy(bb.samples, bb.samples + bb.count, out->samples);
    return 0;
}

struct baseband_guard {
    ql_baseband *bb;
    ~baseband_guard() { ql_baseband_free(bb); }
};

} // namespace

int ql_spot_chips(const ql_spot *spot, unsigned char *chips) {
    switch (spot->protocol) {
    case QL_PROTO_OPERA:
        return qlc_encode(spot->call, chips, nullptr) == 0 ? QLC_CHIPS : -1;
    case QL_PROTO_QUILL_S:
    case QL_PROTO_QUILL_L: {
        const int kind = spot->protocol == QL_PROTO_QUILL_S ? 0 : 1;
        return ql_encode(kind, spot->call, spot->locator, chips) == 0 ? 2 * ql_ncoded(kind) + 1
                                                                      : -1;
    }
    default:
        return -1;
    }
}

namespace {

// The chip length and first sample of a spot's frame on bb, in samples; false when they do not
// fit the rebuilding's integers.
bool frame_place(const ql_baseband &bb, const ql_spot &spot, double chip_s, double *chip_len,
                 double *start) {
    *chip_len = std::round(bb.rate * chip_s);
    *start = std::round(spot.dt * bb.rate);
    return *chip_len >= 1.0 && *chip_len * static_cast<double>(QL_MAX_CHIPS) < 1e8 &&
           std::fabs(*start) < 1e9;
}

// A spot's frame rebuilt for its subtraction: its model and the band-limited frame. It reads of
// the baseband only its rate, centre and length, so that the frames of several spots are
// rebuilt side by side before any is taken out.
struct rebuilt_frame {
    unsigned char chips[QL_MAX_CHIPS];
    frame_model m;
    rebuilt r;
    bool ok = false;
};

int rebuild_frame(const ql_baseband &bb, const ql_spot &spot, double chip_s, rebuilt_frame *out) {
    const int nchips = ql_spot_chips(&spot, out->chips);
    double chip_len, start;
    if (nchips < 0 || !frame_place(bb, spot, chip_s, &chip_len, &start)) return -1;
    out->m = {out->chips,
              nchips,
              static_cast<int>(chip_len),
              static_cast<int>(start),
              spot.freq - bb.center_hz,
              std::isfinite(spot.drift) ? spot.drift : 0.0,
              bb.rate};
    if (rebuild(out->m, &out->r) != 0) return -1;
    out->ok = true;
    return 0;
}

// The fit of a rebuilt frame's amplitude on bb, after its carrier is corrected by the fit
// before; empty when memory runs out or nothing fits.
ql_span_fit fit_frame(const ql_baseband &bb, rebuilt_frame *frame) {
    frame_model &m = frame->m;
    try {
        ql_span_fit f = ql_fit_spans(bb.samples, bb.count, span_model(m, frame->r), SPAN_CHIPS);
        if (f.amp.empty()) return f;
        const double correction = ql_span_residual_hz(f, m.rate);
        m.f0 += correction;
        retune(m, correction, &frame->r);
        return ql_fit_spans(bb.samples, bb.count, span_model(m, frame->r), SPAN_CHIPS);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

// Takes a rebuilt frame out of bb, scaled by its fitted amplitude; -1 (bb untouched) when it
// gives none.
int take_out(ql_baseband *bb, rebuilt_frame *frame) {
    if (!frame->ok) return -1;
    const ql_span_fit f = fit_frame(*bb, frame);
    if (f.amp.empty()) return -1;
    const rebuilt &r = frame->r;
    const int first = std::max(0, r.first);
    const int last = std::min(bb->count, r.first + static_cast<int>(r.model.size()));
    size_t j = 0;
    for (int s = first; s < last; s++) bb->samples[s] -= ql_span_amplitude(f, &j, s) * r.at(s);
    return 0;
}

// The frames of spots[0 .. n) rebuilt on the threads (a failed one is left not ok); false when
// memory runs out.
bool rebuild_frames(const ql_baseband &bb, const ql_spot *spots, int n, double chip_s,
                    std::vector<rebuilt_frame> *frames) {
    try {
        *frames = std::vector<rebuilt_frame>(static_cast<size_t>(n)); // each rebuilt in place
        std::atomic<bool> short_of_memory{false};
        ql_parallel_for(n, ql_threads(), [&](int k) {
            try {
                rebuild_frame(bb, spots[k], chip_s, &(*frames)[static_cast<size_t>(k)]);
            } catch (const std::bad_alloc &) {
                short_of_memory = true;
            }
        });
        return !short_of_memory;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace

int ql_subtract_spot(ql_baseband *bb, const ql_spot *spot, double chip_s) {
    std::vector<rebuilt_frame> frame;
    if (!rebuild_frames(*bb, spot, 1, chip_s, &frame)) return -1; // the baseband is untouched
    return take_out(bb, &frame[0]);
}

bool ql_near_subtracted(const ql_residue_near *near, double freq_hz, double t, double len_s) {
    const double margin = NEAR_CHIPS * near->chip_s;
    for (int j = 0; j < near->count; j++) {
        const ql_spot &o = near->spots[j];
        if (std::fabs(freq_hz - o.freq) < QL_NEAR_BANDWIDTHS / near->chip_s &&
            t < o.dt + frame_s(o, near->chip_s) + margin && t + len_s > o.dt - margin)
            return true;
    }
    return false;
}

int ql_near_regions(const ql_residue_near *near, double len_s, double bandwidths, double pad_s,
                    double pad_hz, double center_hz, ql_map_region *out) {
    const double margin = NEAR_CHIPS * near->chip_s + pad_s;
    const double reach = std::min(bandwidths, QL_NEAR_BANDWIDTHS) / near->chip_s + pad_hz;
    for (int j = 0; j < near->count; j++) {
        const ql_spot &o = near->spots[j];
        out[j] = {o.dt - margin - len_s, o.dt + frame_s(o, near->chip_s) + margin,
                  o.freq - center_hz - reach, o.freq - center_hz + reach};
    }
    std::sort(out, out + near->count,
              [](const ql_map_region &a, const ql_map_region &b) { return a.f_lo < b.f_lo; });
    int n = 0;
    for (int j = 0; j < near->count; j++) {
        const ql_map_region r = out[j];
        if (n == 0 || r.f_lo > out[n - 1].f_hi) {
            out[n++] = r;
            continue;
        }
        ql_map_region &last = out[n - 1];
        last = {std::min(last.t_lo, r.t_lo), std::max(last.t_hi, r.t_hi), last.f_lo,
                std::max(last.f_hi, r.f_hi)};
    }
    return n;
}

void ql_subtracted_samples(const ql_baseband *bb, const ql_spot *spot, double chip_s,
                           long long *first, long long *last) {
    double chip_len, start;
    *first = *last = 0;
    if (!frame_place(*bb, *spot, chip_s, &chip_len, &start)) return;
    const sample_span span =
        rebuilt_span(static_cast<long long>(start), frame_chips(*spot), static_cast<int>(chip_len));
    *first = std::clamp<long long>(span.first, 0, bb->count);
    *last = std::clamp<long long>(span.last, *first, bb->count);
}

int ql_search_residue(const ql_baseband *bb, const ql_params *p, ql_spot *spots, int n,
                      int capacity,
                      const std::function<int(const ql_baseband *, const ql_residue_near &,
                                              ql_spot *, int)> &search) {
    if (!ql_subtract_on() || n <= 0 || n >= capacity || bb->count <= 0) return n;
    const double chip = ql_chip_s(p->mode);
    ql_baseband residue;
    if (copy_baseband(*bb, &residue) != 0) return n;
    baseband_guard release{&residue};
    ql_array<ql_spot> found = ql_alloc<ql_spot>(static_cast<size_t>(capacity - n));
    ql_array<ql_spot> subtracted = ql_alloc<ql_spot>(static_cast<size_t>(capacity));
    if (!found || !subtracted) return n;
    std::vector<rebuilt_frame> frames;
    for (int pass = 0, from = 0; pass < RESIDUE_PASSES && from < n && n < capacity; pass++) {
        ql_residue_near near{subtracted.get(), 0, chip, true};
        // The frames are rebuilt side by side; each is fitted and taken out in spot order, on
        // what the spots before it left.
        if (!rebuild_frames(residue, spots + from, n - from, chip, &frames)) break;
        for (size_t k = 0; from < n; from++, k++) {
            if (take_out(&residue, &frames[k]) != 0) continue;
            subtracted[near.count++] = spots[from];
            near.local = near.local && changes_only_near(spots[from], chip, p->snr_frame_avg != 0);
        }
        if (near.count == 0) break;
        const int got = search(&residue, near, found.get(), capacity - n);
        for (int k = 0; k < got && n < capacity; k++)
            if (!spotted_before(spots, n, found[k], chip) &&
                !outshone(found.get(), got, found[k], chip) && !outshone(spots, n, found[k], chip))
                spots[n++] = found[k];
    }
    return n;
}

// One decode of a block for every selected mode, through the shared pipeline and the PI4
// block decoder, turned into monitor spots.
#include "apps/mon/mondecode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "apps/mon/monaverage.h"
#include "pi4/pi4blocks.h"
#include "pi4/pi4iq.h"
#include "pi4/pi4pipe.h"
#include "pipeline/qlaverage.h"
#include "pipeline/qlblocks.h"
#include "quill/quill.h"

namespace {

constexpr int32_t OOK_BITS = QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L;
constexpr int MAX_SPOTS = 64;
constexpr double AUDIO_CARRIER_HZ = 1500.0;
// Above this half-width the programs scan the band first and decode tile by tile.
constexpr double WIDE_TOL_HZ = 1000.0;
constexpr double SCAN_SIGMAS = 6.0;
constexpr int SCAN_LIMIT = 40;
// I/Q PI4: the candidate is mixed to this audio carrier and decoded as receiver audio.
constexpr double PI4_IQ_AUDIO_HZ = 800.0;
constexpr int PI4_RATE_HZ = 12000;
constexpr double PI4_IQ_TOL_MAX_HZ = 150.0;
// A long recording's PI4 search: starts owned by one block, s, and the most I/Q samples a block
// holds (at least a minute of starts whatever the rate).
constexpr double PI4_BLOCK_S = 600.0;
constexpr double PI4_BLOCK_MIN_S = 60.0;
constexpr double PI4_IQ_BLOCK_FRAMES = 1 << 23;
// Fewest candidates a stage of a decode that searches part of the starts may refine: two at a
// steady carrier (after which the stage gives the place up), one at a frame of another mode,
// one at the frame itself.
constexpr int MIN_PART_CANDIDATES = 4;

ql_params base_params(const mon_modes &m, double end_min, double end_max) {
    ql_params p;
    ql_params_default(&p);
    p.end_min = end_min;
    p.end_max = end_max;
    p.deep = m.deep;
    p.known_only = m.known_only;
    p.known_list = m.known.empty() ? nullptr : m.known.data();
    p.known_count = static_cast<int32_t>(m.known.size());
    if (!m.names.empty()) {
        p.allow_list = reinterpret_cast<const char(*)[12]>(m.names.data());
        p.allow_count = static_cast<int32_t>(m.names.size());
    }
    p.pi4_freq_hz = m.pi4_freq_hz;
    p.pi4_tol_hz = m.pi4_tol_hz;
    return p;
}

// Seconds of frame starts a stage with frames of frame_s searches in a block of block_s s:
// every start of the block (a frame may reach edge_frac of its length out of either end),
// or with `bounded` only those whose frames lie within the start and end limits of p.
double start_stretch(const ql_params &p, double frame_s, double block_s, bool bounded) {
    const double edge = std::clamp(p.edge_frac, 0.0, 0.5) * frame_s;
    double lo = -edge, hi = block_s - frame_s + edge;
    if (bounded) {
        lo = std::max({lo, p.start_min, p.end_min - frame_s});
        if (p.start_max >= 0) hi = std::min(hi, p.start_max);
        if (p.end_max >= 0) hi = std::min(hi, p.end_max - frame_s);
    }
    return std::max(0.0, hi - lo);
}

// Candidate budget of each stage of a decode of block_s s with p: the budget of a decode of the
// whole block, in proportion to the starts the limits of p leave, rounded up, at least
// MIN_PART_CANDIDATES. The stages share the field, so the largest share of them sets it.
int32_t part_budget(const ql_params &p, double block_s) {
    double share = 0;
    for (int32_t bit : {QL_PROTO_OPERA, QL_PROTO_QUILL_S, QL_PROTO_QUILL_L}) {
        if (!(p.protocols & bit)) continue;
        const double frame_s = mon_frame_seconds(bit, p.mode);
        const double whole = start_stretch(p, frame_s, block_s, false);
        share = std::max(share, whole > 0 ? start_stretch(p, frame_s, block_s, true) / whole : 1.0);
    }
    const double budget = std::ceil(share * p.max_cand);
    return std::min(p.max_cand,
                    std::max<int32_t>(MIN_PART_CANDIDATES, static_cast<int32_t>(budget)));
}

mon_spot to_spot(const ql_spot &s, double opera_mode) {
    mon_spot r{};
    r.call = s.call;
    r.locator = s.locator;
    r.snr_db = s.snr;
    r.dt_s = s.dt;
    r.audio_hz = s.freq;
    r.rf_hz = NAN;
    r.drift_hz_s = s.drift;
    r.deep = s.deep != 0;
    r.frame_s = mon_frame_seconds(s.protocol, opera_mode);
    if (s.protocol == QL_PROTO_OPERA) {
        r.mode = "OPERA";
        r.sub = mon_opera_sub(opera_mode);
    } else if (s.protocol == QL_PROTO_PI4) {
        r.mode = "PI4";
    } else {
        r.mode = "QUILL";
        r.sub = s.protocol == QL_PROTO_QUILL_S ? "S" : "L";
    }
    return r;
}

// The route of the programs: a search wider than WIDE_TOL_HZ scans the band first.
ql_route route_of(const ql_params &p) {
    ql_route r;
    r.wide = p.tol_hz > WIDE_TOL_HZ;
    r.threshold = SCAN_SIGMAS;
    r.scan_limit = SCAN_LIMIT;
    return r;
}

void add_ook_spots(const ql_spot *spots, int n, double opera_mode, std::vector<mon_spot> *out) {
    for (int k = 0; k < n; k++) out->push_back(to_spot(spots[k], opera_mode));
}

// One run of the pipeline over the block with the stages of p.protocols.
int run_ook(const mon_block &b, const ql_params &p, double opera_mode, std::vector<mon_spot> *out) {
    ql_spot spots[MAX_SPOTS];
    int n;
    if (route_of(p).wide)
        n = ql_decode_wide(b.x, b.y, b.count, b.rate, &p, SCAN_SIGMAS, SCAN_LIMIT, spots,
                           MAX_SPOTS);
    else if (b.y)
        n = ql_decode_iq(b.x, b.y, b.count, b.rate, &p, spots, MAX_SPOTS);
    else
        n = ql_decode_real(b.x, b.count, b.rate, &p, spots, MAX_SPOTS);
    add_ook_spots(spots, n, opera_mode, out);
    return n < 0 ? -1 : 0;
}

// The same run over a recording read block by block, with room for MAX_SPOTS a block.
int run_ook_blocks(const ql_source &src, const ql_params &p, double opera_mode, bool *read_failed,
                   std::vector<mon_spot> *out) {
    const double block_s = ql_block_seconds();
    const int blocks = ql_plan_blocks(src.count, src.rate, &p, block_s).count;
    std::vector<ql_spot> spots(static_cast<size_t>(MAX_SPOTS) * static_cast<size_t>(blocks));
    bool failed = false;
    const int n = ql_decode_blocks(src, &p, route_of(p), block_s, spots.data(),
                                   static_cast<int>(spots.size()), &failed);
    *read_failed = *read_failed || failed;
    add_ook_spots(spots.data(), n, opera_mode, out);
    return n < 0 ? -1 : 0;
}

// OPERA and QUILL share one spectrogram when they search the same band at the same chip.
// run(params) decodes with the stages of params.protocols and returns 0 or -1.
template <class Run>
int decode_ook(bool iq, const mon_modes &m, int32_t bits, double end_min, double end_max, Run run) {
    const double opera_freq = mon_carrier_hz(m.opera_freq_hz, iq);
    const double quill_freq = mon_carrier_hz(m.quill_freq_hz, iq);
    const int32_t opera = bits & QL_PROTO_OPERA;
    const int32_t quill = bits & (QL_PROTO_QUILL_S | QL_PROTO_QUILL_L);
    ql_params p = base_params(m, end_min, end_max);
    const bool shared = opera && quill && m.opera_mode == 0.5 && opera_freq == quill_freq &&
                        m.opera_tol_hz == m.quill_tol_hz;
    int failed = 0, runs = 0;
    if (shared) {
        p.protocols = bits;
        p.freq_hz = opera_freq;
        p.tol_hz = m.opera_tol_hz;
        return run(p);
    }
    if (opera) {
        p.protocols = opera;
        p.mode = m.opera_mode;
        p.freq_hz = opera_freq;
        p.tol_hz = m.opera_tol_hz;
        failed += run(p) != 0;
        runs++;
    }
    if (quill) {
        p.protocols = quill;
        p.mode = 0.5;
        p.freq_hz = quill_freq;
        p.tol_hz = m.quill_tol_hz;
        failed += run(p) != 0;
        runs++;
    }
    return runs > 0 && failed == runs ? -1 : 0;
}

// PI4 decodes run on receiver audio: an I/Q block is first mixed down to it and the
// carriers of its spots moved back to offsets from the capture centre. decode(x, count, rate,
// params) returns 0 or -1.
template <class Decode>
int pi4_audio(const mon_block &b, const mon_modes &m, ql_params *p, double *shift_hz,
              Decode decode) {
    p->protocols = QL_PROTO_PI4;
    *shift_hz = 0;
    if (!b.y) return decode(b.x, b.count, b.rate, p);
    double *audio = nullptr;
    int count = 0;
    if (iq_mix_to_audio(b.x, b.y, b.count, b.rate, m.pi4_freq_hz, PI4_IQ_AUDIO_HZ, PI4_RATE_HZ,
                        &audio, &count) != 0)
        return -1;
    std::unique_ptr<double, decltype(&free)> hold(audio, &free);
    p->pi4_freq_hz = PI4_IQ_AUDIO_HZ;
    p->pi4_tol_hz = std::min(m.pi4_tol_hz, PI4_IQ_TOL_MAX_HZ);
    *shift_hz = m.pi4_freq_hz - PI4_IQ_AUDIO_HZ;
    return decode(audio, count, PI4_RATE_HZ, p);
}

void add_pi4_spots(const ql_spot *spots, int n, double shift_hz, const mon_modes &m,
                   std::vector<mon_spot> *out) {
    for (int k = 0; k < n; k++) {
        mon_spot s = to_spot(spots[k], m.opera_mode);
        s.audio_hz += shift_hz;
        out->push_back(s);
    }
}

// PI4 in the block with the start and end windows of p.
int decode_pi4(const mon_block &b, const mon_modes &m, ql_params p, std::vector<mon_spot> *out) {
    double shift_hz = 0;
    return pi4_audio(b, m, &p, &shift_hz,
                     [&](const double *x, int count, int rate, const ql_params *q) {
                         ql_spot spots[MAX_SPOTS];
                         const int n = ql_pi4_decode(x, count, rate, q, spots, MAX_SPOTS);
                         add_pi4_spots(spots, n, shift_hz, m, out);
                         return n < 0 ? -1 : 0;
                     });
}

// Own starts of one PI4 block of a long recording, s: as lirad takes them, ten minutes unless
// the environment says otherwise; an I/Q block is held to about PI4_IQ_BLOCK_FRAMES samples.
double pi4_block_length(const ql_source &src) {
    const double own = src.iq ? std::floor(PI4_IQ_BLOCK_FRAMES / src.rate) : PI4_BLOCK_S;
    return pi4_block_seconds(std::clamp(own, PI4_BLOCK_MIN_S, PI4_BLOCK_S));
}

// PI4 over a recording read block by block: block k owns the starts from k to k + 1 block
// lengths and holds a transmission and a second more beyond them, so that each transmission it
// owns lies whole in it; a block's search starts where the last transmission taken ends.
int decode_pi4_blocks(const ql_source &src, const mon_modes &m, bool *read_failed,
                      std::vector<mon_spot> *out) {
    const double d = ql_pi4_duration();
    const double own_s = pi4_block_length(src);
    const double file_s = static_cast<double>(src.count) / src.rate;
    // A recording up to one block and its last transmission is searched whole.
    const bool whole = file_s <= own_s + d + 1.0;
    std::vector<double> x, y;
    double free_from = 0; // s: no start before this is searched again
    int failed = 0, blocks = 0;
    for (double own = 0; own < file_s && (blocks == 0 || !whole); own += own_s) {
        const int64_t first = std::llround(own * src.rate);
        const int64_t last =
            whole ? src.count
                  : std::min<int64_t>(src.count, std::llround((own + own_s + d + 1.0) * src.rate));
        const int n = static_cast<int>(last - first);
        x.resize(static_cast<size_t>(n));
        y.resize(src.iq ? x.size() : 0);
        if (src.read(first, n, x.data(), src.iq ? y.data() : nullptr) != 0) {
            *read_failed = true;
            return -1;
        }
        ql_params p = base_params(m, -1e9, -1.0);
        if (!whole) {
            p.start_min = std::max(0.0, free_from - own);
            // The last own start lies half a step before the next block's first.
            p.start_max = own_s - 1.0 / 120;
        }
        std::vector<mon_spot> found;
        failed +=
            decode_pi4({x.data(), src.iq ? y.data() : nullptr, n, src.rate}, m, p, &found) != 0;
        blocks++;
        for (mon_spot &s : found) {
            s.dt_s += own;
            free_from = std::max(free_from, s.dt_s + d);
            out->push_back(s);
        }
    }
    return blocks > 0 && failed == blocks ? -1 : 0;
}

void sort_by_start(std::vector<mon_spot> *spots) {
    std::stable_sort(spots->begin(), spots->end(),
                     [](const mon_spot &a, const mon_spot &b) { return a.dt_s < b.dt_s; });
}

} // namespace

double mon_carrier_hz(double freq_hz, bool iq) {
    if (std::isfinite(freq_hz)) return freq_hz;
    return iq ? 0.0 : AUDIO_CARRIER_HZ;
}

std::string mon_opera_sub(double mode) {
    if (mode == 0.5) return "05";
    char text[16];
    std::snprintf(text, sizeof text, "%g", mode);
    return text;
}

double mon_frame_seconds(int32_t protocol, double opera_mode) {
    if (protocol == QL_PROTO_PI4) return ql_pi4_duration();
    if (protocol == QL_PROTO_QUILL_L) return (2 * ql_ncoded(1) + 1) * 0.128;
    if (protocol == QL_PROTO_QUILL_S) return (2 * ql_ncoded(0) + 1) * 0.128;
    return 239 * 0.256 * opera_mode;
}

int mon_decode(const mon_block &b, const mon_modes &m, int32_t protocols, double end_min,
               double end_max, std::vector<mon_spot> *out) {
    out->clear();
    const int32_t bits = protocols & m.protocols;
    int failed = 0, lanes = 0;
    if (bits & OOK_BITS) {
        failed +=
            decode_ook(b.y != nullptr, m, bits & OOK_BITS, end_min, end_max, [&](ql_params p) {
                p.max_cand = part_budget(p, static_cast<double>(b.count) / b.rate);
                return run_ook(b, p, m.opera_mode, out);
            }) != 0;
        lanes++;
    }
    if (bits & QL_PROTO_PI4) {
        failed += decode_pi4(b, m, base_params(m, end_min, end_max), out) != 0;
        lanes++;
    }
    sort_by_start(out);
    return lanes > 0 && failed == lanes ? -1 : 0;
}

int mon_decode_source(const ql_source &src, const mon_modes &m, bool *read_failed,
                      std::vector<mon_spot> *out) {
    out->clear();
    *read_failed = false;
    int failed = 0, lanes = 0;
    if (m.protocols & OOK_BITS) {
        failed +=
            decode_ook(src.iq, m, m.protocols & OOK_BITS, -1e9, -1.0, [&](const ql_params &p) {
                return run_ook_blocks(src, p, m.opera_mode, read_failed, out);
            }) != 0;
        lanes++;
    }
    if (!*read_failed && (m.protocols & QL_PROTO_PI4)) {
        failed += decode_pi4_blocks(src, m, read_failed, out) != 0;
        lanes++;
    }
    sort_by_start(out);
    return *read_failed || (lanes > 0 && failed == lanes) ? -1 : 0;
}

int mon_prepare_pi4_average(const mon_block &b, const mon_modes &m, double period_s,
                            mon_average_attempt *attempt) {
    ql_params p = base_params(m, -1e9, -1.0);
    double shift_hz = 0;
    std::shared_ptr<ql_pi4_average> h;
    const int rc = pi4_audio(
        b, m, &p, &shift_hz, [&](const double *x, int count, int rate, const ql_params *q) {
            h.reset(ql_pi4_average_open(x, count, rate, q), &ql_pi4_average_close);
            return h ? 0 : -1;
        });
    if (rc != 0) return -1;
    const mon_modes modes = m;
    *attempt = [h, shift_hz, modes, period_s](int cycles, double lo_s, double hi_s,
                                              std::vector<mon_spot> *out) {
        ql_spot spots[MAX_SPOTS];
        const int n =
            ql_pi4_average_decode(h.get(), period_s, cycles, lo_s, hi_s, spots, MAX_SPOTS);
        add_pi4_spots(spots, n, shift_hz, modes, out);
        return n < 0 ? -1 : 0;
    };
    return 0;
}

namespace {

// Averaged decodes of one on-off-keyed mode at the settings of its single decode; a spot's
// time moves from the first of the combined frames to the last.
int prepare_ook_average(const mon_block &b, const mon_modes &m, int32_t bits, double period_s,
                        mon_average_attempt *attempt) {
    ql_params p = base_params(m, -1e9, -1.0);
    p.protocols = bits;
    const bool opera = bits == QL_PROTO_OPERA;
    p.mode = opera ? m.opera_mode : 0.5;
    p.freq_hz = mon_carrier_hz(opera ? m.opera_freq_hz : m.quill_freq_hz, b.y != nullptr);
    p.tol_hz = opera ? m.opera_tol_hz : m.quill_tol_hz;
    // The deep search's false alarms of the block are shared out among the attempts the
    // averaging loop can make on it: one per pair of its cycles at most.
    const double cycles =
        std::max(2.0, std::floor(b.count / static_cast<double>(b.rate) / period_s));
    p.false_alarms /= cycles * (cycles - 1) / 2;
    std::shared_ptr<ql_average> h(ql_average_open(b.x, b.y, b.count, b.rate, &p),
                                  &ql_average_close);
    if (!h) return -1;
    const double opera_mode = m.opera_mode;
    *attempt = [h, opera_mode, period_s](int cycles, double lo_s, double hi_s,
                                         std::vector<mon_spot> *out) {
        ql_spot spots[MAX_SPOTS];
        const int n = ql_average_decode(h.get(), lo_s, hi_s, period_s, cycles, spots, MAX_SPOTS);
        for (int k = 0; k < n; k++) {
            mon_spot s = to_spot(spots[k], opera_mode);
            s.dt_s += (cycles - 1) * period_s;
            out->push_back(s);
        }
        return n < 0 ? -1 : 0;
    };
    return 0;
}

} // namespace

int mon_prepare_opera_average(const mon_block &b, const mon_modes &m, double period_s,
                              mon_average_attempt *attempt) {
    return prepare_ook_average(b, m, QL_PROTO_OPERA, period_s, attempt);
}

int mon_prepare_quill_average(const mon_block &b, const mon_modes &m, double period_s,
                              mon_average_attempt *attempt) {
    return prepare_ook_average(b, m, m.protocols & (QL_PROTO_QUILL_S | QL_PROTO_QUILL_L), period_s,
                               attempt);
}

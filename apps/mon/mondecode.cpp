// One decode of a block for every selected mode, through the shared pipeline and the PI4
// block decoder, turned into monitor spots.
#include "apps/mon/mondecode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "apps/mon/monaverage.h"
#include "pi4/pi4iq.h"
#include "pi4/pi4pipe.h"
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

// One run of the pipeline over the block with the stages of p.protocols.
int run_ook(const mon_block &b, const ql_params &p, double opera_mode, std::vector<mon_spot> *out) {
    ql_spot spots[MAX_SPOTS];
    int n;
    if (p.tol_hz > WIDE_TOL_HZ)
        n = ql_decode_wide(b.x, b.y, b.count, b.rate, &p, SCAN_SIGMAS, SCAN_LIMIT, spots,
                           MAX_SPOTS);
    else if (b.y)
        n = ql_decode_iq(b.x, b.y, b.count, b.rate, &p, spots, MAX_SPOTS);
    else
        n = ql_decode_real(b.x, b.count, b.rate, &p, spots, MAX_SPOTS);
    for (int k = 0; k < n; k++) out->push_back(to_spot(spots[k], opera_mode));
    return n < 0 ? -1 : 0;
}

// OPERA and QUILL share one spectrogram when they search the same band at the same chip.
int decode_ook(const mon_block &b, const mon_modes &m, int32_t bits, double end_min, double end_max,
               std::vector<mon_spot> *out) {
    const double opera_freq = mon_carrier_hz(m.opera_freq_hz, b.y != nullptr);
    const double quill_freq = mon_carrier_hz(m.quill_freq_hz, b.y != nullptr);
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
        return run_ook(b, p, m.opera_mode, out);
    }
    if (opera) {
        p.protocols = opera;
        p.mode = m.opera_mode;
        p.freq_hz = opera_freq;
        p.tol_hz = m.opera_tol_hz;
        failed += run_ook(b, p, m.opera_mode, out) != 0;
        runs++;
    }
    if (quill) {
        p.protocols = quill;
        p.mode = 0.5;
        p.freq_hz = quill_freq;
        p.tol_hz = m.quill_tol_hz;
        failed += run_ook(b, p, m.opera_mode, out) != 0;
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

int decode_pi4(const mon_block &b, const mon_modes &m, double end_min, double end_max,
               std::vector<mon_spot> *out) {
    ql_params p = base_params(m, end_min, end_max);
    double shift_hz = 0;
    return pi4_audio(b, m, &p, &shift_hz,
                     [&](const double *x, int count, int rate, const ql_params *q) {
                         ql_spot spots[MAX_SPOTS];
                         const int n = ql_pi4_decode(x, count, rate, q, spots, MAX_SPOTS);
                         add_pi4_spots(spots, n, shift_hz, m, out);
                         return n < 0 ? -1 : 0;
                     });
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
        failed += decode_ook(b, m, bits & OOK_BITS, end_min, end_max, out) != 0;
        lanes++;
    }
    if (bits & QL_PROTO_PI4) {
        failed += decode_pi4(b, m, end_min, end_max, out) != 0;
        lanes++;
    }
    std::stable_sort(out->begin(), out->end(),
                     [](const mon_spot &a, const mon_spot &b) { return a.dt_s < b.dt_s; });
    return lanes > 0 && failed == lanes ? -1 : 0;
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

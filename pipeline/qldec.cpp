// Decoder handle for hosts: blocks of float audio through the audio pipeline in Op05, with
// the library's known callsigns (OPERA: deep-search records; QUILL: texts for the known-only
// filter), results as fixed-size rows. No exception crosses this interface.
#include "pipeline/qldec.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/qlcalllist.h"
#include "opera/qlcdeep.h"
#include "opera/qlcenc.h"
#include "pipeline/qlpipe.h"
#include "quill/quill.h"

// The protocols a handle of this library decodes: the library's identity, set by its build
// (1 OPERA, 6 QUILL-S and QUILL-L). A library with the OPERA bit keeps deep-search records.
#ifndef QLDEC_PROTOCOLS
#error "define QLDEC_PROTOCOLS, the protocol bits of this library"
#endif
// Adapts host calls to the audio decode. A handle keeps the callsign list, a sample buffer, the
// thread count and the last error text; a decode uses the list as it stands, so the list must be
// set before a decode that relies on it. Each decode checks its arguments, widens the samples into
// the buffer, turns the settings into a ql_params, and copies the spots found into the host's
// rows. The protocols wanted are cut first to the handle's, then to the library's. Failures on a
// non-null handle return -1 and leave a text behind.
constexpr int32_t LIBRARY_PROTOCOLS = QLDEC_PROTOCOLS;
constexpr bool OPERA_RECORDS = (LIBRARY_PROTOCOLS & QL_PROTO_OPERA) != 0;

enum { MAX_KNOWN = 256, TOKEN_MAX = 15, MAX_SPOTS = 64 };

// In a library with the OPERA bit, entry i of names and of records is the same callsign and the
// two counts are equal; otherwise records stays empty. The handle owns work, which holds work_cap
// doubles and only grows.
struct qldec_handle {
    int32_t protocols;
    char names[MAX_KNOWN][12];
    int32_t names_count;
    qlc_known records[MAX_KNOWN];
    int32_t records_count;
    double *work;
    int32_t work_cap;
    int32_t threads;
    char error[64];
};

static void set_error(qldec_handle *h, const char *text) {
    snprintf(h->error, sizeof h->error, "%s", text);
}

// Frame length for t_end: the OPERA frame's chips of 0.128 s (as many as a QUILL-S frame's),
// except the long QUILL frame.
static double frame_duration(int32_t protocol) {
    // With 321 chips the long frame lasts 321 * 0.128 = 41.088 s, the others 239 * 0.128 = 30.592
    // s.
    if (protocol == QL_PROTO_QUILL_L) return (2.0 * ql_ncoded(1) + 1.0) * 0.128;
    return QLC_CHIPS * 0.128;
}

// A NaN or infinite setting has no meaning as a frequency or a time; refused up front.
static bool settings_finite(const qldec_settings *s) {
    const double v[] = {s->freq_hz, s->tol_hz,      s->spread_hz, s->end_min,
                        s->end_max, s->pi4_freq_hz, s->pi4_tol_hz};
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Stores one upper-cased token as the next known callsign; unusable tokens are skipped.
static void add_token(qldec_handle *h, const char *token) {
    if (OPERA_RECORDS) {
        // The record is built in the next free slot; when that fails the count stays, so the next
        // token reuses the slot.
        qlc_known *rec = &h->records[h->names_count];
        if (qlc_known_init(token, rec) != 0) return;
        memcpy(h->names[h->names_count], rec->text, 7);
        h->names[h->names_count][7] = '\0';
        h->names_count++;
        h->records_count = h->names_count;
        return;
    }
    // A row holds 11 characters and the NUL; a longer token is skipped, since cutting it would
    // list a different callsign.
    if (strlen(token) > 11) return;
    snprintf(h->names[h->names_count], sizeof h->names[0], "%s", token);
    h->names_count++;
}

// A host's list: commas, semicolons or white space between the callsigns, no comments.
static const char SEPARATORS[] = ",; \t\n\v\f\r";

extern "C" {

void qldec_settings_default(qldec_settings *s) {
    if (!s) return;
    memset(s, 0, sizeof *s);
    s->protocols = QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L;
    s->freq_hz = 1500.0;
    s->tol_hz = 200.0;
    s->spread_hz = 0.0;
    s->deep = 1;
    s->known_only = 0;
    s->end_min = -1e9;
    s->end_max = -1.0;
    s->pi4_freq_hz = 800.0;
    s->pi4_tol_hz = 150.0;
}

qldec_handle *qldec_create(int32_t protocols) {
    auto *h = static_cast<qldec_handle *>(calloc(1, sizeof(qldec_handle)));
    if (h) {
        h->protocols = protocols;
        h->threads = 1;
    }
    return h;
}

void qldec_destroy(qldec_handle *h) {
    if (!h) return;
    free(h->work);
    free(h);
}

int qldec_set_known(qldec_handle *h, const char *text) {
    if (!h) return -1;
    memset(h->names, 0, sizeof h->names);
    h->names_count = 0;
    memset(h->records, 0, sizeof h->records);
    h->records_count = 0;
    h->error[0] = '\0';
    if (!text) return 0;
    size_t len = 0;
    for (const char *p = text; (p = ql_next_call_token(p, SEPARATORS, false, &len)); p += len) {
        char token[TOKEN_MAX + 1];
        // A longer token is cut to 15 characters here, yet the loop still steps over its full
        // length, so its tail is not read as another callsign.
        const size_t n = std::min<size_t>(len, TOKEN_MAX);
        for (size_t k = 0; k < n; k++)
            token[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[k])));
        token[n] = '\0';
        // Tested before the token is examined: with 256 stored, even an unusable further token
        // gives -1. The 256 stored stay in the handle.
        if (h->names_count >= MAX_KNOWN) {
            snprintf(h->error, sizeof h->error, "too many known callsigns (max %d)", MAX_KNOWN);
            return -1;
        }
        add_token(h, token);
    }
    return h->names_count;
}

int qldec_set_threads(qldec_handle *h, int n) {
    if (!h) return -1;
    if (n < 1) {
        set_error(h, "invalid argument");
        return -1;
    }
    h->error[0] = '\0';
    h->threads = n;
    return 0;
}

int qldec_decode(qldec_handle *h, const float *samples, int count, int rate,
                 const qldec_settings *s, qldec_result *results, int capacity) {
    if (!h) return -1;
    h->error[0] = '\0';
    if (!samples || !s || count < 1 || rate < 1 || capacity < 0 || (capacity > 0 && !results) ||
        !settings_finite(s)) {
        set_error(h, "invalid argument");
        return -1;
    }
    if ((s->protocols & QL_PROTO_ALL) == 0) {
        set_error(h, "no protocol selected");
        return -1;
    }
    // A valid request that shares nothing with the handle is no error: protocols 1 on a handle
    // made for 6 gives 1 & 6 = 0, hence no rows.
    const int32_t mask = s->protocols & h->protocols;
    if (mask == 0) return 0;

    if (h->work_cap < count) {
        // The new buffer is obtained before the old one is freed, so a failure leaves the handle
        // usable. Nothing is copied over, as the samples are rewritten on each decode.
        auto *grown = static_cast<double *>(malloc(static_cast<size_t>(count) * sizeof(double)));
        if (!grown) {
            set_error(h, "out of memory");
            return -1;
        }
        free(h->work);
        h->work = grown;
        h->work_cap = count;
    }
    for (size_t k = 0; k < static_cast<size_t>(count); k++) h->work[k] = samples[k];

    ql_params p;
    ql_params_default(&p);
    p.protocols = mask & LIBRARY_PROTOCOLS;
    p.freq_hz = s->freq_hz;
    p.tol_hz = s->tol_hz;
    p.end_min = s->end_min;
    p.end_max = s->end_max;
    p.spread_hz = s->spread_hz > 0 ? s->spread_hz : 0.0;
    p.deep = s->deep != 0;
    p.known_only = s->known_only != 0;
    p.threads = h->threads;
    if (s->pi4_freq_hz > 0) p.pi4_freq_hz = s->pi4_freq_hz;
    if (s->pi4_tol_hz > 0) p.pi4_tol_hz = s->pi4_tol_hz;
    // The lists are lent to the decode, not copied here. The records serve both the deep search
    // and the known-only test; the plain names are consulted only under known_only.
    if (OPERA_RECORDS) {
        p.known_count = h->records_count;
        p.known_list = h->records_count > 0 ? h->records : nullptr;
    } else if (h->names_count > 0) {
        p.allow_list = h->names;
        p.allow_count = h->names_count;
    }
    // With an empty list the known-only test would refuse every frame, and the host would see
    // silence instead of a cause.
    if (p.known_only && h->names_count == 0) {
        set_error(h, "known_only needs a list of known callsigns (set_known)");
        return -1;
    }

    // Asked ahead of the decode, which would also return -1 here, so that the host gets this cause
    // and not the general text below. The 7 covers OPERA and both QUILL bits.
    if ((mask & 7) != 0 && ql_decode_fits(count, rate, &p) != 0) {
        set_error(h, "sample rate too low or odd: work would outgrow the block");
        return -1;
    }
    ql_spot spots[MAX_SPOTS];
    int found;
    // The pipeline's containers can throw when memory runs out, and an exception must not reach a
    // C caller.
    try {
        found = ql_decode_real(h->work, count, rate, &p, spots, MAX_SPOTS);
    } catch (...) {
        found = -1;
    }
    if (found < 0) {
        set_error(h, "block too short or invalid for decoding");
        return -1;
    }
    // Spots come sorted by start, so a small capacity drops the latest frames. More than MAX_SPOTS
    // rows are never returned, whatever the capacity.
    const int n = found < capacity ? found : capacity;
    for (int k = 0; k < n; k++) {
        const ql_spot &spot = spots[k];
        qldec_result *r = &results[k];
        memset(r, 0, sizeof *r);
        snprintf(r->call, sizeof r->call, "%.11s", spot.call);
        snprintf(r->locator, sizeof r->locator, "%.7s", spot.locator);
        r->protocol = spot.protocol;
        r->deep = spot.deep;
        r->t_start = spot.dt;
        r->t_end = spot.dt + frame_duration(spot.protocol);
        r->freq = spot.freq;
        r->snr = spot.snr;
        r->drift = spot.drift;
        r->contrast = spot.protocol == QL_PROTO_PI4 ? 0.0 : spot.contrast;
    }
    return n;
}

int qldec_decode_recent(qldec_handle *h, const float *samples, int count, int rate,
                        const qldec_settings *s, double window, qldec_result *results,
                        int capacity) {
    if (!h) return -1;
    // Written as !(window > 0) so that NaN is refused too; samples and count are left to
    // qldec_decode.
    if (!s || rate < 1 || !(window > 0)) {
        set_error(h, "invalid argument");
        return -1;
    }
    qldec_settings recent = *s;
    const double block_s = static_cast<double>(count) / rate;
    // For 720000 samples at 12000 Hz and a window of 10 s, the block lasts 60 s and frame ends
    // from 50 to 60 s are admitted: an OPERA frame must start between 19.408 and 29.408 s. The
    // caller's own end limits are replaced, in the copy only.
    recent.end_min = block_s - window;
    recent.end_max = block_s;
    return qldec_decode(h, samples, count, rate, &recent, results, capacity);
}

const char *qldec_error(const qldec_handle *h) {
    return h ? h->error : "no decoder";
}

} // extern "C"

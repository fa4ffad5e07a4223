// Block driver above the whole-buffer decode: lays a long recording out in overlapping blocks,
// gives each block the start window it owns (and its share of the deep search's false-alarm
// budget), decodes the blocks one after the other in one reused buffer (and, for I/Q, one
// workspace of large arrays) and pools their spots with the wideband route's rule, so that a
// frame in an overlap is reported once.
#include "pipeline/qlblocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "core/qlbb.h"
#include "core/qlconst.h"
#include "core/qlparallel.h"
#include "core/qlworkspace.h"
#include "opera/qlcenc.h"
#include "pipeline/qlpool.h"
#include "quill/quill.h"

namespace {

// A block holds this many samples when the environment asks for no length: about 150 MB of
// working set for audio, 6 minutes at 12 kHz.
constexpr int64_t DEFAULT_BLOCK_SAMPLES = int64_t{1} << 22;

// Chips of slack around a block's own start window: the fit's whole-chip shifts (up to 6) and
// its timing search move a start a few chips from its candidate.
constexpr int MARGIN_CHIPS = 8;

constexpr double UNLIMITED = std::numeric_limits<double>::infinity();

double longest_frame_s(const ql_params &p) {
    int chips = 0;
    if (p.protocols & QL_PROTO_OPERA) chips = std::max(chips, QLC_CHIPS);
    if (p.protocols & QL_PROTO_QUILL_S) chips = std::max(chips, 2 * ql_ncoded(0) + 1);
    if (p.protocols & QL_PROTO_QUILL_L) chips = std::max(chips, 2 * ql_ncoded(1) + 1);
    return chips * ql_chip_s(p.mode);
}

double margin_s(const ql_params &p) {
    return MARGIN_CHIPS * ql_chip_s(p.mode);
}

// A window limit where a negative value means none.
double open_limit(double v) {
    return v < 0 ? UNLIMITED : v;
}

// The caller's parameters for block b of the layout, its first sample at off s: the start
// window cut to what the block owns (from its start, or from the recording's for the first
// block, to one step later plus the margin, or to the recording's end for the last block),
// both windows moved to block time, and the false-alarm budget in proportion to the samples the
// block owns. False when no frame the caller wants can start in the block.
bool block_params(const ql_params &in, const ql_block_layout &l, int count, int b, double rate,
                  ql_params *out) {
    *out = in;
    const double off = static_cast<double>(b * l.step) / rate;
    const double own_lo = b == 0 ? -UNLIMITED : 0.0;
    const double own_hi =
        b == l.count - 1 ? UNLIMITED : static_cast<double>(l.step) / rate + margin_s(in);
    out->start_min = std::max(in.start_min - off, own_lo);
    const double start_hi = std::min(open_limit(in.start_max) - off, own_hi);
    if (start_hi < out->start_min) return false;
    out->start_max = start_hi == UNLIMITED ? -1.0 : start_hi;
    out->end_min = in.end_min - off;
    const double end_hi = open_limit(in.end_max) - off;
    if (end_hi < 0) return false;
    out->end_max = end_hi == UNLIMITED ? -1.0 : end_hi;
    const int64_t owned = b == l.count - 1 ? count - b * l.step : l.step;
    out->false_alarms = in.false_alarms * static_cast<double>(owned) / count;
    return true;
}

int decode_block(const double *x, const double *y, int n, int rate, const ql_params *p,
                 const ql_route &route, ql_spot *spots, int capacity) {
    if (route.wide)
        return ql_decode_wide(x, y, n, rate, p, route.threshold, route.scan_limit, spots, capacity);
    if (y) return ql_decode_iq(x, y, n, rate, p, spots, capacity);
    return ql_decode_real(x, n, rate, p, spots, capacity);
}

} // namespace

double ql_block_seconds() {
    const char *text = std::getenv("QL_BLOCK_SECONDS");
    if (!text || !*text) return -1.0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    return *end == '\0' && v >= 0 && std::isfinite(v) ? v : -1.0;
}

ql_block_layout ql_plan_blocks(int count, int rate, const ql_params *params, double block_s) {
    const int64_t all = std::max(count, 0);
    const double r = rate;
    const int64_t overlap =
        static_cast<int64_t>(std::ceil((longest_frame_s(*params) + 2 * margin_s(*params)) * r));
    int64_t length =
        block_s > 0 ? static_cast<int64_t>(std::min(block_s * r, 4e18)) : DEFAULT_BLOCK_SAMPLES;
    length = std::max(length, 2 * overlap);
    if (block_s == 0 || all <= length) return {1, all, all, 0};
    const int64_t step = length - overlap;
    const int64_t blocks = (all - overlap + step - 1) / step;
    return {static_cast<int>(blocks), step, length, overlap};
}

int ql_decode_blocks(const ql_source &src, const ql_params *params, const ql_route &route,
                     double block_s, ql_spot *spots, int capacity, bool *read_failed) {
    *read_failed = false;
    ql_thread_scope threads(params->threads); // the reads convert their samples on the threads
    const ql_block_layout l = ql_plan_blocks(src.count, src.rate, params, block_s);
    const size_t room = static_cast<size_t>(std::min<int64_t>(l.length, src.count));
    ql_array<double> x = ql_alloc<double>(room);
    ql_array<double> y = src.iq ? ql_alloc<double>(room) : nullptr;
    if (!x || (src.iq && !y)) return -1;
    auto read = [&](int64_t first, int n) {
        if (src.read(first, n, x.get(), y.get()) == 0) return true;
        *read_failed = true;
        return false;
    };
    if (l.count == 1) {
        if (!read(0, src.count)) return -1;
        return decode_block(x.get(), y.get(), src.count, src.rate, params, route, spots, capacity);
    }
    ql_array<ql_spot> local = ql_alloc<ql_spot>(static_cast<size_t>(std::max(capacity, 1)));
    if (!local) return -1;
    // Each I/Q block takes the large arrays of the one before (the scan's table, the spectrum
    // and its scratch). An audio block's two (its spectrum and scratch) would sit idle through
    // the rest of the block: a third more memory for a few per cent of the time.
    std::optional<ql_workspace_scope> reuse;
    if (src.iq) reuse.emplace();
    const double half_frame = 0.5 * longest_frame_s(*params);
    int n_pool = 0;
    for (int b = 0; b < l.count && n_pool < capacity; b++) {
        ql_params p;
        if (!block_params(*params, l, src.count, b, src.rate, &p)) continue;
        const int64_t first = b * l.step;
        const int n = static_cast<int>(std::min<int64_t>(l.length, src.count - first));
        const double off = static_cast<double>(first) / src.rate;
        if (params->diag)
            std::fprintf(stderr, "--- block %d/%d: %.1f to %.1f s\n", b + 1, l.count, off,
                         static_cast<double>(first + n) / src.rate);
        if (!read(first, n)) return -1;
        const int found =
            decode_block(x.get(), y.get(), n, src.rate, &p, route, local.get(), capacity);
        if (found < 0) return -1;
        for (int k = 0; k < found; k++) local[k].dt += off;
        pool_tile(local.get(), found, half_frame, spots, &n_pool, capacity);
    }
    std::sort(spots, spots + n_pool,
              [](const ql_spot &a, const ql_spot &b) { return cmp_spot_dt(a, b) < 0; });
    return n_pool;
}

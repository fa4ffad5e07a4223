// Averaging the cycles of a repeating beacon: the table of modes with an averaged decoder and
// the loop that, for each cycle without a spot of its own, combines it with the cycles before
// it, two first, then more, until one combination decodes.
#include "apps/mon/monaverage.h"

#include <algorithm>
#include <cmath>

#include "pi4/pi4pipe.h"

namespace {

// Seconds of samples kept on either side of the cycles handed to a mode: the rate error and
// the refinement of each cycle's start reach this far.
constexpr double EDGE_S = 1.0;

double pi4_period(const mon_modes &m) {
    return m.pi4_period_s;
}

bool in_cycle(const std::vector<mon_spot> &spots, const char *mode, double lo, double hi) {
    return std::any_of(spots.begin(), spots.end(), [&](const mon_spot &s) {
        return s.mode == mode && s.dt_s >= lo && s.dt_s < hi;
    });
}

// The samples from first_s to last_s (clipped to the block) as a block of their own.
mon_block cut(const mon_block &b, double first_s, double last_s, double *offset_s) {
    const int from = std::max(0, static_cast<int>(std::floor(first_s * b.rate)));
    const int to = std::min(b.count, static_cast<int>(std::ceil(last_s * b.rate)));
    *offset_s = static_cast<double>(from) / b.rate;
    return {b.x + from, b.y ? b.y + from : nullptr, std::max(0, to - from), b.rate};
}

// Cycle j of one mode and its combination with the k - 1 cycles before it, k = 2 .. max.
int average_cycle(const mon_block &b, const mon_modes &m, const mon_average_mode &mode,
                  int max_cycles, double latest, int j, std::vector<mon_spot> *out) {
    const double period = mode.period_s(m);
    const double frame = mon_frame_seconds(mode.protocols & -mode.protocols, m.opera_mode);
    for (int k = 2; k <= max_cycles; k++) {
        // The oldest cycle of the combination; a window cut by the block's start still counts.
        const double lo = std::max(0.0, latest - (j + k) * period);
        const double hi = latest - (j + k - 1) * period;
        if (hi <= 0) break;
        double offset = 0;
        const mon_block part = cut(b, lo - EDGE_S, latest - j * period + frame + EDGE_S, &offset);
        std::vector<mon_spot> found;
        if (mode.decode(part, m, period, k, lo - offset, hi - offset, &found) != 0) return -1;
        if (found.empty()) continue;
        for (mon_spot &s : found) {
            s.dt_s += offset;
            s.cycles = k;
            out->push_back(s);
        }
        break;
    }
    return 0;
}

} // namespace

const std::vector<mon_average_mode> &mon_average_modes() {
    static const std::vector<mon_average_mode> modes = {
        {QL_PROTO_PI4, "PI4", pi4_period, mon_decode_pi4_average},
    };
    return modes;
}

int mon_average_block(const mon_block &b, const mon_modes &m, int32_t protocols, int max_cycles,
                      double from_s, const std::vector<mon_spot> &single,
                      std::vector<mon_spot> *out) {
    int failed = 0;
    const double length = static_cast<double>(b.count) / b.rate;
    for (const mon_average_mode &mode : mon_average_modes()) {
        if (!(mode.protocols & protocols & m.protocols)) continue;
        const double period = mode.period_s(m);
        const double frame = mon_frame_seconds(mode.protocols & -mode.protocols, m.opera_mode);
        const double latest = length - frame;
        // Oldest cycle first, so that the spots come out in time order.
        const int oldest = static_cast<int>(std::floor(latest / period));
        for (int j = oldest; j >= 0; j--) {
            const double lo = latest - (j + 1) * period, hi = latest - j * period;
            if (hi <= from_s || hi <= 0) continue;
            if (in_cycle(single, mode.mode, lo, hi)) continue;
            failed += average_cycle(b, m, mode, max_cycles, latest, j, out) != 0;
        }
    }
    return failed > 0 ? -1 : 0;
}

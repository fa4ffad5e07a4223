// Averaging the cycles of a repeating beacon: the table of modes with an averaged decoder and
// the loop that, for each cycle without a spot of its own, combines it with the cycles before
// it, two first, then more, until one combination decodes.
#include "apps/mon/monaverage.h"

#include <algorithm>
#include <cmath>

namespace {

double pi4_period(const mon_modes &m) {
    return m.pi4_period_s;
}

bool in_cycle(const std::vector<mon_spot> &spots, const char *mode, double lo, double hi) {
    return std::any_of(spots.begin(), spots.end(), [&](const mon_spot &s) {
        return s.mode == mode && s.dt_s >= lo && s.dt_s < hi;
    });
}

// Spent cycles may end this much after a later cycle's window starts: rounding of the times.
constexpr double SPENT_SLACK_S = 0.5;

// Cycle j of one mode and its combination with the k - 1 cycles before it, k = 2 .. max,
// none of them ending before spent_s (block time); *found_any when a combination gave spots.
int average_cycle(const mon_average_attempt &attempt, double period, int max_cycles, double latest,
                  int j, double spent_s, std::vector<mon_spot> *out, bool *found_any) {
    *found_any = false;
    for (int k = 2; k <= max_cycles; k++) {
        // The oldest cycle of the combination; a window cut by the block's start still counts.
        const double lo = std::max(0.0, latest - (j + k) * period);
        const double hi = latest - (j + k - 1) * period;
        if (hi <= 0 || hi <= spent_s + SPENT_SLACK_S) break;
        std::vector<mon_spot> found;
        if (attempt(k, lo, hi, &found) != 0) return -1;
        if (found.empty()) continue;
        for (mon_spot &s : found) s.cycles = k;
        out->insert(out->end(), found.begin(), found.end());
        *found_any = true;
        break;
    }
    return 0;
}

} // namespace

const std::vector<mon_average_mode> &mon_average_modes() {
    static const std::vector<mon_average_mode> modes = {
        {QL_PROTO_PI4, "PI4", pi4_period, mon_prepare_pi4_average},
    };
    return modes;
}

int mon_average_block(const mon_block &b, const mon_modes &m, int32_t protocols, int max_cycles,
                      double from_s, double origin_s, const std::vector<mon_spot> &single,
                      mon_average_state *state, std::vector<mon_spot> *out) {
    int failed = 0;
    const double length = static_cast<double>(b.count) / b.rate;
    const std::vector<mon_average_mode> &modes = mon_average_modes();
    state->spent_s.resize(modes.size(), -INFINITY);
    for (size_t n = 0; n < modes.size(); n++) {
        const mon_average_mode &mode = modes[n];
        if (!(mode.protocols & protocols & m.protocols)) continue;
        const double period = mode.period_s(m);
        const double frame = mon_frame_seconds(mode.protocols & -mode.protocols, m.opera_mode);
        const double latest = length - frame;
        double &spent = state->spent_s[n]; // s from the start of the source
        // Oldest cycle first, so that the spots come out in time order.
        const int oldest = static_cast<int>(std::floor(latest / period));
        mon_average_attempt attempt;
        bool prepared = false;
        for (int j = oldest; j >= 0; j--) {
            const double lo = latest - (j + 1) * period, hi = latest - j * period;
            if (hi + frame <= from_s || hi <= 0) continue;
            if (in_cycle(single, mode.mode, lo, hi)) {
                spent = std::max(spent, origin_s + hi);
                continue;
            }
            // Prepared once a cycle needs it, for all the cycles of the block.
            if (!prepared) {
                prepared = true;
                if (mode.prepare(b, m, period, &attempt) != 0) {
                    failed++;
                    break;
                }
            }
            bool found = false;
            failed += average_cycle(attempt, period, max_cycles, latest, j, spent - origin_s, out,
                                    &found) != 0;
            if (found) spent = std::max(spent, origin_s + hi);
        }
    }
    return failed > 0 ? -1 : 0;
}

// Placing decoded spots in time and frequency: the block's UTC origin plus DT, and the radio
// frequency from the dial (receiver audio) or the capture centre (I/Q).
#include "apps/mon/monrun.h"

#include <cmath>

volatile std::sig_atomic_t mon_stop = 0;

void mon_place(const mon_settings &s, const mon_origin &o, std::vector<mon_spot> *spots) {
    for (mon_spot &sp : *spots) {
        sp.source = o.source;
        sp.offset_s = o.offset_s + sp.dt_s;
        sp.station = s.station;
        sp.time_known = o.time_known;
        sp.start_ms = o.time_known ? o.start_ms + std::llround(1000.0 * sp.dt_s) : 0;
        if (s.iq)
            sp.rf_hz = o.center_known ? o.center_hz + sp.audio_hz : NAN;
        else
            sp.rf_hz = std::isfinite(s.dial_hz)
                           ? (s.lsb ? s.dial_hz - sp.audio_hz : s.dial_hz + sp.audio_hz)
                           : NAN;
    }
}

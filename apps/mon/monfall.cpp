// The monitor's waterfalls: band and resolution from the selected modes, axes from the
// block's origin (UTC, capture centre or dial), file names from the recording or the window.
#include "apps/mon/monfall.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "apps/mon/fallpng.h"
#include "pi4/pi4sync.h"

namespace {

// The modes that share one image lane; PI4 has the other.
constexpr int32_t OOK_BITS = QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L;
constexpr double QUILL_CHIP_S = 0.128;
// Columns and rows beyond which the grid coarsens rather than grow the image further.
constexpr int MAX_FRAMES = 16384, MAX_BINS = 2048;
// Share of the searched width added on either side of the band.
constexpr double BAND_MARGIN = 0.05;

// Sub-mode 0.5 gives 0.128 s, the same chip as QUILL; sub-mode 2 gives 0.512 s.
double opera_chip_s(double mode) {
    return 0.256 * mode;
}

// Grows the range to take in f_hz ± tol_hz. The range has to start inverted (lo at +infinity, hi
// at -infinity), so that the first call sets both ends.
void widen(double f_hz, double tol_hz, double *lo, double *hi) {
    *lo = std::min(*lo, f_hz - tol_hz);
    *hi = std::max(*hi, f_hz + tol_hz);
}

} // namespace

// The shortest element of the selected modes decides, so one fast mode sets the resolution for the
// whole image: OPERA sub-mode 2 alone gives 0.256 s, and together with QUILL 0.064 s.
double mon_fall_window_s(const mon_modes &m, int32_t protocols) {
    double shortest = 1e9;
    if (protocols & QL_PROTO_OPERA) shortest = std::min(shortest, opera_chip_s(m.opera_mode));
    if (protocols & (QL_PROTO_QUILL_S | QL_PROTO_QUILL_L))
        shortest = std::min(shortest, QUILL_CHIP_S);
    if (protocols & QL_PROTO_PI4)
        shortest = std::min(shortest, static_cast<double>(PI4_SYMBOL_LEN) / PI4_RATE);
    // The start value 1e9 surviving means that no known mode bit was set; the QUILL chip then
    // serves as the default.
    return shortest < 1e9 ? shortest / 2 : QUILL_CHIP_S / 2;
}

// Takes the union of the selected modes' ranges. OPERA at its audio default of 1500 ± 200 Hz spans
// 1300 to 1700 Hz; the margin is 0.05 x 400 = 20 Hz, which gives 1280 to 1720 Hz.
void mon_fall_band(const mon_modes &m, int32_t protocols, bool iq, double *lo_hz, double *hi_hz) {
    double lo = INFINITY, hi = -INFINITY;
    if (protocols & QL_PROTO_OPERA)
        widen(mon_carrier_hz(m.opera_freq_hz, iq), m.opera_tol_hz, &lo, &hi);
    if (protocols & (QL_PROTO_QUILL_S | QL_PROTO_QUILL_L))
        widen(mon_carrier_hz(m.quill_freq_hz, iq), m.quill_tol_hz, &lo, &hi);
    if (protocols & QL_PROTO_PI4) { // the carrier's search range and the four tones about it
        // Widening about the lowest tone and then about the highest, three spacings above it,
        // covers the two tones between them as well.
        widen(m.pi4_freq_hz - PI4_TONE0_BELOW_CARRIER_HZ, m.pi4_tol_hz, &lo, &hi);
        widen(m.pi4_freq_hz - PI4_TONE0_BELOW_CARRIER_HZ + 3 * PI4_TONE_SPACING_HZ, m.pi4_tol_hz,
              &lo, &hi);
    }
    // With no mode bit set the range is still inverted and fails this test, so the band falls back
    // to the default carrier.
    if (!(hi > lo)) widen(mon_carrier_hz(NAN, iq), m.opera_tol_hz, &lo, &hi);
    // Audio has no negative frequencies, so its lower edge stops at 0; in I/Q the band may reach
    // below the capture centre.
    const double margin = BAND_MARGIN * (hi - lo);
    *lo_hz = iq ? lo - margin : std::max(0.0, lo - margin);
    *hi_hz = hi + margin;
}

int mon_fall_grid(const mon_block &b, const mon_modes &m, int32_t protocols, fall_grid *g) {
    double lo, hi;
    mon_fall_band(m, protocols, b.y != nullptr, &lo, &hi);
    return fall_compute(b, mon_fall_window_s(m, protocols), lo, hi, MAX_FRAMES, MAX_BINS, g);
}

int mon_fall_write(const std::string &path, const mon_block &b, const mon_settings &s,
                   int32_t protocols, const mon_origin &o, const std::vector<mon_spot> &spots) {
    const bool iq = b.y != nullptr;
    fall_grid g;
    if (mon_fall_grid(b, s.modes, protocols, &g) != 0) {
        std::fprintf(stderr, "%s: no waterfall of '%s': too short or out of memory\n",
                     program_invocation_short_name, o.source.c_str());
        return -1;
    }
    fall_axes a;
    a.time_known = o.time_known;
    a.start_ms = o.start_ms;
    a.iq = iq;
    // The frequency base is the capture centre for I/Q and the receiver's dial for audio, where a
    // dial that is not finite means that it is unknown.
    if (iq) {
        a.rf_known = o.center_known;
        a.rf_base_hz = o.center_hz;
    } else {
        a.rf_known = std::isfinite(s.dial_hz);
        a.rf_base_hz = s.dial_hz;
        // On the lower sideband the radio frequency falls as the audio frequency rises.
        a.rf_sign = s.lsb ? -1 : 1;
    }
    a.title = std::filesystem::path(o.source).filename().string();
    if (o.time_known) a.title += "   " + mon_time_text(o.start_ms, false) + " UTC";
    return fall_write_png(path, g, a, spots);
}

// Both offsets count from the start of the same source, so their difference places a frame in the
// window. For a 60 s window at 600 s, a 25 s frame at 580 s has dt -20, ends at 5 and is kept; one
// at 570 s ends at -5 and is dropped.
std::vector<mon_spot> mon_fall_window_spots(const std::deque<mon_spot> &recent, const mon_origin &o,
                                            double window_s, int32_t protocols) {
    std::vector<mon_spot> shown;
    for (const mon_spot &r : recent) {
        const bool in_lane = r.mode == "PI4" ? (protocols & QL_PROTO_PI4) : (protocols & OOK_BITS);
        const double dt = r.offset_s - o.offset_s;
        if (!in_lane || r.source != o.source || dt + r.frame_s <= 0 || dt >= window_s) continue;
        shown.push_back(r);
        // The change is made to the copy; the spot in recent keeps its own dt_s.
        shown.back().dt_s = dt;
    }
    return shown;
}

int mon_fall_make_dir(const std::string &dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The error code alone decides, because create_directories also returns false when the folder
    // already exists.
    if (!ec) return 0;
    std::fprintf(stderr, "%s: cannot create the waterfall folder '%s': %s\n",
                 program_invocation_short_name, dir.c_str(), ec.message().c_str());
    return -1;
}

// The suffix is appended to the stem, so a name with inner dots keeps them: a.b.wav becomes
// a.b.png.
std::string mon_fall_path_for(const std::string &dir, const std::string &recording) {
    return (std::filesystem::path(dir) / std::filesystem::path(recording).stem()).string() + ".png";
}

std::string mon_fall_path_live(const std::string &dir, int64_t end_ms, int32_t protocols) {
    std::string t = mon_time_text(end_ms, true); // 2026-12-21T12:00:15Z
    std::string name;
    // Drops the dashes and colons and turns the T into an underscore: the time above becomes
    // 20261221_120015Z.
    for (char c : t)
        if (c != '-' && c != ':') name += c == 'T' ? '_' : c;
    name += (protocols & OOK_BITS) ? "_ook.png" : "_pi4.png";
    return (std::filesystem::path(dir) / name).string();
}

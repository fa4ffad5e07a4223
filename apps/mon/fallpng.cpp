// Waterfall drawing with Cairo: the grid's cells written straight into the image surface,
// axes and labels with Cairo's own text, spot boxes without antialiasing so that their
// colour is exact on the pixel grid; written to a temporary name and renamed into place.
#include "apps/mon/fallpng.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pi4/pi4sync.h"

namespace {

constexpr int MARGIN_LEFT = 80, MARGIN_RIGHT = 100, MARGIN_TOP = 44, MARGIN_BOTTOM = 44;
constexpr int MIN_PLOT_W = 800, MIN_PLOT_H = 360;
// Least distance in pixels between labelled ticks, from which the axes choose their steps.
constexpr int TIME_TICK_PX = 90, FREQ_TICK_PX = 40;
constexpr double FONT_PX = 12;
constexpr int BOX_LINE_PX = 2;
// Scale from the median absolute deviation to the standard deviation of a normal spread.
constexpr double MAD_TO_SIGMA = 1.4826;
constexpr double FLOOR_SPREADS = 1.5, TOP_SPREADS = 5.0;
constexpr fall_rgb BACKGROUND = {24, 24, 28}, AXIS = {200, 200, 200};
// Must stay in ascending order, because draw_time_axis takes the first step that is wide enough.
const double TIME_STEPS_S[] = {0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600};

struct surface_closer {
    void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
struct context_closer {
    void operator()(cairo_t *c) const { cairo_destroy(c); }
};

void set_colour(cairo_t *cr, fall_rgb c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

// Works on a copy because nth_element reorders it. For an even count this is the upper of the two
// middle values: 1, 2, 3, 4 gives 3.
double median_of(std::vector<float> v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<long>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Cells straight into the surface's pixels (native-endian ARGB words).
void paint_cells(cairo_surface_t *s, const fall_layout &l, const fall_grid &g) {
    double lo, hi;
    fall_levels(g, &lo, &hi);
    // Cairo requires a flush before its pixels are written directly and mark_dirty afterwards, or
    // later drawing may not see the cells.
    cairo_surface_flush(s);
    unsigned char *data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int b = 0; b < g.bins; b++) {
        // Image rows grow downwards, so bin 0 ends at the bottom edge of the plot and higher bins
        // stack above it.
        const int y1 = l.plot_y + l.plot_h - b * l.row_px;
        for (int f = 0; f < g.frames; f++) {
            // fall_levels keeps hi above lo, so the division is defined; values outside 0 to 1 are
            // clamped by fall_colour.
            const double v = (g.db[static_cast<size_t>(f) * g.bins + b] - lo) / (hi - lo);
            const fall_rgb c = fall_colour(v);
            const uint32_t px = 0xff000000u | (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
            for (int y = y1 - l.row_px; y < y1; y++) {
                uint32_t *row =
                    reinterpret_cast<uint32_t *>(data + static_cast<size_t>(y) * stride);
                std::fill(row + l.plot_x + f * l.col_px, row + l.plot_x + (f + 1) * l.col_px, px);
            }
        }
    }
    cairo_surface_mark_dirty(s);
}

// align_x is the share of the text width left of x: 0 starts there, 0.5 centres and 1 ends there.
// align_y moves the baseline down from y in font heights, so 1 hangs the text below y and 0 stands
// it on y.
void text_at(cairo_t *cr, double x, double y, const char *text, double align_x, double align_y) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text, &e);
    cairo_move_to(cr, x - e.x_advance * align_x, y + FONT_PX * align_y);
    cairo_show_text(cr, text);
}

// Smallest 1, 2 or 5 times a power of ten that is not below min_step: 35 gives p = 10 and the step
// 50. The factor 10 covers values above 5 * p.
double nice_step(double min_step) {
    const double p = std::pow(10.0, std::floor(std::log10(min_step)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= min_step) return m * p;
    return 10 * p;
}

void time_label(const fall_axes &a, double t_s, char *text, size_t size) {
    if (!a.time_known) {
        std::snprintf(text, size, "%g s", t_s);
        return;
    }
    // The axis shows the text from its twelfth character on; substr throws if mon_time_text
    // returns fewer than 11 characters.
    const std::string utc = mon_time_text(a.start_ms + std::llround(t_s * 1000), false);
    std::snprintf(text, size, "%s", utc.substr(11).c_str());
}

void draw_time_axis(cairo_t *cr, const fall_layout &l, const fall_grid &g, const fall_axes &a) {
    const double px_per_s = l.col_px / g.hop_s;
    // The longest step is the fallback when none reaches the tick distance. At 4 px per second, 15
    // s is only 60 px wide, so 30 s with 120 px is chosen.
    double step = TIME_STEPS_S[std::size(TIME_STEPS_S) - 1];
    for (double s : TIME_STEPS_S)
        if (s * px_per_s >= TIME_TICK_PX) {
            step = s;
            break;
        }
    const double span_s = g.window_s + l.plot_w / px_per_s;
    // Ticks on whole multiples of the step of UTC (or of the block's seconds).
    double first = 0;
    if (a.time_known) {
        // A block starting 7 s past a multiple of a 30 s step gets its first tick at t = 23. A
        // start exactly on a multiple gives first = step, which the next line turns into 0.
        first = step - std::fmod(static_cast<double>(a.start_ms) / 1000.0, step);
        if (first >= step) first -= step;
    }
    const int bottom = l.plot_y + l.plot_h;
    for (double t = first; t <= span_s; t += step) {
        // The half pixel centres the 1 px line on one pixel column, which keeps it sharp.
        const double x = std::floor(fall_x(l, g, t)) + 0.5;
        // Columns stand for frame centres, so with half overlap t = 0 falls half a column left of
        // the plot and gets no tick.
        if (x < l.plot_x || x > l.plot_x + l.plot_w) continue;
        cairo_move_to(cr, x, bottom);
        cairo_line_to(cr, x, bottom + 5);
        cairo_stroke(cr);
        char text[32];
        time_label(a, t, text, sizeof text);
        text_at(cr, x, bottom + 7, text, 0.5, 1.0);
    }
    text_at(cr, l.plot_x + l.plot_w / 2.0, bottom + 24,
            a.time_known ? "time UTC" : "time, s from the start", 0.5, 1.0);
}

void draw_freq_axis(cairo_t *cr, const fall_layout &l, const fall_grid &g, const fall_axes &a) {
    const double px_per_hz = l.row_px / g.bin_hz;
    const double step = nice_step(FREQ_TICK_PX / px_per_hz);
    const double hi_hz = g.lo_hz + g.bins * g.bin_hz;
    const int right = l.plot_x + l.plot_w;
    // Counting whole multiples avoids the rounding error of repeated addition and also serves
    // negative I/Q offsets: from -1000.5 with step 500 the first tick is -1000.
    for (long k = std::lround(std::ceil(g.lo_hz / step)); k * step <= hi_hz; k++) {
        const double f = k * step;
        const double y = std::floor(fall_y(l, g, f)) + 0.5;
        char text[32];
        cairo_move_to(cr, l.plot_x - 5, y);
        cairo_line_to(cr, l.plot_x, y);
        cairo_stroke(cr);
        std::snprintf(text, sizeof text, "%.0f", f);
        text_at(cr, l.plot_x - 7, y, text, 1.0, 0.35);
        if (!a.rf_known) continue;
        cairo_move_to(cr, right, y);
        cairo_line_to(cr, right + 5, y);
        cairo_stroke(cr);
        // Hz to kHz; with rf_sign -1 the RF falls as the input frequency rises: base 144000000 and
        // f = 800 give 143999.200.
        std::snprintf(text, sizeof text, "%.3f", (a.rf_base_hz + a.rf_sign * f) / 1000.0);
        text_at(cr, right + 7, y, text, 0.0, 0.35);
    }
    text_at(cr, 4, l.plot_y + l.plot_h + 24, a.iq ? "Hz from centre" : "audio Hz", 0.0, 1.0);
    if (a.rf_known) text_at(cr, right + 7, l.plot_y - 6, "RF kHz", 0.0, 0.0);
}

void draw_legend(cairo_t *cr, const fall_layout &l, const fall_axes &a) {
    set_colour(cr, AXIS);
    text_at(cr, l.plot_x, 6, a.title.c_str(), 0.0, 1.0);
    // The order must follow fall_kind, as the index also picks the colour from FALL_BOX_COLOUR.
    const char *const NAMES[] = {"decoded", "deep search", "averaged"};
    double x = l.plot_x;
    for (int k = 0; k < 3; k++) {
        set_colour(cr, FALL_BOX_COLOUR[k]);
        cairo_rectangle(cr, x, 24, 10, 10);
        cairo_fill(cr);
        cairo_text_extents_t e;
        cairo_text_extents(cr, NAMES[k], &e);
        text_at(cr, x + 14, 24, NAMES[k], 0.0, 0.85);
        x += 14 + e.x_advance + 18;
    }
}

// An empty sub-mode drops its space as well, leaving mode, call and level. Text beyond 95
// characters is cut off.
std::string spot_label(const mon_spot &s) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%s%s %s %.0f dB", s.mode.c_str(), s.sub.empty() ? "" : " ",
                  s.sub.c_str(), s.call.c_str(), s.snr_db);
    return text;
}

void draw_spot(cairo_t *cr, const fall_layout &l, const fall_grid &g, const mon_spot &s) {
    double below, above;
    fall_box_span(s, g, &below, &above);
    // Whole-pixel corners let the 2 px line cover exactly one pixel on either side, so without
    // antialiasing no blended colours appear.
    const double x0 = std::round(fall_x(l, g, s.dt_s));
    const double x1 = std::round(fall_x(l, g, s.dt_s + s.frame_s));
    const double y0 = std::round(fall_y(l, g, s.audio_hz + above));
    const double y1 = std::round(fall_y(l, g, s.audio_hz - below));
    const fall_rgb c = FALL_BOX_COLOUR[fall_kind_of(s)];
    // Save and restore confine the clip, line width and antialiasing to this spot, so they do not
    // carry over to the next.
    cairo_save(cr);
    cairo_rectangle(cr, l.plot_x, l.plot_y, l.plot_w, l.plot_h);
    // A box or label that reaches past the recorded band or time is cut at the plot edge instead
    // of covering the axes.
    cairo_clip(cr);
    set_colour(cr, c);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(cr, BOX_LINE_PX);
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    cairo_stroke(cr);
    // The label above the box, or inside it where the box touches the top.
    const std::string text = spot_label(s);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    const double lx = std::max<double>(x0, l.plot_x) + 2;
    // The label needs 18 px above the box: with plot_y 44, a box top at 62 puts it at 44, while a
    // top at 61 moves it inside, to 64.
    const double ly = y0 - FONT_PX - 6 >= l.plot_y ? y0 - FONT_PX - 6 : y0 + 3;
    // A translucent dark patch keeps the label readable over bright cells.
    set_colour(cr, {0, 0, 0}, 0.6);
    cairo_rectangle(cr, lx, ly, e.x_advance + 4, FONT_PX + 4);
    cairo_fill(cr);
    set_colour(cr, c);
    text_at(cr, lx + 2, ly + 1, text.c_str(), 0.0, 0.85);
    cairo_restore(cr);
}

int fail(const std::string &path, const char *why) {
    std::fprintf(stderr, "%s: cannot write the waterfall '%s': %s\n", program_invocation_short_name,
                 path.c_str(), why);
    return -1;
}

} // namespace

fall_layout fall_layout_of(const fall_grid &g) {
    fall_layout l{};
    // Rounded up so that the plot is at least MIN_PLOT_W wide: 300 frames get 3 px each, 900 in
    // all. From 800 frames on each takes one pixel and the image grows with the grid.
    l.col_px = std::max(1, (MIN_PLOT_W + g.frames - 1) / std::max(1, g.frames));
    l.row_px = std::max(1, (MIN_PLOT_H + g.bins - 1) / std::max(1, g.bins));
    l.plot_x = MARGIN_LEFT;
    l.plot_y = MARGIN_TOP;
    l.plot_w = g.frames * l.col_px;
    l.plot_h = g.bins * l.row_px;
    l.width = MARGIN_LEFT + l.plot_w + MARGIN_RIGHT;
    l.height = MARGIN_TOP + l.plot_h + MARGIN_BOTTOM;
    return l;
}

// Frame f is centred on f * hop + window / 2 and fills a column of col_px from plot_x.
double fall_x(const fall_layout &l, const fall_grid &g, double t_s) {
    // With a window of 1 s and a hop of 0.5 s, t = 0.5 is the centre of frame 0 and lands half a
    // column right of plot_x.
    return l.plot_x + l.col_px * ((t_s - g.window_s / 2) / g.hop_s + 0.5);
}

// lo_hz is the lower edge of bin 0, so it maps to the bottom edge of the plot, in line with
// paint_cells.
double fall_y(const fall_layout &l, const fall_grid &g, double f_hz) {
    return l.plot_y + l.plot_h - (f_hz - g.lo_hz) / g.bin_hz * l.row_px;
}

fall_rgb fall_colour(double v) {
    constexpr int last = static_cast<int>(std::size(FALL_VIRIDIS)) - 1;
    // A value that is not finite takes the lowest colour, since converting it to an index would be
    // undefined.
    const double p = std::clamp(std::isfinite(v) ? v : 0.0, 0.0, 1.0) * last;
    // Limited to last - 1 so that entry k + 1 exists: v = 1 gives k = 9 and w = 1, the last
    // colour. v = 0.25 gives p = 2.5, halfway between entries 2 and 3.
    const int k = std::min(last - 1, static_cast<int>(p));
    const double w = p - k;
    auto mix = [w](unsigned char a, unsigned char b) {
        return static_cast<unsigned char>(std::lround(a + (b - a) * w));
    };
    const fall_rgb a = FALL_VIRIDIS[k], b = FALL_VIRIDIS[k + 1];
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

// Median and deviation hardly move when a few cells are strong. A median of -60 dB with a
// deviation of 2 dB gives a spread of 2.97 and levels of about -64.4 and -45.2.
void fall_levels(const fall_grid &g, double *lo_db, double *hi_db) {
    const double median = median_of(g.db);
    std::vector<float> dev(g.db.size());
    for (size_t k = 0; k < g.db.size(); k++)
        dev[k] = std::fabs(g.db[k] - static_cast<float>(median));
    double spread = MAD_TO_SIGMA * median_of(dev);
    // A zero spread would make both levels equal and paint_cells divide by zero; the negated test
    // catches NaN too.
    if (!(spread > 0)) spread = 1.0; // digital silence or a constant block
    *lo_db = median - FLOOR_SPREADS * spread;
    *hi_db = median + TOP_SPREADS * spread;
}

// Spots decoded from several averaged cycles are to be FALL_AVERAGED: the spot record does
// not carry a cycle count yet.
fall_kind fall_kind_of(const mon_spot &s) {
    return s.deep ? FALL_DEEP : FALL_DECODED;
}

void fall_box_span(const mon_spot &s, const fall_grid &g, double *below_hz, double *above_hz) {
    // Two grid cells of clearance plus half the drift over the frame: 0.5 Hz/s for 24 s adds 6 Hz
    // on each side.
    const double margin = 2 * g.bin_hz + std::fabs(s.drift_hz_s) * s.frame_s / 2;
    *below_hz = margin;
    *above_hz = margin;
    // The box is uneven about the carrier because tone 0 lies below it; the offset cancels in the
    // total, leaving three tone spacings plus both margins.
    if (s.mode == "PI4") { // tone 0 to tone 3
        *below_hz += PI4_TONE0_BELOW_CARRIER_HZ;
        *above_hz += 3 * PI4_TONE_SPACING_HZ - PI4_TONE0_BELOW_CARRIER_HZ;
    }
}

void fall_release_fonts() {
    // Cairo's cached fonts hold Fontconfig objects, so they must go before FcFini tears the
    // library down.
    cairo_debug_reset_static_data();
    FcFini();
}

int fall_write_png(const std::string &path, const fall_grid &g, const fall_axes &a,
                   const std::vector<mon_spot> &spots) {
    const fall_layout l = fall_layout_of(g);
    std::unique_ptr<cairo_surface_t, surface_closer> s(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, l.width, l.height));
    // Cairo reports a failed creation through the status of the surface it returns, not through a
    // null pointer.
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
        return fail(path, cairo_status_to_string(cairo_surface_status(s.get())));
    std::unique_ptr<cairo_t, context_closer> cr(cairo_create(s.get()));
    set_colour(cr.get(), BACKGROUND);
    cairo_paint(cr.get());
    // The cells overwrite whatever is beneath them, so they come after the background and before
    // the frame, axes and spot boxes.
    paint_cells(s.get(), l, g);
    cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr.get(), FONT_PX);
    cairo_set_line_width(cr.get(), 1);
    set_colour(cr.get(), AXIS);
    // Half a pixel outside the plot, so the 1 px frame surrounds the cells without covering them.
    cairo_rectangle(cr.get(), l.plot_x - 0.5, l.plot_y - 0.5, l.plot_w + 1, l.plot_h + 1);
    cairo_stroke(cr.get());
    draw_time_axis(cr.get(), l, g, a);
    draw_freq_axis(cr.get(), l, g, a);
    draw_legend(cr.get(), l, a);
    for (const mon_spot &sp : spots) draw_spot(cr.get(), l, g, sp);
    cr.reset();
    // The temporary file sits beside the target, so the rename stays within one directory and a
    // reader finds the old image or the complete new one.
    const std::string part = path + ".part";
    const cairo_status_t st = cairo_surface_write_to_png(s.get(), part.c_str());
    if (st != CAIRO_STATUS_SUCCESS) {
        std::remove(part.c_str());
        return fail(path, cairo_status_to_string(st));
    }
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        // Saved first, because remove may change errno before the message is printed.
        const int e = errno;
        std::remove(part.c_str());
        return fail(path, std::strerror(e));
    }
    return 0;
}

// The waterfall image: a spectrogram grid in a perceptual colour map with the noise floor
// set from the grid's median and spread, time and frequency axes with labelled ticks, and
// every spot boxed and labelled over its frame, written as PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/mon/fallgrid.h"
#include "apps/mon/monspot.h"

struct fall_rgb {
    unsigned char r, g, b;
};

/// Viridis at eleven even steps from 0 to 1; the map interpolates between them.
inline constexpr fall_rgb FALL_VIRIDIS[] = {
    {68, 1, 84},    {72, 36, 117},  {65, 68, 135},  {53, 95, 141},  {42, 120, 142}, {33, 145, 140},
    {34, 168, 132}, {68, 191, 112}, {122, 209, 81}, {189, 223, 38}, {253, 231, 37}};

/// How a spot was found, each drawn in its own colour.
enum fall_kind { FALL_DECODED, FALL_DEEP, FALL_AVERAGED };
inline constexpr fall_rgb FALL_BOX_COLOUR[] = {{255, 255, 255}, {255, 140, 0}, {255, 0, 255}};

/// What the axes say besides the block's own seconds and frequencies.
struct fall_axes {
    bool time_known = false; // t = 0 is start_ms UTC
    int64_t start_ms = 0;
    bool iq = false;       // frequencies are offsets from the capture centre
    bool rf_known = false; // RF = rf_base_hz + rf_sign * f
    double rf_base_hz = 0;
    int rf_sign = 1;
    std::string title;
};

/// Where the grid lands in the image: frame f fills columns plot_x + f * col_px onwards,
/// bin b the rows above plot_y + plot_h - b * row_px (frequency grows upwards).
struct fall_layout {
    int width, height;
    int plot_x, plot_y, plot_w, plot_h;
    int col_px, row_px;
};

fall_layout fall_layout_of(const fall_grid &g);
/// Image column of time t_s (s from the block start) and row of frequency f_hz (input scale).
double fall_x(const fall_layout &l, const fall_grid &g, double t_s);
double fall_y(const fall_layout &l, const fall_grid &g, double f_hz);
/// Colour of v in [0, 1] (clamped) on the map.
fall_rgb fall_colour(double v);
/// dB levels drawn as the bottom and the top of the map: the noise floor's median less 1.5
/// spreads and 5 spreads above it (spread: the median absolute deviation scaled to a
/// standard deviation), so that a strong signal saturates instead of darkening the rest.
void fall_levels(const fall_grid &g, double *lo_db, double *hi_db);
fall_kind fall_kind_of(const mon_spot &s);
/// Frequency span of a spot's box: from below_hz under its carrier to above_hz over it.
void fall_box_span(const mon_spot &s, const fall_grid &g, double *below_hz, double *above_hz);
/// Frees the font caches of the drawing library; at exit, once no image is being drawn.
void fall_release_fonts();
/// Calls fall_release_fonts when a program's main function returns.
struct fall_fonts_guard {
    fall_fonts_guard() = default;
    fall_fonts_guard(const fall_fonts_guard &) = delete;
    fall_fonts_guard &operator=(const fall_fonts_guard &) = delete;
    ~fall_fonts_guard() { fall_release_fonts(); }
};
/// Draws the grid and the spots (their dt_s, frame_s and audio_hz in the block's terms) and
/// writes the PNG. 0, or -1 after a message on standard error.
int fall_write_png(const std::string &path, const fall_grid &g, const fall_axes &a,
                   const std::vector<mon_spot> &spots);

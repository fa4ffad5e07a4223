// Waterfall images end to end: qlgen recordings with known frames drawn by the real qlfall
// and qlmon, the PNGs read back with Cairo: their size, the spot boxes' colours at the known
// frames' corners, chips visible as columns, the noise floor kept under a strong carrier,
// the I/Q band, and one image per recording or live window.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apps/mon/fallpng.h"
#include "apps/mon/monfall.h"
#include "core/iqread.h"
#include "core/wavread.h"
#include "tests/support/proc.h"
#include "tests/support/recdir.h"

namespace {

struct image {
    int width = 0, height = 0;
    std::vector<fall_rgb> px;
    fall_rgb at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

bool same(fall_rgb a, fall_rgb b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// The PNG decoded by Cairo; empty when it is not a readable PNG.
image load_png(const std::string &path) {
    image im;
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> s(
        cairo_image_surface_create_from_png(path.c_str()), &cairo_surface_destroy);
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return im;
    im.width = cairo_image_surface_get_width(s.get());
    im.height = cairo_image_surface_get_height(s.get());
    const unsigned char *data = cairo_image_surface_get_data(s.get());
    const int stride = cairo_image_surface_get_stride(s.get());
    for (int y = 0; y < im.height; y++)
        for (int x = 0; x < im.width; x++) {
            uint32_t v;
            std::memcpy(&v, data + static_cast<size_t>(y) * stride + 4 * x, 4);
            im.px.push_back({static_cast<unsigned char>(v >> 16),
                             static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
        }
    return im;
}

// Position on the colour map (0 bottom, 1 top) of a pixel of the plot.
double map_level(fall_rgb c) {
    double best = 0, best_d = 1e9;
    for (int k = 0; k <= 255; k++) {
        const fall_rgb m = fall_colour(k / 255.0);
        const double d = std::pow(m.r - c.r, 2) + std::pow(m.g - c.g, 2) + std::pow(m.b - c.b, 2);
        if (d < best_d) {
            best_d = d;
            best = k / 255.0;
        }
    }
    return best;
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// The grid the programs draw for a recording, for the image geometry.
fall_grid grid_of(const std::string &path, int32_t protocols, bool iq, double pi4_freq = 800) {
    mon_modes m;
    m.protocols = protocols;
    m.pi4_freq_hz = pi4_freq;
    fall_grid g;
    if (iq) {
        iq_capture cap{};
        EXPECT_EQ(iq_read(path.c_str(), &cap), 0);
        EXPECT_EQ(mon_fall_grid({cap.i, cap.q, cap.count, cap.rate}, m, protocols, &g), 0);
        iq_free(&cap);
    } else {
        wav_audio a{};
        EXPECT_EQ(wav_read(path.c_str(), &a), 0);
        EXPECT_EQ(mon_fall_grid({a.samples, nullptr, a.count, a.rate}, m, protocols, &g), 0);
        wav_free(&a);
    }
    return g;
}

// A known frame and the colour its box must have.
struct frame {
    const char *mode;
    double dt_s, freq_hz, frame_s;
    fall_kind kind;
};

// Every corner of the frame's box carries the box colour within 2 pixels.
void expect_box(const image &im, const fall_grid &g, const frame &f) {
    const fall_layout l = fall_layout_of(g);
    mon_spot s{};
    s.mode = f.mode;
    s.frame_s = f.frame_s;
    double below, above;
    fall_box_span(s, g, &below, &above);
    const double xs[] = {fall_x(l, g, f.dt_s), fall_x(l, g, f.dt_s + f.frame_s)};
    const double ys[] = {fall_y(l, g, f.freq_hz + above), fall_y(l, g, f.freq_hz - below)};
    for (double x : xs)
        for (double y : ys) {
            bool found = false;
            for (int dy = -2; dy <= 2; dy++)
                for (int dx = -2; dx <= 2; dx++) {
                    const int px = static_cast<int>(std::lround(x)) + dx;
                    const int py = static_cast<int>(std::lround(y)) + dy;
                    if (px >= 0 && py >= 0 && px < im.width && py < im.height)
                        found = found || same(im.at(px, py), FALL_BOX_COLOUR[f.kind]);
                }
            EXPECT_TRUE(found) << f.mode << " at " << f.dt_s << " s, " << f.freq_hz
                               << " Hz: no box corner at (" << x << ", " << y << ")";
        }
}

// Map levels of the plot's pixels in the rows between two frequencies.
std::vector<double> band_levels(const image &im, const fall_grid &g, double lo_hz, double hi_hz) {
    const fall_layout l = fall_layout_of(g);
    std::vector<double> v;
    for (int y = static_cast<int>(fall_y(l, g, hi_hz)); y <= fall_y(l, g, lo_hz); y++)
        for (int x = l.plot_x; x < l.plot_x + l.plot_w; x += 3) v.push_back(map_level(im.at(x, y)));
    return v;
}

class WaterfallTest : public RecordingDirTest {
  protected:
    // qlfall over one recording; the image it wrote.
    image draw(const std::string &rec, std::vector<std::string> args, proc_result *r = nullptr) {
        args.insert(args.end(), {"-d", dir_ + "/falls", rec});
        const proc_result run = run_program("qlfall", args);
        EXPECT_EQ(run.status, 0) << run.err;
        if (r) *r = run;
        return load_png(mon_fall_path_for(dir_ + "/falls", rec));
    }
};

constexpr int32_t OOK = QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L;

TEST_F(WaterfallTest, SpotsBoxedAtTheirFrames) {
    const std::string rec =
        make("20261221_120000Z.wav",
             {"-S", "11", "-s", "-25.5", "-O", "K9XQX", "-f", "1650", "-s", "-10", "-t", "2", "-Q",
              "G4XYZ", "-f", "1350", "-Q", "PA3XYZ,JO22AB"});
    proc_result r;
    const image im = draw(rec, {"-m", "opera,quill", "-c", "K9XQX", "--dial", "14000000"}, &r);
    ASSERT_GT(im.width, 0) << "not a PNG";
    const fall_grid g = grid_of(rec, OOK, false);
    const fall_layout l = fall_layout_of(g);
    EXPECT_EQ(im.width, l.width);
    EXPECT_EQ(im.height, l.height);
    EXPECT_NE(r.out.find(" : K9XQX *\n"), std::string::npos) << r.out;
    const frame frames[] = {
        {"OPERA", 1.0, 1500, mon_frame_seconds(QL_PROTO_OPERA, 0.5), FALL_DEEP},
        {"QUILL", 2.0, 1650, mon_frame_seconds(QL_PROTO_QUILL_S, 0.5), FALL_DECODED},
        {"QUILL", 2.0, 1350, mon_frame_seconds(QL_PROTO_QUILL_L, 0.5), FALL_DECODED},
    };
    for (const frame &f : frames) expect_box(im, g, f);
}

// A keyed carrier of 0.128 s chips: at each chip's centre the carrier's row is bright for a
// 1 and dark for a 0.
TEST_F(WaterfallTest, ChipsOfOp05ShowAsColumns) {
    std::string chips;
    for (unsigned k = 0, v = 12345; k < 120; k++, v = v * 1103515245u + 12345u)
        chips += (v >> 16) & 1 ? '1' : '0';
    const std::string rec =
        make("keyed.wav", {"-l", "20", "-s", "0", "-C", "-c", "0.128", "-K", chips});
    const image im = draw(rec, {"-m", "opera"});
    ASSERT_GT(im.width, 0);
    const fall_grid g = grid_of(rec, QL_PROTO_OPERA, false);
    const fall_layout l = fall_layout_of(g);
    int agree = 0;
    for (size_t k = 0; k < chips.size(); k++) {
        const double t = 1.0 + (k + 0.5) * 0.128;
        const fall_rgb c =
            im.at(static_cast<int>(fall_x(l, g, t)), static_cast<int>(fall_y(l, g, 1500)));
        agree += (map_level(c) > 0.5) == (chips[k] == '1');
    }
    EXPECT_GE(agree, static_cast<int>(chips.size()) - 3) << "of " << chips.size() << " chips";
}

// A carrier 60 dB over the noise per bin: it saturates the top of the map, the noise keeps
// its place on the map, and the frame next to it is still boxed.
TEST_F(WaterfallTest, StrongCarrierKeepsTheNoiseFloor) {
    const std::string quiet = make("quiet.wav", {"-s", "-10", "-O", "DL1ABC"});
    const std::string loud = make(
        "loud.wav", {"-s", "-10", "-O", "DL1ABC", "-f", "1400", "-t", "0", "-s", "20", "-U", "0"});
    const image a = draw(quiet, {"-m", "opera"});
    const image b = draw(loud, {"-m", "opera"});
    ASSERT_GT(a.width, 0);
    ASSERT_GT(b.width, 0);
    const fall_grid g = grid_of(loud, QL_PROTO_OPERA, false);
    const double noise_quiet = median(band_levels(a, g, 1620, 1680));
    const double noise_loud = median(band_levels(b, g, 1620, 1680));
    EXPECT_GT(noise_loud, 0.08) << "the noise is drawn at the bottom of the map";
    EXPECT_NEAR(noise_loud, noise_quiet, 0.05);
    EXPECT_GT(median(band_levels(b, g, 1400, 1400)), 0.97);
    expect_box(b, g, {"OPERA", 1.0, 1500, mon_frame_seconds(QL_PROTO_OPERA, 0.5), FALL_DECODED});
}

// 192 kHz I/Q: the band of the capture that the modes search, an OPERA frame below the
// centre and a PI4 transmission (its box from tone 0 to tone 3) above it.
TEST_F(WaterfallTest, IqCaptureBand) {
    const std::string rec =
        make("20261221_130000Z.wav", {"-i", "-r", "192000", "-f", "-150", "-s", "-10", "-O",
                                      "DL1ABC", "-f", "900", "-s", "0", "-P", "OZ2ABC"});
    proc_result r;
    const image im = draw(rec, {"-i", "--center", "10140000", "--pi4-freq", "900"}, &r);
    ASSERT_GT(im.width, 0);
    EXPECT_NE(r.out.find(" 10139850 : DL1ABC\n"), std::string::npos) << r.out;
    const fall_grid g = grid_of(rec, QL_PROTO_ALL, true, 900);
    EXPECT_LT(g.lo_hz, -200.0);
    EXPECT_GT(g.lo_hz + g.bins * g.bin_hz, 900 + 3 * 234.375);
    expect_box(im, g, {"OPERA", 1.0, -150, mon_frame_seconds(QL_PROTO_OPERA, 0.5), FALL_DECODED});
    expect_box(im, g, {"PI4", 1.0, 900, mon_frame_seconds(QL_PROTO_PI4, 0.5), FALL_DECODED});
}

// qlmon: one image per recording named after it, and live one per decode window.
TEST_F(WaterfallTest, QlmonImagePerRecordingAndWindow) {
    make("rec/20261221_120000Z.wav", {"-s", "-10", "-O", "DL1ABC"});
    make("rec/20261221_120100Z.wav", {"-s", "-10", "-O", "G4XYZ"});
    const proc_result r =
        run_program("qlmon", {"-q", "-m", "opera", "--waterfall", dir_ + "/wf", dir_ + "/rec"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"20261221_120000Z.png", "20261221_120100Z.png"})
        EXPECT_GT(load_png(dir_ + "/wf/" + name).width, 0) << name;

    const std::string live = make("live.wav", {"-l", "60", "-s", "-8", "-O", "DL1ABC"});
    const std::string cmd = "'" + std::string(QL_BIN_DIR) +
                            "/qlmon' -q -m opera --stdin --format wav --start "
                            "2026-12-21T12:00:00Z --waterfall '" +
                            dir_ + "/lwf' < '" + live + "' > '" + dir_ + "/live.out' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char *name :
         {"20261221_120015Z_ook.png", "20261221_120045Z_ook.png", "20261221_120100Z_ook.png"})
        EXPECT_GT(load_png(dir_ + "/lwf/" + name).width, 0) << name;
    // The frame (12:00:01 to 12:00:32) was reported by the window ending at 12:00:45; the last
    // window, 12:00:00 to 12:01:00 and the whole stream, shows it boxed as well.
    expect_box(load_png(dir_ + "/lwf/20261221_120100Z_ook.png"),
               grid_of(live, QL_PROTO_OPERA, false),
               {"OPERA", 1.0, 1500, mon_frame_seconds(QL_PROTO_OPERA, 0.5), FALL_DECODED});
}

// An image that cannot be written is an output failure: a message and exit status 3.
TEST_F(WaterfallTest, UnwritableFolderFails) {
    const std::string rec = make("20261221_120000Z.wav", {"-s", "-10", "-O", "DL1ABC"});
    std::ofstream(dir_ + "/file") << "x";
    for (const char *prog : {"qlmon", "qlfall"}) {
        const std::vector<std::string> args =
            std::string(prog) == "qlmon"
                ? std::vector<std::string>{"-q", "-m", "opera", "--waterfall", dir_ + "/file", rec}
                : std::vector<std::string>{"-m", "opera", "-d", dir_ + "/file", rec};
        const proc_result r = run_program(prog, args);
        EXPECT_EQ(r.status, 3) << prog << ": " << r.err;
        EXPECT_NE(r.err.find(std::string(prog) + ": "), std::string::npos) << r.err;
    }
}

} // namespace

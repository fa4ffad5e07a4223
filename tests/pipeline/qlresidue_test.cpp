// Tests of the frame rebuilding and subtraction: chip patterns of the spots of every
// on-off-keyed mode, a faded frame taken out of the baseband down to a small residue while a
// weaker frame 15 Hz beside it stays, and the residue search's merging of what it finds.
#include "pipeline/qlresidue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "core/qlconst.h"
#include "core/qlparallel.h"
#include "core/qlsync.h"
#include "opera/qlcenc.h"
#include "quill/quill.h"
#include "tools/qlchan.h"
#include "tools/qlmod.h"

namespace {

constexpr int RATE = 12000;
constexpr double CHIP_S = 0.128;

ql_spot spot_of(int protocol, const char *call, const char *locator, double dt, double freq) {
    ql_spot s{};
    std::snprintf(s.call, sizeof s.call, "%s", call);
    std::snprintf(s.locator, sizeof s.locator, "%s", locator);
    s.protocol = protocol;
    s.dt = dt;
    s.freq = freq;
    return s;
}

// The pattern rebuilt from a spot is the one its frame was sent with.
TEST(SpotChips, EveryOnOffKeyedMode) {
    unsigned char want[QL_MAX_CHIPS], got[QL_MAX_CHIPS];
    ql_spot s = spot_of(QL_PROTO_OPERA, "DL1ABC", "", 0, 0);
    ASSERT_EQ(qlc_encode("DL1ABC", want, nullptr), 0);
    ASSERT_EQ(ql_spot_chips(&s, got), QLC_CHIPS);
    EXPECT_EQ(std::memcmp(want, got, QLC_CHIPS), 0);
    s = spot_of(QL_PROTO_QUILL_S, "PA3XYZ", "", 0, 0);
    ASSERT_EQ(ql_encode(0, "PA3XYZ", "", want), 0);
    ASSERT_EQ(ql_spot_chips(&s, got), 239);
    EXPECT_EQ(std::memcmp(want, got, 239), 0);
    s = spot_of(QL_PROTO_QUILL_L, "PA3XYZ", "JO22AB", 0, 0);
    ASSERT_EQ(ql_encode(1, "PA3XYZ", "JO22AB", want), 0);
    ASSERT_EQ(ql_spot_chips(&s, got), 321);
    EXPECT_EQ(std::memcmp(want, got, 321), 0);
    s = spot_of(QL_PROTO_PI4, "OZ2ABC", "", 0, 0);
    EXPECT_EQ(ql_spot_chips(&s, got), -1);
}

// Audio of one OPERA frame, slowly faded (one Rayleigh path of 0.1 Hz), at the amplitude.
std::vector<double> faded_frame(const char *call, double start_s, double freq_hz, double amplitude,
                                int count) {
    unsigned char chips[QLC_CHIPS];
    EXPECT_EQ(qlc_encode(call, chips, nullptr), 0);
    std::vector<double> x((size_t)count, 0.0), q((size_t)count, 0.0);
    qlmod_carrier c{start_s, freq_hz, 0.0, amplitude, 0.4};
    qlmod_ook(x.data(), q.data(), count, RATE, &c, chips, QLC_CHIPS, CHIP_S);
    qlchan_fading f{1, {{0.0, 0.1, -INFINITY}, {0.0, 0.0, -INFINITY}}};
    EXPECT_EQ(qlchan_fade(x.data(), q.data(), count, RATE, &f, 9), 0);
    return x;
}

ql_baseband baseband_of(const std::vector<double> &x) {
    ql_baseband bb{};
    EXPECT_EQ(ql_baseband_real(x.data(), (int)x.size(), RATE, 1500.0, 500, &bb), 0);
    return bb;
}

double energy(const ql_baseband &bb) {
    double e = 0;
    for (int k = 0; k < bb.count; k++) e += std::norm(bb.samples[k]);
    return e;
}

// A faded frame whose spot is a tenth of a hertz off its carrier is taken out down to half a per
// cent of its energy (its edges rebuilt as the baseband's band limits them; keyed at the baseband
// rate they would leave three times that); a frame 15 Hz beside it, 6 dB weaker, is left as it was
// to within 2 % of its energy.
TEST(SubtractSpot, TakesOutTheFrameAndLeavesItsNeighbour) {
    const int count = 40 * RATE;
    const std::vector<double> strong = faded_frame("DL1ABC", 2.0, 1500.0, 0.1, count);
    const std::vector<double> weak = faded_frame("G4XYZ", 4.0, 1515.0, 0.05, count);
    std::vector<double> both(strong);
    for (size_t k = 0; k < both.size(); k++) both[k] += weak[k];
    ql_baseband bb = baseband_of(both), alone = baseband_of(weak), ref = baseband_of(strong);
    const ql_spot s = spot_of(QL_PROTO_OPERA, "DL1ABC", "", 2.0, 1500.1);
    ASSERT_EQ(ql_subtract_spot(&bb, &s, CHIP_S), 0);
    double left = 0;
    for (int k = 0; k < bb.count; k++) left += std::norm(bb.samples[k] - alone.samples[k]);
    EXPECT_LT(left, 0.005 * energy(ref));
    EXPECT_LT(left, 0.02 * energy(alone));
    ql_baseband_free(&bb);
    ql_baseband_free(&alone);
    ql_baseband_free(&ref);
}

// Nothing to rebuild: the baseband is left untouched.
TEST(SubtractSpot, RefusesSpotsWithoutAFrame) {
    const std::vector<double> x = faded_frame("DL1ABC", 2.0, 1500.0, 0.1, 40 * RATE);
    ql_baseband bb = baseband_of(x);
    const double before = energy(bb);
    for (const ql_spot &s : {spot_of(QL_PROTO_PI4, "OZ2ABC", "", 2.0, 1500.0),
                             spot_of(QL_PROTO_OPERA, "DL1ABC", "", 100.0, 1500.0)})
        EXPECT_EQ(ql_subtract_spot(&bb, &s, CHIP_S), -1) << s.call;
    EXPECT_EQ(energy(bb), before);
    ql_baseband_free(&bb);
}

// The residue search sees the frame taken out and keeps the earlier spots as they were; of its
// own spots it drops a callsign found again within half a frame, the weaker of two at one
// carrier whose frames overlap (a short frame decoded in a long one) and one weaker than the
// subtracted frame at its carrier (its remainder), keeps one 10 Hz away and appends them; a
// search whose spots have no frame to rebuild ends the passes.
TEST(SearchResidue, MergesNewSpotsAfterTheOthers) {
    const std::vector<double> x = faded_frame("DL1ABC", 2.0, 1500.0, 0.1, 40 * RATE);
    ql_baseband bb = baseband_of(x);
    const double before = energy(bb);
    ql_params p;
    ql_params_default(&p);
    ql_spot spots[8] = {spot_of(QL_PROTO_OPERA, "DL1ABC", "", 2.0, 1500.0)};
    spots[0].snr = -14;
    int calls = 0;
    auto search = [&](const ql_baseband *residue, const ql_residue_near &near, ql_spot *out,
                      int room) {
        calls++;
        EXPECT_EQ(near.count, 1);
        EXPECT_LT(energy(*residue), 0.01 * before);
        EXPECT_EQ(room, 7);
        // Protocol 0: spots with nothing to rebuild, so that no further pass runs.
        out[0] = spot_of(0, "DL1ABC", "", 3.0, 1500.0);
        out[1] = spot_of(0, "G4XYZ", "", 4.0, 1515.0);
        out[2] = spot_of(0, "K1ABC", "", 12.0, 1515.3);
        out[3] = spot_of(0, "F5XYZ", "", 5.0, 1525.0);
        out[4] = spot_of(0, "IJ5JGP", "", 2.1, 1494.0);
        const double snr[5] = {-25, -20, -22, -23, -20};
        for (int k = 0; k < 5; k++) out[k].snr = snr[k];
        return 5;
    };
    const int n = ql_search_residue(&bb, &p, spots, 1, 8, search);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(calls, 1);
    EXPECT_STREQ(spots[0].call, "DL1ABC");
    EXPECT_EQ(spots[0].snr, -14);
    EXPECT_STREQ(spots[1].call, "G4XYZ");
    EXPECT_STREQ(spots[2].call, "F5XYZ");
    EXPECT_EQ(energy(bb), before); // the caller's baseband is not touched
    ql_baseband_free(&bb);
}

// The frames of one pass are rebuilt side by side, but each is fitted and taken out on what the
// spots before it left: two frames overlapping in time and 15 Hz apart leave the residue that
// subtracting them one after the other leaves, bit for bit, on one thread and on four.
TEST(SearchResidue, TakesOutThePassFramesInSpotOrderOnAnyThreadCount) {
    const int count = 40 * RATE;
    std::vector<double> x = faded_frame("DL1ABC", 2.0, 1500.0, 0.1, count);
    const std::vector<double> weak = faded_frame("G4XYZ", 4.0, 1515.0, 0.05, count);
    for (size_t k = 0; k < x.size(); k++) x[k] += weak[k];
    const ql_spot pass[2] = {spot_of(QL_PROTO_OPERA, "DL1ABC", "", 2.0, 1500.1),
                             spot_of(QL_PROTO_OPERA, "G4XYZ", "", 4.0, 1515.0)};
    ql_baseband bb = baseband_of(x), expected = baseband_of(x);
    for (const ql_spot &s : pass) ASSERT_EQ(ql_subtract_spot(&expected, &s, CHIP_S), 0);
    ql_params p;
    ql_params_default(&p);
    for (int threads : {1, 4}) {
        ql_thread_scope scope(threads);
        ql_spot spots[4] = {pass[0], pass[1]};
        bool same = false;
        auto search = [&](const ql_baseband *residue, const ql_residue_near &near, ql_spot *, int) {
            EXPECT_EQ(near.count, 2);
            same = residue->count == expected.count &&
                   std::memcmp(residue->samples, expected.samples,
                               sizeof(std::complex<double>) * (size_t)expected.count) == 0;
            return 0;
        };
        EXPECT_EQ(ql_search_residue(&bb, &p, spots, 2, 4, search), 2);
        EXPECT_TRUE(same) << threads << " threads";
    }
    ql_baseband_free(&bb);
    ql_baseband_free(&expected);
}

// The samples a subtraction changes lie in the span ql_subtracted_samples names, which reaches
// at most a few chips beyond them, and is cut to the baseband at a frame over its start.
TEST(SubtractSpot, ChangesOnlyTheSamplesItNames) {
    const std::vector<double> x = faded_frame("DL1ABC", 2.0, 1500.0, 0.1, 40 * RATE);
    for (double dt : {2.0, -1.0}) {
        ql_baseband bb = baseband_of(x);
        std::vector<std::complex<double>> before(bb.samples, bb.samples + bb.count);
        const ql_spot s = spot_of(QL_PROTO_OPERA, "DL1ABC", "", dt, 1500.0);
        long long first = -1, last = -1;
        ql_subtracted_samples(&bb, &s, CHIP_S, &first, &last);
        ASSERT_EQ(ql_subtract_spot(&bb, &s, CHIP_S), 0);
        long long lo = bb.count, hi = -1;
        for (int k = 0; k < bb.count; k++)
            if (bb.samples[k] != before[k]) {
                lo = std::min<long long>(lo, k);
                hi = k;
            }
        const long long chip = std::lround(bb.rate * CHIP_S);
        EXPECT_GE(lo, first) << dt;
        EXPECT_LT(hi, last) << dt;
        EXPECT_LE(lo - first, 3 * chip) << dt;
        EXPECT_LE(last - hi, 3 * chip) << dt;
        EXPECT_GE(first, 0);
        ql_baseband_free(&bb);
    }
}

// The regions of a residue hold every start and carrier the near rule admits, widened by the
// pads, and those of frames that overlap in frequency are one.
TEST(NearRegions, HoldWhatTheNearRuleAdmitsAndMergeOverlaps) {
    const ql_spot a = spot_of(QL_PROTO_OPERA, "DL1ABC", "", 2.0, 1500.0);
    const ql_spot b = spot_of(QL_PROTO_OPERA, "G4XYZ", "", 20.0, 1520.0);
    const ql_spot c = spot_of(QL_PROTO_QUILL_L, "PA3XYZ", "JO22", 10.0, 1380.0);
    const ql_spot spots[] = {a, b, c};
    const ql_residue_near near{spots, 3, CHIP_S, true};
    ql_map_region r[3];
    const double len = QLC_CHIPS * CHIP_S, centre = 1450.0;
    const int n = ql_near_regions(&near, len, QL_NEAR_BANDWIDTHS, 1.0, 5.0, centre, r);
    ASSERT_EQ(n, 2);
    EXPECT_LT(r[0].f_hi, r[1].f_lo); // apart and in order
    const double reach = 6.0 / CHIP_S + 5.0;
    EXPECT_DOUBLE_EQ(r[0].f_lo, 1380.0 - centre - reach);
    EXPECT_DOUBLE_EQ(r[1].f_lo, 1500.0 - centre - reach);
    EXPECT_DOUBLE_EQ(r[1].f_hi, 1520.0 - centre + reach);
    // Every place the rule admits near a frame lies inside a region.
    for (const ql_spot &o : spots)
        for (double df = -60; df <= 60; df += 0.5)
            for (double t = -40; t <= 80; t += 0.25) {
                const double f = o.freq + df;
                if (!ql_near_subtracted(&near, f, t, len)) continue;
                bool inside = false;
                for (int k = 0; k < n; k++)
                    inside = inside || (t >= r[k].t_lo && t <= r[k].t_hi &&
                                        f - centre >= r[k].f_lo && f - centre <= r[k].f_hi);
                ASSERT_TRUE(inside) << o.call << " " << f << " " << t;
            }
    // A region reaches only the pads beyond what the rule admits.
    EXPECT_FALSE(ql_near_subtracted(&near, r[1].f_hi + centre - 4.0, 5.0, len));
    // Narrower: the deep search's reach.
    ASSERT_EQ(ql_near_regions(&near, len, QL_DEEP_BANDWIDTHS, 0.0, 0.0, centre, r), 2);
    EXPECT_DOUBLE_EQ(r[1].f_hi, 1520.0 - centre + 4.0 / CHIP_S);
}

// Whether a residue's map changed only near its frames: up to 12.5 dB above the noise in one
// chip's bandwidth key down (the frame average 3 dB below, in 2500 Hz 25 dB below that), and
// not for a frame without an SNR.
TEST(SearchResidue, StrongFramesChangeTheWholeMap) {
    const std::vector<double> x = faded_frame("DL1ABC", 2.0, 1500.0, 0.1, 40 * RATE);
    ql_baseband bb = baseband_of(x);
    ql_params p;
    ql_params_default(&p);
    struct level_case {
        double snr;
        int frame_avg;
        bool local;
    } cases[] = {{-20.0, 1, true}, {-15.7, 1, true},  {-15.4, 1, false}, {5.0, 1, false},
                 {-12.7, 0, true}, {-12.4, 0, false}, {-99.0, 1, false}};
    for (const level_case &c : cases) {
        ql_spot spots[4] = {spot_of(QL_PROTO_OPERA, "DL1ABC", "", 2.0, 1500.0)};
        spots[0].snr = c.snr;
        p.snr_frame_avg = c.frame_avg;
        bool local = !c.local;
        ql_search_residue(&bb, &p, spots, 1, 4,
                          [&](const ql_baseband *, const ql_residue_near &near, ql_spot *, int) {
                              local = near.local;
                              return 0;
                          });
        EXPECT_EQ(local, c.local) << c.snr << " " << c.frame_avg;
    }
    ql_baseband_free(&bb);
}

} // namespace

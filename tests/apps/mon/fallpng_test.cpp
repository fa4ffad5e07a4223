// The waterfall's colour map: the viridis table's shape, its ends, and lightness that grows
// along the map (what makes it readable as a level scale).
#include "apps/mon/fallpng.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

bool same(fall_rgb a, fall_rgb b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

double luma(fall_rgb c) {
    return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
}

TEST(FallColour, ViridisTableAndMap) {
    ASSERT_EQ(std::size(FALL_VIRIDIS), 11u);
    EXPECT_TRUE(same(FALL_VIRIDIS[0], {68, 1, 84}));
    EXPECT_TRUE(same(FALL_VIRIDIS[5], {33, 145, 140}));
    EXPECT_TRUE(same(FALL_VIRIDIS[10], {253, 231, 37}));
    EXPECT_TRUE(same(fall_colour(0), FALL_VIRIDIS[0]));
    EXPECT_TRUE(same(fall_colour(0.5), FALL_VIRIDIS[5]));
    EXPECT_TRUE(same(fall_colour(1), FALL_VIRIDIS[10]));
    EXPECT_TRUE(same(fall_colour(-3), FALL_VIRIDIS[0]));  // below the floor
    EXPECT_TRUE(same(fall_colour(7), FALL_VIRIDIS[10]));  // a saturating signal
    EXPECT_TRUE(same(fall_colour(NAN), FALL_VIRIDIS[0])); // no level at all
    for (int k = 1; k <= 255; k++)
        EXPECT_GE(luma(fall_colour(k / 255.0)), luma(fall_colour((k - 1) / 255.0))) << k;
    // No box colour lies on the map, so that a box is told from the picture under it.
    for (const fall_rgb &box : FALL_BOX_COLOUR)
        for (int k = 0; k <= 255; k++) EXPECT_FALSE(same(fall_colour(k / 255.0), box));
}

} // namespace

// lirad on an hour-long recording of a beacon that sends every minute: sixty lines, in time
// order. Slow (about two minutes): each search runs the sync over the stretch it covers.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/e2e/decode_fixture.h"
#include "tests/e2e/lirad_lines.h"

namespace {

class LiradHour : public DecodeTest {
  protected:
    LiradHour() : DecodeTest("lirad", "000000") {}
};

TEST_F(LiradHour, SixtyCyclesGiveSixtyLines) {
    const std::string path =
        make("hour.wav", {"-N", "60", "-S", "8", "-s", "-12", "-f", "800", "-P", "OZ2ABC"});
    const proc_result r = decode({}, path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<lirad_line> lines = parse_lirad(r.out);
    ASSERT_EQ(lines.size(), 60u) << r.out;
    for (size_t k = 0; k < lines.size(); k++) {
        EXPECT_EQ(lines[k].message, "OZ2ABC") << k;
        EXPECT_NEAR(lines[k].dt, 1.0 + 60.0 * static_cast<double>(k), 0.05) << k;
    }
}

} // namespace

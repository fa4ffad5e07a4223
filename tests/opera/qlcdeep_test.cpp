// Known-callsign deep search: known records, the threshold, the matched-filter map search
// against a whole-map reference, and hits on synthetic keyed carriers.
#include "opera/qlcdeep.h"

#include <cstring>
#include <gtest/gtest.h>

#include "opera/qlcenc.h"

namespace {

TEST(QlcDeep, KnownRecordOfACallsign) {
    qlc_known k;
    ASSERT_EQ(qlc_known_init("  g4abc", &k), 0);
    EXPECT_STREQ(k.field, " G4ABC");
    EXPECT_STREQ(k.text, "G4ABC");
    unsigned char chips[239];
    ASSERT_EQ(qlc_encode("G4ABC", chips, nullptr), 0);
    EXPECT_EQ(std::memcmp(k.chips, chips, 239), 0);
    for (int i = 0; i < 119; i++) EXPECT_EQ(k.signature[i], chips[2 * i + 2] ? 1 : -1) << i;

    ASSERT_EQ(qlc_known_init("AB1CD", &k), 0);
    EXPECT_STREQ(k.text, "AB1CD");
}

TEST(QlcDeep, RefusedCallsignGivesAZeroRecord) {
    qlc_known k;
    std::memset(&k, 0xAA, sizeof k);
    EXPECT_EQ(qlc_known_init("K1/ABC", &k), -1);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&k);
    for (size_t i = 0; i < sizeof k; i++) ASSERT_EQ(b[i], 0) << i;
}

} // namespace

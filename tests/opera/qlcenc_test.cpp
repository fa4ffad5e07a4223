// OPERA frame encoder: the worked vectors, check-value substitutions, vector check and
// the structure every chip pattern must have.
#include "opera/qlcenc.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/qlcall.h"

namespace {

// Tests the OPERA encoder at each stage: the 51-bit vector with its check bits, the 17 codeword
// groups and the finished 239 chips. Expected vector bits are spelled out most significant first
// and compared with slices of the built vector, while chip patterns are read back through the
// interleaver into codeword indices. Several outputs are preset to values a correct call would not
// give, so a missing or unwanted write shows.
std::vector<int> bits_of(unsigned value, int n) {
    std::vector<int> out;
    for (int k = n - 1; k >= 0; k--) out.push_back(static_cast<int>((value >> k) & 1u));
    return out;
}

std::vector<int> slice(const unsigned char *v, int from, int n) {
    return std::vector<int>(v + from, v + from + n);
}

/// Codeword index of every group, read back from a chip pattern through the interleaver.
std::vector<int> group_indices(const unsigned char *chips) {
    std::vector<int> out;
    for (int g = 0; g < QLC_GROUPS; g++) {
        // Stays -1 when none of the eight rows fits, so a damaged group cannot pass for codeword
        // 0.
        int found = -1;
        for (int x = 0; x < 8 && found < 0; x++) {
            bool same = true;
            // Chip j of group g is symbol g + 17 * j, and symbol i fills chips 2i + 1 and 2i + 2,
            // the second holding the codeword value. Group 16 with j = 6 gives symbol 118 and chip
            // 238, the last.
            for (int j = 0; j < 7; j++)
                same = same && chips[2 * (g + 17 * j) + 2] == QLC_WALSH[x][j];
            if (same) found = x;
        }
        out.push_back(found);
    }
    return out;
}

TEST(QlcEnc, WalshTableIsParityOfIndexAndPosition) {
    for (int x = 0; x < 8; x++)
        for (int j = 0; j < 7; j++)
            EXPECT_EQ(QLC_WALSH[x][j], __builtin_parity(static_cast<unsigned>(x & (j + 1))))
                << x << "," << j;
}

struct worked_case {
    const char *text;
    uint32_t packed;
    int groups[17];
};

const worked_case WORKED[] = {
    {"A0", 0u, {7, 0, 2, 5, 3, 7, 4, 6, 6, 4, 1, 6, 7, 2, 4, 3, 1}},
    {"999zzz", 262177559u, {7, 3, 5, 7, 3, 5, 4, 5, 6, 1, 6, 0, 1, 5, 5, 3, 4}},
};

TEST(QlcEnc, WorkedExamples) {
    unsigned char v[51];
    qlc_build_vector(0, v);
    EXPECT_EQ(slice(v, 0, 4), std::vector<int>(4, 0));
    EXPECT_EQ(slice(v, 32, 8), bits_of(0xF7, 8));
    EXPECT_EQ(slice(v, 40, 8), bits_of(0xB6, 8));
    // Only the low three bits of this byte fit: 0x72 & 7 = 2, so 0, 1, 0.
    EXPECT_EQ(slice(v, 48, 3), bits_of(0x72 & 7, 3));

    for (const worked_case &c : WORKED) {
        unsigned char chips[239];
        char field[7];
        ASSERT_EQ(qlc_encode(c.text, chips, field), 0) << c.text;
        // Starts at 1 so that the 0 expected for "A0" must come from the call.
        uint32_t packed = 1;
        ASSERT_EQ(ql_pack_call(field, &packed), 0);
        EXPECT_EQ(packed, c.packed) << c.text;
        EXPECT_EQ(group_indices(chips), std::vector<int>(c.groups, c.groups + 17)) << c.text;
    }
}

// Packed values whose check values compute a zero byte: 5393 (first, low byte),
// 10922 (first, high byte), 449 (second, high byte).
TEST(QlcEnc, ZeroCheckBytesAreSubstituted) {
    unsigned char v[51];
    qlc_build_vector(5393, v);
    EXPECT_EQ(slice(v, 32, 8), bits_of(27, 8));
    qlc_build_vector(10922, v);
    EXPECT_EQ(slice(v, 40, 8), bits_of(43, 8));
    qlc_build_vector(449, v);
    // 43 & 7 = 3, so the last bits are 0, 1, 1 where an unsubstituted zero byte would leave 0, 0,
    // 0.
    EXPECT_EQ(slice(v, 48, 3), bits_of(43 & 7, 3));
}

TEST(QlcEnc, CheckVectorAcceptsOnlyExactVectors) {
    const uint32_t values[] = {0u, 1u, 449u, 5393u, 10922u, 1988769u, 262177559u};
    for (uint32_t p : values) {
        unsigned char v[51];
        qlc_build_vector(p, v);
        uint32_t back = 0xFFFFFFFFu;
        ASSERT_EQ(qlc_check_vector(v, &back), 0) << p;
        EXPECT_EQ(back, p);
        for (int k = 0; k < 51; k++) {
            unsigned char w[51];
            std::memcpy(w, v, 51);
            w[k] ^= 1;
            uint32_t out = 77;
            EXPECT_EQ(qlc_check_vector(w, &out), -1) << p << " flip " << k;
            EXPECT_EQ(out, 77u);
            // 2 is nonzero but not a bit: a check by plain truth would take it for the 1 it
            // replaces.
            if (v[k] == 1) {
                w[k] = 2;
                EXPECT_EQ(qlc_check_vector(w, &out), -1) << p << " two at " << k;
            }
        }
    }
}

TEST(QlcEnc, EveryPatternHasTheFrameStructure) {
    // Spread over the packed range: unpack every 104729th value and encode its field.
    int encoded = 0;
    for (uint64_t p = 0; p <= 262177559u; p += 104729) {
        char field[7];
        if (ql_unpack_call(static_cast<uint32_t>(p), field) != 0) continue;
        unsigned char chips[239];
        char back[7];
        ASSERT_EQ(qlc_encode(field, chips, back), 0) << field;
        EXPECT_STREQ(back, field);
        encoded++;
        int on = 0;
        for (int c = 0; c < 239; c++) on += chips[c];
        EXPECT_EQ(chips[0], 1);
        // Chip 0 plus exactly one chip of each of the 119 pairs.
        EXPECT_EQ(on, 120) << field;
        for (int i = 0; i < 119; i++) ASSERT_NE(chips[2 * i + 1], chips[2 * i + 2]) << field;
        std::vector<int> g = group_indices(chips);
        EXPECT_EQ(g[0], 7) << field;
        // The top bit of the second group's three is 0 in each frame; the lower bound rules out
        // -1, no codeword found.
        EXPECT_LE(g[1], 3) << field;
        EXPECT_GE(g[1], 0) << field;
    }
    // Values that do not unpack are skipped, so this keeps the loop over 2504 values from passing
    // with little or nothing encoded.
    EXPECT_GT(encoded, 1000);
}

TEST(QlcEnc, RefusedTextLeavesBuffersUntouched) {
    const char *bad[] = {"", "   ", "K1/ABC", "K", "ABCDEFGH"};
    for (const char *t : bad) {
        unsigned char chips[239];
        // 9 is no chip value, so even one written chip is noticed.
        std::memset(chips, 9, sizeof chips);
        char field[7] = "######";
        EXPECT_EQ(qlc_encode(t, chips, field), -1) << t;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(chips), 239), std::string(239, '\x09'));
        EXPECT_STREQ(field, "######");
    }
    unsigned char chips[239];
    EXPECT_EQ(qlc_encode("k1abc", chips, nullptr), 0);
}

} // namespace

// Callsign codec: normalisation rules, packing round trips and the plausibility rules.
#include "core/qlcall.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks a codec that carries a callsign from free text to a six-character field, from there to a
// 32-bit number, and back. Normalising comes first, since packing takes only upper-case fields
// with the digit at index 2; plausibility is a separate judgement on the field. Tables fix known
// results, and loops over the number range and over sample calls check that the steps invert each
// other. Outputs are filled with marker values where a refused input must leave them untouched.
struct norm_case {
    const char *text;
    int rc;
    const char *field; // nullptr: the output is left untouched
};

// A leading space moves the digit to index 2, so K1ABC becomes " K1ABC". K1ABCD would then need
// seven characters and is refused with the output untouched, whereas K1A/B fits and is written
// despite the -1.
const norm_case NORM_CASES[] = {
    {"  K1ABC DEF", 0, " K1ABC"}, {"k1abc", 0, " K1ABC"},     {"dl1xyz", 0, "DL1XYZ"},
    {"2e0abc", 0, "2E0ABC"},      {"AB1CDE", 0, "AB1CDE"},    {"G4AB", 0, " G4AB "},
    {"K1", 0, " K1   "},          {"11", 0, " 11   "},        {"K", -1, " K    "},
    {"KA", -1, " KA   "},         {"AB1CD5", -1, "AB1CD5"},   {"K1A/B", -1, " K1A/B"},
    {"K1\xE9", -1, " K1\xE9  "},  {"", -1, nullptr},          {"     ", -1, nullptr},
    {"AB1CDEF", -1, nullptr},     {"K1ABCD", -1, nullptr},    {"ABCDEFG", -1, nullptr},
    {"ABCDEFGH", -1, nullptr},    {"AB1CDEFGH", -1, nullptr},
};

TEST(QlCall, NormalizeCases) {
    for (const norm_case &c : NORM_CASES) {
        char field[7];
        std::memset(field, '#', sizeof field);
        EXPECT_EQ(ql_normalize_call(c.text, field), c.rc) << "text '" << c.text << "'";
        // Comparing seven bytes includes the terminator, and it works on the marker fill, which
        // has none.
        if (c.field)
            EXPECT_EQ(std::string(field, 7), std::string(c.field, 7)) << "text '" << c.text << "'";
        else
            EXPECT_EQ(std::string(field, 7), std::string(7, '#')) << "text '" << c.text << "'";
    }
}

struct pack_case {
    const char *field;
    uint32_t packed;
    int unpack_rc;
};

// The places have 37, 36, 10, 27, 27 and 27 values. For " K1ABC" the leading space is 0, K is 10
// and the digit 1, so (10 * 10 + 1) * 19683 = 1987983; the suffix adds 1 * 729 + 2 * 27 + 3 = 786,
// giving 1988769.
const pack_case PACK_CASES[] = {
    {" A0   ", 0u, 0},         {"999ZZZ", 262177559u, 0}, {" K1ABC", 1988769u, 0},
    {"DL1ABC", 30529119u, 0},  {"2E0ABC", 206278626u, 0}, {" K1   ", 1987983u, 0},
    {"ZZ9ZZZ", 189350459u, 0}, {" 99ZZZ", 7085879u, 0},   {"AA0   ", 7085880u, 0},
    {"Z99ZZZ", 191318759u, 0}, {"0A0   ", 191318760u, 0}, {" K1 A ", 1988010u, -1},
    {" K1A B", 1988714u, -1},  {" K1  Z", 1988009u, -1},
};

TEST(QlCall, PackAndUnpackKnownValues) {
    for (const pack_case &c : PACK_CASES) {
        uint32_t v = 12345;
        ASSERT_EQ(ql_pack_call(c.field, &v), 0) << c.field;
        EXPECT_EQ(v, c.packed) << c.field;
        char field[7];
        EXPECT_EQ(ql_unpack_call(c.packed, field), c.unpack_rc) << c.field;
        // The field is checked even when unpacking returns -1: a gap in the suffix is reported,
        // but the text is still written.
        EXPECT_STREQ(field, c.field);
    }
}

TEST(QlCall, PackRejectsCharactersAPositionDoesNotAdmit) {
    // Lower case is refused here because only ql_normalize_call folds it. A space is allowed in
    // the first place but not in the second or third.
    const char *bad[] = {"AB1CD5", " K1AB5", "/K1ABC", "  1ABC", " KAABC", " K1A1C",
                         " K11BC", " K1abc", " k1ABC", "AB CDE", " K1A/B"};
    for (const char *f : bad) {
        uint32_t v = 777;
        EXPECT_EQ(ql_pack_call(f, &v), -1) << f;
        EXPECT_EQ(v, 777u) << f;
    }
}

TEST(QlCall, UnpackOutOfRangeLeavesFieldUntouched) {
    // 262177560 = 37 * 36 * 10 * 27^3 is the first value past the range. The two values with the
    // top bit set would turn negative in a signed comparison.
    const uint32_t bad[] = {262177560u, 0x80000000u, 0xFFFFFFFFu, 300000000u};
    for (uint32_t v : bad) {
        char field[7] = {'#', '#', '#', '#', '#', '#', '#'};
        EXPECT_EQ(ql_unpack_call(v, field), -1) << v;
        EXPECT_EQ(std::string(field, 7), std::string(7, '#')) << v;
    }
}

// Every value unpacks to a field that packs back to it; -1 exactly for a space before a letter.
TEST(QlCall, UnpackPackRoundTripOverTheRange) {
    // The step of 997 shares no factor with 10 or 27, so the digit and suffix places all vary over
    // about 263000 values. It misses the very last value, which PACK_CASES covers as 999ZZZ.
    for (uint64_t v = 0; v <= 262177559u; v += 997) {
        char field[7];
        int rc = ql_unpack_call(static_cast<uint32_t>(v), field);
        bool gap = (field[3] == ' ' && field[4] != ' ') || (field[4] == ' ' && field[5] != ' ');
        ASSERT_EQ(rc, gap ? -1 : 0) << v;
        uint32_t back = 0;
        // Packing must succeed even where unpacking reported a gap.
        ASSERT_EQ(ql_pack_call(field, &back), 0) << v;
        ASSERT_EQ(back, v);
    }
}

TEST(QlCall, NormalizedCallsRoundTrip) {
    const char *calls[] = {"K1ABC", "DL1XYZ", "2E0ABC", "G4AB", "9A1A", "K1", "ZZ9ZZZ"};
    for (const char *t : calls) {
        char field[7], back[7];
        uint32_t v;
        ASSERT_EQ(ql_normalize_call(t, field), 0) << t;
        ASSERT_EQ(ql_pack_call(field, &v), 0) << t;
        EXPECT_EQ(ql_unpack_call(v, back), 0) << t;
        // Compared with the normalised field, not the input text, because G4AB comes back as "
        // G4AB ".
        EXPECT_STREQ(back, field);
    }
}

struct plaus_case {
    const char *field;
    int plausible;
};

// Being packable is not enough: " K1   " packs but has no suffix, so it is implausible. Prefixes
// are judged as pairs, so 1A passes while 1B does not.
const plaus_case PLAUS_CASES[] = {
    {" K1ABC", 1}, {" W1AW ", 1}, {" A1ABC", 0}, {" K1   ", 0}, {" 21ABC", 0}, {"QA1ABC", 0},
    {"Q21ABC", 0}, {"0A1ABC", 0}, {"1A1ABC", 1}, {"1B1ABC", 0}, {"121ABC", 0}, {"2E0ABC", 1},
    {"9A1ABC", 1}, {"221ABC", 0}, {"A21ABC", 1}, {"Z81ABC", 1}, {"A11ABC", 0}, {"H51ABC", 0},
    {"Z91ABC", 0}, {"DL1ABC", 1}, {"ZZ9ZZZ", 1}, {"QQ1ABC", 0}, {"DL1   ", 0},
};

TEST(QlCall, PlausibilityRules) {
    for (const plaus_case &c : PLAUS_CASES)
        EXPECT_EQ(ql_call_plausible(c.field), c.plausible) << "'" << c.field << "'";
}

// The letter-digit prefix table holds 81 pairs: count the passing pairs over all 260.
TEST(QlCall, LetterDigitPrefixTableShape) {
    int passing = 0;
    // The fixed tail 1ABC is acceptable, so only the two prefix characters decide each result.
    char field[7] = "XX1ABC";
    for (char l = 'A'; l <= 'Z'; l++) {
        for (char d = '0'; d <= '9'; d++) {
            field[0] = l;
            field[1] = d;
            // The function returns 1 for a pass and 0 otherwise, so the sum is the number of
            // passing pairs.
            passing += ql_call_plausible(field);
        }
    }
    EXPECT_EQ(passing, 81);
}

} // namespace

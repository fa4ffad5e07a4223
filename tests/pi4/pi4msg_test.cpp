// PI4 message format: tone sequences of the encoder and the callsign/locator reading of
// decoded text.
#include "pi4/pi4msg.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "pi4/pi4sync.h"

// Returns the 146 tone numbers as one string, so that two messages compare with a single
// EXPECT_EQ. The explicit length matters: tone 0 is a NUL byte, and a string built without it
// would end at the first one.
static std::string tones_of(const char *text) {
    unsigned char tones[146];
    pi4_make_symbols(text, tones);
    return std::string(reinterpret_cast<const char *>(tones), 146);
}

TEST(Pi4MakeSymbols, TonesCarryTheSyncVector) {
    for (const char *text : {"K1ABC", "////////", "/JO22AB"}) {
        std::string t = tones_of(text);
        for (int k = 0; k < 146; k++) {
            ASSERT_LT(t[k], 4) << text << " " << k;
            // A tone is 2 * data + sync, so its low bit is the sync bit whatever the text: tones 1
            // and 3 both carry sync 1.
            EXPECT_EQ(t[k] & 1, PI4_SYNCVEC[k]) << text << " " << k;
        }
    }
}

TEST(Pi4MakeSymbols, ValueZeroSendsOnlyTheSyncVector) {
    std::string t = tones_of("00000000");
    for (int k = 0; k < 146; k++) EXPECT_EQ(t[k], PI4_SYNCVEC[k]) << k;
}

TEST(Pi4MakeSymbols, TextIsPaddedAndForeignCharactersAreSpaces) {
    struct {
        const char *a, *b;
    } same[] = {{"", "        "},
                {"K1ABC", "K1ABC   "},
                {"k1abc", " 1      "},
                {"K1-AB.C", "K1 AB C "},
                {"K1ABCDEFXYZ", "K1ABCDEF"}};
    // Lower case is not folded but sent as spaces, which leaves only the 1 of "k1abc", and
    // characters after the eighth are dropped.
    for (const auto &c : same) EXPECT_EQ(tones_of(c.a), tones_of(c.b)) << c.a;
    // Guards the equalities above: an encoder that ignored its text would pass them all.
    EXPECT_NE(tones_of("K1ABC"), tones_of("K1ABD"));
    EXPECT_NE(tones_of("       /"), tones_of("        "));
}

TEST(Pi4MakeSymbols, ReadsNothingAfterTheTerminator) {
    // "AB", a NUL, and no readable memory after it.
    char buf[3] = {'A', 'B', '\0'};
    EXPECT_EQ(tones_of(buf), tones_of("AB      "));
}

// Kind 2 is a locator, 1 a callsign and 0 neither; the string that does not apply is expected
// empty.
struct message_case {
    const char *text;
    int kind;
    const char *call;
    const char *locator;
};

class Pi4Message : public ::testing::TestWithParam<message_case> {};

TEST_P(Pi4Message, Classifies) {
    const message_case &c = GetParam();
    char call[9], locator[7];
    // The fill makes an output that is left unwritten fail the string comparison instead of
    // passing by chance as empty.
    memset(call, 'x', sizeof call);
    memset(locator, 'x', sizeof locator);
    EXPECT_EQ(ql_pi4_message(c.text, call, locator), c.kind);
    EXPECT_STREQ(call, c.call);
    EXPECT_STREQ(locator, c.locator);
}

// Limits pinned here: R ends the locator's first pair (JS22 fails) and X its last (JO22AY fails).
// In "K1ABC   X" the X is the ninth character, beyond the eight of a message.
INSTANTIATE_TEST_SUITE_P(
    Texts, Pi4Message,
    ::testing::Values(
        message_case{"/JO22   ", 2, "", "JO22"}, message_case{"/JO22AB", 2, "", "JO22AB"},
        message_case{"/RR99XX", 2, "", "RR99XX"}, message_case{"/JO2", 0, "", ""},
        message_case{"/jo22", 0, "", ""}, message_case{"/JS22", 0, "", ""},
        message_case{"/JO22AY", 0, "", ""}, message_case{"/JO22A", 0, "", ""},
        message_case{"K1ABC", 1, "K1ABC", ""}, message_case{"  K1ABC ", 1, "K1ABC", ""},
        message_case{"F/G4AB/P", 1, "F/G4AB/P", ""}, message_case{"PA/K1ABC", 1, "PA/K1ABC", ""},
        message_case{"K1ABC/P", 1, "K1ABC/P", ""}, message_case{"K1ABC   X", 1, "K1ABC", ""},
        message_case{"K1 ABC", 0, "", ""}, message_case{"A/B/C/D", 0, "", ""},
        message_case{"K1ABC//P", 0, "", ""}, message_case{"K1ABC/", 0, "", ""},
        message_case{"QA1ABC", 0, "", ""}, message_case{"K1A", 1, "K1A", ""},
        message_case{"K1", 0, "", ""}, message_case{"ABCDEF", 0, "", ""},
        message_case{"K1ABCDEF", 0, "", ""}, message_case{"K1AB-C", 0, "", ""},
        message_case{"        ", 0, "", ""}, message_case{"", 0, "", ""},
        message_case{"////////", 0, "", ""}));

TEST(Pi4Duration, IsOneTransmission) {
    EXPECT_EQ(ql_pi4_duration(), 146.0 * 2000.0 / 12000.0);
}

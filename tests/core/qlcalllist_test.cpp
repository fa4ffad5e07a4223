// Known-callsign lists: the tokens of a text under each rule of separators and comments.
#include "core/qlcalllist.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string> tokens(const char *text, const char *separators, bool comments) {
    std::vector<std::string> out;
    size_t len = 0;
    for (const char *p = text; (p = ql_next_call_token(p, separators, comments, &len)); p += len)
        out.emplace_back(p, len);
    return out;
}

struct list_case {
    const char *text;
    const char *separators;
    bool comments;
    std::vector<std::string> expected;
};

const list_case CASES[] = {
    {"", QL_CALL_SEPARATORS, true, {}},
    {" ,\t\n, ", QL_CALL_SEPARATORS, true, {}},
    {"k1abc,DL1XYZ", QL_CALL_SEPARATORS, true, {"k1abc", "DL1XYZ"}},
    {"  G4AB\r\n\vF5XX\f", QL_CALL_SEPARATORS, true, {"G4AB", "F5XX"}},
    // A comment runs to the end of its line and also ends the token before it.
    {"# heard today\nK1ABC # home\nDL1XYZ#x\nG4AB",
     QL_CALL_SEPARATORS,
     true,
     {"K1ABC", "DL1XYZ", "G4AB"}},
    {"K1ABC # no newline at the end", QL_CALL_SEPARATORS, true, {"K1ABC"}},
    {"#", QL_CALL_SEPARATORS, true, {}},
    // Without comments '#' is part of a token; the host list also splits at ';'.
    {"K1ABC#1;DL1XYZ ;; G4AB", ",; \t\n\v\f\r", false, {"K1ABC#1", "DL1XYZ", "G4AB"}},
    {"K1ABC;DL1XYZ", QL_CALL_SEPARATORS, true, {"K1ABC;DL1XYZ"}},
    {"ABCDEFGHIJKLMNOPQRST", QL_CALL_SEPARATORS, true, {"ABCDEFGHIJKLMNOPQRST"}},
};

TEST(CallList, TokensOfEachRule) {
    for (const list_case &c : CASES)
        EXPECT_EQ(tokens(c.text, c.separators, c.comments), c.expected)
            << "list '" << c.text << "'";
}

} // namespace

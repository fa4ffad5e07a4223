// lirad's report lines read back: "HHMMSS SNR DT DF : MESSAGE", one per spot.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

// Holds one report line split into its fields and the parser that fills it; the carrier is kept as
// text too, so a test can check its printed sign.
struct lirad_line {
    std::string stamp, message, carrier_text;
    double snr, dt, carrier;
};

inline std::vector<lirad_line> parse_lirad(const std::string &out) {
    std::vector<lirad_line> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        lirad_line s;
        std::istringstream f(line);
        std::string colon;
        f >> s.stamp >> s.snr >> s.dt >> s.carrier_text >> colon;
        // A field that is no number makes std::stod throw, which ends the test before the colon
        // check.
        s.carrier = std::stod(s.carrier_text);
        std::getline(f, s.message);
        if (!s.message.empty() && s.message[0] == ' ') s.message.erase(0, 1);
        EXPECT_EQ(colon, ":") << line;
        lines.push_back(s);
    }
    return lines;
}

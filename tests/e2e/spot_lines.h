// Reading the spot lines that ondad and quilld print, for the end-to-end tests.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

struct spot_line {
    std::string stamp;
    double snr, dt, freq;
    std::string mode, sub, call, locator;
    bool deep;
};

/// "HHMMSS SNR DT DF MODE SUB : CALL [LOCATOR] [*]", one per line.
inline std::vector<spot_line> parse_spots(const std::string &out) {
    std::vector<spot_line> spots;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream w(line);
        spot_line s{};
        std::string colon, word;
        if (!(w >> s.stamp >> s.snr >> s.dt >> s.freq >> s.mode >> s.sub >> colon >> s.call))
            continue;
        while (w >> word) {
            if (word == "*")
                s.deep = true;
            else
                s.locator = word;
        }
        spots.push_back(s);
    }
    return spots;
}

// End-to-end decode tests: recordings made by qlgen in a temporary folder, one of the
// decoders run on them, and the spot lines it prints read back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/proc.h"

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

/// Fixture: a fresh folder per test for the recordings, and one decoder to run on them
/// with a fixed timestamp.
class DecodeTest : public ::testing::Test {
  protected:
    DecodeTest(const char *program, const char *stamp) : program_(program), stamp_(stamp) {}
    void SetUp() override { dir_ = make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    /// Runs qlgen with args into the folder; returns the path of the recording.
    std::string make(const std::string &name, std::vector<std::string> args) {
        const std::string path = dir_ + "/" + name;
        args.push_back(path);
        proc_result r = run_program("qlgen", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }
    /// Runs the decoder on a recording with the fixture's timestamp.
    proc_result decode(std::vector<std::string> args, const std::string &path) {
        args.insert(args.begin(), {"-T", stamp_});
        args.push_back(path);
        return run_program(program_, args);
    }

  private:
    std::string program_, stamp_, dir_;
};

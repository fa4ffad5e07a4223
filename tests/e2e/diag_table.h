// Tables of decoder runs on generated recordings, each judged by what the program prints:
// the callsigns of its spot lines and the diagnostic lines that -D writes on standard error.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/decode_fixture.h"

/// One run: the decoder with -D and args on a named recording.
struct diag_case {
    const char *name; // test name: letters, digits and underscores
    const char *recording;
    std::vector<std::string> args;
    std::vector<std::string> calls;  // spot lines in order, a deep-search spot as "CALL *"
    std::vector<std::string> shown;  // texts standard error holds
    std::vector<std::string> absent; // texts it must not hold
    double snr_db = std::nan("");    // SNR of the first spot's -D line, within 0.5 dB
};

inline std::ostream &operator<<(std::ostream &os, const diag_case &c) {
    return os << c.name;
}

/// Test names of a table whose rows carry a `name`.
template <typename Case> std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

/// Recordings by name, each the qlgen arguments that make it.
using recording_list = std::vector<std::pair<std::string, std::vector<std::string>>>;

/// Writes every recording into a fresh folder, in parallel; returns the paths by name.
inline std::map<std::string, std::string> make_recordings(const std::string &dir,
                                                          const recording_list &list) {
    std::vector<std::future<proc_result>> runs;
    std::map<std::string, std::string> paths;
    for (const auto &[name, args] : list) {
        const std::string path = dir + "/" + name + ".wav";
        std::vector<std::string> full = args;
        full.push_back(path);
        runs.push_back(
            std::async(std::launch::async, [full] { return run_program("qlgen", full); }));
        paths[name] = path;
    }
    for (auto &r : runs) {
        const proc_result done = r.get();
        EXPECT_EQ(done.status, 0) << done.err;
    }
    return paths;
}

/// The SNR of the first spot's diagnostic line ("..., SNR -14.2 dB, ..."); NaN when none.
inline double first_diag_snr(const std::string &err) {
    const size_t at = err.find(", SNR ");
    return at == std::string::npos ? std::nan("") : std::stod(err.substr(at + 6));
}

/// Runs the case on the recording at path, with -D and a fixed timestamp.
inline proc_result run_diag_case(const char *program, const std::string &path, const diag_case &c) {
    std::vector<std::string> args = {"-D", "-T", "000000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(path);
    return run_program(program, args);
}

/// Checks the spot lines, exit status and diagnostics of the case's run.
inline void check_diag_run(const diag_case &c, const proc_result &r) {
    std::vector<std::string> calls;
    for (const spot_line &s : parse_spots(r.out)) calls.push_back(s.call + (s.deep ? " *" : ""));
    EXPECT_EQ(calls, c.calls) << r.out << r.err;
    EXPECT_EQ(r.status, c.calls.empty() ? 1 : 0) << r.err;
    for (const std::string &text : c.shown)
        EXPECT_NE(r.err.find(text), std::string::npos) << "missing \"" << text << "\" in\n"
                                                       << r.err;
    for (const std::string &text : c.absent)
        EXPECT_EQ(r.err.find(text), std::string::npos) << "unexpected \"" << text << "\" in\n"
                                                       << r.err;
    if (!std::isnan(c.snr_db)) {
        EXPECT_NEAR(first_diag_snr(r.err), c.snr_db, 0.5) << r.err;
    }
}

/// The rows of the options that ondad and quilld share (one front end built twice) on a
/// recording "frame" of one callsign, reported at snr_db, followed by the program's own rows.
inline std::vector<diag_case> with_option_cases(const std::string &call, double snr_db,
                                                std::vector<diag_case> own) {
    const std::vector<std::string> calls = {call};
    std::vector<diag_case> rows = {
        // SNR: the power averaged over the frame, or with -C while the carrier is keyed ON,
        // 10 log10(239/120) dB higher.
        {"SnrOfTheFrameAverage", "frame", {}, calls, {}, {}, snr_db},
        {"SnrOfTheCarrierOnWithC", "frame", {"-C"}, calls, {}, {}, snr_db + 2.99},
        // Drift limit: automatic, 2 bins over a frame; -r in Hz/min.
        {"DriftLimitAutomatic", "frame", {}, calls, {"drift search +/-0.128 Hz/s\n"}, {}},
        {"DriftLimitInHzPerMinute",
         "frame",
         {"-r", "6"},
         calls,
         {"drift search +/-0.100 Hz/s\n"},
         {}},
        {"SpreadWidthReachesTheSpectrogram",
         "frame",
         {"-w", "10"},
         calls,
         {"Spread mode: energy summed over "},
         {}},
        {"NoSpreadLineForACleanCarrier", "frame", {}, calls, {}, {"Spread mode"}},
    };
    rows.insert(rows.end(), own.begin(), own.end());
    return rows;
}

/// A parameterised suite over a table of cases on recordings made once for the suite.
template <typename Case, const recording_list &List>
class RecordingTable : public ::testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(make_temp_dir());
        paths_ = new std::map<std::string, std::string>(make_recordings(*dir_, List));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        delete dir_;
        delete paths_;
    }
    /// Path of a recording of the list; fails the test for a name the list lacks.
    static std::string recording(const std::string &name) {
        const auto at = paths_->find(name);
        EXPECT_NE(at, paths_->end()) << name;
        return at == paths_->end() ? std::string() : at->second;
    }

  private:
    static inline std::string *dir_ = nullptr;
    static inline std::map<std::string, std::string> *paths_ = nullptr;
};

/// The table of -D runs of one program: the recordings are made and every case is run, all
/// in parallel, once for the suite; each test then checks its own run.
template <const char *Program, const recording_list &List, const std::vector<diag_case> &Cases>
class DiagTable : public RecordingTable<diag_case, List> {
    using base = RecordingTable<diag_case, List>;

  protected:
    static void SetUpTestSuite() {
        base::SetUpTestSuite();
        runs_ = new std::map<std::string, std::shared_future<proc_result>>;
        for (const diag_case &c : Cases)
            (*runs_)[c.name] = std::async(std::launch::async, run_diag_case, Program,
                                          base::recording(c.recording), c)
                                   .share();
    }
    static void TearDownTestSuite() {
        for (auto &[name, run] : *runs_) run.wait();
        delete runs_;
        base::TearDownTestSuite();
    }
    void check() {
        const diag_case &c = this->GetParam();
        check_diag_run(c, runs_->at(c.name).get());
    }

  private:
    static inline std::map<std::string, std::shared_future<proc_result>> *runs_ = nullptr;
};

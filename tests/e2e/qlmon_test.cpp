// End to end through the real qlmon: qlgen recordings of every mode, decoded into the text
// line, JSON Lines and the SQLite log, in archive, watch and live runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/proc.h"
#include "tests/support/recdir.h"

namespace {

using json = nlohmann::json;

std::vector<json> json_lines(const std::string &text) {
    std::vector<json> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) rows.push_back(json::parse(line));
    return rows;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int count_lines(const std::string &text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Rows of a query over the log, each as text joined by '|'.
std::vector<std::string> query(const std::string &db_path, const char *sql) {
    sqlite3 *db = nullptr;
    std::vector<std::string> rows;
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(st); c++) {
            const unsigned char *t = sqlite3_column_text(st, c);
            row += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char *>(t) : "NULL");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// qlmon started in the background with standard output and error into files.
struct background {
    pid_t pid = -1;
    std::string out, err;
    int wait_exit() {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

background start_qlmon(const std::string &dir, std::vector<std::string> args) {
    background b;
    b.out = dir + "/qlmon.out";
    b.err = dir + "/qlmon.err";
    b.pid = spawn_program("qlmon", args, b.out, b.err);
    return b;
}

// What a command writes on a pseudo-terminal (script(1)), standard output and error together.
std::string run_in_terminal(const std::string &command) {
    const std::string line = "script -qec '" + command + "' /dev/null";
    FILE *p = popen(line.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

// Polls of 50 ms for a background run to get somewhere: up to a minute on a loaded machine.
constexpr int POLLS = 1200;

class QlmonTest : public RecordingDirTest {
  protected:
    // Starts a one-at-a-time batch over `files` one-minute OPERA recordings into the log db and
    // returns once it has printed two spots.
    background start_batch_into_log(int files, const std::string &db) {
        for (int k = 0; k < files; k++) {
            char name[64];
            std::snprintf(name, sizeof name, "b/20261221_12%02d00Z.wav", k);
            make(name, {"-s", "-10", "-S", std::to_string(k + 1), "-O", "DL1ABC"});
        }
        background b = start_qlmon(dir_, {"-q", "-j", "1", "--db", db, dir_ + "/b"});
        for (int t = 0; t < POLLS && count_lines(read_all(b.out)) < 2; t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return b;
    }

    // The JSON lines of the recording piped through a live run of qlmon with the modes, its
    // stream starting at 12:00:00.
    std::string live_json(const std::string &rec, const std::string &modes) {
        const std::string js = dir_ + "/live.jsonl", err = dir_ + "/live.err";
        const std::string cmd = "cat '" + rec + "' | '" + QL_BIN_DIR + "/qlmon' -q -m " + modes +
                                " --stdin --format wav --start 2026-12-21T12:00:00Z --json '" + js +
                                "' > /dev/null 2> '" + err + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << read_all(err);
        return read_all(js);
    }
};

// A folder of all four modes, file names carrying the times, through every output.
TEST_F(QlmonTest, FolderOfAllModesIntoJsonAndLog) {
    make("rec/20261221_120000Z_opera.wav", {"-s", "-10", "-O", "DL1ABC"});
    make("rec/261221_1201.wav", {"-s", "-10", "-Q", "PA3XYZ,JO22AB"});
    make("rec/beacon_20261221T120200Z.wav", {"-s", "-10", "-t", "3", "-Q", "G4XYZ"});
    make("rec/20261221_120300_pi4.wav", {"-s", "0", "-f", "1000", "-P", "OZ2ABC"});
    const std::string js = dir_ + "/spots.jsonl", db = dir_ + "/spots.db";
    const proc_result r =
        run_program("qlmon", {"-q", "-j", "2", "--dial", "14000000", "--pi4-freq", "1000", "--json",
                              js, "--db", db, "--station", "TEST", dir_ + "/rec"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> rows = json_lines(read_all(js));
    ASSERT_EQ(rows.size(), 4u) << r.out;
    struct expect {
        const char *time, *mode, *sub, *call, *locator;
        double rf;
    };
    const expect want[] = {{"2026-12-21T12:00:01Z", "OPERA", "05", "DL1ABC", "", 14001500},
                           {"2026-12-21T12:01:01Z", "QUILL", "L", "PA3XYZ", "JO22AB", 14001500},
                           {"2026-12-21T12:02:03Z", "QUILL", "S", "G4XYZ", "", 14001500},
                           {"2026-12-21T12:03:01Z", "PI4", "", "OZ2ABC", "", 14001000}};
    for (size_t k = 0; k < 4; k++) {
        SCOPED_TRACE(want[k].call);
        EXPECT_EQ(rows[k]["time"], want[k].time);
        EXPECT_EQ(rows[k]["mode"], want[k].mode);
        EXPECT_EQ(rows[k]["submode"], want[k].sub);
        EXPECT_EQ(rows[k]["call"], want[k].call);
        EXPECT_EQ(rows[k]["locator"], want[k].locator);
        EXPECT_NEAR(rows[k]["rf_hz"].get<double>(), want[k].rf, 2.0);
        EXPECT_EQ(rows[k]["station"], "TEST");
        EXPECT_TRUE(rows[k]["snr_db"].is_number());
        EXPECT_FALSE(rows[k]["deep"].get<bool>());
    }
    EXPECT_EQ(count_lines(r.out), 4) << r.out;
    EXPECT_NE(r.out.find("2026-12-21 12:01:01 QUILL L "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" : PA3XYZ JO22AB\n"), std::string::npos) << r.out;
    EXPECT_EQ(query(db, "SELECT time_utc, mode, submode, call FROM spots ORDER BY start_ms"),
              (std::vector<std::string>{
                  "2026-12-21T12:00:01Z|OPERA|05|DL1ABC", "2026-12-21T12:01:01Z|QUILL|L|PA3XYZ",
                  "2026-12-21T12:02:03Z|QUILL|S|G4XYZ", "2026-12-21T12:03:01Z|PI4||OZ2ABC"}));
    EXPECT_EQ(query(db, "PRAGMA user_version"), std::vector<std::string>{"2"});
    EXPECT_EQ(query(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

    // The same folder again: every frame is already logged, nothing is stored twice.
    const proc_result again =
        run_program("qlmon", {"-q", "--db", db, "--station", "TEST", "--dial", "14000000",
                              "--pi4-freq", "1000", dir_ + "/rec"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(query(db, "SELECT count(*) FROM spots"), std::vector<std::string>{"4"});
}

// Without metadata, name pattern or --start a spot has no time; --start gives one. The lower
// sideband puts the carrier below the dial.
TEST_F(QlmonTest, TimeUnknownUnlessStartGiven) {
    const std::string path = make("beacon.wav", {"-s", "-10", "-O", "DL1ABC"});
    const proc_result plain = run_program("qlmon", {"-q", "-m", "opera", path});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.rfind("time unknown ", 0), 0u) << plain.out;
    const proc_result started = run_program(
        "qlmon", {"-q", "-m", "opera", "--start", "2026-12-21T08:00:00Z", "--json", "-", path});
    ASSERT_EQ(started.status, 0) << started.err;
    const std::vector<json> rows = json_lines(started.out); // JSON in place of the text line
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["time"], "2026-12-21T08:00:01Z");
    EXPECT_TRUE(rows[0]["rf_hz"].is_null());
    const proc_result lsb =
        run_program("qlmon", {"-q", "-m", "opera", "--dial", "7040000", "--lsb", path});
    ASSERT_EQ(lsb.status, 0) << lsb.err;
    EXPECT_NE(lsb.out.find(" 7038500 : DL1ABC\n"), std::string::npos) << lsb.out;
}

// An I/Q capture whose auxi chunk gives the start time and the centre frequency.
TEST_F(QlmonTest, AuxiChunkIqCapture) {
    const std::string plain =
        make("plain.wav", {"-i", "-r", "48000", "-f", "1200", "-s", "-10", "-O", "F5ABC"});
    std::string bytes = read_all(plain);
    ASSERT_EQ(bytes.compare(0, 4, "RIFF"), 0);
    std::string auxi = "auxi";
    auto put = [&](uint32_t v, int n) {
        for (int k = 0; k < n; k++) auxi.push_back(static_cast<char>(v >> (8 * k) & 255));
    };
    put(72, 4);
    for (unsigned v : {2026u, 12u, 1u, 21u, 13u, 5u, 0u, 0u}) put(v, 2);
    for (unsigned v : {2026u, 12u, 1u, 21u, 13u, 6u, 0u, 0u}) put(v, 2);
    put(10125000, 4);
    for (int k = 0; k < 9; k++) put(0, 4);
    bytes.insert(12, auxi); // before the fmt chunk, as recorders write it
    const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
    for (int k = 0; k < 4; k++) bytes[4 + k] = static_cast<char>(riff >> (8 * k) & 255);
    const std::string path = dir_ + "/sdr_capture.wav";
    std::ofstream(path, std::ios::binary) << bytes;
    const proc_result r =
        run_program("qlmon", {"-q", "-m", "opera", "-f", "1200", "--json", "-", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> rows = json_lines(r.out);
    ASSERT_GE(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0]["call"], "F5ABC");
    EXPECT_EQ(rows[0]["time"], "2026-12-21T13:05:01Z");
    EXPECT_NEAR(rows[0]["rf_hz"].get<double>(), 10126200, 2.0);
}

// One frame seen in two overlapping recordings is one spot.
TEST_F(QlmonTest, OverlappingWindowsGiveOneRow) {
    make("w/20261221_120000Z.wav", {"-s", "-5", "-t", "20", "-O", "DL1ABC"});
    make("w/20261221_120015Z.wav", {"-s", "-5", "-t", "5", "-O", "DL1ABC"});
    const std::string db = dir_ + "/log.db";
    const proc_result r = run_program("qlmon", {"-q", "-m", "opera", "--db", db, dir_ + "/w"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count_lines(r.out), 1) << r.out;
    EXPECT_EQ(query(db, "SELECT time_utc, call FROM spots"),
              std::vector<std::string>{"2026-12-21T12:00:20Z|DL1ABC"});
    // Without a log the monitor itself keeps the frame once.
    const proc_result bare = run_program("qlmon", {"-q", "-m", "opera", dir_ + "/w"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(count_lines(bare.out), 1) << bare.out;
}

// A file that cannot be read is reported, the others are decoded, the exit status says so.
TEST_F(QlmonTest, UnreadableFileAmidGoodOnes) {
    make("mix/20261221_120000Z.wav", {"-s", "-10", "-O", "DL1ABC"});
    std::ofstream(dir_ + "/mix/20261221_120100Z.wav") << "not a recording";
    make("mix/20261221_120200Z.wav", {"-s", "-10", "-O", "G4XYZ"});
    const proc_result r = run_program("qlmon", {"-q", "-m", "opera", dir_ + "/mix"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("20261221_120100Z.wav"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(" : DL1ABC\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" : G4XYZ\n"), std::string::npos) << r.out;
}

// Known callsigns feed the OPERA deep search (starred spots) and the known-only filter of
// every mode.
TEST_F(QlmonTest, KnownCallsFeedDeepSearchAndKnownOnlyFilter) {
    const std::string rec = make("20261221_120000.wav",
                                 {"-S", "11", "-s", "-25.5", "-O", "K9XQX", "-f", "1650", "-s",
                                  "-10", "-t", "2", "-Q", "G4XYZ", "-f", "1350", "-Q", "PA3XYZ"});
    std::ofstream(dir_ + "/calls.txt") << "# station list\nK9XQX g4xyz\n";
    struct run {
        std::vector<std::string> args;
        std::vector<std::string> lines_end; // the message of each line, in order
    };
    const run runs[] = {
        {{}, {" : PA3XYZ", " : G4XYZ"}},
        {{"-k", dir_ + "/calls.txt"}, {" : K9XQX *", " : PA3XYZ", " : G4XYZ"}},
        {{"-c", "K9XQX,G4XYZ", "--known-only"}, {" : K9XQX *", " : G4XYZ"}},
        {{"-c", "K9XQX,G4XYZ", "--known-only", "--no-deep"}, {" : G4XYZ"}},
    };
    for (const run &c : runs) {
        std::vector<std::string> args = {"-q", "-m", "opera,quill"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(rec);
        const proc_result r = run_program("qlmon", args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            got.push_back(line.substr(line.find(" : ")));
        EXPECT_EQ(got, c.lines_end) << r.out;
    }
}

// An output that cannot be written is an error with a message and exit status 3.
TEST_F(QlmonTest, UnwritableOutputsFail) {
    const std::string rec = make("20261221_120000Z.wav", {"-s", "-10", "-O", "DL1ABC"});
    const std::vector<std::string> cases[] = {
        {"--json", "/dev/full"},
        {"--db", dir_ + "/missing/folder/log.db"},
        {"--json", dir_},
    };
    for (const std::vector<std::string> &c : cases) {
        std::vector<std::string> args = {"-q", "-m", "opera"};
        args.insert(args.end(), c.begin(), c.end());
        args.push_back(rec);
        const proc_result r = run_program("qlmon", args);
        EXPECT_EQ(r.status, 3) << c[1];
        EXPECT_NE(r.err.find("qlmon: "), std::string::npos) << c[1];
        EXPECT_EQ(r.out, "") << c[1]; // nothing printed that the outputs do not hold
    }
}

// The progress line is shown on a terminal only, and not with -q.
TEST_F(QlmonTest, ProgressLineOnlyOnATerminal) {
    make("p/20261221_120000Z.wav", {"-s", "-10", "-O", "DL1ABC"});
    make("p/20261221_120100Z.wav", {"-s", "-10", "-O", "G4XYZ"});
    const std::string qlmon = std::string(QL_BIN_DIR) + "/qlmon -m opera " + dir_ + "/p";
    const std::string tty = run_in_terminal(qlmon);
    EXPECT_NE(tty.find("2/2 files, 2 spot(s), "), std::string::npos) << tty;
    EXPECT_EQ(run_in_terminal(qlmon + " -q").find(" files, "), std::string::npos);
    const proc_result pipe = run_program("qlmon", {"-m", "opera", dir_ + "/p"});
    EXPECT_EQ(pipe.err, "");
    EXPECT_EQ(count_lines(pipe.out), 2);
}

// SIGTERM in the middle of a batch: exit 0, and the log holds exactly the printed spots.
TEST_F(QlmonTest, SigtermMidBatchLeavesConsistentLog) {
    const std::string db = dir_ + "/log.db";
    background b = start_batch_into_log(12, db);
    kill(b.pid, SIGTERM);
    EXPECT_EQ(b.wait_exit(), 0) << read_all(b.err);
    const int printed = count_lines(read_all(b.out));
    EXPECT_GE(printed, 2);
    EXPECT_LT(printed, 12);
    EXPECT_EQ(query(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(query(db, "SELECT count(*) FROM spots"),
              std::vector<std::string>{std::to_string(printed)});
}

// Killed outright, the log still holds every spot whose line was printed.
TEST_F(QlmonTest, KillNineLosesNoPrintedSpot) {
    const std::string db = dir_ + "/log.db";
    background b = start_batch_into_log(8, db);
    kill(b.pid, SIGKILL);
    b.wait_exit();
    std::set<std::string> logged;
    for (const std::string &row : query(db, "SELECT time_utc FROM spots")) logged.insert(row);
    std::istringstream lines(read_all(b.out));
    int printed = 0;
    for (std::string line; std::getline(lines, line); printed++) {
        std::string iso = line.substr(0, 19);
        iso[10] = 'T';
        EXPECT_EQ(logged.count(iso + "Z"), 1u) << line;
    }
    EXPECT_GE(printed, 2);
}

// --watch decodes a recording written after the start, once it is complete.
TEST_F(QlmonTest, WatchPicksUpNewRecording) {
    std::filesystem::create_directories(dir_ + "/in");
    const std::string js = dir_ + "/spots.jsonl";
    background b = start_qlmon(dir_, {"-q", "-m", "opera", "--json", js, "--watch", dir_ + "/in"});
    // Files already there at the start are not new: give the watch time to list the folder.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    make("in/20261221_120000Z.wav", {"-s", "-10", "-O", "DL1ABC"});
    for (int t = 0; t < POLLS && read_all(js).empty(); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(b.pid, SIGINT);
    EXPECT_EQ(b.wait_exit(), 0) << read_all(b.err);
    const std::vector<json> rows = json_lines(read_all(js));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["call"], "DL1ABC");
    EXPECT_EQ(rows[0]["time"], "2026-12-21T12:00:01Z");
}

// Raw samples without a header, at the rate given.
TEST_F(QlmonTest, LiveRawStream) {
    const std::string rec =
        make("raw.wav", {"-l", "120", "-N", "2", "-E", "60", "-s", "-8", "-O", "DL1ABC"});
    std::string bytes = read_all(rec);
    const size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    std::ofstream(dir_ + "/raw.s16", std::ios::binary) << bytes.substr(data + 8);
    const std::string cmd = "'" + std::string(QL_BIN_DIR) +
                            "/qlmon' -q -m opera --stdin --rate 12000 --format s16le --start "
                            "2026-12-21T12:00:00Z < '" +
                            dir_ + "/raw.s16' > '" + dir_ + "/raw.out' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_all(dir_ + "/raw.out");
    const std::string out = read_all(dir_ + "/raw.out");
    EXPECT_EQ(count_lines(out), 2) << out;
    EXPECT_EQ(out.rfind("2026-12-21 12:00:01 OPERA 05 ", 0), 0u) << out;
    EXPECT_NE(out.find("\n2026-12-21 12:01:01 OPERA 05 "), std::string::npos) << out;
}

// One transmission of each mode a minute, at these seconds past the minute.
struct cycle {
    const char *mode;
    int second;
};

// Every cycle of each mode in the JSON lines exactly once over `minutes` from 12:00, and no
// other spot of the mode.
void expect_every_cycle_once(const std::string &jsonl, const std::vector<cycle> &cycles,
                             int minutes) {
    std::map<std::string, std::multiset<std::string>> times;
    for (const json &j : json_lines(jsonl))
        times[j["mode"].get<std::string>()].insert(j["time"].get<std::string>());
    for (const cycle &c : cycles) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(times[c.mode].size(), static_cast<size_t>(minutes));
        for (int m = 0; m < minutes; m++) {
            char t[32];
            std::snprintf(t, sizeof t, "2026-12-21T12:%02d:%02dZ", m, c.second);
            EXPECT_EQ(times[c.mode].count(t), 1u) << t;
        }
    }
}

// Ten minutes of stream through --stdin, faster than real time: every cycle of every mode
// once, timed by the sample clock.
TEST_F(QlmonTest, LiveStreamGivesEveryCycleOnce) {
    const std::string rec =
        make("stream.wav", {"-l", "600",    "-N", "10",  "-E", "60",   "-s", "-8",
                            "-O", "DL1ABC", "-t", "20",  "-f", "1700", "-Q", "G4XYZ",
                            "-t", "35",     "-f", "800", "-s", "0",    "-P", "OZ2ABC"});
    expect_every_cycle_once(live_json(rec, "all"), {{"OPERA", 1}, {"QUILL", 20}, {"PI4", 35}}, 10);
}

// Weak QUILL-L frames beside a PI4 transmission, whose top tone (1386 Hz) lies in the band of
// the on-off-keyed stages and scores along its whole length: a live window refines only its
// share of the candidates, and those of the tone, given up after failing, spend none of it.
TEST_F(QlmonTest, LiveWindowBudgetFindsFramesBesideTone) {
    const std::string rec =
        make("tone.wav", {"-S", "1",  "-l", "140",  "-N", "2",   "-E", "60",
                          "-t", "33", "-f", "1700", "-s", "-17", "-Q", "PA3XYZ,JO22AB",
                          "-t", "35", "-f", "800",  "-s", "0",   "-P", "OZ2ABC"});
    expect_every_cycle_once(live_json(rec, "opera,quill"), {{"QUILL", 33}}, 2);
}

// Frames that end exactly on a decode point of the live windows (an OPERA frame at 45 s, a
// QUILL-L frame at the minute) lie in two windows: each is reported once, at its start.
TEST_F(QlmonTest, LiveFrameEndingOnAWindowEdgeOnce) {
    const std::string rec =
        make("edge.wav", {"-l", "180", "-N", "3", "-E", "60", "-s", "-8", "-t", "14.408", "-O",
                          "DL1ABC", "-t", "18.912", "-f", "1700", "-Q", "PA3XYZ,JO22AB"});
    const std::string cmd = "'" + std::string(QL_BIN_DIR) +
                            "/qlmon' -q -m opera,quill --stdin --format wav "
                            "--start 2026-12-21T12:00:00Z --json - < '" +
                            rec + "' 2> '" + dir_ + "/edge.err'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << read_all(dir_ + "/edge.err");
    std::map<std::string, std::vector<double>> starts;
    for (const json &j : json_lines(out))
        starts[j["mode"].get<std::string>()].push_back(j["offset_s"].get<double>());
    const struct {
        const char *mode;
        double start_s;
    } frames[] = {{"OPERA", 14.408}, {"QUILL", 18.912}};
    for (const auto &f : frames) {
        SCOPED_TRACE(f.mode);
        ASSERT_EQ(starts[f.mode].size(), 3u) << out;
        for (int m = 0; m < 3; m++) EXPECT_NEAR(starts[f.mode][m], 60 * m + f.start_s, 0.05);
    }
}

// A recording longer than a block (QL_BLOCK_SECONDS for OPERA and QUILL, QL_PI4_BLOCK_S for
// PI4) is read and decoded a block at a time: every cycle once, placed at its time in the file,
// frames in the overlap of two blocks included (each PI4 transmission lies whole in the block
// before the one that owns it).
TEST_F(QlmonTest, LongFileInBlocksGivesEveryCycleOnce) {
    make("long/20261221_120000Z.wav",
         {"-l", "320",  "-N", "5",     "-E", "60", "-s", "-8",  "-O", "DL1ABC", "-t", "20",
          "-f", "1700", "-Q", "G4XYZ", "-t", "0",  "-f", "800", "-s", "0",      "-P", "OZ2ABC"});
    setenv("QL_BLOCK_SECONDS", "120", 1);
    setenv("QL_PI4_BLOCK_S", "60", 1);
    const proc_result r = run_program("qlmon", {"-q", "-m", "all", "--json", "-", dir_ + "/long"});
    unsetenv("QL_BLOCK_SECONDS");
    unsetenv("QL_PI4_BLOCK_S");
    ASSERT_EQ(r.status, 0) << r.err;
    expect_every_cycle_once(r.out, {{"OPERA", 1}, {"QUILL", 20}, {"PI4", 0}}, 5);
}

// --average: four PI4 cycles too weak to decode one by one (the plain run shows nothing)
// decode together, with and without a sample-rate error, as one spot marked with its four
// cycles in the text line, JSON and the log.
TEST_F(QlmonTest, AverageDecodesFourWeakCycles) {
    const struct {
        const char *ppm, *seed, *time;
    } cases[] = {{"0", "11", "2026-12-21T12:03:01Z"}, {"200", "3", "2026-12-21T12:03:01Z"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.ppm) + " ppm");
        const std::string rec =
            make(std::string("p") + c.ppm + "/20261221_120000Z.wav",
                 {"-N", "4", "-S", c.seed, "-s", "-27", "-p", c.ppm, "-l", "210", "-P", "OZ2ABC"});
        const proc_result plain = run_program("qlmon", {"-q", "-m", "pi4", rec});
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(plain.out, "");
        const std::string db = dir_ + "/p" + c.ppm + "/log.db";
        const std::string js = dir_ + "/p" + c.ppm + "/spots.jsonl";
        const proc_result r = run_program(
            "qlmon", {"-q", "-m", "pi4", "--average", "4", "--db", db, "--json", js, rec});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count_lines(r.out), 1) << r.out;
        EXPECT_NE(r.out.find(" : OZ2ABC ~4\n"), std::string::npos) << r.out;
        const std::vector<json> rows = json_lines(read_all(js));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["call"], "OZ2ABC");
        EXPECT_EQ(rows[0]["time"], c.time);
        EXPECT_EQ(rows[0]["cycles"], 4);
        EXPECT_EQ(query(db, "SELECT call, cycles FROM spots"),
                  std::vector<std::string>{"OZ2ABC|4"});
    }
}

// Cycles 67 s apart do not combine at the default period of 60 s; at --pi4-period 67 they do.
// Noise alone gives nothing, however many cycles are tried.
TEST_F(QlmonTest, AverageOnlyAtThePeriodAndNeverOnNoise) {
    const std::string rec =
        make("w.wav", {"-N", "4", "-E", "67", "-S", "3", "-s", "-27", "-l", "230", "-P", "OZ2ABC"});
    const proc_result wrong = run_program("qlmon", {"-q", "-m", "pi4", "--average", "4", rec});
    EXPECT_EQ(wrong.status, 0) << wrong.err;
    EXPECT_EQ(wrong.out, "");
    const proc_result right = run_program(
        "qlmon", {"-q", "-m", "pi4", "--average", "4", "--pi4-period", "67", "--json", "-", rec});
    EXPECT_EQ(right.status, 0) << right.err;
    const std::vector<json> rows = json_lines(right.out);
    ASSERT_EQ(rows.size(), 1u) << right.out;
    EXPECT_EQ(rows[0]["call"], "OZ2ABC");
    EXPECT_GE(rows[0]["cycles"].get<int>(), 2);

    const std::string noise = make("noise.wav", {"-S", "7", "-l", "300"});
    const proc_result none = run_program("qlmon", {"-q", "-m", "pi4", "--average", "5", noise});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
}

// A log of schema version 1 is brought to version 2: its spots keep their rows, counted as
// single cycles, and new spots carry their cycle count.
TEST_F(QlmonTest, AverageLogOfVersionOneMigrates) {
    const std::string db = dir_ + "/old.db";
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    const char *v1 =
        "CREATE TABLE spots (id INTEGER PRIMARY KEY, start_ms INTEGER, time_utc TEXT,"
        " mode TEXT NOT NULL, submode TEXT NOT NULL, call TEXT NOT NULL, locator TEXT NOT NULL,"
        " snr_db REAL NOT NULL, dt_s REAL NOT NULL, audio_hz REAL NOT NULL, rf_hz REAL,"
        " drift_hz_s REAL NOT NULL, deep INTEGER NOT NULL, frame_s REAL NOT NULL,"
        " source TEXT NOT NULL, offset_s REAL NOT NULL, station TEXT NOT NULL);"
        "INSERT INTO spots VALUES (1, 0, '1970-01-01T00:00:00Z', 'PI4', '', 'G4XYZ', '', -20,"
        " 1, 800, NULL, 0, 0, 24.3, 'old.wav', 1, '');"
        "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(h, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
    const std::string rec = make("20261221_120000Z.wav",
                                 {"-N", "4", "-S", "11", "-s", "-27", "-l", "210", "-P", "OZ2ABC"});
    const proc_result r =
        run_program("qlmon", {"-q", "-m", "pi4", "--average", "4", "--db", db, rec});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(query(db, "PRAGMA user_version"), std::vector<std::string>{"2"});
    EXPECT_EQ(query(db, "SELECT call, cycles FROM spots ORDER BY id"),
              (std::vector<std::string>{"G4XYZ|1", "OZ2ABC|4"}));
}

// A live stream gives the averaged spot as the archive run does, once: the cycles it used
// are not combined again for the cycles after it.
TEST_F(QlmonTest, AverageStreamMatchesArchive) {
    const std::string rec =
        make("live.wav", {"-N", "5", "-S", "3", "-s", "-26.5", "-l", "330", "-P", "OZ2ABC"});
    const std::string cmd = "cat '" + rec + "' | '" + QL_BIN_DIR +
                            "/qlmon' -q -m pi4 --average 5 --stdin --format wav "
                            "--start 2026-12-21T12:00:00Z > '" +
                            dir_ + "/live.out' 2> '" + dir_ + "/live.err'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_all(dir_ + "/live.err");
    const std::string live = read_all(dir_ + "/live.out");
    const proc_result archive = run_program(
        "qlmon", {"-q", "-m", "pi4", "--average", "5", "--start", "2026-12-21T12:00:00Z", rec});
    EXPECT_EQ(archive.status, 0) << archive.err;
    EXPECT_EQ(live, archive.out);
    EXPECT_EQ(count_lines(live), 1) << live;
    EXPECT_EQ(live.rfind("2026-12-21 12:02:01 PI4 ", 0), 0u) << live;
    EXPECT_NE(live.find(" : OZ2ABC ~3\n"), std::string::npos) << live;
}

} // namespace

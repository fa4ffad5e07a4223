// The station page end to end: a spot log written by qlmon from qlgen recordings, served by
// a running qlmon on the loopback address: the JSON endpoints over HTTP, and the page in
// headless Chromium, whose DOM must hold the spot rows with every decoded text as text.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proc.h"

namespace {

using json = nlohmann::json;

// A callsign no decoder makes: markup that would run if the page took it as HTML.
const char HOSTILE_CALL[] = "<script>document.title='pwned'</script><img src=x>";

// A file that cannot be opened gives an empty string, not an error, so the loop that waits for the
// server's message can poll with it.
std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One spot the decoders cannot produce, stored as the monitor stores its rows.
void add_row(const std::string &db_path, const char *time_utc, int64_t start_ms, const char *call) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    // Only start, time and call are bound. The fixed values show up again in the browser test:
    // mode and submode as "QUILL S", and the NULL rf_hz as an empty last cell.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO spots (start_ms, time_utc, mode, submode, call,"
                                 " locator, snr_db, dt_s, audio_hz, rf_hz, drift_hz_s, deep,"
                                 " frame_s, source, offset_s, station) VALUES (?1, ?2, 'QUILL',"
                                 " 'S', ?3, '', -15, 1, 1500, NULL, 0, 0, 30.7, 'x.wav', 1, '')",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(st, 1, start_ms);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so both strings must stay valid
    // until the statement is finalized.
    sqlite3_bind_text(st, 2, time_utc, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, call, -1, SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// The log of two decoded recordings and a hostile row, and a qlmon serving it.
class PageTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite. The order matters: the recordings are made, a first qlmon run
    // creates the log and its table, the extra row goes into that table, and then the server
    // starts. The tests only read from it, so they can run in any order.
    static void SetUpTestSuite() {
        dir_ = make_temp_dir();
        db_ = dir_ + "/log.db";
        std::filesystem::create_directories(dir_ + "/rec");
        // The file names carry the start times. The spots are logged one second later, at 12:00:01
        // and 12:01:01.
        for (const auto &[name, call] : {std::pair{"20261221_120000Z.wav", "DL1ABC"},
                                         std::pair{"20261221_120100Z.wav", "G4XYZ"}}) {
            const proc_result g =
                run_program("qlgen", {"-s", "-10", "-O", call, dir_ + "/rec/" + name});
            ASSERT_EQ(g.status, 0) << g.err;
        }
        // With the dial at 14000000 Hz, a tone at 1500 Hz audio is logged as 14001500 Hz, the
        // value the tests expect.
        const proc_result r =
            run_program("qlmon", {"-q", "-j", "1", "-m", "opera", "--dial", "14000000", "--db", db_,
                                  "--waterfall", dir_ + "/wf", dir_ + "/rec"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The two times must agree: 1797854521000 ms is 121 s after 12:00:00 (1797854400000),
        // which is 12:02:01. That makes this the newest row.
        add_row(db_, "2026-12-21T12:02:01Z", 1797854521000, HOSTILE_CALL);
        err_ = dir_ + "/serve.err";
        // Port 0 leaves the choice of a free port to the system, so the real number has to be read
        // from the server's error output.
        pid_ = spawn_program("qlmon", {"--http", "0", "--db", db_, "--waterfall", dir_ + "/wf"},
                             dir_ + "/serve.out", err_);
        const std::string serving = "serving the station page on http://127.0.0.1:";
        // Waits up to 600 × 50 ms, about 30 s plus the time for the reads; if no port has appeared
        // by then, port_ stays 0 and the assertion below prints the error output.
        for (int t = 0; t < 600 && port_ == 0; t++) {
            const std::string text = read_all(err_);
            const size_t at = text.find(serving);
            // The file may be read while the line is half written. Waiting for the closing "/" and
            // newline keeps a cut-off number, such as 80 out of 8080, from being taken as the
            // port; stoi then stops at the slash.
            if (at != std::string::npos && text.find("/\n", at) != std::string::npos)
                port_ = std::stoi(text.substr(at + serving.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GT(port_, 0) << read_all(err_);
    }
    static void TearDownTestSuite() {
        // pid_ is still -1 if the setup stopped before the server was started, and kill(-1) would
        // signal every process this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_all(err_);
        }
        std::filesystem::remove_all(dir_);
    }
    // The result tests false when no response arrived, so check it before using -> on it.
    static httplib::Result get(const std::string &path) {
        httplib::Client c("127.0.0.1", port_);
        return c.Get(path.c_str());
    }
    static inline std::string dir_, db_, err_;
    // Static because gtest builds a new fixture object for each test, while the server and its
    // port are shared by the suite.
    static inline int pid_ = -1, port_ = 0;
};

TEST_F(PageTest, SpotsSinceAndLimitFromTheLog) {
    // The limit of 12:01:00 drops the 12:00:01 spot; the other two come newest first.
    auto r = get("/spots?since=2026-12-21T12:01:00Z");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    const json rows = json::parse(r->body);
    ASSERT_EQ(rows.size(), 2u) << r->body;
    EXPECT_EQ(rows[0]["call"], HOSTILE_CALL); // carried as data, escaped by the JSON
    EXPECT_EQ(rows[1]["call"], "G4XYZ");
    EXPECT_EQ(rows[1]["time"], "2026-12-21T12:01:01Z");
    EXPECT_NEAR(rows[1]["rf_hz"].get<double>(), 14001500, 2);
    // since also takes milliseconds since 1970. This value is 12:00:00, before all three spots, so
    // only the limit cuts the answer to one row.
    r = get("/spots?limit=1&since=1797854400000");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body).size(), 1u);
    r = get("/stats");
    ASSERT_TRUE(r);
    const json stats = json::parse(r->body);
    EXPECT_EQ(stats["total"], 3);
    EXPECT_EQ(stats["modes"][0], json::parse(R"({"mode": "OPERA", "count": 2})"));
}

// Bad parameters are refused; nothing but the page's own routes is served.
TEST_F(PageTest, OnlyItsOwnRoutes) {
    struct route_case {
        const char *path;
        int status;
    };
    // The log and the waterfall image do exist in the temporary folder, so their 404 shows that
    // being on disk is not enough to be served.
    const route_case cases[] = {{"/spots?since=yesterday", 400},
                                {"/spots?limit=0", 400},
                                {"/spots?limit=1000000", 400},
                                {"/log.db", 404},
                                {"/../log.db", 404},
                                {"/wf/20261221_120000Z.png", 404},
                                {"/etc/passwd", 404},
                                {"/", 200},
                                {"/page.js", 200}};
    for (const route_case &c : cases) {
        auto r = get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
    }
    auto page = get("/");
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
    // Everything the page loads comes from the monitor itself.
    EXPECT_EQ(page->body.find("http"), std::string::npos);
    // This matches the bare letters, so even a comment containing "http" in the script makes the
    // test fail.
    EXPECT_EQ(get("/page.js")->body.find("http"), std::string::npos);
}

TEST_F(PageTest, LatestWaterfall) {
    auto r = get("/waterfall.png");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    // The image written last: that of the later recording, decoded one at a time.
    EXPECT_TRUE(r->body == read_all(dir_ + "/wf/20261221_120100Z.png"));
}

// The contents of each element <tag ...>...</tag> in text, in order (no nesting of the tag).
std::vector<std::string> elements(const std::string &text, const std::string &tag) {
    std::vector<std::string> out;
    // The opening tag is left without its ">" so that attributes are allowed. A longer tag name
    // with the same beginning would match too.
    const std::string open = "<" + tag, close = "</" + tag + ">";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        const size_t body = text.find('>', at);
        const size_t end = text.find(close, body);
        if (body == std::string::npos || end == std::string::npos) break;
        // For "<td>-15</td>", body is 3 and end is 7, so 3 characters from position 4 are taken:
        // "-15".
        out.push_back(text.substr(body + 1, end - body - 1));
        at = end + close.size();
    }
    return out;
}

// Text of the cells of each row of a table body in a serialised DOM.
std::vector<std::vector<std::string>> table_rows(const std::string &dom, const std::string &id) {
    std::vector<std::vector<std::string>> rows;
    // The id must be the only attribute of the tbody. If the table is missing the result is empty,
    // which the callers' comparisons catch.
    const size_t start = dom.find("<tbody id=\"" + id + "\">");
    const size_t end = dom.find("</tbody>", start);
    if (start == std::string::npos || end == std::string::npos) return rows;
    for (const std::string &tr : elements(dom.substr(start, end - start), "tr"))
        rows.push_back(elements(tr, "td"));
    return rows;
}

// Headless Chromium with a profile of its own; what it prints.
std::string chromium(const std::string &profile, const std::string &args) {
    // A shell runs this line: args goes in unquoted, so callers quote their own paths, and profile
    // must not contain a single quote.
    const std::string cmd = "chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage"
                            " --no-first-run --user-data-dir='" +
                            profile + "' " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // pclose waits for Chromium to end, so a screenshot is finished, and the profile free for the
    // next run, once this function returns.
    if (p) pclose(p);
    return out;
}

TEST_F(PageTest, BrowserShowsTheSpotTable) {
    if (std::system("command -v chromium > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    // The virtual time budget lets the page's scripts and requests run before the DOM is dumped;
    // without it the tables could still be empty.
    const std::string dom =
        chromium(dir_ + "/profile", "--virtual-time-budget=10000 --dump-dom " + url);
    const auto rows = table_rows(dom, "spot-rows");
    ASSERT_EQ(rows.size(), 3u) << dom;
    // Newest first. Cells are compared in serialised form, so markup held as text appears as &lt;
    // and &gt;, whereas real elements would keep their angle brackets.
    const std::vector<std::string> want[] = {
        {"2026-12-21 12:02:01", "QUILL S",
         "&lt;script&gt;document.title='pwned'&lt;/script&gt;&lt;img src=x&gt;", "", "-15", ""},
        {"2026-12-21 12:01:01", "OPERA 05", "G4XYZ", "", "-10", "14001500"},
        {"2026-12-21 12:00:01", "OPERA 05", "DL1ABC", "", "-10", "14001500"}};
    for (size_t k = 0; k < 3; k++) {
        ASSERT_EQ(rows[k].size(), 6u) << dom;
        // Column 4, the signal-to-noise ratio, is an estimate for decoded spots, so it is left out
        // here and compared within 3 dB below.
        for (size_t c : {0, 1, 2, 3, 5}) EXPECT_EQ(rows[k][c], want[k][c]) << "row " << k;
        EXPECT_NEAR(std::stod(rows[k][4]), std::stod(want[k][4]), 3) << "row " << k;
    }
    // The hostile script would have changed the title, so the original title shows that it did not
    // run.
    EXPECT_NE(dom.find("<title>Station monitor</title>"), std::string::npos);
    EXPECT_EQ(table_rows(dom, "mode-rows"),
              (std::vector<std::vector<std::string>>{{"OPERA", "2"}, {"QUILL", "1"}}));
    // Searching with the id keeps the hostile row's own img text from matching.
    const size_t img = dom.find("<img id=\"fall\"");
    ASSERT_NE(img, std::string::npos) << dom;
    const std::string tag = dom.substr(img, dom.find('>', img) - img);
    EXPECT_EQ(tag.find("hidden"), std::string::npos) << tag;

    std::filesystem::create_directories(QL_ARTIFACT_DIR);
    const std::string shot = std::string(QL_ARTIFACT_DIR) + "/station_page.png";
    // An image left by an earlier run would otherwise pass for a new one.
    std::filesystem::remove(shot);
    chromium(dir_ + "/profile",
             "--virtual-time-budget=10000 --window-size=1280,1600 --screenshot='" + shot + "' " +
                 url);
    const std::string png = read_all(shot);
    ASSERT_GT(png.size(), 8u) << "no screenshot";
    // A PNG file starts with the byte 0x89 followed by these three letters.
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

// The page needs the log, and an address it can read.
TEST(PageUsage, BadArgumentsAreUsageErrors) {
    // In turn: no log given, a value that is not a port, and a port above 65535. Each must be
    // refused at startup, since a server that did start would keep the test waiting.
    const std::vector<std::string> cases[] = {{"--http", "8080"},
                                              {"--http", "web", "--db", "x.db"},
                                              {"--http", "1:99999", "--db", "x.db"}};
    for (const std::vector<std::string> &args : cases) {
        const proc_result r = run_program("qlmon", args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_NE(r.err.find("qlmon: --http "), std::string::npos) << r.err;
    }
}

} // namespace

// The page's queries of the spot log, against a log written by the monitor's own writer:
// newest first, the since and limit filters, counts per mode and per hour, decoded text
// carried through the JSON unchanged; and the server's address argument.
#include "apps/mon/spotquery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/mon/dbsink.h"
#include "apps/mon/monhttp.h"
#include "tests/support/proc.h"

namespace {

using json = nlohmann::json;

// 2026-12-21 12:00:00 UTC
constexpr int64_t NOON_MS = 1797854400000;
constexpr int64_t HOUR_MS = 3600000;

// Builds a spot in which just mode, call and time vary. OPERA alone gets a submode. The times used
// here are whole minutes, so offset_s comes out as 0.
mon_spot spot(const char *mode, const char *call, int64_t start_ms, bool time_known = true) {
    mon_spot s{};
    s.time_known = time_known;
    s.start_ms = start_ms;
    s.mode = mode;
    s.sub = std::string(mode) == "OPERA" ? "05" : "";
    s.call = call;
    s.snr_db = -12;
    s.audio_hz = 1500;
    s.rf_hz = 14001500;
    s.frame_s = 30.6;
    s.source = "rec.wav";
    s.offset_s = static_cast<double>(start_ms % 60000) / 1000;
    return s;
}

// Each test gets its own log, written and closed before the queries open it by path.
class SpotQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        db_path_ = dir_ + "/log.db";
        db_sink db;
        ASSERT_EQ(db_open(db_path_.c_str(), &db), 0);
        // The rows go in oldest first with the untimed one last, so neither insertion order nor
        // its reverse gives the expected newest-first list. DL1ABC is 31 hours older than the
        // newest spot. The QUILL call holds quotes, a backslash and angle brackets to exercise the
        // JSON escaping.
        const std::vector<mon_spot> spots = {
            spot("OPERA", "DL1ABC", NOON_MS - 30 * HOUR_MS), // outside the 24 hours counted
            spot("OPERA", "G4XYZ", NOON_MS),
            spot("PI4", "OZ2ABC", NOON_MS + 60000),
            spot("QUILL", "<script>\"x\"\\</script>", NOON_MS + HOUR_MS),
            spot("OPERA", "F5ABC", 0, false),
        };
        std::vector<bool> stored;
        ASSERT_EQ(db_write(&db, spots, &stored), 0);
        ASSERT_EQ(db_close(&db), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns the calls in the order of the JSON array. The check is an EXPECT because a gtest
    // ASSERT cannot be used in a function that returns a value.
    std::vector<std::string> calls(const spot_query &q) {
        std::string text, error;
        EXPECT_EQ(spot_query_json(db_path_, q, &text, &error), 0) << error;
        std::vector<std::string> out;
        for (const json &j : json::parse(text)) out.push_back(j["call"]);
        return out;
    }
    std::string dir_, db_path_;
};

TEST_F(SpotQueryTest, NewestFirstWithSinceAndLimit) {
    spot_query all;
    // The spot without a time sorts behind all the timed ones.
    EXPECT_EQ(calls(all), (std::vector<std::string>{"<script>\"x\"\\</script>", "OZ2ABC", "G4XYZ",
                                                    "DL1ABC", "F5ABC"}));
    spot_query since;
    since.since_known = true;
    // The bound is inclusive: G4XYZ at exactly noon stays in, while DL1ABC from before it and the
    // untimed F5ABC drop out.
    since.since_ms = NOON_MS;
    EXPECT_EQ(calls(since),
              (std::vector<std::string>{"<script>\"x\"\\</script>", "OZ2ABC", "G4XYZ"}));
    // The limit has to apply after sorting, so that 1 leaves the newest row and not the first one
    // stored.
    since.limit = 1;
    EXPECT_EQ(calls(since), std::vector<std::string>{"<script>\"x\"\\</script>"});
}

TEST_F(SpotQueryTest, RowsCarryTheJsonLinesFields) {
    spot_query q;
    q.since_known = true;
    q.since_ms = NOON_MS;
    q.limit = 3;
    std::string text, error;
    ASSERT_EQ(spot_query_json(db_path_, q, &text, &error), 0) << error;
    const json rows = json::parse(text);
    // Three spots lie at or after noon, so the last of the newest-first rows is G4XYZ. rows is
    // const, so looking up a key does not create it: station must be present in the output with
    // the value null.
    const json &g = rows[2];
    EXPECT_EQ(g["time"], "2026-12-21T12:00:00Z");
    EXPECT_EQ(g["mode"], "OPERA");
    EXPECT_EQ(g["submode"], "05");
    EXPECT_EQ(g["snr_db"], -12.0);
    EXPECT_EQ(g["rf_hz"], 14001500.0);
    EXPECT_EQ(g["station"], nullptr);
}

TEST_F(SpotQueryTest, CountsPerModeAndHour) {
    std::string text, error;
    ASSERT_EQ(spot_stats_json(db_path_, &text, &error), 0) << error;
    const json j = json::parse(text);
    // The total and the counts per mode cover the whole log, including the spot 30 hours before
    // noon and the untimed one, hence three for OPERA.
    EXPECT_EQ(j["total"], 5);
    EXPECT_EQ(j["modes"], json::parse(R"([{"mode": "OPERA", "count": 3},
        {"mode": "PI4", "count": 1}, {"mode": "QUILL", "count": 1}])"));
    // The hourly counts leave those two out, so OPERA falls to one. PI4 at 12:01 belongs to the
    // hour that starts at 12:00. Hours without spots do not appear, and the comparison also fixes
    // the order: by hour, then by mode.
    EXPECT_EQ(j["hours"], json::parse(R"([{"hour": "2026-12-21T12:00:00Z", "mode": "OPERA",
        "count": 1}, {"hour": "2026-12-21T12:00:00Z", "mode": "PI4", "count": 1},
        {"hour": "2026-12-21T13:00:00Z", "mode": "QUILL", "count": 1}])"));
}

TEST_F(SpotQueryTest, MissingLogIsAnErrorNotAnEmptyOne) {
    std::string text, error;
    EXPECT_EQ(spot_query_json(dir_ + "/none.db", spot_query{}, &text, &error), -1);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/none.db")); // read-only: nothing created
}

TEST(SpotQuery, SinceTexts) {
    struct since_case {
        const char *text;
        bool ok;
        int64_t ms;
    };
    // Two forms are accepted, UTC text with both T and Z, or plain milliseconds since 1970, and
    // both here name the same instant. The whole text must match, so a valid time followed by
    // anything else is refused.
    const since_case cases[] = {{"2026-12-21T12:00:00Z", true, NOON_MS},
                                {"1797854400000", true, NOON_MS},
                                {"2026-12-21 12:00:00", false, 0},
                                {"2026-12-21T12:00:00Z;drop", false, 0},
                                {"12x", false, 0},
                                {"", false, 0}};
    for (const since_case &c : cases) {
        int64_t ms = -1;
        EXPECT_EQ(spot_parse_since(c.text, &ms), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

TEST(MonHttp, AddressTexts) {
    struct address_case {
        const char *text;
        bool ok;
        const char *host;
        int port;
    };
    // A port alone binds to the loopback address, so listening on other interfaces takes an
    // explicit host. Port 0 is accepted, 70000 exceeds the 16-bit range, and a colon needs text on
    // both sides.
    const address_case cases[] = {{"8080", true, "127.0.0.1", 8080},
                                  {"127.0.0.1:0", true, "127.0.0.1", 0},
                                  {"0.0.0.0:80", true, "0.0.0.0", 80},
                                  {":80", false, "", 0},
                                  {"host:", false, "", 0},
                                  {"70000", false, "", 0},
                                  {"web", false, "", 0}};
    for (const address_case &c : cases) {
        std::string host;
        int port = -1;
        EXPECT_EQ(mon_http_address(c.text, &host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

} // namespace

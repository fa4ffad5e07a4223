// The page server on the HTTP library: a fixed set of routes, nothing taken from the file
// system but the spot log (opened read-only per request) and the newest image the monitor
// wrote into its waterfall folder.
#include "apps/mon/monhttp.h"

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "apps/mon/monpage.h"
#include "apps/mon/spotquery.h"

namespace fs = std::filesystem;

// The paths are set before the thread starts and just read afterwards, so the request handlers use
// them without a lock.
struct mon_http {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string db_path;
    std::string waterfall_dir;
};

namespace {

constexpr int MAX_PORT = 65535;
// Inline scripts are refused under this policy, so the page's script has to come from its own
// route, /page.js; inline styles are allowed.
const char PAGE_POLICY[] = "default-src 'none'; script-src 'self'; connect-src 'self';"
                           " img-src 'self'; style-src 'unsafe-inline'";

// The newest finished PNG of the folder, not following links; empty when there is none.
std::string newest_waterfall(const std::string &dir) {
    // With an error code, a missing or unreadable folder gives an empty iteration instead of an
    // exception, and the result is the empty string.
    std::error_code ec;
    std::string best;
    fs::file_time_type best_time{};
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
        // symlink_status looks at the entry itself, so a link to a PNG is not a regular file here
        // and is passed over.
        if (!fs::is_regular_file(e.symlink_status(ec)) || e.path().extension() != ".png") continue;
        const fs::file_time_type t = e.last_write_time(ec);
        // A file that vanished after it was listed sets ec and is skipped. best_time means nothing
        // until best is filled, hence the test for empty.
        if (!ec && (best.empty() || t > best_time)) {
            best = e.path().string();
            best_time = t;
        }
    }
    return best;
}

void send_json_error(httplib::Response &res, int status, const std::string &why) {
    res.status = status;
    // The replace handler substitutes bytes that are not valid UTF-8; the default handler would
    // throw on them while the error reply is being built.
    res.set_content(nlohmann::json{{"error", why}}.dump(-1, ' ', false,
                                                        nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void serve_spots(const mon_http &h, const httplib::Request &req, httplib::Response &res) {
    spot_query q;
    if (req.has_param("since")) {
        q.since_known = spot_parse_since(req.get_param_value("since"), &q.since_ms);
        if (!q.since_known)
            return send_json_error(res, 400, "since: a UTC time YYYY-MM-DDTHH:MM:SSZ or ms");
    }
    if (req.has_param("limit")) {
        const std::string v = req.get_param_value("limit");
        char *end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        // The empty test is needed because strtol stops at the terminator of an empty string, just
        // as after a full number. "10x" fails on *end, and a number too large for long is clamped
        // to its limit and fails the range test. The message spells out the upper limit, so it has
        // to change together with SPOT_QUERY_MAX.
        if (v.empty() || *end != '\0' || n < 1 || n > SPOT_QUERY_MAX)
            return send_json_error(res, 400, "limit: a count from 1 to 1000");
        q.limit = static_cast<int>(n);
    }
    std::string json, error;
    if (spot_query_json(h.db_path, q, &json, &error) != 0) return send_json_error(res, 503, error);
    res.set_content(json, "application/json");
}

void serve_stats(const mon_http &h, httplib::Response &res) {
    std::string json, error;
    if (spot_stats_json(h.db_path, &json, &error) != 0) return send_json_error(res, 503, error);
    res.set_content(json, "application/json");
}

void serve_waterfall(const mon_http &h, httplib::Response &res) {
    const std::string path = h.waterfall_dir.empty() ? "" : newest_waterfall(h.waterfall_dir);
    std::ifstream in(path, std::ios::binary);
    // The stream is tested too, since the file can disappear between the search and the opening.
    if (path.empty() || !in) {
        res.status = 404;
        res.set_content("no waterfall yet\n", "text/plain");
        return;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    res.set_content(bytes.str(), "image/png");
}

// The handlers keep the plain pointer h, so the server object must not move and must outlive the
// last request; mon_http_stop sees to that by joining before it deletes.
void add_routes(mon_http *h) {
    httplib::Server &s = h->server;
    s.set_tcp_nodelay(true); // small replies go out at once, not after a delayed ACK
    // no-store makes the browser fetch the spots and the image anew instead of showing an earlier
    // reply.
    s.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                           {"Cache-Control", "no-store"},
                           {"Referrer-Policy", "no-referrer"}});
    s.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Security-Policy", PAGE_POLICY);
        res.set_content(MON_PAGE_HTML, "text/html; charset=utf-8");
    });
    s.Get("/page.js", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(MON_PAGE_JS, "text/javascript; charset=utf-8");
    });
    s.Get("/spots",
          [h](const httplib::Request &req, httplib::Response &res) { serve_spots(*h, req, res); });
    s.Get("/stats",
          [h](const httplib::Request &, httplib::Response &res) { serve_stats(*h, res); });
    s.Get("/waterfall.png",
          [h](const httplib::Request &, httplib::Response &res) { serve_waterfall(*h, res); });
}

} // namespace

bool mon_http_address(const std::string &text, std::string *host, int *port) {
    // The last colon splits the text, so "[::1]:8080" gives host "[::1]" and port 8080, while
    // "8080" alone keeps the default host.
    const size_t colon = text.rfind(':');
    const std::string p = colon == std::string::npos ? text : text.substr(colon + 1);
    *host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    char *end = nullptr;
    const long n = std::strtol(p.c_str(), &end, 10);
    // ":8080" is refused for its empty host. By then *host has been written, so a caller must not
    // use it after false; *port is set on success alone.
    if (p.empty() || *end != '\0' || n < 0 || n > MAX_PORT || host->empty()) return false;
    *port = static_cast<int>(n);
    return true;
}

mon_http *mon_http_start(const std::string &host, int port, const std::string &db_path,
                         const std::string &waterfall_dir) {
    auto h = std::make_unique<mon_http>();
    h->db_path = db_path;
    h->waterfall_dir = waterfall_dir;
    add_routes(h.get());
    // Binding takes place on the caller's thread, so a port in use is reported before this
    // function returns. For port 0 the system picks the port, and a negative result means failure.
    h->port = port == 0 ? h->server.bind_to_any_port(host) : port;
    if (h->port < 0 || (port != 0 && !h->server.bind_to_port(host, port))) {
        std::fprintf(stderr, "qlmon: cannot listen on %s:%d\n", host.c_str(), port);
        return nullptr;
    }
    mon_http *raw = h.get();
    // The thread starts last, after the routes and the bind: the early return above destroys the
    // object, and destroying a std::thread that is still joinable ends the program.
    h->thread = std::thread([raw] { raw->server.listen_after_bind(); });
    // Ownership passes to the caller, who gives it back through mon_http_stop.
    return h.release();
}

int mon_http_port(const mon_http *h) {
    return h->port;
}

void mon_http_stop(mon_http *h) {
    if (!h) return;
    // The order matters: stop makes listen_after_bind return, join waits for that, and then
    // nothing uses the object that is deleted.
    h->server.stop();
    if (h->thread.joinable()) h->thread.join();
    delete h;
}

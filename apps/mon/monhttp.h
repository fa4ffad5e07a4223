// The live page's server: its own page and script, the spot log's JSON read-only and the
// latest waterfall, on its own threads, bound to the loopback address unless told otherwise.
#pragma once

#include <string>

struct mon_http;

/// Splits "HOST:PORT" or "PORT" (host 127.0.0.1); port 0 takes any free one. False when the
/// text is neither.
bool mon_http_address(const std::string &text, std::string *host, int *port);
/// Starts serving the log db_path and the newest PNG of waterfall_dir (empty: none). Returns
/// the server, or null after a message on standard error.
mon_http *mon_http_start(const std::string &host, int port, const std::string &db_path,
                         const std::string &waterfall_dir);
/// The port bound.
int mon_http_port(const mon_http *h);
/// Stops serving and releases the server.
void mon_http_stop(mon_http *h);

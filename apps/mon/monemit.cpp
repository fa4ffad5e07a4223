// Hands each spot to every output in the order that keeps them consistent: the log commits
// before the JSON line is flushed and the text line printed.
#include "apps/mon/monemit.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "apps/mon/jsonsink.h"
#include "apps/mon/textsink.h"

namespace {

// Frames this far back are still compared with new spots; enough for every live window.
constexpr size_t RECENT_KEPT = 4096;

// One message per run: later failures of the same outputs stay quiet.
int write_error(mon_outputs *o, const std::string &name) {
    // The callers clear errno just before they write, so a value of 0 here means that the failing
    // call gave no reason.
    if (!o->failed)
        std::fprintf(stderr, "%s: write error on %s: %s\n", program_invocation_short_name,
                     name.c_str(), errno ? std::strerror(errno) : "unknown error");
    // The flag stays set for the rest of the run, so mon_outputs_close returns -1 even when its
    // own flushes succeed.
    o->failed = true;
    return -1;
}

bool already_emitted(const mon_outputs &o, const mon_spot &s) {
    for (const mon_spot &r : o.recent)
        if (mon_same_frame(r, s)) return true;
    return false;
}

} // namespace

bool mon_same_frame(const mon_spot &a, const mon_spot &b) {
    if (a.mode != b.mode || a.sub != b.sub || a.call != b.call || a.station != b.station)
        return false;
    // A start on the UTC clock and a bare offset into a source have no common scale, so such a
    // pair counts as two frames.
    if (a.time_known != b.time_known) return false;
    // The tolerance is half of a's frame in milliseconds: with frame_s 30 it is 15000, so starts
    // 14999 ms apart are one frame and starts 15000 ms apart are two.
    if (a.time_known)
        return std::fabs(static_cast<double>(a.start_ms - b.start_ms)) < 500.0 * a.frame_s;
    return a.source == b.source && std::fabs(a.offset_s - b.offset_s) < 0.5 * a.frame_s;
}

int mon_outputs_open(mon_outputs *o, const char *json_path, const char *db_path) {
    if (json_path) {
        o->json_path = json_path;
        if (std::strcmp(json_path, "-") == 0) {
            o->json = stdout;
            o->text = false; // standard output carries the JSON Lines alone
        } else {
            // Append mode keeps the lines that earlier runs wrote.
            o->json = std::fopen(json_path, "a");
            if (!o->json) {
                std::fprintf(stderr, "%s: cannot open '%s' for writing: %s\n",
                             program_invocation_short_name, json_path, std::strerror(errno));
                return -1;
            }
            // Marks the stream for fclose in mon_outputs_close; standard output is just flushed
            // there.
            o->json_owned = true;
        }
    }
    if (db_path) {
        if (db_open(db_path, &o->db) != 0) return -1;
        o->db_on = true;
    }
    return 0;
}

int mon_emit(mon_outputs *o, const std::vector<mon_spot> &spots) {
    std::vector<mon_spot> fresh;
    for (const mon_spot &s : spots) {
        // The batch itself is searched too, because its spots enter recent only after the log
        // commit and two copies in one batch would otherwise both pass.
        bool repeat = already_emitted(*o, s);
        for (const mon_spot &f : fresh) repeat = repeat || mon_same_frame(f, s);
        if (!repeat) fresh.push_back(s);
    }
    // Without a log the flags stay true, so each fresh spot goes out.
    std::vector<bool> stored(fresh.size(), true);
    // A failed write to the log returns before recent is touched: nothing of the batch is printed,
    // and the same spots still count as new in a later call.
    if (o->db_on && db_write(&o->db, fresh, &stored) != 0) {
        o->failed = true;
        return -1;
    }
    int count = 0;
    for (size_t k = 0; k < fresh.size(); k++) {
        // This comes before the stored test, so a spot logged by an earlier run is also recognised
        // when the next window repeats it.
        o->recent.push_back(fresh[k]);
        if (o->recent.size() > RECENT_KEPT) o->recent.pop_front();
        if (!stored[k]) continue; // logged by an earlier run
        errno = 0;
        if (o->json && (std::fprintf(o->json, "%s\n", json_line(fresh[k]).c_str()) < 0 ||
                        std::fflush(o->json) != 0))
            return write_error(o, o->json_path == "-" ? "standard output" : o->json_path);
        errno = 0;
        if (o->text &&
            (std::printf("%s\n", text_line(fresh[k]).c_str()) < 0 || std::fflush(stdout) != 0))
            return write_error(o, "standard output");
        count++;
    }
    o->emitted += count;
    return count;
}

int mon_outputs_close(mon_outputs *o) {
    int rc = 0;
    if (o->json) {
        errno = 0;
        if (std::fflush(o->json) != 0 || std::ferror(o->json)) rc = write_error(o, o->json_path);
        // fclose stands before the rc test so that the file is closed even after a failed flush.
        if (o->json_owned && std::fclose(o->json) != 0 && rc == 0)
            rc = write_error(o, o->json_path);
        o->json = nullptr;
    }
    if (o->db_on) {
        if (db_close(&o->db) != 0) rc = -1;
        o->db_on = false;
    }
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) rc = write_error(o, "standard output");
    return o->failed || o->waterfall_failed ? -1 : rc;
}

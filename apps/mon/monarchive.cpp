// Archive and watch runs: a pool of workers decodes files into result slots; the main thread
// emits the slots strictly in order, so the outputs follow the files' time order whatever
// the parallelism, and shows a progress line on a terminal.
#include "apps/mon/monarchive.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "apps/mon/monaverage.h"
#include "apps/mon/monfall.h"
#include "core/iqread.h"
#include "core/wavread.h"

namespace fs = std::filesystem;

namespace {

// One file's slot in the run. A worker fills a local copy and moves it in under the lock, and the
// emitting thread moves it out once done is set. A failed waterfall is kept apart from failed, so
// it does not add to the count of failed files.
struct file_result {
    bool done = false;
    bool failed = false;
    bool waterfall_failed = false;
    std::vector<mon_spot> spots;
};

// The extension is lower-cased first, so a file ending in .WAV counts too.
bool is_recording(const fs::path &p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    return ext == ".wav";
}

// Sort order for both the archive and the watch: files with a known time first, by start time, and
// the path decides between equal starts or between files without a time.
bool time_order(const mon_file &a, const mon_file &b) {
    if (a.meta.time_known != b.meta.time_known) return a.meta.time_known;
    if (a.meta.time_known && a.meta.start_ms != b.meta.start_ms)
        return a.meta.start_ms < b.meta.start_ms;
    return a.path < b.path;
}

// What the file's own metadata says wins over the command-line settings, separately for the time
// and the centre frequency. A setting of the centre counts as known when it is finite.
mon_origin origin_of(const mon_settings &s, const mon_file &f) {
    mon_origin o;
    o.source = f.path;
    o.time_known = f.meta.time_known || s.start_known;
    o.start_ms = f.meta.time_known ? f.meta.start_ms : s.start_ms;
    o.center_known = f.meta.center_known || std::isfinite(s.center_hz);
    o.center_hz = f.meta.center_known ? f.meta.center_hz : s.center_hz;
    return o;
}

// Single decoding of a block and, with --average, the averaged decodes of its cycles without
// a spot; spots in time order. 0, or -1 when the block could not be decoded.
int decode_spots(const mon_settings &s, const mon_block &b, std::vector<mon_spot> *spots) {
    // mon_decode empties spots first. The limits -1e9 and -1.0 leave the end of a frame
    // unrestricted, as a negative upper limit is not applied.
    if (mon_decode(b, s.modes, s.modes.protocols, -1e9, -1.0, spots) != 0) return -1;
    if (s.average < 2) return 0;
    std::vector<mon_spot> averaged;
    // The state starts fresh for each block. The block is the whole recording here, so both time
    // offsets passed below are 0 and no cycle spent in one file affects another.
    mon_average_state state;
    const int rc = mon_average_block(b, s.modes, s.modes.protocols, s.average, 0.0, 0.0, *spots,
                                     &state, &averaged);
    spots->insert(spots->end(), averaged.begin(), averaged.end());
    std::stable_sort(spots->begin(), spots->end(),
                     [](const mon_spot &x, const mon_spot &y) { return x.dt_s < y.dt_s; });
    return rc;
}

// Places the spots decoded from f (samples I/Q when iq) and draws its waterfall from b when
// asked.
void place_spots(const mon_settings &s, const mon_file &f, bool iq, const mon_block *b,
                 file_result *r) {
    // A recording with a centre frequency in its metadata is I/Q even when the settings do not say
    // so, so the copy carries what was really read.
    mon_settings placed = s;
    placed.iq = iq;
    const mon_origin o = origin_of(s, f);
    // Placing comes before the waterfall, which is drawn with the placed spots.
    mon_place(placed, o, &r->spots);
    if (b && !s.waterfall_dir.empty())
        r->waterfall_failed = mon_fall_write(mon_fall_path_for(s.waterfall_dir, f.path), *b, placed,
                                             s.modes.protocols, o, r->spots) != 0;
}

void say_undecodable(const mon_file &f) {
    std::fprintf(stderr, "%s: '%s' could not be decoded (too short or out of memory)\n",
                 program_invocation_short_name, f.path.c_str());
}

void say_unreadable(const mon_file &f, bool iq) {
    std::fprintf(stderr, "%s: '%s' cannot be read%s, skipped\n", program_invocation_short_name,
                 f.path.c_str(), iq ? " as I/Q" : "");
}

// Decodes a block read whole from f.
bool decode_block(const mon_settings &s, const mon_file &f, const mon_block &b, file_result *r) {
    if (decode_spots(s, b, &r->spots) != 0) {
        say_undecodable(f);
        return false;
    }
    place_spots(s, f, b.y != nullptr, &b, r);
    return true;
}

// Decides which reader opens the file. decode_whole and decode_file both ask here, so a recording
// is taken as the same kind on either route.
bool is_iq(const mon_settings &s, const mon_file &f) {
    return s.iq || f.meta.center_known;
}

// Reads the whole recording and decodes it: the averaged decodes and the waterfall take the
// recording whole. False after a message on standard error.
bool decode_whole(const mon_settings &s, const mon_file &f, file_result *r) {
    if (is_iq(s, f)) {
        iq_capture cap{};
        if (iq_read(f.path.c_str(), &cap) != 0) {
            say_unreadable(f, true);
            return false;
        }
        // The result is held until the capture has been freed, because the block points into the
        // capture's buffers.
        const bool ok = decode_block(s, f, {cap.i, cap.q, cap.count, cap.rate}, r);
        iq_free(&cap);
        return ok;
    }
    wav_audio audio{};
    if (wav_read(f.path.c_str(), &audio) != 0) {
        say_unreadable(f, false);
        return false;
    }
    const bool ok = decode_block(s, f, {audio.samples, nullptr, audio.count, audio.rate}, r);
    wav_free(&audio);
    return ok;
}

// Decodes the recording read block by block, so that its length does not set the working set.
bool decode_streamed(const mon_settings &s, const mon_file &f, const ql_source &src,
                     file_result *r) {
    bool read_failed = false;
    // read_failed tells the two causes of a failure apart, so that the message says whether the
    // file could not be read or could not be decoded.
    if (mon_decode_source(src, s.modes, &read_failed, &r->spots) != 0) {
        if (read_failed)
            say_unreadable(f, src.iq);
        else
            say_undecodable(f);
        return false;
    }
    // No block is in memory to draw from, hence the null. decode_file sends recordings that need a
    // waterfall to decode_whole.
    place_spots(s, f, src.iq, nullptr, r);
    return true;
}

// Reads and decodes one recording; false after a message on standard error.
bool decode_file(const mon_settings &s, const mon_file &f, file_result *r) {
    // Averaging starts at two cycles, the same limit as in decode_spots, so a value of 0 or 1
    // still streams.
    if (s.average > 1 || !s.waterfall_dir.empty()) return decode_whole(s, f, r);
    if (is_iq(s, f)) {
        iq_stream cap;
        if (iq_open(f.path.c_str(), &cap) != 0) {
            say_unreadable(f, true);
            return false;
        }
        // The reader refers to cap by reference, so the stream has to stay open until
        // decode_streamed returns.
        const ql_source src{cap.count, cap.rate, true,
                            [&](int64_t first, int n, double *x, double *y) {
                                return iq_read_block(&cap, first, n, x, y);
                            }};
        const bool ok = decode_streamed(s, f, src, r);
        iq_close(&cap);
        return ok;
    }
    wav_stream audio;
    if (wav_open(f.path.c_str(), &audio) != 0) {
        say_unreadable(f, false);
        return false;
    }
    // With the I/Q flag false the decoder passes a null second buffer, which this reader ignores.
    const ql_source src{audio.count, audio.rate, false,
                        [&](int64_t first, int n, double *x, double *) {
                            return wav_read_block(&audio, first, n, x);
                        }};
    const bool ok = decode_streamed(s, f, src, r);
    wav_close(&audio);
    return ok;
}

// Rounds to the nearest second, then splits into h:mm:ss: 3725.6 becomes 3726 and prints as
// 1:02:06.
std::string clock_text(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

void show_progress(size_t done, size_t total, long spots, double elapsed) {
    // Assumes the remaining files take as long on average as those done: 3 of 12 files after 60 s
    // leave 60 * 9 / 3 = 180 s. With none done there is no rate yet, and a dash is shown.
    const double left = done > 0 ? elapsed * static_cast<double>(total - done) / done : 0;
    std::fprintf(stderr, "\r%zu/%zu files, %ld spot(s), %s elapsed, %s left ", done, total, spots,
                 clock_text(elapsed).c_str(), done > 0 ? clock_text(left).c_str() : "-");
    std::fflush(stderr);
}

// Spot lines go to the same terminal: the progress line makes room first.
void clear_progress() {
    // Returns to the first column and erases to the end of the line, so no tail of the longer
    // progress text stays behind a spot line.
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
}

} // namespace

// Sub-folders are not entered, and a file named twice is listed twice. The sort runs after all
// arguments are gathered, so files from different folders are interleaved by time.
int mon_list_files(const std::vector<std::string> &args, std::vector<mon_file> *out) {
    for (const std::string &a : args) {
        std::error_code ec;
        if (fs::is_directory(a, ec)) {
            for (const fs::directory_entry &e : fs::directory_iterator(a, ec))
                if (e.is_regular_file(ec) && is_recording(e.path()))
                    out->push_back({e.path().string(), rec_meta_for(e.path().string())});
            if (ec) {
                std::fprintf(stderr, "%s: cannot list folder '%s': %s\n",
                             program_invocation_short_name, a.c_str(), ec.message().c_str());
                return -1;
            }
        } else {
            // Taken whatever its extension. A path that does not exist is no directory either, so
            // it lands here and is reported when it is opened for decoding.
            out->push_back({a, rec_meta_for(a)});
        }
    }
    std::stable_sort(out->begin(), out->end(), time_order);
    return 0;
}

int mon_run_archive(const std::vector<mon_file> &files, const mon_settings &s, mon_outputs *o) {
    std::vector<file_result> results(files.size());
    std::mutex lock;
    std::condition_variable ready;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (;;) {
            // The stop is looked at before an index is taken, so each index taken gets a result.
            // The emitting loop relies on this when it waits for a taken file after a stop.
            if (mon_stop) return;
            // The atomic increment gives each index to one worker. The counter may run past the
            // number of files, which is how the workers find out that they are finished.
            const size_t k = next++;
            if (k >= files.size()) return;
            file_result r;
            // Decoding runs without the lock, which covers only the store into the slot.
            r.failed = !decode_file(s, files[k], &r);
            std::lock_guard<std::mutex> g(lock);
            results[k] = std::move(r);
            // Set after the move, which would otherwise overwrite it with the local copy's false.
            results[k].done = true;
            ready.notify_all();
        }
    };
    // No more threads than files, and at least one even for an empty list or a job count of 0;
    // with no files that worker returns at once.
    const int workers = std::max(1, std::min<int>(s.jobs, static_cast<int>(files.size())));
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; w++) pool.emplace_back(work);

    const auto t0 = std::chrono::steady_clock::now();
    int failed = 0;
    bool output_failed = false;
    for (size_t k = 0; k < files.size() && !output_failed; k++) {
        std::unique_lock<std::mutex> g(lock);
        // After a stop, only the files already taken are waited for.
        // The signal handler cannot notify: look again every 100 ms.
        while (!results[k].done && !(mon_stop && next.load() <= k))
            ready.wait_for(g, std::chrono::milliseconds(100));
        // Left undone by a stop: the outputs end at this file, without a gap before it.
        if (!results[k].done) break;
        // Moving the spots out lets their memory go after this pass instead of at the end of the
        // run.
        file_result r = std::move(results[k]);
        // Released before writing, so a slow output does not keep workers from storing their
        // results.
        g.unlock();
        if (r.failed) failed++;
        o->waterfall_failed = o->waterfall_failed || r.waterfall_failed;
        if (s.progress && !r.spots.empty()) clear_progress();
        if (mon_emit(o, r.spots) < 0) output_failed = true;
        if (s.progress)
            show_progress(
                k + 1, files.size(), o->emitted,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    // Has to come before the joins: the workers then finish the file in hand and take no more,
    // rather than decoding the rest for nothing. The flag is the one mon_watch looks at as well.
    if (output_failed) mon_stop = 1;
    // The workers use this function's locals by reference, so they must all have ended before it
    // returns.
    for (std::thread &t : pool) t.join();
    if (s.progress) std::fprintf(stderr, "\n");
    return output_failed ? -1 : failed;
}

int mon_watch(const std::string &dir, const mon_settings &s, mon_outputs *o) {
    // Size at the last look of each file not yet decoded; -1 once decoded (or present at start).
    std::map<std::string, intmax_t> sizes;
    std::error_code ec;
    // Names present now are passed over for the whole watch, even if such a file grows later.
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) sizes[e.path()] = -1;
    if (ec) {
        std::fprintf(stderr, "%s: cannot watch folder '%s': %s\n", program_invocation_short_name,
                     dir.c_str(), ec.message().c_str());
        return 1;
    }
    int failed = 0;
    while (!mon_stop) {
        // Gathered over the whole look and decoded afterwards, so that files completed together
        // are emitted in time order.
        std::vector<std::string> complete;
        for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
            if (!e.is_regular_file(ec) || !is_recording(e.path())) continue;
            const intmax_t size = static_cast<intmax_t>(e.file_size(ec));
            // A file whose size cannot be had, for example one just removed, is left for the next
            // look.
            if (ec) continue;
            auto it = sizes.find(e.path());
            if (it == sizes.end()) {
                sizes[e.path()] = size;
            } else if (it->second >= 0) {
                // Complete means the same non-zero size at two looks in a row: sizes 4096, 9000,
                // 9000 make it complete at the third. An empty file goes on waiting.
                if (it->second == size && size > 0) {
                    complete.push_back(e.path());
                    // Marked before decoding, so a file that fails is counted once and not tried
                    // again.
                    it->second = -1;
                } else {
                    it->second = size;
                }
            }
        }
        std::vector<mon_file> files;
        for (const std::string &p : complete) files.push_back({p, rec_meta_for(p)});
        std::stable_sort(files.begin(), files.end(), time_order);
        if (!files.empty()) {
            mon_settings quiet = s;
            quiet.progress = false;
            // The folder is not looked at while this runs; files that arrive meanwhile are found
            // at the next look.
            const int rc = mon_run_archive(files, quiet, o);
            if (rc < 0) return -1;
            failed += rc;
        }
        // About a second between looks, slept in tenths so that a stop is noticed quickly.
        for (int t = 0; t < 10 && !mon_stop; t++) usleep(100000);
    }
    return failed;
}

// Live decoding: the reader keeps the stream in a buffer trimmed to the longest window and,
// at each UTC boundary of a lane (on-off-keyed modes every 15 s, PI4 every minute), queues the
// window for the decoder thread, which reports the frames that ended since the previous
// boundary. A decoder that falls behind a real-time source loses its oldest queued window,
// never input; a faster-than-real-time source (a file on a pipe) is made to wait instead.
#include "apps/mon/monlive.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "apps/mon/monaverage.h"
#include "apps/mon/monfall.h"

namespace {

constexpr double OOK_PERIOD_S = 15.0;
constexpr double PI4_PERIOD_S = 60.0;
constexpr double PI4_WINDOW_S = 90.0;
constexpr size_t QUEUE_MAX = 6;
// More input than the wall clock allows, beyond any capture buffer: a recording on a pipe.
constexpr double AHEAD_OF_REAL_TIME_S = 10.0;
constexpr int32_t OOK_BITS = QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L;

struct lane {
    int32_t protocols;
    double period_s;
    double window_s;
    int64_t next_ms;    // next decode point, UTC ms
    int64_t last_index; // sample index of the previous decode point
    double history_s;   // --average: earlier cycles kept before the window
};

// The samples from the first of the earlier cycles on; the window decoded alone starts
// `window` samples in, and its frames ending end_min .. end_max s into it are reported.
struct job {
    int32_t protocols;
    std::vector<double> samples;
    size_t window;
    int rate;
    mon_origin origin;
    double end_min, end_max;
};

int64_t window_start_ms(const job &j) {
    return j.origin.start_ms + static_cast<int64_t>(j.window) * 1000 / j.rate;
}

// Seconds of earlier cycles the averaged modes of a lane need before its window.
double history_of(int32_t protocols, const mon_settings &s) {
    double period = 0;
    for (const mon_average_mode &a : mon_average_modes())
        if (a.protocols & protocols & s.modes.protocols)
            period = std::max(period, a.period_s(s.modes));
    return s.average > 1 ? (s.average - 1) * period : 0.0;
}

struct stream_format {
    mon_format format;
    int rate;
    int channels = 1;
    int bits = 16;
    bool is_float = false;
};

// The stream's samples as doubles, channels averaged.
struct sample_reader {
    FILE *in;
    stream_format f;
    std::vector<unsigned char> bytes;
};

uint32_t le32(const unsigned char *p) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// WAV header of a stream: its sizes cannot be trusted, the data runs to end of stream.
int read_wav_header(FILE *in, stream_format *f) {
    unsigned char head[12], chunk[8];
    if (std::fread(head, 1, 12, in) != 12 || std::memcmp(head + 8, "WAVE", 4) != 0) return -1;
    bool have_fmt = false;
    while (std::fread(chunk, 1, 8, in) == 8) {
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) return have_fmt ? 0 : -1;
        if (size > (1u << 20)) return -1;
        std::vector<unsigned char> body(size + (size & 1));
        if (std::fread(body.data(), 1, body.size(), in) != body.size()) return -1;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            const unsigned tag = body[0] | (unsigned{body[1]} << 8);
            f->channels = body[2] | (body[3] << 8);
            f->rate = static_cast<int>(le32(&body[4]));
            f->bits = body[14] | (body[15] << 8);
            f->is_float = tag == 3;
            have_fmt = f->channels >= 1 && f->rate > 0 &&
                       ((f->is_float && f->bits == 32) || (!f->is_float && f->bits == 16));
        }
    }
    return -1;
}

// Up to max frames appended to out; 0 at end of stream or on an interrupted read.
size_t read_frames(sample_reader *r, size_t max, std::vector<double> *out) {
    const size_t width = static_cast<size_t>(r->f.bits / 8);
    const size_t frame = width * static_cast<size_t>(r->f.channels);
    r->bytes.resize(max * frame);
    const size_t got = std::fread(r->bytes.data(), frame, max, r->in);
    for (size_t k = 0; k < got; k++) {
        double sum = 0;
        for (int c = 0; c < r->f.channels; c++) {
            const unsigned char *p = &r->bytes[k * frame + static_cast<size_t>(c) * width];
            if (r->f.is_float) {
                float v;
                std::memcpy(&v, p, 4);
                sum += v;
            } else {
                sum += static_cast<int16_t>(p[0] | (p[1] << 8)) / 32768.0;
            }
        }
        out->push_back(sum / r->f.channels);
    }
    return got;
}

int64_t first_point(int64_t start_ms, double period_s) {
    const int64_t p = std::llround(period_s * 1000);
    return (start_ms / p + 1) * p;
}

std::string hms(int64_t ms) {
    return mon_time_text(ms, false).substr(11);
}

// The queue between reader and decoder.
struct job_queue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<job> jobs;
    bool closed = false;
    bool failed = false;
};

// The window's image with every frame in it, those reported by earlier windows too (the
// earlier cycles kept for averaging are not drawn).
bool write_waterfall(const mon_settings &s, const job &j, const mon_outputs &o) {
    const int count = static_cast<int>(j.samples.size() - j.window);
    const double window_s = static_cast<double>(count) / j.rate;
    mon_origin origin = j.origin;
    origin.start_ms = window_start_ms(j);
    origin.offset_s += static_cast<double>(j.window) / j.rate;
    const int64_t end_ms = origin.start_ms + std::llround(window_s * 1000);
    return mon_fall_write(mon_fall_path_live(s.waterfall_dir, end_ms, j.protocols),
                          {j.samples.data() + j.window, nullptr, count, j.rate}, s, j.protocols,
                          origin,
                          mon_fall_window_spots(o.recent, origin, window_s, j.protocols)) == 0;
}

void decoder_loop(job_queue *q, const mon_settings *s, mon_outputs *o) {
    mon_average_state averaged_state;
    for (;;) {
        job j;
        {
            std::unique_lock<std::mutex> g(q->lock);
            q->changed.wait(g, [&] { return !q->jobs.empty() || q->closed; });
            if (q->jobs.empty() || (mon_stop && q->closed)) return;
            j = std::move(q->jobs.front());
            q->jobs.pop_front();
            q->changed.notify_all();
        }
        std::vector<mon_spot> spots;
        const int count = static_cast<int>(j.samples.size());
        const int window = static_cast<int>(j.window);
        if (mon_decode({j.samples.data() + window, nullptr, count - window, j.rate}, s->modes,
                       j.protocols, j.end_min, j.end_max, &spots) != 0)
            continue; // a window too short for a mode: nothing in it
        const double window_s = static_cast<double>(window) / j.rate;
        for (mon_spot &sp : spots) sp.dt_s += window_s;
        if (s->average > 1) {
            // Only the cycle of the frames this window reports is tried.
            std::vector<mon_spot> averaged;
            mon_average_block({j.samples.data(), nullptr, count, j.rate}, s->modes, j.protocols,
                              s->average, window_s + j.end_min, j.origin.offset_s, spots,
                              &averaged_state, &averaged);
            spots.insert(spots.end(), averaged.begin(), averaged.end());
        }
        mon_place(*s, j.origin, &spots);
        if (mon_emit(o, spots) < 0) {
            std::lock_guard<std::mutex> g(q->lock);
            q->failed = true;
            mon_stop = 1;
            q->changed.notify_all();
            return;
        }
        if (!s->waterfall_dir.empty() && !write_waterfall(*s, j, *o)) o->waterfall_failed = true;
    }
}

} // namespace

double mon_ook_window(const mon_modes &m) {
    double frame = 0;
    if (m.protocols & QL_PROTO_OPERA)
        frame = std::max(frame, mon_frame_seconds(QL_PROTO_OPERA, m.opera_mode));
    if (m.protocols & (QL_PROTO_QUILL_S | QL_PROTO_QUILL_L))
        frame = std::max(frame, mon_frame_seconds(QL_PROTO_QUILL_L, 0.5));
    return std::max(60.0, OOK_PERIOD_S * std::ceil((frame + OOK_PERIOD_S) / OOK_PERIOD_S));
}

int mon_run_live(FILE *in, int rate, mon_format format, const mon_settings &s, mon_outputs *o) {
    sample_reader r{in, {format, rate, 1, format == MON_F32LE ? 32 : 16, format == MON_F32LE}, {}};
    if (format == MON_WAV && read_wav_header(in, &r.f) != 0) {
        std::fprintf(stderr,
                     "qlmon: standard input: not a 16-bit PCM or 32-bit float WAV stream\n");
        return -1;
    }
    const int fs = r.f.rate;
    std::vector<lane> lanes;
    if (s.modes.protocols & OOK_BITS)
        lanes.push_back({s.modes.protocols & OOK_BITS, OOK_PERIOD_S, mon_ook_window(s.modes), 0, 0,
                         history_of(OOK_BITS, s)});
    if (s.modes.protocols & QL_PROTO_PI4)
        lanes.push_back(
            {QL_PROTO_PI4, PI4_PERIOD_S, PI4_WINDOW_S, 0, 0, history_of(QL_PROTO_PI4, s)});
    double keep_s = 0;
    for (const lane &l : lanes) keep_s = std::max(keep_s, l.window_s + l.history_s);
    const size_t keep = static_cast<size_t>(keep_s * fs);

    job_queue q;
    std::thread decoder(decoder_loop, &q, &s, o);
    std::vector<double> buf; // samples from index base on
    int64_t base = 0, total = 0;
    int64_t start_ms = 0;
    const auto wall0 = std::chrono::steady_clock::now();

    // Queues the window ending at sample index `end` for lane l; frames ending after the
    // previous decode point are reported.
    auto queue_window = [&](lane &l, int64_t end) {
        const int64_t first = std::max(base, end - static_cast<int64_t>(l.window_s * fs));
        const int64_t from =
            std::max(base, first - static_cast<int64_t>(l.history_s * fs)); // earlier cycles
        job j;
        j.protocols = l.protocols;
        j.samples.assign(buf.begin() + (from - base), buf.begin() + (end - base));
        j.window = static_cast<size_t>(first - from);
        j.rate = fs;
        j.origin.source = "stdin";
        j.origin.time_known = true;
        j.origin.start_ms = start_ms + from * 1000 / fs;
        j.origin.offset_s = static_cast<double>(from) / fs;
        j.end_min = static_cast<double>(l.last_index - first) / fs;
        j.end_max = static_cast<double>(end - first) / fs;
        l.last_index = end;
        std::unique_lock<std::mutex> g(q.lock);
        while (q.jobs.size() >= QUEUE_MAX && !mon_stop) {
            const double stream_s = static_cast<double>(total) / fs;
            const double wall_s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            // A source ahead of the wall clock is no live receiver: it can wait.
            if (stream_s > wall_s + AHEAD_OF_REAL_TIME_S) {
                q.changed.wait_for(g, std::chrono::milliseconds(100));
                continue;
            }
            std::fprintf(stderr,
                         "qlmon: decoding falls behind real time: the window at %s is dropped\n",
                         hms(window_start_ms(q.jobs.front())).c_str());
            q.jobs.pop_front();
        }
        q.jobs.push_back(std::move(j));
        q.changed.notify_all();
    };

    bool started = false;
    while (!mon_stop) {
        const size_t got = read_frames(&r, static_cast<size_t>(fs) / 10 + 1, &buf);
        if (got == 0) break;
        if (!started) {
            started = true;
            start_ms = s.start_known ? s.start_ms
                                     : std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
            for (lane &l : lanes) l.next_ms = first_point(start_ms, l.period_s);
        }
        total += static_cast<int64_t>(got);
        for (lane &l : lanes) {
            for (;;) {
                const int64_t at = (l.next_ms - start_ms) * fs / 1000;
                if (at > total) break;
                queue_window(l, at);
                l.next_ms += std::llround(l.period_s * 1000);
            }
        }
        if (buf.size() > 2 * keep + static_cast<size_t>(fs)) {
            const size_t drop = buf.size() - keep;
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(drop));
            base += static_cast<int64_t>(drop);
        }
    }
    const bool read_error = std::ferror(in) && !mon_stop;
    // End of stream: the frames that ended since each lane's last decode point.
    if (!mon_stop && started)
        for (lane &l : lanes)
            if (l.last_index < total) queue_window(l, total);
    {
        std::lock_guard<std::mutex> g(q.lock);
        q.closed = true;
        q.changed.notify_all();
    }
    decoder.join();
    if (read_error) std::fprintf(stderr, "qlmon: read error on standard input\n");
    return q.failed || read_error ? -1 : 0;
}

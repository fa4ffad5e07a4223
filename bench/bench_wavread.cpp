// Benchmark of wav_read: a 10-minute 48 kHz stereo 16-bit recording written by the generator's
// writer, read with its pages dropped and cached, beside a plain read of its bytes; prints MB/s
// and the peak memory the read added beyond the output array.
#include "core/wavread.h"
#include "tools/qlmod.h"
#include "tools/wavwrite.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static long max_rss_kb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Written in a child process so that the signal array does not count in this process's peak.
static int write_file(const std::string &path, int rate, int frames) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::vector<double> x((size_t)frames, 0.0);
        qlmod_noise(x.data(), nullptr, frames, 0.1, 1);
        qlwav_format fmt = {rate, 16, 2, 0, 0};
        _exit(qlwav_write(path.c_str(), &fmt, x.data(), nullptr, frames) == 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return 0;
}

static void drop_pages(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// Seconds to read the file's bytes with no conversion: the speed of the disk (or cache).
static double timed_copy(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return -1.0;
    std::vector<char> buf(1 << 20);
    auto t0 = std::chrono::steady_clock::now();
    while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fclose(f);
    return s;
}

// One timed read: seconds, and the frames read; -1 on failure.
static double timed_read(const std::string &path, int *frames) {
    wav_audio a;
    auto t0 = std::chrono::steady_clock::now();
    if (wav_read(path.c_str(), &a) != 0) return -1.0;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *frames = a.count;
    wav_free(&a);
    return s;
}

int main() {
    const int rate = 48000, frames = rate * 600;
    char dir[] = "/tmp/bench_wavread.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string path = std::string(dir) + "/ten-minutes.wav";
    if (write_file(path, rate, frames) != 0) {
        std::fprintf(stderr, "bench_wavread: cannot write '%s'\n", path.c_str());
        return 1;
    }
    struct stat st;
    stat(path.c_str(), &st);
    double mbytes = (double)st.st_size / 1e6;
    std::printf("wav_read: %s, %.1f MB (600 s, 48000 Hz, 2 channels, 16-bit)\n", path.c_str(),
                mbytes);
    drop_pages(path);
    double raw = timed_copy(path);
    drop_pages(path);
    long base_kb = max_rss_kb();
    int count = 0;
    double cold = timed_read(path, &count);
    long peak_kb = max_rss_kb();
    double warm = cold < 0 ? -1.0 : timed_read(path, &count);
    int rc = warm < 0 ? 1 : 0;
    if (rc == 0) {
        // The second read reuses memory the first one released: the peak is the first read's.
        double out_mb = (double)count * sizeof(double) / 1e6;
        double added = (peak_kb - base_kb) * 1024.0 / 1e6;
        std::printf("plain read of the bytes, uncached: %.3f s, %.1f MB/s\n", raw, mbytes / raw);
        std::printf("wav_read uncached: %.3f s, %.1f MB/s\n", cold, mbytes / cold);
        std::printf("wav_read cached:   %.3f s, %.1f MB/s\n", warm, mbytes / warm);
        std::printf("peak memory added by the read: %.1f MB (output array %.1f MB, rest %.1f MB)\n",
                    added, out_mb, added - out_mb);
    }
    unlink(path.c_str());
    rmdir(dir);
    return rc;
}

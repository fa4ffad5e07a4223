// Cost of the decoder handle: a 60 s block through qldec_decode against the command-line
// program on the same recording and against the pipeline call alone, and the throughput of
// handles in four threads against one. Built once per program (ondad, quilld).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/wavread.h"
#include "pipeline/qldec.h"
#include "pipeline/qlpipe.h"
#include "tools/qlmod.h"
#include "tools/wavwrite.h"

#if defined(QL_BUILD_OPERA)
#include "opera/qlcenc.h"
static const char PROGRAM[] = "ondad";
// Given both to the handle and to the direct pipeline call, so that the two times compare the same
// search.
static const int32_t PROTOCOLS = 1;
#else
#include "quill/quill.h"
static const char PROGRAM[] = "quilld";
static const int32_t PROTOCOLS = 6;
#endif

extern char **environ;

constexpr int RATE = 12000;
constexpr int SECONDS = 60;
// Odd, so that the sorted times have a middle one: index 2 of 5.
constexpr int RUNS = 5;

// Median wall time of RUNS calls, s.
static double median_s(const std::function<void()> &step) {
    std::vector<double> t;
    for (int k = 0; k < RUNS; k++) {
        auto t0 = std::chrono::steady_clock::now();
        step();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return t[RUNS / 2];
}

// 60 s of noise with one frame (OPERA, or the short QUILL frame) at -20 dB, written as 16-bit PCM.
static int write_recording(const char *path, const char *call, double freq_hz, uint64_t seed) {
    const int count = SECONDS * RATE;
    std::vector<double> x(count, 0.0);
    qlmod_noise(x.data(), nullptr, count, 0.05, seed);
    unsigned char chips[239];
#if defined(QL_BUILD_OPERA)
    if (qlc_encode(call, chips, nullptr) != 0) return -1;
#else
    if (ql_encode(0, call, nullptr, chips) != 0) return -1;
#endif
    // The frame starts at 7 s and lasts 239 * 0.128 = 30.6 s, so it ends near 37.6 s, well inside
    // the block. Keying a carrier on for half of the time lowers its mean power by 3 dB, which
    // takes the -17 here to -20.
    const qlmod_carrier c = {7.0, freq_hz, 0.0, qlmod_amplitude_for_snr(-17.0, 0.05, RATE, 0), 0.0};
    qlmod_ook(x.data(), nullptr, count, RATE, &c, chips, 239, 0.128);
    const qlwav_format fmt = {RATE, 16, 1, 0, 0};
    return qlwav_write(path, &fmt, x.data(), nullptr, count);
}

// The decoder program is expected in the directory of this benchmark, whatever the working
// directory is. Falls back to "." if the link cannot be read.
static std::string bin_dir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink does not terminate the string, so its length has to be passed on.
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

// Output goes to /dev/null so that the terminal does not add to the time. Waiting for the child
// makes the measured time cover the whole process. The status stays -1 if the program could not be
// started.
static int run_program(const std::string &program, const char *wav) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {program.c_str(), "-T", "000000", wav, nullptr};
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char **>(argv), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    return status;
}

// An empty vector means that the file could not be read; main stops on it. The samples are
// narrowed to float, the type qldec_decode takes.
static std::vector<float> read_block(const char *path) {
    wav_audio a{};
    if (wav_read(path, &a) != 0) return {};
    std::vector<float> x(a.samples, a.samples + a.count);
    wav_free(&a);
    return x;
}

static int decode_block(qldec_handle *h, const std::vector<float> &x) {
    qldec_settings s;
    qldec_settings_default(&s);
    qldec_result rows[16];
    return qldec_decode(h, x.data(), static_cast<int>(x.size()), RATE, &s, rows, 16);
}

int main() {
    const char *calls[4] = {"DL1ABC", "K1XYZ", "G4ABC", "PA3XYZ"};
    std::vector<std::string> paths;
    std::vector<std::vector<float>> blocks;
    for (int k = 0; k < 4; k++) {
        // mkstemp writes the name into this array, so it must be writable and start from a fresh
        // template in each round. The descriptor is closed at once because the recording is
        // written by path.
        char path[] = "/tmp/bench_host_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return 1;
        close(fd);
        paths.push_back(path);
        // Four different blocks: carriers at 1480, 1500, 1520 and 1540 Hz, noise seeds 7 to 10.
        if (write_recording(path, calls[k], 1480.0 + 20 * k, 7 + k) != 0) return 1;
        blocks.push_back(read_block(path));
        if (blocks.back().empty()) return 1;
    }
    double load[3] = {};
    if (getloadavg(load, 3) < 1) load[0] = -1;
    std::printf("%s build, %u cores, load average %.1f; %d s blocks at %d Hz, median of %d\n",
                PROGRAM, std::thread::hardware_concurrency(), load[0], SECONDS, RATE, RUNS);

    const std::string program = bin_dir() + "/" + PROGRAM;
    // Includes starting the process and reading the file, which the two timings below leave out.
    const double t_prog = median_s([&] { run_program(program, paths[0].c_str()); });
    // Created outside the timing and used again for all runs, so its set-up cost is not in
    // t_handle.
    qldec_handle *h = qldec_create(PROTOCOLS);
    if (!h) return 1;
    int found = 0;
    const double t_handle = median_s([&] { found = decode_block(h, blocks[0]); });
    // The pipeline takes doubles; converting here keeps the copy out of its time.
    std::vector<double> x(blocks[0].begin(), blocks[0].end());
    ql_params p;
    ql_params_default(&p);
    p.protocols = PROTOCOLS;
    ql_spot spots[64];
    const double t_pipe = median_s(
        [&] { ql_decode_real(x.data(), static_cast<int>(x.size()), RATE, &p, spots, 64); });
    std::printf("%-44s %8.3f s\n", (std::string(PROGRAM) + " on the recording").c_str(), t_prog);
    std::printf("%-44s %8.3f s  (%d frame%s)\n", "qldec_decode of the block", t_handle, found,
                found == 1 ? "" : "s");
    std::printf("%-44s %8.3f s\n", "ql_decode_real of the block", t_pipe);
    std::printf("handle over the program: %+.1f %% (goal at most +5 %%); over the pipeline: "
                "%+.1f %%\n",
                100.0 * (t_handle / t_prog - 1.0), 100.0 * (t_handle / t_pipe - 1.0));

    // The same four blocks as in the threaded run, one after the other, so the two times can be
    // divided directly.
    const double t_one = median_s([&] {
        for (const std::vector<float> &b : blocks) decode_block(h, b);
    });
    qldec_destroy(h);
    double cpu_s[4] = {};
    // Thread start, handle creation and destruction are part of this time, whereas the
    // single-thread run uses a ready handle.
    const double t_four = median_s([&] {
        std::vector<std::thread> threads;
        for (int k = 0; k < 4; k++)
            threads.emplace_back([&, k] {
                qldec_handle *own = qldec_create(PROTOCOLS);
                if (own) decode_block(own, blocks[k]);
                qldec_destroy(own);
                timespec ts;
                // The thread is new, so its clock gives the cost of this block and handle alone.
                // Each thread writes its own element, and each run overwrites the last.
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
                cpu_s[k] = ts.tv_sec + 1e-9 * ts.tv_nsec;
            });
        for (std::thread &t : threads) t.join();
    });
    std::printf("%-44s %8.3f s\n", "4 blocks, one handle in one thread", t_one);
    std::printf("%-44s %8.3f s\n", "4 blocks, four handles in four threads", t_four);
    std::printf("%-44s %8.3f s\n", "processor time per thread (last run, mean)",
                (cpu_s[0] + cpu_s[1] + cpu_s[2] + cpu_s[3]) / 4);
    // Equal work makes the ratio of times the ratio of throughputs: 8 s against 2 s would be 4 x.
    std::printf("four threads: %.2f x the throughput of one (goal at least 3 x on free cores)\n",
                t_one / t_four);
    for (const std::string &path : paths) unlink(path.c_str());
    return 0;
}

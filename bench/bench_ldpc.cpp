// Times one LDPC decode that propagation cannot finish (50 iterations, then the order-2
// ordered-statistics search) for both QUILL codes; the goal is under 2 ms for the long code.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "quill/ldpc.h"
#include "quill/qltables.h"

// Both LDPC codes are fed the same kind of input, vectors of pure noise drawn before the clock
// starts, so the timed loop holds little but ldpc_decode calls. main loads both codes first, then
// times the short and the long one, and only the long code's mean is held against the goal. The
// generator restarts from seed 7 on every call, which keeps runs comparable.
static double time_decode(const ldpc_code &code, int reps) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<std::vector<float>> llrs(reps, std::vector<float>(code.n));
    for (auto &llr : llrs)
        for (auto &x : llr) x = 1.5f * noise(rng);
    std::vector<unsigned char> bits(code.n), info(code.k);
    double cost = 0, margin = 0;
    int method = 0, osd_runs = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto &llr : llrs) {
        ldpc_decode(&code, llr.data(), 50, 2, 0, bits.data(), info.data(), &cost, &margin, &method);
        // Shows whether the mean really covers the slow path: decodes that end with another method
        // pull it down.
        osd_runs += method == 2;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  n=%d k=%d: %.3f ms per decode (%d of %d fell through to OSD)\n", code.n, code.k,
                1e3 * s / reps, osd_runs, reps);
    return 1e3 * s / reps;
}

int main() {
    static ldpc_code short_code, long_code;
    if (ldpc_load(&short_code, QLS_N, QLS_K, QLS_CHECK_DEG, QLS_CHECK_VAR, QLS_G, QLS_PIVOT) != 0 ||
        ldpc_load(&long_code, QLL_N, QLL_K, QLL_CHECK_DEG, QLL_CHECK_VAR, QLL_G, QLL_PIVOT) != 0) {
        std::fprintf(stderr, "bench_ldpc: invalid LDPC tables\n");
        return 1;
    }
    std::printf("bench_ldpc: propagation (50 iterations) + order-2 OSD on noise\n");
    time_decode(short_code, 400);
    const double ms = time_decode(long_code, 400);
    std::printf("  long code goal: < 2 ms per decode: %s\n", ms < 2.0 ? "met" : "NOT met");
    // A missed goal changes only the printed text, not the exit status.
    return 0;
}

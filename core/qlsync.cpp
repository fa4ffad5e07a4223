// On-off-keying measuring instrument: one-chip-window power map, candidate search,
// chip energies with fine synchronisation in time, frequency and drift, and SNR.
// Both on-off-keyed decoders take every measurement of a frame through this unit.
#include "core/qlsync.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "core/qlchipnoise.h"
#include "core/qlconst.h"
#include "core/qllanes.h"
#include "core/qlparallel.h"
#include "core/qlselect.h"

int cmp_float(float a, float b) {
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return (int)na - (int)nb;
    return (a > b) - (a < b);
}

// The order of cmp_float as a function object, so that the sorts inline it.
static const auto float_less = [](float a, float b) {
    return a < b || (!std::isnan(a) && std::isnan(b));
};

template <class Less> static float median_in(float *v, int count, Less less) {
    const size_t k = (size_t)count / 2;
    std::nth_element(v, v + k, v + count, less);
    const float hi = v[k];
    if (count & 1) return hi;
    const float lo = *std::max_element(v, v + k, less);
    return (lo + hi) * 0.5f;
}

float median_of(const float *values, int count, float *scratch) {
    if (count <= 0) return 0.0f;
    bool nan = false;
    for (int i = 0; i < count; i++) {
        scratch[i] = values[i];
        nan |= std::isnan(values[i]);
    }
    if (nan) return median_in(scratch, count, float_less);
    if (count <= QL_COUNTED_MAX_FLOAT) {
        float lo, hi;
        ql_counted_ranks(values, count, count / 2, &lo, &hi);
        return count & 1 ? hi : (lo + hi) * 0.5f;
    }
    // Without NaN float_less answers as the plain order does, so the selection takes the same
    // steps with one test per comparison.
    return median_in(scratch, count, std::less<>());
}

// Integer nearest to v (halves away from zero) after clamping v to [lo, hi]; NaN gives nan_to.
static long long round_clamped(double v, double lo, double hi, long long nan_to) {
    if (std::isnan(v)) return nan_to;
    return (long long)std::round(std::min(std::max(v, lo), hi));
}

// Powers of the bins -(w+u) .. w+u of one window (the transform X of n points), summed over
// 2u+1 fine bins into the map's row in spread mode.
static void power_row(const ql_chipmap *map, const fftw_complex *X, float *sc, float *row) {
    const int n = map->fft_len, u = map->spread_bins, half = map->half_bins + u, nb = map->nbins;
    for (int k = 0; k < half; k++) {
        const double *c = X[n - half + k];
        sc[k] = (float)(c[0] * c[0] + c[1] * c[1]);
    }
    for (int k = 0; k <= half; k++) {
        const double *c = X[k];
        sc[half + k] = (float)(c[0] * c[0] + c[1] * c[1]);
    }
    if (u == 0) {
        std::memcpy(row, sc, sizeof(float) * (size_t)nb);
        return;
    }
    double sum = 0.0;
    for (int k = 0; k <= 2 * u; k++) sum += sc[k];
    for (int j = 0; j < nb; j++) {
        row[j] = (float)sum;
        if (j + 1 < nb) sum += (double)(sc[j + 2 * u + 1] - sc[j]);
    }
}

// One window per position of lo .. hi - 1, the positions split over the threads: one plan,
// executed on each range's own arrays.
static int fill_power(const ql_baseband *bb, ql_chipmap *map, long long lo, long long hi) {
    const int L = map->chip_len, n = map->fft_len;
    const size_t width = 2 * (size_t)(map->half_bins + map->spread_bins) + 1;
    ql_fft_array<fftw_complex> in = ql_fft_alloc<fftw_complex>((size_t)n),
                               out = ql_fft_alloc<fftw_complex>((size_t)n);
    if (!in || !out) return -1;
    ql_plan_guard pg(ql_plan_dft_1d(n, in.get(), out.get(), FFTW_FORWARD));
    if (!pg.plan) return -1;
    std::atomic<bool> failed{false};
    ql_parallel_ranges(hi - lo, 256, ql_threads(), [&](long long a, long long b) {
        ql_fft_array<fftw_complex> x = ql_fft_alloc<fftw_complex>((size_t)n),
                                   X = ql_fft_alloc<fftw_complex>((size_t)n);
        ql_array<float> scratch = ql_alloc<float>(width);
        if (!x || !X || !scratch) {
            failed = true;
            return;
        }
        std::memset(x.get(), 0, sizeof(fftw_complex) * (size_t)n);
        for (size_t t = (size_t)(lo + a); t < (size_t)(lo + b); t++) {
            std::memcpy(x.get(), bb->samples + t * (size_t)map->hop,
                        sizeof(fftw_complex) * (size_t)L);
            fftw_execute_dft(pg.plan, x.get(), X.get());
            power_row(map, X.get(), scratch.get(), map->power + t * (size_t)map->nbins);
        }
    });
    return failed ? -1 : 0;
}

// Calls fn(b, scratch, keys) for every bin b < nb, the bins split over the threads, each range of
// bins with its own scratch of `room` floats and 2 * room keys; -1 when memory runs out.
static int for_each_bin(size_t nb, size_t room,
                        const std::function<void(size_t, float *, uint32_t *)> &fn) {
    std::atomic<bool> failed{false};
    ql_parallel_ranges((long long)nb, 8, ql_threads(), [&](long long lo, long long hi) {
        ql_array<float> scratch = ql_alloc<float>(room);
        ql_array<uint32_t> keys = ql_alloc<uint32_t>(2 * room);
        if (!scratch || !keys) {
            failed = true;
            return;
        }
        for (size_t b = (size_t)lo; b < (size_t)hi; b++) fn(b, scratch.get(), keys.get());
    });
    return failed ? -1 : 0;
}

// Sampled cells per thread below which their loops stay on one thread.
static constexpr long long SAMPLES_MIN = 1 << 14;

// Calls fn(row) for the rows lo .. hi - 1 of the map (every row by default), the rows split
// over the threads.
static void for_each_row(ql_chipmap *map, const std::function<void(float *)> &fn, long long lo = 0,
                         long long hi = -1) {
    const size_t nb = (size_t)map->nbins;
    if (hi < 0) hi = map->positions;
    ql_parallel_ranges(hi - lo, 256, ql_threads(), [&](long long a, long long b) {
        for (long long t = lo + a; t < lo + b; t++) fn(map->power + (size_t)t * nb);
    });
}

// Robust noise floor per bin from at most 4000 evenly spread rows, smoothed over +-o bins,
// then every cell is divided by its bin's floor.
// The rows' median (the k-th smallest for k = rows / 2) and low decile (k = rows / 10) of each
// bin before normalising go to upper[b] and decile[b]: dividing a bin by its positive floor
// keeps the order of its cells, so they give the normalised bin's too.
static int normalise(ql_chipmap *map, int o, float *upper, float *decile) {
    const size_t B = (size_t)map->positions, nb = (size_t)map->nbins;
    const size_t S = std::min(B, (size_t)4000);
    ql_array<float> cols = ql_alloc<float>(S * nb);
    ql_array<float> scratch = ql_alloc<float>(std::max(S, 2 * (size_t)o + 1));
    ql_array<float> raw = ql_alloc<float>(nb);
    if (!cols || !scratch || !raw) return -1;
    ql_parallel_ranges((long long)S, 256, ql_threads(), [&](long long lo, long long hi) {
        for (size_t j = (size_t)lo; j < (size_t)hi; j++) {
            size_t r = S == 1 ? 0 : (size_t)((uint64_t)j * (B - 1) / (S - 1));
            const float *row = map->power + r * nb;
            for (size_t b = 0; b < nb; b++) cols[b * S + j] = row[b];
        }
    });
    const size_t k50 = S / 2, k10 = (size_t)(0.1 * (double)S);
    if (for_each_bin(nb, S, [&](size_t b, float *sc, uint32_t *keys) {
            ql_sort_values(&cols[b * S], S, sc, keys);
            const float median = S & 1 ? sc[k50] : (sc[k50 - 1] + sc[k50]) * 0.5f; // as median_of
            raw[b] = median / QL_LN2_F;
            upper[b] = sc[k50];
            decile[b] = sc[k10];
        }) != 0)
        return -1;
    for (size_t b = 0; b < nb; b++) {
        size_t lo = b >= (size_t)o ? b - (size_t)o : 0, hi = std::min(b + (size_t)o, nb - 1);
        float v = median_of(&raw[lo], (int)(hi - lo + 1), scratch.get());
        map->noise[b] = v > 0.0f ? v : 1e-30f;
    }
    const float *noise = map->noise;
    for_each_row(map, [&](float *row) {
        for (size_t b = 0; b < nb; b++) row[b] = row[b] / noise[b];
    });
    return 0;
}

// A steady carrier in the band raises every cell of its bins, its power swings with the noise
// beside it by the square root of its power, and the skirt of its one-chip window raises the
// bins around it, so the smoothed floor would leave it outscoring any keyed signal and weigh a
// frame beside it down. A steady level holds the low decile of its bin close to its median,
// while noise and keyed signals spread from the floor upwards: a keyed signal's OFF chips and
// the time outside its frame keep the decile low however strong it is. A bin whose decile over
// median stands STEADY_RATIO times above the band's median ratio holds a steady level; every
// bin within o of one then takes its own median as its floor, which holds the carrier and its
// skirt. Without a steady bin the map stays as it is.
static constexpr float STEADY_RATIO = 2.0f;

// upper, decile: the bins' median and low decile before normalise (see there).
static int refloor_steady_bins(ql_chipmap *map, int o, const float *upper, const float *decile) {
    const size_t B = (size_t)map->positions, nb = (size_t)map->nbins;
    ql_array<float> median = ql_alloc<float>(nb), ratio = ql_alloc<float>(nb),
                    scratch = ql_alloc<float>(nb);
    if (!median || !ratio || !scratch) return -1;
    for (size_t b = 0; b < nb; b++) {
        median[b] = upper[b] / map->noise[b];
        ratio[b] = median[b] > 0.0f ? decile[b] / map->noise[b] / median[b] : 0.0f;
    }
    const float typical = median_of(ratio.get(), (int)nb, scratch.get());
    std::vector<bool> near(nb, false);
    for (size_t b = 0; b < nb; b++) {
        if (!(ratio[b] > STEADY_RATIO * typical)) continue;
        const size_t lo = b >= (size_t)o ? b - (size_t)o : 0, hi = std::min(b + o, nb - 1);
        for (size_t k = lo; k <= hi; k++) near[k] = true;
    }
    for (size_t b = 0; b < nb; b++) {
        const float own = median[b] / QL_LN2_F;
        if (!near[b] || !(own > 0.0f)) continue;
        map->noise[b] *= own;
        for (size_t t = 0; t < B; t++) map->power[t * nb + b] /= own;
    }
    return 0;
}

// Spread-mode rescale. In clean-carrier mode a normalised cell is exponential with mean 1, so
// the difference of two cells one chip apart (independent windows) is Laplace-distributed with
// a median absolute value of ln 2. A spread cell sums 2u+1 correlated fine bins and varies less;
// r = ln 2 / (median |v(t+S,b) - v(t,b)|) over at most 200000 evenly spread cells gives pair
// differences and soft values the same spread in noise as in clean mode. The median keeps
// keyed carriers, which occupy few bins, from moving the figure.
static int spread_rescale(const ql_chipmap *map, double *r) {
    *r = 1.0;
    const size_t B = (size_t)map->positions, nb = (size_t)map->nbins;
    const size_t S = (size_t)map->steps_per_chip;
    if (B <= S) return 0;
    const uint64_t W = (uint64_t)(B - S) * nb;
    const size_t K = (size_t)std::min<uint64_t>(W, 200000);
    ql_array<float> d = ql_alloc<float>(K);
    if (!d) return -1;
    ql_parallel_ranges((long long)K, SAMPLES_MIN, ql_threads(), [&](long long lo, long long hi) {
        for (size_t j = (size_t)lo; j < (size_t)hi; j++) {
            uint64_t idx = (uint64_t)j * W / K;
            const float *p = map->power + idx;
            d[j] = std::fabs(p[S * nb] - p[0]);
        }
    });
    double med = ql_median(d.get(), K);
    if (med > 0.0 && std::isfinite(med)) *r = (double)QL_LN2_F / med;
    return 0;
}

// Rows lo .. hi - 1 of a spread map brought to the spread in noise of a clean map, by the
// map's rescale.
static void rescale_spread(ql_chipmap *map, long long lo, long long hi) {
    const float rf = (float)map->noise_rescale;
    const size_t nb = (size_t)map->nbins;
    for_each_row(
        map,
        [&](float *row) {
            for (size_t b = 0; b < nb; b++) row[b] = (row[b] - 1.0f) * rf + 1.0f;
        },
        lo, hi);
}

int ql_spectrogram(const ql_baseband *bb, double chip_s, double tol_hz, double width_hz,
                   ql_chipmap *out) {
    if (!out) return -1;
    *out = ql_chipmap{};
    if (!bb || !bb->samples || std::isnan(tol_hz)) return -1;
    const double lr = bb->rate * chip_s;
    if (!(lr > 3.0 && lr < 1e9)) return -1;
    const int L = (int)std::lround(lr);
    if (L < 4 || std::fabs(lr - L) > 1e-6 || bb->count < L) return -1;

    ql_chipmap m{};
    m.chip_s = chip_s;
    m.rate = bb->rate;
    m.chip_len = L;
    m.hop = L % 16 == 0 ? L / 16 : 1;
    m.steps_per_chip = L % 16 == 0 ? 16 : L;
    const int mult = L > 512 ? 2 : 4, o = L > 512 ? 16 : 32;
    const int n = mult * L;
    m.fft_len = n;
    m.bin_hz = bb->rate / n;
    int u = 0;
    if (width_hz > 0.0) u = std::max(mult, (int)round_clamped(0.5 * width_hz / m.bin_hz, 0, n, 0));
    m.spread_bins = u;
    m.pairs = 119;
    m.frame_chips = 239;
    m.ops = nullptr;
    m.noise_rescale = 1.0;
    m.spread_gain = 1.0;

    // Map bins: the search band, 2/T of chip main lobe and o bins of noise margin, capped at n.
    const double vd = std::ceil((2.0 / chip_s + tol_hz) / m.bin_hz);
    const long long v = (long long)std::min(std::max(vd, -(double)n), (double)n);
    long long w = 2 * (o + u + v) < n ? o + v : (n - 1) / 2 - u;
    if (w <= 0) return -1;
    m.half_bins = (int)w;
    m.nbins = (int)(2 * w + 1);
    m.positions = (bb->count - L) / m.hop + 1;

    const size_t cells = (size_t)m.positions * (size_t)m.nbins;
    m.power = static_cast<float *>(std::malloc(cells * sizeof(float)));
    m.noise = static_cast<float *>(std::malloc((size_t)m.nbins * sizeof(float)));
    ql_array<float> upper = ql_alloc<float>((size_t)m.nbins),
                    decile = ql_alloc<float>((size_t)m.nbins);
    if (!m.power || !m.noise || !upper || !decile || fill_power(bb, &m, 0, m.positions) != 0 ||
        normalise(&m, o, upper.get(), decile.get()) != 0 ||
        refloor_steady_bins(&m, o, upper.get(), decile.get()) != 0 || ql_flatten_bursts(&m) != 0) {
        ql_spectrogram_free(&m);
        return -1;
    }
    if (u > 0) {
        double r;
        if (spread_rescale(&m, &r) != 0) {
            ql_spectrogram_free(&m);
            return -1;
        }
        m.noise_rescale = r;
        m.spread_gain = (double)(2 * u + 1) / mult;
        rescale_spread(&m, 0, m.positions);
    }
    *out = m;
    return 0;
}

int ql_spectrogram_redo(const ql_baseband *bb, ql_chipmap *map, long long first, long long last) {
    if (!bb || !bb->samples || !map || !map->power || bb->rate != map->rate ||
        bb->count < map->chip_len || (bb->count - map->chip_len) / map->hop + 1 != map->positions)
        return -1;
    // Position t's window holds the samples t * hop .. t * hop + L - 1.
    const long long L = map->chip_len, hop = map->hop;
    const long long from = first - L + 1 <= 0 ? 0 : (first - L + 1 + hop - 1) / hop;
    const long long to = last <= 0 ? 0 : std::min<long long>(map->positions, (last - 1) / hop + 1);
    if (from >= to) return 0;
    if (fill_power(bb, map, from, to) != 0) return -1;
    const float *noise = map->noise;
    const size_t nb = (size_t)map->nbins;
    for_each_row(
        map,
        [&](float *row) {
            for (size_t b = 0; b < nb; b++) row[b] = row[b] / noise[b];
        },
        from, to);
    if (map->spread_bins > 0) rescale_spread(map, from, to);
    ql_burst_rows_unflattened(map, from, to);
    return 0;
}

void ql_spectrogram_free(ql_chipmap *map) {
    if (!map) return;
    std::free(map->power);
    std::free(map->noise);
    std::free(map->burst_level);
    *map = ql_chipmap{};
}

void ql_spec_frame(ql_chipmap *map, int pairs, const ql_code_ops *ops) {
    if (!map) return;
    map->pairs = std::min(pairs, (int)QL_MAX_PAIRS);
    map->frame_chips = 2 * map->pairs + 1;
    map->ops = ops;
}

int cmp_cand_desc(const ql_candidate &a, const ql_candidate &b) {
    bool na = std::isnan(a.score), nb = std::isnan(b.score);
    if (na || nb) return (int)na - (int)nb;
    return (a.score < b.score) - (a.score > b.score);
}

// Rows of the score map and of the pair differences are padded to a multiple of VEC floats so
// that the loops over bins run in fixed-size chunks the compiler turns into vector code.
enum { VEC = QL_TILE_VEC };

// Generic pair metric for the starts Q + r, r_lo <= r < r_hi: score(t) = sum over pairs i of
// |power(t+(2i+2)S) - power(t+(2i+1)S)|, from the pair differences of every position taken once
// (adiff row k is the difference of positions Q+S+k+S and Q+S+k, a pair leaving the map a row of
// zeros, which leaves every sum as it was), so that pair i of start r is row r + 2iS. Each cell
// adds its pairs in order from 0. SCORE_GROUP consecutive starts, whose rows lie next to each
// other, run side by side over NV lanes of bins so that their sums stay in registers; the starts
// go through the map one column of bins at a time, so that the rows a start shares with the
// starts 2S after it are still in the cache. adiff holds SCORE_GROUP - 1 rows beyond the last one
// a start reads.
constexpr size_t SCORE_GROUP = 4;

template <size_t NV>
__attribute__((always_inline)) static inline void
score_column(size_t P, size_t pair_step, size_t r_lo, size_t r_hi, size_t Xp, size_t x0,
             const float *adiff, float *score) {
    constexpr size_t GROUP = SCORE_GROUP, W = sizeof(ql_lanes8) / sizeof(float);
    for (size_t r0 = r_lo; r0 < r_hi; r0 += GROUP) {
        ql_lanes8 acc[GROUP][NV] = {};
        const float *a = adiff + r0 * Xp + x0;
        for (size_t i = 0; i < P; i++, a += pair_step) {
#pragma GCC unroll 4
            for (size_t g = 0; g < GROUP; g++)
#pragma GCC unroll 2
                for (size_t v = 0; v < NV; v++) {
                    ql_lanes8 d; // by memcpy: the lanes are passed to no function
                    std::memcpy(&d, a + g * Xp + v * W, sizeof d);
                    acc[g][v] += d;
                }
        }
        for (size_t g = 0; g < std::min(GROUP, r_hi - r0); g++)
            std::memcpy(score + (r0 + g) * Xp + x0, acc[g], sizeof acc[g]);
    }
}

QL_WIDE_CLONES static void generic_scores(size_t P, size_t S, size_t r_lo, size_t r_hi, size_t Xp,
                                          const float *adiff, float *score) {
    constexpr size_t W = sizeof(ql_lanes8) / sizeof(float);
    static_assert(VEC % W == 0, "rows of whole lanes");
    const size_t pair_step = 2 * S * Xp;
    size_t x0 = 0;
    for (; x0 + 2 * W <= Xp; x0 += 2 * W)
        score_column<2>(P, pair_step, r_lo, r_hi, Xp, x0, adiff, score);
    if (x0 < Xp) score_column<1>(P, pair_step, r_lo, r_hi, Xp, x0, adiff, score);
}

// d[x] = |b[x] - a[x]| for x < n.
static void abs_diff_row(const float *a, const float *b, size_t n, float *d) {
    const ql_ilanes magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    size_t x = 0;
    for (; x + QL_LANES <= n; x += QL_LANES) {
        const ql_lanes v = ql_load(b + x) - ql_load(a + x);
        ql_store(d + x, (ql_lanes)((ql_ilanes)v & magnitude));
    }
    for (; x < n; x++) d[x] = std::fabs(b[x] - a[x]);
}

// A mode's block score takes the starts in tiles of TILE_STARTS starts by TILE_COLS bins: the
// pair rows of a tile are taken from the map once and shared by all its starts (the pairs of a
// start lie 2S rows apart), and a tile stays the same size whatever the recording.
constexpr size_t TILE_STARTS = 1024, TILE_COLS = 64;
static_assert(TILE_COLS % VEC == 0, "tiles of whole vectors");

// Rows k = 0 .. count-1 of a tile: the difference of positions t0+S+k+S and t0+S+k over the
// map bins b0+c0 .. b0+c0+w-1 (columns from X on, and pairs leaving the map, stay zero).
static void fill_pair_rows(const ql_chipmap *map, long long t0, size_t count, int b0, int c0, int w,
                           int X, float *diff) {
    const long long S = map->steps_per_chip, B = map->positions;
    const size_t nb = (size_t)map->nbins;
    const int used = std::min(w, X - c0);
    for (size_t k = 0; k < count; k++) {
        float *d = diff + k * (size_t)w;
        const long long q = t0 + S + (long long)k;
        int x = 0;
        if (q >= 0 && q + S <= B - 1) {
            const float *a = map->power + (size_t)q * nb + (size_t)(b0 + c0);
            const float *b = a + (size_t)S * nb;
            ql_diff_row(a, b, (size_t)used, d);
            x = used;
        }
        std::fill(d + x, d + w, 0.0f);
    }
}

// The rows r_lo .. r_hi-1 of the score map (starts Q + r) through the mode's block score.
static int score_by_tiles(const ql_chipmap *map, long long Q, size_t r_lo, size_t r_hi, int b0,
                          int X, size_t Xp, float *score) {
    const long long S = map->steps_per_chip;
    const size_t span = (size_t)(2 * std::max(map->pairs - 1, 0) * S);
    ql_array<float> diff = ql_alloc<float>((std::min(r_hi - r_lo, TILE_STARTS) + span) * TILE_COLS);
    if (!diff) return -1;
    for (size_t r0 = r_lo; r0 < r_hi; r0 += TILE_STARTS) {
        const size_t n = std::min(r_hi - r0, TILE_STARTS);
        for (size_t c0 = 0; c0 < Xp; c0 += TILE_COLS) {
            const int w = (int)std::min(Xp - c0, TILE_COLS);
            fill_pair_rows(map, Q + (long long)r0, n + span, b0, (int)c0, w, X, diff.get());
            const ql_pair_rows rows{diff.get(), (size_t)w, w, (int)S};
            if (map->ops->score_starts(&rows, n, score + r0 * Xp + c0, Xp) != 0) return -1;
        }
    }
    return 0;
}

// Score rows r_lo .. r_hi-1 (starts Q + r) through the mode's row scorer, from the pair
// differences of each start; -1 when memory runs out.
static int coded_scores(const ql_chipmap *map, long long Q, size_t r_lo, size_t r_hi, int b0, int X,
                        size_t Xp, float *score) {
    const long long S = map->steps_per_chip, B = map->positions, P = map->pairs;
    const int nb = map->nbins;
    ql_array<float> diffs = ql_alloc<float>((size_t)std::max(P, 1LL) * X);
    ql_array<float> s1 = ql_alloc<float>(X), s2 = ql_alloc<float>(X);
    if (!diffs || !s1 || !s2) return -1;
    for (size_t r = r_lo; r < r_hi; r++) {
        const long long t = Q + (long long)r;
        for (long long i = 0; i < P; i++) {
            float *d = diffs.get() + (size_t)i * X;
            const long long p1 = t + (2 * i + 1) * S, p2 = t + (2 * i + 2) * S;
            if (p1 < 0 || p2 > B - 1) {
                std::fill(d, d + X, 0.0f);
                continue;
            }
            const float *a = map->power + (size_t)p1 * nb + b0;
            const float *b = map->power + (size_t)p2 * nb + b0;
            for (int x = 0; x < X; x++) d[x] = b[x] - a[x];
        }
        map->ops->score_row(diffs.get(), X, score + r * Xp, s1.get(), s2.get());
    }
    return 0;
}

// The score map: every start row scored on its own, the rows split over the threads.
static int score_map(const ql_chipmap *map, long long Q, size_t U, int b0, int X, size_t Xp,
                     float *score) {
    const long long S = map->steps_per_chip, B = map->positions;
    const int nb = map->nbins;
    std::atomic<bool> failed{false};
    if (map->ops && map->ops->score_starts) {
        // Ranges of whole tiles, each tile's pair rows taken once.
        ql_parallel_ranges(
            (long long)U, (long long)TILE_STARTS, ql_threads(), [&](long long lo, long long hi) {
                if (score_by_tiles(map, Q, (size_t)lo, (size_t)hi, b0, X, Xp, score) != 0)
                    failed = true;
            });
    } else if (map->ops && map->ops->score_row) {
        ql_parallel_ranges((long long)U, 16, ql_threads(), [&](long long lo, long long hi) {
            if (coded_scores(map, Q, (size_t)lo, (size_t)hi, b0, X, Xp, score) != 0) failed = true;
        });
    } else if (B > S) {
        // The differences the starts read, positions Q + S .. Q + U - 1 + (2P - 1)S, with the
        // rows generic_scores reads past them.
        const long long P = map->pairs, a0 = Q + S;
        const size_t D = U + (size_t)(2 * std::max(P - 1, 0LL) * S) + SCORE_GROUP - 1;
        ql_array<float> adiff = ql_alloc<float>(D * Xp);
        if (!adiff) return -1;
        ql_parallel_ranges((long long)D, 256, ql_threads(), [&](long long lo, long long hi) {
            for (size_t k = (size_t)lo; k < (size_t)hi; k++) {
                const long long p = a0 + (long long)k;
                float *d = adiff.get() + k * Xp;
                size_t x = 0;
                if (p >= 0 && p + S <= B - 1) {
                    const float *a = map->power + (size_t)p * nb + b0;
                    abs_diff_row(a, a + (size_t)S * nb, (size_t)X, d);
                    x = (size_t)X;
                }
                std::fill(d + x, d + Xp, 0.0f);
            }
        });
        ql_parallel_ranges((long long)U, 32, ql_threads(), [&](long long lo, long long hi) {
            generic_scores((size_t)std::max(P, 0LL), (size_t)S, (size_t)lo, (size_t)hi, Xp,
                           adiff.get(), score);
        });
    }
    return failed ? -1 : 0;
}

// The score map of find_candidates: rows of starts, X bins each, rows Xp floats apart.
struct score_grid {
    const float *score;
    size_t rows;
    int X;
    size_t Xp;
};

// True when no neighbour of cell (r, x), in the rows and bins around it, scores above it.
static bool is_peak(const score_grid &g, size_t r, int x) {
    const float *row = g.score + r * g.Xp;
    const float c = row[x];
    for (int dr = -1; dr <= 1; dr++) {
        if ((dr < 0 && r == 0) || (dr > 0 && r + 1 == g.rows)) continue;
        const float *nrow = row + (ptrdiff_t)dr * (ptrdiff_t)g.Xp;
        for (int dx = -1; dx <= 1; dx++) {
            if ((dr == 0 && dx == 0) || x + dx < 0 || x + dx >= g.X) continue;
            if (nrow[x + dx] > c) return false;
        }
    }
    return true;
}

// The peaks at or above thr in rows lo .. hi-1, in row and bin order, with pos and bin relative
// to the grid and the score set (the caller fills in the rest).
static void peaks_in_rows(const score_grid &g, size_t lo, size_t hi, float thr,
                          std::vector<ql_candidate> *out) {
    for (size_t r = lo; r < hi; r++) {
        const float *row = g.score + r * g.Xp;
        for (int x = 0; x < g.X; x++) {
            if (!(row[x] >= thr) || !is_peak(g, r, x)) continue;
            ql_candidate k{};
            k.pos = (int)r;
            k.bin = x;
            k.score = row[x];
            out->push_back(k);
        }
    }
}

// The starts and bins a candidate search of the window t_min .. t_max, +-tol_hz scores: map rows
// (start positions) first .. last, bins b0 .. b0 + X - 1. false when the window holds no start.
struct score_window {
    long long first, last;
    int b0, X;
};

static bool score_window_of(const ql_chipmap *map, double t_min, double t_max, double tol_hz,
                            double edge_frac, score_window *w) {
    if (std::isnan(t_min) || std::isnan(t_max)) return false;
    const long long S = map->steps_per_chip, F = map->frame_chips, B = map->positions;
    const double e = edge_frac > 0.0 ? std::min(edge_frac, 0.5) : 0.0;
    const long long N = (long long)std::floor(e * (double)F) * S;
    const double qd = std::max(-(double)N, std::ceil(t_min * map->rate / map->hop));
    const double pd =
        std::min((double)(B - 1 - (F - 1) * S + N), std::floor(t_max * map->rate / map->hop));
    if (!(qd <= pd)) return false;
    const double vd = std::floor(tol_hz / map->bin_hz);
    const int V = vd >= 1.0 ? (int)std::min(vd, (double)map->half_bins) : 0;
    *w = {(long long)qd, (long long)pd, map->half_bins - V, 2 * V + 1};
    return true;
}

bool ql_region_cells(const ql_chipmap *map, const ql_map_region &r, long long *first,
                     long long *last, int *bin_lo, int *bin_hi) {
    const double rows = map->rate / map->hop;
    const double p_lo = std::ceil(r.t_lo * rows), p_hi = std::floor(r.t_hi * rows);
    const double b_lo = map->half_bins + std::ceil(r.f_lo / map->bin_hz);
    const double b_hi = map->half_bins + std::floor(r.f_hi / map->bin_hz);
    if (!(p_lo <= (double)*last && p_hi >= (double)*first && b_lo <= *bin_hi && b_hi >= *bin_lo))
        return false; // also for a NaN bound
    // Clamped as doubles, so that a far bound never overflows the integers.
    *first = (long long)std::max((double)*first, p_lo);
    *last = (long long)std::min((double)*last, p_hi);
    *bin_lo = (int)std::max((double)*bin_lo, b_lo);
    *bin_hi = (int)std::min((double)*bin_hi, b_hi);
    return *first <= *last && *bin_lo <= *bin_hi;
}

// The score map of the rows first .. last and the X bins from b0: every cell, rows Xp floats
// apart.
struct scored_cells {
    score_window w;
    size_t U, Xp;
    ql_array<float> score;
};

static int score_cells(const ql_chipmap *map, const score_window &w, scored_cells *c) {
    c->w = w;
    c->U = (size_t)(w.last - w.first + 1);
    c->Xp = ((size_t)w.X + VEC - 1) / VEC * VEC;
    c->score = ql_alloc<float>(c->U * c->Xp);
    if (!c->score) return -1;
    std::fill(c->score.get(), c->score.get() + c->U * c->Xp, 0.0f);
    return score_map(map, w.first, c->U, w.b0, w.X, c->Xp, c->score.get());
}

// Cells of a window the score map's statistics are taken from, at most.
static constexpr size_t STAT_CELLS = 200000;

// Calls fn(j, row, bin) for the sampled cells j of the window (STAT_CELLS at most, evenly spread
// in window order, cell j at j * cells / samples; row and bin from the window's first), the cells
// split over the threads. Each range steps from its first cell by the quotient and remainder of
// that division.
template <class Fn> static void for_each_sampled(const score_window &w, size_t U, Fn fn) {
    const uint64_t X = (uint64_t)w.X, W = U * X, K = std::min<uint64_t>(W, STAT_CELLS);
    if (K == 0) return;
    const uint64_t step = W / K, carry = W % K;
    ql_parallel_ranges((long long)K, SAMPLES_MIN, ql_threads(), [&](long long lo, long long hi) {
        uint64_t cell = (uint64_t)lo * W / K, rem = (uint64_t)lo * W % K;
        uint64_t row = cell / X, bin = cell % X;
        for (uint64_t j = (uint64_t)lo; j < (uint64_t)hi; j++) {
            fn((size_t)j, (size_t)row, (size_t)bin);
            uint64_t next = step;
            rem += carry;
            if (rem >= K) {
                rem -= K;
                next++;
            }
            bin += next;
            if (bin >= X) {
                row += bin / X;
                bin %= X;
            }
        }
    });
}

// The scores of the sampled cells of a scored window.
static int sample_cells(const scored_cells &c, std::vector<float> *sample) {
    try {
        sample->assign(std::min(c.U * (size_t)c.w.X, STAT_CELLS), 0.0f);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    float *v = sample->data();
    const float *score = c.score.get();
    for_each_sampled(c.w, c.U, [&](size_t j, size_t r, size_t x) { v[j] = score[r * c.Xp + x]; });
    return 0;
}

// The sampled cells of the window w (U rows) that lie in the scored part c of it, scored again.
static void resample(const score_window &w, size_t U, const scored_cells &c,
                     std::vector<float> *sample) {
    const size_t r0 = (size_t)(c.w.first - w.first), x0 = (size_t)(c.w.b0 - w.b0);
    float *v = sample->data();
    const float *score = c.score.get();
    for_each_sampled(w, U, [&](size_t j, size_t r, size_t x) {
        if (r >= r0 && r < r0 + c.U && x >= x0 && x < x0 + (size_t)c.w.X)
            v[j] = score[(r - r0) * c.Xp + (x - x0)];
    });
}

// Median and robust sigma of the sampled scores.
static int sample_stats(const std::vector<float> &sample, float *median, double *sigma) {
    const size_t K = sample.size();
    const float med = ql_median(sample.data(), K);
    ql_array<float> dev = ql_alloc<float>(std::max<size_t>(K, 1));
    if (!dev) return -1;
    ql_parallel_ranges((long long)K, SAMPLES_MIN, ql_threads(), [&](long long lo, long long hi) {
        for (size_t j = (size_t)lo; j < (size_t)hi; j++) dev[j] = std::fabs(sample[j] - med);
    });
    double sig = 1.4826 * ql_median(dev.get(), K);
    if (!(sig > 0.0)) sig = 1e-9;
    *median = med;
    *sigma = sig;
    return 0;
}

// Appends the peaks of the scored cells at or above thr, in row and bin order, each placed on
// the map and given its z. -1 when memory runs out.
static int cell_peaks(const ql_chipmap *map, const scored_cells &c, float thr, float med,
                      double sig, std::vector<ql_candidate> *out) {
    const score_grid grid{c.score.get(), c.U, c.w.X, c.Xp};
    const ql_split split = ql_split_ranges((long long)c.U, 64, ql_threads());
    std::vector<std::vector<ql_candidate>> part((size_t)split.count);
    std::atomic<bool> failed{false};
    ql_parallel_for(split.count, ql_threads(), [&](int k) {
        const size_t lo = (size_t)k * (size_t)split.len;
        try {
            peaks_in_rows(grid, lo, std::min(c.U, lo + (size_t)split.len), thr, &part[(size_t)k]);
        } catch (const std::bad_alloc &) {
            failed = true;
        }
    });
    if (failed) return -1;
    try {
        for (const std::vector<ql_candidate> &p : part)
            for (ql_candidate k : p) {
                k.pos = (int)(c.w.first + k.pos);
                k.bin = c.w.b0 + k.bin;
                k.t = (double)map->hop * k.pos / map->rate;
                k.df = (k.bin - map->half_bins) * map->bin_hz;
                k.z = ((double)k.score - med) / sig;
                out->push_back(k);
            }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

// The candidates, strongest first, each kept unless a stronger one kept lies within 7 chips and
// 2/T of it, max_out at most; their number.
static int keep_apart(const ql_chipmap *map, std::vector<ql_candidate> *cands, int max_out,
                      ql_candidate *out) {
    std::sort(cands->begin(), cands->end(),
              [](const ql_candidate &a, const ql_candidate &b) { return cmp_cand_desc(a, b) < 0; });
    const double dt_max = 7.0 * map->chip_s, df_max = 2.0 / map->chip_s;
    int kept = 0;
    for (size_t i = 0; i < cands->size() && kept < max_out; i++) {
        const ql_candidate &c = (*cands)[i];
        bool near = false;
        for (int j = 0; j < kept && !near; j++)
            near = std::fabs(out[j].t - c.t) <= dt_max && std::fabs(out[j].df - c.df) <= df_max;
        if (!near) out[kept++] = c;
    }
    return kept;
}

int ql_find_candidates_kept(const ql_chipmap *map, double t_min, double t_max, double tol_hz,
                            double edge_frac, double z_min, int max_out, ql_candidate *out,
                            double *median, double *sigma, std::vector<float> *sample) {
    score_window w;
    if (!map || !map->power || !score_window_of(map, t_min, t_max, tol_hz, edge_frac, &w)) return 0;
    scored_cells cells;
    std::vector<float> own;
    if (!sample) sample = &own;
    float med;
    double sig;
    if (score_cells(map, w, &cells) != 0 || sample_cells(cells, sample) != 0 ||
        sample_stats(*sample, &med, &sig) != 0)
        return -1;
    if (median) *median = med;
    if (sigma) *sigma = sig;
    if (max_out <= 0 || !out) return 0;
    std::vector<ql_candidate> cands;
    if (cell_peaks(map, cells, (float)(z_min * sig + med), med, sig, &cands) != 0) return -1;
    return keep_apart(map, &cands, max_out, out);
}

int ql_find_candidates(const ql_chipmap *map, double t_min, double t_max, double tol_hz,
                       double edge_frac, double z_min, int max_out, ql_candidate *out,
                       double *median, double *sigma) {
    return ql_find_candidates_kept(map, t_min, t_max, tol_hz, edge_frac, z_min, max_out, out,
                                   median, sigma, nullptr);
}

int ql_find_candidates_in(const ql_chipmap *map, double t_min, double t_max, double tol_hz,
                          double edge_frac, double z_min, const ql_map_region *regions,
                          int n_regions, std::vector<float> *sample, int max_out, ql_candidate *out,
                          double *median, double *sigma) {
    score_window w;
    if (!map || !map->power || !score_window_of(map, t_min, t_max, tol_hz, edge_frac, &w)) return 0;
    const size_t U = (size_t)(w.last - w.first + 1);
    if (sample->size() != std::min(U * (size_t)w.X, STAT_CELLS)) return -1; // another window's
    std::vector<scored_cells> parts;
    try {
        for (int k = 0; k < n_regions; k++) {
            score_window r = w;
            int bin_hi = w.b0 + w.X - 1;
            if (!ql_region_cells(map, regions[k], &r.first, &r.last, &r.b0, &bin_hi)) continue;
            r.X = bin_hi - r.b0 + 1;
            parts.emplace_back();
            if (score_cells(map, r, &parts.back()) != 0) return -1;
            resample(w, U, parts.back(), sample);
        }
    } catch (const std::bad_alloc &) {
        return -1;
    }
    float med;
    double sig;
    if (sample_stats(*sample, &med, &sig) != 0) return -1;
    if (median) *median = med;
    if (sigma) *sigma = sig;
    if (max_out <= 0 || !out) return 0;
    std::vector<ql_candidate> cands;
    const float thr = (float)(z_min * sig + med);
    for (const scored_cells &part : parts)
        if (cell_peaks(map, part, thr, med, sig, &cands) != 0) return -1;
    return keep_apart(map, &cands, max_out, out);
}

// Coherent sums of up to LANES chips at once: each lane is an independent rotor chain, so the
// chains overlap in the processor while every lane keeps the sequential per-sample order.
enum { LANES = 4 };

struct lane_set {
    const std::complex<double> *x[LANES]; // first sample of each chip
    double wr[LANES], wi[LANES];          // phasor step e^(i phi)
    double ar[LANES], ai[LANES];          // sums
};

// Two lanes per register: element-wise products and sums, the same arithmetic as scalar code.
typedef double lane2 __attribute__((vector_size(16)));

struct rotor2 {
    lane2 wr, wi; // step
    lane2 rr, ri; // rotating factor
    lane2 ar, ai; // sums
};

static inline rotor2 rotor_start(const lane_set *ls, int l) {
    const lane2 zero = {0.0, 0.0};
    return rotor2{lane2{ls->wr[l], ls->wr[l + 1]},
                  lane2{ls->wi[l], ls->wi[l + 1]},
                  lane2{1.0, 1.0},
                  zero,
                  zero,
                  zero};
}

static inline void rotor_step(rotor2 &q, const std::complex<double> &a,
                              const std::complex<double> &b) {
    const lane2 xr = {a.real(), b.real()}, xi = {a.imag(), b.imag()};
    q.ar += xr * q.rr - xi * q.ri;
    q.ai += xr * q.ri + xi * q.rr;
    const lane2 nr = q.rr * q.wr - q.ri * q.wi;
    const lane2 ni = q.rr * q.wi + q.ri * q.wr;
    q.rr = nr;
    q.ri = ni;
}

static void lane_sums(lane_set *ls, int len) {
    static_assert(LANES == 4, "two registers of two lanes");
    rotor2 q0 = rotor_start(ls, 0), q1 = rotor_start(ls, 2);
    const std::complex<double> *x0 = ls->x[0], *x1 = ls->x[1], *x2 = ls->x[2], *x3 = ls->x[3];
    for (int k = 0; k < len; k++) {
        rotor_step(q0, x0[k], x1[k]);
        rotor_step(q1, x2[k], x3[k]);
    }
    for (int h = 0; h < 2; h++) {
        ls->ar[h] = q0.ar[h];
        ls->ai[h] = q0.ai[h];
        ls->ar[2 + h] = q1.ar[h];
        ls->ai[2 + h] = q1.ai[h];
    }
}

// The rotating factors 1, w, w^2 ... of one phasor step w, each from the one before exactly as
// rotor_step makes them, as pairs (real, imaginary).
static void rotor_table(double wr, double wi, int len, double *rot) {
    double rr = 1.0, ri = 0.0;
    for (int k = 0; k < len; k++) {
        rot[2 * k] = rr;
        rot[2 * k + 1] = ri;
        const double nr = rr * wr - ri * wi;
        const double ni = rr * wi + ri * wr;
        rr = nr;
        ri = ni;
    }
}

// lane_sums for lanes that share one step, whose factors are in rot: each lane's sum takes the
// same products in the same order, without turning the rotor once per lane.
static void lane_sums_shared(lane_set *ls, const double *rot, int len) {
    static_assert(LANES == 4, "two registers of two lanes");
    const lane2 zero = {0.0, 0.0};
    lane2 ar0 = zero, ai0 = zero, ar1 = zero, ai1 = zero;
    const std::complex<double> *x0 = ls->x[0], *x1 = ls->x[1], *x2 = ls->x[2], *x3 = ls->x[3];
    for (int k = 0; k < len; k++) {
        const lane2 rr = {rot[2 * k], rot[2 * k]}, ri = {rot[2 * k + 1], rot[2 * k + 1]};
        const lane2 xr0 = {x0[k].real(), x1[k].real()}, xi0 = {x0[k].imag(), x1[k].imag()};
        const lane2 xr1 = {x2[k].real(), x3[k].real()}, xi1 = {x2[k].imag(), x3[k].imag()};
        ar0 += xr0 * rr - xi0 * ri;
        ai0 += xr0 * ri + xi0 * rr;
        ar1 += xr1 * rr - xi1 * ri;
        ai1 += xr1 * ri + xi1 * rr;
    }
    for (int h = 0; h < 2; h++) {
        ls->ar[h] = ar0[h];
        ls->ai[h] = ai0[h];
        ls->ar[2 + h] = ar1[h];
        ls->ai[2 + h] = ai1[h];
    }
}

// The chips of one frame hypothesis: each is summed at the carrier frequency of its centre
// time, the carrier drifting from f0 at the frame's mid time.
struct chip_walk {
    const ql_baseband *bb;
    long long start, L;
    double t_mid, f0, drift;
};

static chip_walk walk_frame(const ql_baseband *bb, int chip_len, int nchips, int start, double f0,
                            double drift) {
    const long long L = chip_len;
    return {bb, start, L, (double)(start + (long long)nchips * L / 2) / bb->rate, f0, drift};
}

// First sample of chip c and its phase step, rad per sample; false for a chip that does not
// lie wholly inside the baseband.
static bool chip_at(const chip_walk &w, int c, long long *first, double *phi) {
    const long long s = w.start + c * w.L;
    if (s < 0 || s + w.L > w.bb->count) return false;
    const double rate = w.bb->rate;
    const double t_c = (double)(s + w.L / 2) / rate;
    const double f = w.f0 + w.drift * (t_c - w.t_mid);
    *first = s;
    *phi = -QL_TWO_PI * f / rate;
    return true;
}

int ql_chip_energies(const ql_baseband *bb, int chip_len, int nchips, int start, double f0,
                     double drift, float *energies) {
    const chip_walk walk = walk_frame(bb, chip_len, nchips, start, f0, drift);
    lane_set ls;
    int lane_chip[LANES];
    int used = 0, counted = 0;
    double last_phi = NAN, step_r = 1.0, step_i = 0.0;
    // Without drift every chip turns by the same step: its factors are then taken once, into rot,
    // for every flush whose lanes all share one step (step_of: the step each lane began with,
    // counted from 1; rot_step: the step rot holds, 0 for none).
    ql_array<double> rot;
    int step = 0, rot_step = 0, step_of[LANES];
    auto flush = [&]() {
        bool shared = true;
        for (int l = used; l < LANES; l++) {
            ls.x[l] = ls.x[0];
            ls.wr[l] = ls.wr[0];
            ls.wi[l] = ls.wi[0];
        }
        for (int l = 1; l < used; l++) shared = shared && step_of[l] == step_of[0];
        if (shared && rot_step != step_of[0]) {
            if (!rot) rot = ql_alloc<double>(2 * (size_t)std::max(chip_len, 0));
            if (rot) rotor_table(ls.wr[0], ls.wi[0], chip_len, rot.get());
            rot_step = rot ? step_of[0] : 0;
        }
        if (shared && rot_step == step_of[0])
            lane_sums_shared(&ls, rot.get(), chip_len);
        else
            lane_sums(&ls, chip_len);
        for (int l = 0; l < used; l++)
            energies[lane_chip[l]] = (float)(ls.ar[l] * ls.ar[l] + ls.ai[l] * ls.ai[l]);
        used = 0;
    };
    for (int c = 0; c < nchips; c++) {
        long long s;
        double phi;
        if (!chip_at(walk, c, &s, &phi)) {
            energies[c] = -1.0f;
            continue;
        }
        if (!(phi == last_phi)) { // without drift every chip has the same step
            last_phi = phi;
            step_r = std::cos(phi);
            step_i = std::sin(phi);
            step++;
        }
        step_of[used] = step;
        ls.x[used] = bb->samples + s;
        ls.wr[used] = step_r;
        ls.wi[used] = step_i;
        lane_chip[used++] = c;
        counted++;
        if (used == LANES) flush();
    }
    if (used > 0) flush();
    return counted;
}

// Up to this many offsets the spread energies are summed chip pass by chip pass; beyond it
// one transform per chip costs less, and the same whatever the width.
enum { DIRECT_SPREAD_OFFSETS = 25 };

// Chip energies summed over the offsets j = -u .. u in steps of bin_hz from one transform per
// chip: the chip is turned down by its own frequency with the rotor of a plain chip sum,
// zero-padded to fft_len points (bin_hz = rate / fft_len) and transformed, so that bin j holds
// its sum at f + j*bin_hz; the bins of the window are then added in the order of the passes.
static int spread_by_transform(const ql_baseband *bb, const ql_chipmap *map, int start, double f0,
                               double drift, float *energies) {
    const int u = map->spread_bins, n = map->fft_len, F = map->frame_chips;
    const long long L = map->chip_len;
    ql_fft_array<fftw_complex> in = ql_fft_alloc<fftw_complex>((size_t)n),
                               out = ql_fft_alloc<fftw_complex>((size_t)n);
    if (!in || !out) return -1;
    ql_plan_guard pg(ql_plan_dft_1d(n, in.get(), out.get(), FFTW_FORWARD));
    if (!pg.plan) return -1;
    fftw_complex *y = in.get();
    const fftw_complex *Y = out.get();
    std::memset(y, 0, sizeof(fftw_complex) * (size_t)n);
    const int first_bin = ((-u % n) + n) % n;
    const chip_walk walk = walk_frame(bb, (int)L, F, start, f0, drift);
    int counted = 0;
    for (int c = 0; c < F; c++) {
        long long s;
        double phi;
        if (!chip_at(walk, c, &s, &phi)) {
            energies[c] = -1.0f;
            continue;
        }
        const double wr = std::cos(phi), wi = std::sin(phi);
        double rr = 1.0, ri = 0.0;
        const std::complex<double> *x = bb->samples + s;
        for (long long k = 0; k < L; k++) {
            y[k][0] = x[k].real() * rr - x[k].imag() * ri;
            y[k][1] = x[k].real() * ri + x[k].imag() * rr;
            const double nr = rr * wr - ri * wi;
            ri = rr * wi + ri * wr;
            rr = nr;
        }
        fftw_execute(pg.plan);
        const auto bin_energy = [Y](int b) {
            return (float)(Y[b][0] * Y[b][0] + Y[b][1] * Y[b][1]);
        };
        int b = first_bin;
        float e = bin_energy(b);
        for (int j = 1 - u; j <= u; j++) {
            if (++b == n) b = 0;
            e += bin_energy(b);
        }
        energies[c] = e;
        counted++;
    }
    return counted;
}

int ql_chip_energies_sp(const ql_baseband *bb, const ql_chipmap *map, int start, double f0,
                        double drift, float *energies) {
    if (map->source)
        return map->source->energies(bb, map, map->source->ctx, start, f0, drift, energies);
    const int u = map->spread_bins, L = map->chip_len, F = map->frame_chips;
    if (u == 0) return ql_chip_energies(bb, L, F, start, f0, drift, energies);
    const bool transformable = map->fft_len >= L && map->bin_hz == bb->rate / map->fft_len;
    if (2 * u + 1 > DIRECT_SPREAD_OFFSETS && transformable) {
        const int counted = spread_by_transform(bb, map, start, f0, drift, energies);
        if (counted >= 0) return counted;
    }
    const int counted = ql_chip_energies(bb, L, F, start, f0 - u * map->bin_hz, drift, energies);
    float tmp[QL_MAX_CHIPS];
    for (int j = 1 - u; j <= u; j++) {
        ql_chip_energies(bb, L, F, start, f0 + j * map->bin_hz, drift, tmp);
        for (int c = 0; c < F; c++)
            if (energies[c] >= 0.0f) energies[c] += tmp[c];
    }
    return counted;
}

void energies_to_soft(const float *energies, int pairs, double noise, double gain, float *soft) {
    for (int i = 0; i < pairs; i++) {
        const float e1 = energies[2 * i + 1], e2 = energies[2 * i + 2];
        if (e1 < 0.0f || e2 < 0.0f) {
            soft[i] = 0.0f;
            continue;
        }
        const float d = e2 - e1;
        soft[i] = (float)(d / noise * gain);
    }
}

double ql_noise_at(const ql_chipmap *map, double f_hz) {
    const long long hi = map->nbins - 1;
    const double b = std::round(f_hz / map->bin_hz) + map->half_bins;
    return map->noise[round_clamped(b, 0, (double)hi, map->half_bins)];
}

static double frame_score(const ql_chipmap *map, const float *soft) {
    if (map->ops && map->ops->frame_metric) return map->ops->frame_metric(soft);
    double s = 0.0;
    for (int i = 0; i < map->pairs; i++) s += std::fabs(soft[i]);
    return s;
}

void try_hyp(const ql_baseband *bb, const ql_chipmap *map, int start, double f0, double drift,
             int min_chips, ql_fit *best) {
    ql_fit h{};
    h.noise = ql_noise_at(map, f0);
    h.valid_chips = ql_chip_energies_sp(bb, map, start, f0, drift, h.energy);
    if (h.valid_chips < min_chips) return;
    energies_to_soft(h.energy, map->pairs, h.noise, map->noise_rescale, h.soft);
    const double metric = frame_score(map, h.soft);
    if (!(metric > best->score)) return;
    h.start = start;
    h.f0 = f0;
    h.drift = drift;
    h.score = metric;
    h.noise_rescale = map->noise_rescale;
    h.spread_gain = map->spread_gain;
    h.nchips = map->frame_chips;
    *best = h;
}

// A sample index far outside the recording stays far outside instead of wrapping.
static int clamp_int(long long v) {
    return (int)std::min<long long>(std::max<long long>(v, INT_MIN), INT_MAX);
}

int ql_min_chips(double edge_frac, int frame_chips) {
    const double v = std::ceil((1.0 - edge_frac) * frame_chips);
    if (std::isnan(v)) return frame_chips;
    return (int)std::min(std::max(v, -1.0), (double)frame_chips + 1);
}

namespace {

// One hypothesis of the fine synchronisation grid.
struct grid_hyp {
    int start;
    double f0, drift;
};

// Scores the hypotheses of one step of the grid side by side, each into its own copy of the
// fit, then keeps them into *best in their order, the first of equal scores winning, as trying
// them one after the other would.
void try_all(const ql_baseband *bb, const ql_chipmap *map, const std::vector<grid_hyp> &hyps,
             int min_chips, ql_hyp_fn hyp, const void *ctx, ql_fit *best) {
    ql_fit blank = *best;
    blank.score = -1e300;
    std::vector<ql_fit> fits(hyps.size(), blank);
    ql_parallel_ranges((long long)hyps.size(), 4, ql_threads(), [&](long long lo, long long hi) {
        for (long long k = lo; k < hi; k++) {
            const grid_hyp &h = hyps[(size_t)k];
            hyp(bb, map, ctx, h.start, h.f0, h.drift, min_chips, &fits[(size_t)k]);
        }
    });
    for (const ql_fit &f : fits)
        if (f.score > best->score) *best = f;
}

} // namespace

int ql_refine_grid(const ql_baseband *bb, const ql_chipmap *map, long long origin, double df,
                   double max_drift, double edge_frac, int frame_chips, ql_hyp_fn hyp,
                   const void *ctx, ql_fit *best) {
    const int hop = map->hop;
    const double bin = map->bin_hz;
    const int min_chips = ql_min_chips(edge_frac, frame_chips);
    const int step1 = hop >= 4 ? hop / 4 : 1;
    const int step3 = step1 > 3 ? step1 / 4 : 1;
    // Every start the three stages can reach is an int; one outside lies outside any baseband.
    const long long reach = (long long)std::max(hop, 0) + step1;
    if (origin - reach < INT_MIN || origin + reach > INT_MAX) return -1;

    std::vector<grid_hyp> hyps;
    for (int dt = -hop; dt <= hop; dt += step1)
        for (int i = -4; i <= 4; i++) hyps.push_back({(int)(origin + dt), df + i * bin / 4, 0.0});
    try_all(bb, map, hyps, min_chips, hyp, ctx, best);
    if (best->score <= -1e299) return -1;

    if (max_drift > 0.0) {
        const ql_fit base = *best;
        // One drift step turns the carrier by half a bin over the frame; at most 12 each way.
        double ds = 0.5 * bin / (frame_chips * map->chip_s);
        const double steps = std::ceil(max_drift / ds);
        int nd;
        if (!(steps <= 12.0)) {
            nd = 12;
            ds = max_drift / 12;
        } else {
            nd = (int)steps;
        }
        hyps.clear();
        for (int k = -nd; k <= nd; k++) {
            if (k == 0) continue;
            for (int i = -2; i <= 2; i++)
                hyps.push_back({base.start, base.f0 + i * bin / 4, k * ds});
        }
        try_all(bb, map, hyps, min_chips, hyp, ctx, best);
    }

    const ql_fit base = *best;
    hyps.clear();
    for (int dt = -step1; dt <= step1; dt += step3)
        for (int i = -2; i <= 2; i++)
            hyps.push_back({base.start + dt, base.f0 + i * bin / 16, base.drift});
    try_all(bb, map, hyps, min_chips, hyp, ctx, best);
    return 0;
}

static void blind_hyp(const ql_baseband *bb, const ql_chipmap *map, const void *, int start,
                      double f0, double drift, int min_chips, ql_fit *best) {
    try_hyp(bb, map, start, f0, drift, min_chips, best);
}

int ql_refine(const ql_baseband *bb, const ql_chipmap *map, const ql_candidate *cand,
              double max_drift, double edge_frac, ql_fit *out) {
    ql_fit best{};
    best.score = -1e300;
    const long long origin = (long long)cand->pos * map->hop;
    if (ql_refine_grid(bb, map, origin, cand->df, max_drift, edge_frac, map->frame_chips, blind_hyp,
                       nullptr, &best) != 0)
        return -1;
    *out = best;
    return 0;
}

int ql_fit_shift(const ql_baseband *bb, const ql_chipmap *map, const ql_fit *fit, int shift_chips,
                 double edge_frac, ql_fit *out) {
    const int min_chips = ql_min_chips(edge_frac, map->frame_chips);
    *out = *fit;
    const long long s = (long long)fit->start + (long long)shift_chips * map->chip_len;
    out->start = clamp_int(s);
    out->valid_chips = ql_chip_energies_sp(bb, map, out->start, fit->f0, fit->drift, out->energy);
    if (out->valid_chips < min_chips) return -1;
    energies_to_soft(out->energy, map->pairs, fit->noise, map->noise_rescale, out->soft);
    out->score = frame_score(map, out->soft);
    return 0;
}

static double snr_from_ratio(double r, double chip_s) {
    return 10.0 * std::log10(std::fmax(r, 1e-4) / (2500.0 * chip_s));
}

int ql_on_off_means(const ql_fit *fit, const unsigned char *pattern, double *mean_on,
                    double *mean_off) {
    const int nc = std::min(fit->nchips, (int)QL_MAX_CHIPS);
    double on = 0.0, off = 0.0;
    int non = 0, noff = 0;
    for (int c = 0; c < nc; c++) {
        if (!(fit->energy[c] >= 0.0f)) continue;
        if (pattern[c]) {
            on += fit->energy[c];
            non++;
        } else {
            off += fit->energy[c];
            noff++;
        }
    }
    if (non == 0 || noff == 0) return -1;
    *mean_on = on / non;
    *mean_off = off / noff;
    return 0;
}

double ql_estimate_snr(const ql_fit *fit, const unsigned char *pattern, double chip_s) {
    double mean_on, mean_off;
    if (fit->nchips <= 0 || ql_on_off_means(fit, pattern, &mean_on, &mean_off) != 0) return -99.0;
    double r = (mean_on - mean_off) / mean_off;
    if (fit->spread_gain > 0.0) r = r * fit->spread_gain;
    return snr_from_ratio(r, chip_s);
}

// Residual powers of one window across an ON-ON chip boundary: the fitted constant carrier is
// removed and the bins more than 15 away from it (circularly) are appended to noise.
static void window_noise(const std::complex<double> *x, int L, double f, double rate,
                         fftw_complex *in, fftw_complex *out, fftw_plan plan, float *noise,
                         size_t *count) {
    const double phi = -QL_TWO_PI * f / rate;
    lane_set ls;
    for (int l = 0; l < LANES; l++) {
        ls.x[l] = x;
        ls.wr[l] = std::cos(phi);
        ls.wi[l] = std::sin(phi);
    }
    lane_sums(&ls, L);
    const double ar = ls.ar[0] * (1.0 / L), ai = ls.ai[0] * (1.0 / L);
    // The rotor of e^(-i phi k) is the exact conjugate of the summing rotor.
    const double wr = ls.wr[0], wi = -ls.wi[0];
    double rr = 1.0, ri = 0.0;
    for (int k = 0; k < L; k++) {
        in[k][0] = x[k].real() - (ar * rr - ai * ri);
        in[k][1] = x[k].imag() - (ar * ri + ai * rr);
        const double nr = rr * wr - ri * wi, ni = rr * wi + ri * wr;
        rr = nr;
        ri = ni;
    }
    fftw_execute(plan);
    const double kc = std::fmod(std::round(f / rate * L), (double)L);
    const int kci = (int)kc;
    for (int m = 0; m < L; m++) {
        int r = (m - kci) % L;
        if (r < 0) r += L;
        const int d = std::min(r, L - r);
        if (d > 15) noise[(*count)++] = (float)(out[m][0] * out[m][0] + out[m][1] * out[m][1]);
    }
}

double ql_estimate_snr_bb(const ql_baseband *bb, const ql_chipmap *map, const ql_fit *fit,
                          const unsigned char *pattern, double chip_s) {
    const int L = map->chip_len;
    if (map->spread_bins != 0 || L <= 15) return ql_estimate_snr(fit, pattern, chip_s);
    if (fit->nchips <= 0) return -99.0;
    const int nc = std::min(fit->nchips, (int)QL_MAX_CHIPS);
    double on = 0.0;
    int non = 0, pattern_on = 0;
    for (int c = 0; c < nc; c++) {
        if (!pattern[c]) continue;
        pattern_on++;
        if (fit->energy[c] >= 0.0f) {
            on += fit->energy[c];
            non++;
        }
    }
    if (non == 0) return -99.0;
    const double mean_on = on / non;
    if (nc == 1) return ql_estimate_snr(fit, pattern, chip_s);

    ql_array<float> noise = ql_alloc<float>((size_t)L * pattern_on);
    ql_fft_array<fftw_complex> in = ql_fft_alloc<fftw_complex>((size_t)L),
                               out = ql_fft_alloc<fftw_complex>((size_t)L);
    if (!noise || !in || !out) return ql_estimate_snr(fit, pattern, chip_s);
    size_t count = 0;
    {
        ql_plan_guard pg(ql_plan_dft_1d(L, in.get(), out.get(), FFTW_FORWARD));
        if (!pg.plan) return ql_estimate_snr(fit, pattern, chip_s);
        const double rate = bb->rate;
        const double t_mid = (double)(fit->start + (long long)nc * L / 2) / rate;
        for (int j = 1; j < nc; j++) {
            if (!pattern[j - 1] || !pattern[j] || !(fit->energy[j - 1] >= 0.0f) ||
                !(fit->energy[j] >= 0.0f))
                continue;
            const long long s = fit->start + (long long)(j - 1) * L + L / 2;
            if (s < 0 || s + L > bb->count) continue;
            const double f = fit->f0 + fit->drift * ((double)(s + L / 2) / rate - t_mid);
            if (!std::isfinite(f)) continue;
            window_noise(bb->samples + s, L, f, rate, in.get(), out.get(), pg.plan, noise.get(),
                         &count);
        }
    }
    if (count <= 199) return ql_estimate_snr(fit, pattern, chip_s);
    const size_t k = count / 2;
    std::nth_element(noise.get(), noise.get() + k, noise.get() + count, float_less);
    const double nz = noise[k] / QL_LN2;
    const double r = (mean_on - nz) / nz;
    return snr_from_ratio(r, chip_s);
}

// PI4 in wide I/Q captures: hard tone decisions on a short-time spectrum scored against the
// sync vector for every offset and start, and the mixer to band-limited 12000 Hz audio.
#include "pi4/pi4iq.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/qlbb.h"
#include "core/qlconst.h"
#include "core/qllanes.h"
#include "core/qlparallel.h"
#include "pi4/pi4sync.h"
#include "pi4/resample.h"

constexpr double NSYM = PI4_SYMBOLS;
// Two tone spacings beside a stronger hit within a bin and a half (scan bins are near 5.86 Hz),
// and a sync over the two tones of its own below this: a sidelobe, never a station. Noise
// alone passes 2 in one case of 40; a station's own tones carry some 5 at the weakest decoded.
constexpr double SIDELOBE_HZ = 9.0;
constexpr double SIDELOBE_MAX_SYNC = 2.0;

int freq_cand_cmp_desc(const freq_cand &a, const freq_cand &b) {
    if (a.matches != b.matches) return a.matches > b.matches ? -1 : 1;
    const bool an = std::isnan(a.energy), bn = std::isnan(b.energy);
    if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
    if (a.energy != b.energy) return a.energy > b.energy ? -1 : 1;
    return 0;
}

// Magnitudes of the bins a scan can read, windows 0..nuse-1, bin-major so that the tone scan of
// one offset reads four contiguous rows: bins base .. base + nbins - 1 (modulo the FFT size;
// negative frequencies lie in its upper half), bin base + r in row r.
struct scan_table {
    float *mags;
    int nuse, nfft;
    int64_t base;
    int nbins;
};

// b modulo n, in 0 .. n-1.
static size_t wrap(int64_t b, int n) {
    const int64_t r = b % n;
    return (size_t)(r < 0 ? r + n : r);
}

static size_t table_row(const scan_table &t, int64_t bin) {
    return wrap(bin - t.base, t.nfft);
}

// Windows are transformed in batches, each with its own buffers and plan, whose magnitudes are
// then stored a run per bin.
static int window_magnitudes(const double *i, const double *q, int hop, int threads,
                             const scan_table &t) {
    const int nfft = t.nfft, nuse = t.nuse;
    constexpr int BATCH = 64;
    std::vector<double> win(nfft);
    for (int k = 0; k < nfft; k++) win[k] = 0.5 - 0.5 * std::cos(QL_TWO_PI * k / (nfft - 1));
    const int nbatch = (nuse + BATCH - 1) / BATCH;
    std::atomic<bool> failed{false};
    ql_parallel_for(nbatch, threads, [&](int item) {
        const int w0 = item * BATCH;
        const int nb = std::min(BATCH, nuse - w0);
        std::vector<float> batch((size_t)nb * nfft);
        ql_fft_array<fftw_complex> in = ql_fft_alloc<fftw_complex>(nfft);
        ql_fft_array<fftw_complex> out = ql_fft_alloc<fftw_complex>(nfft);
        if (!in || !out) return (void)(failed = true);
        ql_plan_guard plan(ql_plan_dft_1d(nfft, in.get(), out.get(), FFTW_FORWARD));
        if (!plan.plan) return (void)(failed = true);
        for (int b = 0; b < nb; b++) {
            const size_t base = (size_t)(w0 + b) * hop;
            for (int k = 0; k < nfft; k++) {
                in.get()[k][0] = i[base + k] * win[k];
                in.get()[k][1] = q[base + k] * win[k];
            }
            fftw_execute(plan.plan);
            const fftw_complex *o = out.get();
            float *dst = batch.data() + (size_t)b * nfft;
            for (int k = 0; k < nfft; k++)
                dst[k] = (float)std::sqrt(o[k][0] * o[k][0] + o[k][1] * o[k][1]);
        }
        for (int r = 0; r < t.nbins; r++) {
            const size_t k = wrap(t.base + r, nfft);
            float *row = t.mags + (size_t)r * nuse + w0;
            for (int b = 0; b < nb; b++) row[b] = batch[(size_t)b * nfft + k];
        }
    });
    return failed ? -1 : 0;
}

// The magnitude rows of the four tones of tone-0 bin k.
static void tone_rows(const scan_table &t, int64_t k, int tb, const float *row[4]) {
    for (int n = 0; n < 4; n++) row[n] = t.mags + table_row(t, k + (int64_t)n * tb) * t.nuse;
}

// The best start of one offset by hard tone decisions: most sync matches, then, among the
// starts with most matches, most energy (the first such start on a tie). tone: nuse scratch
// values; matches: nstart. Energies are summed in symbol order, only for the starts tied on
// matches: no other start can win.
static freq_cand best_start(const float *const row[4], int o, int nuse, int nstart, int hps,
                            unsigned char *__restrict tone, unsigned char *__restrict matches) {
    // Tones in order, a later one only when strictly stronger; written with selects so that
    // the windows are compared several at a time.
    const float *__restrict r0 = row[0], *__restrict r1 = row[1], *__restrict r2 = row[2],
                            *__restrict r3 = row[3];
    int w = 0;
    for (; w + (int)QL_LANES <= nuse; w += (int)QL_LANES) {
        const ql_lanes a1 = ql_load(r1 + w), a2 = ql_load(r2 + w), a3 = ql_load(r3 + w);
        ql_lanes v = ql_load(r0 + w);
        ql_ilanes best = {0, 0, 0, 0};
        best = a1 > v ? ql_ilanes{1, 1, 1, 1} : best;
        v = a1 > v ? a1 : v;
        best = a2 > v ? ql_ilanes{2, 2, 2, 2} : best;
        v = a2 > v ? a2 : v;
        best = a3 > v ? ql_ilanes{3, 3, 3, 3} : best;
        for (size_t n = 0; n < QL_LANES; n++) tone[w + n] = (unsigned char)best[n];
    }
    for (; w < nuse; w++) {
        float v = r0[w];
        unsigned char best = 0;
        best = r1[w] > v ? 1 : best;
        v = r1[w] > v ? r1[w] : v;
        best = r2[w] > v ? 2 : best;
        v = r2[w] > v ? r2[w] : v;
        tone[w] = r3[w] > v ? 3 : best;
    }
    // All starts advance together, symbol by symbol; 146 matches fit a byte. Tones 1 and 3
    // carry sync bit 1.
    std::fill(matches, matches + nstart, (unsigned char)0);
    for (int l = 0; l < PI4_SYMBOLS; l++) {
        const unsigned char *__restrict d = tone + (size_t)l * hps;
        const unsigned char miss = (unsigned char)(1 - PI4_SYNCVEC[l]);
        int s = 0;
        for (; s + (int)sizeof(ql_bytes) <= nstart; s += (int)sizeof(ql_bytes)) {
            const ql_bytes m = ql_load_lanes<ql_bytes>(matches + s);
            ql_store_lanes(matches + s, m + ((ql_load_lanes<ql_bytes>(d + s) & 1) ^ miss));
        }
        for (; s < nstart; s++) matches[s] += (unsigned char)((d[s] & 1) ^ miss);
    }
    const int most = *std::max_element(matches, matches + nstart);
    freq_cand c{o, -1, -1, -1.0};
    for (int s = 0; s < nstart; s++) {
        if (matches[s] != most) continue;
        double energy = 0;
        for (int l = 0; l < PI4_SYMBOLS; l++) {
            const int w = s + l * hps;
            const double a = row[tone[w]][w];
            energy += a * a;
        }
        if (c.best_start < 0 || energy > c.energy) {
            c.best_start = s;
            c.matches = most;
            c.energy = energy;
        }
    }
    return c;
}

// Soft sync of tone-0 bin k and start s: the per-symbol difference between the stronger sync-1
// tone power and the stronger sync-0 one, summed with the sync signs, over the root of the
// summed squares. Noise gives a spread of 1 around 0 whatever its level; a transmission whose
// every symbol is clear of the noise reaches the root of 146. The same over tones 0 and 1 only
// (low) and 2 and 3 only (high) measures the symbols of one data value.
struct soft_syncs {
    double all, low, high;
};

static soft_syncs soft_sync(const float *const row[4], int s, int hps) {
    double sum[3] = {0, 0, 0}, squares[3] = {0, 0, 0};
    for (int l = 0; l < PI4_SYMBOLS; l++) {
        const int w = s + l * hps;
        double p[4];
        for (int t = 0; t < 4; t++) p[t] = (double)row[t][w] * row[t][w];
        const double d[3] = {std::max(p[1], p[3]) - std::max(p[0], p[2]), p[1] - p[0], p[3] - p[2]};
        for (int k = 0; k < 3; k++) {
            sum[k] += PI4_SYNCVEC[l] ? d[k] : -d[k];
            squares[k] += d[k] * d[k];
        }
    }
    double z[3];
    for (int k = 0; k < 3; k++) z[k] = squares[k] > 0 ? sum[k] / std::sqrt(squares[k]) : 0.0;
    return {z[0], z[1], z[2]};
}

// The soft syncs where the sync over all tones is best within a bin and two windows of a hit,
// so that a transmission between bins or starts of the grid is measured at its best.
static soft_syncs hit_sync(const scan_table &t, int64_t k0, int tb, int s0, int hps, int nstart) {
    soft_syncs best{0, 0, 0};
    for (int64_t k = k0 - 1; k <= k0 + 1; k++) {
        const float *row[4];
        tone_rows(t, k, tb, row);
        for (int s = std::max(s0 - 2, 0); s <= std::min(s0 + 2, nstart - 1); s++) {
            const soft_syncs z = soft_sync(row, s, hps);
            if (z.all > best.all) best = z;
        }
    }
    return best;
}

// The scan's short-time spectrum at a rate: FFT size (bins near 5.859375 Hz), hop (a twentieth
// of a symbol) and hops per symbol. 0, or -1 when the rate admits no grid.
static int scan_grid(int rate, int *nfft, int *hop, int *hps) {
    const int sym = (int)std::lround(rate * (1.0 / 6));
    *nfft = (int)std::lround(rate / 5.859375);
    *hop = sym / 20;
    if (*nfft < 2 || *hop < 1) return -1;
    *hps = sym / *hop;
    return 0;
}

int64_t iq_scan_frames(int rate, double dt_max) {
    int nfft, hop, hps;
    if (rate <= 0 || scan_grid(rate, &nfft, &hop, &hps) != 0) return -1;
    const double start_d = dt_max * rate / hop;
    if (!(start_d < 1e9)) return -1;
    const int64_t nstart = std::max<int64_t>(std::lround(start_d), 0);
    return (nstart + (int64_t)PI4_SYMBOLS * hps - 1) * hop + nfft;
}

int iq_scan(const double *i, const double *q, int count, int rate, double carrier_hz, double tol_hz,
            double dt_max, int min_score, int max_hits, pi4_scan_hit *hits, int threads) {
    if (!i || !q || count <= 0 || rate <= 0) return -1;
    int nfft, hop, hps;
    if (scan_grid(rate, &nfft, &hop, &hps) != 0) return -1;
    const double binw = (double)rate / nfft;
    const int tb = (int)std::lround(PI4_TONE_SPACING_HZ / binw);
    const int nwin = (count - nfft) / hop + 1;
    if (nwin <= 0) return -1;

    double start_d = dt_max * rate / hop;
    const double kc_d = (carrier_hz - PI4_TONE0_BELOW_CARRIER_HZ) / binw;
    double ktol_d = tol_hz / binw;
    if (std::isnan(start_d) || std::isnan(ktol_d) || !(std::fabs(kc_d) <= INT32_MAX / 2)) return -1;
    int nstart = (int)std::lround(std::clamp(start_d, -1.0, (double)nwin));
    nstart = std::min(nstart, nwin - PI4_SYMBOLS * hps);
    if (nstart <= 0) return -1;
    // Offsets beyond half the FFT size would revisit bins already scanned.
    const int ktol =
        std::clamp((int)std::lround(std::clamp(ktol_d, 0.0, (double)nfft)), 1, (nfft - 1) / 2);
    const int64_t kc = std::lround(kc_d);

    // Start s reads windows s .. s + 145*hps: later windows are never looked at.
    const int nuse = nstart + (PI4_SYMBOLS - 1) * hps;
    // Offsets -ktol .. ktol, a bin either side for the soft sync, and three tones above.
    const int nbins = (int)std::min<int64_t>(nfft, 2 * (int64_t)ktol + 3 + 3 * (int64_t)tb);
    ql_array<float> mags = ql_alloc<float>((size_t)nuse * nbins);
    const scan_table table{mags.get(), nuse, nfft, kc - ktol - 1, nbins};
    std::vector<freq_cand> cands;
    try {
        cands.resize(2 * (size_t)ktol + 1);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (!mags || window_magnitudes(i, q, hop, threads, table)) return -1;

    // Offsets in chunks, each with its own scratch rows; every offset writes its own record.
    constexpr int CHUNK = 64;
    const int noff = 2 * ktol + 1;
    std::atomic<bool> failed{false};
    ql_parallel_for((noff + CHUNK - 1) / CHUNK, threads, [&](int item) {
        std::vector<unsigned char> tone, matches;
        try {
            tone.resize(nuse);
            matches.resize(nstart);
        } catch (const std::bad_alloc &) {
            failed = true;
            return;
        }
        for (int n = item * CHUNK; n < std::min(noff, (item + 1) * CHUNK); n++) {
            const int o = n - ktol;
            const float *row[4];
            tone_rows(table, kc + o, tb, row);
            cands[n] = best_start(row, o, nuse, nstart, hps, tone.data(), matches.data());
        }
    });
    if (failed) return -1;
    std::sort(cands.begin(), cands.end(),
              [](const freq_cand &a, const freq_cand &b) { return freq_cand_cmp_desc(a, b) < 0; });

    const long min_matches = std::lround(min_score / 100.0 * NSYM);
    if (max_hits < 1 || cands[0].matches < min_matches || cands[0].best_start < 0) return 0;
    std::vector<int> accepted{0};
    for (size_t r = 1; r < cands.size() && (int)accepted.size() < max_hits; r++) {
        if (cands[r].matches < min_matches || cands[r].best_start < 0) break;
        bool near = false;
        for (int a : accepted) near = near || std::abs(cands[r].offset - cands[a].offset) < 2 * tb;
        if (!near) accepted.push_back((int)r);
    }
    for (size_t h = 0; h < accepted.size(); h++) {
        const freq_cand &c = cands[accepted[h]];
        hits[h].carrier_hz = (double)(kc + c.offset) * binw + PI4_TONE0_BELOW_CARRIER_HZ;
        hits[h].start_s = (double)c.best_start * hop / rate;
        hits[h].score = (int)std::lround(c.matches * 100.0 / NSYM);
        const soft_syncs z = hit_sync(table, kc + c.offset, tb, c.best_start, hps, nstart);
        hits[h].sync = z.all;
        hits[h].sync_low = z.low;
        hits[h].sync_high = z.high;
    }
    return (int)accepted.size();
}

// Audio band kept around a carrier at target_hz: the four tones, 150 Hz on either side and a
// 50 Hz margin.
static void pass_band(double target_hz, double *lo, double *hi) {
    const double tone0 = target_hz - PI4_TONE0_BELOW_CARRIER_HZ;
    *lo = std::max(0.0, tone0 - 150 - 50);
    *hi = tone0 + 150 + 3 * PI4_TONE_SPACING_HZ + 50;
}

// The real part of the mix folds the band as far below the target as the pass band lies above
// it onto the pass band: whether a transmission at carrier other_hz lies in that mirror band of
// a candidate at carrier_hz mixed to target_hz.
static bool in_mirror_band(double carrier_hz, double target_hz, double other_hz) {
    double lo, hi;
    pass_band(target_hz, &lo, &hi);
    const double tone0 = other_hz - PI4_TONE0_BELOW_CARRIER_HZ;
    const double top = tone0 + 3 * PI4_TONE_SPACING_HZ;
    // Capture frequency nu lands at audio nu + target - carrier, folded when negative.
    return top >= carrier_hz - target_hz - hi && tone0 <= carrier_hz - target_hz - lo;
}

// A hit two tone spacings beside a stronger one shares two of its tones: it scores on that one's
// transmission alone when its other two tones carry no sync of their own.
static bool sidelobe(const pi4_scan_hit &h, const pi4_scan_hit &g) {
    if (!(g.sync > h.sync)) return false;
    const double apart = h.carrier_hz - g.carrier_hz;
    const double two = 2 * PI4_TONE_SPACING_HZ;
    if (std::fabs(apart - two) <= SIDELOBE_HZ) return h.sync_high < SIDELOBE_MAX_SYNC;
    if (std::fabs(apart + two) <= SIDELOBE_HZ) return h.sync_low < SIDELOBE_MAX_SYNC;
    return false;
}

void iq_worth_decoding(const pi4_scan_hit *hits, int n, double target_hz, bool *worth) {
    for (int h = 0; h < n; h++) {
        worth[h] = hits[h].sync >= PI4_SCAN_MIN_SYNC;
        for (int g = 0; g < n && worth[h]; g++)
            worth[h] = !(hits[g].sync >= PI4_SCAN_MIN_SYNC && sidelobe(hits[h], hits[g]));
        for (int g = 0; g < n && !worth[h]; g++)
            worth[h] = hits[g].sync >= PI4_SCAN_MIN_SYNC &&
                       in_mirror_band(hits[h].carrier_hz, target_hz, hits[g].carrier_hz);
    }
}

// Zeroes every bin of an m-point spectrum at `rate` outside lo..hi Hz (either sign).
static void keep_band(fftw_complex *b, int m, int rate, double lo, double hi) {
    for (int k = 0; k < m; k++) {
        const double hz = std::fabs((double)(k <= m / 2 ? k : k - m) * rate / m);
        if (hz < lo || hz > hi) b[k][0] = b[k][1] = 0;
    }
}

int iq_mix_to_audio(const double *i, const double *q, int count, int rate, double carrier_hz,
                    double target_hz, int out_rate, double **out, int *out_count) {
    return iq_mix_to_audio_from(i, q, count, rate, carrier_hz, target_hz, out_rate, 0.0, out,
                                out_count);
}

// Samples mixed at a time from one cosine and sine of the library.
constexpr int MIX_BLOCK = 64;

// a[k] = I[k] cos(phase) - Q[k] sin(phase) (no imaginary component), the phase starting at phase0,
// advanced by dphi after each sample and reduced modulo 2 pi whenever it leaves -1e6 .. 1e6 rad.
// The cosine and sine are the library's at the first sample of each block, turned by a table
// of the angles n dphi: sample n of a block lies d = phase - phase_b from its first, exactly (the
// two are within a factor of two), and d = n dphi + e, e below 4e-9 rad (the rounding of the
// additions), so that turning by n dphi and then by e to first order gives the cosine and sine
// to a few units in the last place. A block that starts too near 0 for that, or in which the
// phase is reduced, takes the library's functions sample by sample.
static void mix_real(const double *i, const double *q, int count, double dphi, double phase0,
                     fftw_complex *a) {
    double step[MIX_BLOCK], tc[MIX_BLOCK], ts[MIX_BLOCK];
    for (int n = 0; n < MIX_BLOCK; n++) {
        step[n] = n * dphi;
        tc[n] = std::cos(step[n]);
        ts[n] = std::sin(step[n]);
    }
    double phase = phase0;
    for (int k0 = 0; k0 < count; k0 += MIX_BLOCK) {
        const int len = std::min(MIX_BLOCK, count - k0);
        const double first = phase, cb = std::cos(first), sb = std::sin(first);
        bool turn = std::fabs(first) >= 2.0 * MIX_BLOCK * std::fabs(dphi);
        for (int n = 0; n < len; n++) {
            double c, s;
            if (turn) {
                const double e = (phase - first) - step[n];
                const double c1 = cb * tc[n] - sb * ts[n], s1 = sb * tc[n] + cb * ts[n];
                c = c1 - s1 * e;
                s = s1 + c1 * e;
            } else {
                c = std::cos(phase);
                s = std::sin(phase);
            }
            a[k0 + n][0] = i[k0 + n] * c - q[k0 + n] * s;
            a[k0 + n][1] = 0;
            phase += dphi;
            if (phase > 1000000 || phase < -1000000) {
                phase = std::fmod(phase, QL_TWO_PI);
                turn = false;
            }
        }
    }
}

// The mixed samples go straight into the resampler's forward transform, and the band-pass
// keeps the bins of its cut spectrum that lie in the pass band before the one inverse
// transform: the resampler's output would only be transformed again to be filtered.
int iq_mix_to_audio_from(const double *i, const double *q, int count, int rate, double carrier_hz,
                         double target_hz, int out_rate, double phase0, double **out,
                         int *out_count) {
    if (!i || !q || count <= 0 || rate <= 0) return -1;
    int m = 0;
    if (resample_length(count, rate, out_rate, &m) != 0) return -1;
    ql_fft_array<fftw_complex> spectrum = ql_fft_alloc<fftw_complex>(count);
    if (!spectrum) return -1;
    fftw_complex *a = spectrum.get();
    mix_real(i, q, count, (target_hz - carrier_hz) * QL_TWO_PI / rate, phase0, a);
    ql_fft_array<fftw_complex> cut = ql_fft_alloc<fftw_complex>(m);
    double *audio = (double *)std::malloc(sizeof(double) * m);
    std::unique_ptr<double, decltype(&free)> hold(audio, &free);
    if (!cut || !audio || resample_transform(a, count, FFTW_FORWARD) != 0) return -1;
    fftw_complex *b = cut.get();
    resample_bins(a, count, b, m);
    spectrum.reset();
    double lo, hi;
    pass_band(target_hz, &lo, &hi);
    keep_band(b, m, out_rate, lo, hi);
    if (resample_transform(b, m, FFTW_BACKWARD) != 0) return -1;
    const double scale = 1.0 / count;
    for (int j = 0; j < m; j++) audio[j] = b[j][0] * scale;
    *out = hold.release();
    *out_count = m;
    return 0;
}

// On-off-keying signal analysis on a baseband: the one-chip-window power map, the
// candidate search over frame starts and frequencies, chip energies and fine
// synchronisation in time, frequency and drift, and the SNR estimate.
#pragma once

#include <vector>

#include "core/qlbb.h"

/// Pair differences of a tile of consecutive starts: row s + 2*i*steps_per_chip holds pair i of
/// start s (zeros where the pair leaves the map), so that starts share the rows they have in
/// common instead of each gathering its own.
struct ql_pair_rows {
    const float *diff;
    size_t stride;      // floats between rows
    int width;          // columns, a multiple of QL_TILE_VEC
    int steps_per_chip; // S
};

/// Column counts of the tiles handed to a mode's score_starts are multiples of this.
enum { QL_TILE_VEC = 8 };

/// A mode's scoring operations, tied to one frame size (the core never passes the pair count).
struct ql_code_ops {
    /// diffs: P rows of `width` pair differences; out_row (zeroed) receives one score per column.
    void (*score_row)(const float *diffs, int width, float *out_row, float *scratch1,
                      float *scratch2);
    /// soft: the P soft values of one frame; larger = better.
    double (*frame_metric)(const float *soft);
    /// Optional: the scores of n consecutive starts from their shared pair rows, the same
    /// values as score_row gives; out (zeroed, rows out_stride apart, rows->width columns)
    /// receives them. 0, or -1 when memory runs out.
    int (*score_starts)(const ql_pair_rows *rows, size_t n, float *out,
                        size_t out_stride) = nullptr;
};

struct ql_chipmap;

/// How a map's frame hypotheses are measured when they are more than the one frame at a start:
/// the aligned frames of a repeating beacon, their chip energies combined.
struct ql_frame_source {
    /// As ql_chip_energies_sp on `map` (whose own source is ignored here): `frames` frames,
    /// the first at start, their mean energy per chip; a chip outside the baseband in any of
    /// them is -1 and not counted.
    int (*energies)(const ql_baseband *bb, const ql_chipmap *map, const void *ctx, int start,
                    double f0, double drift, float *energies);
    const void *ctx;
    int frames; // frames combined, >= 1
};

/// Noise-normalised power map with a one-chip window, plus the frame geometry.
struct ql_chipmap {
    double chip_s;
    double rate;
    int chip_len;       // L, samples per chip
    int steps_per_chip; // 16, or L when L is not a multiple of 16
    int hop;            // samples between positions
    int fft_len;        // n = m*L
    double bin_hz;      // rate / n
    int nbins;          // 2w+1
    int half_bins;      // w; map bin b is baseband frequency (b - w)*bin_hz
    int positions;      // B
    float *power;       // B rows of nbins, owned
    float *noise;       // nbins, owned, >= 1e-30
    int spread_bins;    // u; 0 = clean carrier
    double noise_rescale;
    double spread_gain;
    int pairs;       // P
    int frame_chips; // 2P+1
    const ql_code_ops *ops;
    const ql_frame_source *source; // null: a hypothesis is the one frame at its start
    float *burst_level; // B rows of ql_burst_blocks levels (>= 1) cells were divided by, owned
};

/// Independent noise measurements each chip energy of the map averages, as the soft values
/// model it: the frames a source combines (1 without one), times, on a spread map, the
/// independent cells its energy window sums (spread_gain, rounded), whose noise varies as that
/// of a mean of so many frames.
inline int ql_map_frames(const ql_chipmap *map) {
    const int frames = map->source ? map->source->frames : 1;
    if (map->spread_bins <= 0 || !(map->spread_gain >= 1.5)) return frames;
    return frames * static_cast<int>(map->spread_gain + 0.5);
}

struct ql_candidate {
    int pos;   // map position of chip 0 (may be negative)
    int bin;   // map bin
    double t;  // s
    double df; // Hz from the baseband centre
    double score;
    double z; // robust sigmas above the score-map median
};

enum { QL_MAX_CHIPS = 321, QL_MAX_PAIRS = 160 };

/// One fitted frame hypothesis with its measurements (a plain value).
struct ql_fit {
    int start;    // baseband sample of chip 0 (may be negative)
    double f0;    // Hz from the baseband centre, at the frame's mid time
    double drift; // Hz/s
    double score;
    double noise;
    int valid_chips;
    double noise_rescale;
    double spread_gain;
    int nchips;
    float energy[QL_MAX_CHIPS]; // -1 for a chip outside the baseband
    float soft[QL_MAX_PAIRS];
};

// Chip spectrogram.
int ql_spectrogram(const ql_baseband *bb, double chip_s, double tol_hz, double width_hz,
                   ql_chipmap *out);
void ql_spectrogram_free(ql_chipmap *map);
/// Measures again the rows of map whose window holds a sample of first .. last - 1 of bb, a
/// baseband of the map's rate and length that differs from the map's own there, normalised by
/// the floors (and the spread rescale) the map already holds: the rows elsewhere stay as they
/// are. 0, or -1 when bb does not fit the map or memory runs out.
int ql_spectrogram_redo(const ql_baseband *bb, ql_chipmap *map, long long first, long long last);
/// Median of count values (the mean of the two middle ones for an even count); scratch (count
/// floats) is left holding the values partitioned around the k-th smallest, k = count / 2.
float median_of(const float *values, int count, float *scratch);
/// Three-way comparators for sorting (NaN after every number; use as cmp(a, b) < 0).
int cmp_float(float a, float b);

// Candidate search.
void ql_spec_frame(ql_chipmap *map, int pairs, const ql_code_ops *ops);
int ql_find_candidates(const ql_chipmap *map, double t_min, double t_max, double tol_hz,
                       double edge_frac, double z_min, int max_out, ql_candidate *out,
                       double *median, double *sigma);
int cmp_cand_desc(const ql_candidate &a, const ql_candidate &b); // larger score first

/// A part of a map's starts and carriers: frame starts t_lo .. t_hi s, carriers f_lo .. f_hi Hz
/// from the baseband centre.
struct ql_map_region {
    double t_lo, t_hi;
    double f_lo, f_hi;
};

/// Narrows the map rows (start positions) first .. last and bins bin_lo .. bin_hi to those of
/// region r; false when none is left.
bool ql_region_cells(const ql_chipmap *map, const ql_map_region &r, long long *first,
                     long long *last, int *bin_lo, int *bin_hi);

/// As ql_find_candidates; *sample receives the scores its median and sigma are taken from (of at
/// most 200000 cells evenly spread over the window, in window order).
int ql_find_candidates_kept(const ql_chipmap *map, double t_min, double t_max, double tol_hz,
                            double edge_frac, double z_min, int max_out, ql_candidate *out,
                            double *median, double *sigma, std::vector<float> *sample);

/// As ql_find_candidates_kept on a map that differs from the one the same window's *sample was
/// taken from only within the regions (which should not overlap): the score map is scored over
/// the regions alone, their sampled cells in *sample are scored again, and the median and sigma
/// are those of the sample so brought up to date. -1 also when sample is of another window.
int ql_find_candidates_in(const ql_chipmap *map, double t_min, double t_max, double tol_hz,
                          double edge_frac, double z_min, const ql_map_region *regions,
                          int n_regions, std::vector<float> *sample, int max_out, ql_candidate *out,
                          double *median, double *sigma);

// Chip energies and fine synchronisation.
int ql_chip_energies(const ql_baseband *bb, int chip_len, int nchips, int start, double f0,
                     double drift, float *energies);
/// The map's frame geometry and spread setting; measured through the map's source when it has one.
int ql_chip_energies_sp(const ql_baseband *bb, const ql_chipmap *map, int start, double f0,
                        double drift, float *energies);
void energies_to_soft(const float *energies, int pairs, double noise, double gain, float *soft);
double ql_noise_at(const ql_chipmap *map, double f_hz);
void try_hyp(const ql_baseband *bb, const ql_chipmap *map, int start, double f0, double drift,
             int min_chips, ql_fit *best);
/// Chips a hypothesis needs inside the baseband: ceil((1 - edge_frac) * frame_chips), every
/// chip for a NaN fraction.
int ql_min_chips(double edge_frac, int frame_chips);
/// Scores one hypothesis (start: baseband sample of chip 0; f0: Hz from the baseband centre at
/// the frame's mid time; drift: Hz/s) and keeps it in *best when it scores higher.
typedef void (*ql_hyp_fn)(const ql_baseband *bb, const ql_chipmap *map, const void *ctx, int start,
                          double f0, double drift, int min_chips, ql_fit *best);
/// Fine synchronisation around a coarse origin (baseband sample) and df (Hz): time and
/// frequency, then drift up to max_drift Hz/s (none when not above 0), then a finer time and
/// frequency step, each stage around the best so far. best arrives with score -1e300.
/// 0, or -1 when no hypothesis had enough chips or a start of the grid does not fit an int.
int ql_refine_grid(const ql_baseband *bb, const ql_chipmap *map, long long origin, double df,
                   double max_drift, double edge_frac, int frame_chips, ql_hyp_fn hyp,
                   const void *ctx, ql_fit *best);
int ql_refine(const ql_baseband *bb, const ql_chipmap *map, const ql_candidate *cand,
              double max_drift, double edge_frac, ql_fit *out);
int ql_fit_shift(const ql_baseband *bb, const ql_chipmap *map, const ql_fit *fit, int shift_chips,
                 double edge_frac, ql_fit *out);

/// Mean energies of the ON and of the OFF chips of pattern among the fit's measured chips (a
/// chip outside the baseband, or not a number, counts in neither); -1 when a set is empty.
int ql_on_off_means(const ql_fit *fit, const unsigned char *pattern, double *mean_on,
                    double *mean_off);

// SNR, dB in 2500 Hz of the carrier-on power; -99 when no estimate can be made.
double ql_estimate_snr(const ql_fit *fit, const unsigned char *pattern, double chip_s);
double ql_estimate_snr_bb(const ql_baseband *bb, const ql_chipmap *map, const ql_fit *fit,
                          const unsigned char *pattern, double chip_s);

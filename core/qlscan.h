// Wideband scan: frequencies that carry on-off keying at the chip rate, found by the
// chip-to-chip power jumps of every bin, without decoding.
#pragma once

struct ql_scan_hit {
    double freq_hz; // audio Hz, or Hz from the I/Q capture centre
    double z;       // robust sigmas above the median jump statistic
};

/// q: quadrature channel, or null for audio. Returns the hits written or -1.
int ql_scan(const double *x, const double *q, int count, int rate, double chip_s, double f_lo,
            double f_hi, double z_min, double min_sep_hz, int max_hits, ql_scan_hit *hits,
            int *nbins, int diag);
int ql_scan_w(const double *x, const double *q, int count, int rate, double chip_s, double f_lo,
              double f_hi, double z_min, double min_sep_hz, int max_hits, ql_scan_hit *hits,
              int *nbins, int diag, int jump_window, double min_var_ratio);
int cmp_hit(const ql_scan_hit &a, const ql_scan_hit &b); // larger z first, NaN last

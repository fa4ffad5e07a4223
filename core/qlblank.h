// Impulse blanker of the decoders' front: finds samples far above the local noise level (static
// crashes, ignition noise) and zeroes them before any spectrum is taken.
#pragma once

#include <memory>
#include <vector>

/// One run of blanked samples, [first, last).
struct ql_impulse {
    int first, last;
};

/// Runs to blank in x (audio) or x + i y (I/Q, y not null) at `rate` Hz: samples whose power
/// exceeds the local noise power by the factor that Gaussian noise exceeds once in some 10^14
/// samples, widened by a guard and joined across short gaps. The local power is the larger of
/// the medians of 5 ms block medians over the 100 ms before and after, so that the edge of a
/// strong keyed carrier is not taken for an impulse and a crash of up to a few tens of ms does
/// not raise its own reference.
std::vector<ql_impulse> ql_find_impulses(const double *x, const double *y, int count, int rate);

/// The samples a decoder works on: its input where nothing was blanked, else a blanked copy.
struct ql_blanked {
    const double *x, *y;
    long blanked; // samples zeroed
    std::unique_ptr<double[]> own_x, own_y;
};

/// Blanks impulses for a decoder whose input it may not change; with `diag`, one line on
/// stderr says how many samples were blanked, when there were any. The environment setting
/// QL_BLANKER=off turns the blanker off. When a copy cannot be made the input is used as it is
/// (said under diag).
ql_blanked ql_blank_front(const double *x, const double *y, int count, int rate, int diag);

/// The same, in place on samples the caller owns; the number of samples zeroed.
long ql_blank_in_place(double *x, double *y, int count, int rate, int diag);

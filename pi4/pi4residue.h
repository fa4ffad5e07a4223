// PI4 decode, subtract, search again: each decoded transmission is rebuilt from its message and
// taken out of a copy of the samples, and the search runs again on what is left, so that a
// weaker beacon beside or under a stronger one is found like any other.
#pragma once

#include <functional>

#include "pi4/pi4search.h"

/// Rebuilds the transmission of `message` (8 characters) starting near start_s (s from x[0])
/// with tone 0 near tone0_hz in the 12000 Hz samples x: its continuous-phase tones, the start
/// refined to the sample and tone 0 to a fraction of a hertz, times a complex amplitude fitted
/// over spans of a few symbols; and subtracts it from x. 0, or -1 when no part of it lies in
/// the samples (x is unchanged then).
int pi4_subtract(double *x, int count, double start_s, double tone0_hz, const char *message);

/// pi4_search_block(b, carrier_hz, tol_hz, first, max_taken, judge); then, unless
/// QL_SUBTRACT=off, the transmissions taken so far are subtracted from a copy of the samples and
/// the same search runs on the residue, again after each search of it that takes a new one, a
/// few times at most. searched_again(n) is called before each such search with the number n
/// subtracted for it. judge sees every candidate of every search, but for a decoded message
/// already taken within half a transmission of its start: the residue's search takes that one
/// without showing it. A residue's decoded message that is neither a callsign nor a locator
/// reaches judge as PI4_NO_MESSAGE. Returns the number judge took, over all the searches.
int pi4_search_residue(const pi4_block &b, double carrier_hz, double tol_hz, pi4_stretch first,
                       int max_taken, const std::function<bool(const pi4_candidate &)> &judge,
                       const std::function<void(int subtracted)> &searched_again);

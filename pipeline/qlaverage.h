// Decoding the repeated frames of an on-off-keyed beacon together: the frames one period
// apart are aligned, their chip energies added, and the sum decoded by the ordinary stages.
#pragma once

#include "pipeline/qlpipe.h"

/// Largest sound-card rate error the alignment absorbs: the period is searched within
/// +/- this fraction.
constexpr double QL_AVERAGE_RATE_ERROR = 200e-6;
/// Most frames one averaged decode combines.
constexpr int QL_AVERAGE_MAX_FRAMES = 64;

/// A recording prepared for averaged decodes (its baseband and chip spectrogram, and room for
/// the folded map its decodes share), opaque; one decode at a time per handle.
struct ql_average;

/// Prepares audio (y null) or I/Q (x = I, y = Q) of count samples at rate for the protocols,
/// carrier, search and tunables of params (copied). Null when the recording cannot be decoded
/// (too short, a rate that does not fit) or memory runs out.
ql_average *ql_average_open(const double *x, const double *y, int count, int rate,
                            const ql_params *params);
void ql_average_close(ql_average *a);

/// Decodes `frames` (2 .. QL_AVERAGE_MAX_FRAMES) frames of one beacon, the first starting
/// between t_lo and t_hi s from the recording's start (within the windows of the parameters),
/// each next one period_s later (s at the recorder's nominal rate, a whole frame or more, a
/// rate error up to QL_AVERAGE_RATE_ERROR absorbed). The chip energies of the aligned frames
/// are added before the soft values, the OPERA list decoder, the QUILL LDPC decoder and the
/// deep search, with every acceptance rule of a single frame. Spots sorted by start, dt being
/// the first frame's start; each spot combines all `frames` frames. 0 .. capacity spots, or
/// -1 (bad arguments, frames that do not fit the recording, out of memory).
int ql_average_decode(ql_average *a, double t_lo, double t_hi, double period_s, int frames,
                      ql_spot *spots, int capacity);

/// One averaged decode of a recording (open, decode, close), every start of the first frame
/// that the parameters admit; frames 1 is the plain decode (ql_decode_real or ql_decode_iq).
int ql_decode_averaged(const double *x, const double *y, int count, int rate,
                       const ql_params *params, double period_s, int frames, ql_spot *spots,
                       int capacity);

/// Rate errors tried for `frames` frames period_s apart at a chip of chip_s, 0 first: so many
/// that every rate error up to QL_AVERAGE_RATE_ERROR either way lies close enough to one of
/// them to misplace the last frame by at most an eighth of a chip (0 alone when the whole
/// range does). Writes at most room values and returns their number.
int ql_average_rate_errors(int frames, double period_s, double chip_s, double *out, int room);

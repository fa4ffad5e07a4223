// One decode of a block of samples for every mode the monitor listens for: the on-off-keyed
// modes through the shared pipeline (one spectrogram when their settings agree), PI4 through
// its block decoder; the results as monitor spots.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "apps/mon/monspot.h"
#include "opera/qlcdeep.h"
#include "pipeline/qlblocks.h"
#include "pipeline/qlpipe.h"

/// What the monitor decodes and how.
struct mon_modes {
    int32_t protocols = 0;   // QL_PROTO_* bits
    double opera_mode = 0.5; // OPERA sub-mode; chip 0.256 x mode s
    // NaN carrier: 1500 Hz in receiver audio, the capture centre (0) in I/Q
    double opera_freq_hz = NAN, opera_tol_hz = 200;
    double quill_freq_hz = NAN, quill_tol_hz = 200;
    double pi4_freq_hz = 800, pi4_tol_hz = 150;
    double pi4_period_s = 60;                // a PI4 beacon's period, for averaging its cycles
    double ook_period_s = 0;                 // an OPERA or QUILL beacon's period; 0: unknown
    bool deep = true;                        // OPERA deep search over the known callsigns
    bool known_only = false;                 // report only known callsigns
    std::vector<qlc_known> known;            // OPERA records of the known callsigns
    std::vector<std::array<char, 12>> names; // their texts, for the known-only filter
};

/// Samples of one block: y null for audio, else x = I and y = Q.
struct mon_block {
    const double *x;
    const double *y;
    int count;
    int rate;
};

/// Frame length of a mode's spot, s (protocol: one QL_PROTO_* bit).
double mon_frame_seconds(int32_t protocol, double opera_mode);
/// Decodes the modes of `protocols` (a subset of m.protocols) in the block, keeping the frames
/// that end within [end_min, end_max] s of the block start (end_max negative: no limit).
/// Fills out, sorted by DT, with mode, message, SNR, DT, audio frequency, drift and deep
/// marker; 0, or -1 when the block could not be decoded for any mode.
int mon_decode(const mon_block &b, const mon_modes &m, int32_t protocols, double end_min,
               double end_max, std::vector<mon_spot> *out);
/// The same for a whole recording read on demand, through the block driver of the on-off-keyed
/// modes and PI4 blocks that own their starts: a recording of any length is decoded with a
/// working set of a few blocks. *read_failed when the recording could not be read; -1 then too.
int mon_decode_source(const ql_source &src, const mon_modes &m, bool *read_failed,
                      std::vector<mon_spot> *out);
/// Carrier of OPERA or QUILL: freq_hz, or where NaN the default (1500 Hz in receiver audio,
/// the capture centre in I/Q).
double mon_carrier_hz(double freq_hz, bool iq);
/// Sub-mode text of an OPERA sub-mode: "05" for 0.5, else the number.
std::string mon_opera_sub(double mode);

// The choice among the fitted alignments of a QUILL candidate (defined with the pipeline in
// qlpipe.cpp; declared here for the pipeline's own tests).
#pragma once

#include <functional>

/// Refusal statuses of one alignment of a QUILL frame; 0 is an accepted alignment.
enum {
    QS_NO_FRAME = -1,
    QS_IMPLAUSIBLE = -2,
    QS_OFF_CHIPS = -3,
    QS_OSD_NOT_DISTINCT = -4,
    QS_CONTRADICTED = -5,
};

/// What a candidate's alignments came to.
struct alignment_choice {
    int accepted; // index of the accepted alignment, -1 when none was
    int status;   // none accepted: the lowest refusal status seen (0 when none was tried)
};

/// Tries alignments 0 ... count-1 in order (best score first) and stops at the first one that
/// try_alignment accepts (returns 0); otherwise try_alignment returns that alignment's status.
alignment_choice choose_alignment(int count, const std::function<int(int)> &try_alignment);

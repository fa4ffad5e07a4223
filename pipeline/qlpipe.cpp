// Decode pipeline entry points; the decoding stages are not connected yet: no spot is found.
#include "pipeline/qlpipe.h"

int ql_decode_real(const double *, int, int, const ql_params *, ql_spot *, int) {
    return 0;
}

int ql_decode_iq(const double *, const double *, int, int, const ql_params *, ql_spot *, int) {
    return 0;
}

int ql_decode_wide(const double *, const double *, int, int, const ql_params *, double, int,
                   ql_spot *, int) {
    return 0;
}

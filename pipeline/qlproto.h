/* Protocol bits shared by the decode records and the decoder handle: one bit per frame
 * kind, combined with | to select several. */
#pragma once

enum {
    QL_PROTO_OPERA = 1,
    QL_PROTO_QUILL_S = 2,
    QL_PROTO_QUILL_L = 4,
    QL_PROTO_PI4 = 8,
    QL_PROTO_ALL = QL_PROTO_OPERA | QL_PROTO_QUILL_S | QL_PROTO_QUILL_L | QL_PROTO_PI4
};

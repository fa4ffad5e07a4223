// Cost floor of a decode: reads a recording the way the decoders do and takes one FFT over the
// whole of it (real input, or complex I/Q with -i). Timed as a whole process like the decoders,
// in the same run: a decoder's time over this one is its cost against the floor.
#include "core/iqread.h"
#include "core/qlbb.h"
#include "core/wavread.h"

#include <cstdio>
#include <cstring>

// One transform of the recording's length, rounded up to a size with small prime factors.
static int transform(const double *x, const double *y, int count, int rate) {
    ql_spectrum s;
    const int rc = y ? ql_spectrum_iq(x, y, count, rate, rate, &s)
                     : ql_spectrum_real(x, count, rate, rate, &s);
    if (rc == 0) ql_spectrum_free(&s);
    return rc;
}

static int floor_of(const char *path, bool iq) {
    if (iq) {
        iq_capture c;
        if (iq_read(path, &c) != 0) return -1;
        const int rc = transform(c.i, c.q, c.count, c.rate);
        iq_free(&c);
        return rc;
    }
    wav_audio a;
    if (wav_read(path, &a) != 0) return -1;
    const int rc = transform(a.samples, nullptr, a.count, a.rate);
    wav_free(&a);
    return rc;
}

int main(int argc, char **argv) {
    const bool iq = argc == 3 && std::strcmp(argv[1], "-i") == 0;
    if (argc != 2 && !iq) {
        std::fprintf(stderr, "usage: bench_floor [-i] FILE\n");
        return 2;
    }
    if (floor_of(argv[argc - 1], iq) != 0) {
        std::fprintf(stderr, "bench_floor: cannot read or transform '%s'\n", argv[argc - 1]);
        return 1;
    }
    return 0;
}

// PI4 convolutional code (K = 32, rate 1/2, 31 zero tail bits) and its Fano sequential
// decoder; pi4_decode_message goes from symbol metrics to the 8-character message.
#include "pi4/pi4fano.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/qlbb.h"
#include "pi4/pi4msg.h"
#include "pi4/pi4sync.h"

// Implements a rate-1/2 convolutional code in both directions and turns 146 soft symbol metrics
// into an 8-character text. Decoding puts the metrics back into code order, normalises them to
// soft bytes around 128, looks these up in an integer metric table, lets the sequential search
// pick a path through the bit tree, and reads the first 42 bits of that path as a base-38 number.
// Encoder and search both derive code bits from the same two polynomials and the same shift
// direction, so these must change together. The working state is local to each call.
static constexpr uint32_t POLY1 = 0xf2d05351u;
static constexpr uint32_t POLY2 = 0xe4613c47u;
static constexpr int TAIL_BITS = 31;
// 38^8 = 4347792138496 is just below 2^42 = 4398046511104, so 42 bits hold 8 characters of a
// 38-letter alphabet.
static constexpr int MSG_BITS = 42;
static constexpr int CODE_BITS = MSG_BITS + TAIL_BITS; // 73 input bits, 146 code bits

const unsigned char Partab[256] = {
    0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1,
    1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
    1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
    0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1,
    1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
    0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1,
    0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1,
    1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
};

const float xx0[256] = {
    1,      1,      1,      1,      1,      1,      1,      1,      1,      1,      1,      1,
    1,      1,      1,      1,      1,      1,      1,      1,      1,      1,      1,      1,
    1,      1,      1,      1,      1,      1,      1,      1,      1,      1,      1,      1,
    1,      1,      1,      1,      1,      1,      1,      1,      1,      1,      1,      1,
    0.988,  1,      0.991,  0.993,  1,      0.995,  1,      0.991,  1,      0.991,  0.992,  0.991,
    0.99,   0.99,   0.992,  0.996,  0.99,   0.994,  0.993,  0.991,  0.992,  0.989,  0.991,  0.987,
    0.985,  0.989,  0.984,  0.983,  0.979,  0.977,  0.971,  0.975,  0.974,  0.97,   0.97,   0.97,
    0.967,  0.962,  0.96,   0.957,  0.956,  0.953,  0.942,  0.946,  0.937,  0.933,  0.929,  0.92,
    0.917,  0.911,  0.903,  0.895,  0.884,  0.877,  0.869,  0.858,  0.846,  0.834,  0.821,  0.806,
    0.79,   0.775,  0.755,  0.737,  0.713,  0.691,  0.667,  0.64,   0.612,  0.581,  0.548,  0.51,
    0.472,  0.425,  0.378,  0.328,  0.274,  0.212,  0.146,  0.075,  0,      -0.079, -0.163, -0.249,
    -0.338, -0.425, -0.514, -0.606, -0.706, -0.796, -0.895, -0.987, -1.084, -1.181, -1.28,  -1.376,
    -1.473, -1.587, -1.678, -1.79,  -1.882, -1.992, -2.096, -2.201, -2.301, -2.411, -2.531, -2.608,
    -2.69,  -2.829, -2.939, -3.058,
};

static inline int parity(uint32_t x) {
    return __builtin_parity(x);
}

// Code-bit pair index 2*c1 + c2 of the encoder output for a register state.
static inline int pair_index(uint32_t state) {
    // Both polynomials have their lowest bit set, so flipping the newest input bit flips both code
    // bits. The search relies on this when it takes index ^ 3 for the other branch.
    return parity(state & POLY1) << 1 | parity(state & POLY2);
}

int encode(unsigned char *symbols, const unsigned char *data, unsigned int nbytes) {
    uint32_t state = 0;
    for (unsigned int k = 0; k < nbytes; k++) {
        for (int b = 7; b >= 0; b--) {
            // The newest bit enters at the bottom and the oldest falls off the top. From an empty
            // register, input 1 then 0 gives code bits 1 1, then 0 1.
            state = state << 1 | ((data[k] >> b) & 1u);
            *symbols++ = static_cast<unsigned char>(parity(state & POLY1));
            *symbols++ = static_cast<unsigned char>(parity(state & POLY2));
        }
    }
    return 0;
}

void pi4_getmet(int mettab[2][256], int *delta) {
    for (int v = 0; v < 256; v++) {
        // The curve covers 160 entries; beyond them a straight line continues it downwards.
        // Subtracting 0.5 per code bit makes a right path tend to rise and a wrong one fall: entry
        // 0 gives 25, the undecided 128 gives -25, and 255 gives -679.
        float x = v < 160 ? xx0[v] : -3.164f - static_cast<float>(v - 160) * 6.822f / 65.3f;
        float y = (x - 0.5f) * 50.0f;
        mettab[0][v] = y >= 0.0f ? static_cast<int>(y + 0.5f) : static_cast<int>(y - 0.5f);
    }
    // A sent 1 is the mirror image about 128. Value 0 has no partner, as 256 is outside the table,
    // so it copies its neighbour.
    for (int v = 1; v < 256; v++) mettab[1][256 - v] = mettab[0][v];
    mettab[1][0] = mettab[1][1];
    *delta = 170;
}

struct fano_node {
    uint32_t encstate; // register after this position's chosen input bit
    int gamma;         // path metric up to this node
    int metrics[4];    // branch metrics by code-bit pair index
    int tm[2];         // better and worse branch metric leaving the node
    int i;             // 0: following the better branch, 1: the worse one
};

// Walks the tree one node at a time, going forward while the path metric stays at or above
// threshold t, otherwise backing up to untried branches, and lowering t when there is no way back.
// Nothing is written to the outputs when nbits is not positive or allocation fails, but they are
// filled when the cycle budget runs out.
int fano(int *metric, int *cycles, int *maxnp, unsigned char *data, const unsigned char *symbols,
         int nbits, const int mettab[2][256], int delta, int maxcycles) {
    if (nbits <= 0) return -1;
    const size_t count = static_cast<size_t>(nbits) + 1;
    ql_array<fano_node> nodes = ql_alloc<fano_node>(count);
    if (!nodes) {
        fprintf(stderr, "malloc failed\n");
        return -1;
    }
    fano_node *n = nodes.get();
    std::fill(n, n + count, fano_node{});
    // Looking up all four code-bit pairs beforehand makes each later visit a plain read. Soft
    // values 255 and 1 give 50 for pair 2 (bits 1, 0) and -1358 for pair 1.
    for (int k = 0; k < nbits; k++) {
        int a = symbols[2 * k], b = symbols[2 * k + 1];
        n[k].metrics[0] = mettab[0][a] + mettab[0][b];
        n[k].metrics[1] = mettab[0][a] + mettab[1][b];
        n[k].metrics[2] = mettab[1][a] + mettab[0][b];
        n[k].metrics[3] = mettab[1][a] + mettab[1][b];
    }
    const int tail = nbits - TAIL_BITS;

    // The node in hand is *p; the threshold tightening of a first visit takes as many steps of
    // delta as fit under the new path metric at once.
    fano_node *p = n, *furthest = n;
    fano_node *const last = n + nbits, *const tail_node = n + tail;
    p->encstate = 0;
    int lsym = pair_index(0);
    int m0 = p->metrics[lsym], m1 = p->metrics[lsym ^ 3];
    if (m0 > m1) {
        p->tm[0] = m0;
        p->tm[1] = m1;
    } else {
        p->tm[0] = m1;
        p->tm[1] = m0;
        p->encstate = 1;
    }
    p->i = 0;
    p->gamma = 0;
    int t = 0;

    const long long budget = static_cast<long long>(maxcycles) * nbits;
    long long cycle;
    for (cycle = 1; cycle <= budget; cycle++) {
        // Taken before the step forward, so a completed decode of 73 bits reports 72.
        if (p > furthest) furthest = p;
        const int ngamma = p->gamma + p->tm[p->i];
        // Only a node whose metric is below t + delta may tighten t. Tightening on a revisit after
        // t was lowered would undo the lowering and repeat the same search. With t = 0, delta =
        // 170 and a new metric of 400, t becomes 340.
        if (ngamma >= t) {
            // First visit of this node: tighten the threshold as far as the path allows.
            if (p->gamma < t + delta) t += delta * ((ngamma - t) / delta);
            p[1].gamma = ngamma;
            p[1].encstate = p->encstate << 1;
            if (++p == last) break;
            lsym = pair_index(p->encstate);
            // Tail inputs are known zeros, so there is one branch and the shifted-in 0 stays;
            // tm[1] is not read for these nodes.
            if (p >= tail_node) {
                p->tm[0] = p->metrics[lsym];
            } else {
                // Selects rather than a branch: on noise either branch is as likely.
                m0 = p->metrics[lsym];
                m1 = p->metrics[lsym ^ 3];
                const bool one = !(m0 > m1);
                p->tm[0] = one ? m1 : m0;
                p->tm[1] = one ? m0 : m1;
                p->encstate |= static_cast<uint32_t>(one);
            }
            p->i = 0;
            continue;
        }
        for (;;) {
            // The root test must come first, since p[-1] does not exist there. If the previous
            // node is below t too, backing up cannot help, so t drops by delta and the search goes
            // forward again from this node.
            if (p == n || p[-1].gamma < t) {
                // Back to the better branch (i is 0 or 1).
                t -= delta;
                p->encstate ^= static_cast<uint32_t>(p->i);
                p->i = 0;
                break;
            }
            p--;
            // A node is left behind if its worse branch was already taken or if it lies in the
            // tail. Otherwise flipping the lowest register bit switches it to the other input.
            if (p < tail_node && p->i != 1) {
                p->i = 1;
                p->encstate ^= 1;
                break;
            }
        }
    }
    *metric = p->gamma;
    // The low 8 register bits at node 7 + 8k are input bits 8k to 8k + 7, first bit highest. For
    // 73 bits this yields 9 bytes and leaves out the last tail bit.
    for (int k = 0; k < nbits / 8; k++)
        data[k] = static_cast<unsigned char>(n[7 + 8 * k].encstate & 255);
    *cycles = static_cast<int>(cycle + 1);
    *maxnp = static_cast<int>(furthest - n);
    // Running out of budget leaves cycle at budget + 1, which is reported as failure.
    return cycle < budget ? 0 : -1;
}

// Counts through 0..255, reverses the 8 bits and keeps results below 146. The order begins 0, 128,
// 64, 32, 96: 3 reverses to 192 and 5 to 160, both skipped.
void pi4_interleave_order(unsigned char order[146]) {
    int i = 0;
    for (int j = 0; j < 256; j++) {
        int r = 0;
        for (int b = 0; b < 8; b++) r |= ((j >> b) & 1) << (7 - b);
        if (r < PI4_SYMBOLS) order[i++] = static_cast<unsigned char>(r);
    }
}

int pi4_decode_message(const float *metrics, char message[9], int *fano_metric) {
    return pi4_decode_message_scaled(metrics, 1.0, message, fano_metric);
}

int pi4_decode_message_scaled(const float *metrics, double scale, char message[9],
                              int *fano_metric) {
    unsigned char order[PI4_SYMBOLS];
    pi4_interleave_order(order);
    double d[PI4_SYMBOLS];
    double sum = 0.0;
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        d[i] = metrics[order[i]];
        sum += d[i];
    }
    double mean = sum / static_cast<double>(PI4_SYMBOLS);
    double var = 0.0;
    for (int i = 0; i < PI4_SYMBOLS; i++) var += (d[i] - mean) * (d[i] - mean);
    double sd = std::sqrt(var / static_cast<double>(PI4_SYMBOLS - 1));
    // Equal metrics have no spread; the floor avoids dividing by zero and makes every symbol 128.
    if (sd < 1e-9) sd = 1e-9;

    unsigned char soft[PI4_SYMBOLS];
    for (int i = 0; i < PI4_SYMBOLS; i++) {
        double g = (d[i] - mean) / sd * (30.0 * scale);
        // A non-finite sample anywhere makes g NaN: treat that symbol as undecided.
        if (std::isnan(g)) g = 0.0;
        // One standard deviation is 30 steps at scale 1, so the limit takes effect beyond about
        // 4.2 deviations and soft values stay within 1..255. The NaN test has to precede it,
        // because fmax would turn NaN into -127, a confident 0.
        g = std::fmin(std::fmax(g, -127.0), 127.0);
        soft[i] = static_cast<unsigned char>(std::lround(g) + 128);
    }

    int mettab[2][256];
    int delta;
    pi4_getmet(mettab, &delta);
    unsigned char data[CODE_BITS / 8];
    int path = 0, cycles = 0, furthest = 0;
    int rc = fano(&path, &cycles, &furthest, data, soft, CODE_BITS, mettab, delta, 100000);
    // The path metric is handed out even when decoding fails, while message is then left
    // untouched.
    if (fano_metric) *fano_metric = path;
    if (rc != 0) return -1;

    uint64_t v = 0;
    for (int e = 0; e < MSG_BITS; e++) v = v << 1 | ((data[e / 8] >> (7 - e % 8)) & 1u);
    // Digits come out least significant first, hence filling from the end: v = 39 puts alphabet
    // entry 1 in the last two places and entry 0 in the others.
    for (int p = 7; p >= 0; p--) {
        message[p] = PI4_ALPHABET[v % 38];
        v /= 38;
    }
    message[8] = '\0';
    return 0;
}

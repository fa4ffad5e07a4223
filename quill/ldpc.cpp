// Binary LDPC codes: table loader, encoder, syndrome count, belief-propagation decoder with
// an ordered-statistics fallback on the channel values, and the progressive-edge-growth
// construction that makes the stored tables.
#include "quill/ldpc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Carries a code from its tables or its construction to a decoded word. ldpc_load or ldpc_build
// fills an ldpc_code, whose check and code-bit lists describe the same edges from both ends and
// whose generator rows are packed 64 bits to a word. ldpc_encode XORs generator rows. ldpc_decode
// takes a hard word and reliabilities from the soft values, runs propagate over the numbering made
// by map_edges and, if no codeword comes out, lets osd search near the hard word. Nothing is kept
// between calls; every routine works on the record it is given.
enum { MAX_N = 256, MAX_CHECK_DEG = 32, MAX_VAR_DEG = 8, MAX_EDGES = MAX_N * MAX_VAR_DEG };

// Checks above this degree take no further edges during construction.
static const int DEG_CAP = 30;
// Larger than any cycle length these arrays can hold, so std::min replaces it at the first cycle
// found.
static const int NO_CYCLE = 1 << 30;

// The zeroing matters: the degree counters double as append positions, and generator rows are
// built by setting bits only, so leftovers of a failed attempt would corrupt the next one.
static void clear_code(ldpc_code *code, int n, int k, int col_weight) {
    std::memset(code, 0, sizeof *code);
    code->n = n;
    code->k = k;
    code->m = n - k;
    code->col_weight = col_weight;
}

static int words_for(int n) {
    return (n + 63) / 64;
}

static bool bit_of(const uint64_t *set, int j) {
    return (set[j >> 6] >> (j & 63)) & 1u;
}

static void set_bit(uint64_t *set, int j) {
    set[j >> 6] |= uint64_t(1) << (j & 63);
}

// Sum of rel[j] over the set bits j of (c XOR h), in increasing j.
static double discrepancy(const uint64_t *c, const uint64_t *h, const double *rel, int nw) {
    double d = 0.0;
    for (int w = 0; w < nw; w++) {
        uint64_t x = c[w] ^ h[w];
        while (x) {
            // Only differing positions are visited: words that differ at bits 3 and 70 cost rel[3]
            // + rel[70]. The next statement clears the lowest set bit, for example 1010 to 1000.
            d += rel[w * 64 + __builtin_ctzll(x)];
            x &= x - 1;
        }
    }
    return d;
}

// The n limit of 192 follows from the three 64-bit words stored per generator row. check_var must
// hold as many bytes as the degrees add up to, since its length is not passed. A -1 from inside
// the loops leaves the record partly filled, so it must not be used then.
int ldpc_load(ldpc_code *code, int n, int k, const unsigned char *check_deg,
              const unsigned char *check_var, const uint64_t *gen, const unsigned char *pivot) {
    if (!code || !check_deg || !check_var || !gen || !pivot) return -1;
    if (n < 1 || n > 192 || k < 0 || k >= n) return -1;
    clear_code(code, n, k, 3);
    size_t pos = 0;
    for (int c = 0; c < code->m; c++) {
        if (check_deg[c] > MAX_CHECK_DEG) return -1;
        for (int t = 0; t < check_deg[c]; t++) {
            // pos runs on across checks: with degrees 3 and 2, check 0 takes bytes 0 to 2 and
            // check 1 bytes 3 and 4.
            int v = check_var[pos++];
            if (v >= n || code->var_deg[v] == MAX_VAR_DEG) return -1;
            code->check_var[c][code->check_deg[c]++] = v;
            code->var_check[v][code->var_deg[v]++] = c;
        }
    }
    for (int i = 0; i < k; i++) {
        if (pivot[i] >= n) return -1;
        // Stored rows are three words wide and those in the record four; the fourth keeps the zero
        // from clear_code.
        for (int w = 0; w < 3; w++) code->gen[i][w] = gen[size_t(i) * 3 + w];
        code->pivot[i] = pivot[i];
    }
    return 0;
}

void ldpc_encode(const ldpc_code *code, const unsigned char *info, unsigned char *bits) {
    uint64_t sum[4] = {0, 0, 0, 0};
    // The code is linear, so info bits 1, 0, 1 give row 0 XOR row 2. Any nonzero info byte counts
    // as 1.
    for (int i = 0; i < code->k; i++)
        if (info[i])
            for (int w = 0; w < 4; w++) sum[w] ^= code->gen[i][w];
    for (int j = 0; j < code->n; j++) bits[j] = bit_of(sum, j);
}

// Zero means that bits is a codeword, which is the stopping test of propagate. Only the lowest bit
// of each byte counts.
int ldpc_syndrome_weight(const ldpc_code *code, const unsigned char *bits) {
    int weight = 0;
    for (int c = 0; c < code->m; c++) {
        int parity = 0;
        for (int t = 0; t < code->check_deg[c]; t++) parity ^= bits[code->check_var[c][t]] & 1;
        weight += parity;
    }
    return weight;
}

bool cmp_rel(const double *rel, int a, int b) {
    // std::sort needs a strict weak ordering, which a bare > does not give once a NaN is present.
    // Here NaNs tie with each other and follow every number: {1, NaN, 5} sorts as indices 2, 0, 1.
    if (std::isnan(rel[a])) return false;
    if (std::isnan(rel[b])) return true;
    return rel[a] > rel[b];
}

// Edge layout of the message arrays: the edges of check c occupy [first[c], first[c] +
// check_deg[c]); var_edge[v][i] is the edge of v's i-th check in var_check order.
struct edge_map {
    int first[MAX_N];
    int var_of[MAX_EDGES];
    int var_edge[MAX_N][MAX_VAR_DEG];
};

// Numbers edges in check order, so that a check's messages lie side by side, and records for each
// code bit where its own messages are. Returns the edge count, or -1 when a degree or index is out
// of range or a check lists a code bit that has no matching entry for it.
static int map_edges(const ldpc_code *code, edge_map *map) {
    int edges = 0;
    for (int v = 0; v < code->n; v++) {
        if (code->var_deg[v] < 0 || code->var_deg[v] > MAX_VAR_DEG) return -1;
        for (int i = 0; i < MAX_VAR_DEG; i++) map->var_edge[v][i] = -1;
    }
    for (int c = 0; c < code->m; c++) {
        if (code->check_deg[c] < 0 || code->check_deg[c] > MAX_CHECK_DEG) return -1;
        map->first[c] = edges;
        for (int t = 0; t < code->check_deg[c]; t++) {
            int v = code->check_var[c][t];
            if (v < 0 || v >= code->n || edges == MAX_EDGES) return -1;
            // Looks for an entry of v that names c and has no edge yet. The second condition gives
            // a pair listed twice two separate edges instead of one shared message.
            int i = 0;
            while (i < code->var_deg[v] && (code->var_check[v][i] != c || map->var_edge[v][i] >= 0))
                i++;
            if (i == code->var_deg[v]) return -1;
            map->var_edge[v][i] = edges;
            map->var_of[edges++] = v;
        }
    }
    return edges;
}

// Flooding belief propagation, stopped early at a fixed point; 1 when the hard decision in bits
// satisfies every check.
static int propagate(const ldpc_code *code, const edge_map *map, int edges, const float *llr,
                     int max_iter, unsigned char *bits) {
    double ch[MAX_N], post[MAX_N];
    double to_check[MAX_EDGES], to_var[MAX_EDGES];
    // The sign is turned round: inside this function a positive value favours 0, which makes the
    // tanh product below follow even parity. The hard decision p < 0.0 turns it back, with an
    // exact zero read as 0.
    for (int j = 0; j < code->n; j++) ch[j] = -double(llr[j]);
    for (int e = 0; e < edges; e++) to_check[e] = ch[map->var_of[e]];
    for (int it = 0; it < max_iter; it++) {
        for (int c = 0; c < code->m; c++) {
            const int e0 = map->first[c], deg = code->check_deg[c];
            double t[MAX_CHECK_DEG];
            double prod = 1.0;
            for (int s = 0; s < deg; s++) {
                double x = to_check[e0 + s];
                // The constant is tanh(15), the value at the limit of 30, so both signs saturate
                // at the same size.
                double tv = x > 30.0 ? 0.9999999999998128 : std::tanh(std::max(x, -30.0) / 2.0);
                if (std::fabs(tv) < 1e-12) tv = 1e-12;
                t[s] = tv;
                prod *= tv;
            }
            for (int s = 0; s < deg; s++) {
                // Dividing the whole product by one factor leaves that of the others: tanh values
                // 0.5, -0.8, 0.9 multiply to -0.36, so the first edge gets -0.72 and a message of
                // about -1.82. The clamp keeps atanh finite and limits messages to about 14.5 in
                // size.
                double r = std::clamp(prod / t[s], -0.999999, 0.999999);
                to_var[e0 + s] = 2.0 * std::atanh(r);
            }
        }
        for (int v = 0; v < code->n; v++) {
            double p = ch[v];
            for (int i = 0; i < code->var_deg[v]; i++) p += to_var[map->var_edge[v][i]];
            post[v] = p;
            bits[v] = p < 0.0;
        }
        // Tested before the messages are updated, so on success bits holds the codeword itself.
        if (ldpc_syndrome_weight(code, bits) == 0) return 1;
        bool moved = false;
        for (int e = 0; e < edges; e++) {
            // A check's own message is taken out of what is sent back to it; otherwise it would
            // count its own opinion as fresh evidence.
            const double next = post[map->var_of[e]] - to_var[e];
            moved |= next != to_check[e];
            to_check[e] = next;
        }
        // Messages that repeat exactly repeat for ever: the remaining iterations cannot converge.
        if (!moved) return 0;
    }
    return 0;
}

// Ordered statistics of the given order on the channel reliabilities rel and hard decision
// hard; writes the best codeword found and returns next-best minus best discrepancy.
static double osd(const ldpc_code *code, const double *rel, const uint64_t *hard, int order,
                  int span, uint64_t *best) {
    const int n = code->n, nw = words_for(n);
    int sorted[MAX_N];
    for (int j = 0; j < n; j++) sorted[j] = j;
    std::sort(sorted, sorted + n, [rel](int a, int b) { return cmp_rel(rel, a, b); });

    uint64_t g[MAX_N][4];
    // Elimination overwrites the rows, so it works on a copy and leaves the shared code untouched.
    std::memcpy(g, code->gen, sizeof(uint64_t) * 4 * size_t(code->k));
    int basis[MAX_N];
    int rows = 0;
    // Picks the k most reliable positions that are linearly independent. A position whose column
    // no remaining row can supply depends on those already taken and is passed over.
    for (int idx = 0; idx < n && rows < code->k; idx++) {
        const int p = sorted[idx];
        int r = rows;
        while (r < code->k && !bit_of(g[r], p)) r++;
        if (r == code->k) continue;
        std::swap(g[r], g[rows]);
        // Earlier rows are cleared too, so row i ends with a 1 at basis[i] and 0 at every other
        // basis position. Rows 110 and 011 taken with bit 1 first, then bit 0, become 011 and 101.
        // XORing in one row then flips exactly one basis decision.
        for (int i = 0; i < code->k; i++)
            if (i != rows && bit_of(g[i], p))
                for (int w = 0; w < nw; w++) g[i][w] ^= g[rows][w];
        basis[rows++] = p;
    }

    // Start word: the codeword that agrees with the hard decision at every basis position.
    uint64_t c0[4] = {0, 0, 0, 0};
    for (int i = 0; i < rows; i++)
        if (bit_of(hard, basis[i]))
            for (int w = 0; w < nw; w++) c0[w] ^= g[i][w];
    std::memcpy(best, c0, sizeof c0);
    double d_best = discrepancy(c0, hard, rel, nw), second = 1e30;
    auto test = [&](const uint64_t *c) {
        double d = discrepancy(c, hard, rel, nw);
        // With best 5 and second 9, a candidate at 3 gives 3 and 5, and one at 4 then gives 3 and
        // 4, a margin of 1. A tie keeps the earlier word and brings the margin to 0.
        if (d < d_best) {
            second = d_best;
            d_best = d;
            std::memcpy(best, c, sizeof(uint64_t) * 4);
        } else {
            second = std::min(second, d);
        }
    };
    uint64_t c[4] = {0, 0, 0, 0};
    if (order >= 1)
        for (int i = 0; i < rows; i++) {
            for (int w = 0; w < nw; w++) c[w] = c0[w] ^ g[i][w];
            test(c);
        }
    if (order >= 2) {
        // The basis runs from most to least reliable, so the last span entries are the likeliest
        // to be wrong. With 69 rows, a span of 20 starts at 49 and tries 190 pairs; a span of 0
        // tries all 2346.
        const int s = span > 0 && span < rows ? rows - span : 0;
        uint64_t c1[4] = {0, 0, 0, 0};
        for (int i1 = s; i1 < rows; i1++) {
            for (int w = 0; w < nw; w++) c1[w] = c0[w] ^ g[i1][w];
            for (int i2 = i1 + 1; i2 < rows; i2++) {
                for (int w = 0; w < nw; w++) c[w] = c1[w] ^ g[i2][w];
                test(c);
            }
        }
    }
    return second - d_best;
}

// When propagation fails and osd_order is negative, bits has already been overwritten, while info,
// cost, margin and method are untouched.
int ldpc_decode(const ldpc_code *code, const float *llr, int max_iter, int osd_order, int osd_span,
                unsigned char *bits, unsigned char *info, double *cost, double *margin,
                int *method) {
    if (!code || !llr || !bits || !info || !cost || !method) return -1;
    const int n = code->n;
    if (n < 1 || n > MAX_N || code->k < 0 || code->k >= n || code->m != n - code->k) return -1;
    const int nw = words_for(n);
    double rel[MAX_N] = {};
    uint64_t hard[4] = {0, 0, 0, 0}, word[4] = {0, 0, 0, 0};
    for (int j = 0; j < n; j++) {
        rel[j] = std::fabs(double(llr[j]));
        // Here a set bit means 1 likelier, the caller's sign. A value of exactly 0 gives 0 and
        // costs nothing either way.
        if (llr[j] > 0.0f) set_bit(hard, j);
    }

    int how = 0;
    double marg = 1e30;
    if (max_iter > 0) {
        edge_map map;
        int edges = map_edges(code, &map);
        if (edges < 0) return -1;
        if (propagate(code, &map, edges, llr, max_iter, bits)) {
            how = 1;
            for (int j = 0; j < n; j++)
                if (bits[j]) set_bit(word, j);
        }
    }
    if (!how) {
        if (osd_order < 0) return -1;
        // The search starts from the channel values, not from where propagation stopped, so a run
        // that settled on a wrong answer does not mislead it.
        marg = osd(code, rel, hard, osd_order, osd_span, word);
        how = 2;
    }

    for (int j = 0; j < n; j++) bits[j] = bit_of(word, j);
    // Works because the code is systematic: generator row i is the only one with a 1 at pivot[i].
    for (int i = 0; i < code->k; i++) info[i] = bits[code->pivot[i]];
    *cost = discrepancy(word, hard, rel, nw);
    if (margin) *margin = marg;
    *method = how;
    return 0;
}

// A 32-bit xorshift step. Zero maps to zero, so the state must start nonzero; the same start
// repeats the same sequence.
static uint32_t draw(uint32_t *s) {
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

// Keeps the entries of list (count in *nc) whose check degree is at most DEG_CAP and, among
// those, of minimal degree.
static void keep_least_used(const ldpc_code *code, int *list, int *nc) {
    // Starting one above the cap leaves the list empty when every entry exceeds it. Degrees 4, 2,
    // 2, 31 keep the two entries of degree 2. The list is compacted in place, as kept cannot pass
    // i.
    int best = DEG_CAP + 1, kept = 0;
    for (int i = 0; i < *nc; i++) best = std::min(best, code->check_deg[list[i]]);
    for (int i = 0; i < *nc; i++)
        if (code->check_deg[list[i]] == best && best <= DEG_CAP) list[kept++] = list[i];
    *nc = kept;
}

// Check distances from variable v over the edges placed so far (-1 = unreachable).
static void check_distances(const ldpc_code *code, int v, int *dist) {
    // A node is queued only on its first visit, so n + m entries suffice. Breadth-first order
    // makes that first distance the shortest.
    int var_dist[MAX_N], queue[2 * MAX_N];
    for (int c = 0; c < code->m; c++) dist[c] = -1;
    for (int u = 0; u < code->n; u++) var_dist[u] = -1;
    int head = 0, tail = 0;
    var_dist[v] = 0;
    queue[tail++] = v; // variables as u, checks as MAX_N + c
    while (head < tail) {
        const int node = queue[head++];
        if (node < MAX_N) {
            for (int i = 0; i < code->var_deg[node]; i++) {
                const int c = code->var_check[node][i];
                if (dist[c] < 0) {
                    dist[c] = var_dist[node] + 1;
                    queue[tail++] = MAX_N + c;
                }
            }
        } else {
            const int c = node - MAX_N;
            for (int t = 0; t < code->check_deg[c]; t++) {
                const int u = code->check_var[c][t];
                if (var_dist[u] < 0) {
                    var_dist[u] = dist[c] + 1;
                    queue[tail++] = u;
                }
            }
        }
    }
}

// Places every edge by progressive edge growth; -1 when some edge finds no check.
static int grow_edges(ldpc_code *code, uint32_t state) {
    const int m = code->m;
    int cand[MAX_N], dist[MAX_N];
    for (int v = 0; v < code->n; v++) {
        for (int e = 0; e < code->col_weight; e++) {
            int nc = 0;
            if (e == 0) {
                for (int c = 0; c < m; c++) cand[nc++] = c;
            } else {
                // Repeated for each edge because the previous one changed the distances. Joining v
                // to a check at distance d closes a cycle of d + 1 edges, so distance 5 gives 6. A
                // check out of reach closes none and is preferred; otherwise the farthest are
                // taken.
                check_distances(code, v, dist);
                int far = 0;
                bool unreached = false;
                for (int c = 0; c < m; c++) {
                    if (dist[c] < 0) unreached = true;
                    far = std::max(far, dist[c]);
                }
                for (int c = 0; c < m; c++)
                    if (unreached ? dist[c] < 0 : dist[c] == far) cand[nc++] = c;
            }
            keep_least_used(code, cand, &nc);
            // When the preferred checks are all above the cap, a shorter cycle is accepted, but
            // not a second edge to a check v already has. The first edge needs no such retry,
            // since every check was a candidate.
            if (nc == 0 && e > 0) {
                for (int c = 0; c < m; c++) {
                    bool linked = false;
                    for (int i = 0; i < code->var_deg[v]; i++) linked |= code->var_check[v][i] == c;
                    if (!linked) cand[nc++] = c;
                }
                keep_least_used(code, cand, &nc);
            }
            if (nc == 0) return -1;
            // One draw is used for each edge, even with a single candidate, so the start state
            // fixes the whole graph.
            const int c = cand[draw(&state) % uint32_t(nc)];
            code->var_check[v][code->var_deg[v]++] = c;
            code->check_var[c][code->check_deg[c]++] = v;
        }
    }
    return 0;
}

// Reduces the parity-check matrix over GF(2) column by column and derives the systematic
// generator; -1 when the checks are not independent.
static int derive_generator(ldpc_code *code) {
    const int n = code->n, m = code->m, nw = words_for(n);
    uint64_t h[MAX_N][4] = {};
    int pivot_col[MAX_N];
    bool is_pivot[MAX_N] = {};
    for (int c = 0; c < m; c++)
        for (int t = 0; t < code->check_deg[c]; t++) set_bit(h[c], code->check_var[c][t]);
    int rows = 0;
    // Pivot columns are cleared above and below, so each row ends with exactly one pivot column,
    // and that code bit equals the XOR of the row's other bits.
    for (int col = 0; col < n && rows < m; col++) {
        int r = rows;
        while (r < m && !bit_of(h[r], col)) r++;
        if (r == m) continue;
        std::swap(h[r], h[rows]);
        for (int i = 0; i < m; i++)
            if (i != rows && bit_of(h[i], col))
                for (int w = 0; w < nw; w++) h[i][w] ^= h[rows][w];
        pivot_col[rows++] = col;
        is_pivot[col] = true;
    }
    // Fewer than m pivots would leave more than k free columns, too many for the k information
    // bits.
    if (rows < m) return -1;
    int info = 0;
    for (int col = 0; col < n; col++)
        if (!is_pivot[col]) code->pivot[info++] = col;
    // Each free column carries one information bit and feeds the pivot bits of the rows that
    // contain it. If a row reads bit 0 = bit 3 XOR bit 5, the generator rows for bits 3 and 5 both
    // set bit 0.
    for (int i = 0; i < code->k; i++) {
        const int p = code->pivot[i];
        set_bit(code->gen[i], p);
        for (int r = 0; r < m; r++)
            if (bit_of(h[r], p)) set_bit(code->gen[i], pivot_col[r]);
    }
    return 0;
}

// Shortest cycle of the Tanner graph: a breadth-first search from every variable that never
// returns along the edge it arrived by; a node reached again closes a cycle.
static int tanner_girth(const ldpc_code *code) {
    const int n = code->n;
    int girth = NO_CYCLE;
    int dist[2 * MAX_N], parent[2 * MAX_N], queue[2 * MAX_N];
    for (int root = 0; root < n; root++) {
        for (int i = 0; i < n + code->m; i++) dist[i] = -1;
        int head = 0, tail = 0;
        dist[root] = 0;
        parent[root] = -1;
        queue[tail++] = root; // variables as u, checks as n + c
        while (head < tail) {
            const int a = queue[head++];
            const bool var = a < n;
            const int deg = var ? code->var_deg[a] : code->check_deg[a - n];
            bool back_skipped = false;
            for (int i = 0; i < deg; i++) {
                const int b = var ? n + code->var_check[a][i] : code->check_var[a - n][i];
                // Only one edge back to the parent is skipped; a second parallel edge is a real
                // cycle and counts as length 2.
                if (b == parent[a] && !back_skipped) {
                    back_skipped = true;
                    continue;
                }
                if (dist[b] < 0) {
                    dist[b] = dist[a] + 1;
                    parent[b] = a;
                    queue[tail++] = b;
                } else {
                    // The two paths from the root plus this edge contain a cycle no longer than
                    // this sum, and a root on a shortest cycle gives its exact length. For a cycle
                    // of four, 1 + 2 + 1 = 4.
                    girth = std::min(girth, dist[a] + dist[b] + 1);
                }
            }
        }
    }
    return girth;
}

int ldpc_build(ldpc_code *code, int n, int k, int col_weight, uint32_t seed) {
    if (!code || n < 1 || n > MAX_N || k < 0 || k >= n) return -1;
    if (col_weight < 1 || col_weight > MAX_VAR_DEG) return -1;
    const uint32_t s0 = seed * 0x9E3779B1u;
    // Each attempt starts from another state, and the first that gives independent checks is kept;
    // the girth is recorded, not compared. Equal arguments therefore give the same code.
    for (uint32_t a = 0; a < 50; a++) {
        uint32_t state = s0 + 12345u + 7919u * a;
        if (state == 0) state = 1;
        clear_code(code, n, k, col_weight);
        if (grow_edges(code, state) < 0 || derive_generator(code) < 0) continue;
        code->girth = tanner_girth(code);
        return 0;
    }
    return -1;
}

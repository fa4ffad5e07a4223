// LDPC codes: the construction against the known facts of both QUILL codes, the stored tables
// against a rebuild, the encoder, and the decoder's propagation and ordered-statistics paths.
#include "quill/ldpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "quill/qltables.h"

namespace {

// Checks construction, encoding and decoding of two LDPC codes, one with 119 code bits and 44
// information bits, the other with 160 and 69. A table holds the expected structure of each, and
// the parameterised suites take 0 or 1 as the index into it. Decoder tests turn a codeword into
// log-likelihood ratios, spoil chosen positions and compare the decoded word with the one sent.
// They share one loaded copy of each code, which they read through a const reference.
struct code_facts {
    int n, k;
    const unsigned char *check_deg;
    const unsigned char *check_var;
    const uint64_t *gen;
    const unsigned char *pivot;
    int edges;
    int deg_a, count_a, deg_b, count_b; // check degree histogram
    std::vector<int> first_pivots;      // information positions before the consecutive run
    int run_from;                       // ... then every position from run_from to n-1
    std::vector<std::vector<int>> rows; // checks 0, 1, 2 and m-1
    int weight_min, weight_max;
};

// The numbers of an entry have to agree with one another. For the short code the histogram gives
// 57 * 5 + 18 * 4 = 357 edges, equal to 119 bits in 3 checks each, and 57 + 18 = 75 checks, equal
// to n - k. Its pivots are 49, 75, 76 and 78 to 118, 3 + 41 = 44 in total.
const code_facts FACTS[2] = {
    {119,
     44,
     QLS_CHECK_DEG,
     QLS_CHECK_VAR,
     QLS_G,
     QLS_PIVOT,
     357,
     5,
     57,
     4,
     18,
     {49, 75, 76},
     78,
     {{23, 46, 53, 97, 100}, {20, 37, 61, 95}, {13, 43, 60, 85, 106}, {12, 28, 74, 84, 101}},
     30,
     50},
    {160,
     69,
     QLL_CHECK_DEG,
     QLL_CHECK_VAR,
     QLL_G,
     QLL_PIVOT,
     480,
     5,
     66,
     6,
     25,
     {90, 91},
     93,
     {{2, 33, 76, 98, 134}, {24, 46, 64, 115, 133}, {24, 41, 73, 93, 129}, {4, 34, 80, 82, 129}},
     38,
     56},
};

// A generator row is four 64-bit words, room for 256 code bits; a stray bit past n would be
// counted too.
int popcount_row(const uint64_t *row) {
    int w = 0;
    for (int i = 0; i < 4; i++) w += __builtin_popcountll(row[i]);
    return w;
}

// The stored code of the short (0) or long (1) frame, loaded once.
const ldpc_code &stored(int which) {
    // Static storage keeps the returned reference valid for the whole run. EXPECT is used because
    // ASSERT needs a function returning void. The loaded flag is a plain bool, so a test that
    // starts threads has to call this first.
    static ldpc_code codes[2];
    static bool loaded[2];
    if (!loaded[which]) {
        const code_facts &f = FACTS[which];
        EXPECT_EQ(ldpc_load(&codes[which], f.n, f.k, f.check_deg, f.check_var, f.gen, f.pivot), 0);
        loaded[which] = true;
    }
    return codes[which];
}

std::vector<unsigned char> random_info(const ldpc_code &code, std::mt19937 &rng) {
    std::vector<unsigned char> info(code.k);
    for (auto &b : info) b = rng() & 1u;
    return info;
}

std::vector<unsigned char> encode(const ldpc_code &code, const std::vector<unsigned char> &info) {
    std::vector<unsigned char> bits(code.n);
    ldpc_encode(&code, info.data(), bits.data());
    return bits;
}

// LLRs of a codeword with the given magnitude, positive for a 1.
std::vector<float> clean_llr(const std::vector<unsigned char> &bits, float magnitude) {
    std::vector<float> llr(bits.size());
    for (size_t j = 0; j < bits.size(); j++) llr[j] = bits[j] ? magnitude : -magnitude;
    return llr;
}

// Outputs of one decoder call. rc is 0 when a codeword was delivered and -1 when none was; method
// is 1 for propagation and 2 for ordered statistics. cost adds the magnitudes at positions where
// the word contradicts the sign of the input, and margin is how much more the runner-up costs.
struct decoded {
    int rc;
    std::vector<unsigned char> bits, info;
    double cost, margin;
    int method;
};

// max_iter 0 skips propagation and order -1 turns ordered statistics off, so a test can force
// either path. span 0 leaves the pair search unrestricted. cost and margin start at -1, which no
// test here expects from a successful decode.
decoded decode(const ldpc_code &code, const std::vector<float> &llr, int max_iter, int order,
               int span = 0) {
    decoded d{0, std::vector<unsigned char>(code.n), std::vector<unsigned char>(code.k), -1, -1, 0};
    d.rc = ldpc_decode(&code, llr.data(), max_iter, order, span, d.bits.data(), d.info.data(),
                       &d.cost, &d.margin, &d.method);
    return d;
}

class LdpcCode : public ::testing::TestWithParam<int> {};

TEST_P(LdpcCode, BuildReproducesTheKnownFacts) {
    const code_facts &f = FACTS[GetParam()];
    static ldpc_code built;
    ASSERT_EQ(ldpc_build(&built, f.n, f.k, 3, 1), 0);
    EXPECT_EQ(built.m, f.n - f.k);
    // Girth 8 rules out cycles of length 4 and 6 in the graph of checks and code bits, so two
    // checks share at most one bit.
    EXPECT_EQ(built.girth, 8);

    int edges = 0, count_a = 0, count_b = 0;
    for (int c = 0; c < built.m; c++) {
        edges += built.check_deg[c];
        count_a += built.check_deg[c] == f.deg_a;
        count_b += built.check_deg[c] == f.deg_b;
    }
    EXPECT_EQ(edges, f.edges);
    EXPECT_EQ(count_a, f.count_a);
    EXPECT_EQ(count_b, f.count_b);
    for (int v = 0; v < built.n; v++) EXPECT_EQ(built.var_deg[v], 3) << "code bit " << v;

    // The irregular positions come first, then the consecutive run. Order matters, because
    // pivot[i] says where information bit i sits in the codeword.
    std::vector<int> pivots(built.pivot, built.pivot + built.k), expect = f.first_pivots;
    for (int p = f.run_from; p < f.n; p++) expect.push_back(p);
    EXPECT_EQ(pivots, expect);

    const int ref_checks[4] = {0, 1, 2, built.m - 1};
    for (int r = 0; r < 4; r++) {
        const int c = ref_checks[r];
        EXPECT_EQ(std::vector<int>(built.check_var[c], built.check_var[c] + built.check_deg[c]),
                  f.rows[r])
            << "check " << c;
    }

    int wmin = 1 << 30, wmax = 0;
    for (int i = 0; i < built.k; i++) {
        wmin = std::min(wmin, popcount_row(built.gen[i]));
        wmax = std::max(wmax, popcount_row(built.gen[i]));
    }
    EXPECT_EQ(wmin, f.weight_min);
    EXPECT_EQ(wmax, f.weight_max);
    // Row 0 of the short code is a run of ones over bits 0 to 49: 50 ones, the maximum weight in
    // FACTS, ending at the row's own pivot 49. Bit j is in word j / 64 at shift j % 64.
    if (f.n == 119) {
        for (int j = 0; j < f.n; j++)
            EXPECT_EQ((built.gen[0][j / 64] >> (j % 64)) & 1u, j <= 49 ? 1u : 0u) << "bit " << j;
    }
}

TEST_P(LdpcCode, StoredTablesAreTheRebuiltCode) {
    const code_facts &f = FACTS[GetParam()];
    static ldpc_code built;
    ASSERT_EQ(ldpc_build(&built, f.n, f.k, 3, 1), 0);
    // check_var is one flat list without padding, so where a check starts depends on the degrees
    // before it. Degrees are asserted first, since one mismatch would shift pos for the checks
    // that follow.
    size_t pos = 0;
    for (int c = 0; c < built.m; c++) {
        ASSERT_EQ(f.check_deg[c], built.check_deg[c]) << "check " << c;
        for (int t = 0; t < built.check_deg[c]; t++, pos++)
            ASSERT_EQ(f.check_var[pos], built.check_var[c][t]) << "check " << c << " slot " << t;
    }
    EXPECT_EQ(pos, size_t(f.edges));
    for (int i = 0; i < built.k; i++) {
        EXPECT_EQ(f.pivot[i], built.pivot[i]) << "info bit " << i;
        // The table has three words per row, 192 bits, enough for n = 160; the record's fourth
        // word must stay zero.
        for (int w = 0; w < 3; w++) EXPECT_EQ(f.gen[3 * i + w], built.gen[i][w]) << "row " << i;
        EXPECT_EQ(built.gen[i][3], 0u);
    }

    const ldpc_code &code = stored(GetParam());
    EXPECT_EQ(code.col_weight, 3);
    for (int v = 0; v < code.n; v++) {
        ASSERT_EQ(code.var_deg[v], 3);
        EXPECT_TRUE(std::is_sorted(code.var_check[v], code.var_check[v] + 3)) << "code bit " << v;
    }
}

// A single set information bit selects one generator row, so the loop covers the whole basis, and
// by linearity the result extends to sums of rows. The pivot positions must show the information
// bits unchanged, which lets them be read straight from a codeword.
TEST_P(LdpcCode, GeneratorRowsAreSystematicCodewords) {
    const ldpc_code &code = stored(GetParam());
    std::vector<unsigned char> info(code.k, 0);
    std::vector<unsigned char> bits = encode(code, info);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 1), 0);
    for (int i = 0; i < code.k; i++) {
        std::fill(info.begin(), info.end(), 0);
        info[i] = 1;
        bits = encode(code, info);
        EXPECT_EQ(ldpc_syndrome_weight(&code, bits.data()), 0) << "row " << i;
        for (int q = 0; q < code.k; q++) EXPECT_EQ(bits[code.pivot[q]], q == i ? 1 : 0);
    }
    // bits still holds the last row. Flipping one code bit violates the three checks it belongs
    // to.
    bits[code.pivot[0]] ^= 1;
    EXPECT_GT(ldpc_syndrome_weight(&code, bits.data()), 0);
}

// With ordered statistics off and one iteration allowed, success has to come from propagation. No
// sign is contradicted, so the cost is 0, and 1e30 stands for a margin without a runner-up.
TEST_P(LdpcCode, NoiselessWordConvergesAtOnce) {
    const ldpc_code &code = stored(GetParam());
    std::mt19937 rng(11);
    const auto info = random_info(code, rng);
    const auto bits = encode(code, info);
    decoded d = decode(code, clean_llr(bits, 40.0f), 1, -1);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.method, 1);
    EXPECT_EQ(d.cost, 0.0);
    EXPECT_EQ(d.margin, 1e30);
    EXPECT_EQ(d.bits, bits);
    EXPECT_EQ(d.info, info);
}

TEST_P(LdpcCode, NoPropagationGoesStraightToOrderedStatistics) {
    const ldpc_code &code = stored(GetParam());
    std::mt19937 rng(12);
    const auto bits = encode(code, random_info(code, rng));
    decoded d = decode(code, clean_llr(bits, 40.0f), 0, 1);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.method, 2);
    EXPECT_EQ(d.cost, 0.0);
    EXPECT_EQ(d.bits, bits);
    EXPECT_EQ(decode(code, clean_llr(bits, 40.0f), 0, -1).rc, -1);
}

TEST_P(LdpcCode, OrderZeroReencodesTheReliableBasis) {
    const ldpc_code &code = stored(GetParam());
    std::mt19937 rng(13);
    const auto bits = encode(code, random_info(code, rng));
    // The three weakest positions are wrong; the k strongest determine the codeword.
    std::vector<float> llr(code.n);
    // Magnitudes grow with j, from 2.00 at bit 0 to 3.18 at bit 118 of the short code, so the
    // reliability order has no ties.
    for (int j = 0; j < code.n; j++) llr[j] = (bits[j] ? 1.0f : -1.0f) * (2.0f + 0.01f * j);
    const int weak[3] = {5, 17, 40};
    for (int j : weak) llr[j] = (bits[j] ? -1.0f : 1.0f) * 0.25f;
    decoded d = decode(code, llr, 0, 0);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.method, 2);
    EXPECT_EQ(d.bits, bits);
    // Three contradicted positions at 0.25 each cost 0.75. Order 0 tests a single candidate, so
    // the margin is the initial 1e30 less that cost.
    EXPECT_DOUBLE_EQ(d.cost, 0.75);
    EXPECT_EQ(d.margin, 1e30 - d.cost);
}

TEST_P(LdpcCode, TiesKeepTheFirstCodewordAndZeroLlrIsAHardZero) {
    const ldpc_code &code = stored(GetParam());
    // Every position has reliability 0: all tested codewords tie with the first (all zero).
    decoded d = decode(code, std::vector<float>(code.n, 0.0f), 0, 2);
    ASSERT_EQ(d.rc, 0);
    // A later candidate of equal cost doesn't replace the first, so best and runner-up both cost
    // 0.
    EXPECT_EQ(d.margin, 0.0);
    EXPECT_EQ(d.cost, 0.0);
    EXPECT_EQ(std::count(d.bits.begin(), d.bits.end(), 1), 0);
}

TEST_P(LdpcCode, OrderedStatisticsRepairStrongErrorsThatPropagationCannot) {
    const ldpc_code &code = stored(GetParam());
    const unsigned seed = 1;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    const auto info = random_info(code, rng);
    const auto bits = encode(code, info);
    std::vector<float> llr(code.n);
    std::uniform_real_distribution<float> mag(0.5f, 1.5f);
    for (int j = 0; j < code.n; j++) llr[j] = (bits[j] ? 1.0f : -1.0f) * mag(rng);
    // Two code bits sharing a check are received wrong with high confidence.
    const int a = code.check_var[0][0], b = code.check_var[0][1];
    // Magnitude 4 outweighs the 0.5 to 1.5 of the other bits. Two wrong signs in check 0 leave its
    // parity even, so that check gives no hint of the error.
    llr[a] = bits[a] ? -4.0f : 4.0f;
    llr[b] = bits[b] ? -4.0f : 4.0f;
    EXPECT_EQ(decode(code, llr, 50, -1).rc, -1);
    decoded d = decode(code, llr, 50, 2);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.method, 2);
    EXPECT_EQ(d.bits, bits);
    EXPECT_EQ(d.info, info);
    // The repaired word contradicts the input at a and b: 4 + 4 = 8.
    EXPECT_DOUBLE_EQ(d.cost, 8.0);
    EXPECT_GT(d.margin, 0.0);
}

INSTANTIATE_TEST_SUITE_P(BothCodes, LdpcCode, ::testing::Values(0, 1));

// Errors on the most reliable positions: order t reaches every codeword within t basis flips
// of the hard decision, so t such errors are repaired and t + 1 never give the sent word.
struct osd_case {
    int order, errors;
    bool repaired;
};

class OsdErrors : public ::testing::TestWithParam<std::tuple<int, osd_case>> {};

TEST_P(OsdErrors, CorrectsExactlyItsOrder) {
    const ldpc_code &code = stored(std::get<0>(GetParam()));
    const osd_case c = std::get<1>(GetParam());
    for (unsigned seed = 1; seed <= 8; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        const auto bits = encode(code, random_info(code, rng));
        std::vector<float> llr(code.n);
        std::uniform_real_distribution<float> mag(1.0f, 2.0f);
        for (int j = 0; j < code.n; j++) llr[j] = (bits[j] ? 1.0f : -1.0f) * mag(rng);
        std::vector<int> pos(code.n);
        for (int j = 0; j < code.n; j++) pos[j] = j;
        // Shuffling an index list gives distinct positions, so the error count is exact. Magnitude
        // 2.5 lies above the 1.0 to 2.0 of the correct bits, which ranks the errors as most
        // reliable.
        std::shuffle(pos.begin(), pos.end(), rng);
        for (int e = 0; e < c.errors; e++) llr[pos[e]] = bits[pos[e]] ? -2.5f : 2.5f;
        decoded d = decode(code, llr, 0, c.order);
        ASSERT_EQ(d.rc, 0);
        // Past its order the decoder still returns 0 and a valid codeword, so the outcome shows
        // just in the comparison with the sent bits.
        EXPECT_EQ(d.bits == bits, c.repaired);
        EXPECT_EQ(ldpc_syndrome_weight(&code, d.bits.data()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothCodes, OsdErrors,
    ::testing::Combine(::testing::Values(0, 1),
                       ::testing::Values(osd_case{0, 0, true}, osd_case{0, 1, false},
                                         osd_case{1, 1, true}, osd_case{1, 2, false},
                                         osd_case{2, 2, true}, osd_case{2, 3, false})));

// Both calls use order 2 on the same input, and the span alone decides whether the needed pair is
// tried. Unrestricted, 44 basis positions give 44 * 43 / 2 = 946 pairs; with span 10 the pairs
// come from the ten least reliable positions, far from the two errors.
TEST(LdpcDecode, SpanLimitsPairsToTheLeastReliableBasisPositions) {
    const ldpc_code &code = stored(0);
    std::mt19937 rng(5);
    const auto bits = encode(code, random_info(code, rng));
    std::vector<float> llr(code.n);
    for (int j = 0; j < code.n; j++) llr[j] = (bits[j] ? 1.0f : -1.0f) * (1.0f + 0.001f * j);
    // The two strongest positions are wrong: a pair at the top of the basis.
    llr[code.n - 1] = bits[code.n - 1] ? -3.0f : 3.0f;
    llr[code.n - 2] = bits[code.n - 2] ? -2.9f : 2.9f;
    EXPECT_EQ(decode(code, llr, 0, 2, 0).bits, bits);
    EXPECT_NE(decode(code, llr, 0, 2, 10).bits, bits);
}

// std::sort has undefined behaviour unless its comparison is a strict weak ordering, which a plain
// comparison of values isn't once NaN appears. The loops check that no element precedes itself and
// no two precede each other.
TEST(LdpcDecode, NanReliabilitiesSortLastAndDecodingStaysDefined) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double rel[6] = {1.0, nan, 3.0, nan, 0.0, 2.0};
    std::vector<int> idx = {0, 1, 2, 3, 4, 5};
    for (int a = 0; a < 6; a++) {
        EXPECT_FALSE(cmp_rel(rel, a, a));
        for (int b = 0; b < 6; b++) EXPECT_FALSE(cmp_rel(rel, a, b) && cmp_rel(rel, b, a));
    }
    std::sort(idx.begin(), idx.end(), [&rel](int a, int b) { return cmp_rel(rel, a, b); });
    EXPECT_EQ(std::vector<int>(idx.begin(), idx.begin() + 4), (std::vector<int>{2, 5, 0, 4}));
    EXPECT_TRUE(std::isnan(rel[idx[4]]) && std::isnan(rel[idx[5]]));

    const ldpc_code &code = stored(1);
    std::mt19937 rng(6);
    const auto bits = encode(code, random_info(code, rng));
    std::vector<float> llr = clean_llr(bits, 3.0f);
    for (int j = 0; j < code.n; j += 4) llr[j] = std::numeric_limits<float>::quiet_NaN();
    decoded d = decode(code, llr, 0, 2);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.method, 2);
    for (int j = 1; j < code.n; j++)
        EXPECT_TRUE(j % 4 == 0 || d.bits[j] == bits[j]) << "code bit " << j;
}

// Compares parallel decodes with results computed beforehand on one thread; working memory shared
// between calls could show up as a changed word or margin. Each thread writes its own mismatches
// element, so no lock is needed.
TEST(LdpcDecode, ConcurrentDecodesAreIndependent) {
    const ldpc_code &code = stored(1);
    std::vector<std::vector<float>> llrs;
    std::vector<decoded> expect;
    for (unsigned seed = 1; seed <= 4; seed++) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::vector<float> llr(code.n);
        for (auto &x : llr) x = 2.0f * noise(rng);
        llrs.push_back(llr);
        expect.push_back(decode(code, llr, 5, 2));
    }
    std::vector<std::thread> threads;
    std::vector<int> mismatches(llrs.size(), 0);
    for (size_t t = 0; t < llrs.size(); t++)
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 10; rep++) {
                decoded d = decode(code, llrs[t], 5, 2);
                mismatches[t] += d.bits != expect[t].bits || d.margin != expect[t].margin;
            }
        });
    for (auto &th : threads) th.join();
    for (size_t t = 0; t < llrs.size(); t++) EXPECT_EQ(mismatches[t], 0) << "frame " << t;
}

TEST(LdpcLoad, RefusesInconsistentTables) {
    static ldpc_code code;
    const auto &s = FACTS[0];
    // Three stored words per generator row cover 192 code bits, so 193 is one too many; k = n
    // would leave no checks.
    EXPECT_EQ(ldpc_load(&code, 193, 44, s.check_deg, s.check_var, s.gen, s.pivot), -1);
    EXPECT_EQ(ldpc_load(&code, 119, 119, s.check_deg, s.check_var, s.gen, s.pivot), -1);

    // Tables that would overrun the record: a check of 33 bits, a code bit past n or in nine
    // checks, a pivot past n.
    std::vector<unsigned char> deg(s.check_deg, s.check_deg + 75);
    std::vector<unsigned char> var(s.check_var, s.check_var + 357);
    std::vector<unsigned char> piv(s.pivot, s.pivot + 44);
    std::vector<unsigned char> big_deg = deg;
    big_deg[0] = 33;
    std::vector<unsigned char> far_var = var;
    far_var[3] = 119;
    // Nine checks of degree 1 all name bit 7 and the other 66 are empty, so nine entries are
    // enough to exceed the limit on checks per bit.
    std::vector<unsigned char> nine(9, 7), nine_deg(75, 0);
    std::vector<unsigned char> far_piv = piv;
    far_piv[43] = 200;
    EXPECT_EQ(ldpc_load(&code, 119, 44, big_deg.data(), var.data(), s.gen, piv.data()), -1);
    EXPECT_EQ(ldpc_load(&code, 119, 44, deg.data(), far_var.data(), s.gen, piv.data()), -1);
    for (int c = 0; c < 9; c++) nine_deg[c] = 1;
    EXPECT_EQ(ldpc_load(&code, 119, 44, nine_deg.data(), nine.data(), s.gen, piv.data()), -1);
    EXPECT_EQ(ldpc_load(&code, 119, 44, deg.data(), var.data(), s.gen, far_piv.data()), -1);
    EXPECT_EQ(ldpc_load(&code, 119, 44, deg.data(), var.data(), s.gen, piv.data()), 0);
}

// A row of four 64-bit words limits n to 256, k = n leaves no check, and column weights 9 and 0
// lie outside the accepted range.
TEST(LdpcBuild, RefusesImpossibleCodes) {
    static ldpc_code code;
    EXPECT_EQ(ldpc_build(&code, 257, 100, 3, 1), -1);
    EXPECT_EQ(ldpc_build(&code, 119, 119, 3, 1), -1);
    EXPECT_EQ(ldpc_build(&code, 119, 44, 9, 1), -1);
    EXPECT_EQ(ldpc_build(&code, 119, 44, 0, 1), -1);
    // One check cannot hold 256 single-edge code bits.
    EXPECT_EQ(ldpc_build(&code, 256, 255, 1, 1), -1);
}

} // namespace

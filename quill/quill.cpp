// QUILL frame format: the information word (callsign, locator, check value), its whitening,
// the chip pattern, the soft-value model and the frame check. Both LDPC codes are loaded once
// from the stored tables on first use.
//
// Information word, bit 0 first, before whitening (C callsign, G locator, K check value):
//   short  CCCCCCCCCCCCCCCCCCCCCCCCCCCCKKKKKKKKKKKKKKKK                            (44)
//   long   CCCCCCCCCCCCCCCCCCCCCCCCCCCCGGGGGGGGGGGGGGGGGGGGGGGGGKKKKKKKKKKKKKKKK   (69)
// Chips: 1 ON chip, then one pair per code bit: 0 -> ON OFF, 1 -> OFF ON.
#include "quill/quill.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/qlcall.h"
#include "core/qlkey.h"
#include "quill/qltables.h"

// Turns a callsign and locator into chips and received chip energies back into text. ql_encode
// packs the text, appends the check value, whitens the word, encodes it and keys the chips;
// ql_decode_frames forms soft values from chip pairs, calls ldpc_decode and lets ql_check undo the
// packing steps in reverse. Both directions must use the same per-kind seed, start value and
// payload width. The two code records are the shared state, reached through ql_code, which fills
// them before their first use.
static ldpc_code g_code[2];
// Threads that arrive during the first load wait for it; afterwards the records are only read.
static std::once_flag g_loaded;

// Whitening register seeds (20 bits) of the short and the long frame.
static const uint32_t WHITEN_SEED[2] = {0x5A3C7u, 0xB2E19u};
static const unsigned CRC_START[2] = {0xFFFFu, 0x1D0Fu};
// 28 callsign bits, and 28 + 25 with the locator. Adding the 16 check bits gives the word lengths
// 44 and 69.
static const int PAYLOAD_BITS[2] = {28, 53};
// 18 * 18 * 10 * 10 = 32400 squares, each with 577 values: one for no subsquare and 24 * 24 = 576
// for the subsquares. The maximum, 18694799, needs 25 bits.
static const uint32_t LOC_MAX = 32400u * 577u - 1u;

// Every nonzero kind selects the long frame, as in ql_ncoded and ql_kbits.
static int kind_index(int kind) {
    return kind == 0 ? 0 : 1;
}

static void load_codes() {
    if (ldpc_load(&g_code[0], QLS_N, QLS_K, QLS_CHECK_DEG, QLS_CHECK_VAR, QLS_G, QLS_PIVOT) != 0 ||
        ldpc_load(&g_code[1], QLL_N, QLL_K, QLL_CHECK_DEG, QLL_CHECK_VAR, QLL_G, QLL_PIVOT) != 0) {
        // Ends the process, because neither direction can work without valid codes and ql_code has
        // no way to report failure.
        std::fprintf(stderr, "quill: invalid LDPC tables\n");
        std::exit(3);
    }
}

const ldpc_code *ql_code(int kind) {
    std::call_once(g_loaded, load_codes);
    return &g_code[kind_index(kind)];
}

int ql_ncoded(int kind) {
    return kind == 0 ? QLS_N : QLL_N;
}

int ql_kbits(int kind) {
    return kind == 0 ? QLS_K : QLL_K;
}

// CRC-16, polynomial 0x1021, over count single bits, most significant first, no final XOR.
static unsigned check_value(const unsigned char *bits, int count, unsigned start) {
    unsigned reg = start;
    for (int i = 0; i < count; i++) {
        // The whole byte enters the XOR, so entries must be exactly 0 or 1; put_msb_first and the
        // masking in ql_check see to that.
        unsigned feedback = ((reg >> 15) & 1u) ^ bits[i];
        reg = (reg << 1) & 0xFFFFu;
        if (feedback) reg ^= 0x1021u;
    }
    return reg;
}

// XORs with a shift-register sequence, so a second pass with the same seed restores the bits. The
// first 20 sequence bits are the seed itself, lowest first: 0x5A3C7 begins 1, 1, 1, 0, 0, 0, 1, 1.
static void whiten(unsigned char *bits, int count, uint32_t seed) {
    uint32_t reg = seed;
    for (int i = 0; i < count; i++) {
        bits[i] ^= reg & 1u;
        uint32_t in = (reg ^ (reg >> 2) ^ (reg >> 3) ^ (reg >> 5)) & 1u;
        reg = (reg >> 1) | (in << 19);
    }
}

// Value 5 in width 4 is written as 0, 1, 0, 1; get_msb_first reads it back.
static void put_msb_first(unsigned char *bits, uint32_t value, int width) {
    for (int i = 0; i < width; i++) bits[i] = (value >> (width - 1 - i)) & 1u;
}

static uint32_t get_msb_first(const unsigned char *bits, int width) {
    uint32_t value = 0;
    for (int i = 0; i < width; i++) value = (value << 1) | (bits[i] & 1u);
    return value;
}

int ql_pack_loc(const char *text, uint32_t *value_out) {
    if (!text || !value_out) return -1;
    const size_t len = std::strlen(text);
    if (len != 4 && len != 6) return -1;
    int v[6];
    for (size_t i = 0; i < len; i++) {
        const int ch = std::toupper(static_cast<unsigned char>(text[i]));
        const bool digit = i == 2 || i == 3;
        // The first pair runs from A to R, the digits from 0 to 9, the last pair from A to X, in
        // either case.
        const int base = digit ? '0' : 'A', range = digit ? 10 : i < 2 ? 18 : 24;
        if (ch < base || ch >= base + range) return -1;
        v[i] = ch - base;
    }
    const uint32_t square = uint32_t(v[0] * 1800 + v[1] * 100 + v[2] * 10 + v[3]);
    // The added 1 keeps subsquare AA apart from a locator of four characters, which has 0. AB12CD
    // gives square 112 and sub 1 + 2 * 24 + 3 = 52, so the value is 112 * 577 + 52 = 64676.
    const uint32_t sub = len == 6 ? uint32_t(1 + v[4] * 24 + v[5]) : 0u;
    *value_out = square * 577u + sub;
    return 0;
}

// text_out needs room for 7 characters. A 25-bit field can exceed LOC_MAX, so the range test also
// rejects words that no locator produces.
int ql_unpack_loc(uint32_t value, char *text_out) {
    if (!text_out || value > LOC_MAX) return -1;
    const uint32_t square = value / 577u, sub = value % 577u;
    text_out[0] = char('A' + square / 1800u);
    text_out[1] = char('A' + square / 100u % 18u);
    text_out[2] = char('0' + square / 10u % 10u);
    text_out[3] = char('0' + square % 10u);
    if (sub == 0) {
        text_out[4] = '\0';
        return 0;
    }
    text_out[4] = char('A' + (sub - 1u) / 24u);
    text_out[5] = char('A' + (sub - 1u) % 24u);
    text_out[6] = '\0';
    return 0;
}

int ql_encode(int kind, const char *call_text, const char *locator_text, unsigned char *chips_out) {
    if (!call_text || !chips_out) return -1;
    const int x = kind_index(kind);
    const ldpc_code *code = ql_code(kind);
    if (code->k != ql_kbits(kind)) return -1;
    char field[7];
    uint32_t packed = 0;
    if (ql_normalize_call(call_text, field) != 0 || ql_pack_call(field, &packed) != 0) return -1;
    unsigned char info[QLL_K], bits[QLL_N];
    put_msb_first(info, packed, 28);
    if (x == 1) {
        uint32_t loc = 0;
        if (!locator_text || ql_pack_loc(locator_text, &loc) != 0) return -1;
        put_msb_first(info + 28, loc, 25);
    }
    const int payload = PAYLOAD_BITS[x];
    // The check value covers the plain payload, and whitening then covers both. ql_check therefore
    // has to whiten before it compares.
    put_msb_first(info + payload, check_value(info, payload, CRC_START[x]), 16);
    whiten(info, code->k, WHITEN_SEED[x]);
    ldpc_encode(code, info, bits);
    ql_key_frame(bits, code->n, chips_out);
    return 0;
}

// Abramowitz and Stegun 9.8.1 (x < 3.75, ln of the polynomial) and 9.8.2 (x >= 3.75, with
// the exponential growth taken out of the polynomial).
double ln_i0(double x) {
    if (x < 3.75) {
        const double t = (x / 3.75) * (x / 3.75);
        return std::log(
            1.0 + t * (3.5156229 +
                       t * (3.0899424 +
                            t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813))))));
    }
    // I0 grows like exp(x) / sqrt(x), so its logarithm is assembled from parts. At x = 1000 I0
    // itself would overflow a double, while the result is only about 995.6.
    const double u = 3.75 / x;
    const double p =
        0.39894228 +
        u * (0.01328592 +
             u * (0.00225319 +
                  u * (-0.00157565 +
                       u * (0.00916281 +
                            u * (-0.02057706 +
                                 u * (0.02635537 + u * (-0.01647633 + u * 0.00392377)))))));
    return x - 0.5 * std::log(x) + std::log(p);
}

double ql_llr(const float *e1, const float *e2, int count, double noise, float *llr_out, int mode) {
    if (count <= 0) return 0.0;
    double sum = 0.0;
    int used = 0;
    for (int i = 0; i < count; i++) {
        // A negative energy marks a chip as unusable; its pair stays out of the estimate and later
        // gets the soft value 0.
        if (e1[i] < 0.0f || e2[i] < 0.0f) continue;
        const float diff = e2[i] - e1[i];
        const double d = double(diff) / noise;
        sum += d * d;
        used++;
    }
    if (used == 0) {
        std::fill(llr_out, llr_out + count, 0.0f);
        return 0.0;
    }
    const double mq = sum / used;
    // Solves mean square = (a + 1)^2 + 1 for the signal strength a: 10 gives sqrt(9) - 1 = 2. At 2
    // or below there is no excess over noise, and the floor of 0.05 keeps the soft values from all
    // becoming 0.
    const double a = mq > 2.0 ? std::max(std::sqrt(mq - 1.0) - 1.0, 0.05) : 0.05;
    for (int i = 0; i < count; i++) {
        if (e1[i] < 0.0f || e2[i] < 0.0f) {
            llr_out[i] = 0.0f;
            continue;
        }
        // x belongs to the second chip of the pair, which is ON for a 1, so the result is positive
        // for a 1 as ldpc_decode expects. With a = 2, x = 4.5 and y = 0 the Bessel form gives ln
        // I0(6), about 4.21.
        const double x = std::max(e2[i] / noise, 0.0), y = std::max(e1[i] / noise, 0.0);
        const double llr =
            mode == 1 ? a * (x - y) : ln_i0(2.0 * std::sqrt(a * x)) - ln_i0(2.0 * std::sqrt(a * y));
        llr_out[i] = float(llr);
    }
    return a;
}

// Both outputs are written only after every test has passed, so a rejected word leaves them
// unchanged. Each needs room for 7 characters; a short frame gives an empty locator.
int ql_check(int kind, const unsigned char *info, char *call_out, char *locator_out) {
    if (!info || !call_out || !locator_out) return -1;
    const int x = kind_index(kind);
    const ldpc_code *code = ql_code(kind);
    if (code->k != ql_kbits(kind)) return -1;
    unsigned char bits[QLL_K];
    for (int i = 0; i < code->k; i++) bits[i] = info[i] & 1u;
    whiten(bits, code->k, WHITEN_SEED[x]);
    const int payload = PAYLOAD_BITS[x];
    if (check_value(bits, payload, CRC_START[x]) != get_msb_first(bits + payload, 16)) return -1;
    char field[7];
    if (ql_unpack_call(get_msb_first(bits, 28), field) != 0) return -1;
    char loc[7] = "";
    if (x == 1 && ql_unpack_loc(get_msb_first(bits + 28, 25), loc) != 0) return -1;
    // The unpacked callsign is a fixed field of six characters, so padding spaces are cut from
    // both ends.
    int first = 0, last = 6;
    while (first < last && field[first] == ' ') first++;
    while (last > first && field[last - 1] == ' ') last--;
    std::memcpy(call_out, field + first, size_t(last - first));
    call_out[last - first] = '\0';
    std::strcpy(locator_out, loc);
    return 0;
}

double ql_llr_sum(const float *e1, const float *e2, int count, double noise, int frames,
                  float *llr_out) {
    const double n = std::max(frames, 1);
    double sum = 0.0;
    int used = 0;
    for (int i = 0; i < count; i++) {
        if (e1[i] < 0.0f || e2[i] < 0.0f) continue;
        // The factor n scales the difference to the sum over n frames, the form the expectation
        // below is written for.
        const double d = n * (double(e2[i]) - double(e1[i])) / noise;
        sum += d * d;
        used++;
    }
    // E[d^2] = 2n(1 + a) + (n a)^2 for the summed energies of n frames at a chip SNR of a.
    const double mq = used > 0 ? sum / used : 0.0;
    // That expectation equals (n a + 1)^2 + 2n - 1, solved here for a. Four frames with a mean
    // square of 16 give (sqrt(9) - 1) / 4 = 0.5, and a difference of 6 then becomes the soft value
    // 6 * 0.5 / 1.5 = 2.
    const double a =
        mq > 2.0 * n ? std::max((std::sqrt(mq - 2.0 * n + 1.0) - 1.0) / n, 0.05) : 0.05;
    for (int i = 0; i < count; i++) {
        const bool usable = used > 0 && e1[i] >= 0.0f && e2[i] >= 0.0f;
        const double d = usable ? n * (double(e2[i]) - double(e1[i])) / noise : 0.0;
        llr_out[i] = float(d * a / (1.0 + a));
    }
    return used > 0 ? a : 0.0;
}

int ql_decode_energies(int kind, const float *energy, double noise, const float *weights,
                       ql_frame_bits *out) {
    return ql_decode_frames(kind, energy, noise, 1, weights, out);
}

int ql_decode_frames(int kind, const float *energy, double noise, int frames, const float *weights,
                     ql_frame_bits *out) {
    const int n = ql_ncoded(kind);
    float e1[QLL_N], e2[QLL_N], llr[QLL_N];
    // Chip 0 is the leading ON chip and carries no data, so bit i uses chips 2i + 1 and 2i + 2,
    // and energy must hold 2n + 1 values.
    for (int i = 0; i < n; i++) {
        e1[i] = energy[2 * i + 1];
        e2[i] = energy[2 * i + 2];
    }
    if (frames > 1)
        ql_llr_sum(e1, e2, n, noise, frames, llr);
    else
        ql_llr(e1, e2, n, noise, llr, 0);
    // A weight of 0 makes a bit count as unknown.
    if (weights)
        for (int i = 0; i < n; i++) llr[i] *= weights[i];
    unsigned char info[256];
    double cost;
    // Order 2 with span 0 tries all pairs and yields some codeword even from noise, so it is the
    // check value in ql_check that rejects false frames. After such a rejection bits, margin and
    // method are already filled in.
    if (ldpc_decode(ql_code(kind), llr, 50, 2, 0, out->bits, info, &cost, &out->margin,
                    &out->method) != 0)
        return -1;
    return ql_check(kind, info, out->call, out->locator);
}

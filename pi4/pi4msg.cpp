// PI4 message format: base-38 packing of 8 characters into 42 bits, convolutional coding,
// bit-reversal interleaving and merging with the sync vector; reading decoded text back.
#include "pi4/pi4msg.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "core/qlcall.h"
#include "pi4/pi4fano.h"
#include "pi4/pi4sync.h"

// Turns a message of up to eight characters into the 146 tones of a transmission, and sorts
// decoded text into callsign, locator or neither. Encoding runs one way through local buffers:
// text to one integer, integer to bits, bits to convolutional code, then interleaving and merging
// with the sync vector. Classification works on a trimmed copy and shares no state with encoding.
const char PI4_ALPHABET[39] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ /";

void pi4_make_symbols(const char *text, unsigned char tones[146]) {
    uint64_t v = 0;
    bool ended = false;
    for (int p = 0; p < 8; p++) {
        char c = ' ';
        if (!ended) {
            if (text[p] == '\0')
                ended = true;
            else
                c = text[p];
        }
        // strchr would match the terminating NUL too and give 38, outside the values 0 to 37. "AB"
        // takes v to 10, then to 10 * 38 + 11 = 391; eight characters stay below 2^42.
        const char *hit = c != '\0' ? strchr(PI4_ALPHABET, c) : nullptr;
        v = v * 38 + (hit ? static_cast<uint64_t>(hit - PI4_ALPHABET) : 36);
    }
    unsigned char data[10] = {};
    // Most significant bit first: the 42 bits fill five bytes and the top two bits of data[5], and
    // the rest stay zero.
    for (int e = 0; e < 42; e++)
        if ((v >> (41 - e)) & 1u) data[e / 8] |= static_cast<unsigned char>(1u << (7 - e % 8));

    unsigned char code[160];
    encode(code, data, sizeof data);
    unsigned char order[PI4_SYMBOLS];
    pi4_interleave_order(order);
    unsigned char channel[PI4_SYMBOLS];
    for (int i = 0; i < PI4_SYMBOLS; i++) channel[order[i]] = code[i];
    for (int k = 0; k < PI4_SYMBOLS; k++)
        tones[k] = static_cast<unsigned char>(2 * channel[k] + PI4_SYNCVEC[k]);
}

static bool in_range(char c, char lo, char hi) {
    return c >= lo && c <= hi;
}

int ql_pi4_message(const char *text, char call[9], char locator[7]) {
    call[0] = '\0';
    locator[0] = '\0';
    size_t n = strnlen(text, 8);
    size_t b = 0, e = n;
    while (b < e && text[b] == ' ') b++;
    while (e > b && text[e - 1] == ' ') e--;
    if (b == e) return 0;
    char t[9];
    size_t len = e - b;
    memcpy(t, text + b, len);
    t[len] = '\0';
    for (size_t k = 0; k < len; k++)
        if (!isalnum(static_cast<unsigned char>(t[k])) && t[k] != '/') return 0;

    if (t[0] == '/') {
        if (len != 5 && len != 7) return 0;
        if (!in_range(t[1], 'A', 'R') || !in_range(t[2], 'A', 'R')) return 0;
        if (!in_range(t[3], '0', '9') || !in_range(t[4], '0', '9')) return 0;
        if (len == 7 && (!in_range(t[5], 'A', 'X') || !in_range(t[6], 'A', 'X'))) return 0;
        memcpy(locator, t + 1, len);
        return 2;
    }

    char parts[3][9];
    int nparts = 0;
    size_t start = 0;
    // The pass at k == len closes the last part. An empty part (leading, doubled or trailing
    // slash) or a fourth one rejects the text.
    for (size_t k = 0; k <= len; k++) {
        if (k < len && t[k] != '/') continue;
        if (nparts == 3 || k == start) return 0;
        memcpy(parts[nparts], t + start, k - start);
        parts[nparts][k - start] = '\0';
        nparts++;
        start = k + 1;
    }
    const char *base = nullptr;
    size_t base_len = 0;
    for (int p = 0; p < nparts; p++) {
        size_t plen = strlen(parts[p]);
        bool digit = false;
        for (size_t k = 0; k < plen; k++)
            if (isdigit(static_cast<unsigned char>(parts[p][k]))) digit = true;
        // In "F/AB1CD" only "AB1CD" qualifies; of equally long parts the first is kept.
        if (digit && plen > 2 && plen > base_len) {
            base = parts[p];
            base_len = plen;
        }
    }
    if (!base || base_len > 6) return 0;
    char field[7];
    if (ql_normalize_call(base, field) != 0 || !ql_call_plausible(field)) return 0;
    // The whole trimmed text is returned, prefix and suffix included, not just the base call that
    // was checked.
    memcpy(call, t, len + 1);
    return 1;
}

double ql_pi4_duration() {
    return 24.333333333333332;
}

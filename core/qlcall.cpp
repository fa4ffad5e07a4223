// Callsign codec: free text to the six-character field, the field to and from its
// 28-bit mixed-radix number, and the structural ITU plausibility test.
#include "core/qlcall.h"

#include <cctype>
#include <cstring>

// Free text becomes a space-padded field with the digit at position 2, and that field becomes one
// mixed-radix number and back. Normalising finishes by packing, so its result also tells whether
// the field can be encoded. The plausibility test is separate: it reads a finished field and looks
// only at the prefix characters and the first suffix character, so packing succeeds for calls that
// it turns down.
static constexpr const char *QL_PREFIXES[] = {
    "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "C2", "C3", "C4", "C5",   "C6", "C7",
    "C8", "C9", "D2", "D3", "D4", "D5", "D6", "D7", "D8", "D9", "E2", "E3",   "E4", "E5",
    "E6", "E7", "H2", "H3", "H4", "H6", "H7", "H8", "H9", "J2", "J3", "J4",   "J5", "J6",
    "J7", "J8", "L2", "L3", "L4", "L5", "L6", "L7", "L8", "L9", "P2", "P3",   "P4", "P5",
    "S2", "S3", "S5", "S6", "S7", "S8", "S9", "T2", "T3", "T4", "T5", "T6",   "T7", "T8",
    "V2", "V3", "V4", "V5", "V6", "V7", "V8", "Z2", "Z3", "Z6", "Z8", nullptr};

static constexpr const char *QL_SINGLE_PREFIXES = "BFGIKMNRW";
// Largest packed value: 37 * 36 * 10 * 27^3 - 1, the product of the radices of the six positions
// less one.
static constexpr uint32_t QL_PACK_MAX = 262177559u;

static bool is_letter(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}
static bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

/// Packing code of one character: space 0, A-Z 1-26, 0-9 27-36, -1 otherwise.
static int char_code(unsigned char c) {
    if (c == ' ') return 0;
    if (is_letter(c)) return c - 'A' + 1;
    if (is_digit(c)) return c - '0' + 27;
    return -1;
}

// Only the first space-delimited token counts. The field stays untouched when the token is empty
// or too long, but is already written when packing refuses it.
int ql_normalize_call(const char *text, char field[7]) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ') p++;
    if (*p == '\0') return -1;
    unsigned char token[7];
    size_t len = 0;
    while (*p != '\0' && *p != ' ') {
        if (len == 7) return -1;
        token[len++] = static_cast<unsigned char>(toupper(*p));
        p++;
    }
    char out[7];
    std::memset(out, ' ', 6);
    out[6] = '\0';
    // A digit in third place means a two-character prefix, so DL1ABC is copied from position 0;
    // K1ABC shifts right by one to put its digit at position 2.
    if (len >= 3 && is_digit(token[2])) {
        if (len == 7) return -1;
        std::memcpy(out, token, len);
    } else {
        if (len >= 6) return -1;
        std::memcpy(out + 1, token, len);
    }
    std::memcpy(field, out, 7);
    uint32_t packed;
    return ql_pack_call(field, &packed);
}

int ql_pack_call(const char *field, uint32_t *packed) {
    int c[6];
    for (int i = 0; i < 6; i++) c[i] = char_code(static_cast<unsigned char>(field[i]));
    // Only position 0 may be a space among the first three, and codes from 27 up are digits.
    if (c[0] < 0 || c[1] <= 0 || c[2] < 27) return -1;
    for (int i = 3; i < 6; i++)
        if (c[i] < 0 || c[i] > 26) return -1;
    // For " K1ABC" v runs 0, 10, 101, 2728, 73658, 1988769.
    uint32_t v = static_cast<uint32_t>(c[0]);
    v = v * 36 + static_cast<uint32_t>(c[1] - 1);
    v = v * 10 + static_cast<uint32_t>(c[2] - 27);
    for (int i = 3; i < 6; i++) v = v * 27 + static_cast<uint32_t>(c[i]);
    *packed = v;
    return 0;
}

static char suffix_char(uint32_t code) {
    return code == 0 ? ' ' : static_cast<char>('A' + code - 1);
}

int ql_unpack_call(uint32_t packed, char field[7]) {
    if (packed > QL_PACK_MAX) return -1;
    uint32_t v = packed;
    uint32_t b = v / 19683;
    uint32_t d0 = b / 360;
    // One first character spans 360 * 19683 = 7085880 values: space comes first, then 26 letters
    // up to 191318759, then digits.
    if (v <= 7085879u)
        field[0] = ' ';
    else if (v < 191318760u)
        field[0] = static_cast<char>('A' + d0 - 1);
    else
        field[0] = static_cast<char>('0' + d0 - 27);
    uint32_t d1 = (b / 10) % 36;
    field[1] = d1 < 26 ? static_cast<char>('A' + d1) : static_cast<char>('0' + d1 - 26);
    field[2] = static_cast<char>('0' + b % 10);
    field[3] = suffix_char((v / 729) % 27);
    field[4] = suffix_char((v / 27) % 27);
    field[5] = suffix_char(v % 27);
    field[6] = '\0';
    // A space inside the suffix is refused, though the field has been filled by then.
    bool ok = (field[3] != ' ' || field[4] == ' ') && (field[4] != ' ' || field[5] == ' ');
    return ok ? 0 : -1;
}

int ql_call_plausible(const char *field) {
    const unsigned char p0 = static_cast<unsigned char>(field[0]);
    const unsigned char p1 = static_cast<unsigned char>(field[1]);
    if (field[3] == ' ') return 0;
    // The letter check also keeps a NUL from matching the string's terminator in strchr.
    if (p0 == ' ') return is_letter(p1) && std::strchr(QL_SINGLE_PREFIXES, p1) != nullptr;
    if (p0 == 'Q') return 0;
    if (is_digit(p0)) {
        if (p0 == '0') return 0;
        if (p0 == '1') return p1 == 'A';
        return !is_digit(p1);
    }
    if (!is_letter(p0)) return 0;
    // Two leading letters pass without a lookup; a letter and a digit must be in the table.
    if (!is_digit(p1)) return 1;
    for (const char *const *e = QL_PREFIXES; *e != nullptr; e++)
        if ((*e)[0] == static_cast<char>(p0) && (*e)[1] == static_cast<char>(p1)) return 1;
    return 0;
}

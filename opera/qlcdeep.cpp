// Known-callsign deep search: one matched filter per listed callsign over the chip
// spectrogram, a threshold from the accepted false alarms per run, and the fine fit of
// each hit on the baseband.
#include "opera/qlcdeep.h"

#include <cmath>
#include <cstring>

#include "opera/qlcenc.h"

int qlc_known_init(const char *text, qlc_known *record) {
    std::memset(record, 0, sizeof *record);
    if (qlc_encode(text, record->chips, record->field) != 0) return -1;
    for (int i = 0; i < QLC_PAIRS; i++) record->signature[i] = record->chips[2 * i + 2] ? 1 : -1;
    int n = 0;
    for (int k = 0; k < 6; k++)
        if (record->field[k] != ' ') record->text[n++] = record->field[k];
    record->text[n] = '\0';
    return 0;
}

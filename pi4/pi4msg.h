// PI4 message format: the 8-character message over a 38-character alphabet, its coding into
// the 146 tone numbers of a transmission, and the callsign/locator reading of decoded text.
#pragma once

/// Character values 0..37: digits, letters, space (36), slash (37).
extern const char PI4_ALPHABET[39];

/// text: at most 8 characters are read (up to its NUL; missing ones are spaces, characters
/// outside the alphabet are sent as spaces). tones receives 146 tone numbers, 0..3.
void pi4_make_symbols(const char *text, unsigned char tones[146]);

/// Classifies decoded text (at most 8 characters looked at): 0 neither kind, 1 a callsign
/// message (call: the trimmed text), 2 a locator message (locator: its 4 or 6 characters).
/// Both outputs are set to empty text first.
int ql_pi4_message(const char *text, char call[9], char locator[7]);

/// Length of one transmission, s. C linkage: hosts call it beside ql_pi4_decode.
extern "C" double ql_pi4_duration();

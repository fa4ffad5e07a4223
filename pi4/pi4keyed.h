// Tones taken by a keyed station: a carrier keyed on and off on or beside a tone of a PI4
// transmission is found from the symbols where that tone carries nothing of the transmission,
// and the stretches of every symbol where its key is down are left out of the tone energies.
#pragma once

#include "pi4/pi4sync.h"

/// x: the transmission's first sample (single precision, 12000 Hz, a whole transmission);
/// f0: tone 0, Hz; flip: the sync's sign; e: the energy of each symbol's four tones as measured
/// over the whole symbol; excess: each tone's steady level, taken off every symbol. When a
/// keyed carrier takes a tone, the energies of each symbol where its key is down are measured
/// again over the rest of the symbol (all four tones alike, so that they stay comparable), the
/// tone's excess is set to 0, and true is returned; else nothing changes.
bool pi4_mask_keyed(const float *x, double f0, int flip, double e[PI4_SYMBOLS][4],
                    double excess[4]);

/// A keyed carrier on the lowest or highest tone can pull the sync one tone spacing off, onto
/// three of the transmission's tones and an empty fourth. x, count: the samples (single
/// precision, 12000 Hz); dt: the start, s from x[0]; f0: tone 0 as synchronised, Hz. +1 when
/// the tones seem to lie one spacing higher (the tone above tone 3 holds far more energy than
/// tone 0), -1 when one spacing lower (the tone below tone 0 holds far more than tone 3), else
/// 0 (and 0 when the transmission does not lie whole in the samples).
int pi4_tone_shift(const float *x, int count, double dt, double f0);

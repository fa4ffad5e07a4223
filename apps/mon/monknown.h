// Known callsigns of the monitor: one list feeding the OPERA deep search (encoded records)
// and the known-only filter of every mode (texts).
#pragma once

#include "apps/mon/mondecode.h"

/// Adds the callsigns of text (separated by commas or white space, '#' to the end of a line
/// is a comment), upper-cased. 0, or -1 after a message when the list is full.
int mon_add_known(const char *text, mon_modes *m);
/// The content of the file at path added as a list. 0, or -1 after a message.
int mon_add_known_file(const char *path, mon_modes *m);

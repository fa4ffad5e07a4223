// Splitting of a known-callsign list (a -c value, a file, a host's text) into its tokens, one
// rule for the programs, the monitor and the decoder handle.
#pragma once

#include <cstddef>

/// Commas and white space: what separates the callsigns of a list.
constexpr char QL_CALL_SEPARATORS[] = ", \t\n\v\f\r";

/// The next token of text at or after `text`: a run of characters that are neither NUL nor
/// in `separators`; with `comments`, '#' also ends a token and '#' up to the end of its line
/// is skipped. Returns the token's start with its length in *len, or null at the end of the
/// text. The token after it starts the search at the returned pointer + *len.
const char *ql_next_call_token(const char *text, const char *separators, bool comments,
                               size_t *len);

// Large working arrays kept for reuse while a long recording is decoded block by block, so that
// each block finds the arrays of the one before instead of mapping and faulting in its own.
#pragma once

#include <cstddef>

/// Arrays of at least this many bytes are mapped from the system for each allocation and
/// unmapped when freed (the allocator's largest mmap threshold).
inline constexpr size_t QL_LARGE_BYTES = size_t{32} << 20;

/// While a scope lives (on any thread), large arrays freed through ql_fft_free are kept, and
/// ql_fft_malloc hands them out again for requests they can hold; when the last scope ends,
/// the kept arrays are freed.
struct ql_workspace_scope {
    ql_workspace_scope();
    ~ql_workspace_scope();
    ql_workspace_scope(const ql_workspace_scope &) = delete;
    ql_workspace_scope &operator=(const ql_workspace_scope &) = delete;
};

/// bytes of memory aligned for FFTW: the smallest kept array that holds them while a workspace
/// scope lives and the request is large, else from fftw_malloc. Null when memory runs out.
void *ql_fft_malloc(size_t bytes);

/// Frees an array from ql_fft_malloc or fftw_malloc (null is ignored): a large one lent by the
/// workspace goes back to it while a scope lives.
void ql_fft_free(void *p);

/// Bytes the workspace keeps for reuse now.
size_t ql_workspace_kept();

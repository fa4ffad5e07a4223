// How a program's allocator treats the large working arrays of a decode.
#pragma once

/// Keeps freed working arrays up to the allocator's largest mmap threshold (32 MiB) in its
/// heaps, and up to 1 GiB of freed memory there, for the next arrays of the same decode to
/// reuse. Handed back to the system, each would be faulted in again page by page. For programs
/// only: a host library leaves its host's allocator alone.
void ql_keep_freed_buffers();

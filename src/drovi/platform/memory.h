#pragma once
// The process's heap.
//
// Thread safety: may be called from any thread at any time. Nothing throws.

namespace drovi {

// Hands memory that the heap holds free back to the system (glibc's malloc_trim): after a
// burst that freed much at once, so that a process that stays (the dashboard) does not keep
// its high-water mark until it ends. Costs a walk over the heap's free lists: call it after
// such a burst, not per allocation.
void releaseFreedMemory() noexcept;

}  // namespace drovi

/*
 * Asks glibc to trim the heap, with zero extra padding kept.
 */
#include "drovi/platform/memory.h"

#include <malloc.h>

namespace drovi {

void releaseFreedMemory() noexcept { ::malloc_trim(0); }

}  // namespace drovi

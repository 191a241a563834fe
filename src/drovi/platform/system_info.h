#pragma once
// Facts about the machine the process runs on.
//
// Thread safety: any thread may call these at any time. Nothing throws.

#include <cstdint>

namespace drovi {

// The machine's physical memory in bytes (pages times page size, as the system reports
// them); 0 when the system does not say.
std::uint64_t physicalMemoryBytes();

// The number of processors this process may run on (its CPU affinity mask), at least 1.
unsigned activeProcessorCount();

}  // namespace drovi

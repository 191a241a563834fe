/*
 * Asks the system for memory size and usable processors, turning failed queries into fixed
 * fallbacks.
 */
#include "drovi/platform/system_info.h"

#include <sched.h>
#include <unistd.h>

#include <limits>
#include <thread>

namespace drovi {

std::uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  const auto a = static_cast<std::uint64_t>(pages);
  const auto b = static_cast<std::uint64_t>(pageSize);
  // Dividing first detects a product that would wrap; the result is then capped at the largest
  // value.
  if (a > std::numeric_limits<std::uint64_t>::max() / b) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

unsigned activeProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // Reached when the affinity query fails or counts none; hardware_concurrency may itself return
  // 0.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

}  // namespace drovi

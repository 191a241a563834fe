#include "drovi/platform/system_info.h"

#include <unistd.h>

#include <limits>

namespace drovi {

std::uint64_t physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  const auto a = static_cast<std::uint64_t>(pages);
  const auto b = static_cast<std::uint64_t>(pageSize);
  if (a > std::numeric_limits<std::uint64_t>::max() / b) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace drovi

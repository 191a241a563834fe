#include "drovi/platform/system_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace drovi {
namespace {

// The kernel's own count in /proc/meminfo ("MemTotal: N kB") is the same memory.
TEST(SystemInfo, PhysicalMemoryIsTheKernelsTotal) {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  std::uint64_t kilobytes = 0;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "MemTotal:") fields >> kilobytes;
  }
  ASSERT_GT(kilobytes, 0u) << "no MemTotal in /proc/meminfo";
  EXPECT_EQ(physicalMemoryBytes(), kilobytes * 1024);
}

}  // namespace
}  // namespace drovi

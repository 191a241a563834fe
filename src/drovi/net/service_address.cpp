#include "drovi/net/service_address.h"

#include <cstdlib>
#include <utility>

namespace drovi {

std::string serviceAddress(const char* variable, std::string fallback) {
  const char* value = std::getenv(variable);
  std::string address = value == nullptr || value[0] == '\0' ? std::move(fallback) : std::string(value);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace drovi

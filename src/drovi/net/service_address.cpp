/*
 * Chooses a service's base address from the environment or a fallback, and masks the credentials
 * in an address that is to be shown.
 */
#include "drovi/net/service_address.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace drovi {

std::string serviceAddress(const char* variable, std::string fallback) {
  const char* value = std::getenv(variable);
  std::string address = value == nullptr || value[0] == '\0' ? std::move(fallback) : std::string(value);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::string shownAddress(std::string_view address) {
  const size_t slashes = address.find("//");
  const size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  const size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const size_t at = address.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, start)) + "***" + std::string(address.substr(start + at));
}

}  // namespace drovi

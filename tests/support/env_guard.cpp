/*
 * Changes environment variables and undoes it in the destructor. Both setters call remember()
 * before they touch a variable, and only the first call for a name records anything, so a variable
 * that goes from 1 to 2 to 3 ends as 1 again.
 */
#include "support/env_guard.h"

#include <cstdlib>

namespace drovi::test {

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    // No value means the variable was absent, which differs from one set to an empty string.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void EnvGuard::remember(const std::string& name) {
  if (saved_.count(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

}  // namespace drovi::test

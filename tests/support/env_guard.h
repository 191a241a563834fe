#pragma once
// Sets environment variables for the length of a scope and restores them afterwards.
// Not thread-safe: the environment is process-wide, so tests that use it run their
// code under test on the calling thread or join it before the guard ends.

#include <map>
#include <optional>
#include <string>

namespace drovi::test {

class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets `name` to `value` (remembering the first value it had in this guard).
  void set(const std::string& name, const std::string& value);
  // Removes `name` from the environment (remembering its first value).
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace drovi::test

#pragma once
// Switches the process's numeric locale to one with a decimal comma (de_DE.UTF-8) for the
// length of a scope, so tests can show that number texts do not follow the process locale.
// When the system has no such locale, one is compiled with `localedef` once per test run
// (support/run_cache.h) and named by LOCPATH. `active()` is false when neither
// works (the test should then skip).
//
// Not thread-safe: the locale and the environment are process-wide.

#include <string>

namespace drovi::test {

class CommaLocale {
 public:
  CommaLocale();
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::string saved_;
};

}  // namespace drovi::test

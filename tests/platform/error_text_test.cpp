/*
 * Checks which text errorText() gives for a stored exception: its what() if it is a
 * std::exception, even when empty, and otherwise a fixed text, also for a null pointer.
 */
#include "drovi/platform/error_text.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace drovi {
namespace {

// Returns null if thrower does not throw; the pointer keeps the exception alive beyond the catch.
std::exception_ptr caught(auto thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ErrorText, GivesTheTextOfWhatWasThrown) {
  struct Case {
    const char* label;
    std::exception_ptr error;
    std::string expected;
  };
  const Case cases[] = {
      {"standard error", caught([] { throw std::runtime_error("disk full"); }), "disk full"},
      {"empty message", caught([] { throw std::runtime_error(""); }), ""},
      {"not a std::exception", caught([] { throw 42; }), "unknown error"},
      {"no error at all", nullptr, "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(errorText(c.error), c.expected);
  }
}

}  // namespace
}  // namespace drovi

/*
 * Pins the text and stored values of errors built through LLMError's factory functions. A table
 * test builds one error per row and compares its kind and its text, read through both what() and
 * description(). Two further tests read the accessors back, catch an error by its standard base
 * class, and repeat the budget message under a locale that writes decimal commas.
 */
#include "drovi/net/llm_error.h"

#include <gtest/gtest.h>

#include <exception>
#include <vector>

#include "support/comma_locale.h"

namespace drovi {
namespace {

struct ErrorCase {
  const char* name;
  LLMError error;
  LLMError::Kind kind;
  const char* description;
};

TEST(LLMErrorTest, Descriptions) {
  // 0.125 is exact in binary and lies halfway between two cents, so the expected $0.12 pins
  // rounding to the even digit; rounding halves up would give $0.13. The 1234.567 row gives
  // $1234.57, with no thousands separator.
  const std::vector<ErrorCase> cases = {
      {"http", LLMError::http("api.x.ai", 503, "Service Unavailable"), LLMError::Kind::Http,
       "api.x.ai returned HTTP 503: Service Unavailable"},
      {"http status 0", LLMError::http("localhost", 0, "not an HTTP reply"), LLMError::Kind::Http,
       "localhost returned HTTP 0: not an HTTP reply"},
      {"bad answer", LLMError::badAnswer("expected JSON, got: hi"), LLMError::Kind::BadAnswer,
       "The model's answer could not be used: expected JSON, got: hi"},
      {"bad answer empty", LLMError::badAnswer(""), LLMError::Kind::BadAnswer,
       "The model's answer could not be used: "},
      {"refused", LLMError::refused("policy"), LLMError::Kind::Refused, "The model declined the request: policy"},
      {"not configured", LLMError::notConfigured("No API key for xAI."), LLMError::Kind::NotConfigured,
       "No API key for xAI."},
      {"not configured empty", LLMError::notConfigured(""), LLMError::Kind::NotConfigured, ""},
      {"failed empty", LLMError::failed(""), LLMError::Kind::Failed, ""},
      {"out of usage empty", LLMError::outOfUsage(""), LLMError::Kind::OutOfUsage, ""},
      {"out of usage", LLMError::outOfUsage("limit until 5pm"), LLMError::Kind::OutOfUsage, "limit until 5pm"},
      {"over budget", LLMError::overBudget(10.5, 10), LLMError::Kind::OverBudget,
       "Monthly budget reached ($10.50 of $10.00). Raise it in Settings to continue."},
      {"over budget rounding", LLMError::overBudget(0.125, 1234.567), LLMError::Kind::OverBudget,
       "Monthly budget reached ($0.12 of $1234.57). Raise it in Settings to continue."},
      {"over budget zero budget", LLMError::overBudget(3, 0), LLMError::Kind::OverBudget,
       "Monthly budget reached ($3.00 of $0.00). Raise it in Settings to continue."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_STREQ(c.error.what(), c.description) << c.name;
    EXPECT_EQ(c.error.description(), c.description) << c.name;
  }
}

TEST(LLMErrorTest, CarriesItsValuesAndIsCaughtAsStdException) {
  // The third argument comes back from message(), while text() stays empty for this kind; the
  // refused error further down has its detail in text().
  const auto http = LLMError::http("h", 429, "slow down");
  EXPECT_EQ(http.host(), "h");
  EXPECT_EQ(http.status(), 429);
  EXPECT_EQ(http.message(), "slow down");
  EXPECT_EQ(http.text(), "");
  const auto budget = LLMError::overBudget(10.5, 10);
  EXPECT_EQ(budget.spent(), 10.5);
  EXPECT_EQ(budget.budget(), 10);
  EXPECT_EQ(LLMError::refused("r").text(), "r");
  try {
    throw LLMError::badAnswer("cut off");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The model's answer could not be used: cut off");
  }
}

TEST(LLMErrorTest, BudgetAmountsIgnoreTheProcessLocale) {
  test::CommaLocale comma;
  // Without such a locale the amounts would show a point anyway, and the test would pass without
  // having tried anything, so it skips instead.
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma available";
  EXPECT_STREQ(LLMError::overBudget(10.5, 10).what(),
               "Monthly budget reached ($10.50 of $10.00). Raise it in Settings to continue.");
}

}  // namespace
}  // namespace drovi

/*
 * Builds each kind of model-call error through a named factory, which composes the user-visible
 * description once, up front, and fills just the fields its kind uses. The kinds that carry only a
 * text share withText, while Http and OverBudget set their own fields on the new value.
 */
#include "drovi/net/llm_error.h"

#include <locale.h>

#include <cstdio>
#include <utility>

namespace drovi {

namespace {

// printf's "%.2f" in the C locale on this thread only, whatever the process locale is.
std::string twoDecimals(double value) {
  // Made once, on the first call, and kept for the life of the process, so every thread shares it.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const locale_t previous = uselocale(cLocale);
  // The largest double prints 309 digits before the point; with a sign, the point, two decimals
  // and the terminator that is 314 bytes.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  // Put back before returning, or the thread's later formatting would stay in the C locale.
  uselocale(previous);
  return buf;
}

}  // namespace

LLMError LLMError::withText(Kind kind, std::string text, std::string description) {
  LLMError e(kind);
  e.text_ = std::move(text);
  e.description_ = std::move(description);
  return e;
}

LLMError LLMError::http(std::string host, int status, std::string message) {
  LLMError e(Kind::Http);
  // Composed before the moves below, which leave `host` and `message` unspecified.
  e.description_ = host + " returned HTTP " + std::to_string(status) + ": " + message;
  e.host_ = std::move(host);
  e.status_ = status;
  e.message_ = std::move(message);
  return e;
}

LLMError LLMError::badAnswer(std::string text) {
  std::string d = "The model's answer could not be used: " + text;
  return withText(Kind::BadAnswer, std::move(text), std::move(d));
}

LLMError LLMError::refused(std::string text) {
  std::string d = "The model declined the request: " + text;
  return withText(Kind::Refused, std::move(text), std::move(d));
}

LLMError LLMError::notConfigured(std::string text) {
  std::string d = text;
  return withText(Kind::NotConfigured, std::move(text), std::move(d));
}

LLMError LLMError::overBudget(double spent, double budget) {
  LLMError e(Kind::OverBudget);
  e.spent_ = spent;
  e.budget_ = budget;
  e.description_ = "Monthly budget reached ($" + twoDecimals(spent) + " of $" + twoDecimals(budget) +
                   "). Raise it in Settings to continue.";
  return e;
}

LLMError LLMError::failed(std::string text) {
  std::string d = text;
  return withText(Kind::Failed, std::move(text), std::move(d));
}

LLMError LLMError::outOfUsage(std::string text) {
  std::string d = text;
  return withText(Kind::OutOfUsage, std::move(text), std::move(d));
}

}  // namespace drovi

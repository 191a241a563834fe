#pragma once
// LLMError: the error of every model call, and of every HTTP exchange that ends in an
// unusable reply (an error status, a model's reply that is not JSON). It lives with HTTP,
// which throws it, so that the model clients above and the other callers of HTTP catch
// one type. A plain value: copied freely, shared between threads freely.

#include <string>

#include "drovi/net/service_error.h"

namespace drovi {

// The error of every model call and of every HTTP exchange that ends in an unusable reply.
// what() is the description shown to the user unchanged.
class LLMError : public ServiceError {
 public:
  enum class Kind { Http, BadAnswer, Refused, NotConfigured, OverBudget, Failed, OutOfUsage };

  // "<host> returned HTTP <status>: <message>"
  static LLMError http(std::string host, int status, std::string message);
  // "The model's answer could not be used: <text>"
  static LLMError badAnswer(std::string text);
  // "The model declined the request: <text>"
  static LLMError refused(std::string text);
  // <text> unchanged
  static LLMError notConfigured(std::string text);
  // "Monthly budget reached ($S of $B). Raise it in Settings to continue." with two
  // decimals each, written in the C locale whatever the process locale is.
  static LLMError overBudget(double spent, double budget);
  // <text> unchanged
  static LLMError failed(std::string text);
  // <text> unchanged
  static LLMError outOfUsage(std::string text);

  Kind kind() const noexcept { return kind_; }
  // Http: the host, the status and the reply's message; empty or 0 for other kinds.
  const std::string& host() const noexcept { return host_; }
  int status() const noexcept { return status_; }
  const std::string& message() const noexcept { return message_; }
  // The text of BadAnswer, Refused, NotConfigured, Failed and OutOfUsage; empty otherwise.
  const std::string& text() const noexcept { return text_; }
  // OverBudget: the amounts; 0 for other kinds.
  double spent() const noexcept { return spent_; }
  double budget() const noexcept { return budget_; }

  // The user-visible description (same text as what()).
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  // The description is kept here (set after the base is made), so what() is overridden.
  explicit LLMError(Kind kind) : ServiceError(std::string()), kind_(kind) {}
  static LLMError withText(Kind kind, std::string text, std::string description);

  Kind kind_;
  std::string host_;
  int status_ = 0;
  std::string message_;
  std::string text_;
  double spent_ = 0;
  double budget_ = 0;
  std::string description_;
};

}  // namespace drovi

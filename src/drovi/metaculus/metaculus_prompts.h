#pragma once
// The requests that ask one panel member for a distribution forecast of a forecasting-site
// question: 13 percentiles of a numeric or discrete question, or a probability per option of
// a multiple-choice one. Members of the shared Prompts namespace (panel/prompts.h); the same
// rules hold (structured answers, "Today is " and the UTC day from the clock passed in, cuts
// by user-perceived characters).
//
// Thread safety: pure functions, callable from any thread.

#include <string>
#include <vector>

#include "drovi/llm/llm.h"
#include "drovi/metaculus/numeric_scale.h"
#include "drovi/platform/clock.h"

namespace drovi::Prompts {

// Percentiles p1 ... p99 (CDF::percentiles) of a numeric or discrete question, with the
// range's bounds stated as open or closed (formatted by `format`) and the first 24,000
// characters of the dossier. Schema "numeric_forecast", high effort, 8000 tokens, purpose
// "forecast".
LLMRequest numericForecast(const std::string& title, const std::string& details, const std::string& unit,
                           const NumericSpec& axis, const std::string& dossier, const Clock& clock = systemClock());

// A probability for every option (listed in the given order) of a multiple-choice question.
// Schema "choice_forecast", high effort, 8000 tokens, purpose "forecast".
LLMRequest choiceForecast(const std::string& title, const std::string& details, const std::vector<std::string>& options,
                          const std::string& dossier, const Clock& clock = systemClock());

// A range bound as the numeric prompt writes it: "%.0f" for a whole number or a magnitude of
// at least 1000, else "%g" (C locale).
std::string format(double value);

}  // namespace drovi::Prompts

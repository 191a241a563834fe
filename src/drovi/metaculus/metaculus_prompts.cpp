#include "drovi/metaculus/metaculus_prompts.h"

namespace drovi::Prompts {

LLMRequest numericForecast(const std::string&, const std::string&, const std::string&, const NumericSpec&,
                           const std::string&, const Clock&) {
  return {};
}

LLMRequest choiceForecast(const std::string&, const std::string&, const std::vector<std::string>&,
                          const std::string&, const Clock&) {
  return {};
}

std::string format(double) { return {}; }

}  // namespace drovi::Prompts

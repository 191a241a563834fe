// Stand-in until the distribution path lands: every such question fails with one text, so
// the round records a failure, writes no marker and tries the question again next round.

#include "drovi/metaculus/distribution_forecast.h"

#include "drovi/llm/llm.h"

namespace drovi {

void forecastDistributionOnMetaculus(Engine&, const Metaculus::OpenQuestion&, const std::string&) {
  throw LLMError::failed("Forecasts of numeric, discrete and multiple-choice questions are not available in this build.");
}

}  // namespace drovi

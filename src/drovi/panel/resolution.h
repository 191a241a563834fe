#pragma once
// The end of the forecasting cycle: whether a question has been settled (asked of a model
// that searches the web, and only suggested, never written), and how well each forecast
// source has done on the questions resolved yes or no (scores and calibration).
//
// The owner records outcomes through the command line; these operations only read (the
// gateway alone writes its usage row for the check's model call). The arithmetic belongs to
// Prob, the request text to Prompts::resolution.
//
// Thread safety: callable from any thread; no lock of their own. checkResolution blocks on
// one model call; scores and calibration read the database and compute in memory.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/llm/llm.h"
#include "drovi/probability/prob.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;

// What a model found about a question's outcome. Equal when every field is equal.
struct ResolutionSuggestion {
  QuestionStatus status = QuestionStatus::Open;  // the suggested state
  std::string evidence;                          // what the sources say; may be empty
  std::string source;                            // the settling source's address; may be empty

  bool operator==(const ResolutionSuggestion&) const = default;
};

// Asks the provider of the resolution task, with its main model, whether the question has
// been settled, and reads the answer with readResolution. Throws LLMError notConfigured
// "That question no longer exists." for an unknown id (before any provider is chosen) and
// "Checking an outcome needs a provider with search tools. Add a Grok, Claude or Gemini
// key." when no ready provider can do the task (no call is made); every failure of the
// gateway's call passes through unchanged. Writes nothing.
ResolutionSuggestion checkResolution(Engine& engine, std::int64_t questionID);

// The suggestion in a model's answer to the resolution request. From a JSON object: the
// member "status" when it is a string, else "open"; "evidence" when a string, else empty;
// "source_url" when a string (an empty one included), else the first citation, else empty.
// Without JSON, or with JSON that is no object: "open", no evidence, the first citation or
// empty. A status text other than exactly "open", "yes", "no" or "void" reads as open.
ResolutionSuggestion readResolution(const LLMResponse& response);

// One score per forecast source over the questions resolved yes or no (each source's last
// forecast made no later than the resolution), lowest mean Brier score first; equal scores
// in order of source. Empty when nothing is resolved or the database cannot be read.
std::vector<Prob::Score> scores(Engine& engine);

// The reliability table of one source (compared exactly) over ten bins: only the bins that
// hold a forecast, in bin order. Empty when the source has no resolved forecast.
std::vector<Prob::CalibrationBin> calibration(Engine& engine, std::string_view source);

}  // namespace drovi

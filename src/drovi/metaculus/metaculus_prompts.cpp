/*
 * Builds the two distribution requests, percentiles for a number and a probability per option for
 * a choice. Each public builder assembles its prompt as one string in a fixed order: day,
 * question, units and range or options, dossier, then the closing instruction. It then passes that
 * prompt with a constant system text and a schema to one shared helper, which fills in the model
 * settings. Nothing is sent from here and no state is kept; the clock passed in supplies only the
 * day.
 */
#include "drovi/metaculus/metaculus_prompts.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "drovi/json/schema.h"
#include "drovi/metaculus/cdf.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi::Prompts {

namespace {

constexpr const char* kNumericSystem =
    "You are one member of Drovi's forecasting panel. You give a probability distribution for a number, "
    "judged by a log score: a distribution too narrow to include the outcome is punished far more than one "
    "too wide. Base it on the outcome if nothing changed, the current trend, and what experts and markets "
    "expect, then widen it for what nobody expects.";

constexpr const char* kChoiceSystem =
    "You are one member of Drovi's forecasting panel. You give a probability to each option of a question, "
    "judged by a log score: never give an option that could happen a probability near zero. Put weight on "
    "the status quo, since the world changes slowly most of the time, and leave some on the surprises.";

// Continues the sentence "Today is <day>", hence the leading full stop, and ends with the heading
// the title goes under. It has to be appended straight after the day.
constexpr const char* kPreamble =
    ". Your training data may end well before today; prefer the dossier where they conflict.\n\nQUESTION\n";

// How much of the dossier a distribution request carries, in characters.
constexpr std::size_t kDossierCharacters = 24000;

// Both builders go through here, so a change to effort, search or the token limit affects numeric
// and choice forecasts alike. Search is off: the dossier inside the prompt is the material the
// model is given.
LLMRequest forecastRequest(std::string system, std::string prompt, std::string schemaName, JSONValue schema) {
  LLMRequest request;
  request.system = std::move(system);
  request.prompt = std::move(prompt);
  request.schemaName = std::move(schemaName);
  request.schema = std::move(schema);
  request.search = SearchMode::None;
  request.effort = Effort::High;
  request.maxTokens = 8000;
  request.purpose = "forecast";
  return request;
}

JSONValue numericSchema() {
  JSONValue::Object properties;
  properties.emplace("reasoning", Schema::string("The status quo, the trend, expert and market expectations, "
                                                 "and a surprise low and high scenario, briefly."));
  // The property names come from the percentile table, for example 5 gives "p5". The prompt of
  // numericForecast() spells the same percentiles out in words, so a change to the table needs
  // that sentence changed too.
  for (const int p : CDF::percentiles) properties.emplace(fmt::format("p{}", p), Schema::number(""));
  return Schema::object(std::move(properties));
}

JSONValue choiceSchema() {
  // Options travel as name and probability pairs in an array, not as property names, so one schema
  // serves every question whatever its options are called.
  return Schema::object({
      {"reasoning", Schema::string("The status quo, what would change it, and the unexpected outcome, briefly.")},
      {"probabilities", Schema::array(Schema::object({
                                          {"option", Schema::string("The option, exactly as listed.")},
                                          {"probability", Schema::number("")},
                                      }),
                                      "")},
  });
}

}  // namespace

LLMRequest numericForecast(const std::string& title, const std::string& details, const std::string& unit,
                           const NumericSpec& axis, const std::string& dossier, const Clock& clock) {
  std::string prompt = "Today is " + TimeUtil::isoDay(clock.now()) + kPreamble;
  prompt += title + "\n\n" + details;
  prompt += "\n\nUnits: " + (unit.empty() ? std::string("as the question states") : unit);
  // The leading full stop closes the "Units" sentence. With no unit and a closed lower bound of 0
  // the text reads "Units: as the question states. The outcome cannot be below 0."
  prompt += axis.openLower ? ". The outcome can be below " + format(axis.rangeMin) + ", though that is unlikely."
                           : ". The outcome cannot be below " + format(axis.rangeMin) + ".";
  prompt += axis.openUpper ? " The outcome can be above " + format(axis.rangeMax) + ", though that is unlikely."
                           : " The outcome cannot be above " + format(axis.rangeMax) + ".";
  // Only the dossier is cut here; title and details go in at the length the caller gives them.
  prompt += "\n\nDOSSIER\n" + text::prefixCharacters(dossier, kDossierCharacters);
  prompt +=
      "\n\nGive your 1st, 5th, 10th, 20th, 30th, 40th, 50th, 60th, 70th, 80th, 90th, 95th and 99th "
      "percentiles, rising, in the question's units, without scientific notation.";
  return forecastRequest(kNumericSystem, std::move(prompt), "numeric_forecast", numericSchema());
}

LLMRequest choiceForecast(const std::string& title, const std::string& details, const std::vector<std::string>& options,
                          const std::string& dossier, const Clock& clock) {
  std::string prompt = "Today is " + TimeUtil::isoDay(clock.now()) + kPreamble;
  prompt += title + "\n\n" + details;
  prompt += "\n\nOPTIONS\n";
  // The heading already ends its line, so only later options bring their own line break: A and B
  // become "- A", then "- B" on the next line.
  for (std::size_t i = 0; i < options.size(); ++i) prompt += (i > 0 ? "\n- " : "- ") + options[i];
  prompt += "\n\nDOSSIER\n" + text::prefixCharacters(dossier, kDossierCharacters);
  prompt += "\n\nGive a probability for every option, by its exact name, adding up to 1.";
  return forecastRequest(kChoiceSystem, std::move(prompt), "choice_forecast", choiceSchema());
}

// From 1000 up the fraction is rounded away, which also keeps large bounds out of exponent form:
// 1234567.8 gives "1234568", where "%g" would give "1.23457e+06". Smaller fractions keep six
// significant digits, so 2.5 stays "2.5".
std::string format(double value) {
  // fmt's printf formats in the C locale whatever the process locale is.
  if (std::fabs(value) >= 1000 || value == std::floor(value)) return fmt::sprintf("%.0f", value);
  return fmt::sprintf("%g", value);
}

}  // namespace drovi::Prompts

// The request every panel member receives for a question.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "drovi/estimation/horizons.h"
#include "drovi/json/schema.h"
#include "drovi/panel/prompts.h"
#include "drovi/panel/prompts_support.h"
#include "drovi/records/time_util.h"

namespace drovi::Prompts {

namespace {

using namespace prompts_detail;

// Standing instructions, identical for every question, seat and round; whatever varies goes into
// the prompt that forecast() builds. Within the request, the ban on exactly 0 or 1 rests on the
// last sentence here, since the number fields of answerSchema() are described as 0 to 1.
constexpr const char* kSystem =
    "You are one member of a forecasting panel inside Drovi, an application that estimates "
    "probabilities for yes/no questions about world events. Other models answer the same question "
    "independently and the answers are pooled, then scored against what actually happens. Give your "
    "own honest estimate: a hedged answer near 50% adds nothing to the pool, and false confidence is "
    "punished by the scoring.\n"
    "\n"
    "Work the way careful forecasters do.\n"
    "\n"
    "Outside view first. Name the reference class this question belongs to and estimate how often "
    "things of that kind have happened over a comparable period. That base rate is your starting "
    "point.\n"
    "\n"
    "Then the inside view. Adjust for what is particular about this case, using the dossier and your "
    "own knowledge. The dossier comes from the application's database: recent developments, "
    "historical analogues, recurring patterns and the human factors its graph links to them. It may "
    "be incomplete, and a development being listed does not make it decisive. Judge the question by "
    "its resolution criteria, not its headline.\n"
    "\n"
    "Then the people. Outcomes are decided by groups acting on what they want and fear. Identify the "
    "groups whose choices settle this question, by class, culture and role, and say what each wants "
    "and how it is likely to act. Give weight to instinct as well as interest: fear, status, "
    "loyalty, resentment and exhaustion move events as often as calculation does.\n"
    "\n"
    "Finally, time. Count how long remains until the deadline. Most things that have not happened "
    "yet go on not happening, and the less time is left the more that holds.\n"
    "\n"
    "Probabilities are numbers from 0 to 1. Do not answer exactly 0 or 1.";

// Continues the sentence "Today is" plus the date, which is why it starts with a full stop. It
// ranks the model's sources: KEY FACTS first, then the dossier's recent developments, then memory.
// forecast() writes no KEY FACTS heading itself, so that heading has to arrive with the text the
// caller passes in.
constexpr const char* kPreamble =
    ". Your training data may end well before today; the dossier's recent "
    "developments are newer than your own knowledge and should be preferred where they conflict. "
    "Anything under KEY FACTS was checked by search for this question: take it as settled, even where "
    "it contradicts what you remember, and do not set recent reports aside merely for disagreeing "
    "with your memory. Choose a base rate that fits the present situation as those facts describe it.\n\n";

// Replaces the seat section when peers is not empty. It tells the member that it now has the whole
// dossier and that its own answer is among those below, so the caller must pass both for the text
// to be true.
constexpr const char* kSecondRound =
    "\n"
    "SECOND ROUND\n"
    "Below are the first-round answers of the whole panel, yours among them, without names. Each "
    "member worked from a different part of the dossier; you now have all of it. Reconsider. Move "
    "toward another member only where their evidence or argument is better than yours, not because "
    "they are many, and say in your judgement what changed your mind or why nothing did. An honest "
    "disagreement that survives is more useful than a false consensus.\n"
    "\n";

// Follows the seat's title in a first-round prompt. Apart from the generalist's, each brief tells
// the member what material was held back, yet forecast() sends the dossier exactly as given. The
// caller therefore has to cut the dossier to fit the seat.
const char* brief(Seat seat) {
  switch (seat) {
    case Seat::Generalist:
      return "You have the whole dossier. Weigh every kind of evidence.";
    case Seat::Historian:
      return "You argue from precedent: base rates, historical analogues and recurring patterns. You have not "
             "been shown current news; others hold it.";
    case Seat::Analyst:
      return "You argue from what is happening now: recent developments, the bodies involved and related "
             "questions. You have not been shown the historical material; others hold it.";
    case Seat::Markets:
      return "You argue from prices, volume, positioning and practitioners' rules. You have not been shown the "
             "news or the history; others hold them.";
    case Seat::Psychologist:
      return "You argue from what the people and groups involved want, fear and habitually do. You have been "
             "shown the human factors and the actors, not the market data.";
  }
  // Reached for a value with no case above. It is an empty string and not a null pointer because
  // forecast() appends the result to a std::string, where null is undefined behaviour.
  return "";
}

// The same reply shape serves every seat and both rounds. The descriptions tie fields together in
// words that the types alone do not express: for a final probability of 0.30, routes of 0.20 and
// 0.10 fit, with a timeline such as 0.10, 0.22, 0.30. The days values refer to the horizons list
// that forecast() prints, so that section and this field must change together.
JSONValue answerSchema() {
  return Schema::object({
      {"pathways", Schema::array(Schema::object({
                                     {"route", Schema::string("One distinct way this could come to resolve YES.")},
                                     {"probability", Schema::number("The chance of YES by this route, 0 to 1.")},
                                 }),
                                 "The separate routes to YES. Their probabilities should add up to about your final "
                                 "probability.")},
      {"timeline", Schema::array(Schema::object({
                                     {"days", Schema::integer("A horizon from the list given.")},
                                     {"probability", Schema::number("The chance it has resolved YES by then, 0 to 1.")},
                                 }),
                                 "One entry per horizon listed, never decreasing, ending at your final probability.")},
      {"base_class", Schema::string("The reference class, in one sentence.")},
      {"base_rate", Schema::number("How often events of that class occur over a comparable period, 0 to 1.")},
      {"drivers", Schema::array(Schema::object({
                                    {"factor", Schema::string("A specific consideration.")},
                                    {"direction", Schema::string("", {"raises", "lowers"})},
                                    {"strength", Schema::number("0 to 1.")},
                                    {"note", Schema::string("One sentence of evidence.")},
                                }),
                                "The considerations that move you away from the base rate, strongest first.")},
      {"groups", Schema::array(Schema::object({
                                   {"group", Schema::string("Who: a class, culture, institution or type of actor.")},
                                   {"wants", Schema::string("What they want or fear here.")},
                                   {"likely_response", Schema::string("What they will probably do.")},
                                   {"leverage", Schema::number("0 to 1: how much their choice decides the outcome.")},
                               }),
                               "The groups whose choices settle the question.")},
      {"judgement", Schema::string("Your reasoning from base rate to final number, a short paragraph.")},
      {"probability", Schema::number("Your probability that the question resolves YES, 0 to 1.")},
      {"quality", Schema::number("0 to 1: how good the evidence you had was. Low if you were mostly guessing.")},
      {"watch", Schema::array(Schema::string(""), "Observable signs that would change your estimate.")},
  });
}

}  // namespace

// Appends sections in a fixed order, leaving out an optional one together with its heading. An
// empty peers string means the first round; any text in it means the second, and seat is then
// ignored.
LLMRequest forecast(const Question& question, const std::string& dossier, bool showMarket, Seat seat,
                    const std::string& peers, const Clock& clock) {
  // Read once, so that the printed date, the days to the deadline and the horizons start from the
  // same instant; separate readings could fall on either side of midnight.
  const TimePoint now = clock.now();
  std::string prompt = "Today is " + TimeUtil::isoDay(now) + kPreamble;
  prompt += "QUESTION\n" + question.text + "\n";
  if (!question.criteria.empty()) prompt += "\nRESOLUTION CRITERIA\n" + question.criteria + "\n";
  // std::max is given its type explicitly because the literal 0 is an int and deduction needs both
  // arguments to have one type. A day count of -3 is printed as 0.
  if (question.deadline) {
    // The same day count as the horizons below (0 once the deadline has passed).
    prompt += "\nDEADLINE\n" + TimeUtil::isoDay(*question.deadline) + " (" +
              std::to_string(std::max<std::int64_t>(Reasoning::daysUntil(*question.deadline, now), 0)) +
              " days from today)\n";
  }
  // Needs both the flag and a known price, so a caller can withhold the price of a question that
  // carries one. The dossier is not searched for prices.
  if (showMarket && question.marketProb) {
    prompt += "\nPREDICTION MARKET PRICE\n" + percent(*question.marketProb) + "% (" + question.origin + ")\n";
  }
  prompt += "\nTIMELINE HORIZONS (days from today)\n";
  const auto horizons = Reasoning::horizons(question.deadline, now);
  for (std::size_t i = 0; i < horizons.size(); ++i) prompt += (i > 0 ? ", " : "") + std::to_string(horizons[i]);
  prompt += "\n";
  if (!peers.empty()) {
    prompt += kSecondRound + peers + "\n";
  } else {
    prompt += "\nYOUR SEAT ON THE PANEL\n" + std::string(title(seat)) + ". " + brief(seat) + "\n";
  }
  // No cut is applied here, so the caller governs how long the prompt gets.
  prompt += "\nDOSSIER\n" + dossier;
  return request(kSystem, std::move(prompt), "forecast", answerSchema(), Effort::High, 16000, "forecast");
}

}  // namespace drovi::Prompts

// The forecast request and the timeline horizons it lists.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drovi/estimation/horizons.h"
#include "panel/prompts_fixture.h"
#include "support/comma_locale.h"

namespace drovi {
namespace {

using test::FakeClock;
using test::kDay;
using test::kNow;
using test::makeQuestion;

// Opening text that the two whole-prompt tests below put before their own expectations. The date
// in it is that of kNow, so moving kNow in the fixture means changing this string too. It ends
// with a blank line, which is why the expected text after it can start straight at QUESTION.
const std::string kPreamble =
    "Today is 2024-03-10. Your training data may end well before today; the dossier's recent developments are "
    "newer than your own knowledge and should be preferred where they conflict. Anything under KEY FACTS was "
    "checked by search for this question: take it as settled, even where it contradicts what you remember, and "
    "do not set recent reports aside merely for disagreeing with your memory. Choose a base rate that fits the "
    "present situation as those facts describe it.\n\n";

// An empty peers argument makes this a first-round request, so the seat section appears and no
// SECOND ROUND text does. Comparing the whole string pins the order of the sections, their
// headings and the blank lines between them, which the substring checks further down don't cover.
TEST(ForecastRequest, FirstRoundPromptWithEverySection) {
  const FakeClock clock(kNow);
  // Thirty days after 2024-03-10 is 2024-04-09. Since 30 is also one of the standard horizons, the
  // list reads "7, 30" and doesn't repeat the deadline day.
  Question q = makeQuestion("Will the ECB cut its deposit rate before April 10, 2024?",
                            "YES if the ECB announces a cut of its deposit facility rate.", kNow + 30 * kDay);
  // The price needs both this value and the true flag passed below. The name in brackets after 37%
  // comes from the origin that makeQuestion sets.
  q.marketProb = 0.37;
  const LLMRequest r = Prompts::forecast(q, "KEY FACTS\n- one", true, Seat::Historian, "", clock);
  EXPECT_EQ(r.prompt, kPreamble +
                          "QUESTION\nWill the ECB cut its deposit rate before April 10, 2024?\n"
                          "\nRESOLUTION CRITERIA\nYES if the ECB announces a cut of its deposit facility rate.\n"
                          "\nDEADLINE\n2024-04-09 (30 days from today)\n"
                          "\nPREDICTION MARKET PRICE\n37% (polymarket)\n"
                          "\nTIMELINE HORIZONS (days from today)\n7, 30\n"
                          "\nYOUR SEAT ON THE PANEL\nHistorian. You argue from precedent: base rates, historical "
                          "analogues and recurring patterns. You have not been shown current news; others hold it.\n"
                          "\nDOSSIER\nKEY FACTS\n- one");
}

// A non-empty peers argument switches to the second round: its text takes the place of the seat
// section, although a seat is still passed. Criteria, deadline and price drop out together with
// their headings, while DOSSIER keeps its heading even when the dossier is empty.
TEST(ForecastRequest, SecondRoundPromptWithoutOptionalSections) {
  const FakeClock clock(kNow);
  const Question q = makeQuestion("Will it rain?");
  const LLMRequest r = Prompts::forecast(q, "", false, Seat::Markets, "[A] 40%: reasons", clock);
  EXPECT_EQ(r.prompt,
            kPreamble +
                "QUESTION\nWill it rain?\n"
                "\nTIMELINE HORIZONS (days from today)\n30, 90, 365, 1095\n"
                "\nSECOND ROUND\nBelow are the first-round answers of the whole panel, yours among them, without "
                "names. Each member worked from a different part of the dossier; you now have all of it. Reconsider. "
                "Move toward another member only where their evidence or argument is better than yours, not because "
                "they are many, and say in your judgement what changed your mind or why nothing did. An honest "
                "disagreement that survives is more useful than a false consensus.\n\n"
                "[A] 40%: reasons\n"
                "\nDOSSIER\n");
}

// Builds each seat's request twice with the same question and dossier. Only the peers argument
// differs, so it alone decides whether the seat section is written.
TEST(ForecastRequest, SeatSectionShowsTheSeatsTitleAndBriefOnlyInTheFirstRound) {
  // Each line is the seat's title, a full stop and its brief, exactly as they stand in the prompt.
  // A change of wording in the builder has to be repeated here.
  const std::vector<std::pair<Seat, std::string>> seats = {
      {Seat::Generalist, "Generalist. You have the whole dossier. Weigh every kind of evidence."},
      {Seat::Historian,
       "Historian. You argue from precedent: base rates, historical analogues and recurring patterns. You have not "
       "been shown current news; others hold it."},
      {Seat::Analyst,
       "Current-events analyst. You argue from what is happening now: recent developments, the bodies involved and "
       "related questions. You have not been shown the historical material; others hold it."},
      {Seat::Markets,
       "Markets and positioning. You argue from prices, volume, positioning and practitioners' rules. You have not "
       "been shown the news or the history; others hold them."},
      {Seat::Psychologist,
       "Human factors. You argue from what the people and groups involved want, fear and habitually do. You have "
       "been shown the human factors and the actors, not the market data."},
  };
  const FakeClock clock(kNow);
  const Question q = makeQuestion("Q?");
  for (const auto& [seat, line] : seats) {
    const std::string first = Prompts::forecast(q, "D", false, seat, "", clock).prompt;
    // The text searched for runs on into the dossier, so it also proves that the seat section
    // stands directly before it with one blank line between.
    EXPECT_NE(first.find("\n\nYOUR SEAT ON THE PANEL\n" + line + "\n\nDOSSIER\nD"), std::string::npos) << line;
    const std::string second = Prompts::forecast(q, "D", false, seat, "peers", clock).prompt;
    EXPECT_EQ(second.find("YOUR SEAT"), std::string::npos) << line;
    // The brief is looked for apart from its heading, so it can't slip into the second round under
    // another title.
    EXPECT_EQ(second.find(line), std::string::npos) << line;
  }
}

// Changes one input at a time and checks fragments of the prompt, so a case names only the section
// it is about. Peers stay empty and the seat is Generalist throughout.
TEST(ForecastRequest, OptionalSections) {
  struct Case {
    const char* name;
    std::string criteria;
    std::optional<TimePoint> deadline;
    std::optional<double> marketProb;
    bool showMarket;
    // Fragments that must occur in the prompt; those in absent must not. Either list may be empty,
    // and then its loop checks nothing.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // 3000 characters take 9000 bytes here. The case expects all of them followed at once by the
  // next section, so any cut or added ellipsis fails.
  const std::string longCriteria = test::accented(3000);
  // A past deadline gives different numbers in the two places: the deadline line stops at 0 days,
  // while the horizon list never goes below 1. For 36 hours ahead, noon on 10 March becomes
  // midnight on 12 March, and 1.5 days round up to 2. A price of 0.996 is 99.6 percent and shows
  // as 100%.
  const std::vector<Case> cases = {
      {"empty criteria", "", std::nullopt, std::nullopt, false, {}, {"RESOLUTION CRITERIA"}},
      {"long criteria are whole",
       longCriteria,
       std::nullopt,
       std::nullopt,
       false,
       {"\nRESOLUTION CRITERIA\n" + longCriteria + "\n\nTIMELINE"},
       {}},
      {"no deadline", "", std::nullopt, std::nullopt, false, {"\n30, 90, 365, 1095\n"}, {"DEADLINE"}},
      {"deadline past",
       "",
       kNow - 3 * kDay,
       std::nullopt,
       false,
       {"\nDEADLINE\n2024-03-07 (0 days from today)\n", "(days from today)\n1\n"},
       {}},
      {"deadline in 36 hours",
       "",
       kNow + 1.5 * kDay,
       std::nullopt,
       false,
       {"\nDEADLINE\n2024-03-12 (2 days from today)\n", "(days from today)\n2\n"},
       {}},
      {"deadline in a year",
       "",
       kNow + 400 * kDay,
       std::nullopt,
       false,
       {"(400 days from today)", "(days from today)\n7, 30, 90, 180, 365, 400\n"},
       {}},
      {"market hidden", "", std::nullopt, 0.37, false, {}, {"PREDICTION MARKET", "37%"}},
      {"market shown without a price", "", std::nullopt, std::nullopt, true, {}, {"PREDICTION MARKET"}},
      {"market price rounds to whole percent",
       "",
       std::nullopt,
       0.996,
       true,
       {"\nPREDICTION MARKET PRICE\n100% (polymarket)\n"},
       {}},
  };
  const FakeClock clock(kNow);
  for (const Case& c : cases) {
    // The market price isn't a parameter of makeQuestion, so it is set separately; an empty
    // optional means the question has no price.
    Question q = makeQuestion("Q?", c.criteria, c.deadline);
    q.marketProb = c.marketProb;
    const std::string prompt = Prompts::forecast(q, "D", c.showMarket, Seat::Generalist, "", clock).prompt;
    for (const std::string& text : c.present) EXPECT_NE(prompt.find(text), std::string::npos) << c.name << ": " << text;
    for (const std::string& text : c.absent) EXPECT_EQ(prompt.find(text), std::string::npos) << c.name << ": " << text;
  }
}

TEST(ForecastRequest, MarketPriceIgnoresTheProcessLocale) {
  // Held in a named variable so that it lives until the end of the test, past the point where the
  // prompt is built.
  test::CommaLocale comma;
  // A machine without such a locale can't show the effect, so the test is skipped there and
  // doesn't count as failed.
  if (!comma.active()) GTEST_SKIP() << "no comma locale";
  Question q = makeQuestion("Q?");
  // 0.625 is exact in binary, so 100 times it is exactly 62.5 and the tie is real. A value such as
  // 0.615 would depend on representation error.
  q.marketProb = 0.625;
  const std::string prompt = Prompts::forecast(q, "", true, Seat::Generalist, "", FakeClock(kNow)).prompt;
  EXPECT_NE(prompt.find("\n62% (polymarket)\n"), std::string::npos);  // 62.5 rounds to even
}

// The deadline line and the last horizon count the days to the deadline alike: a deadline
// part of a day past a whole number of days is that many days plus one in both.
TEST(ForecastRequest, TheDeadlineLineAndTheLastHorizonAgree) {
  const FakeClock clock(kNow);
  // Fractions must round up, as 0.25 to 1 and 730.01 to 731, while the whole values 1 and 30 must
  // not gain a day.
  for (const double days : {0.25, 1.0, 1.5, 7.9, 30.0, 197.4, 197.9, 730.01}) {
    const std::string prompt =
        Prompts::forecast(makeQuestion("Q?", "", kNow + days * kDay), "", false, Seat::Generalist, "", clock).prompt;
    // The leading space matters: the deadline line has a number and a space before "days", whereas
    // the horizon heading has the bracket directly before it and doesn't match.
    const std::size_t open = prompt.find(" days from today)\n");
    // Stops the test here, because the slicing below takes this position as found.
    ASSERT_NE(open, std::string::npos) << days;
    // Walks back from the match to the nearest opening bracket, so the text between is the stated
    // number alone: "(8 days from today)" gives "8".
    const std::size_t start = prompt.rfind('(', open) + 1;
    const std::string stated = prompt.substr(start, open - start);
    // With the bracket directly before "days" this matches only the horizon heading; the list is
    // the single line after it.
    const std::size_t list = prompt.find("(days from today)\n") + std::string("(days from today)\n").size();
    const std::string horizons = prompt.substr(list, prompt.find('\n', list) - list);
    const std::size_t lastComma = horizons.rfind(", ");
    // A deadline within a day gives a list of one entry without a comma, and then the whole line
    // is the last horizon.
    const std::string last = lastComma == std::string::npos ? horizons : horizons.substr(lastComma + 2);
    EXPECT_EQ(stated, last) << days << " days: " << horizons;
    // Agreement alone would pass if both places were wrong alike, so the number is also checked
    // against the rounded-up days. The cast to an integer makes to_string write "8" and not
    // "8.000000".
    EXPECT_EQ(stated, std::to_string(static_cast<long long>(std::ceil(days)))) << days;
  }
}

// Converting a double to an integer type that can't hold it is undefined behaviour in C++, so
// extreme deadlines put the day count and the date to the test. What is asked for is a finished
// prompt; the number it states is left open.
TEST(ForecastRequest, FarOrBrokenDeadlinesDoNotOverflow) {
  const FakeClock clock(kNow);
  for (const TimePoint deadline : {1e300, std::numeric_limits<double>::infinity(), -1e300}) {
    const std::string prompt =
        Prompts::forecast(makeQuestion("Q?", "", deadline), "", false, Seat::Generalist, "", clock).prompt;
    EXPECT_NE(prompt.find("days from today)\n"), std::string::npos) << deadline;
  }
}

TEST(ForecastRequest, AnswerSchema) {
  // Taken as a value because the request it comes from is a temporary that ends with this
  // statement. The clock is left to its default, as the schema is the only part looked at.
  const JSONValue schema = *Prompts::forecast(makeQuestion("Q?"), "", false, Seat::Generalist, "").schema;
  // The expected text lists the required keys alphabetically, whereas enum values, such as
  // "raises" before "lowers", are not sorted. A new field therefore has to be entered at its
  // alphabetical place.
  EXPECT_EQ(
      schema["required"].text(),
      R"(["base_class","base_rate","drivers","groups","judgement","pathways","probability","quality","timeline","watch"])");
  const JSONValue& p = schema["properties"];
  EXPECT_EQ(p["drivers"].text(),
            R"({"description":"The considerations that move you away from the base rate, strongest first.",)"
            R"("items":{"additionalProperties":false,"properties":{)"
            R"("direction":{"enum":["raises","lowers"],"type":"string"},)"
            R"("factor":{"description":"A specific consideration.","type":"string"},)"
            R"("note":{"description":"One sentence of evidence.","type":"string"},)"
            R"("strength":{"description":"0 to 1.","type":"number"}},)"
            R"("required":["direction","factor","note","strength"],"type":"object"},"type":"array"})");
  EXPECT_EQ(p["timeline"]["items"]["properties"]["days"].text(),
            R"({"description":"A horizon from the list given.","type":"integer"})");
  EXPECT_EQ(p["watch"].text(),
            R"({"description":"Observable signs that would change your estimate.","items":{"type":"string"},)"
            R"("type":"array"})");
  EXPECT_EQ(p["groups"]["items"]["required"].text(), R"(["group","leverage","likely_response","wants"])");
  EXPECT_EQ(p["probability"]["description"], JSONValue("Your probability that the question resolves YES, 0 to 1."));
}

TEST(ForecastRequest, SystemTextHasSevenParagraphs) {
  const std::string system = Prompts::forecast(makeQuestion("Q?"), "", false, Seat::Generalist, "").system;
  // Starts at one because n paragraphs have n - 1 blank lines between them; seven paragraphs mean
  // six matches. The search resumes two characters on, past the separator just counted.
  size_t paragraphs = 1;
  for (size_t at = system.find("\n\n"); at != std::string::npos; at = system.find("\n\n", at + 2)) ++paragraphs;
  EXPECT_EQ(paragraphs, 7u);
  EXPECT_TRUE(system.starts_with("You are one member of a forecasting panel inside Drovi"));
  EXPECT_TRUE(system.ends_with("\n\nProbabilities are numbers from 0 to 1. Do not answer exactly 0 or 1."));
}

// With a deadline, the list holds those of 7, 30, 90, 180, 365 and 730 that come before it, then
// the deadline's own day. 7.2 days round up to 8, which gives 7 and 8; exactly 7 gives a single 7.
// Without a deadline the list is a fixed one, and 1095 belongs to that list only: 10000 days go
// from 730 straight to 10000.
TEST(Horizons, ByDeadline) {
  struct Case {
    // Empty means that there is no deadline, which differs from 0, a deadline at this moment.
    std::optional<double> daysAhead;
    std::vector<int64_t> horizons;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {30, 90, 365, 1095}},
      {-10, {1}},
      {0, {1}},
      {1, {1}},
      {1.5, {2}},
      {7, {7}},
      {7.2, {7, 8}},
      {8, {7, 8}},
      {30, {7, 30}},
      {31, {7, 30, 31}},
      {90, {7, 30, 90}},
      {365, {7, 30, 90, 180, 365}},
      {731, {7, 30, 90, 180, 365, 730, 731}},
      {10000, {7, 30, 90, 180, 365, 730, 10000}},
  };
  for (const Case& c : cases) {
    // The cast gives the conditional a type that nullopt can convert to; a plain number beside
    // nullopt wouldn't compile. In the failure message below, -1 stands for no deadline, and no
    // case uses it as a day count.
    const std::optional<TimePoint> deadline =
        c.daysAhead ? std::optional<TimePoint>(kNow + *c.daysAhead * kDay) : std::nullopt;
    EXPECT_EQ(Reasoning::horizons(deadline, kNow), c.horizons) << (c.daysAhead ? *c.daysAhead : -1);
  }
}

// Not-a-number is treated like an infinitely far deadline. It needs its own case because each
// ordering comparison with it is false, so a simple upper-limit check can let it through.
TEST(Horizons, DeadlinesBeyondCountingStayInRange) {
  for (const TimePoint deadline : {std::numeric_limits<double>::infinity(), 1e300, std::nan("")}) {
    const auto h = Reasoning::horizons(deadline, kNow);
    // Six standard horizons and the capped deadline make seven. The assertion also guards the call
    // to back(), which is undefined on an empty vector.
    ASSERT_EQ(h.size(), 7u);
    // The cap lies below the largest 64-bit signed integer, about 9.22e18, so the conversion is in
    // range.
    EXPECT_EQ(h.back(), static_cast<int64_t>(9.0e18));
  }
  // Minus infinity counts as a past deadline and gives the same single day as -10 above.
  EXPECT_EQ(Reasoning::horizons(-std::numeric_limits<double>::infinity(), kNow), std::vector<int64_t>{1});
}

}  // namespace
}  // namespace drovi

// The starter questions.

#include "drovi/engine/starter_questions.h"

#include <optional>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi {
namespace StarterQuestions {

// Holds a fixed table of yes/no questions and writes it into the question store. `all` builds the
// table on its first call and hands out the same one afterwards; `addStarterQuestions` walks it in
// order, turns each entry into a `NewQuestion` and upserts it under its slug. The settings key
// "questions.starter" is read before the walk and written only after a walk in which the database
// refused nothing, so a partly failed pass is repeated by the next unforced call. Repeating is
// harmless because the slug finds the questions already stored.
const std::vector<StarterQuestion>& all() {
  // A function-local static: C++ initialises it once even when several threads call at the same
  // time. The entries are filled by position (slug, text, criteria, deadline, spheres, tests), and
  // the first four are all strings, so two swapped by mistake would still compile. An entry added
  // here reaches a database whose marker is already "1" only through a forced call.
  static const std::vector<StarterQuestion> questions = {
      {"trilateral-summit",
       "Will the heads of state of China, the United States and Russia meet in person, all three together, before "
       "31 January 2027?",
       "YES if all three leaders are photographed or officially confirmed together at one in-person meeting between "
       "16 November 2026 and 30 January 2027 (UTC). Video calls and separate bilateral meetings do not count.",
       "2027-01-31",
       {"geopolitics", "power", "conflict"},
       "How often announced summits actually happen, on a short horizon."},
      {"us-strikes-iran",
       "Will US forces strike targets on Iranian territory before 1 March 2027?",
       "YES if the US government confirms, or at least two major international news organisations report, a US "
       "military strike on land targets inside Iran between 16 November 2026 and 28 February 2027. Strikes on "
       "Iranian proxies or vessels outside Iran do not count.",
       "2027-03-01",
       {"conflict", "geopolitics", "energy"},
       "Whether a build-up of carriers and a breakdown in inspections leads to renewed war, as past build-ups did or "
       "did not."},
      {"bitcoin-below-50k",
       "Will Bitcoin trade below 50,000 US dollars at any time before 1 March 2027?",
       "YES if the BTC-USD price on Coinbase trades below $50,000 at any moment between 16 November 2026 and 28 "
       "February 2027 (UTC), as shown by its daily low.",
       "2027-03-01",
       {"markets", "technology", "monetary"},
       "Whether forced selling and tighter money carry a slide through a level traders are watching."},
      {"mexico-tariff-rise",
       "Will the United States raise tariffs on imports from Mexico above the rates in force on 16 November 2026, "
       "before 1 March 2027?",
       "YES if a US tariff increase on goods from Mexico, beyond those in force on 16 November 2026, is signed or "
       "takes legal effect between 16 November 2026 and 28 February 2027. Threats and announcements that are not "
       "signed into effect do not count.",
       "2027-03-01",
       {"politics", "business", "society"},
       "How often a tariff threat over migration becomes an enacted tariff."},
      {"spr-release",
       "Will the US announce a sale or release of at least 30 million barrels from the Strategic Petroleum Reserve "
       "before 1 April 2027?",
       "YES if the US Department of Energy or the White House announces an emergency sale, exchange or release "
       "totalling at least 30 million barrels from the Strategic Petroleum Reserve between 16 November 2026 and 31 "
       "March 2027.",
       "2027-04-01",
       {"energy", "politics", "conflict"},
       "Whether a Gulf supply scare and a hard winter move policy, the link between war, prices and voters."},
      {"sp500-correction",
       "Will the S&P 500 close at least 10% below its highest close of 2026 on any trading day before 1 April 2027?",
       "YES if, on any trading day between 16 November 2026 and 31 March 2027, the S&P 500's official closing level "
       "is at least 10% below its highest closing level in calendar year 2026.",
       "2027-04-01",
       {"markets", "monetary", "technology"},
       "Whether rate rises, inflation and the AI trade's troubles combine into a correction."},
      {"us-cpi-4",
       "Will US consumer price inflation for March 2027 be 4.0% or higher, year on year?",
       "YES if the Bureau of Labor Statistics' first published figure for the all-items CPI-U, 12-month change, not "
       "seasonally adjusted, for March 2027 is 4.0% or higher. Resolves when that figure is released, about "
       "mid-April 2027.",
       "2027-04-30",
       {"monetary", "energy", "society"},
       "Whether oil, tariffs and wages keep inflation high, against the Fed's response."},
      {"taiwan-named-drill",
       "Will China's military announce a named large-scale exercise around Taiwan before 1 May 2027?",
       "YES if the People's Liberation Army Eastern Theater Command or China's defence ministry announces an exercise "
       "around Taiwan with a code name (as with Joint Sword or Strait Thunder) between 16 November 2026 and 30 April "
       "2027.",
       "2027-05-01",
       {"geopolitics", "conflict", "markets"},
       "A question with a strong base rate: named drills have come about once or twice a year."},
      {"us-payrolls-fall",
       "Will the US report a fall in non-farm payrolls for any month in a jobs report released before 1 June 2027?",
       "YES if the first published estimate of the monthly change in total non-farm payroll employment, in any "
       "Employment Situation report released by the Bureau of Labor Statistics between 16 November 2026 and 31 May "
       "2027, is negative. Later revisions do not count.",
       "2027-06-01",
       {"monetary", "technology", "society"},
       "Whether AI, tighter money and high prices start to cost jobs outright, where the past is a weak guide."},
      {"el-nino-advisory",
       "Will NOAA issue an El Niño Advisory before 1 June 2027?",
       "YES if a monthly ENSO Diagnostic Discussion from NOAA's Climate Prediction Center, issued between 16 November "
       "2026 and 31 May 2027, carries the status \"El Niño Advisory\". An El Niño Watch alone does not count.",
       "2027-06-01",
       {"environment", "energy", "society"},
       "Climate on a forecastable cycle, with knock-ons for food, energy and unrest."},
      {"ukraine-ceasefire",
       "Will a ceasefire covering the whole front line between Russia and Ukraine take effect before 1 July 2027?",
       "YES if the governments of Russia and Ukraine both publicly agree to a general ceasefire covering the entire "
       "front line, and it formally takes effect, between 16 November 2026 and 30 June 2027, even if it is later "
       "broken. Local, energy-only or holiday truces do not count.",
       "2027-07-01",
       {"conflict", "geopolitics", "power"},
       "Whether stalled talks and great-power summits end a war, against the long base rate of wars that grind on."},
      {"russia-mobilisation",
       "Will Russia announce a new mobilisation of reservists before 1 July 2027?",
       "YES if the Russian president or government announces a mobilisation of reservists (partial or general) "
       "between 16 November 2026 and 30 June 2027. Routine twice-yearly conscription call-ups and contract "
       "recruitment drives do not count.",
       "2027-07-01",
       {"conflict", "belief", "politics"},
       "Will to fight against recruitment limits: the Belief sphere's refusal-to-fight theme put to the test."},
      {"nato-article-4",
       "Will any NATO member request consultations under Article 4 of the North Atlantic Treaty before 1 July 2027?",
       "YES if NATO or a member government confirms a formal request for Article 4 consultations made between 16 "
       "November 2026 and 30 June 2027.",
       "2027-07-01",
       {"geopolitics", "conflict", "politics"},
       "Whether sabotage and border incidents on the eastern flank cross a formal threshold; Article 4 has been "
       "invoked only a handful of times."},
      {"malaysia-pm-exit",
       "Will the person serving as Prime Minister of Malaysia on 16 November 2026 leave that office before 1 July "
       "2027?",
       "YES if the Prime Minister of Malaysia in office on 16 November 2026 resigns, is removed or otherwise stops "
       "holding the office between 16 November 2026 and 30 June 2027. A caretaker period after resigning counts as "
       "leaving office.",
       "2027-07-01",
       {"politics", "belief", "society"},
       "How often a leader survives an election defeat that weakens his coalition: a base-rate question on "
       "leadership."},
      {"haiti-election",
       "Will Haiti hold the first round of a presidential election before 1 September 2027?",
       "YES if voting in the first round of a Haitian presidential election takes place, in at least most of the "
       "country, between 16 November 2026 and 31 August 2027.",
       "2027-09-01",
       {"politics", "power", "society"},
       "Whether a scheduled election happens where elections have repeatedly been postponed: institutions against "
       "gangs."},
  };
  // The reference stays valid until the program exits, so callers can iterate over it without a
  // copy.
  return questions;
}

}  // namespace StarterQuestions

// Counts insertions, not questions present: a forced call on a database that still holds every
// starter question returns 0. Only SQLiteError is handled per question; an exception of another
// type leaves the loop at once, with the marker not yet written.
std::int64_t addStarterQuestions(Engine& engine, bool force) {
  Store& store = engine.store();
  // With `force` the marker is not even read. An absent key compares unequal to "1", so a new
  // database goes on to the loop.
  if (!force && SettingsStore(store.db()).get("questions.starter") == "1") return 0;
  std::int64_t added = 0;
  // Kept apart from `added` because a question that was already there proves the database accepts
  // these records, although it adds nothing to the count. It decides between throwing and
  // returning at the end.
  bool anyStored = false;              // a question went in, or was there already
  // Holds a copy, since the caught error itself is gone once its handler ends and the decision to
  // throw falls after the loop.
  std::optional<SQLiteError> refused;  // the first question the database refused
  for (const StarterQuestion& starter : StarterQuestions::all()) {
    // Built anew for each entry, so no field carries over from the question before.
    // `starter.tests` is the one field that is not copied.
    NewQuestion question;
    question.text = starter.text;
    question.criteria = starter.criteria;
    // Midnight at the start of the named day, which fits the "before" wording: "2027-03-01" closes
    // the question just as the window ending on 28 February 2027 runs out. The inflation question
    // differs: its "2027-04-30" leaves room after a release expected about mid-April.
    question.deadline = TimeUtil::parseIsoDay(starter.deadline);
    // The first entry gives "geopolitics · power · conflict"; the spheres keep the order they have
    // in the table.
    question.category = text::joined(starter.spheres, " · ");
    question.origin = "starter";
    // The slug is the question's identity across runs. Renaming one in the table would make the
    // next forced call insert a second question beside the old one, while rewording the text under
    // the same slug leaves the stored question as it was.
    question.externalID = starter.slug;
    // A question the database refuses is logged and the others still go in; the marker then
    // stays unset, so that the next start (or the forced command) adds it.
    try {
      // `created` is false when the slug was already stored, so such a question is not counted.
      if (QuestionStore(store.db(), engine.clock()).upsertQuestion(question).created) ++added;
      // Reached only when the upsert did not throw, whether it inserted or found the question.
      anyStored = true;
    } catch (const SQLiteError& error) {
      engine.log("Starter questions: \"" + starter.text + "\" could not be stored (" + error.what() + ")");
      // Later refusals are logged too, but the first is the one kept for the caller.
      if (!refused) refused = error;
    }
  }
  // Example: of 15 new questions one is refused. The call returns 14 and leaves the marker unset;
  // the next unforced call finds those 14 by slug, tries the refused one again and, if it goes in,
  // returns 1 and sets the marker.
  if (refused) {
    // Nothing was inserted or found, so returning 0 would look the same as having nothing to add.
    if (!anyStored) throw *refused;
    return added;
  }
  // Written last, so that a pass cut short is taken up again. It is also written when `added` is
  // 0, as after a forced call that found every question in place.
  SettingsStore(store.db()).set("questions.starter", "1");
  if (added > 0) engine.log("Starter questions: " + std::to_string(added) + " added across shared uncertainties");
  return added;
}

}  // namespace drovi

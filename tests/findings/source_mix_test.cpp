// The source mix: counts and top outlets of a set of rows, and the engine's three mixes (a
// sphere's events, a question's latest traced run, everything recent) over a small database.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/findings/source_mix.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// In seconds, like kNow and the ages given to addSignal. A row aged 15 * kMixDay therefore falls
// outside a 14-day window and inside one of 16 or 20 days.
constexpr double kMixDay = 86'400;

// The helpers write rows with plain SQL so that a test sets exactly the columns the mixes depend
// on: a node's kind and domain, a signal's age and node, and a run's source, time and traced
// items.
class SourceMixTest : public test::EngineFixture {
 protected:
  // One counter serves all kinds, so keys stay distinct within a test: event:mix-1, event:mix-2,
  // entity:mix-3. The returned id is what addSignal and the traced items of addForecast refer to.
  std::int64_t addNode(const std::string& kind, const std::string& domain) {
    const std::string key = kind + ":mix-" + std::to_string(++nodes_);
    return store().db().insert(
        "INSERT INTO node(kind, subkind, title, domain, key, created_at, updated_at) VALUES(?, 'current', ?, ?, ?, ?, "
        "?)",
        {kind, key, domain, key, kNow, kNow});
  }
  // `age` is in seconds before kNow, and the default of one hour lies inside each window the tests
  // ask for. Without a node the row gets a NULL node_id, as a signal that was never read into the
  // graph.
  void addSignal(std::optional<std::int64_t> node, const std::string& kind, const std::string& url,
                 const std::string& body = "", double age = 3'600) {
    store().db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at, node_id) VALUES(?, 'n', ?, 't', ?, "
        "?, ?)",
        {kind, url, body, kNow - age, node});
  }
  // Writes one forecast row and the trace of its run. `at` decides which run counts as the latest,
  // and `source` whether it is an ensemble row at all. The trace rows carry both run and question,
  // which ties the traced items to this forecast.
  void addForecast(std::int64_t question, const std::string& run, const std::string& source, double at,
                   const std::vector<std::pair<std::string, std::int64_t>>& traced) {
    store().db().execute(
        "INSERT INTO forecast(question_id, run_id, source, probability, created_at) VALUES(?, ?, ?, 0.5, ?)",
        {question, run, source, at});
    for (const auto& [kind, item] : traced) {
      store().db().execute("INSERT OR IGNORE INTO trace(run_id, question_id, kind, item_id) VALUES(?, ?, ?, ?)",
                           {run, question, kind, item});
    }
  }
  std::int64_t addQuestion(const std::string& text) {
    NewQuestion q;
    q.text = text;
    q.origin = "user";
    return QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
  }

  // The counts as (raw class name, count) in class order, for readable comparisons.
  static std::vector<std::pair<std::string, std::int64_t>> counted(const SourceMix& mix) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    // The expected lists name no class with a zero count, so these comparisons also check that a
    // class without signals is missing from mix.counts.
    for (const auto& [lean, count] : mix.counts) out.emplace_back(std::string(rawValue(lean)), count);
    return out;
  }

  int nodes_ = 0;
};

using Counts = std::vector<std::pair<std::string, std::int64_t>>;

TEST_F(SourceMixTest, CountsClassesAndRanksHosts) {
  // Rows as a query gives them; the last row lacks a body column's text.
  const Rows rows = store().db().query(
      "SELECT 'rss' AS source_kind, 'https://www.reuters.com/1' AS url, '' AS body UNION ALL "
      "SELECT 'rss', 'https://reuters.com/2', '' UNION ALL "
      "SELECT 'harvest', 'harvest://a#1', 'Outlet: alternative. Source: https://www.reuters.com/3' UNION ALL "
      "SELECT 'market', 'market:BZ=F', '' UNION ALL "
      "SELECT 'rss', 'https://www.imf.org/a', NULL UNION ALL "
      "SELECT 'rss', 'https://example.org/a', '' UNION ALL "
      "SELECT 'rss', 'https://example.org/b', ''");
  const SourceMix mix(rows);
  // Official is the market row and imf.org, mainstream the two plain reuters.com rows, alternative
  // the harvest row with its marker, and other the two example.org rows.
  EXPECT_EQ(counted(mix), (Counts{{"official", 2}, {"mainstream", 2}, {"alternative", 1}, {"other", 2}}));
  EXPECT_EQ(mix.total(), 7);
  EXPECT_DOUBLE_EQ(mix.share(Lean::Mainstream), 2.0 / 7);
  // A class without an entry has share 0; asking for it is no error.
  EXPECT_EQ(mix.share(Lean::Community), 0);
  // reuters.com's last row was classed by its outlet marker; ties go by host name.
  EXPECT_EQ(mix.top, (std::vector<SourceMix::Outlet>{{"reuters.com", Lean::Alternative, 3},
                                                     {"example.org", Lean::Other, 2},
                                                     {"imf.org", Lean::Official, 1}}));
}

TEST_F(SourceMixTest, AnEmptyMixHasNoShares) {
  const SourceMix mix(Rows{});
  EXPECT_EQ(mix.total(), 0);
  // With a total of 0 a plain division would give NaN, which equals nothing and would fail this
  // comparison.
  for (Lean lean : kAllLeans) EXPECT_EQ(mix.share(lean), 0);
  EXPECT_TRUE(mix.top.empty());
}

TEST_F(SourceMixTest, KeepsTheEightMostFrequentHosts) {
  SourceMixBuilder builder;
  // Host number h gets h % 10 + 1 signals, so h7 and h17 both get eight. Every count from one to
  // ten is shared by two hosts, which puts a tie at each rank.
  for (int host = 0; host < 20; ++host) {
    for (int i = 0; i <= host % 10; ++i) builder.add("rss", "https://h" + std::to_string(host) + ".example/x", "");
  }
  const SourceMix mix = builder.finish();
  ASSERT_EQ(mix.top.size(), 8u);
  // h9 and h19 have ten signals each, h8 and h18 nine, ...
  std::vector<std::string> hosts;
  for (const SourceMix::Outlet& outlet : mix.top) hosts.push_back(outlet.host + "=" + std::to_string(outlet.count));
  // Ties are ordered as text, not by number: "h19.example" comes before "h9.example" because '1'
  // sorts before '9'. The eight places end after the pair with seven signals.
  EXPECT_EQ(hosts, (std::vector<std::string>{"h19.example=10", "h9.example=10", "h18.example=9", "h8.example=9",
                                             "h17.example=8", "h7.example=8", "h16.example=7", "h6.example=7"}));
}

TEST_F(SourceMixTest, MixesTheSignalsOfASpheresEvents) {
  const std::int64_t energy = addNode("event", "energy");
  const std::int64_t otherSphere = addNode("event", "conflict");
  // Has the same domain as the energy event but another kind, so its signal shows that the domain
  // alone does not admit a node.
  const std::int64_t entity = addNode("entity", "energy");
  addSignal(energy, "rss", "https://www.reuters.com/1");
  addSignal(energy, "market", "market:CL=F");                             // counted, as official
  addSignal(energy, "rss", "https://www.bbc.com/old", "", 15 * kMixDay);  // before the window
  addSignal(otherSphere, "rss", "https://www.cnn.com/1");
  addSignal(entity, "rss", "https://www.cnn.com/2");
  addSignal(std::nullopt, "rss", "https://www.cnn.com/3");

  // Two of the six signals remain. The others fail on age, on the sphere, on the node's kind, or
  // for having no node.
  const SourceMix mix = sourceMix(engine().store(), engine().clock(), "energy", 14.0);
  EXPECT_EQ(counted(mix), (Counts{{"official", 1}, {"mainstream", 1}}));
  // The market signal counts toward the classes, yet names no outlet.
  EXPECT_EQ(mix.top, (std::vector<SourceMix::Outlet>{{"reuters.com", Lean::Mainstream, 1}}));
  // The wider window adds the bbc.com row aged 15 days: 2 + 1 = 3.
  EXPECT_EQ(sourceMix(engine().store(), engine().clock(), "energy", 20.0).total(), 3);
  // A sphere without events gives an empty mix, not a failure.
  EXPECT_EQ(sourceMix(engine().store(), engine().clock(), "space", 14.0).total(), 0);
}

TEST_F(SourceMixTest, MixesEverythingRecentButMarkets) {
  const std::int64_t event = addNode("event", "energy");
  addSignal(event, "rss", "https://www.reuters.com/1");
  // Has no node, and still counts here: this mix goes by age and source kind, not by the graph.
  addSignal(std::nullopt, "community", "https://www.reddit.com/r/x/1");
  // With neither an outlet marker nor an address to judge by, the row is counted as unknown.
  addSignal(std::nullopt, "harvest", "harvest://a.md", "A finding without an address.");
  // Left out although it hangs on an event; the mix of a sphere does count such a row.
  addSignal(event, "market", "market:CL=F");
  addSignal(std::nullopt, "rss", "https://www.bbc.com/old", "", 15 * kMixDay);

  const SourceMix mix = sourceMix(engine().store(), engine().clock(), 14.0);
  EXPECT_EQ(counted(mix), (Counts{{"mainstream", 1}, {"community", 1}, {"unknown", 1}}));
  // The 16-day window adds bbc.com to the three rows above. The market row stays out, or the total
  // would be 5.
  EXPECT_EQ(sourceMix(engine().store(), engine().clock(), 16.0).total(), 4);
}

TEST_F(SourceMixTest, MixesTheEventsOfTheLatestEnsembleRun) {
  const std::int64_t question = addQuestion("Will the strait close?");
  const std::int64_t oldEvent = addNode("event", "energy");
  const std::int64_t newEvent = addNode("event", "conflict");
  // Traced but without signals; beside newEvent it simply adds nothing.
  const std::int64_t quiet = addNode("event", "conflict");
  // Its signal must not count: of the traced items only those of kind event supply signals.
  const std::int64_t pattern = addNode("pattern", "");
  addSignal(oldEvent, "rss", "https://www.cnn.com/1");
  addSignal(newEvent, "rss", "https://www.reuters.com/1", "", 400 * kMixDay);  // no window for a question
  addSignal(newEvent, "market", "market:CL=F");
  addSignal(pattern, "rss", "https://www.bbc.com/1");

  // The two ensemble runs lie an hour apart and trace different events, so the outlets in the mix
  // tell which run was chosen.
  addForecast(question, "run-1", "ensemble", kNow - 7'200, {{"event", oldEvent}});
  addForecast(question, "run-2", "ensemble", kNow - 3'600,
              {{"event", newEvent}, {"event", quiet}, {"pattern", pattern}});
  addForecast(question, "run-3", "grok", kNow, {{"event", oldEvent}});  // a member row of no ensemble

  const std::optional<SourceMix> mix = sourceMix(engine().store(), question);
  // Stops the test here when there is no mix, since the next checks dereference it.
  ASSERT_TRUE(mix.has_value());
  // Both rows belong to newEvent of run-2. An entry for cnn.com would mean that run-1 or run-3 was
  // read, one for bbc.com that the pattern was.
  EXPECT_EQ(counted(*mix), (Counts{{"official", 1}, {"mainstream", 1}}));
  EXPECT_EQ(mix->top, (std::vector<SourceMix::Outlet>{{"reuters.com", Lean::Mainstream, 1}}));

  // A newer run whose traced events have no signals: none.
  addForecast(question, "run-4", "ensemble", kNow, {{"event", quiet}});
  // There is no falling back to run-2, which still has signals: the latest ensemble run alone
  // decides, and an empty result is nullopt, not a mix with total 0.
  EXPECT_FALSE(sourceMix(engine().store(), question).has_value());
  // A question never forecast: none.
  EXPECT_FALSE(sourceMix(engine().store(), addQuestion("Never forecast?")).has_value());
}

}  // namespace
}  // namespace drovi

// The belief block on a temporary store and a hand-filled vector index: the gate, the 45-day
// window, findings without a node or vector, a finding listed once, the six best, the cut of
// a finding's text.
#include "drovi/graph/belief_section.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/finding_tags.h"
#include "drovi/graph/vector_index.h"
#include "drovi/platform/clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Handed to beliefSection as the present time, so a finding's age is exact and does not depend on
// when the test runs.
constexpr TimePoint kBeliefNow = 1'700'000'000.0;
constexpr double kBeliefDay = 86'400;
// Begins and ends with a line break; the count of lines further down relies on these two.
const char* const kHeading =
    "\nBELIEF AND WILL TO FIGHT (recent specialist findings by theme, nearest the question first)\n";

Question beliefQuestion(std::string text, std::string criteria = "") {
  Question q;
  q.text = std::move(text);
  q.criteria = std::move(criteria);
  return q;
}

class BeliefSectionTest : public ::testing::Test {
 protected:
  // store_ opens a file inside dir_, so dir_ must be declared before it: members are built in that
  // order and destroyed in reverse. The tags are prepared here, before finding() writes any.
  BeliefSectionTest() : store_(dir_.file("belief.sqlite").string()) { FindingTags::prepare(store_); }

  // A finding tagged with `tags`, read into a node whose vector is (score, rest) when
  // `vector` is true; fetched `age` days ago.
  void finding(const std::string& title, const std::string& body, std::vector<FindingTag> tags, float score,
               double age = 1, bool node = true, bool vector = true) {
    // The counter makes each url unique. The url is also what ties the tags to the signal, so both
    // must be given the same one.
    const std::string url = "h://" + std::to_string(++count_);
    std::optional<std::int64_t> nodeID;
    if (node) {
      nodeID = store_.db().insert(
          "INSERT INTO node(kind, subkind, title, key, created_at, updated_at) VALUES('event','current',?,?,0,0)",
          {title, "event:" + url});
      // Against the default query (1, 0) the dot product of (score, 1 - score) is the score
      // itself, so tests can set the ranking directly.
      if (vector) index_.add(*nodeID, NodeKind::Event, "current", std::vector<float>{score, 1.0f - score});
    }
    store_.db().insert(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at, node_id) "
        "VALUES('harvest','s',?,?,?,?,?)",
        {url, title, body, kBeliefNow - age * kBeliefDay, nodeID ? SQLParam(*nodeID) : SQLParam(nullptr)});
    FindingTags::tagSignals(store_, {{url, std::move(tags)}});
  }
  // The default query has two dimensions, like the stored vectors.
  std::string section(const Question& q, std::vector<float> query = {1.0f, 0.0f}) {
    SignalStore signals(store_.db(), systemClock());
    return beliefSection(signals, index_, q, query, kBeliefNow);
  }

  test::TempDir dir_;
  Store store_;
  VectorIndex index_;
  int count_ = 0;
};

TEST_F(BeliefSectionTest, GateIsASubstringTestOnTextAndTheStartOfTheCriteria) {
  // One listable finding is present throughout, so an empty section can only come from the gate.
  finding("Deserters", "", {FindingTag::refusal}, 0.5f);
  struct GateCase {
    Question question;
    bool open;
  };
  // Letter case does not matter: "Warsaw" and "ARMY" open the gate. Of the criteria the first 400
  // characters are read: 397 + 3 just fits "war", while after 400 filler characters it lies
  // outside.
  const GateCase cases[] = {
      {beliefQuestion("Will the Fed cut rates?"), false},
      {beliefQuestion("Will the software award go ahead?"), true},  // "war" inside words
      {beliefQuestion("Will Warsaw host the talks?"), true},
      {beliefQuestion("Will rates fall?", "YES if the ARMY says so"), true},
      {beliefQuestion("Will rates fall?", std::string(400, 'x') + " war"), false},  // past 400 characters
      {beliefQuestion("Will rates fall?", std::string(397, 'x') + "war"), true},
  };
  for (const GateCase& c : cases) {
    EXPECT_EQ(touchesBelief(c.question), c.open) << c.question.text << " / " << c.question.criteria.size();
    // Checks that the section itself obeys the gate, not only the function that tests it.
    EXPECT_EQ(section(c.question).empty(), !c.open) << c.question.text;
  }
}

TEST_F(BeliefSectionTest, ListsRecentFindingsWithNodeAndVectorOnceNearestFirst) {
  // This and the next two score 0.9, above all the others, so any that slipped through would head
  // the list.
  finding("Old", "", {FindingTag::refusal}, 0.9f, 46);                    // outside 45 days
  finding("Unread", "", {FindingTag::refusal}, 0.9f, 1, false);           // no node
  finding("Unindexed", "", {FindingTag::refusal}, 0.9f, 1, true, false);  // no vector
  finding("Both", "Body. Source: https://x.org", {FindingTag::persecution, FindingTag::faith}, 0.2f);
  finding("Far", " Source: https://y.org", {FindingTag::faith}, 0.1f);
  finding("Near", std::string(500, 'b'), {FindingTag::fanaticism}, 0.8f);

  const std::string text = section(beliefQuestion("Will the war end?"));
  // The order follows the scores 0.8, 0.2, 0.1. The body of 500 characters is cut to 220, and the
  // text from "Source:" on is left out; "Far" has nothing else, so its title stands without a full
  // stop. "Both" has two tags and appears once, under Persecution.
  const std::string expected = std::string(kHeading) + "- [Fanaticism] Near. " + std::string(220, 'b') + "\n" +
                               "- [Persecution] Both. Body.\n" + "- [Faith and unbelief] Far\n";
  EXPECT_EQ(text, expected);
}

TEST_F(BeliefSectionTest, KeepsTheSixBestAndFallsBackToThemeOrder) {
  // Scores are 0, 0.1, 0.2 and 0.3 here and 0, 0.15, 0.3 and 0.45 for Refusal. The six best of
  // these eight leave out exactly the two zeros, and "Conflict?" opens the gate.
  for (int i = 0; i < 4; ++i) finding("Faith " + std::to_string(i), "", {FindingTag::faith}, 0.1f * i, 1 + i);
  for (int i = 0; i < 4; ++i) finding("Refusal " + std::to_string(i), "", {FindingTag::refusal}, 0.15f * i, 1 + i);
  const std::string text = section(beliefQuestion("Conflict?"));
  // Two line breaks belong to the heading, and each of the six findings adds one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 6);
  EXPECT_EQ(text.find("Refusal 0"), std::string::npos);
  EXPECT_EQ(text.find("Faith 0"), std::string::npos);
  EXPECT_LT(text.find("Refusal 3"), text.find("Faith 3"));  // 0.45 before 0.3

  // A query of another length scores every finding 0: theme order, newest first.
  const std::string unscored = section(beliefQuestion("Conflict?"), {1.0f, 0.0f, 0.0f});
  // Refusal 0 is one day old and Refusal 1 two days, so the newer comes first.
  EXPECT_LT(unscored.find("Refusal 0"), unscored.find("Refusal 1"));
  EXPECT_LT(unscored.find("Refusal 3"), unscored.find("Faith 0"));
  // Four refusals and the two newest of the faith theme fill the six places, so Faith 2 is cut.
  EXPECT_EQ(unscored.find("Faith 2"), std::string::npos);
}

TEST_F(BeliefSectionTest, NothingToShowGivesTheEmptyText) {
  // The word "war" opens the gate, but there are no findings; the heading is not written on its
  // own.
  EXPECT_EQ(section(beliefQuestion("Will the war end?")), "");
}

}  // namespace
}  // namespace drovi

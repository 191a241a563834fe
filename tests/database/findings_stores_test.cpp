// The findings' stores where a write spans several rows or a read may find no table: the
// leads' ideas (one transaction, a refused idea passed over alone), a batch of crowd posts
// (all or none), the rules' vectors (all or none), and readers of the tables made on demand
// before they exist.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/crowd_store.h"
#include "drovi/database/findings_store.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/schema.h"
#include "drovi/database/store.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Markers that occur in neither the title nor the body that addSignal writes. The array takes its
// length from kClaimMarkerCount: a smaller count stops the compile, a larger one would leave empty
// markers at the end.
constexpr std::string_view kNoClaimMarkers[FindingsStore::kClaimMarkerCount] = {"m1", "m2", "m3", "m4",
                                                                                "m5", "m6", "m7"};

// Each test gets its own file. The folder is declared before the store because the store's
// initialiser takes its path, and members are destroyed in reverse order, so the connection closes
// first.
class FindingsStoresTest : public ::testing::Test {
 protected:
  // Ideas name a signal by its URL, so the URL is the one value that varies here.
  void addSignal(const std::string& url) {
    store.db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) VALUES("
        "'harvest', 'Sentrel: Energy and commodities', ?, 'A title', 'A body', 10)",
        {url});
  }
  test::TempDir folder;
  Store store{folder.file("findings.sqlite").string()};
};

// A file whose tables are gone (a hand-edited or half-restored file) reads as empty and
// drops the writes, as the findings' readers always have.
TEST_F(FindingsStoresTest, ReadersGiveNothingAndWritesThrowWhenTheTablesAreMissing) {
  store.db().executeScript("DROP TABLE lead; DROP TABLE crowd_post; DROP TABLE crowd_mood;");
  FindingsStore findings(store.db());
  EXPECT_EQ(findings.leadCount(), 0);
  EXPECT_EQ(findings.openIdeaCount(), 0);
  EXPECT_TRUE(findings.finishedChecks().empty());
  const std::string_view open[] = {"open"};
  EXPECT_TRUE(findings.leads(open, std::nullopt, 10).empty());
  // The signal table is still there. An idea whose URL has no signal is passed over without an
  // error, so this row is what makes addIdeas reach the dropped lead table.
  addSignal("https://a.example/1");
  EXPECT_THROW(findings.addIdeas({{"https://a.example/1", "check it"}}, 100), SQLiteError);

  CrowdStore crowd(store.db());
  EXPECT_TRUE(crowd.storedPostIDs(1).empty());
  EXPECT_TRUE(crowd.posts(1, 0, 0, 10).empty());
  EXPECT_TRUE(crowd.readings(1, 0).empty());
  EXPECT_THROW(crowd.savePosts(1, {{"hn", "p1", 50, "text", 0.5, 1, 2}}), SQLiteError);
  EXPECT_THROW(crowd.saveReading(1, {50, 0.5, 0, 1, 0, 0, ""}), SQLiteError);
  EXPECT_THROW(crowd.deletePostsBefore(100), SQLiteError);
}

TEST_F(FindingsStoresTest, ARefusedIdeaFailsTheBatchAndNoneGoesIn) {
  // RAISE(ABORT) undoes just the statement that hits it. Ideas inserted by earlier statements
  // would stay unless one transaction surrounds them all, which is what the count of 0 below
  // checks.
  store.db().executeScript(
      "CREATE TRIGGER refuse_idea BEFORE INSERT ON lead WHEN NEW.check_hint = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  for (const char* url : {"https://a.example/1", "https://a.example/2", "https://a.example/3"}) addSignal(url);
  FindingsStore findings(store.db());
  const std::map<std::string, std::string> ideas = {{"https://a.example/1", "first"},
                                                    {"https://a.example/2", "refused"},
                                                    {"https://a.example/3", "third"},
                                                    {"https://a.example/none", "no signal"}};
  EXPECT_THROW(findings.addIdeas(ideas, 100), SQLiteError);
  EXPECT_EQ(findings.leadCount(), 0);
  store.db().executeScript("DROP TRIGGER refuse_idea;");
  // The same four ideas go in once the trigger is gone: three get a lead, and the one without a
  // signal is skipped without failing the others.
  findings.addIdeas(ideas, 100);
  EXPECT_EQ(findings.leadCount(), 3);
  const std::string_view open[] = {"open"};
  std::map<std::string, std::string> hints;
  for (const FindingsStore::StoredLead& lead : findings.leads(open, "idea", 10)) hints[lead.checkHint] = lead.origin;
  EXPECT_EQ(hints, (std::map<std::string, std::string>{{"first", "idea"}, {"refused", "idea"}, {"third", "idea"}}));
  // No signal holds a marker, so the claims pass adds nothing to the three leads of the ideas.
  findings.addClaims(kNoClaimMarkers, 100, 0);
  EXPECT_EQ(findings.leadCount(), 3);
}

// A harvest pass offers every idea again: those with a lead keep it, the others get theirs,
// across more URLs than one read of the stored ones takes.
TEST_F(FindingsStoresTest, IdeasOfferedAgainKeepTheirLeadsAndTheNewOnesGoIn) {
  // Two more signals than a chunk holds. The map built below is ordered by text, so "/10" comes
  // before "/2", and the ideas on either side of a chunk boundary are not neighbours by number.
  const int signals = static_cast<int>(kIDChunkSize) + 2;
  const auto url = [](int i) { return "https://a.example/" + std::to_string(i); };
  store.db().transaction([&] {
    for (int i = 0; i < signals; ++i) addSignal(url(i));
  });
  FindingsStore findings(store.db());
  // The first and last signals get their leads beforehand. If the second call replaced a lead, its
  // hint would turn to "new"; if it inserted one again, the count would exceed the number of
  // signals.
  findings.addIdeas({{url(0), "old"}, {url(signals - 1), "old"}}, 100);
  std::map<std::string, std::string> again;
  for (int i = 0; i < signals; ++i) again[url(i)] = "new";
  again["https://a.example/none"] = "no signal";
  findings.addIdeas(again, 200);
  EXPECT_EQ(findings.leadCount(), signals);
  const auto hint = [&](const std::string& of) {
    return store.db()
        .query("SELECT l.check_hint AS hint FROM lead l JOIN signal s ON s.id = l.signal_id WHERE s.url = ?", {of})
        .front()
        .text("hint");
  };
  for (const int i : {0, 1, signals - 2, signals - 1}) {
    EXPECT_EQ(hint(url(i)), i == 0 || i == signals - 1 ? "old" : "new") << i;
  }
}

TEST_F(FindingsStoresTest, ABatchOfPostsGoesInWholeOrNotAtAll) {
  CrowdStore crowd(store.db());
  // p1 scores 1 × 2 = 2 and p2 scores 0.8 × 1 = 0.8, so p1 leads although p2 is the newer post.
  crowd.savePosts(7, {{"hn", "p1", 50, "one", 0.5, 1, 2}, {"bluesky", "p2", 60, "two", -0.5, 0.8, 1}});
  store.db().executeScript(
      "CREATE TRIGGER refuse_post BEFORE INSERT ON crowd_post WHEN NEW.post_id = 'p4' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // p3 breaks no rule and comes before the refused p4, so its absence afterwards shows that the
  // batch was undone as a whole.
  EXPECT_THROW(crowd.savePosts(7, {{"hn", "p3", 70, "three", 0, 1, 1}, {"hn", "p4", 80, "four", 0, 1, 1}}),
               SQLiteError);
  EXPECT_EQ(crowd.storedPostIDs(7), (std::set<std::string>{"p1", "p2"}));
  // Best first by relevance × engagement; the floor and the window cut.
  const std::vector<CrowdStore::Post> posts = crowd.posts(7, 0, 0.5, 10);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].postID, "p1");
  EXPECT_EQ(posts[0].text, "one");
  EXPECT_EQ(posts[1].source, "bluesky");
  EXPECT_DOUBLE_EQ(posts[1].stance, -0.5);
  // A window from 55 leaves out p1 at 50 and keeps p2 at 60. The floor of 0.9 on the next line
  // does the reverse, as p2 has a relevance of 0.8.
  EXPECT_EQ(crowd.posts(7, 55, 0, 10).size(), 1u);
  EXPECT_EQ(crowd.posts(7, 0, 0.9, 10).size(), 1u);
}

TEST_F(FindingsStoresTest, RuleVectorsAreWrittenTogetherOrNotAtAll) {
  RuleStore rules(store.db(), systemClock());
  for (const char* title : {"One", "Two"}) {
    rules.insertSeedRule({"smart-money", "topic", title, "when", "then", 0.5, "days", "fails", "evidence", "seed", ""});
  }
  const std::vector<RuleStore::UnembeddedRule> unembedded = rules.rulesWithoutVector();
  ASSERT_EQ(unembedded.size(), 2u);
  const std::vector<std::int64_t> ids = {unembedded[0].id, unembedded[1].id};
  // The trigger fires just for updates that name the embedding column, so inserting rules is not
  // affected. The vector for "One" would be accepted on its own; finding both rules still without
  // one shows the rollback.
  store.db().executeScript(
      "CREATE TRIGGER refuse_vector BEFORE UPDATE OF embedding ON rule WHEN NEW.title = 'Two' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::vector<std::vector<float>> vectors = {{1, 0}, {0, 1}};
  EXPECT_THROW(rules.setRuleVectors(ids, vectors), SQLiteError);
  EXPECT_EQ(rules.rulesWithoutVector().size(), 2u);
  store.db().executeScript("DROP TRIGGER refuse_vector;");
  // Only as many as both lists hold.
  rules.setRuleVectors(ids, std::vector<std::vector<float>>{{1, 0}});
  // Two ids were given with one vector, so the first id is written and the second is left alone.
  // "Two" remaining also relies on rulesWithoutVector having listed "One" first.
  const std::vector<RuleStore::UnembeddedRule> left = rules.rulesWithoutVector();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].title, "Two");
}

}  // namespace
}  // namespace drovi

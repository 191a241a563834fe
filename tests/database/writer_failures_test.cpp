// Every store writer hands its database error to its caller: with a trigger that refuses every
// insert, update and delete of the table it writes, each call throws SQLiteError and leaves
// the table as it was, instead of reading as a write that landed.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/action_store.h"
#include "drovi/database/crowd_store.h"
#include "drovi/database/embedding_store.h"
#include "drovi/database/evidence_store.h"
#include "drovi/database/finding_tag_store.h"
#include "drovi/database/findings_store.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/position_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/database/usage_store.h"
#include "drovi/database/weighing_store.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// One row of every table the writers touch, so that an update or delete has a row to strike.
class WriterFailureTest : public ::testing::Test {
 public:
  // Builds the rows in order of dependence: nodes before their vector and edge, questions before
  // the action and the post that carry their id, and the signal before the lead made from its
  // address. It is public, like the fields, because the writers reach them through a
  // WriterFailureTest&, and a test class derived from the fixture may not use protected members
  // through a reference to its base.
  void SetUp() override {
    first = NodeStore(db, clock)
                .upsert(NodeKind::Entity, "", "First", "", "", std::nullopt, std::nullopt, std::nullopt, 0.5)
                .id;
    second = NodeStore(db, clock)
                 .upsert(NodeKind::Entity, "", "Second", "", "", std::nullopt, std::nullopt, std::nullopt, 0.5)
                 .id;
    // Gives node_vector a row for forgetAllVectors to delete and for the setEmbedding case to
    // replace.
    NodeStore(db, clock).setEmbedding(first, std::vector<float>{1, 0});
    // The only edge in the fixture: the deleteEdge case names exactly this one, and the test of
    // edges to absent nodes expects the count to stay at 1.
    NodeStore(db, clock).upsertEdge(first, second, "involves", 0.5, 0.5, "test", "", EdgeMerge::Replace);
    NewQuestion asked;
    asked.text = "Will it rain?";
    asked.origin = "test";
    question = QuestionStore(db, clock).upsertQuestion(asked).id;
    // A second question, because a cross impact is written for a pair of them.
    other = QuestionStore(db, clock).upsertQuestion({.text = "Will it snow?", .origin = "test"}).id;
    // Kind, target and question match what the cases that expire and replace forecast requests
    // pass, and the creation time of 10 lies before their 100. The id "drv-1" is the one
    // completeAction is given.
    ActionStore(db).insert({.id = "drv-1",
                            .kind = ActionKind::Forecast,
                            .target = "sentrel",
                            .payload = "{}",
                            .questionID = question,
                            .createdAt = 10});
    rule = RuleStore(db, clock).insertSeedRule({.module = "smart-money", .title = "A rule", .provenance = "seed"});
    db.execute("UPDATE rule SET votes = 5 WHERE id = ?", {rule});  // the recount has a vote to correct
    ReferenceCaseStore(db).insertReferenceCases({{.source = "manifold", .externalID = "m1", .text = "Case"}});
    // The id is read back without a WHERE, here and for the source and signal below. That suits a
    // table with one row; with more rows it would be left open which id is taken.
    referenceCase = db.scalarInt("SELECT id FROM reference_case");
    SignalStore(db, clock).addSource("rss", "Feed", "https://feed.example/rss", true);
    source = db.scalarInt("SELECT id FROM source");
    // The address of this signal is its link to other rows: the idea added below and the tag in
    // the tagSignals case both name the same address.
    SignalStore(db, clock).insertSignals({{.sourceKind = "community",
                                           .sourceName = "Forum",
                                           .url = "https://forum.example/1",
                                           .title = "A claim",
                                           .body = "this is confirmed, says a source"}});
    signal = db.scalarInt("SELECT id FROM signal");
    // Makes the lead that setLead and setLeadChecking later update through the signal's id. It has
    // to follow insertSignals, since the idea is given by address.
    FindingsStore(db).addIdeas({{"https://forum.example/1", "check it"}}, 20);
    // Posted at 5, so deletePostsBefore(100) has a row to delete.
    CrowdStore(db).savePosts(question, {{.source = "bluesky", .postID = "p1", .at = 5, .text = "yes"}});
    // One point at time 1. The saveVolumes case puts a volume on it, while the saveSeries case
    // brings times 2 and 3, which are new.
    SeriesStore(db).saveSeries("SPY", "S&P 500", {{1, 100}});
    // Without this entry crossReferenced would have nothing to take away, so no write would reach
    // the trigger on kv.
    SettingsStore(db).awaitCrossReferences(first);
    // Lets removeRelayWaiter find its entry. The adding case passes the same id again and still
    // has to throw, so adding a waiter already listed is expected to write too.
    SettingsStore(db).addRelayWaiter("drv-1");
  }

  // The order of these members matters: the store takes its path from the folder, and db refers
  // into the store, so each must be built after the one it uses.
  test::TempDir folder;
  test::FakeClock clock{1'000};
  Store store{folder.file("drovi.sqlite").string()};
  SQLiteDB& db = store.db();
  // Zero until SetUp fills them in, so the cases must read them when they run and not when the
  // list is built.
  std::int64_t first = 0, second = 0, question = 0, other = 0, rule = 0, referenceCase = 0, source = 0, signal = 0;
};

// One writer under test. The name shows in the failure trace, and the table must be the one the
// writer changes, since the triggers and the comparison are both set on it.
struct WriterCase {
  const char* writer;
  const char* table;  // the table whose every insert, update and delete the trigger refuses
  // Takes the fixture as an argument, so the lambdas need no captures and read ids and stores from
  // the running test.
  std::function<void(WriterFailureTest&)> write;
};

// The whole content of a table, as text, to see that a refused write changed nothing.
std::string contentOf(SQLiteDB& db, const std::string& table) {
  std::string text;
  // The table name is joined into the text because SQL can't bind a name; it comes from the list
  // of cases. Ordering by rowid gives unchanged content the same text on both reads.
  for (const Row& row : db.query("SELECT * FROM " + table + " ORDER BY rowid")) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const SQLValue value = row.value(static_cast<int>(i));
      // A value matches at most one of these four types. NULL matches none and leaves an empty
      // field, so a row of 1, NULL and 'a' reads "1||a|". A blob adds its size only, for example
      // "8B" for eight bytes.
      if (const auto* n = std::get_if<std::int64_t>(&value)) text += std::to_string(*n);
      if (const auto* r = std::get_if<double>(&value)) text += std::to_string(*r);
      if (const auto* s = std::get_if<std::string>(&value)) text += *s;
      if (const auto* b = std::get_if<SQLBlob>(&value)) text += std::to_string(b->size()) + "B";
      // The separator keeps neighbouring values apart: 1 and 23 give "1|23|", while 12 and 3 give
      // "12|3|".
      text += "|";
    }
    text += "\n";
  }
  return text;
}

// For each case the table is read, the triggers are set, the writer is called, the triggers are
// dropped and the table is read again. A new store writer is covered by adding an entry with its
// table, and by giving SetUp a row if it updates or deletes.
TEST_F(WriterFailureTest, EveryWriterThrowsWhatTheDatabaseRefused) {
  const std::vector<WriterCase> cases = {
      {"ActionStore::completeAction", "action",
       [](WriterFailureTest& t) { (void)ActionStore(t.db).completeAction("drv-1", "done", "{}", 30); }},
      {"ActionStore::expireForecastRequests", "action",
       [](WriterFailureTest& t) { ActionStore(t.db).expireForecastRequests("sentrel", 100, 100); }},
      {"ActionStore::replaceForecastRequests", "action",
       [](WriterFailureTest& t) { ActionStore(t.db).replaceForecastRequests("sentrel", t.question, "drv-2", 100); }},
      {"CrowdStore::savePosts", "crowd_post",
       [](WriterFailureTest& t) {
         // SetUp stored "p1", so both of these posts are new rows.
         CrowdStore(t.db).savePosts(t.question,
                                    {{.source = "bluesky", .postID = "p2"}, {.source = "hn", .postID = "p3"}});
       }},
      {"CrowdStore::deletePostsBefore", "crowd_post",
       [](WriterFailureTest& t) { CrowdStore(t.db).deletePostsBefore(100); }},
      {"CrowdStore::saveReading", "crowd_mood",
       [](WriterFailureTest& t) { CrowdStore(t.db).saveReading(t.question, {.t = 30, .yesShare = 0.5}); }},
      {"EmbeddingStore::forgetAllVectors", "node_vector",
       [](WriterFailureTest& t) { EmbeddingStore(t.db).forgetAllVectors(); }},
      {"EvidenceStore::setHalfLife", "weight_param",
       [](WriterFailureTest& t) { EvidenceStore(t.db).setHalfLife(Nature::Data, 12); }},
      {"FindingTagStore::tagSignals", "signal_tag",
       [](WriterFailureTest& t) {
         const FindingTagStore::AddressTag tags[] = {{"https://forum.example/1", "refusal"}};
         FindingTagStore(t.db).tagSignals(tags);
       }},
      {"FindingsStore::addIdeas", "lead",
       [](WriterFailureTest& t) {
         t.db.execute("DELETE FROM lead");
         FindingsStore(t.db).addIdeas({{"https://forum.example/1", "check"}}, 40);
       }},
      {"FindingsStore::addClaims", "lead",
       [](WriterFailureTest& t) {
         t.db.execute("DELETE FROM lead");
         const std::string_view markers[FindingsStore::kClaimMarkerCount] = {"confirmed", "b", "c", "d", "e", "f", "g"};
         FindingsStore(t.db).addClaims(markers, 40, 0);
       }},
      {"FindingsStore::setLead", "lead",
       [](WriterFailureTest& t) { FindingsStore(t.db).setLead(t.signal, "done", "checked", 40); }},
      {"FindingsStore::setLeadChecking", "lead",
       [](WriterFailureTest& t) { FindingsStore(t.db).setLeadChecking(t.signal, "drv-1", 40); }},
      {"ForecastStore::insertFastForecast", "forecast",
       [](WriterFailureTest& t) {
         ForecastStore(t.db, t.clock).insertFastForecast(t.question, "fast-1", "no model", 0.4, 30);
       }},
      {"ForecastStore::upsertCrossImpact", "cross_impact",
       [](WriterFailureTest& t) {
         (void)ForecastStore(t.db, t.clock).upsertCrossImpact({.a = t.question, .b = t.other, .pGivenA = 0.6});
       }},
      {"NodeStore::bumpSalience", "node",
       [](WriterFailureTest& t) { NodeStore(t.db, t.clock).bumpSalience(t.first, 0.2); }},
      {"NodeStore::setNatureIfUnset", "node",
       [](WriterFailureTest& t) { NodeStore(t.db, t.clock).setNatureIfUnset(t.first, "event"); }},
      {"NodeStore::setEmbedding", "node_vector",
       [](WriterFailureTest& t) {
         // Other numbers than the {1, 0} from SetUp, so the call has a real change to make.
         NodeStore(t.db, t.clock).setEmbedding(t.first, std::vector<float>{0, 1});
       }},
      {"NodeStore::upsertEdge", "edge",
       [](WriterFailureTest& t) {
         // Runs from second to first under another relation, so it doesn't meet the edge from
         // SetUp and has to insert.
         NodeStore(t.db, t.clock).upsertEdge(t.second, t.first, "affects", 0.3, 0.5, "test", "", EdgeMerge::Replace);
       }},
      {"NodeStore::deleteEdge", "edge",
       [](WriterFailureTest& t) { NodeStore(t.db, t.clock).deleteEdge(t.first, t.second, "involves"); }},
      {"NodeStore::fileAsPlace", "node", [](WriterFailureTest& t) { NodeStore(t.db).fileAsPlace(t.first); }},
      {"NodeStore::setWeight", "node", [](WriterFailureTest& t) { NodeStore(t.db).setWeight(t.first, 0.5); }},
      {"NodeStore::setWeights", "node",
       [](WriterFailureTest& t) {
         // Two existing nodes, so the writer for many rows is given more than one.
         const std::vector<std::pair<std::int64_t, double>> weights = {{t.first, 0.5}, {t.second, 0.25}};
         NodeStore(t.db).setWeights(weights);
       }},
      {"PositionStore::savePositions", "position",
       [](WriterFailureTest& t) {
         PositionStore(t.db).savePositions({{.kind = "cot", .holder = "funds", .asset = "gold", .asOf = 30}});
       }},
      {"QuestionStore::setFastEstimate", "question",
       [](WriterFailureTest& t) { QuestionStore(t.db).setFastEstimate(t.question, 0.4, 2, "a note", 30); }},
      {"QuestionStore::restartFastEstimate", "question",
       [](WriterFailureTest& t) { QuestionStore(t.db).restartFastEstimate(t.question, 0.4, 30); }},
      {"QuestionStore::flagForResearch", "question",
       [](WriterFailureTest& t) { QuestionStore(t.db).flagForResearch(t.question, "news"); }},
      {"QuestionStore::setQuestionProbability", "question",
       [](WriterFailureTest& t) { QuestionStore(t.db, t.clock).setQuestionProbability(t.question, 0.3); }},
      {"QuestionStore::setSimulatedProbability", "question",
       [](WriterFailureTest& t) { QuestionStore(t.db, t.clock).setSimulatedProbability(t.question, 0.3); }},
      {"QuestionStore::resolveQuestion", "question",
       [](WriterFailureTest& t) {
         (void)QuestionStore(t.db, t.clock).resolveQuestion(t.question, QuestionStatus::Yes);
       }},
      {"QuestionStore::setQuestionProfile", "question",
       [](WriterFailureTest& t) { QuestionStore(t.db, t.clock).setQuestionProfile(t.question, "{}"); }},
      {"QuestionStore::setQuestionEmbedding", "question",
       [](WriterFailureTest& t) {
         QuestionStore(t.db, t.clock).setQuestionEmbedding(t.question, std::vector<float>{1, 0});
       }},
      {"ReferenceCaseStore::insertReferenceCases", "reference_case",
       [](WriterFailureTest& t) {
         // "m1" is already stored, so a new external id is used to make sure there is a row to
         // insert.
         ReferenceCaseStore(t.db).insertReferenceCases({{.source = "manifold", .externalID = "m2", .text = "Two"}});
       }},
      {"ReferenceCaseStore::setCrowdPath", "reference_case",
       [](WriterFailureTest& t) { ReferenceCaseStore(t.db).setCrowdPath(t.referenceCase, std::nullopt); }},
      {"RuleStore::insertSeedRule", "rule",
       [](WriterFailureTest& t) { RuleStore(t.db, t.clock).insertSeedRule({.module = "smart-money", .title = "B"}); }},
      {"RuleStore::setRuleSource", "rule",
       [](WriterFailureTest& t) { RuleStore(t.db, t.clock).setRuleSource(t.rule, "a book"); }},
      {"RuleStore::setRuleVectors", "rule",
       [](WriterFailureTest& t) {
         const std::int64_t ids[] = {t.rule};
         const std::vector<float> vectors[] = {{1, 0}};
         RuleStore(t.db, t.clock).setRuleVectors(ids, vectors);
       }},
      {"RuleStore::recountRuleVotes", "rule",
       [](WriterFailureTest& t) { RuleStore(t.db, t.clock).recountRuleVotes(); }},
      {"RuleStore::insertRule", "rule",
       [](WriterFailureTest& t) {
         ExpertRule rule;
         rule.module = "smart-money";
         rule.title = "C";
         RuleStore(t.db, t.clock).insertRule(rule, std::nullopt);
       }},
      {"RuleStore::endorseRule", "rule",
       [](WriterFailureTest& t) { RuleStore(t.db, t.clock).endorseRule(t.rule, "grok"); }},
      {"SeriesStore::saveSeries", "series_point",
       [](WriterFailureTest& t) {
         // Neither time is stored yet, so both points are inserts into series_point.
         SeriesStore(t.db).saveSeries("SPY", "S&P 500", {{2, 101}, {3, 102}});
       }},
      {"SeriesStore::saveVolumes", "series_point",
       [](WriterFailureTest& t) {
         // Time 1 is the point from SetUp, so the volume belongs to a row that exists.
         SeriesStore(t.db).saveVolumes("SPY", {{1, 5000}});
       }},
      {"SettingsStore::set", "kv", [](WriterFailureTest& t) { SettingsStore(t.db).set("a.key", "1"); }},
      {"SettingsStore::crossReferenced", "kv",
       [](WriterFailureTest& t) { SettingsStore(t.db).crossReferenced({t.first}); }},
      {"SettingsStore::addRelayWaiter", "kv",
       [](WriterFailureTest& t) { SettingsStore(t.db).addRelayWaiter("drv-1"); }},
      {"SettingsStore::removeRelayWaiter", "kv",
       [](WriterFailureTest& t) { SettingsStore(t.db).removeRelayWaiter("drv-1"); }},
      {"SearchCountStore::recordSearches", "kv",
       [](WriterFailureTest& t) { SearchCountStore(t.db, t.clock).recordSearches("brave", 2); }},
      {"SignalStore::addSource", "source",
       [](WriterFailureTest& t) {
         SignalStore(t.db, t.clock).addSource("rss", "Other", "https://other.example", true);
       }},
      {"SignalStore::setSource", "source",
       [](WriterFailureTest& t) { SignalStore(t.db, t.clock).setSource(t.source, false); }},
      {"SignalStore::markSourceFetched", "source",
       [](WriterFailureTest& t) { SignalStore(t.db, t.clock).markSourceFetched(t.source, "timed out"); }},
      {"SignalStore::insertSignals", "signal",
       [](WriterFailureTest& t) {
         // Both addresses are new, so neither signal can be taken for the one already stored.
         SignalStore(t.db, t.clock)
             .insertSignals(
                 {{.sourceKind = "rss", .sourceName = "Feed", .url = "https://feed.example/2", .title = "Two"},
                  {.sourceKind = "rss", .sourceName = "Feed", .url = "https://feed.example/3", .title = "Three"}});
       }},
      {"SignalStore::markSignals", "signal",
       [](WriterFailureTest& t) { SignalStore(t.db, t.clock).markSignals({t.signal}, 2, std::nullopt); }},
      {"UsageStore::recordUsage", "usage",
       [](WriterFailureTest& t) { UsageStore(t.db, t.clock).recordUsage("grok", "grok-4", "panel", 10, 20, 0.01); }},
      {"WeighingStore::startCount", "kv", [](WriterFailureTest& t) { WeighingStore(t.db).startCount("a.count"); }},
      {"WeighingStore::setDues", "weighing_due",
       [](WriterFailureTest& t) {
         const std::vector<std::pair<std::int64_t, double>> dues = {{t.first, 5}, {t.second, 6}};
         WeighingStore(t.db).setDues(dues);
       }},
      {"WeighingStore::writeWeights", "weight",
       [](WriterFailureTest& t) {
         // With reliability 0.5 that factor is 0.5 + 0.5 = 1, and the other factors but the base
         // and the cost are 1 too, so the effective weight is 0.5 × 1 / 0.7, about 0.714. The row
         // below holds a pointer to this object, which must therefore outlive the call.
         const Significance s{t.first, Nature::Data, 0.5, 1, 1, 0.5, 1, 1, 1, 1, 1, 1, 0};
         const std::vector<std::pair<const Significance*, double>> rows = {{&s, s.effective()}};
         WeighingStore(t.db).writeWeights(rows, 1);
       }},
  };
  // All cases run on one database, one after another. This works because a refused write leaves
  // its table as it was, so the next case finds the rows it needs.
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.writer);
    const std::string table = c.table;
    // Read before the triggers exist and before the writer runs, as the state to return to.
    const std::string before = contentOf(db, table);
    // An SQLite trigger answers to one kind of event, so three are needed to cover every way a
    // writer may change the table. An upsert meets the insert trigger even when its row already
    // exists. RAISE(ABORT) undoes the failing statement but not earlier ones in an open
    // transaction, so a writer with several statements must roll those back itself to pass the
    // comparison at the end.
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      db.executeScript(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event + " ON " + table +
                       " BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    }
    // Caught by hand, not with EXPECT_THROW, so that the message can be checked as well.
    try {
      c.write(*this);
      // Records the failure without leaving the test, so the triggers are still dropped and the
      // remaining cases run.
      ADD_FAILURE() << "the refused write read as done";
    } catch (const SQLiteError& error) {
      // Only the trigger's own text counts. An SQLiteError from another cause, such as a misspelt
      // column in the writer, would lack "injected" and fail here.
      EXPECT_NE(error.message().find("injected"), std::string::npos) << error.what();
    }
    // The trigger names are the same for every case, so they must be gone before the next case
    // creates them, and a later case may write to this table during its own work.
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      db.executeScript(std::string("DROP TRIGGER refuse_") + event + ";");
    }
    // Catches a writer that throws but leaves part of its work behind, such as the first of two
    // rows.
    EXPECT_EQ(contentOf(db, table), before);
  }
}

// An edge with an absent end is treated as nothing to write, unlike a refusal by the database,
// which the test above expects to be thrown. The absent node is tried as the target and as the
// source, since each end could be checked on its own.
TEST_F(WriterFailureTest, AnEdgeToNoNodeIsNotWrittenAndNoFailure) {
  NodeStore nodes(db, clock);
  EXPECT_NO_THROW(nodes.upsertEdge(first, 999, "involves", 0.5, 0.5, "test", "", EdgeMerge::Replace));
  EXPECT_NO_THROW(nodes.upsertEdge(999, first, "involves", 0.5, 0.5, "test", "", EdgeMerge::Replace));
  // The one edge left is the one from SetUp.
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM edge"), 1);
}

// The returned flag is how a caller tells a resolved question from an id that names none; a
// missing question does not throw.
TEST_F(WriterFailureTest, AResolutionSaysWhetherTheQuestionWasThere) {
  QuestionStore questions(db, clock);
  EXPECT_TRUE(questions.resolveQuestion(question, QuestionStatus::No));
  EXPECT_FALSE(questions.resolveQuestion(999, QuestionStatus::No));
  // Read after the call for 999, so it also shows that the failed resolution left this question's
  // status alone. The result can be dereferenced because the question was just resolved and so
  // exists.
  EXPECT_EQ(questions.question(question)->status, QuestionStatus::No);
}

}  // namespace
}  // namespace drovi

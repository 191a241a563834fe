/*
 * Runs the question and forecast stores against a real SQLite file and checks what comes back
 * through their readers or through plain SQL. Most tests write through the stores, then overwrite
 * times, statuses or vectors with direct updates to reach states that a normal call would not
 * give. The two stores share one connection and the same tables, so deleting or resolving a
 * question shows in what the forecast store returns. Dropped tables and refusing triggers provoke
 * failures: writers throw, ordinary readers return empty results, and the reads meant for a
 * caller's transaction throw too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// A new fixture is made for each test, so each starts with an empty question table in a file of
// its own, and ids can be foreseen within a test.
class QuestionStoreTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  // The order of the members matters: the file needs the folder, db refers into store, and both
  // stores are built on db. Destruction runs the other way, so the folder outlives the open
  // database.
  Store store{folder.file("drovi.sqlite").string()};
  SQLiteDB& db = store.db();
  QuestionStore questionStore{db, systemClock()};
  ForecastStore forecastStore{db, systemClock()};

  // Inserts a question with only the given parts filled in and returns its id. With the default
  // origin and no external id, each call makes a new row, so repeated texts are fine.
  std::int64_t ask(const std::string& text, const std::string& origin = "user", const std::string& externalID = "",
                   std::optional<double> price = std::nullopt) {
    return questionStore.upsertQuestion({text, "", std::nullopt, "", origin, externalID, "", price}).id;
  }
  std::int64_t count(const char* sql) { return db.scalarInt(sql); }
  // Keeps the order of the questions, so comparing two id lists checks the order as well as the
  // selection.
  static std::vector<std::int64_t> ids(const std::vector<Question>& questions) {
    std::vector<std::int64_t> result;
    for (const Question& q : questions) result.push_back(q.id);
    return result;
  }
};

// ---------------------------------------------------------------------------------------------
// Upsert and re-import

TEST_F(QuestionStoreTest, AnImportedQuestionIsKnownByOriginAndExternalID) {
  // The category holds a UTF-8 middle dot between two parts, and sphere() below must give the part
  // before it without the space: "markets". The space after \xB7 also ends the hex escape.
  const NewQuestion imported{"Will X happen?", "per source", 1'900'000'000.0, "markets \xC2\xB7 rates",
                             "polymarket",     "pm-1",       "https://pm/1",  0.40};
  const QuestionStore::QuestionUpsert first = questionStore.upsertQuestion(imported);
  ASSERT_TRUE(first.created);
  const Question stored = *questionStore.question(first.id);
  EXPECT_EQ(stored.text, "Will X happen?");
  EXPECT_EQ(stored.deadline, 1'900'000'000.0);
  EXPECT_EQ(stored.status, QuestionStatus::Open);
  EXPECT_EQ(stored.marketProb, 0.40);
  EXPECT_EQ(stored.sphere(), "markets");
  EXPECT_EQ(stored.prob, std::nullopt);
  EXPECT_EQ(stored.fastNote, "");

  struct Case {
    const char* name;
    NewQuestion question;
    bool created;
    // The cases run in order on the same stored question, so a price lasts into the next ones: the
    // second case sets 0.55, and the last two, which make rows of their own, must leave it at
    // 0.55.
    std::optional<double> storedPrice;  // of the first question afterwards
  };
  const Case cases[] = {
      {"again without a price: nothing written",
       {"Other text", "", std::nullopt, "", "polymarket", "pm-1", "", std::nullopt},
       false,
       0.40},
      {"again with a price: only the price",
       {"Other text", "x", 5.0, "c", "polymarket", "pm-1", "u", 0.55},
       false,
       0.55},
      {"same id, other origin", {"Will X happen?", "", std::nullopt, "", "kalshi", "pm-1", "", 0.9}, true, 0.55},
      {"empty external id", {"Will X happen?", "", std::nullopt, "", "polymarket", "", "", 0.1}, true, 0.55},
  };
  for (const Case& c : cases) {
    const QuestionStore::QuestionUpsert result = questionStore.upsertQuestion(c.question);
    EXPECT_EQ(result.created, c.created) << c.name;
    // A repeated import must hand back the id of the row it found; a created row has a new id that
    // is not fixed here.
    if (!c.created) {
      EXPECT_EQ(result.id, first.id) << c.name;
    }
    Question now = *questionStore.question(first.id);
    EXPECT_EQ(now.marketProb, c.storedPrice) << c.name;
    // The price has been checked on its own, so the first one is put back before the whole rows
    // are compared. This way any other field taken from the re-import, such as "Other text" or the
    // deadline 5.0, shows up.
    now.marketProb = stored.marketProb;
    EXPECT_EQ(now, stored) << c.name << ": only the price may change";
  }
  // The first import, the one from another origin and the one without an external id make three
  // rows; the two repeated imports add none.
  EXPECT_EQ(count("SELECT count(*) FROM question"), 3);
}

TEST_F(QuestionStoreTest, UserQuestionsAreInsertedOnEveryCall) {
  const std::int64_t a = ask("Same text");
  const std::int64_t b = ask("Same text");
  EXPECT_NE(a, b);
  EXPECT_EQ(count("SELECT count(*) FROM question WHERE origin = 'user'"), 2);
}

TEST_F(QuestionStoreTest, ConcurrentImportsOfOneQuestionMakeOneRow) {
  // Many stored questions make the lookup by (origin, external id) a long table scan, so a
  // second writer would have time to slip in between one caller's lookup and its insert. The
  // writers are two connections to the file (as two processes would be) and two threads on
  // each.
  db.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)\n"
      "INSERT INTO question(text, origin, external_id, created_at) SELECT 'filler', 'other', i, 0 FROM n");
  // A second Store on the same file has its own connection, so its writes meet those of the first
  // through SQLite's file locking and not through anything held in the object.
  Store second(folder.file("drovi.sqlite").string());
  constexpr int kQuestions = 10;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  // Each store appears twice, so two threads share each connection, and both kinds of contention
  // happen in one run.
  for (Store* writer : {&store, &second, &store, &second}) {
    // The pointer is captured by value because the loop variable changes while earlier threads are
    // running; the counter is shared by reference and so must be atomic.
    threads.emplace_back([&created, writer] {
      for (int q = 0; q < kQuestions; ++q) {
        const NewQuestion nq{"Q", "", std::nullopt, "", "metaculus", std::to_string(q), "", 0.5};
        // Four threads with ten questions each make 40 calls, of which exactly ten may report a
        // created row. Two callers that both found nothing and both inserted would push the count
        // above ten.
        if (QuestionStore(writer->db(), systemClock()).upsertQuestion(nq).created) ++created;
      }
    });
  }
  // The threads use both stores and the counter, so they must all have ended before the results
  // are read or these objects are destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(created.load(), kQuestions);
  EXPECT_EQ(count("SELECT count(*) FROM question WHERE origin = 'metaculus'"), kQuestions);
}

TEST_F(QuestionStoreTest, UpsertQuestionThrowsAndWritesNothing) {
  // The trigger aborts only the insert of the text 'bad', which makes the write fail while the
  // table itself stays readable.
  db.executeScript(
      "CREATE TRIGGER refuse BEFORE INSERT ON question WHEN NEW.text = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(ask("bad", "src", "e1"), SQLiteError);
  EXPECT_EQ(count("SELECT count(*) FROM question"), 0);
  db.executeScript("DROP TABLE question");
  EXPECT_THROW(ask("fine"), SQLiteError);
  // After both failures no transaction may be left open on the connection; one left behind would
  // take in later writes that then might not be committed.
  EXPECT_EQ(db.transactionDepth(), 0);
}

// ---------------------------------------------------------------------------------------------
// Readers

TEST_F(QuestionStoreTest, AnUnknownStatusTextReadsAsOpen) {
  const std::int64_t id = ask("Q");
  // The status is written as raw text because the enum offers no way to store a word the reader
  // does not know.
  db.execute("UPDATE question SET status = 'maybe' WHERE id = ?", {id});
  EXPECT_EQ(questionStore.question(id)->status, QuestionStatus::Open);
  EXPECT_EQ(questionStore.question(id + 1), std::nullopt);
}

TEST_F(QuestionStoreTest, QuestionsByIdFollowTheGivenOrder) {
  const std::int64_t q1 = ask("one");
  ask("two");
  const std::int64_t q3 = ask("three");
  // An id asked twice is given twice and the unknown 99 is left out without a gap, so the result
  // can be shorter than the request and its positions need not match.
  EXPECT_EQ(ids(questionStore.questions(std::vector<std::int64_t>{q3, q1, q3, 99})),
            (std::vector<std::int64_t>{q3, q1, q3}));
  EXPECT_TRUE(questionStore.questions(std::vector<std::int64_t>{}).empty());

  // More ids than one statement may bind (SQLite's default limit is 32766).
  std::vector<std::int64_t> many;
  // The ids run downwards from 40000, so the three that exist lie at the very end, in the order
  // q3, 2, q1. The result must keep that order however the ids are divided among statements.
  for (std::int64_t id = 40000; id > 0; --id) many.push_back(id);
  EXPECT_EQ(ids(questionStore.questions(many)), (std::vector<std::int64_t>{q3, 2, q1}));
}

// Covers both sort keys and the filters of one list: the status group comes first, then the time
// of the last probability update, or the creation time if there was none.
TEST_F(QuestionStoreTest, FilteredQuestionsPutOpenOnesFirstThenLatest) {
  const std::int64_t oldOpen = ask("Will oil reach 100?");
  const std::int64_t newOpen = ask("Will rates fall?");
  const std::int64_t updated = ask("Will OIL fall?");
  const std::int64_t resolved = ask("Will gold rise?");
  const std::int64_t voided = ask("Will 5% happen?");
  // Creation times become 100 to 500 in order of id, so the sort does not depend on how fast the
  // rows were inserted.
  db.execute("UPDATE question SET created_at = id * 100");
  // This question sorts by 50 and not by its creation time 300, so it comes after the open ones of
  // 200 and 100. Taking the later of the two times would put it first.
  db.execute("UPDATE question SET prob_updated = 50 WHERE id = ?", {updated});  // earlier than its creation
  // With 10000 this is the latest time of all, yet the question must come after each open one,
  // which shows that status goes before time. The void question follows it with its creation time
  // 500.
  db.execute("UPDATE question SET status = 'yes', prob_updated = 10000 WHERE id = ?", {resolved});
  db.execute("UPDATE question SET status = 'void' WHERE id = ?", {voided});
  struct Case {
    const char* name;
    std::optional<QuestionStatus> status;
    std::string search;
    std::int64_t limit;
    std::vector<std::int64_t> ids;
  };
  // A limit of -1 means no limit. The search text is trimmed of spaces and tabs, and a percent
  // sign in it is passed on as a wildcard: "5%h" finds "Will 5% happen?" because anything may
  // stand between the 5 and an h.
  const Case cases[] = {
      {"all", std::nullopt, "", -1, {newOpen, oldOpen, updated, resolved, voided}},
      {"limit", std::nullopt, "", 2, {newOpen, oldOpen}},
      {"open", QuestionStatus::Open, "", 10, {newOpen, oldOpen, updated}},
      {"resolved yes", QuestionStatus::Yes, "", 10, {resolved}},
      {"search, any ASCII case", std::nullopt, " \toil ", 10, {oldOpen, updated}},
      {"percent is a wildcard", std::nullopt, "5%h", 10, {voided}},
      {"status and search", QuestionStatus::Open, "gold", 10, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(questionStore.questions(c.status, c.search, c.limit)), c.ids) << c.name;
}

TEST_F(QuestionStoreTest, ResolvingStampsAndReopeningClears) {
  const std::int64_t id = ask("Q");
  // The question is not reopened between the rounds, so going straight from one resolution to
  // another must work too.
  for (QuestionStatus status : {QuestionStatus::Yes, QuestionStatus::No, QuestionStatus::Void}) {
    EXPECT_TRUE(questionStore.resolveQuestion(id, status));
    const Question q = *questionStore.question(id);
    EXPECT_EQ(q.status, status);
    ASSERT_TRUE(q.resolvedAt.has_value());
    // The fixture uses the system clock, so the stamp can only be checked to within a minute;
    // exact stamps are tested with a fake clock further down.
    EXPECT_NEAR(*q.resolvedAt, systemClock().now(), 60);
  }
  // Reopening goes through the same call and must remove the resolution time, as an open question
  // with an old time would be contradictory.
  EXPECT_TRUE(questionStore.resolveQuestion(id, QuestionStatus::Open));
  EXPECT_EQ(questionStore.question(id)->resolvedAt, std::nullopt);

  questionStore.setQuestionProbability(id, 1.7);  // not clamped here
  questionStore.setSimulatedProbability(id, 0.3);
  Question q = *questionStore.question(id);
  EXPECT_EQ(q.prob, 1.7);
  // A missing stamp becomes 0, which is far from the present, so the check fails plainly instead
  // of reading an empty optional.
  EXPECT_NEAR(q.probUpdated.value_or(0), systemClock().now(), 60);
  EXPECT_EQ(q.simProb, 0.3);
  questionStore.setSimulatedProbability(id, std::nullopt);
  EXPECT_EQ(questionStore.question(id)->simProb, std::nullopt);
}

TEST_F(QuestionStoreTest, ProfilesAndVectors) {
  const std::int64_t open = ask("open");
  const std::int64_t closed = ask("closed");
  const std::int64_t odd = ask("odd");
  // No profile yet and an empty profile are different answers: the first is nullopt, the second an
  // empty string. An unknown id also gives nullopt, so nullopt alone does not say whether the
  // question exists.
  EXPECT_EQ(questionStore.questionProfile(open), std::nullopt);
  questionStore.setQuestionProfile(open, "");
  EXPECT_EQ(questionStore.questionProfile(open), "");
  EXPECT_EQ(questionStore.questionProfile(999), std::nullopt);

  questionStore.setQuestionEmbedding(open, std::vector<float>{1.5f, -2.0f});
  questionStore.setQuestionEmbedding(closed, std::vector<float>{3.0f});
  EXPECT_TRUE(questionStore.resolveQuestion(closed, QuestionStatus::No));
  // Two bytes hold no whole float, so the question stays in the map with an empty vector. Callers
  // must therefore be ready for an entry of length zero.
  db.execute("UPDATE question SET embedding = x'0102' WHERE id = ?", {odd});  // shorter than one float
  const std::int64_t textual = ask("text in the vector column");
  // SQLite lets a column hold a text value where a blob is expected, and such a row must be
  // skipped, not read as float bytes.
  db.execute("UPDATE question SET embedding = 'abc' WHERE id = ?", {textual});

  const auto all = questionStore.questionEmbeddings(false);
  EXPECT_EQ(all.size(), 3u);  // the text is passed over
  EXPECT_EQ(all.at(open), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(all.at(closed), (std::vector<float>{3.0f}));
  EXPECT_TRUE(all.at(odd).empty());
  const auto openOnly = questionStore.questionEmbeddings(true);
  // Left are the question with two floats and the one with the short blob; the closed one is
  // filtered out and the text is skipped as before.
  EXPECT_EQ(openOnly.size(), 2u);
  EXPECT_EQ(openOnly.count(closed), 0u);
}

// The scoring reader must give the vectors of exactly the questions the open list gives, in
// its order: ties on the update time included, questions without a vector counted against the
// limit, then left out.
TEST_F(QuestionStoreTest, OpenQuestionVectorsFollowTheOpenList) {
  // created_at, prob_updated (0 for none), vector (none when empty), resolved.
  struct Seeded {
    double created;
    double updated;
    std::vector<float> vector;
    bool resolved;
  };
  // Ties are built in on purpose. Among the open rows, five share the time 200 and four the time
  // 100, some through their creation and some through their update, and one of each group has no
  // vector. The resolved rows must not use up the limit.
  const std::vector<Seeded> rows = {
      {100, 0, {1}, false}, {200, 0, {2, 2}, false}, {100, 0, {}, false},     {50, 200, {4}, false},
      {100, 0, {5}, true},  {300, 0, {6}, true},     {100, 0, {7, 7}, false}, {150, 200, {8}, false},
      {200, 0, {}, false},  {100, 100, {10}, false}, {90, 0, {11}, false},    {200, 0, {12, 12, 12}, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t id = ask("q" + std::to_string(i));
    if (!rows[i].vector.empty()) questionStore.setQuestionEmbedding(id, rows[i].vector);
    if (rows[i].resolved) {
      EXPECT_TRUE(questionStore.resolveQuestion(id, QuestionStatus::No));
    }
    // A missing update time is bound as NULL and not as 0, because a stored 0 would count as a
    // real and very old update and the row would sort last.
    db.execute("UPDATE question SET created_at = ?, prob_updated = ? WHERE id = ?",
               {rows[i].created, rows[i].updated > 0 ? SQLParam(rows[i].updated) : SQLParam(), id});
  }
  // One short blob and one text value join the tied groups at 100 and 200, so the odd vectors are
  // also tried where the order is hardest to keep.
  const std::int64_t odd = ask("odd");
  db.execute("UPDATE question SET embedding = x'0102', created_at = 100 WHERE id = ?", {odd});
  const std::int64_t textual = ask("textual");
  db.execute("UPDATE question SET embedding = 'abc', created_at = 200 WHERE id = ?", {textual});

  // The expected result is put together from the two other readers, the open list for the order
  // and the limit, this map for the vectors, so the three must keep agreeing when one of them
  // changes.
  const auto vectors = questionStore.questionEmbeddings(true);
  // Twelve questions are open, six at time 200, five at 100 and one at 90. The limits 1 and 3 cut
  // inside the first tie, 6 falls at its end, 9 cuts inside the second, and 100 and -1 take
  // everything.
  for (std::int64_t limit : {1, 3, 6, 9, 100, -1}) {
    SCOPED_TRACE(limit);
    std::vector<std::pair<std::int64_t, std::vector<float>>> expected;
    for (const Question& q : questionStore.questions(QuestionStatus::Open, "", limit)) {
      // A question without a usable vector is dropped only after the limit was applied, so a limit
      // of 6 can give fewer than six vectors.
      if (const auto it = vectors.find(q.id); it != vectors.end()) expected.emplace_back(q.id, it->second);
    }
    const QuestionStore::QuestionVectors got = questionStore.openQuestionVectors(limit);
    std::vector<std::pair<std::int64_t, std::vector<float>>> actual;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // vector(i) gives a view, so the values are copied into an owned vector, which can also be
      // compared with ==.
      const std::span<const float> v = got.vector(i);
      actual.emplace_back(got.ids[i], std::vector<float>(v.begin(), v.end()));
    }
    EXPECT_EQ(actual, expected);
    // Two empty lists would be equal and prove nothing, so each limit must have at least one
    // vector to compare.
    EXPECT_FALSE(expected.empty());
  }
  // Every open question with a blob (the short blob as an empty vector), none of the others.
  EXPECT_EQ(questionStore.openQuestionVectors(-1).size(), 9u);
  // Zero is a real limit and gives nothing, unlike -1, which stands for no limit.
  EXPECT_EQ(questionStore.openQuestionVectors(0).size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Forecasts

TEST_F(QuestionStoreTest, ForecastsNewestFirstAndLaterInsertedFirst) {
  const std::int64_t q = ask("Q");
  const std::int64_t f1 = forecastStore.insertForecast(q, "run", "xai", "grok", 0.2, 0.1, std::nullopt, "why", "{}");
  const std::int64_t f2 = forecastStore.insertForecast(q, "run", "ensemble", "", 0.3, std::nullopt, 0.8, "", "");
  const std::int64_t f3 =
      forecastStore.insertForecast(q, "run2", "market", "", 0.4, std::nullopt, std::nullopt, "", "");
  ASSERT_GT(f1, 0);
  EXPECT_EQ(f2, f1 + 1);  // each call gives its own row's id
  // The first two forecasts are given the same time and the third an earlier one although it was
  // inserted last. The list must be f2, f1, f3: time decides first, and the higher id only breaks
  // the tie.
  db.execute("UPDATE forecast SET created_at = 500");
  db.execute("UPDATE forecast SET created_at = 400 WHERE id = ?", {f3});
  const std::vector<Forecast> list = forecastStore.forecasts(q, 10);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, f2);
  // The whole row is compared, so swapping the neighbouring base rate and confidence would be
  // noticed: 0.1 belongs to the first, and the second is empty.
  EXPECT_EQ(list[1], (Forecast{f1, q, "run", "xai", "grok", 0.2, 0.1, std::nullopt, "why", "{}", 500}));
  EXPECT_EQ(list[2].id, f3);
  EXPECT_EQ(forecastStore.forecasts(q, 1).size(), 1u);
  // A forecast on a question that does not exist breaks the foreign key: thrown, nothing stored.
  EXPECT_THROW(forecastStore.insertForecast(999, "r", "s", "", 0.5, std::nullopt, std::nullopt, "", ""), SQLiteError);
  EXPECT_THROW(
      forecastStore.insertForecastAsGiven({.questionID = 999, .runID = "r", .source = "s", .probability = 0.5}),
      SQLiteError);
  // Neither of the two refused inserts may leave a row behind, so the three from the start remain.
  EXPECT_EQ(count("SELECT count(*) FROM forecast"), 3);
}

TEST_F(QuestionStoreTest, ResolvedForecastsTakeEachSourcesLastBeforeResolution) {
  // Each question: its status and resolution time; each forecast: source, probability, time.
  struct F {
    const char* source;
    double probability;
    double at;
  };
  struct Q {
    const char* status;
    std::optional<double> resolvedAt;
    std::vector<F> forecasts;
  };
  // In the first question, source a has forecasts at 100, 900 and 1100 with the resolution at
  // 1000, so 0.2 from 900 counts and the later 0.9 does not. Source b at exactly 1000 still
  // counts, while "late" at 1001 drops out altogether.
  const Q questions[] = {
      {"yes", 1000, {{"a", 0.1, 100}, {"a", 0.2, 900}, {"a", 0.9, 1100}, {"b", 0.6, 1000}, {"late", 0.5, 1001}}},
      {"no", 1000, {{"a", 0.3, 500}, {"a", 0.4, 200}}},            // inserted later, made earlier: the highest id wins
      {"yes", std::nullopt, {{"a", 0.7, 100}, {"a", 0.8, 5000}}},  // no resolution time: every forecast counts
      {"void", 1000, {{"a", 0.5, 100}}},
      {"open", std::nullopt, {{"a", 0.5, 100}}},
  };
  for (const Q& question : questions) {
    const std::int64_t q = ask("Q");
    // Status and time are set directly, since resolving through the store stamps the current time
    // and could not give a "yes" without a resolution time.
    db.execute("UPDATE question SET status = ?, resolved_at = ? WHERE id = ?",
               {question.status, question.resolvedAt, q});
    for (const F& f : question.forecasts) {
      const std::int64_t id =
          forecastStore.insertForecast(q, "r", f.source, "", f.probability, std::nullopt, std::nullopt, "", "");
      // insertForecast stamps the clock's time, so the wanted time is put in afterwards. The ids
      // keep the order of insertion, which the second question relies on.
      db.execute("UPDATE forecast SET created_at = ? WHERE id = ?", {f.at, id});
    }
  }
  std::vector<ResolvedForecast> got = forecastStore.resolvedForecasts();
  // The result is sorted by source and probability so that the comparison does not depend on the
  // order the reader happens to give.
  std::sort(got.begin(), got.end(), [](const ResolvedForecast& x, const ResolvedForecast& y) {
    return std::tie(x.source, x.probability) < std::tie(y.source, y.probability);
  });
  // The last field tells whether the question came out yes, so only the 0.4 of the "no" question
  // has false. The void and the open question give no entry.
  EXPECT_EQ(got,
            (std::vector<ResolvedForecast>{{"a", 0.2, true}, {"a", 0.4, false}, {"a", 0.8, true}, {"b", 0.6, true}}));
}

// ---------------------------------------------------------------------------------------------
// Cross impacts

TEST_F(QuestionStoreTest, CrossImpactUpsertsAreDirectedAndReplaceWhole) {
  const std::int64_t a = ask("A");
  const std::int64_t b = ask("B");
  const std::int64_t c = ask("C");
  // A question paired with itself is turned down with false and without an exception, and the next
  // line checks that no row was stored.
  EXPECT_FALSE(forecastStore.upsertCrossImpact({a, a, 0.9, 0.1, 0.5, "self", ""}));
  EXPECT_TRUE(forecastStore.crossImpacts(false).empty());

  EXPECT_TRUE(forecastStore.upsertCrossImpact({a, b, 0.9, 0.1, 0.5, "model-1", "first"}));
  forecastStore.upsertCrossImpact({b, a, 0.6, 0.4, 0.3, "model-1", "reverse"});
  // The second write for (a, b) replaces every value, the model and the note included, while (b,
  // a) is a pair of its own and keeps what it had.
  forecastStore.upsertCrossImpact({a, b, 0.7, 0.2, 0.8, "model-2", "second"});
  forecastStore.upsertCrossImpact({a, c, 0.5, 0.5, 0.5, "m", ""});
  // Reads the pairs afresh on each call, so it sees the current rows; the direction matters, and
  // (a, b) does not find (b, a).
  auto find = [&](std::int64_t x, std::int64_t y) -> std::optional<CrossImpact> {
    for (const CrossImpact& ci : forecastStore.crossImpacts(false)) {
      if (ci.a == x && ci.b == y) return ci;
    }
    return std::nullopt;
  };
  EXPECT_EQ(forecastStore.crossImpacts(false).size(), 3u);
  EXPECT_EQ(find(a, b), (CrossImpact{a, b, 0.7, 0.2, 0.8, "model-2", "second"}));
  EXPECT_EQ(find(b, a), (CrossImpact{b, a, 0.6, 0.4, 0.3, "model-1", "reverse"}));

  EXPECT_TRUE(questionStore.resolveQuestion(c, QuestionStatus::Yes));
  EXPECT_EQ(forecastStore.crossImpacts(true).size(), 2u);  // (a, c) has a closed question
}

TEST_F(QuestionStoreTest, DeletingAQuestionTakesItsForecastsAndPairsAlong) {
  const std::int64_t a = ask("A");
  const std::int64_t b = ask("B");
  const std::int64_t c = ask("C");
  // The deleted question stands once as the first and once as the second of a pair, so the removal
  // must work from both sides; the third pair does not involve it.
  forecastStore.upsertCrossImpact({a, b, 0.9, 0.1, 0.5, "", ""});
  forecastStore.upsertCrossImpact({c, a, 0.9, 0.1, 0.5, "", ""});
  forecastStore.upsertCrossImpact({b, c, 0.9, 0.1, 0.5, "", ""});
  forecastStore.insertForecast(a, "r", "s", "", 0.5, std::nullopt, std::nullopt, "", "");
  forecastStore.insertForecast(b, "r", "s", "", 0.5, std::nullopt, std::nullopt, "", "");
  // This run has no forecasts, just one trace entry, the row that is counted after the delete.
  forecastStore.storeForecastRun({a, "run", {}, {{"rule", 7}}, 0.5, 0});

  questionStore.deleteQuestion(a);
  EXPECT_EQ(questionStore.question(a), std::nullopt);
  ASSERT_EQ(forecastStore.crossImpacts(false).size(), 1u);  // the pair of b and c is left
  EXPECT_EQ(forecastStore.crossImpacts(false)[0].a, b);
  // The forecast left is the one made on b.
  EXPECT_EQ(count("SELECT count(*) FROM forecast"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM trace"), 1);  // no foreign key: the trace row stays
  EXPECT_NO_THROW(questionStore.deleteQuestion(a));   // no question: nothing happens

  // A refused delete is thrown, and the question keeps its rows.
  db.executeScript(
      "CREATE TRIGGER keep_questions BEFORE DELETE ON question BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(questionStore.deleteQuestion(b), SQLiteError);
  EXPECT_TRUE(questionStore.question(b).has_value());
  // The forecast of b must survive as well: had it been removed before the refused delete, the
  // question would stand without it.
  EXPECT_EQ(count("SELECT count(*) FROM forecast"), 1);
}

// ---------------------------------------------------------------------------------------------
// A late relay answer's unit: reads and writes that run inside the caller's transaction

TEST_F(QuestionStoreTest, ALateAnswersUnitReadsTheNewestEnsembleAndItsMembersAndThrows) {
  const std::int64_t q = ask("Q");
  const std::int64_t other = ask("Other");
  EXPECT_EQ(questionStore.storedProbability(q), std::nullopt);          // NULL
  EXPECT_EQ(questionStore.storedProbability(other + 1), std::nullopt);  // no question
  EXPECT_EQ(forecastStore.newestEnsemble(q), std::nullopt);

  // The caller gives the time of each row, so the order of the forecasts is set by the test and
  // not by the clock.
  const auto add = [&](std::int64_t question, const char* run, const char* source, double p, TimePoint at) {
    forecastStore.insertForecastAsGiven(
        {.questionID = question, .runID = run, .source = source, .probability = p, .createdAt = at});
  };
  add(q, "old", "ensemble", 0.2, 100);
  add(q, "tied", "ensemble", 0.3, 200);
  add(q, "new", "ensemble", 0.4, 200);  // the same time, inserted later: the newer
  add(q, "fast", "fast", 0.9, 300);     // rows of other sources after it do not hide it
  add(other, "other", "ensemble", 0.8, 400);
  // Six sources are added to the same run, but market, research, fast and simulation do not count
  // as members, and neither does the run's own ensemble row.
  for (const char* source : {"grok", "claude", "market", "research", "fast", "simulation"})
    add(q, "new", source, 0.5, 200);
  // The same run id on another question must not raise the count, so both the run and the question
  // have to match.
  add(other, "new", "grok", 0.5, 200);
  const std::optional<ForecastStore::RunProbability> ensemble = forecastStore.newestEnsemble(q);
  ASSERT_TRUE(ensemble.has_value());
  EXPECT_EQ(ensemble->runID, "new");
  EXPECT_EQ(ensemble->probability, 0.4);
  EXPECT_EQ(forecastStore.memberCount("new", q), 2);  // grok and claude

  // Texts and time as given: nothing cut to its cap, no clock read.
  Forecast given{.questionID = q,
                 .runID = "given",
                 .source = "sentrel",
                 .model = std::string(600, 'm'),
                 .probability = 0.6,
                 .baseRate = 0.3,
                 .confidence = 0.8,
                 .rationale = std::string(40'000, 'r'),
                 .detail = "{}",
                 .createdAt = 250};
  // The row is read back by question, run and source, and the long model and rationale must return
  // at full length, with the time 250 as given.
  forecastStore.insertForecastAsGiven(given);
  const std::optional<Forecast> stored = forecastStore.runForecast(q, "given", "sentrel");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->model, given.model);
  EXPECT_EQ(stored->rationale, given.rationale);
  EXPECT_EQ(stored->createdAt, 250);
  EXPECT_EQ(stored->baseRate, 0.3);
  EXPECT_EQ(stored->confidence, 0.8);
  EXPECT_EQ(stored->detail, "{}");
  // The time is a parameter here, so the stamp must be exactly 260, whatever the clock says.
  questionStore.setQuestionProbabilityAt(q, 0.45, 260);
  EXPECT_EQ(questionStore.storedProbability(q), 0.45);
  EXPECT_EQ(questionStore.question(q)->probUpdated, 260);

  // These reads use nullopt for "no such row", so a failed statement must throw instead: inside a
  // transaction the caller could otherwise take a broken read for a missing ensemble and carry on
  // writing.
  db.executeScript("DROP TABLE cross_impact; DROP TABLE forecast; DROP TABLE question;");
  EXPECT_THROW(forecastStore.insertForecastAsGiven(given), SQLiteError);
  EXPECT_THROW(forecastStore.newestEnsemble(q), SQLiteError);
  EXPECT_THROW(forecastStore.memberCount("new", q), SQLiteError);
  EXPECT_THROW(questionStore.storedProbability(q), SQLiteError);
  EXPECT_THROW(questionStore.setQuestionProbabilityAt(q, 0.5, 270), SQLiteError);
}

// ---------------------------------------------------------------------------------------------
// Time

TEST_F(QuestionStoreTest, EveryStampIsTheGivenClocksTime) {
  // These two stores work on the fixture's database but with a clock that moves only when told to,
  // so stamps can be compared exactly. The fixture's own stores still use the system clock and are
  // not used here.
  test::FakeClock clock(1'234'567'890.0);
  QuestionStore questions(db, clock);
  ForecastStore forecasts(db, clock);
  const std::int64_t a = questions.upsertQuestion({"A", "", std::nullopt, "", "user", "", "", std::nullopt}).id;
  const std::int64_t b = questions.upsertQuestion({"B", "", std::nullopt, "", "user", "", "", std::nullopt}).id;
  EXPECT_EQ(questions.question(a)->createdAt, 1'234'567'890.0);

  struct Case {
    const char* name;
    std::function<void()> write;
    const char* stamp;  // the statement that reads the stamp back
  };
  // The lambdas refer to the local stores and ids and are run later, in this order. The statements
  // that read the stamps back name the ids 1 and 2 outright.
  const Case cases[] = {
      {"probability", [&] { questions.setQuestionProbability(a, 0.3); },
       "SELECT prob_updated FROM question WHERE id = 1"},
      {"resolution", [&] { EXPECT_TRUE(questions.resolveQuestion(a, QuestionStatus::Yes)); },
       "SELECT resolved_at FROM question WHERE id = 1"},
      {"cross impact",
       [&] {
         forecasts.upsertCrossImpact({a, b, 0.6, 0.4, 0.5, "", ""});
       },
       "SELECT updated_at FROM cross_impact"},
      {"forecast", [&] { forecasts.insertForecast(b, "r1", "s", "", 0.5, std::nullopt, std::nullopt, "", ""); },
       "SELECT created_at FROM forecast WHERE run_id = 'r1'"},
      {"panel run",
       [&] {
         // The forecast is left at its defaults, yet its row is looked up by 'r2', so the run's
         // own id has to be the one stored with it.
         forecasts.storeForecastRun({b, "r2", {Forecast{}}, {}, 0.7, 0});
       },
       "SELECT min(created_at) FROM forecast WHERE run_id = 'r2'"},
      {"panel run's probability",
       [&] {
         // A run without any forecasts must still stamp the question's probability.
         forecasts.storeForecastRun({b, "r3", {}, {}, 0.7, 0});
       },
       "SELECT prob_updated FROM question WHERE id = 2"},
  };
  // The statements above only look at the right rows if the first two questions got the ids 1 and
  // 2, so the test stops here if they did not.
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  for (const Case& c : cases) {
    // The clock moves on before each write, so a stamp left by an earlier case cannot pass for the
    // new one. The probability is stamped 1,234,567,950 and the resolution 60 seconds later.
    clock.advance(60);
    c.write();
    EXPECT_EQ(db.scalarDouble(c.stamp), clock.now()) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Database errors

TEST_F(QuestionStoreTest, DatabaseErrorsGiveEmptyResults) {
  const std::int64_t q = ask("Q");
  // With the tables gone, each statement of the stores fails. The readers below must turn that
  // into their empty result, which looks to the caller just like having no data.
  db.executeScript("DROP TABLE cross_impact; DROP TABLE forecast; DROP TABLE question;");
  EXPECT_NO_THROW({
    EXPECT_EQ(questionStore.question(q), std::nullopt);
    EXPECT_TRUE(questionStore.questions(std::vector<std::int64_t>{q}).empty());
    EXPECT_TRUE(questionStore.questions(std::nullopt, "", 10).empty());
    EXPECT_EQ(questionStore.questionProfile(q), std::nullopt);
    EXPECT_TRUE(questionStore.questionEmbeddings(false).empty());
    EXPECT_EQ(questionStore.openQuestionVectors(10).size(), 0u);
    EXPECT_TRUE(questionStore.openQuestionViews().empty());
    EXPECT_FALSE(questionStore.questionView(q).has_value());
    EXPECT_TRUE(forecastStore.forecasts(q, 10).empty());
    EXPECT_TRUE(forecastStore.resolvedForecasts().empty());
    EXPECT_TRUE(forecastStore.crossImpacts(true).empty());
  });
  // Writers hand the error to their caller.
  EXPECT_THROW(forecastStore.upsertCrossImpact({1, 2, 0.5, 0.5, 0.5, "", ""}), SQLiteError);
  // The returned flag is not the point here: an error must arrive as an exception and not as a
  // plain false.
  EXPECT_THROW((void)questionStore.resolveQuestion(q, QuestionStatus::Yes), SQLiteError);
  EXPECT_THROW(questionStore.setQuestionProbability(q, 0.5), SQLiteError);
}

}  // namespace
}  // namespace drovi

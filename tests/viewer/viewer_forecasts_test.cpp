// The board of open questions and the activity strip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/database/dashboard_store.h"
#include "drovi/database/forecast_store.h"
#include "drovi/viewer/viewer_documents.h"
#include "support/test_sql.h"
#include "viewer/viewer_fixture.h"

namespace drovi {
namespace {

// Tests the board of open questions and the strip of activity per hour and sphere. The helpers
// write question and forecast rows straight into the database, and `board` or `onlyQuestion` then
// builds the document afresh, so a test can change a row and read again. Forecasts of source
// "ensemble" supply the history and the base of "move", while certain other sources appear as
// members. One test leaves the documents aside and compares the store's combined read with
// separate reads per question.
class ViewerBoard : public test::ViewerFixture {
 protected:
  // Filled by position, so `{0.5}` sets `prob` alone and the others go into the row as NULL.
  // `deadline` is a time in seconds, not a probability.
  struct Probabilities {
    std::optional<double> prob, fast, sim, market, deadline;
  };
  std::int64_t addQuestion(const std::string& text, double attention = 0, Probabilities p = {},
                           const std::string& status = "open", const std::string& note = "") {
    // The creation time lies 100 days back, before the oldest forecast that these tests add, which
    // is 20 days old.
    return db().insert(
        "INSERT INTO question(text, status, prob, fast_prob, sim_prob, market_prob, deadline, attention, fast_note, "
        "created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {text, status, p.prob, p.fast, p.sim, p.market, p.deadline, attention, note, kNow - 100 * kDay});
  }
  void addForecast(std::int64_t question, const std::string& source, double probability, double created) {
    db().execute("INSERT INTO forecast(question_id, run_id, source, probability, created_at) VALUES(?, 'run', ?, ?, ?)",
                 {question, source, probability, created});
  }
  JSONValue board() { return viewerForecasts(engine())["questions"]; }
  // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and do
  // not compile in a function that returns one. A wrong count is therefore reported, and the
  // function still goes on to the first element.
  JSONValue onlyQuestion() {
    const JSONValue questions = board();
    EXPECT_EQ(questions.arrayValue().size(), 1u);
    return questions[0];
  }
};

TEST_F(ViewerBoard, NoOpenQuestion) {
  // The status "yes" keeps the question off the board in spite of its attention and its fresh
  // forecast.
  addForecast(addQuestion("settled", 1, {}, "yes"), "ensemble", 0.9, kNow);
  EXPECT_EQ(viewerForecasts(engine()), JSONValue::object({{"questions", JSONValue::Array{}}}));
}

TEST_F(ViewerBoard, QuestionWithoutForecastsOrNumbers) {
  const std::int64_t id = addQuestion("bare");
  // A NULL column gives no key at all: "p", "fast", "sim", "market" and "deadline" are absent, as
  // are "move" and "updated" without forecasts. The note, the attention and both arrays are there
  // even when empty or zero.
  EXPECT_EQ(onlyQuestion(), JSONValue::object({{"id", id},
                                               {"t", "bare"},
                                               {"note", ""},
                                               {"attention", 0},
                                               {"history", JSONValue::Array{}},
                                               {"members", JSONValue::Array{}}}));
}

TEST_F(ViewerBoard, FullQuestionObject) {
  // Each field has its own rounding: attention to one decimal (2.36 to 2.4), probabilities to
  // three (0.5556 to 0.556) and the deadline to whole seconds (`kNow + 10.5` to `kNow + 11`).
  const std::int64_t id = addQuestion("full", 2.36, {0.61234, 0.5556, 0.4444, 0.3, kNow + 10.5}, "open", "triaged");
  // The move is 0.61234 - 0.5 = 0.11234, shown as 0.112. The row ten days old would give 0.162 and
  // the one a day old 0.012, so the value tells which base was taken.
  addForecast(id, "ensemble", 0.5, kNow - 8 * kDay);  // the base: the newest at least a week old
  // Inserted after a newer one, so the history comes out right only when sorted by creation time
  // and not by row id.
  addForecast(id, "ensemble", 0.45, kNow - 10 * kDay);
  addForecast(id, "ensemble", 0.6, kNow - 1 * kDay);
  addForecast(id, "grok", 0.7004, kNow - 2 * kDay);
  addForecast(id, "sentrel", 0.2, kNow - 3 * kDay);
  EXPECT_EQ(onlyQuestion(),
            JSONValue::object({{"id", id},
                               {"t", "full"},
                               {"note", "triaged"},
                               {"attention", 2.4},
                               {"p", 0.612},
                               {"fast", 0.556},
                               {"sim", 0.444},
                               {"market", 0.3},
                               {"deadline", kNow + 11},
                               {"move", 0.112},
                               {"updated", kNow - kDay},
                               {"history", JSONValue::array({JSONValue::object({{"c", kNow - 10 * kDay}, {"p", 0.45}}),
                                                             JSONValue::object({{"c", kNow - 8 * kDay}, {"p", 0.5}}),
                                                             JSONValue::object({{"c", kNow - kDay}, {"p", 0.6}})})},
                               {"members", JSONValue::array({JSONValue::object({{"p", 0.7}, {"s", "grok"}}),
                                                             JSONValue::object({{"p", 0.2}, {"s", "sentrel"}})})}}));
}

TEST_F(ViewerBoard, MoveFromTheOldestPooledWhenNoneIsAWeekOld) {
  // Neither forecast is seven days old, so the older one is the base: 0.5 - 0.3 = 0.2, where the
  // newer would give 0.1.
  const std::int64_t id = addQuestion("young", 0, {0.5});
  addForecast(id, "ensemble", 0.3, kNow - 3 * kDay);
  addForecast(id, "ensemble", 0.4, kNow - 1 * kDay);
  EXPECT_EQ(onlyQuestion()["move"], JSONValue(0.2));
  // Without a probability there is no move, though the pooled forecasts are there.
  db().execute("UPDATE question SET prob = NULL");
  EXPECT_TRUE(onlyQuestion()["move"].isNull());
  // The time comes from the forecast rows, so it outlasts the question's own probability.
  EXPECT_EQ(onlyQuestion()["updated"], JSONValue(kNow - kDay));
}

TEST_F(ViewerBoard, MembersListedOnceWithTheirNewestRecentForecast) {
  const std::int64_t id = addQuestion("members");
  // The limit of 14 days is applied to a source's newest forecast; here that is 15 days old, so
  // the source gives no member.
  addForecast(id, "claude", 0.3, kNow - 15 * kDay);  // newest of its source, too old
  addForecast(id, "claude", 0.35, kNow - 20 * kDay);
  addForecast(id, "grok", 0.6, kNow - 2 * kDay);
  addForecast(id, "grok", 0.5, kNow - 1 * kDay);  // the newer of two recent ones
  // One second inside the 14 days, so still listed.
  addForecast(id, "openai", 0.1, kNow - 14 * kDay + 1);
  // As recent as the member added below, so it can only be the source name that keeps these out.
  for (const char* notMember : {"ensemble", "market", "research", "fast", "retired-provider"}) {
    addForecast(id, notMember, 0.9, kNow - 100);
  }
  addForecast(id, "sentrel", 0.25, kNow - 100);
  EXPECT_EQ(onlyQuestion()["members"], JSONValue::array({JSONValue::object({{"p", 0.5}, {"s", "grok"}}),
                                                         JSONValue::object({{"p", 0.1}, {"s", "openai"}}),
                                                         JSONValue::object({{"p", 0.25}, {"s", "sentrel"}})}));
}

TEST_F(ViewerBoard, HistoryHoldsTheNewest40OldestFirst) {
  const std::int64_t id = addQuestion("long");
  db().transaction([&] {
    // Each row is an hour newer than the one before and holds its index in hundredths. The newest
    // 40 of the indexes 0 to 54 are 15 to 54, hence 0.15 at the front and 0.54 at the end.
    for (int i = 0; i < 55; ++i) addForecast(id, "ensemble", i / 100.0, kNow - (55 - i) * 3600.0);
  });
  const JSONValue history = onlyQuestion()["history"];
  ASSERT_EQ(history.arrayValue().size(), 40u);
  EXPECT_EQ(history[0]["p"], JSONValue(0.15));
  EXPECT_EQ(history[39]["p"], JSONValue(0.54));
}

TEST_F(ViewerBoard, HighestAttentionFirstThenLowestID) {
  const std::int64_t low = addQuestion("low", 0.5);
  const std::int64_t tieFirst = addQuestion("tie first", 3);
  const std::int64_t tieSecond = addQuestion("tie second", 3);
  // An attention of 9 would put it at the head of the board if its status let it in.
  addQuestion("void", 9, {}, "void");
  EXPECT_EQ(test::numbersOf(board(), "id"), (std::vector<double>{double(tieFirst), double(tieSecond), double(low)}));
}

// The one statement gives each open question what its own forecasts read gives.
TEST_F(ViewerBoard, OneStatementReadsWhatThePerQuestionReadsGive) {
  std::vector<std::int64_t> open;
  db().transaction([&] {
    for (int q = 0; q < 4; ++q) {
      const std::int64_t id = addQuestion("q" + std::to_string(q));
      open.push_back(id);
      // 0, 1, 300 and 340 forecasts; many share a creation time, so the row id decides.
      const int count = q == 0 ? 0 : q == 1 ? 1 : q == 2 ? 300 : 340;
      for (int i = 0; i < count; ++i) {
        // `i % 7` and `i % 2` together give 14 different times, so in the two long series more
        // than twenty rows share each one. Rows of equal time have different probabilities,
        // because those repeat only every 97 rows, so a wrong choice among them shows up in the
        // comparison.
        addForecast(id, i % 3 == 0 ? "ensemble" : "grok", (i % 97) / 100.0, kNow - (i % 7) * 60.0 - (i % 2));
      }
    }
    const std::int64_t closed = addQuestion("closed", 0, {}, "no");
    addForecast(closed, "ensemble", 0.1, kNow);
  });
  // The limit holds for each question, not for the whole result: the fourth has 340 forecasts and
  // loses 40, while the third keeps its 300.
  const auto together = DashboardStore(db()).openQuestionForecasts(300);
  EXPECT_EQ(together.size(), 3u);  // the open questions that have forecasts
  for (const std::int64_t id : open) {
    std::vector<DashboardStore::ForecastPoint> alone;
    for (const Forecast& f : ForecastStore(store().db(), systemClock()).forecasts(id, 300))
      alone.push_back({f.source, f.probability, f.createdAt});
    // A question without forecasts has no entry in the map, which is taken here as the empty list
    // that the separate read gives.
    const auto found = together.find(id);
    EXPECT_EQ(found == together.end() ? std::vector<DashboardStore::ForecastPoint>{} : found->second, alone) << id;
  }
}

TEST_F(ViewerBoard, ActivityByHourAndSphere) {
  const double start = kNow - 12 * 3600.0;
  // The window excludes its own start, so an event exactly 12 hours old is not counted. Its 5
  // would stand out in the first hour.
  addEvent("at the start", start, "energy", 5.0);  // not after the start
  addEvent("first hour", start + 10, "energy", 0.5, 0.111);
  // The last second of the first hour. Both events land in the first value: 0.111 + 0.222 = 0.333,
  // shown as 0.33.
  addEvent("first hour too", start + 3599, "energy", 0.5, 0.222);
  addEvent("last hour", kNow - 1, "energy", 0.5, 1.005);
  // None of the spheres has this id, so the 3 must appear nowhere.
  addEvent("no sphere", kNow - 100, "nowhere", 3.0);
  // Two hours ahead of the clock would be index 14 of 12 values; the event is dropped and not
  // moved into the last hour.
  addEvent("beyond the last hour", kNow + 7200, "energy", 4.0);
  addNode("event", "historical", "historical", 9, std::nullopt, kNow - 100, "energy");
  const JSONValue document = viewerActivity(engine().store(), engine().clock(), 12);
  EXPECT_EQ(document["hours"], JSONValue(12));
  EXPECT_EQ(document["start"], JSONValue(start));
  const JSONValue::Array& spheres = document["spheres"].arrayValue();
  // The number of spheres, which only happens to equal the 12 hours asked for.
  ASSERT_EQ(spheres.size(), 12u);
  JSONValue::Array expected(12, JSONValue(0));
  expected[0] = JSONValue(0.33);
  expected[11] = JSONValue(1.0);  // 1.005 to 2 decimals is 1 in binary (1.00499...)
  // A sphere without events in the window still has one zero for each hour, not an empty array.
  for (const JSONValue& sphere : spheres) {
    SCOPED_TRACE(*sphere["id"].stringValue());
    EXPECT_EQ(sphere["v"], *sphere["id"].stringValue() == "energy" ? JSONValue(expected)
                                                                   : JSONValue(JSONValue::Array(12, JSONValue(0))));
  }
  EXPECT_EQ(spheres[6]["title"], JSONValue("Energy and commodities"));
  // No hours, no values; a negative count counts as none.
  EXPECT_EQ(viewerActivity(engine().store(), engine().clock(), 0)["spheres"][0]["v"], JSONValue(JSONValue::Array{}));
  EXPECT_EQ(viewerActivity(engine().store(), engine().clock(), -5)["hours"], JSONValue(0));
}

}  // namespace
}  // namespace drovi

// `celvar` (and `fast`) end to end: four open questions on a temporary database, a local
// triage model on loopback, the printed report, the stored columns, "fast" rows and triage
// readings, and a second run with nothing new.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/node_store.h"
#include "drovi/database/store.h"
#include "drovi/estimation/fast.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;
using Lines = std::vector<std::string>;

// The tests seed questions and forecasts straight into the database, run the built program on it,
// and compare its exit status, report and log lines with the rows it leaves behind. The fixture
// sets up the model replies before a run, and `celvar` points the program at that stub, which
// records each request so that calls to the model can be counted. Seeding has to finish before the
// program runs, because the expected numbers are derived from the seeded ages, prices and
// probabilities. Besides the full pass, the tests cover a write that the database rejects and a
// database with no open question.
constexpr double kCelvarCliDay = 86'400;

class CelvarCommand : public test::CliSandbox {
 protected:
  CelvarCommand() {
    ollama_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
    const std::string answer = R"({"items":[{"item":1,"relevant":true,"direction":0.8,"strength":0.9},)"
                               R"({"item":2,"relevant":false,"direction":0,"strength":0.2}]})";
    // One reply judges two items. Its numbers come back in the stored readings checked below,
    // "1,0.8,0.9" and "0,0.0,0.2", so the two places must change together.
    ollama_.on("POST", "/api/chat", {test::ollamaChatReply(answer, 300, 60)});
  }

  CliResult celvar(const std::string& word = "celvar") const {
    // The address given here replaces the refused loopback address that the sandbox sets under the
    // same name.
    return runOnDb({word}, {{"DROVI_OLLAMA_URL", ollama_.baseURL()}});
  }

  static void forecastRow(Store& store, std::int64_t id, const std::string& run, const std::string& source, double p,
                          TimePoint at, const std::string& detail = "") {
    store.db().execute(
        "INSERT INTO forecast(question_id, run_id, source, model, probability, detail, created_at) "
        "VALUES(?,?,?,'',?,?,?)",
        {id, run, source, p, detail, at});
    // A seeded panel result must also appear in the question's own columns, with `fast_prob`
    // starting at the same value. A "market" row is history only and leaves the question
    // untouched.
    if (source == "ensemble") {
      store.db().execute("UPDATE question SET prob = ?, prob_updated = ?, fast_prob = ? WHERE id = ?", {p, at, p, id});
    }
  }

  static std::string line(const Lines& lines, const std::string& prefix) {
    for (const std::string& l : lines) {
      // `rfind` with position 0 can match only at the start of the line, so this is a prefix test.
      if (l.rfind(prefix, 0) == 0) return l;
    }
    // A miss returns readable text instead of failing here, so the caller's comparison shows which
    // prefix was absent.
    return "(no line " + prefix + ")";
  }
  // The line after the one that begins with `prefix`.
  static std::string lineAfter(const Lines& lines, const std::string& prefix) {
    // Stopping one short keeps `i + 1` valid. A match on the last line counts as a miss, and an
    // empty list is never indexed.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return lines[i + 1];
    }
    return "(no line after " + prefix + ")";
  }

  StubHttpServer ollama_;
};

TEST_F(CelvarCommand, UpdatesFourQuestionsAndFlagsThoseThatNeedThePanel) {
  const TimePoint now = systemClock().now();
  // Must come before the questions are added: the report's count of 4 and the log's count both
  // cover every open question.
  withoutStarterQuestions();
  const std::int64_t fresh = addQuestion("Will the mining strike spread nationwide?", 0.35);
  const std::int64_t stale = addQuestion("Who chairs the fisheries commission?");
  const std::int64_t timed = addQuestion("Will the ceasefire accord be signed by December?", 0.5);
  const std::int64_t pressed = addQuestion("Will the dam flooding displace villagers?");
  const std::string timeline = R"({"timeline":[{"days":30,"probability":0.2},{"days":90,"probability":0.45}]})";
  {
    Store store(dbPath());
    // 80 days ahead, with the last deliberation 20 days back, gives the span of 100 days used in
    // the expected value below.
    store.db().execute("UPDATE question SET deadline = ? WHERE id = ?", {now + 80 * kCelvarCliDay, timed});
    forecastRow(store, stale, "run-s", "ensemble", 0.62, now - 30 * kCelvarCliDay);
    // The market stood at 0.4 when this run deliberated, while the question now carries 0.5. That
    // difference is the move the fast estimate has to follow.
    forecastRow(store, timed, "run-t", "market", 0.4, now - 20 * kCelvarCliDay);
    forecastRow(store, timed, "run-t", "ensemble", 0.5, now - 20 * kCelvarCliDay, timeline);
    forecastRow(store, pressed, "run-p", "ensemble", 0.3, now - 2 * kCelvarCliDay);
    // New events: one in the very words of the last question, one close to it; the graph
    // gives them vectors when the program starts.
    NodeStore(store.db(), systemClock())
        .upsert(NodeKind::Event, "current", "Will the dam flooding displace villagers?", "", "disaster", std::nullopt,
                std::nullopt, std::nullopt, 0.8);
    NodeStore(store.db(), systemClock())
        .upsert(NodeKind::Event, "current", "Dam flooding displace villagers downstream", "", "disaster", std::nullopt,
                std::nullopt, std::nullopt, 0.8);
    // Reported actions, so that the weights the program works out for them at start carry
    // their pull past the triage threshold.
    store.db().execute("UPDATE node SET nature = 'action' WHERE domain = 'disaster'");
  }

  const CliResult first = celvar();
  ASSERT_EQ(first.exitStatus, 0) << first.err << first.out;
  const Lines report = reportLines(first.out);
  ASSERT_FALSE(report.empty());
  // The elapsed time varies between runs, so only the text on either side of it is compared.
  EXPECT_EQ(report[0].rfind("  4 questions in ", 0), 0u) << report[0];
  EXPECT_EQ(report[0].substr(report[0].size() - 2), " s");

  // Never deliberated: the market price.
  EXPECT_EQ(
      line(report, "  #" + std::to_string(fresh)),
      "  #" + std::to_string(fresh) + " panel   \xe2\x80\x94   fast  35%  Will the mining strike spread nationwide?");
  EXPECT_EQ(lineAfter(report, "  #" + std::to_string(fresh)), "        needs the panel: never deliberated");
  // Thirty quiet days without a deadline: the panel's probability stands.
  EXPECT_EQ(line(report, "  #" + std::to_string(stale)),
            "  #" + std::to_string(stale) + " panel  62%  fast  62%  Who chairs the fisheries commission?");
  EXPECT_EQ(lineAfter(report, "  #" + std::to_string(stale)), "        needs the panel: last deliberated 30 days ago");
  // Decay along the timeline over 20 of 100 days, then the market's move from 0.4 to 0.5.
  const double expectedTimed = Fast::followingMarket(
      Fast::afterQuietTime(0.5, 20, 100, {{30, 0.2}, {90, 0.45}}, Fast::Clock::arrival), 0.4, 0.5, 0.7);
  const std::optional<Question> timedNow = question(timed);
  ASSERT_TRUE(timedNow->fastProb);
  // The program reads its own clock slightly later than `now`, so the quiet time is a little over
  // 20 days and the result can't match exactly.
  EXPECT_NEAR(*timedNow->fastProb, expectedTimed, 1e-4);
  // The pressed question: triage asked once, the reading of the lead moves it up.
  const std::optional<Question> pressedNow = question(pressed);
  ASSERT_TRUE(pressedNow->fastProb);
  // Only the direction is checked, since the size of the move depends on weights the program works
  // out at start.
  EXPECT_GT(*pressedNow->fastProb, 0.3);
  EXPECT_NE(pressedNow->fastNote.find("new evidence since then (pressure "), std::string::npos) << pressedNow->fastNote;
  EXPECT_NE(pressedNow->fastNote.find(", pointing to YES"), std::string::npos) << pressedNow->fastNote;
  EXPECT_EQ(lineAfter(report, "  #" + std::to_string(pressed)), "        needs the panel: " + pressedNow->fastNote);
  // Both events went out in a single request, and the other three questions caused none.
  EXPECT_EQ(ollama_.requestsTo("POST", "/api/chat").size(), 1u);
  // The three are the fresh, the stale and the pressed question; the timed one is updated without
  // a flag.
  EXPECT_EQ(line(logLines(first.out), "Celvar: "), "Celvar: 4 questions updated, 3 flagged for deliberation");

  Store store(dbPath());
  const auto attention = [&](std::int64_t id) {
    return store.db().scalarDouble("SELECT attention FROM question WHERE id = ?", {id});
  };
  EXPECT_DOUBLE_EQ(attention(fresh), 1.0);
  // A question can be flagged with zero attention: this one is flagged for its age alone, with no
  // new evidence.
  EXPECT_DOUBLE_EQ(attention(stale), 0.0);
  EXPECT_GT(attention(pressed), 0.6);
  const auto fastRows = [&](std::int64_t id) {
    return store.db().query("SELECT model, probability, run_id FROM forecast WHERE question_id = ? AND source = 'fast'",
                            {id});
  };
  // The fresh question shows its market price in the report, yet no "fast" forecast is stored for
  // it.
  EXPECT_TRUE(fastRows(fresh).empty());
  ASSERT_EQ(fastRows(stale).size(), 1u);
  EXPECT_EQ(fastRows(stale)[0].text("model"), "no model");
  EXPECT_EQ(fastRows(stale)[0].text("run_id").rfind("fast-", 0), 0u);
  ASSERT_EQ(fastRows(timed).size(), 1u);
  ASSERT_EQ(fastRows(pressed).size(), 1u);
  EXPECT_EQ(fastRows(pressed)[0].text("model"), "local triage");
  // The values sort as text, so the relevant reading, which begins with "1", comes first whatever
  // its key.
  const Rows keys = store.db().query("SELECT key, value FROM kv WHERE key LIKE 'triage.%' ORDER BY value DESC");
  ASSERT_EQ(keys.size(), 2u);
  // The closing dot keeps one id from matching a longer one that starts with the same digits.
  EXPECT_EQ(keys[0].text("key").rfind("triage." + std::to_string(pressed) + ".", 0), 0u);
  EXPECT_EQ(keys[0].text("value"), "1,0.8,0.9");
  EXPECT_EQ(keys[1].text("value"), "0,0.0,0.2");

  // Nothing new: the second word runs the same pass, writes no row and asks nothing.
  const std::int64_t rowsBefore = store.db().scalarInt("SELECT count(*) FROM forecast");
  const CliResult second = celvar("fast");
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(reportLines(second.out)[0].rfind("  4 questions in ", 0), 0u);
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM forecast"), rowsBefore);
  // The stub counts across both runs, so a total still at 1 means the second run sent nothing.
  EXPECT_EQ(ollama_.requestsTo("POST", "/api/chat").size(), 1u);
}

TEST_F(CelvarCommand, AWriteTheDatabaseRefusesEndsThePassWithNothingClaimed) {
  useFirstRunDb();
  // A complete pass comes first, so the refused one starts from a database where the command is
  // known to succeed.
  const CliResult once = celvar();
  ASSERT_EQ(once.exitStatus, 0) << once.err;
  // Each query opens its own `Store`, so it reads what is on file after the program has ended.
  const auto stored = [&](const std::string& sql) { return Store(dbPath()).db().scalarInt(sql); };
  {
    Store store(dbPath());
    // The columns are cleared before the trigger exists, because this same update would otherwise
    // be aborted by it. Clearing them also makes anything the refused pass leaves behind visible.
    store.db().executeScript(
        "UPDATE question SET fast_note = '', fast_updated = NULL, attention = 0;"
        "CREATE TRIGGER refuse_note BEFORE UPDATE OF fast_note ON question BEGIN SELECT RAISE(ABORT, 'injected'); "
        "END;");
  }
  const std::int64_t fastRows = stored("SELECT count(*) FROM forecast WHERE source = 'fast'");
  // Without an open question there would be no note to write, and the trigger would never fire.
  ASSERT_GT(stored("SELECT count(*) FROM question WHERE status = 'open'"), 0);

  const CliResult refused = celvar();
  EXPECT_EQ(refused.exitStatus, 1) << refused.out;
  // 19 is SQLite's constraint error, which `RAISE(ABORT)` produces with the given message.
  EXPECT_EQ(refused.err, "Failed: SQLite error 19: injected\n");
  EXPECT_EQ(line(logLines(refused.out), "Celvar: "), "Celvar: nothing was stored (SQLite error 19: injected)");
  EXPECT_TRUE(reportLines(refused.out).empty()) << refused.out;
  EXPECT_EQ(stored("SELECT count(*) FROM question WHERE fast_note != '' OR fast_updated IS NOT NULL"), 0);
  // Compared with the earlier count, not with zero, because the first pass may have stored rows of
  // its own.
  EXPECT_EQ(stored("SELECT count(*) FROM forecast WHERE source = 'fast'"), fastRows);
}

TEST_F(CelvarCommand, NoOpenQuestionPrintsOnlyTheCount) {
  withoutStarterQuestions();
  const CliResult result = celvar("fast");
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const Lines report = reportLines(result.out);
  // Exactly one line: an empty pass still succeeds and prints its count, with no question or
  // reason lines after it.
  ASSERT_EQ(report.size(), 1u) << result.out;
  EXPECT_EQ(report[0].rfind("  0 questions in ", 0), 0u);
}

}  // namespace
}  // namespace drovi

// End-to-end database and question commands of drovi-cli: stats, questions and resolve,
// checked by their report lines, exit status and the rows they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "cli_fixture.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/stats_store.h"
#include "drovi/database/store.h"
#include "drovi/database/usage_store.h"
#include "drovi/platform/text.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/question.h"
#include "support/test_sql.h"

namespace {

using drovi::EngineSettings;
using drovi::Question;
using drovi::QuestionStatus;
using drovi::SettingsStore;
using drovi::Store;
using drovi::test::CliResult;
using drovi::test::CliSandbox;
using Lines = std::vector<std::string>;

class CliQuestionCommands : public CliSandbox {
 protected:
  CliQuestionCommands() { useFirstRunDb(); }

  std::vector<Question> allQuestions() const {
    Store store(dbPath());
    return drovi::QuestionStore(store.db(), drovi::systemClock()).questions(std::nullopt, "", -1);
  }
};

// ---- stats ----------------------------------------------------------------------------------

TEST_F(CliQuestionCommands, StatsReportsTheCountsAndThisMonthsSpend) {
  const CliResult first = runOnDb({"stats"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.err, "");

  {
    Store store(dbPath());
    drovi::UsageStore(store.db(), drovi::systemClock()).recordUsage("grok", "grok-4.7", "panel", 1000, 500, 0.25);
    EngineSettings settings;
    settings.monthlyBudgetUSD = 25.5;
    SettingsStore(store.db()).set("settings", settings.text());
  }
  addQuestion("Will the test pass?");
  const CliResult second = runOnDb({"stats"});
  ASSERT_EQ(second.exitStatus, 0) << second.err;

  Store store(dbPath());
  const drovi::GraphStats stats = drovi::StatsStore(store.db()).stats();
  auto count = [&](drovi::NodeKind kind) {
    const auto it = stats.nodesByKind.find(kind);
    return std::to_string(it == stats.nodesByKind.end() ? 0 : it->second);
  };
  const Lines expected = {
      "Database: " + dbPath(),
      "  Events: " + count(drovi::NodeKind::Event),
      "  Entities: " + count(drovi::NodeKind::Entity),
      "  Human factors: " + count(drovi::NodeKind::Factor),
      "  Patterns: " + count(drovi::NodeKind::Pattern),
      "  Weighted links: " + std::to_string(stats.edges),
      "  Embedded nodes: " + std::to_string(stats.embedded) + " (feature hashing, 512 dimensions (CPU))",
      "  Signals: " + std::to_string(stats.signals) + " (" + std::to_string(stats.newSignals) + " unread)",
      "  Questions: " + std::to_string(stats.openQuestions) + " open, " + std::to_string(stats.resolvedQuestions) +
          " resolved",
      "  Forecasts: " + std::to_string(stats.forecasts) + ", cross-impact cells: " + std::to_string(stats.crossImpacts),
      "  Spend this month: $0.2500 of $25.50",
  };
  EXPECT_EQ(reportLines(second.out), expected);
  EXPECT_GE(stats.openQuestions, 1);
  // The first run on the new database: nothing spent, the default budget.
  EXPECT_EQ(reportLines(first.out).back(), "  Spend this month: $0.0000 of $10.00");
}

// ---- questions -----------------------------------------------------------------------------

TEST_F(CliQuestionCommands, QuestionsListsEachQuestionWithItsThreeProbabilities) {
  // 100 characters, with letters outside ASCII before the cut at 90; it is cut after the last
  // whole word that fits, and the mark shows it was cut.
  const std::string longText =
      "Will the Zentralbank's r\u00e9serve ratio stay above 12 % through the whole of next year, say econ\u00f3mists?";
  const std::int64_t open = addQuestion(longText, 0.3);
  const std::int64_t resolved = addQuestion("Will it rain?");
  {
    Store store(dbPath());
    drovi::QuestionStore(store.db(), drovi::systemClock()).setQuestionProbability(open, 0.45);
    drovi::QuestionStore(store.db(), drovi::systemClock()).setQuestionProbability(resolved, 0.8);
    drovi::QuestionStore(store.db(), drovi::systemClock()).setSimulatedProbability(resolved, 0.07);
    EXPECT_TRUE(drovi::QuestionStore(store.db(), drovi::systemClock()).resolveQuestion(resolved, QuestionStatus::Yes));
  }
  const CliResult result = runOnDb({"questions"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const Lines lines = reportLines(result.out);
  EXPECT_EQ(lines.size(), allQuestions().size());

  const std::string openLine =
      "  #" + std::to_string(open) + " [open] ours  45%  market  30%  sim   \u2014   " +
      "Will the Zentralbank's r\u00e9serve ratio stay above 12 % through the whole of next year, say\u2026";
  const std::string resolvedLine =
      "  #" + std::to_string(resolved) + " [yes] ours  80%  market   \u2014   sim   7%  Will it rain?";
  const auto openAt = std::find(lines.begin(), lines.end(), openLine);
  const auto resolvedAt = std::find(lines.begin(), lines.end(), resolvedLine);
  ASSERT_NE(openAt, lines.end()) << result.out;
  ASSERT_NE(resolvedAt, lines.end()) << result.out;
  EXPECT_LT(openAt, resolvedAt);  // open questions first
}

// A text longer than its column is cut to at most the column's width, the mark included: after
// the last word that ends in the column's last quarter, else inside the word, never inside a
// character.
TEST(CutToColumn, ACutTextEndsWithTheMarkWithinTheWidth) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::string shown;
  };
  const std::string e13 = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  std::string combined;  // e and a combining acute accent, thirteen times: two code points each
  for (int i = 0; i < 13; ++i) combined += "e\u0301";
  const Case cases[] = {
      {"fits", "Will it rain?", 13, "Will it rain?"},
      {"on two lines, fits on one", "Will it\nrain?", 13, "Will it rain?"},
      {"cut after the last whole word", "Will it rain tomorrow", 12, "Will it\u2026"},
      {"a word that ends at the cut", "Will it rain now", 13, "Will it rain\u2026"},
      {"a long last word is cut inside", "Will iteration", 12, "Will iterat\u2026"},
      {"one long word", "Supercalifragilistic", 12, "Supercalifr\u2026"},
      {"two-byte letters", e13, 12, e13.substr(0, 22) + "\u2026"},
      {"letters with combining marks", combined, 12, combined.substr(0, 11 * 3) + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = drovi::cli::cutToColumn(c.text, c.width);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(drovi::text::characterCount(shown), c.width);
  }
}

// A row stored before controls were dropped on the way in (written here by SQL, which the
// program's writes never do) still holds an escape sequence, a BEL and a C1 control: the
// listing and the error text show the row without them.
TEST_F(CliQuestionCommands, StoredControlCharactersNeverReachTheTerminal) {
  const std::int64_t id = addQuestion("Will it rain?");
  {
    Store store(dbPath());
    store.db().execute(
        "UPDATE question SET text = 'Will ' || char(27) || '[2J' || char(27) || ']0;owned' || char(7) || 'it' || "
        "char(155) || ' rain?' || char(13) WHERE id = ?",
        {id});
    ASSERT_NE(drovi::QuestionStore(store.db(), drovi::systemClock()).question(id)->text.find('\x1b'),
              std::string::npos);
  }
  const CliResult listed = runOnDb({"questions"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_NE(listed.out.find("  Will [2J]0;ownedit rain?\n"), std::string::npos) << listed.out;
  for (const std::string& text : {listed.out, listed.err}) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      EXPECT_FALSE((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) << i << ": " << text;
      EXPECT_FALSE(b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) << text;
    }
  }
  // A command word from outside the program shows in the usage error without its controls.
  const CliResult refused = runOnDb({"resolve", "\x1b[2J\x07"});
  EXPECT_NE(refused.exitStatus, 0);
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find('\x07'), std::string::npos) << refused.err;
}

// A question a model proposed is stored as the model wrote it, here with a right-to-left
// override, an isolate, a line feed, a tab and an escape sequence. Every command that prints it
// shows it on its one line without them: the listing, and the dossier of a like question,
// which lists it among the related open questions.
TEST_F(CliQuestionCommands, AProposedQuestionIsPrintedOnOneLineWithoutControlOrBidiCharacters) {
  const std::string hostile = "Will the strait \u202Eclose\n\tto \u2066tankers\u2069 before \x1b[7mJuly?";
  const std::string shown = "Will the strait close to tankers before [7mJuly?";
  const std::int64_t id = addQuestion(hostile, 0.3);
  ASSERT_EQ(question(id)->text, "Will the strait \u202Eclose\n\tto \u2066tankers\u2069 before [7mJuly?");
  const std::int64_t like = addQuestion("Will the strait close to tankers before August?", 0.6);

  const CliResult listed = runOnDb({"questions"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  const CliResult dossier = runOnDb({"dossier", std::to_string(like)});
  ASSERT_EQ(dossier.exitStatus, 0) << dossier.err;

  const Lines listing = reportLines(listed.out);
  EXPECT_NE(std::find(listing.begin(), listing.end(),
                      "  #" + std::to_string(id) + " [open] ours   \u2014   market  30%  sim   \u2014   " + shown),
            listing.end())
      << listed.out;
  const Lines briefing = reportLines(dossier.out);
  EXPECT_NE(std::find(briefing.begin(), briefing.end(), "- 30%: " + shown), briefing.end()) << dossier.out;
  for (const std::string& out : {listed.out, listed.err, dossier.out, dossier.err}) {
    EXPECT_EQ(out.find('\t'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    for (const char* bidi : {"\u202E", "\u2066", "\u2069"}) EXPECT_EQ(out.find(bidi), std::string::npos) << out;
  }
}

// ---- resolve -------------------------------------------------------------------------------

TEST_F(CliQuestionCommands, ResolveRecordsAnOutcomeOrReopens) {
  const std::int64_t id = addQuestion("Will the bridge open?");
  const std::string word = std::to_string(id);
  struct Case {
    std::string status;
    QuestionStatus stored;
  };
  for (const Case& c : {Case{"yes", QuestionStatus::Yes}, Case{"no", QuestionStatus::No},
                        Case{"void", QuestionStatus::Void}, Case{"open", QuestionStatus::Open}}) {
    SCOPED_TRACE(c.status);
    const CliResult result = runOnDb({"resolve", word, c.status});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(reportLines(result.out), Lines{"  Question " + word + " resolved " + c.status});
    const auto q = question(id);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, c.stored);
    EXPECT_EQ(q->resolvedAt.has_value(), c.stored != QuestionStatus::Open);
  }
}

TEST_F(CliQuestionCommands, ResolveRefusesOperandsItCannotRead) {
  const std::int64_t id = addQuestion("Will the bridge open?");
  const std::string word = std::to_string(id);
  const std::vector<Lines> cases = {
      {},
      {word},
      {word, "yes", "now"},
      {word, "YES"},        // status words are lower case
      {"q" + word, "yes"},  // no leading "q"
      {word + "x", "no"},
      {"99999999999999999999", "no"},  // beyond 64 bits
      {"yes", word},
  };
  for (const Lines& operands : cases) {
    const Lines args = words("resolve", operands);
    SCOPED_TRACE(::testing::PrintToString(args));
    const CliResult result = runOnDb(args);
    EXPECT_EQ(result.exitStatus, 1);
    // Exactly two operands: a third is refused as a missing one is.
    EXPECT_EQ(result.err,
              "resolve needs a question id and yes, no or void\nusage: drovi-cli resolve ID yes|no|void|open\n");
    EXPECT_EQ(reportLines(result.out), Lines{});
    EXPECT_EQ(question(id)->status, QuestionStatus::Open);
  }
}

TEST_F(CliQuestionCommands, ResolveFailsForAnIdWithoutAQuestionAndStoresNothing) {
  addQuestion("Will the bridge open?");
  const std::vector<Question> before = allQuestions();
  for (const std::string word : {"424242", "-1", "0"}) {
    SCOPED_TRACE(word);
    const CliResult result = runOnDb({"resolve", word, "yes"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "Failed: there is no question " + std::to_string(std::stoll(word)) + "\n");
    EXPECT_EQ(reportLines(result.out), Lines{});
    EXPECT_EQ(allQuestions(), before);
  }
}

TEST_F(CliQuestionCommands, ResolveFailsWhenTheOutcomeCannotBeStored) {
  const std::int64_t id = addQuestion("Will the bridge open?");
  {
    Store store(dbPath());
    EXPECT_TRUE(drovi::QuestionStore(store.db(), drovi::systemClock()).resolveQuestion(id, QuestionStatus::Yes));
    // Every later change of a question's status is refused by the database.
    store.db().execute(
        "CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON question "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  const Question before = *question(id);
  // Also resolving to the status it already has: the new resolution time must be stored.
  for (const std::string status : {"no", "yes"}) {
    SCOPED_TRACE(status);
    const CliResult result = runOnDb({"resolve", std::to_string(id), status});
    EXPECT_EQ(result.exitStatus, 1);
    // The store's refusal reaches the command, which fails with it.
    EXPECT_EQ(result.err, "Failed: SQLite error 19: refused\n");
    EXPECT_EQ(reportLines(result.out), Lines{});
    EXPECT_EQ(*question(id), before);
  }
}

}  // namespace

// End-to-end runs of impacts, simulate and selftest on a temporary database, with a loopback
// stand-in of a local model server doing the reasoning task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/records/engine_settings.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;
using Lines = std::vector<std::string>;
using ::testing::MatchesRegex;

// Each test gets a fresh fixture, so it starts with its own server and an empty request log. The
// constructor scripts the server, withModel() points a command at it, and the helpers reopen the
// database to read or change what the commands left there.
class CrossImpactCommands : public test::CliSandbox {
 protected:
  // Every chat gets the same answer: entry 2 as texts with no quality, an index 0, entry 1
  // with a quality above 1, an index past the list and an item without "p_if_no".
  CrossImpactCommands() {
    server_.on("GET", "/api/tags", {StubReply::json(200, R"({"models": [{"name": "llama3.1:8b"}]})")});
    // With three questions each prompt lists two neighbours, so index 0 and index 3 both fall
    // outside the list. The last item repeats index 1 but lacks "p_if_no", so it must not replace
    // the full entry before it. Two of the five items remain usable per anchor.
    const JSONValue impacts = JSONValue::array({
        JSONValue::object({{"index", "2"}, {"p_if_yes", "70%"}, {"p_if_no", 0.2}}),
        JSONValue::object({{"index", 0}, {"p_if_yes", 0.5}, {"p_if_no", 0.5}, {"quality", 0.5}}),
        JSONValue::object(
            {{"index", 1}, {"p_if_yes", 0.9}, {"p_if_no", 0.1}, {"quality", 1.7}, {"mechanism", "Supply."}}),
        JSONValue::object({{"index", 3}, {"p_if_yes", 0.5}, {"p_if_no", 0.5}}),
        JSONValue::object({{"index", 1}, {"p_if_yes", 0.6}}),
    });
    server_.on("POST", "/api/chat",
               {test::ollamaChatReply(JSONValue::object({{"impacts", impacts}}).text(), 900, 300)});
  }

  // Only commands run through here learn the server's address; a plain runOnDb() call is not given
  // it.
  CliResult withModel(const Lines& args) const { return runOnDb(args, {{"DROVI_OLLAMA_URL", server_.baseURL()}}); }

  // The prompts of the chats the server received.
  Lines prompts() const {
    Lines out;
    for (const test::StubRequest& request : server_.requestsTo("POST", "/api/chat")) {
      // The prompt is the second message of the chat. A body without that text yields an empty
      // string, which the callers' searches then fail to match.
      out.push_back(JSONValue::parse(request.body)["messages"][1]["content"].stringValue().value_or(""));
    }
    return out;
  }

  std::vector<CrossImpact> pairs() const {
    Store store(dbPath());
    return ForecastStore(store.db(), systemClock()).crossImpacts(false);
  }

  // A question without a simulated probability still gets an entry, holding nullopt, so at(id)
  // tells "not simulated" apart from "no such question".
  std::map<std::int64_t, std::optional<double>> simulated() const {
    Store store(dbPath());
    std::map<std::int64_t, std::optional<double>> out;
    for (const Question& q : QuestionStore(store.db(), systemClock()).questions(std::nullopt, "", -1))
      out[q.id] = q.simProb;
    return out;
  }

  void setRuns(std::int64_t runs) const {
    Store store(dbPath());
    EngineSettings settings;
    // The stored settings are loaded first so that changing the number of runs keeps the other
    // values; defaults apply only when nothing is stored yet.
    if (auto text = SettingsStore(store.db()).get("settings")) settings = EngineSettings::fromText(*text);
    settings.simulationRuns = runs;
    SettingsStore(store.db()).set("settings", settings.text());
  }

  StubHttpServer server_;
};

// The question the prompt lists as number `index`, found by its text.
std::int64_t listed(const std::string& prompt, int index, const std::map<std::string, std::int64_t>& ids) {
  // For index 2 the marker is "[2] (current probability ". Returning 0 means the prompt has no
  // such entry, and looking up that pair in the test then throws.
  const std::string marker = "[" + std::to_string(index) + "] (current probability ";
  const size_t at = prompt.find(marker);
  if (at == std::string::npos) return 0;
  // The first ") " after the marker closes the probability, and 2 skips those two characters. The
  // question runs from there to the end of its line; a text missing from `ids` makes at() throw.
  const size_t textStart = prompt.find(") ", at) + 2;
  return ids.at(prompt.substr(textStart, prompt.find('\n', textStart) - textStart));
}

TEST_F(CrossImpactCommands, ImpactsStoresTheUsableItemsAndAsksNothingForPairsDone) {
  const std::map<std::string, std::int64_t> ids = {
      {"Will the strait reopen to tankers?", addQuestion("Will the strait reopen to tankers?", 0.3)},
      {"Will oil close above $100?", addQuestion("Will oil close above $100?", 0.5)},
      {"Will the ceasefire hold through June?", addQuestion("Will the ceasefire hold through June?", 0.7)},
  };
  // It must neither be asked about nor be listed as a neighbour: the counts below stay at three
  // anchors with two questions each.
  addQuestion("A question without any probability");

  const CliResult first = withModel({"impacts"});
  ASSERT_EQ(first.exitStatus, 0) << first.err << first.out;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(reportLines(first.out), Lines{}) << first.out;
  const Lines log = logLines(first.out);
  int asked = 0;
  for (const std::string& line : log) {
    if (line.rfind("Cross-impact of \"", 0) == 0) {
      ++asked;
      // The expected ending is 16 characters long. The prefix matched above has 17, so the
      // subtraction cannot go below zero.
      EXPECT_EQ(line.substr(line.size() - 16), "\" on 2 questions") << line;
    }
  }
  EXPECT_EQ(asked, 3) << first.out;
  // Three anchors with two usable items each give 3 x 2 = 6 cells.
  EXPECT_NE(std::find(log.begin(), log.end(), "Cross-impact matrix: 6 cells written"), log.end()) << first.out;

  // Per anchor, the entry numbered 2 came from texts with the default quality and no
  // mechanism, the entry numbered 1 with quality 1.7 cut to 1.
  const Lines asks = prompts();
  ASSERT_EQ(asks.size(), 3u);
  // The key is ordered: the effect of one question on another and the reverse effect are separate
  // cells. Rows sharing a key would collapse here, so the size check also requires six distinct
  // pairs.
  std::map<std::pair<std::int64_t, std::int64_t>, CrossImpact> stored;
  for (const CrossImpact& pair : pairs()) stored[{pair.a, pair.b}] = pair;
  ASSERT_EQ(stored.size(), 6u);
  for (const std::string& prompt : asks) {
    // The anchor's text stands on the line after the one ending in "%)", and 3 skips that ending
    // with its newline. Neighbours are then looked up by the numbers of this same prompt, so the
    // test does not depend on the order in which questions are listed.
    const size_t anchorStart = prompt.find("%)\n", prompt.find("ANCHOR QUESTION A")) + 3;
    const std::int64_t anchor = ids.at(prompt.substr(anchorStart, prompt.find('\n', anchorStart) - anchorStart));
    const CrossImpact& second = stored.at({anchor, listed(prompt, 2, ids)});
    EXPECT_DOUBLE_EQ(second.pGivenA, 0.7);
    EXPECT_DOUBLE_EQ(second.pGivenNotA, 0.2);
    EXPECT_DOUBLE_EQ(second.confidence, 0.5);
    EXPECT_EQ(second.rationale, "");
    EXPECT_EQ(second.provenance, "ollama/llama3.1:8b");
    const CrossImpact& firstEntry = stored.at({anchor, listed(prompt, 1, ids)});
    EXPECT_DOUBLE_EQ(firstEntry.pGivenA, 0.9);
    EXPECT_DOUBLE_EQ(firstEntry.confidence, 1.0);
    EXPECT_EQ(firstEntry.rationale, "Supply.");
  }

  // Every anchor's neighbours are done: no request, nothing written.
  server_.clearRequests();
  const CliResult second = withModel({"impacts"});
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_TRUE(prompts().empty());
  const Lines again = logLines(second.out);
  EXPECT_NE(std::find(again.begin(), again.end(), "Cross-impact matrix: 0 cells written"), again.end()) << second.out;
}

TEST_F(CrossImpactCommands, SimulateStoresSimulatedProbabilitiesAndPrintsTheTopFutures) {
  const std::int64_t a = addQuestion("Will the strait reopen to tankers?", 0.3);
  const std::int64_t b = addQuestion("Will oil close above $100?", 0.5);
  const std::int64_t c = addQuestion("Will the ceasefire hold through June?", 0.7);
  // This has to run before the fourth question is added, so that the stored pairs link only the
  // first three.
  ASSERT_EQ(withModel({"impacts"}).exitStatus, 0);
  // A question no pair links takes part in the run but gets no simulated probability.
  const std::int64_t loose = addQuestion("Will the summit take place?", 0.4);
  // The summary line expected below reports 1008 futures for this setting, not 1000.
  setRuns(1000);

  const CliResult result = runOnDb({"simulate"});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  EXPECT_EQ(result.err, "");
  const Lines log = logLines(result.out);
  // The line is found by its fixed start because the time and the number of cores differ between
  // runs and machines.
  const auto summary = std::find_if(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("Simulated 1008 joint futures of 4 questions in ", 0) == 0;
  });
  ASSERT_NE(summary, log.end()) << result.out;
  EXPECT_THAT(*summary, MatchesRegex(".* in [0-9]+\\.[0-9][0-9] s on [0-9]+ cores"));

  const Lines report = reportLines(result.out);
  ASSERT_EQ(report.size(), 1u + 5u * 5u) << result.out;  // five scenarios of four questions each
  EXPECT_EQ(report[0], "  Most frequent joint futures of the 4 most pivotal questions:");
  const std::set<std::string> texts = {"Will the strait reopen to tankers?", "Will oil close above $100?",
                                       "Will the ceasefire hold through June?", "Will the summit take place?"};
  // Above any percentage, so the first scenario passes; equal neighbours are allowed after that.
  double previous = 101;
  for (size_t s = 0; s < 5; ++s) {
    // Each scenario takes five lines after the heading: its percentage, then four questions. For s
    // = 2 the percentage is report[11] and the questions are report[12] to report[15].
    const std::string& head = report[1 + 5 * s];
    ASSERT_THAT(head, MatchesRegex("  [ 0-9][ 0-9][0-9]\\.[0-9]%"));
    // The pattern above guarantees two blanks and then five characters, such as " 12.5"; stod
    // skips the padding.
    const double percent = std::stod(head.substr(2, 5));
    EXPECT_LE(percent, previous);
    previous = percent;
    for (size_t t = 1; t <= 4; ++t) {
      const std::string& line = report[1 + 5 * s + t];
      // Both prefixes are 13 characters long, which is why substr(13) below yields the bare
      // question. The assertion also stops a shorter line from reaching that call.
      ASSERT_TRUE(line.rfind("        YES  ", 0) == 0 || line.rfind("        no   ", 0) == 0) << line;
      EXPECT_TRUE(texts.count(line.substr(13))) << line;
    }
  }

  const std::map<std::int64_t, std::optional<double>> stored = simulated();
  for (const std::int64_t id : {a, b, c}) {
    ASSERT_TRUE(stored.at(id).has_value()) << id;
    EXPECT_GT(*stored.at(id), 0);
    EXPECT_LT(*stored.at(id), 1);
  }
  EXPECT_EQ(stored.at(loose), std::nullopt);

  // The seed is fixed: a second run writes the same values.
  ASSERT_EQ(runOnDb({"simulate"}).exitStatus, 0);
  // The values are compared exactly, without a tolerance, and the unlinked question must again
  // have none.
  EXPECT_EQ(simulated(), stored);

  // The list shows the simulated column (of the test's questions: the starter questions of
  // the first start are removed).
  {
    // The inner block closes this store before the next command opens the database.
    Store store(dbPath());
    store.db().execute("DELETE FROM question WHERE origin = 'starter'");
  }
  const Lines listing = reportLines(runOnDb({"questions"}).out);
  ASSERT_EQ(listing.size(), 4u);
  for (const std::string& line : listing) {
    const bool isLoose = line.find("Will the summit take place?") != std::string::npos;
    // The comparison works both ways: the dash for a missing value must appear for the unlinked
    // question and must not appear for the other three.
    EXPECT_EQ(line.find("  sim   \u2014 ") != std::string::npos, isLoose) << line;
  }
}

// A simulation whose probabilities the database refuses to store shows its futures, stores
// none of them and ends with status 1.
TEST_F(CrossImpactCommands, SimulateWhoseWriteIsRefusedEndsWithStatusOne) {
  addQuestion("Will the strait reopen to tankers?", 0.3);
  addQuestion("Will oil close above $100?", 0.5);
  // Only questions linked by a pair receive a simulated probability, so without this step there
  // would be no write to refuse.
  ASSERT_EQ(withModel({"impacts"}).exitStatus, 0);
  setRuns(1000);
  {
    Store store(dbPath());
    // The trigger fires only for updates that name sim_prob, leaving other writes alone.
    // RAISE(ABORT) surfaces as a constraint error, which is SQLite's code 19 in the messages
    // below.
    store.db().execute(
        "CREATE TRIGGER refuse_sim BEFORE UPDATE OF sim_prob ON question BEGIN SELECT RAISE(ABORT, 'injected'); END");
  }
  const std::map<std::int64_t, std::optional<double>> before = simulated();

  const CliResult refused = runOnDb({"simulate"});
  EXPECT_EQ(refused.exitStatus, 1) << refused.out;
  EXPECT_EQ(refused.err, "Failed: the simulated probabilities were not stored: SQLite error 19: injected\n");
  const Lines log = logLines(refused.out);
  EXPECT_NE(std::find(log.begin(), log.end(), "Simulated probabilities not stored: SQLite error 19: injected"),
            log.end())
      << refused.out;
  const Lines report = reportLines(refused.out);
  ASSERT_FALSE(report.empty()) << refused.out;
  EXPECT_EQ(report[0], "  Most frequent joint futures of the 2 most pivotal questions:");
  // The whole map must be unchanged, so a write that got through for just one question would fail
  // here.
  EXPECT_EQ(simulated(), before);

  // Once the database takes the write again, the same command stores them and ends well.
  {
    Store store(dbPath());
    store.db().execute("DROP TRIGGER refuse_sim");
  }
  const CliResult stored = runOnDb({"simulate"});
  EXPECT_EQ(stored.exitStatus, 0) << stored.err;
  EXPECT_NE(simulated(), before);
}

TEST_F(CrossImpactCommands, BothNeedTwoQuestionsWithProbabilities) {
  addQuestion("Will the strait reopen to tankers?", 0.3);
  // This one does not count, which leaves a single usable question, one short of the minimum.
  addQuestion("A question without any probability");
  const CliResult simulate = runOnDb({"simulate"});
  EXPECT_EQ(simulate.exitStatus, 1);
  EXPECT_EQ(simulate.err, "simulate needs at least two questions with probabilities\n");
  EXPECT_EQ(reportLines(simulate.out), Lines{});

  // Without a reasoning model the estimation stops before anything else.
  const CliResult noModel = runOnDb({"impacts"});
  EXPECT_EQ(noModel.exitStatus, 1);
  EXPECT_EQ(noModel.err, "Failed: No model is available. Start Ollama or add an API key in Settings.\n");

  // On the same database the message changes once a model is available: the model is checked
  // before the number of questions, and both before any chat is sent.
  const CliResult impacts = withModel({"impacts"});
  EXPECT_EQ(impacts.exitStatus, 1);
  EXPECT_EQ(impacts.err, "Failed: Cross-impact needs at least two open questions that have a probability.\n");
  EXPECT_TRUE(prompts().empty());
}

TEST_F(CrossImpactCommands, SelftestPrintsItsFourLines) {
  // No model server is passed, and the expected backend is the built-in feature hashing on the
  // CPU.
  const CliResult result = runOnDb({"selftest"});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  const Lines report = reportLines(result.out);
  ASSERT_EQ(report.size(), 4u) << result.out;
  EXPECT_EQ(report[0], "  Embedding backend: feature hashing, 512 dimensions (CPU)");
  // MatchesRegex must match the entire line, hence the escaped brackets. The amounts of work are
  // fixed, while times, node count and cores may vary.
  EXPECT_THAT(report[1], MatchesRegex("  Embedded 600 sentences in [0-9]+\\.[0-9][0-9] s \\(512 dimensions\\)"));
  EXPECT_THAT(report[2], MatchesRegex("  200 nearest-neighbour searches over [0-9]+ nodes in [0-9]+\\.[0-9]{3} s"));
  EXPECT_THAT(
      report[3],
      MatchesRegex("  200000 Monte Carlo runs over 40 linked questions in [0-9]+\\.[0-9][0-9] s on [0-9]+ cores"));
}

}  // namespace
}  // namespace drovi

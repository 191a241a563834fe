#pragma once
// A sandbox for running the built drovi-cli: a temporary HOME with its own data and config
// folders, no keychain, no provider keys, and a local model address where nothing answers,
// so that start-up never touches the user's files, the network or a real model server.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/providers/provider_config.h"
#include "drovi/records/question.h"
#include "support/cli_runner.h"
#include "support/seeded_database.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi::test {

class CliSandbox : public ::testing::Test {
 public:
  // The sandbox's environment: every folder of the program under `root`.
  static CliOptions sandboxOptions(const std::filesystem::path& root) {
    CliOptions result;
    result.env = {{"HOME", root.string()},
                  {"XDG_DATA_HOME", (root / "data").string()},
                  {"XDG_CONFIG_HOME", (root / "config").string()},
                  {"DROVI_NO_KEYCHAIN", "1"},
                  // The discard port of the loopback address: connections are refused at once.
                  {"DROVI_OLLAMA_URL", "http://127.0.0.1:9"},
                  // Positioning and filings (the ingest cycle asks them too): refused likewise.
                  {"DROVI_CFTC_URL", "http://127.0.0.1:9"},
                  {"DROVI_SEC_DATA_URL", "http://127.0.0.1:9"},
                  {"DROVI_SEC_ARCHIVE_URL", "http://127.0.0.1:9"},
                  // The prediction markets likewise, unless a test serves them.
                  {"DROVI_POLYMARKET_URL", "http://127.0.0.1:9"},
                  {"DROVI_MANIFOLD_URL", "http://127.0.0.1:9"},
                  {"DROVI_POLYMARKET_PRICES_URL", "http://127.0.0.1:9"},
                  {"DROVI_YAHOO_QUERY_URL", "http://127.0.0.1:9"},
                  {"DROVI_YAHOO_COOKIE_URL", "http://127.0.0.1:9"},
                  {"DROVI_YAHOO_FEED_URL", "http://127.0.0.1:9"},
                  // Every other outside service likewise: no test reaches the internet, and
                  // a test that needs one serves it on a stub and sets its address itself.
                  {"DROVI_YAHOO_URL", "http://127.0.0.1:9"},
                  {"DROVI_GDELT_URL", "http://127.0.0.1:9"},
                  {"DROVI_FRED_URL", "http://127.0.0.1:9"},
                  {"DROVI_BLUESKY_URL", "http://127.0.0.1:9"},
                  {"DROVI_HACKERNEWS_URL", "http://127.0.0.1:9"},
                  {"DROVI_KALSHI_URL", "http://127.0.0.1:9"},
                  {"DROVI_BRAVE_URL", "http://127.0.0.1:9"},
                  {"DROVI_EXA_URL", "http://127.0.0.1:9"},
                  {"DROVI_PERPLEXITY_URL", "http://127.0.0.1:9"},
                  // The map layers and the gazetteer that every start prepares: refused at once.
                  {"DROVI_MAPS_URL", "http://127.0.0.1:9"},
                  {"DROVI_GEONAMES_URL", "http://127.0.0.1:9"},
                  // No spacing between the finance service's queries: the stubs answer at
                  // once, and the spacing has tests of its own (tests/markets).
                  {"DROVI_YAHOO_SPACING_SECONDS", "0"},
                  {"LANG", "C"},
                  {"LC_ALL", "C"}};
    result.unsetEnv = {"XAI_API_KEY",           "ANTHROPIC_API_KEY", "OPENAI_API_KEY",       "GEMINI_API_KEY",
                       "OPENROUTER_API_KEY",    "GROQ_API_KEY",      "TOGETHER_API_KEY",     "DEEPSEEK_API_KEY",
                       "MISTRAL_API_KEY",       "CEREBRAS_API_KEY",  "FIREWORKS_API_KEY",    "DROVI_SQL_PROFILE",
                       "DROVI_NO_SUBSCRIPTION", "DROVI_DEBUG_CLI",   "PERPLEXITY_API_KEY",   "BRAVE_API_KEY",
                       "EXA_API_KEY",           "FRED_API_KEY",      "DROVI_BUSY_TIMEOUT_MS"};
    return result;
  }

 protected:
  // The folder of the test database exists (a database named by "--db" is never given a
  // folder of its own).
  CliSandbox() { std::filesystem::create_directories(temp_.file("work")); }

  // The database a test names with "--db".
  std::string dbPath() const { return temp_.file("work/test.sqlite").string(); }
  // Where the program puts its database when no "--db" is given.
  std::filesystem::path defaultDbPath() const { return temp_.file("data/Drovi/drovi.sqlite"); }

  CliOptions options() const { return sandboxOptions(temp_.path()); }

  // Puts at dbPath() a copy of the database the program's first run ("stats") leaves in a
  // sandbox like this one: created, seeded and prepared. For tests whose subject is not the
  // first start, so that they skip seeding a database of their own. Call it before anything
  // else touches dbPath().
  void useFirstRunDb() const { copyFirstRunDatabase(dbPath(), &CliSandbox::sandboxOptions); }

  // Removes the starter questions from the test database (created when missing) and marks
  // them added, for tests that count or number every question: the next question added
  // takes the id after the remaining ones.
  void withoutStarterQuestions() const {
    Store store(dbPath());
    store.db().execute("DELETE FROM question WHERE origin = 'starter'");
    store.db().execute(
        "UPDATE sqlite_sequence SET seq = (SELECT coalesce(max(id), 0) FROM question) WHERE name = 'question'");
    SettingsStore(store.db()).set("questions.starter", "1");
  }

  // Stores `list` as the test database's provider list (created when missing).
  void saveProviders(const std::vector<ProviderConfig>& list) const {
    Store store(dbPath());
    SettingsStore(store.db()).set("providers", encodeProviderList(list));
  }
  // Stores the built-in provider list with the Grok provider's address at `baseURL`.
  void pointGrokAt(const std::string& baseURL) const {
    std::vector<ProviderConfig> list = ProviderConfig::defaults();
    for (ProviderConfig& c : list) {
      if (c.id == "grok") c.baseURL = baseURL;
    }
    saveProviders(list);
  }

  // Runs the program with `args` in the sandbox.
  CliResult run(const std::vector<std::string>& args) const { return runCli(args, options()); }
  // Runs the program on the test database: `args` followed by "--db" and its path.
  CliResult runOnDb(std::vector<std::string> args) const {
    args.push_back("--db");
    args.push_back(dbPath());
    return run(args);
  }

  // As runOnDb, with `env` added to (or replacing variables of) the sandbox's environment.
  CliResult runOnDb(std::vector<std::string> args, const std::map<std::string, std::string>& env) const {
    args.push_back("--db");
    args.push_back(dbPath());
    CliOptions changed = options();
    for (const auto& [name, value] : env) changed.env[name] = value;
    return runCli(args, changed);
  }

  // A command word followed by its operands.
  static std::vector<std::string> words(const std::string& word, const std::vector<std::string>& operands) {
    std::vector<std::string> result = {word};
    result.insert(result.end(), operands.begin(), operands.end());
    return result;
  }

  // Adds a question directly to the test database (created when missing) and returns its id.
  std::int64_t addQuestion(const std::string& text, std::optional<double> marketProb = std::nullopt) const {
    Store store(dbPath());
    NewQuestion q;
    q.text = text;
    q.origin = "user";
    q.marketProb = marketProb;
    return QuestionStore(store.db(), systemClock()).upsertQuestion(q).id;
  }
  // The question as the test database holds it now.
  std::optional<Question> question(std::int64_t id) const {
    Store store(dbPath());
    return QuestionStore(store.db(), systemClock()).question(id);
  }

  // The report lines of a run, without the engine's log lines ("  · ...").
  static std::vector<std::string> reportLines(const std::string& out) { return splitOutput(out, false); }
  // The engine's log lines of a run, without their "  · " prefix. The start's map
  // preparation, which runs in the background against a refused address here, logs nothing.
  static std::vector<std::string> logLines(const std::string& out) { return splitOutput(out, true); }

  // The lines of `out` that are log lines (without their prefix) or that are not.
  static std::vector<std::string> splitOutput(const std::string& out, bool logged) {
    static const std::string kLogPrefix = "  \u00b7 ";
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(start, end - start);
      const bool isLog = line.rfind(kLogPrefix, 0) == 0;
      if (isLog && logged) lines.push_back(line.substr(kLogPrefix.size()));
      if (!isLog && !logged) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  TempDir temp_;
};

}  // namespace drovi::test

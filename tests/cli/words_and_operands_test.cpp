// The command line as a whole: every command word, the usage text (made from the command
// table), the usage lines docs/commands.md gives, and the operand rules of every command word
// with their exit statuses and messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/files.h"
#include "drovi/records/engine_settings.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace command_line_test {

namespace fs = std::filesystem;
using test::CliResult;
using Lines = std::vector<std::string>;

struct Word {
  const char* word;
  const char* unlistedBecause = nullptr;  // why the usage text leaves it out, when it does
};

// Every command word of the program, in the order of the usage text.
const Word kWords[] = {
    {"stats"},
    {"providers"},
    {"setup"},
    {"rest"},
    {"ingest"},
    {"markets"},
    {"extract"},
    {"geocode"},
    {"scan"},
    {"sentrel"},
    {"canon-check", "a fleet command the usage text leaves out (docs/exchange-and-fleet.md has it)"},
    {"relay", "a fleet command the usage text leaves out (docs/exchange-and-fleet.md has it)"},
    {"metaculus"},
    {"cases"},
    {"grow"},
    {"import-markets"},
    {"propose"},
    {"ask"},
    {"questions"},
    {"dossier"},
    {"forecast"},
    {"impacts"},
    {"simulate"},
    {"check"},
    {"serve"},
    {"targets"},
    {"act"},
    {"actions"},
    {"modules"},
    {"distil"},
    {"rules"},
    {"positioning"},
    {"volume"},
    {"consolidate"},
    {"yahoo"},
    {"starter-questions"},
    {"claude"},
    {"mood"},
    {"add-provider"},
    {"remove-provider", "add-provider's description names it (\"remove-provider ID removes one\")"},
    {"mix"},
    {"credits"},
    {"celvar"},
    {"fast", "celvar's synopsis names it (\"celvar (or fast)\")"},
    {"classify"},
    {"weights"},
    {"resolve"},
    {"scores"},
    {"neighbours"},
    {"selftest"},
    {"use-local"},
    {"use-embedding"},
};

// The usage text, exactly.
const char* const kUsageText =
    "drovi-cli [--db PATH] COMMAND\n"
    "\n"
    "  stats                      counts of everything in the database\n"
    "  providers                  which model providers are ready\n"
    "  setup [--apply] [--exchange] [--brief [PATH]]  what this machine has, who does each job, and how to fill the "
    "gaps\n"
    "  rest [PROVIDER WHEN|off]   which providers are out of usage, or set one's reset by hand\n"
    "  ingest                     fetch feeds, GDELT queries and market prices (crowd mood and triage ask the cheap "
    "model)\n"
    "  markets                    show the market tape\n"
    "  extract [N]                read up to N new signals into the graph (default 24)\n"
    "  geocode [N]                locate up to N place names the module does not know, with the local model\n"
    "  scan [FOCUS | SPHERE]      live scan: a sphere id (conflict, markets\u2026) scans it as the rotation does\n"
    "  sentrel                    the link to Sentrel: requests answered, how fast, which Grok model\n"
    "  metaculus [TOURNAMENT\u2026]    forecast new questions in the Metaculus tournaments entered (needs "
    "METACULUS_TOKEN or the keychain)\n"
    "  cases [QUESTION-ID]        fetch resolved market questions for the reference class; show a question's "
    "reference class\n"
    "  grow THEME [N]             add N historical cases on a theme (default 12)\n"
    "  import-markets             import open questions from prediction markets\n"
    "  propose [N]                have a model write N questions from current events\n"
    "  ask TEXT [YYYY-MM-DD]      add a question\n"
    "  questions                  list questions and probabilities\n"
    "  dossier ID                 print the dossier the panel would see\n"
    "  forecast ID|all [N]        run the panel on one question, or on N unforecast ones\n"
    "  impacts                    estimate the cross-impact matrix\n"
    "  simulate                   Monte Carlo over the cross-impact matrix\n"
    "  check ID                   search the web for whether a question has been settled (suggests only)\n"
    "  serve [PORT]               run the webhook interface to all connected models (default 8787)\n"
    "  targets                    where actions can be sent: Sentrel and every ready model\n"
    "  act KIND TARGET [TEXT]     commission harvest, research, deep_dive, verify, status or note\n"
    "  actions                    list commissioned work and collect Sentrel's answers\n"
    "  modules [all]              the expert modules: rule counts and current readings\n"
    "  distil MODULE [TOPIC] [TARGET\u2026]  distil practitioners' rules on a topic from the models\n"
    "  rules [MODULE]             list the rule base\n"
    "  positioning                fetch and show futures positioning and fund filings\n"
    "  volume                     show what volume says about recent moves\n"
    "  consolidate [MODULE]       merge rules in the rule base that say the same thing\n"
    "  yahoo [refresh|qID]        Yahoo Finance options, earnings, analysts and movers; or what options imply for a "
    "question\n"
    "  starter-questions          add the starter questions on uncertainties spheres share\n"
    "  claude [plan]              Drovi's use of each Claude allowance, and which model each kind of job gets now\n"
    "  mood [refresh [qID]|qID]   Crowd mood from public posts on open questions; with qID, the posts behind it\n"
    "  add-provider [ID]          add an open-model server or host (no ID lists them); remove-provider ID removes "
    "one\n"
    "  mix [SPHERE|qID]           mix of outlets (official, mainstream, alternative, community) overall, per sphere, "
    "or per question\n"
    "  credits                    which rules, patterns and cases have gone with better forecasts\n"
    "  celvar (or fast)           Celvar: update every question's estimate and show which need the panel\n"
    "  classify                   have a model say what kind of evidence each unclassified event is\n"
    "  weights                    work out every event's weight and show the factors behind it\n"
    "  resolve ID yes|no|void     record an outcome\n"
    "  scores                     Brier scores per source\n"
    "  neighbours TEXT            nearest graph nodes to a piece of text\n"
    "  selftest                   time the local compute paths\n"
    "  use-local MODEL            set the local Ollama model, e.g. gemma4:12b\n"
    "  use-embedding MODEL|apple  set the embedding model and rebuild the vectors\n"
    "\n"
    "Keys are read from XAI_API_KEY, ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY,\n"
    "then from the keychain entries the app saves.\n";

Lines linesOf(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Lines wordsOf(const std::string& text) {
  Lines words;
  std::string word;
  for (const char c : text + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// The code spans of a Markdown text (`...`), with a line break inside one read as a blank
// and a table cell's escaped bar ("\|") as a bar.
Lines codeSpans(const std::string& markdown) {
  Lines spans;
  for (std::size_t open = markdown.find('`'); open != std::string::npos; open = markdown.find('`', open + 1)) {
    const std::size_t close = markdown.find('`', open + 1);
    if (close == std::string::npos) break;
    std::string span;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (markdown[i] == '\\' && i + 1 < close && markdown[i + 1] == '|') continue;
      span += markdown[i] == '\n' ? ' ' : markdown[i];
    }
    spans.push_back(span);
    open = close;
  }
  return spans;
}

// A word of a usage line that stands for a value: capitals, digits and hyphens ("ID", "N",
// "YYYY-MM-DD").
bool isPlaceholder(const std::string& word) {
  if (word.empty() || word.front() < 'A' || word.front() > 'Z') return false;
  for (const char c : word) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The placeholders of a synopsis, whatever brackets and bars surround them.
Lines placeholdersOf(const std::string& synopsis) {
  Lines found;
  std::string word;
  for (const char c : synopsis + " ") {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      word += c;
      continue;
    }
    if (isPlaceholder(word)) found.push_back(word);
    word.clear();
  }
  return found;
}

class CommandLine : public test::CliSandbox {
 protected:
  // The synopsis of the command's usage line ("ask TEXT [YYYY-MM-DD]"), from the first line
  // of its help; empty, with a failure, when the word is no command.
  std::string synopsisOf(const std::string& word) const {
    const CliResult result = run({word, "--help"});
    EXPECT_EQ(result.exitStatus, 0) << word;
    const Lines lines = linesOf(result.out);
    const std::string prefix = "usage: drovi-cli ";
    if (lines.size() != 3 || !lines[0].starts_with(prefix) || lines[2] != "\"drovi-cli --help\" lists every command.") {
      ADD_FAILURE() << word << " is no command: " << result.out;
      return "";
    }
    return lines[0].substr(prefix.size());
  }
};

TEST_F(CommandLine, TheUsageTextListsEveryWordButTheOnesLeftOutOnPurpose) {
  const CliResult usage = run({});
  ASSERT_EQ(usage.exitStatus, 0);
  EXPECT_EQ(usage.out, kUsageText);

  // The entries lie between the first empty line and the next.
  const Lines lines = linesOf(usage.out);
  Lines listed;
  for (std::size_t i = 2; i < lines.size() && !lines[i].empty(); ++i) listed.push_back(wordsOf(lines[i]).front());
  Lines expected;
  std::size_t unlisted = 0;
  for (const Word& word : kWords) {
    if (word.unlistedBecause) {
      ++unlisted;
      EXPECT_EQ(std::find(listed.begin(), listed.end(), word.word), listed.end()) << word.word;
    } else {
      expected.push_back(word.word);
    }
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(listed.size(), 48u);
  EXPECT_EQ(unlisted, 4u);
}

// docs/commands.md gives every command's usage line as the program writes it, and no other
// form of it: a form with brackets, bars or "..." is the usage line itself, and a
// placeholder is one of the usage line's.
TEST_F(CommandLine, TheDocumentGivesEveryCommandsUsageLine) {
  const Lines spans = codeSpans(files::readFile(fs::path(DROVI_FIXTURES_DIR) / ".." / ".." / "docs" / "commands.md"));
  for (const Word& word : kWords) {
    SCOPED_TRACE(word.word);
    const std::string synopsis = synopsisOf(word.word);
    if (synopsis.empty()) continue;
    EXPECT_NE(std::find(spans.begin(), spans.end(), synopsis), spans.end())
        << "docs/commands.md lacks `" << synopsis << "`";
    const Lines placeholders = placeholdersOf(synopsis);
    for (const std::string& span : spans) {
      const Lines words = wordsOf(span);
      if (words.size() < 2 || words.front() != word.word) continue;
      if (span.find_first_of("[|") != std::string::npos || span.find("...") != std::string::npos) {
        EXPECT_EQ(span, synopsis) << "docs/commands.md gives `" << span << "`";
      }
      for (const std::string& each : words) {
        if (!isPlaceholder(each)) continue;
        EXPECT_NE(std::find(placeholders.begin(), placeholders.end(), each), placeholders.end())
            << "docs/commands.md gives `" << span << "`, but the usage line is " << synopsis;
      }
    }
  }
}

// The operand rules of every command word, each run on a copy of a first run's database with
// the outside services refused (the reference-class markets answer with nothing, and the
// webhook port of the settings is taken):
// - a count that is absent or not a number takes the command's default, never an error;
// - a question id that is absent or not a number is a usage error: the command's own message,
//   then its usage line, on standard error, status 1, before the command does anything;
// - operands past the ones a command names are ignored;
// - a word that names nothing fails with its hint (status 1) where the command cannot do its
//   work without it, and is said on standard error (status 0) where the command goes on;
// - a question id that names no question is "there is no question N" everywhere.
class OperandRules : public test::CliSandbox {
 protected:
  // The first report line begins with `out`; kAny: any report, kNothing: no report line.
  static constexpr const char* kAny = "\x01";
  static constexpr const char* kNothing = "";

  struct Row {
    Lines args;
    int status = 0;
    std::string err;  // the first line of standard error begins with it; empty: nothing there
    std::string out = kAny;
    // Its status and standard error are those of the same words without the last one: a
    // command whose outcome is the refused services', where the row shows only that the last
    // operand changes nothing.
    bool asWithoutLast = false;
  };

  OperandRules() {
    markets_.on("GET", "/v0/search-markets", {test::StubReply::json(200, "[]")});
    markets_.on("GET", "/events", {test::StubReply::json(200, "[]")});
    useFirstRunDb();
    Store store(dbPath());
    // No news feed is asked: the ingest cycle reaches the refused services only.
    store.db().execute("UPDATE source SET enabled = 0");
    SettingsStore settings(store.db());
    EngineSettings engine = EngineSettings::fromText(settings.get("settings").value_or("{}"));
    engine.webhookPort = busy_.port();
    settings.set("settings", engine.text());
  }

  CliResult runRow(const Lines& args, const std::string& db) const {
    Lines words = args;
    words.insert(words.end(), {"--db", db});
    test::CliOptions sandbox = options();
    sandbox.workingFolder = temp_.path().string();
    sandbox.env["DROVI_MANIFOLD_URL"] = markets_.baseURL();
    sandbox.env["DROVI_POLYMARKET_URL"] = markets_.baseURL();
    sandbox.env["DROVI_POLYMARKET_PRICES_URL"] = markets_.baseURL();
    return test::runCli(words, sandbox);
  }

  test::StubHttpServer markets_;
  test::StubHttpServer busy_;  // holds the port the settings name for the webhook
};

TEST_F(OperandRules, EveryCommandWordReadsItsOperandsAsItsRulesSay) {
  const std::string modules =
      "prediction-markets, smart-money, technical-analysis, luxury, distress, property, ai, strategy, psychology, "
      "reasoning";
  const std::string actNeeds =
      "act needs a kind (harvest, research, deep_dive, verify, status, note, schedule, forecast, check_sources) and a "
      "target; see 'targets'";
  const std::string noModel = "Failed: No model is available. Start Ollama or add an API key in Settings.";
  const std::string removeNeeds = "remove-provider needs the id of a provider you added";
  const std::string resolveNeeds = "resolve needs a question id and yes, no or void";
  const std::string tryThis = "; try \"Nov 18 at 11:30pm\".";
  const std::string busy = std::to_string(busy_.port());
  const std::vector<Row> rows = {
      {{"stats"}, 0, "", "Database: "},
      {{"stats", "extra"}, 0, "", "Database: "},
      {{"providers", "extra"}, 0, "", "  Grok: "},
      {{"setup", "extra"}, 0, "", "  "},
      {{"rest"}, 0, "", "  grok: available"},
      {{"rest", "grok"}, 0, "", "  Couldn't read \"\"" + tryThis},
      {{"rest", "grok", "someday"}, 0, "", "  Couldn't read \"someday\"" + tryThis},
      {{"rest", "nosuch", "off"}, 0, "there is no provider nosuch; see 'providers'", "  grok: available"},
      {{"ingest", "extra"}, 0, "", kAny, true},
      {{"markets", "later"}, 0, "", kAny, true},
      // No model reads signals here: the count is taken, and the engine refuses.
      {{"extract"}, 1, "Failed: No model is available to read signals.", kNothing},
      {{"extract", "abc"}, 1, "Failed: No model is available to read signals.", kNothing},
      {{"extract", "24", "extra"}, 1, "Failed: No model is available to read signals.", kNothing},
      {{"geocode", "abc"}, 0, "", "  0 places located; "},
      {{"geocode", "40", "extra"}, 0, "", "  0 places located; "},
      {{"scan", "conflict", "now"}, 0, "", kAny, true},
      {{"sentrel", "extra"}, 0, "", "  Link, last 14 days: "},
      {{"canon-check", "nosuch"}, 1, "Failed: nosuch is not one of the canon's modules", kNothing},
      {{"relay"}, 1, "relay needs a question id, e.g. relay q6", kNothing},
      {{"relay", "x"}, 1, "relay needs a question id, e.g. relay q6", kNothing},
      {{"relay", "q999"}, 1, "Failed: there is no question 999", kNothing},
      {{"relay", "q1", "extra"}, 0, "", "  not sent: "},
      {{"metaculus"}, 0, "", "  0 open, 0 forecast, 0 resolved, 0 skipped"},
      {{"cases"}, 0, "", "  0 new; 0 resolved questions"},
      {{"cases", "abc"}, 0, "", "  0 new; 0 resolved questions"},
      {{"cases", "999"}, 0, "there is no question 999", "  0 new; 0 resolved questions"},
      {{"cases", "1", "extra"}, 0, "", "  0 new; 0 resolved questions"},
      {{"grow"}, 1, "grow needs a theme", kNothing},
      {{"grow", "wars", "abc", "extra"}, 1, noModel, kNothing},
      {{"import-markets", "extra"}, 0, "", kAny, true},
      {{"propose", "abc"}, 1, noModel, kNothing},
      {{"propose", "-1"}, 0, "", "  0 questions added"},
      {{"propose", "0", "extra"}, 0, "", "  0 questions added"},
      {{"ask"}, 1, "ask needs the question text", kNothing},
      {{"ask", " "}, 1, "ask needs the question text", kNothing},
      {{"ask", "Will it rain?", "someday"}, 1, "ask cannot read the date \"someday\"; give it as YYYY-MM-DD", kNothing},
      {{"ask", "Will it rain?", "2027-12-31", "extra"}, 0, "", "  Question 16 added"},
      {{"questions", "extra"}, 0, "", "  #"},
      {{"dossier"}, 1, "dossier needs a question id", kNothing},
      {{"dossier", "q1"}, 1, "dossier needs a question id", kNothing},
      {{"dossier", "999"}, 1, "Failed: there is no question 999", kNothing},
      {{"dossier", "1", "extra"}, 0, "", kAny},
      {{"forecast"}, 1, "forecast needs a question id or 'all'", kNothing},
      {{"forecast", "ALL"}, 1, "forecast needs a question id or 'all'", kNothing},
      {{"forecast", "999"}, 1, "Failed: there is no question 999", kNothing},
      {{"forecast", "1", "extra"}, 1, "Failed: No model is ready to forecast.", kNothing},
      {{"forecast", "all", "x"}, 1, "Failed: all 5 questions failed", "  ! #"},
      {{"forecast", "all", "-1", "extra"}, 0, "", kNothing},
      {{"impacts", "extra"}, 0, "", kAny, true},
      {{"simulate", "extra"}, 1, "simulate needs at least two questions with probabilities", kNothing},
      {{"check"}, 1, "check needs a question id", kNothing},
      {{"check", "abc"}, 1, "check needs a question id", kNothing},
      {{"check", "999"}, 1, "Failed: there is no question 999", kNothing},
      {{"check", "1", "extra"}, 1, "Failed: Checking an outcome needs a provider with search tools.", kNothing},
      // The settings' port is taken: a port operand that is no port falls back to it.
      {{"serve", "x"}, 1, "Failed: ", kNothing},
      {{"serve", "70000"}, 1, "Failed: ", kNothing},
      {{"serve", busy, "extra"}, 1, "Failed: ", kNothing},
      {{"targets", "extra"}, 0, "", kAny, true},
      {{"act"}, 1, actNeeds, kNothing},
      {{"act", "research"}, 1, actNeeds, kNothing},
      {{"act", "bogus", "sentrel"}, 1, actNeeds, kNothing},
      {{"act", "research", "sentrel", "999"}, 1, "Failed: there is no question 999", kNothing},
      {{"act", "note", "sentrel", "hello", "x", "extra"}, 1, "Failed: Sentrel's webhook address is not set.", kNothing},
      {{"actions", "extra"}, 0, "", kAny, true},
      {{"modules", "ALL"}, 0, "", "  prediction-markets: "},
      {{"modules", "all", "extra"}, 0, "", "  prediction-markets: "},
      {{"distil"}, 1, "distil needs a module: " + modules, kNothing},
      {{"distil", "nosuch"}, 1, "distil needs a module: " + modules, kNothing},
      {{"distil", "ai"}, 0, "", "  Frontier capability: "},
      {{"distil", "ai", "Frontier", "nosuch"}, 1, "there is no provider nosuch to distil from", kNothing},
      {{"rules", "nosuch"}, 0, "there is no module nosuch; the modules are " + modules, kNothing},
      {{"rules", "ai", "extra"}, 0, "", "  [ai; "},
      {{"positioning", "extra"}, 0, "", kAny, true},
      {{"volume", "extra"}, 0, "", kAny, true},
      {{"consolidate", "nosuch"}, 1, "there is no module nosuch, so every module is consolidated", kNothing},
      {{"yahoo", "6"}, 0, "", kNothing},
      {{"yahoo", "q999"}, 0, "there is no question 999", kNothing},
      {{"yahoo", "q1", "extra"}, 0, "", "  Will "},
      {{"starter-questions", "extra"}, 0, "", "  0 added"},
      {{"claude"}, 0, "", kAny},
      {{"claude", "plan", "extra"}, 0, "", kAny, true},
      {{"claude", "anything"}, 0, "", kAny, true},
      {{"mood", "6"}, 0, "", "q"},
      {{"mood", "q999"}, 0, "there is no question 999", kNothing},
      {{"mood", "q1", "extra"}, 0, "", "q1 "},
      {{"add-provider"}, 0, "", "  add-provider needs one of:"},
      {{"add-provider", "olama"}, 0, "there is no preset olama", "  add-provider needs one of:"},
      {{"add-provider", "groq", "extra"}, 0, "", "  Added Groq as groq at "},
      {{"remove-provider"}, 1, removeNeeds, kNothing},
      {{"remove-provider", "nosuch"}, 1, removeNeeds, kNothing},
      {{"remove-provider", "grok", "extra"}, 1, removeNeeds, kNothing},
      {{"mix", "nosuch"}, 0, "there is no sphere nosuch; the spheres are ", "  0 findings"},
      {{"mix", "q999"}, 0, "there is no question 999", "  No forecast with traced events for question 999."},
      {{"mix", "conflict", "extra"}, 0, "", "  0 findings"},
      {{"credits", "extra"}, 0, "", "  Nothing to credit yet: no forecast question has been resolved."},
      {{"celvar", "extra"}, 0, "", "  15 questions in "},
      {{"fast", "extra"}, 0, "", "  15 questions in "},
      {{"classify", "extra"}, 0, "", kAny, true},
      {{"weights", "extra"}, 0, "", kAny},
      {{"resolve"}, 1, resolveNeeds, kNothing},
      {{"resolve", "1"}, 1, resolveNeeds, kNothing},
      {{"resolve", "abc", "yes"}, 1, resolveNeeds, kNothing},
      {{"resolve", "1", "yes", "now"}, 1, resolveNeeds, kNothing},  // exactly two operands
      {{"resolve", "999", "yes"}, 1, "Failed: there is no question 999", kNothing},
      {{"resolve", "1", "no"}, 0, "", "  Question 1 resolved no"},
      {{"scores", "extra"}, 0, "", "  No resolved questions yet."},
      {{"neighbours"}, 0, "", "  Events"},
      {{"neighbours", "strait", "of", "hormuz"}, 0, "", "  Events"},
      {{"selftest", "extra"}, 0, "", "  Embedding backend: "},
      {{"use-local"}, 1, "use-local needs a model name, e.g. gemma4:12b", kNothing},
      {{"use-local", "gemma4:12b", "extra"}, 0, "", "  Local model set to gemma4:12b"},
      {{"use-embedding"}, 1, "use-embedding needs a model name, or 'apple'", kNothing},
      {{"use-embedding", "apple", "extra"}, 0, "", "  Embeddings: "},
  };
  for (const Word& word : kWords) {
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Row& row) { return row.args.front() == word.word; }))
        << word.word << " has no row";
  }

  // Each row on a copy of its own, three at a time: the machine is shared.
  std::vector<CliResult> results(rows.size());
  std::vector<CliResult> without(rows.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < rows.size(); i = next++) {
      const std::string db = temp_.file("rows/" + std::to_string(i) + ".sqlite").string();
      fs::create_directories(fs::path(db).parent_path());
      fs::copy_file(dbPath(), db);
      results[i] = runRow(rows[i].args, db);
      if (!rows[i].asWithoutLast) continue;
      const std::string other = temp_.file("rows/" + std::to_string(i) + "-without.sqlite").string();
      fs::copy_file(dbPath(), other);
      without[i] = runRow(Lines(rows[i].args.begin(), rows[i].args.end() - 1), other);
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const CliResult& result = results[i];
    SCOPED_TRACE(::testing::PrintToString(row.args));
    const std::string firstError = result.err.substr(0, result.err.find('\n'));
    if (row.asWithoutLast) {
      EXPECT_EQ(result.exitStatus, without[i].exitStatus) << result.err;
      EXPECT_EQ(result.err, without[i].err);
      continue;
    }
    EXPECT_EQ(result.exitStatus, row.status) << result.err;
    if (row.err.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_TRUE(firstError.starts_with(row.err)) << result.err;
    }
    // The settings' port is the one taken.
    if (row.args.front() == "serve") {
      EXPECT_NE(result.err.find("Address already in use"), std::string::npos);
    }
    const Lines report = reportLines(result.out);
    if (row.out == std::string(kNothing)) {
      EXPECT_EQ(report, Lines{}) << result.out;
    } else if (row.out != std::string(kAny)) {
      EXPECT_FALSE(report.empty()) << result.out;
      if (!report.empty()) {
        EXPECT_TRUE(report.front().starts_with(row.out)) << report.front();
      }
    }
  }
}

}  // namespace command_line_test
}  // namespace drovi

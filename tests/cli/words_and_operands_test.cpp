// The command line as a whole: every command word and how many operands it reads, the usage
// text (made from the command table), the usage lines docs/commands.md gives, and the exit
// statuses of operands that are one too many (2), cannot be read (2) or name nothing (1).
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/platform/files.h"

namespace drovi {
namespace command_line_test {

namespace fs = std::filesystem;
using test::CliResult;
using Lines = std::vector<std::string>;

constexpr std::size_t kAnyNumber = std::numeric_limits<std::size_t>::max();

struct Word {
  const char* word;
  std::size_t most;                       // the operands it reads at most; kAnyNumber: free words
  const char* unlistedBecause = nullptr;  // why the usage text leaves it out, when it does
};

// Every command word of the program, in the order of the usage text.
const Word kWords[] = {
    {"stats", 0},
    {"providers", 0},
    {"setup", 4},
    {"rest", kAnyNumber},  // the time is free words: "rest grok Nov 18 at 11:30pm"
    {"ingest", 0},
    {"markets", 1},
    {"extract", 1},
    {"geocode", 1},
    {"scan", kAnyNumber},
    {"sentrel", 0},
    {"canon-check", kAnyNumber, "a fleet command the usage text leaves out (docs/exchange-and-fleet.md has it)"},
    {"relay", 1, "a fleet command the usage text leaves out (docs/exchange-and-fleet.md has it)"},
    {"metaculus", kAnyNumber},
    {"cases", 1},
    {"grow", 2},
    {"import-markets", 0},
    {"propose", 1},
    {"ask", 2},
    {"questions", 0},
    {"dossier", 1},
    {"forecast", 2},
    {"impacts", 0},
    {"simulate", 0},
    {"check", 1},
    {"serve", 1},
    {"targets", 0},
    {"act", 4},
    {"actions", 0},
    {"modules", 1},
    {"distil", kAnyNumber},
    {"rules", 1},
    {"positioning", 0},
    {"volume", 0},
    {"consolidate", 1},
    {"yahoo", 1},
    {"starter-questions", 0},
    {"claude", 1},
    {"mood", 2},
    {"add-provider", 1},
    {"remove-provider", 1, "add-provider's description names it (\"remove-provider ID removes one\")"},
    {"mix", 1},
    {"credits", 0},
    {"celvar", 0},
    {"fast", 0, "celvar's synopsis names it (\"celvar (or fast)\")"},
    {"classify", 0},
    {"weights", 0},
    {"resolve", 2},
    {"scores", 0},
    {"neighbours", kAnyNumber},
    {"selftest", 0},
    {"use-local", 1},
    {"use-embedding", 1},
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
    "  cases [QUESTION-ID]        fetch resolved market questions for the reference class; show a question's\n"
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
  // The synopsis of the command's usage line ("ask TEXT [YYYY-MM-DD]"), from the line the
  // program writes after refusing an option the command does not read; empty, with a
  // failure, when the word is no command.
  std::string synopsisOf(const std::string& word) const {
    const CliResult result = run({word, "--no-such-option"});
    EXPECT_EQ(result.exitStatus, 2) << word;
    const Lines lines = linesOf(result.err);
    const std::string prefix = "usage: drovi-cli ";
    if (lines.size() != 2 || lines[0] != word + " has no option --no-such-option." || !lines[1].starts_with(prefix)) {
      ADD_FAILURE() << word << " is no command: " << result.err;
      return "";
    }
    return lines[1].substr(prefix.size());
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

TEST_F(CommandLine, AnOperandPastTheLastOneIsRefusedBeforeAnythingIsOpened) {
  for (const Word& word : kWords) {
    if (word.most == kAnyNumber) continue;
    SCOPED_TRACE(word.word);
    const Lines operands(word.most + 1, "extra");
    const CliResult result = run(words(word.word, operands));
    EXPECT_EQ(result.exitStatus, 2);
    const std::string takes = word.most == 0   ? " takes no operand: "
                              : word.most == 1 ? " takes one operand at most: "
                                               : " takes " + std::to_string(word.most) + " operands at most: ";
    EXPECT_TRUE(result.err.starts_with(word.word + takes + "\"extra\".\nusage: drovi-cli " + word.word)) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(defaultDbPath()));
  }
}

class CommandOperands : public test::CliSandbox {
 protected:
  CommandOperands() { useFirstRunDb(); }

  // runOnDb in a working folder of the sandbox: a command that wrongly went ahead (a setup
  // brief without a path) writes nothing beside the test.
  CliResult runInSandbox(std::vector<std::string> args) const {
    args.insert(args.end(), {"--db", dbPath()});
    test::CliOptions sandbox = options();
    sandbox.workingFolder = temp_.path().string();
    return test::runCli(args, sandbox);
  }
};

// An operand that cannot be read is a usage error (status 2) with the command's usage line,
// before the command does anything: nothing printed, nothing fetched, nothing listened on.
TEST_F(CommandOperands, AnOperandThatCannotBeReadIsAUsageError) {
  const std::string count = "; give a whole number, 0 or more.";
  const struct {
    Lines args;
    std::string problem;
  } cases[] = {
      {{"extract", "abc"}, "extract cannot read the count \"abc\"" + count},
      {{"geocode", "-1"}, "geocode cannot read the count \"-1\"" + count},
      {{"propose", "abc"}, "propose cannot read the count \"abc\"" + count},
      {{"grow", "wars", "abc"}, "grow cannot read the count \"abc\"" + count},
      {{"forecast", "all", "x"}, "forecast cannot read the count \"x\"" + count},
      {{"forecast", "5", "3"}, "forecast reads N only after 'all'"},
      {{"cases", "abc"}, "cases cannot read the question id \"abc\"; give a whole number."},
      {{"serve", "abc"}, "serve cannot read the port \"abc\"; give a number from 0 to 65535."},
      {{"serve", "65536"}, "serve cannot read the port \"65536\"; give a number from 0 to 65535."},
      {{"markets", "later"}, "markets cannot read \"later\"."},
      {{"modules", "ALL"}, "modules cannot read \"ALL\"."},
      {{"claude", "anything"}, "claude cannot read \"anything\"."},
      {{"yahoo", "6"}, "yahoo cannot read \"6\"."},
      {{"mood", "6"}, "mood cannot read \"6\"."},
      {{"mood", "refresh", "6"}, "mood cannot read \"6\"."},
      {{"mood", "q1", "q2"}, "mood cannot read \"q1\"."},
      {{"setup", "foo"}, "setup cannot read \"foo\"; a path follows --brief."},
      {{"setup", "--brief", "-x"}, "setup cannot read \"-x\"; a path follows --brief."},
      {{"scan", "conflict", "now"}, "scan reads nothing after the sphere conflict: \"now\""},
      {{"rest", "grok", "someday"}, "rest cannot read the time \"someday\"; try \"Nov 18 at 11:30pm\"."},
      {{"act", "note", "sentrel", "hello", "x"}, "act cannot read the question id \"x\"; give a whole number."},
      {{"act", "note", "sentrel", "1", "2"}, "act reads QUESTION-ID only when TEXT is no question id"},
      {{"relay", "x"}, "relay needs a question id, e.g. relay q6"},
      {{"dossier", "q1"}, "dossier needs a question id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult result = runInSandbox(c.args);
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_TRUE(result.err.starts_with(c.problem + "\nusage: drovi-cli " + c.args.front())) << result.err;
    EXPECT_EQ(linesOf(result.err).size(), 2u) << result.err;
    EXPECT_EQ(reportLines(result.out), Lines{});
  }
}

// An operand that is well-formed but names nothing fails (status 1) with what it could name,
// before the command does anything.
TEST_F(CommandOperands, AnOperandThatNamesNothingFails) {
  const std::string modules =
      "prediction-markets, smart-money, technical-analysis, luxury, distress, property, ai, strategy, psychology, "
      "reasoning";
  const std::string kinds =
      "act needs a kind (harvest, research, deep_dive, verify, status, note, schedule, forecast, check_sources) and a "
      "target; see 'targets'";
  const struct {
    Lines args;
    std::string err;  // its first line
  } cases[] = {
      {{"remove-provider", "nosuch"},
       "there is no provider nosuch; remove-provider needs the id of a provider you added"},
      {{"distil", "nosuch"}, "there is no module nosuch; distil needs a module: " + modules},
      {{"distil", "ai", "Frontier", "nosuch"}, "there is no provider nosuch to distil from; see 'providers'"},
      {{"act", "bogus", "sentrel"}, "there is no kind of action bogus; " + kinds},
      {{"act", "research", "sentrel", "999"}, "Failed: there is no question 999"},
      {{"add-provider", "olama"}, "there is no preset olama; add-provider needs one of:"},
      {{"rules", "nosuch"}, "there is no module nosuch; the modules are " + modules},
      {{"consolidate", "nosuch"}, "there is no module nosuch; the modules are " + modules},
      {{"canon-check", "strategy", "nosuch"}, "Failed: nosuch is not one of the canon's modules"},
      {{"rest", "nosuch", "off"}, "there is no provider nosuch; see 'providers'"},
      {{"cases", "999"}, "Failed: there is no question 999"},
      {{"yahoo", "q999"}, "Failed: there is no question 999"},
      {{"mix", "q999"}, "Failed: there is no question 999"},
      {{"relay", "999"}, "Failed: there is no question 999"},
      {{"dossier", "999"}, "Failed: there is no question 999"},
      {{"resolve", "999", "yes"}, "Failed: there is no question 999"},
      {{"mood", "q999"}, "Failed: q999 is no open question, so it has no crowd mood."},
      {{"forecast", "999"}, "Failed: That question no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult result = runInSandbox(c.args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.err);
    EXPECT_EQ(reportLines(result.out), Lines{});
  }
  const CliResult sphere = runInSandbox({"mix", "nosuch"});
  EXPECT_EQ(sphere.exitStatus, 1);
  EXPECT_TRUE(sphere.err.starts_with("there is no sphere nosuch; the spheres are ")) << sphere.err;
}

}  // namespace command_line_test
}  // namespace drovi

// The command line as a whole, checked against the command table the program runs
// (commandTable()): every row is well-formed, the usage text lists the rows it should, each
// word's help is its row, docs/commands.md lists every row and gives each usage line as the
// program writes it, and the operand rules of every command word with their exit statuses and
// messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/usage.h"
#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/files.h"
#include "drovi/records/engine_settings.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace command_line_test {

namespace fs = std::filesystem;
using cli::Command;
using cli::commandTable;
using test::CliResult;
using Lines = std::vector<std::string>;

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

// Width of a text in characters: UTF-8 continuation bytes take no column.
std::size_t columns(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The command's usage line without "usage: drovi-cli ": its word and operands.
std::string synopsisOf(const Command& command) {
  const std::string prefix = "usage: drovi-cli ";
  return cli::usageLine(command).substr(prefix.size());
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

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every row of the table is one the program can show and check: a distinct word, operands
// whose brackets pair, what it makes of them where it has any, its own message where it needs
// an operand, and a description.
TEST(CommandTable, EveryRowIsWellFormed) {
  ASSERT_FALSE(commandTable().empty());
  std::set<std::string> words;
  for (const Command& command : commandTable()) {
    const std::string word(command.word);
    SCOPED_TRACE(word);
    EXPECT_TRUE(words.insert(word).second) << "the word is in the table twice";
    ASSERT_EQ(cli::findCommand(word), &command);
    EXPECT_EQ(wordsOf(word), Lines{word});
    EXPECT_EQ(word.find_first_of("[]|"), std::string::npos);
    EXPECT_NE(command.handler, nullptr);
    EXPECT_FALSE(command.summary.empty());

    const std::string operands(command.operands);
    int depth = 0;
    for (const char c : operands) {
      if (c == '[') ++depth;
      if (c == ']' && --depth < 0) break;
    }
    EXPECT_EQ(depth, 0) << "unpaired brackets in \"" << operands << "\"";
    EXPECT_EQ(operands.find("  "), std::string::npos);
    EXPECT_TRUE(operands.empty() || (operands.front() != ' ' && operands.back() != ' '));
    // The list of operands in docs/commands.md says what each command with operands makes of them.
    EXPECT_EQ(operands.empty(), command.reads.empty())
        << "operands \"" << operands << "\", reads \"" << command.reads << "\"";
    if (!cli::neededOperands(command).empty()) {
      EXPECT_NE(command.needs, nullptr) << "needs \"" << operands << "\" but has no message for a missing one";
    }
    if (command.freeWords) {
      EXPECT_FALSE(operands.empty());
    }
    // A synopsis of its own names the word first and no value the operands do not have.
    if (!command.listedAs.empty()) {
      const std::string listed(command.listedAs);
      EXPECT_EQ(wordsOf(listed).front(), word);
      for (const std::string& placeholder : placeholdersOf(listed)) {
        EXPECT_TRUE(contains(placeholdersOf(operands), placeholder)) << listed;
      }
    }
  }
}

class CommandLine : public test::CliSandbox {};

// The usage text: the heading, then a line for each row the table lists (not Command::unlisted),
// in the table's order: two blanks, the synopsis padded to 27 characters (two blanks after a
// longer one), the description; then the closing lines.
TEST_F(CommandLine, TheUsageTextHasALineForEachListedRowOfTheTable) {
  const CliResult usage = run({});
  ASSERT_EQ(usage.exitStatus, 0);
  EXPECT_EQ(usage.err, "");
  EXPECT_EQ(usage.out, cli::usageText() + "\n");

  const Lines lines = linesOf(usage.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "drovi-cli [--db PATH] COMMAND");
  EXPECT_EQ(lines[1], "");
  Lines entries;
  for (std::size_t i = 2; i < lines.size() && !lines[i].empty(); ++i) entries.push_back(lines[i]);
  Lines expected;
  for (const Command& command : commandTable()) {
    if (command.unlisted) continue;
    const std::string synopsis = command.listedAs.empty() ? synopsisOf(command) : std::string(command.listedAs);
    const std::size_t width = columns(synopsis);
    expected.push_back("  " + synopsis + std::string(width >= 26 ? 2 : 27 - width, ' ') + std::string(command.summary));
  }
  EXPECT_EQ(entries, expected);
  // Each word the text leaves out is no entry of it.
  for (const Command& command : commandTable()) {
    if (!command.unlisted) continue;
    for (const std::string& entry : entries) EXPECT_NE(wordsOf(entry).front(), command.word) << entry;
  }
  // The closing lines follow one blank line.
  ASSERT_EQ(lines.size(), 2 + entries.size() + 3);
  EXPECT_EQ(lines[2 + entries.size()], "");
}

// "WORD --help" prints the word's own usage line and description, for every row (a word the
// usage text leaves out too), and opens nothing.
TEST_F(CommandLine, EachWordsHelpIsItsOwnRow) {
  const std::vector<Command>& table = commandTable();
  // Three at a time: the machine is shared.
  std::vector<CliResult> results(table.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < table.size(); i = next++) {
      results[i] = run({std::string(table[i].word), "--help", "--db", dbPath()});
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();

  for (std::size_t i = 0; i < table.size(); ++i) {
    const Command& command = table[i];
    const CliResult& result = results[i];
    SCOPED_TRACE(command.word);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "usage: drovi-cli " + synopsisOf(command) + "\n" + std::string(command.summary) +
                              "\n\"drovi-cli --help\" lists every command.\n");
  }
  EXPECT_FALSE(fs::exists(dbPath()));
}

// docs/commands.md's two lists made from the table, each between its two lines: every
// command with its usage line and description, and what each command makes of its operands.
struct MadeList {
  std::string name;
  std::string start;
  std::string end;
};
const MadeList kCommandList = {"list of commands", "<!-- commands: begin -->", "<!-- commands: end -->"};
const MadeList kOperandList = {"list of operands", "<!-- operands: begin -->", "<!-- operands: end -->"};

fs::path commandsDocument() { return fs::path(DROVI_FIXTURES_DIR) / ".." / ".." / "docs" / "commands.md"; }

// A Markdown table cell: a bar in it would end the cell.
std::string cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// The list of commands as the table makes it: each command's usage line and description, in
// the table's order, a Markdown table between blank lines.
Lines commandListFromTable() {
  Lines list = {"", "| command | what it does |", "|---|---|"};
  for (const Command& command : commandTable()) {
    std::string line = "| `" + cell(synopsisOf(command)) + "` | " + cell(command.summary);
    if (command.unlisted) line += "; not in `--help`'s list";
    list.push_back(line + " |");
  }
  list.emplace_back();
  return list;
}

// The list of operands as the table makes it: one line for each way of reading operands, in
// the order of the table's first word that reads them so, with every word that does; the
// words without operands first, which ignore any.
Lines operandListFromTable() {
  const std::string none = "none; any are ignored";
  std::vector<std::pair<std::string, Lines>> ways = {{none, {}}};
  for (const Command& command : commandTable()) {
    const std::string reads = command.reads.empty() ? none : std::string(command.reads);
    auto way = std::find_if(ways.begin(), ways.end(), [&](const auto& each) { return each.first == reads; });
    if (way == ways.end()) way = ways.insert(ways.end(), {reads, {}});
    way->second.push_back(std::string(command.word));
  }
  Lines list = {"", "| command | operands |", "|---|---|"};
  for (const auto& [reads, words] : ways) {
    if (words.empty()) continue;
    std::string line = "|";
    for (std::size_t i = 0; i < words.size(); ++i) line += (i == 0 ? " `" : ", `") + words[i] + "`";
    list.push_back(line + " | " + cell(reads) + " |");
  }
  list.emplace_back();
  return list;
}

// The lines of `from` that `to` lacks ("-") and those it adds ("+"), in order, with the line
// numbers of `from` (after `offset`).
std::string lineDiff(const Lines& from, const Lines& to, std::size_t offset) {
  // The longest common subsequence, from the end.
  std::vector<std::vector<std::size_t>> common(from.size() + 1, std::vector<std::size_t>(to.size() + 1, 0));
  for (std::size_t i = from.size(); i-- > 0;) {
    for (std::size_t j = to.size(); j-- > 0;) {
      common[i][j] = from[i] == to[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::string diff;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < from.size() || j < to.size()) {
    if (i < from.size() && j < to.size() && from[i] == to[j]) {
      ++i;
      ++j;
    } else if (i < from.size() && (j == to.size() || common[i + 1][j] >= common[i][j + 1])) {
      diff += "  line " + std::to_string(offset + i + 1) + " - " + from[i] + "\n";
      ++i;
    } else {
      diff += "  line " + std::to_string(offset + i + 1) + " + " + to[j] + "\n";
      ++j;
    }
  }
  return diff;
}

// Checks that `list` in `lines` is `made`; with DROVI_WRITE_COMMANDS_DOC set, puts `made` in
// its place instead (after a row is added or changed) and gives true when it did.
bool checkMadeList(Lines& lines, const MadeList& list, const Lines& made) {
  const auto start = std::find(lines.begin(), lines.end(), list.start);
  const auto end = std::find(start, lines.end(), list.end);
  if (start == lines.end() || end == lines.end()) {
    ADD_FAILURE() << "docs/commands.md lacks the lines that bound the " << list.name << ":\n"
                  << list.start << "\n"
                  << list.end;
    return false;
  }
  const Lines documented(start + 1, end);
  if (documented == made) return false;
  if (const char* write = std::getenv("DROVI_WRITE_COMMANDS_DOC"); write != nullptr && *write != '\0') {
    const auto at = lines.erase(start + 1, end);
    lines.insert(at, made.begin(), made.end());
    return true;
  }
  ADD_FAILURE() << "docs/commands.md's " << list.name << " is not the command table's (- the document, + the table):\n"
                << lineDiff(documented, made, static_cast<std::size_t>(start - lines.begin()) + 1)
                << "DROVI_WRITE_COMMANDS_DOC=1 drovi_test_cli --gtest_filter=CommandsDocument.* writes it anew.";
  return false;
}

// The two lists in docs/commands.md are the table's, line for line. With
// DROVI_WRITE_COMMANDS_DOC set, the test writes the table's lists into the document instead.
TEST(CommandsDocument, ListsEveryRowOfTheTable) {
  Lines lines = linesOf(files::readFile(commandsDocument()));
  const bool commandsWritten = checkMadeList(lines, kCommandList, commandListFromTable());
  const bool operandsWritten = checkMadeList(lines, kOperandList, operandListFromTable());
  if (!commandsWritten && !operandsWritten) return;
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  files::writeAtomically(commandsDocument(), out);
}

// Wherever else docs/commands.md names a command with a form of its operands, the form is the
// usage line itself (when it has brackets, bars or "..."), and its placeholders are the usage
// line's.
TEST(CommandsDocument, GivesEachUsageLineAsTheProgramWritesIt) {
  const Lines spans = codeSpans(files::readFile(commandsDocument()));
  for (const Command& command : commandTable()) {
    SCOPED_TRACE(command.word);
    const std::string synopsis = synopsisOf(command);
    EXPECT_TRUE(contains(spans, synopsis)) << "docs/commands.md lacks `" << synopsis << "`";
    const Lines placeholders = placeholdersOf(synopsis);
    for (const std::string& span : spans) {
      const Lines words = wordsOf(span);
      if (words.size() < 2 || words.front() != command.word) continue;
      if (span.find_first_of("[|") != std::string::npos || span.find("...") != std::string::npos) {
        EXPECT_EQ(span, synopsis) << "docs/commands.md gives `" << span << "`";
      }
      for (const std::string& each : words) {
        if (!isPlaceholder(each)) continue;
        EXPECT_TRUE(contains(placeholders, each))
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
// - a word that begins with "--" is an operand like any other;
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
      {{"stats", "--verbose"}, 0, "", "Database: "},
      {{"providers", "extra"}, 0, "", "  Grok: "},
      {{"setup", "extra"}, 0, "", "  "},
      {{"setup", "--force"}, 0, "", "  "},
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
      {{"ask", "--dashes lead this question?"}, 0, "", "  Question 16 added"},
      {{"ask", "Will it rain?\u202e"}, 1, "A question's text takes any text of at most 4096 bytes", kNothing},
      {{"questions", "extra"}, 0, "", "  #"},
      {{"dossier"}, 1, "dossier needs a question id", kNothing},
      {{"dossier", "q1"}, 1, "dossier needs a question id", kNothing},
      {{"dossier", "999"}, 1, "Failed: there is no question 999", kNothing},
      {{"dossier", "1", "extra"}, 0, "", kAny},
      {{"forecast"}, 1, "forecast needs a question id or 'all'", kNothing},
      {{"forecast", "ALL"}, 1, "forecast needs a question id or 'all'", kNothing},
      {{"forecast", "--all"}, 1, "forecast needs a question id or 'all'", kNothing},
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
      {{"distil", "ai", "Frontier", "nosuch"}, 1, "Failed: No model is ready to distil from.", kNothing},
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
  for (const Command& command : commandTable()) {
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const Row& row) { return row.args.front() == command.word; }))
        << command.word << " has no row";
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

#include "arguments.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cli_support.h"
#include "drovi/database/store.h"
#include "usage.h"

namespace drovi::cli {

namespace {

// The options drovi-cli reads besides the command words, which are the rows of the command
// table (commandTable, found by findCommand alone). A word is compared with these rows
// through isOption, never with a text of its own (scripts/check-words).
enum class Option { help, database };
struct OptionWord {
  std::string_view word;
  Option option;
};
constexpr OptionWord kOptions[] = {{"--help", Option::help}, {"-h", Option::help}, {"--db", Option::database}};

bool isOption(std::string_view word, Option option) {
  return std::any_of(std::begin(kOptions), std::end(kOptions),
                     [&](const OptionWord& row) { return row.option == option && row.word == word; });
}

bool asksForHelp(const std::string& word) { return isOption(word, Option::help); }

// "--db" as the command word: the only one, without its path, or a second "--db PATH" (only
// the first names the database).
constexpr std::string_view kDbWithoutPath = "--db must be followed by the path of the database.";
constexpr std::string_view kSecondDb = "Unknown command: --db (only the first --db PATH names the database)";

// Fewer operands than the usage line needs: the command's own message, then its usage line.
void refuseMissingOperands(const Command& command, const std::vector<std::string>& operands) {
  if (operands.size() >= neededOperands(command).size()) return;
  fail((command.needs ? command.needs() : std::string(command.word) + " needs more operands") + "\n" +
       usageLine(command));
}

// "WORD --help": the help of the command the words name, else the usage text.
void printHelp(std::vector<std::string> words) {
  std::erase_if(words, asksForHelp);
  startup::takeDatabasePath(words, std::string());
  const Command* command = words.empty() ? nullptr : findCommand(words.front());
  printLine(command ? commandHelp(*command) : usageText());
}

}  // namespace

const Command* readArguments(int argc, char** argv, Context& context) {
  std::vector<std::string> words(argv + 1, argv + argc);
  // Worked out first and always: this also moves a legacy database into its place.
  context.databasePath = Store::defaultPath();
  if (std::any_of(words.begin(), words.end(), asksForHelp)) {
    printHelp(words);
    return nullptr;
  }
  // The first "--db" that has a word after it, anywhere among the words.
  const startup::DatabaseChoice database = startup::takeDatabasePath(words, context.databasePath);
  context.databasePath = database.path;
  context.databaseGiven = database.given;
  if (words.empty()) {
    printLine(usageText());
    return nullptr;
  }
  // The command word becomes its row of the table or is refused; the rows alone go on.
  const std::string& word = words.front();
  context.rest.assign(words.begin() + 1, words.end());
  const Command* command = findCommand(word);
  if (!command) {
    if (isOption(word, Option::database)) usageError(context.rest.empty() ? kDbWithoutPath : kSecondDb);
    usageError("Unknown command: " + word);
  }
  context.command = command;
  refuseMissingOperands(*command, context.rest);
  return command;
}

}  // namespace drovi::cli

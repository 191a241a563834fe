#include "arguments.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cli_support.h"
#include "drovi/database/store.h"
#include "usage.h"

namespace drovi::cli {

namespace {

// "--db" as the command word: the only one, without its path, or a second "--db PATH" (only
// the first names the database).
constexpr std::string_view kDbWithoutPath = "--db must be followed by the path of the database.";
constexpr std::string_view kSecondDb = "Unknown command: --db (only the first --db PATH names the database)";

bool asksForHelp(const std::string& word) { return word == "--help" || word == "-h"; }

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
  context.arguments.assign(argv + 1, argv + argc);
  // Worked out first and always: this also moves a legacy database into its place.
  context.databasePath = Store::defaultPath();
  if (std::any_of(context.arguments.begin(), context.arguments.end(), asksForHelp)) {
    printHelp(context.arguments);
    return nullptr;
  }
  // The first "--db" that has a word after it, anywhere among the words.
  const startup::DatabaseChoice database = startup::takeDatabasePath(context.arguments, context.databasePath);
  context.databasePath = database.path;
  context.databaseGiven = database.given;
  if (context.arguments.empty()) {
    printLine(usageText());
    return nullptr;
  }
  context.word = context.arguments.front();
  context.rest.assign(context.arguments.begin() + 1, context.arguments.end());

  const Command* command = findCommand(context.word);
  if (!command) {
    if (context.word == "--db") usageError(context.rest.empty() ? kDbWithoutPath : kSecondDb);
    usageError("Unknown command: " + context.word);
  }
  refuseMissingOperands(*command, context.rest);
  return command;
}

}  // namespace drovi::cli

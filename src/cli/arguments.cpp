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

// A "--db" left among the words: one without its path, or a second one.
constexpr std::string_view kDbMisused = "--db must be followed by the path of the database, and given once.";

bool asksForHelp(const std::string& word) { return word == "--help" || word == "-h"; }

// An operand that looks like an option the command does not read: taking it as data would
// store a question "--verbose" or set an embedding model "--model" and clear every vector.
void refuseUnknownOptions(const Command& command, const std::vector<std::string>& operands) {
  for (const std::string& operand : operands) {
    if (operand.rfind("--", 0) != 0) continue;
    if (std::find(command.options.begin(), command.options.end(), operand) != command.options.end()) continue;
    if (operand == "--db") usageError(kDbMisused);
    fail(std::string(command.word) + " has no option " + operand + ".\n" + usageLine(command));
  }
}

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
    usageError(context.word == "--db" ? std::string(kDbMisused) : "Unknown command: " + context.word);
  }
  refuseUnknownOptions(*command, context.rest);
  refuseMissingOperands(*command, context.rest);
  return command;
}

}  // namespace drovi::cli

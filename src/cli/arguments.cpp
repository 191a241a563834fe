#include "arguments.h"

#include <algorithm>
#include <cstddef>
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
    startup::usageError(std::string(command.word) + " has no option " + operand + ".", usageLine(command));
  }
}

// Too few operands for the usage line, or one past the last the command reads.
void refuseOperandCount(const Command& command, const std::vector<std::string>& operands) {
  const OperandLimits limits = operandLimits(command);
  if (operands.size() < limits.needed.size()) {
    if (command.needs) startup::usageError(command.needs(), usageLine(command));
    std::string missing;
    for (std::size_t i = operands.size(); i < limits.needed.size(); ++i) missing += " " + limits.needed[i];
    startup::usageError(std::string(command.word) + " needs" + missing + ".", usageLine(command));
  }
  if (limits.most && operands.size() > *limits.most) {
    std::string extra;
    for (std::size_t i = *limits.most; i < operands.size(); ++i) {
      extra += (extra.empty() ? "\"" : ", \"") + operands[i] + "\"";
    }
    const std::string reads = *limits.most == 0   ? " takes no operand: "
                              : *limits.most == 1 ? " takes one operand at most: "
                                                  : " takes " + std::to_string(*limits.most) + " operands at most: ";
    startup::usageError(std::string(command.word) + reads + extra + ".", usageLine(command));
  }
}

}  // namespace

const Command* readArguments(int argc, char** argv, Context& context) {
  context.arguments.assign(argv + 1, argv + argc);
  // Worked out first and always: this also moves a legacy database into its place.
  context.databasePath = Store::defaultPath();
  if (std::any_of(context.arguments.begin(), context.arguments.end(), asksForHelp)) {
    printLine(usageText());
    return nullptr;
  }
  // The first "--db" that has a word after it, anywhere among the words.
  const startup::DatabaseChoice database = startup::takeDatabasePath(context.arguments, context.databasePath);
  context.databasePath = database.path;
  const bool databaseGiven = database.given;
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
  refuseOperandCount(*command, context.rest);
  if (databaseGiven) startup::requireFolder(context.databasePath);
  return command;
}

}  // namespace drovi::cli

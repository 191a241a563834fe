#include "arguments.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli_support.h"
#include "drovi/database/store.h"
#include "usage.h"

namespace drovi::cli {

namespace {

namespace fs = std::filesystem;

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
    usageError(std::string(command.word) + " has no option " + operand + ".");
  }
}

// A database named on the command line must be in a folder that exists: a mistyped folder
// would otherwise be created with a new, empty database in it.
void requireFolder(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return;  // the current folder
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  fail("Cannot open the database at " + path + ": there is no folder " + folder.string());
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
  bool databaseGiven = false;
  for (size_t i = 0; i < context.arguments.size(); ++i) {
    if (context.arguments[i] != "--db") continue;
    if (i + 1 < context.arguments.size()) {
      context.databasePath = context.arguments[i + 1];
      databaseGiven = true;
      context.arguments.erase(context.arguments.begin() + static_cast<std::ptrdiff_t>(i),
                              context.arguments.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    break;
  }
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
  if (databaseGiven) requireFolder(context.databasePath);
  return command;
}

}  // namespace drovi::cli

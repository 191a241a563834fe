// drovi-cli: the command-line program. Start-up and dispatch live here; the commands in
// their own files (commands_*.cpp), listed in command_table.cpp.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/signal_watcher.h"
#include "usage.h"

namespace {

using namespace drovi;
using namespace drovi::cli;

void printUsage() { printLine(usageText()); }

// Start-up and one command, in the order every run follows. Returns the exit status.
int run(int argc, char** argv) {
  Context context;
  context.arguments.assign(argv + 1, argv + argc);
  // Worked out first and always: this also moves a legacy database into its place.
  context.databasePath = Store::defaultPath();
  // The first "--db" that has a word after it, anywhere among the words.
  for (size_t i = 0; i < context.arguments.size(); ++i) {
    if (context.arguments[i] != "--db") continue;
    if (i + 1 < context.arguments.size()) {
      context.databasePath = context.arguments[i + 1];
      context.arguments.erase(context.arguments.begin() + static_cast<std::ptrdiff_t>(i),
                              context.arguments.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    break;
  }
  if (context.arguments.empty()) {
    printUsage();
    return 0;
  }
  context.word = context.arguments.front();
  context.rest.assign(context.arguments.begin() + 1, context.arguments.end());

  std::unique_ptr<Engine> engine;
  try {
    engine = std::make_unique<Engine>(context.databasePath);
  } catch (const std::exception& error) {
    fail("Cannot open the database at " + context.databasePath + ": " + error.what());
  }
  context.engine = engine.get();
  engine->onLog(printLogLine);
  engine->prepare();

  const Command* command = findCommand(context.word);
  if (!command) {
    printUsage();
    return 0;
  }
  try {
    command->handler(context);
  } catch (const std::exception& error) {
    fail(std::string("Failed: ") + error.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread starts: Ctrl-C, SIGTERM and a closed terminal end the model
  // tools this run started (each in a session of its own) and remove their folders.
  const SignalWatcher signals;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = 0;
  try {
    status = run(argc, argv);
  } catch (const ExitRequest& request) {
    status = request.status;
  } catch (const std::exception& error) {
    // Start-up errors outside the engine (no home folder for the default path).
    std::fprintf(stderr, "Failed: %s\n", error.what());
    status = 1;
  }
  std::fflush(stdout);
  return status;
}

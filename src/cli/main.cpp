// drovi-cli: the command-line program. Start-up and dispatch live here; the commands in
// their own files (commands_*.cpp), listed in command_table.cpp.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "arguments.h"
#include "cli_support.h"
#include "commands.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/signal_watcher.h"

namespace {

using namespace drovi;
using namespace drovi::cli;

// Start-up and one command, in the order every run follows. Returns the exit status.
int run(int argc, char** argv) {
  Context context;
  // The words are read, and refused when they are no command line of this program, before
  // any database is opened or created.
  const Command* command = readArguments(argc, argv, context);
  if (!command) return 0;

  std::unique_ptr<Engine> engine;
  try {
    engine = std::make_unique<Engine>(context.databasePath);
  } catch (const DatabaseDamagedError& error) {
    fail(std::string("Failed: ") + error.what());
  } catch (const std::exception& error) {
    fail("Cannot open the database at " + context.databasePath + ": " + error.what());
  }
  context.engine = engine.get();
  engine->onLog(printLogLine);
  try {
    engine->prepare();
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
  // A reader that goes away (`drovi-cli forecast 1 | head -1`) must not end the process in
  // the middle of its work: writes to the closed pipe fail instead, and the command finishes
  // what it stores, then ends with status 1 (below).
  std::signal(SIGPIPE, SIG_IGN);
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
  if (const std::optional<std::string> failure = outputFailure(); failure && status == 0) {
    std::fprintf(stderr, "Failed: standard output could not be written (%s)\n", failure->c_str());
    status = 1;
  }
  return status;
}

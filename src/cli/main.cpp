// drovi-cli: the command-line program. Start-up and dispatch live here; the commands in
// their own files (commands_*.cpp), listed in command_table.cpp. The start-up code it shares
// with drovi-dashboard is in src/startup/.
#include <exception>
#include <memory>
#include <string>

#include "arguments.h"
#include "cli_support.h"
#include "commands.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/signal_watcher.h"
#include "startup/startup.h"
#include "startup/stop_request.h"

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

  std::unique_ptr<Engine> engine = startup::openEngine(context.databasePath);
  context.engine = engine.get();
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
  // tools this run started (each in a session of its own) and remove their folders, then end
  // the run with the signal; a command that ends itself cleanly (serve) claims the stop.
  const SignalWatcher signals(2, [](int signal) {
    if (!startup::processStop().request()) SignalWatcher::endWith(signal);
  });
  return startup::runMain([&] { return run(argc, argv); });
}

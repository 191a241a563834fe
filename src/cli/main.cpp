// drovi-cli: the command-line program. Start-up lives here and in arguments.cpp, the dispatch
// in run_command.cpp; the commands in their own files (commands_*.cpp), listed in
// command_table.cpp. The start-up code it shares with drovi-dashboard is in src/startup/.
#include "arguments.h"
#include "commands.h"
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
  // Then what the command opens, and the command.
  runCommand(*command, context);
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

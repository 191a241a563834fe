// drovi-dashboard: the host of the dashboard server. It opens and prepares the engine as
// drovi-cli does (the start-up code in src/startup/), serves the dashboard until SIGINT or
// SIGTERM, then answers the request in hand, stops and closes the engine (status 0). A signal
// while the engine is still being prepared stops the preparation at its next step, and the
// engine is closed without serving (status 0); so does one that comes while the program is
// still starting, before main (see blockStopSignals). A second signal stops the engine, so
// that the request in hand no longer waits on outside services, and cuts short the answers
// being sent; a third ends the process by the signal.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/signal_watcher.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/server/viewer_server.h"
#include "startup/startup.h"
#include "startup/stop_request.h"

namespace {

using namespace drovi;

// The program's first own code, run from the executable's pre-initialisation array: before
// the libraries' initialisers, the static objects and main, it blocks SIGINT, SIGTERM and
// SIGHUP. A stop that comes while the program starts (the shared libraries' and the static
// objects' set-up take some tens of milliseconds under load) then waits, pending, for the
// signal watcher main makes first thing, which reads it and ends the program cleanly (status
// 0) instead of the signal's default ending it (status 143). Blocking changes no signal's
// disposition, so one ignored when the program started (nohup) is still seen as ignored. The
// raw system call: this runs before anything else is set up, sanitizers included.
void blockStopSignals(int, char**, char**) {
  const unsigned long mask = (1UL << (SIGINT - 1)) | (1UL << (SIGTERM - 1)) | (1UL << (SIGHUP - 1));
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &mask, nullptr, sizeof mask);
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const kBlockStopSignalsFirst)(int, char**,
                                                                                   char**) = blockStopSignals;

constexpr const char* kUsage =
    "Usage: drovi-dashboard [--db PATH] [--port N] [--network]\n"
    "\n"
    "Serves the Drovi dashboard on 127.0.0.1 until interrupted (Ctrl-C or SIGTERM).\n"
    "  --db PATH   the database (default: the one drovi-cli uses)\n"
    "  --port N    the port, 0 to 65535; 0 takes a free one (default: the setting viewerPort, 8788)\n"
    "  --network   listen on every interface, so that other computers can open it with its key";

// The options drovi-dashboard reads, each a row here (and a line of kUsage); a word is
// compared with these rows through optionOf, never with a text of its own
// (scripts/check-words).
enum class Option { help, database, port, network };
struct OptionWord {
  std::string_view word;
  Option option;
};
constexpr OptionWord kOptions[] = {{"--help", Option::help},
                                   {"-h", Option::help},
                                   {"--db", Option::database},
                                   {"--port", Option::port},
                                   {"--network", Option::network}};

// The option `word` is, none for any other word.
std::optional<Option> optionOf(std::string_view word) {
  for (const OptionWord& row : kOptions) {
    if (row.word == word) return row.option;
  }
  return std::nullopt;
}

struct Arguments {
  std::string databasePath;
  std::optional<std::uint16_t> port;
  bool network = false;
};

// The command line, read and checked before anything is opened. None when it asks for the
// usage text (printed on standard output, status 0).
std::optional<Arguments> readArguments(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  Arguments arguments;
  // Worked out first and always: this also moves a legacy database into its place.
  const std::string defaultPath = Store::defaultPath();
  for (const std::string& word : words) {
    if (optionOf(word) == Option::help) {
      startup::printLine(kUsage);
      return std::nullopt;
    }
  }
  const startup::DatabaseChoice database = startup::takeDatabasePath(words, defaultPath);
  arguments.databasePath = database.path;
  bool portGiven = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const std::optional<Option> option = optionOf(word);
    if (option == Option::network && !arguments.network) {
      arguments.network = true;
    } else if (option == Option::port && !portGiven) {
      portGiven = true;
      const std::string value = i + 1 < words.size() ? words[++i] : std::string();
      // At most five digits, no sign.
      const std::optional<std::uint16_t> port = value.size() <= 5 ? parseNumber<std::uint16_t>(value) : std::nullopt;
      if (!port) startup::usageError("--port must be followed by a port number from 0 to 65535.", kUsage);
      arguments.port = *port;
    } else if (option == Option::database) {
      startup::usageError("--db must be followed by the path of the database, and given once.", kUsage);
    } else {
      startup::usageError("Unknown argument: " + word, kUsage);
    }
  }
  if (database.given) startup::requireFolder(arguments.databasePath);
  return arguments;
}

// The setting viewerPort when it is a port, else the dashboard's default.
std::uint16_t settingsPort(Engine& engine) {
  const std::int64_t stored = engine.registry().settings().viewerPort;
  if (stored >= 0 && stored <= 65535) return static_cast<std::uint16_t>(stored);
  return ViewerServer::kDefaultPort;
}

int run(int argc, char** argv, startup::StopRequest& stop) {
  const std::optional<Arguments> arguments = readArguments(argc, argv);
  if (!arguments) return 0;

  std::unique_ptr<Engine> engine = startup::openEngine(arguments->databasePath);
  {
    // The engine is named to the stop request only while prepare() runs, whatever way it ends.
    struct Preparing {
      startup::StopRequest& stop;
      ~Preparing() { stop.whilePreparing(nullptr); }
    } preparing{stop};
    stop.whilePreparing(engine.get());
    try {
      engine->prepare();
    } catch (const std::exception& error) {
      // catch-all: top: the dashboard host ends with "Failed: ..." and the error's text
      startup::fail(std::string("Failed: ") + error.what());
    }
  }
  // Interrupted while preparing: the preparation stopped at its next step; nothing to serve,
  // and the engine closes as usual.
  if (stop.already()) return 0;
  Engine* logged = engine.get();
  ViewerServer server(*engine, arguments->port.value_or(settingsPort(*engine)), arguments->network,
                      [logged] { logged->log("The dashboard asked for the admin window; this host has none"); });
  try {
    server.start();  // a port in use fails here, before anything is printed
  } catch (const std::system_error& error) {
    startup::fail(startup::listenFailure(error, server.port(), "--port 0 picks a free one"));
  } catch (const std::exception& error) {
    // catch-all: top: the dashboard host ends with "Failed: ..." and the error's text
    startup::fail(std::string("Failed: ") + error.what());
  }
  // One write, so that no log line comes between them and a reader has them all at once.
  std::string lines = "  Dashboard: " + server.localAddress() + "\n  Key: " + server.key();
  if (arguments->network) {
    for (const std::string& address : server.networkAddresses()) lines += "\n  Network: " + address;
  }
  startup::printLine(lines);
  std::fflush(stdout);
  // A living dashboard fills the rows left without a vector (a rebuild under a writer, a
  // server that was down) while it runs.
  engine->startVectorFilling();

  // A second stop abandons the outside requests of the request in hand (it answers as after
  // a failed call) and cuts short the answers the first lets finish.
  stop.whenRepeated([&engine, &server] {
    engine->requestStop();
    server.hurry();
  });
  stop.wait();
  server.stop();  // the request in hand is answered first
  stop.whenRepeated(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  startup::StopRequest& stop = startup::processStop();
  stop.claim();  // the dashboard always ends itself
  // Before any other thread starts: SIGINT, SIGTERM (and a closed terminal) end the model
  // tools a start-up step may have started, then stop the server cleanly.
  const SignalWatcher signals(2, [](int signal) {
    if (!startup::processStop().request()) SignalWatcher::endWith(signal);
  });
  return startup::runMain([&] { return run(argc, argv, stop); });
}

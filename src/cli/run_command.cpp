// The dispatch of one command: what it opens, then its handler.
#include <exception>
#include <memory>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "startup/startup.h"

namespace drovi::cli {

void runCommand(const Command& command, Context& context) {
  context.command = &command;
  std::unique_ptr<Store> database;
  std::unique_ptr<Engine> engine;
  switch (command.opens) {
    case Opens::nothing:
      break;
    case Opens::database:
      if (context.databaseGiven) startup::requireFolder(context.databasePath);
      database = startup::openDatabase(context.databasePath);
      context.store = database.get();
      break;
    case Opens::engine:
      if (context.databaseGiven) startup::requireFolder(context.databasePath);
      engine = startup::openEngine(context.databasePath);
      context.engine = engine.get();
      context.store = &engine->store();
      break;
  }
  try {
    if (engine) engine->prepare();
    command.handler(context);
  } catch (const std::exception& error) {
    // catch-all: top: a command's failure ends it with "Failed: ..." and its text
    fail(std::string("Failed: ") + error.what());
  }
}

}  // namespace drovi::cli

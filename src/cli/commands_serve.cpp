// serve [PORT]: runs the webhook interface on 127.0.0.1 until SIGINT or SIGTERM.
#include <string>
#include <system_error>

#include "cli_support.h"
#include "commands.h"
#include "drovi/engine/engine.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/server/webhook_routes.h"
#include "drovi/server/webhook_server.h"
#include "startup/startup.h"
#include "startup/stop_request.h"

namespace drovi::cli {

namespace {

// The port: the first operand when it is a number from 0 to 65,535; else (no operand, a
// word, a number out of range) the settings' port when that is in range; else 8787.
std::uint16_t servePort(Context& context) {
  const std::optional<std::int64_t> asked = numberOperand(context, 0);
  if (asked && *asked >= 0 && *asked <= 65535) return static_cast<std::uint16_t>(*asked);
  const std::int64_t stored = context.engine->registry().settings().webhookPort;
  if (stored >= 0 && stored <= 65535) return static_cast<std::uint16_t>(stored);
  return WebhookServer::kDefaultPort;
}

}  // namespace

void commandServe(Context& context) {
  WebhookServer::Options options;
  options.checkHead = refuseWebhookHead;  // a request without the token is refused before its body is read
  WebhookServer server(*context.engine, servePort(context), handleWebhook, options);
  // SIGINT and SIGTERM stop the server from now on: the requests in hand are answered, the
  // engine closes and the command ends with status 0.
  startup::StopRequest& stop = startup::processStop();
  stop.claim();
  try {
    server.start();  // a port in use fails here, before anything is printed
  } catch (const std::system_error& error) {
    fail(startup::listenFailure(error, server.port(), "serve 0 picks a free one"));
  }
  // One write, so that no log line of the engine's background work comes between them.
  printLine("  Listening on " + server.address() + "\n  Token: " + server.token());
  // A living serve fills the rows left without a vector (a rebuild under a writer, a server
  // that was down) while it runs.
  context.engine->startVectorFilling();
  // A second stop abandons the model calls and other outside requests the handlers wait on
  // (they answer as after a failed call) and cuts short the answers the first lets finish.
  Engine& engine = *context.engine;
  stop.whenRepeated([&engine, &server] {
    engine.requestStop();
    server.hurry();
  });
  stop.wait();
  server.stop();
  stop.whenRepeated(nullptr);
}

}  // namespace drovi::cli

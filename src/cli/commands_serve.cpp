// serve [PORT]: runs the webhook interface on 127.0.0.1 until the process is killed.
#include <chrono>
#include <string>
#include <thread>

#include "cli_support.h"
#include "commands.h"
#include "drovi/engine/engine.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/server/webhook_routes.h"
#include "drovi/server/webhook_server.h"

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
  WebhookServer server(*context.engine, servePort(context), handleWebhook);
  server.start();  // a port in use fails here, before anything is printed
  printLine("  Listening on " + server.address());
  printLine("  Token: " + server.token());
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace drovi::cli

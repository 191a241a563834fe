// setup [--apply] [--exchange] [--brief [PATH]]: what this machine has, who does each job,
// the safe fixes and the setup brief.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli_support.h"
#include "commands.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/files.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/setup/role_plan.h"
#include "drovi/setup/setup_apply.h"
#include "drovi/setup/setup_scan.h"

namespace drovi::cli {

namespace {

std::string joined(const std::vector<std::string>& parts) { return text::joined(parts, ", "); }

std::string_view mark(RolePlan::Status status) {
  switch (status) {
    case RolePlan::Status::ok:
      return "\u2713";
    case RolePlan::Status::degraded:
      return "~";
    case RolePlan::Status::missing:
      return "\u2717";
    case RolePlan::Status::optional:
      return "\u00b7";
  }
  return "?";
}

}  // namespace

void commandSetup(Context& context) {
  Engine& engine = *context.engine;
  const auto given = [&context](std::string_view flag) {
    return std::find(context.rest.begin(), context.rest.end(), flag) != context.rest.end();
  };
  // The flags stand anywhere among the operands; other words are ignored, but for the path
  // after "--brief" ("--force" and the like too: the command reads no other flag).
  const bool createExchange = given("--exchange");

  SetupScan scan = scanSetup(engine);
  // An exchange folder that could not be made ends the command with status 1, after the
  // other fixes and the report.
  std::optional<std::string> exchangeFailure;
  if (given("--apply") || createExchange) {
    const AppliedSetup applied = applySetup(engine, scan, createExchange);
    for (const std::string& step : applied.messages) printLine("  done: " + step);
    exchangeFailure = applied.exchangeFailure;
    scan = scanSetup(engine);
  }
  const RolePlan plan = rolePlan(engine, scan);

  const std::optional<std::string> folder =
      scan.exchangeExists ? std::optional<std::string>(scan.exchangePath) : std::nullopt;
  if (const auto path = briefPath(context.rest, folder)) {
    // A failure names the path as the owner gave it, not the temporary file beside it.
    try {
      files::writeAtomically(files::expandTilde(*path), setupBrief(scan, plan));
    } catch (const std::filesystem::filesystem_error& error) {
      fail("Failed: cannot write the brief to " + *path + " (" + error.code().message() + ")");
    } catch (const files::HomeFolderError& error) {
      fail("Failed: cannot write the brief to " + *path + " (" + error.what() + ")");
    }
    printLine("  brief written to " + *path);
  }

  for (const SetupScan::Participant& p : scan.participants) {
    printLine(std::string("  ") + (p.ready ? "\u25cf" : "\u25cb") + " " + p.name + ": " + p.status + " [" +
              joined(p.capabilities.labels()) + "]");
  }
  printLine("  local: " +
            (scan.local.running ? outside_text::inOneLine(joined(scan.local.models)) : std::string("no server")) +
            "; " + std::to_string(scan.local.roundedMemoryGB()) + " GB, fits " + scan.local.suggestedSize);
  for (const RolePlan::Role& role : plan.roles) {
    printLine("  " + std::string(mark(role.status)) + " " + role.title + ": " +
              (role.who.empty() ? std::string("nobody") : joined(role.who)) + ". " + role.note);
    if (role.status == RolePlan::Status::ok) continue;
    for (const std::string& step : role.fix) printLine("      \u2192 " + step);
  }
  if (exchangeFailure) fail("Failed: " + *exchangeFailure);
}

}  // namespace drovi::cli

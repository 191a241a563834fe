/*
 * Applies the findings of a setup scan to the engine and writes the Markdown brief about them.
 * applySetup works in a fixed order: provider paths, local models, exchange folder,
 * model-assignment file, and last the reviewed mark in the settings table. setupReviewed and
 * opensOnSetup read that mark later to decide whether the setup screen opens. The brief is
 * separate: briefPath finds its destination from the command line, and setupBrief builds the text
 * from a scan and a role plan without touching the engine.
 */
#include "drovi/setup/setup_apply.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/claude_routing.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/exchange.h"
#include "drovi/platform/files.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/providers/sentrel_link.h"
#include "drovi/setup/role_plan.h"
#include "drovi/setup/setup_scan.h"

namespace drovi {

namespace {

// Written by applySetup and read by setupReviewed. With a different key, setups already marked
// would count as not reviewed.
constexpr const char* kReviewedKey = "setup.reviewed";
constexpr const char* kBriefFileName = "SETUP-BRIEF.md";

// Ends with the header of the participants table, so setupBrief must append the table rows
// directly after it.
constexpr std::string_view kBriefOpening =
    "# Drovi setup brief\n"
    "\n"
    "Drovi is a forecasting app on this machine. It reads the news into a weighted graph, asks a panel of\n"
    "language models for probabilities on yes/no questions, and scores them against outcomes. It uses\n"
    "whatever logins and models this machine has; this brief says what it found, who does each job, and what\n"
    "would make each better. You (or an assistant helping you) can work through the steps below.\n"
    "\n"
    "Ground rules for an assistant:\n"
    "- Never ask for, type, or store an API key, password or token. The person enters keys in Drovi,\n"
    "  Settings > Models; Drovi keeps them in the keychain.\n"
    "- Never put credentials in the exchange folder.\n"
    "- Ask the person before installing software, signing in, or creating paid accounts or bots.\n"
    "\n"
    "## What this machine has\n"
    "\n"
    "| Participant | Status | Can | Last worked |\n"
    "|---|---|---|---|\n";

constexpr std::string_view kBriefClosing =
    "## Without Grok\n"
    "\n"
    "Everything works without Grok. Gemini (Google search), Claude Code and Codex can all search the web, so\n"
    "they take the live scans, research and resolution checks; local open models read the news and sit on the\n"
    "panel. What is lost is X search: news and sentiment that appear on X first arrive later, and the crowd-mood\n"
    "reading uses Bluesky and Hacker News only.\n"
    "\n"
    "## A Sentrel fleet (optional)\n"
    "\n"
    "For twelve sphere specialists that search X and the web on a schedule, and a relay bot that answers\n"
    "Drovi's webhook, follow SENTREL-SETUP.md in the exchange folder (create the folder first from Drovi,\n"
    "Settings > Setup). The full webhook protocol is in WEBHOOK.md there.\n"
    "\n"
    "## After setup\n"
    "\n"
    "Open Drovi, Settings > Setup, and press Scan again. Ready participants are used automatically; the\n"
    "role plan should show no missing jobs.";

// "### TITLE (STATUS)", a blank line, the steps as a list, a blank line.
void appendSection(std::string& out, const std::string& title, std::string_view status,
                   const std::vector<std::string>& steps) {
  out += "### " + title + " (" + std::string(status) + ")\n\n";
  // The steps are joined rather than each ended with a newline, so exactly one blank line follows
  // the list. Both callers pass only lists that have steps.
  std::vector<std::string> items;
  items.reserve(steps.size());
  for (const std::string& step : steps) items.push_back("- " + step);
  out += text::joined(items, "\n") + "\n\n";
}

// Why the exchange folder at `root` could not be made: the path that failed and the reason.
std::string exchangeFailure(const std::filesystem::path& root, const std::exception& error) {
  std::string reason = error.what();
  // The text of a filesystem_error's what() usually repeats the paths, so the reason is rebuilt
  // from the error code and the first path. A failure on /data/x/in under the root /data/x reads
  // "cannot make the exchange folder at /data/x (/data/x/in: REASON)".
  if (const auto* fileError = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    reason = fileError->code().message();
    if (!fileError->path1().empty()) reason = fileError->path1().string() + ": " + reason;
  }
  // The root is still empty when the failure came before the folder's place was known, so the text
  // leaves it out.
  if (root.empty()) return "cannot make the exchange folder (" + reason + ")";
  return "cannot make the exchange folder at " + root.string() + " (" + reason + ")";
}

// The gap ranking of the to-do list: missing first, then degraded, then the rest.
int rank(RolePlan::Status status) {
  switch (status) {
    case RolePlan::Status::missing:
      return 0;
    case RolePlan::Status::degraded:
      return 1;
    // Holds optional and ok together; setupBrief drops the ok roles before it sorts, so only
    // optional ones get this rank there.
    default:
      return 2;
  }
}

}  // namespace

AppliedSetup applySetup(Engine& engine, const SetupScan& scan, bool createExchange) {
  ProviderRegistry& registry = engine.registry();
  AppliedSetup applied;
  std::vector<std::string>& messages = applied.messages;

  // Runs before the other steps, so an exception from saving the list leaves the rest of the setup
  // untouched.
  registry.update([&](std::vector<ProviderConfig>& list) {
    for (const SetupScan::Participant& participant : scan.participants) {
      if (!participant.foundAt) continue;
      // The match is by id in the list as it is now, not as it was when scanned, so edits made in
      // between are kept.
      const auto provider =
          std::find_if(list.begin(), list.end(), [&](const ProviderConfig& c) { return c.id == participant.id; });
      if (provider == list.end()) continue;  // removed since the scan
      provider->baseURL = *participant.foundAt;
      messages.push_back(participant.name + " now uses " + *participant.foundAt);
    }
    // Tells update whether anything changed. This works because messages is still empty when the
    // update begins; a message added earlier would report a change that did not happen.
    return !messages.empty();
  });

  registry.discoverLocalModels();

  std::filesystem::path exchangeRoot;
  try {
    // The root is fetched even when no folder was asked for, because the model-assignment file
    // below needs it. It is stored before bootstrap runs, so a failure there can still name the
    // folder.
    exchangeRoot = exchange(engine).root;
    if (createExchange) {
      const std::vector<std::string> written = exchange(engine).bootstrap();
      std::string message = "Exchange folder ready at " + exchangeRoot.string();
      if (!written.empty()) message += " (wrote " + text::joined(written, ", ") + ")";
      messages.push_back(std::move(message));
    }
  } catch (const std::filesystem::filesystem_error& error) {
    // A folder that cannot be made is reported; the remaining steps still run.
    if (createExchange) applied.exchangeFailure = exchangeFailure(exchangeRoot, error);
  } catch (const files::HomeFolderError& error) {
    if (createExchange) applied.exchangeFailure = exchangeFailure(exchangeRoot, error);
  }

  // The root is empty when exchange(engine) itself threw, and then there is no place to write the
  // file. When only bootstrap failed, the root is known and the write is still attempted.
  if (!exchangeRoot.empty())
    writeModelsFile(
        registry, [] { return SentrelLink::url(); }, exchangeRoot, engine.clock());
  // Set last, so a run stopped by an exception does not count as reviewed. A folder failure that
  // was caught above does not prevent the mark.
  SettingsStore(engine.store().db()).set(kReviewedKey, storedTimeText(engine.clock().now()));
  return applied;
}

// Only the presence of the key counts; the stored time is not read.
bool setupReviewed(Engine& engine) { return SettingsStore(engine.store().db()).get(kReviewedKey).has_value(); }

bool opensOnSetup(Engine& engine, const std::map<std::string, std::string>& environment) {
  if (setupReviewed(engine)) return false;
  // The names are looked up in the map the caller passes, not in the process environment itself.
  for (const char* name : {"DROVI_SECTION", "DROVI_TAB", "DROVI_QUESTION"}) {
    if (environment.count(name) > 0) return false;
  }
  return true;
}

std::optional<std::string> briefPath(const std::vector<std::string>& arguments,
                                     const std::optional<std::string>& exchangeFolder) {
  const auto flag = std::find(arguments.begin(), arguments.end(), "--brief");
  if (flag == arguments.end()) return std::nullopt;
  const auto next = flag + 1;
  // rfind with position 0 tests only the start of the text. "--brief out.md" gives out.md, while
  // "--brief --json" falls through to the default place, and so does a lone "-".
  if (next != arguments.end() && next->rfind("-", 0) != 0) return *next;
  if (!exchangeFolder) return std::string(kBriefFileName);
  return (std::filesystem::path(*exchangeFolder) / kBriefFileName).string();
}

std::string setupBrief(const SetupScan& scan, const RolePlan& plan) {
  std::string out(kBriefOpening);
  for (const SetupScan::Participant& p : scan.participants) {
    out += "| " + p.name + " | " + p.status + " | " + text::joined(p.capabilities.labels(), ", ") + " | " +
           (p.lastWorked ? dates::shortDateTime(*p.lastWorked) : std::string("never")) + " |\n";
  }

  // The leading newline leaves a blank line after the last row, which ends the Markdown table.
  out += "\nLocal models: ";
  if (scan.local.running) {
    out += "Ollama is running with " +
           (scan.local.models.empty() ? std::string("no models") : text::joined(scan.local.models, ", "));
  } else {
    out += "no local model server is running";
  }
  out += ".\nThis machine has " + std::to_string(scan.local.roundedMemoryGB()) +
         " GB of memory; a local chat model of " + scan.local.suggestedSize +
         " parameters fits.\nEmbeddings: " + scan.embedder;
  // The literal is made a std::string first, because two character pointers cannot be added.
  out += std::string(".\nSentrel webhook: ") + (scan.sentrelConfigured ? "set up" : "not set up");
  out += ". Exchange folder: " + (scan.exchangeExists ? scan.exchangePath : std::string("not created"));
  out += ".\n\n## Who does what\n\n| Job | Who | Status | Note |\n|---|---|---|---|\n";
  for (const RolePlan::Role& r : plan.roles) {
    out += "| " + r.title + " | " + (r.who.empty() ? std::string("nobody") : text::joined(r.who, ", ")) + " | " +
           std::string(toText(r.status)) + " | " + r.note + " |\n";
  }

  out += "\n## What to do, most useful first\n\n";
  // Holds pointers into plan.roles, which stay valid because the plan is const and outlives the
  // list.
  std::vector<const RolePlan::Role*> todo;
  for (const RolePlan::Role& r : plan.roles) {
    // An ok role can carry optional improvements; they are left out here, so this list holds only
    // jobs that are not fully covered.
    if (!r.fix.empty() && r.status != RolePlan::Status::ok) todo.push_back(&r);
  }
  // Stable, so roles of equal rank keep the plan's order. With reading degraded, scan missing and
  // harvest optional, the list runs scan, reading, harvest.
  std::stable_sort(todo.begin(), todo.end(),
                   [](const RolePlan::Role* a, const RolePlan::Role* b) { return rank(a->status) < rank(b->status); });
  if (todo.empty()) out += "Nothing essential is missing.\n";
  for (const RolePlan::Role* r : todo) appendSection(out, r->title, toText(r->status), r->fix);

  bool headed = false;
  for (const SetupScan::Participant& p : scan.participants) {
    // Participants switched off are skipped by the exact status text, so that wording must match
    // what the scan writes.
    if (p.ready || p.fix.empty() || p.status == "switched off") continue;
    // The heading waits for the first participant that passes the filter, so no empty section
    // appears.
    if (!headed) out += "## Participants not ready\n\n";
    headed = true;
    appendSection(out, p.name, p.status, p.fix);
  }

  out += kBriefClosing;
  return out;
}

}  // namespace drovi

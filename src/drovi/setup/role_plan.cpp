/*
 * Grades ten jobs from a setup scan and the provider registry's current answers, giving each job
 * its people or models, a status, a note and steps. rolePlan first gathers the facts that several
 * jobs share: the ready providers, whether any of them searches the web or X, the provider for
 * scans and whether the relay has a panel seat. It passes these to one builder per job, and each
 * builder fills in a Role by its own rules. The builders share no state, and the order of the
 * calls sets the order of the list. The status texts convert both ways through toText.
 */
#include "drovi/setup/role_plan.h"

#include <algorithm>
#include <set>

#include "drovi/engine/engine.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/providers/sentrel_link.h"
#include "drovi/setup/setup_scan.h"

namespace drovi {

namespace {

using Status = RolePlan::Status;
using Role = RolePlan::Role;

// A harvest older than this no longer counts as the fleet at work.
constexpr double kHarvestFreshSeconds = 172'800;  // 48 hours

// Shared by the panel and the relay roles, so the relay seat appears under the same name in both.
constexpr std::string_view kRelayName = "Sentrel (relay)";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Leaves status at the default, which is missing, so each builder has to set a status on every
// path that is not a gap.
Role role(std::string id, std::string title) {
  Role r;
  r.id = std::move(id);
  r.title = std::move(title);
  return r;
}

// The model family a panel member belongs to; every hosted OpenAI-compatible address is a
// family of its own.
std::string family(const ProviderConfig& p) {
  // Members that return the same text count once in panelRole. A Claude API entry and Claude Code
  // are both "anthropic", so together they add one family, not two.
  switch (p.kind) {
    case ProviderKind::grok:
    case ProviderKind::grokCLI:
      return "xai";
    case ProviderKind::claude:
    case ProviderKind::claudeCode:
      return "anthropic";
    case ProviderKind::gemini:
      return "google";
    case ProviderKind::codexCLI:
      return "openai";
    case ProviderKind::ollama:
      return "local";
    case ProviderKind::appleOnDevice:
      return "apple";
    case ProviderKind::openAICompatible:
      // A compatible server that isLocal() accepts joins Ollama in "local". Hosted addresses are
      // compared as exact text, so two entries with the same baseURL are one family, and any
      // difference in spelling makes two.
      return p.isLocal() ? "local" : p.baseURL;
  }
  return p.baseURL;
}

// The grade follows where the model runs, not how strong it is: a local model is ok, while a
// hosted one is degraded because every story spends money or allowance.
Role readingRole(ProviderRegistry& registry, const SetupScan& scan) {
  Role r = role("reading", "Reading news into the graph");
  const auto p = registry.providerFor(ModelTask::reading);
  if (!p) {
    r.status = Status::missing;
    r.note = "Nothing can read the news into the graph.";
    r.fix = {"Install Ollama (free), or add any model."};
  } else if (p->isLocal()) {
    r.who = {p->name};
    r.status = Status::ok;
    r.note = "Free and private on this machine.";
  } else {
    r.who = {p->name};
    r.status = Status::degraded;
    r.note =
        std::string("Every story is read by a ") +
        (isSubscription(p->kind) ? "subscription, which spends its allowance" : "paid model, which costs per story") +
        ".";
    r.fix = {"Install Ollama and pull a chat model of " + scan.local.suggestedSize +
             " parameters; Drovi uses it for reading automatically."};
  }
  return r;
}

// The provider is chosen once in rolePlan and passed in, so this role and the harvest role name
// the same one.
Role scanRole(const std::optional<ProviderConfig>& scanProvider, bool xSearch) {
  Role r = role("scan", "Live scans of the spheres");
  if (!scanProvider) {
    r.status = Status::missing;
    r.note = "No model that can search is set up, so Drovi sees only its feeds.";
    r.fix = {"Add Gemini (Google search), Claude Code, Codex or Grok."};
  } else if (xSearch) {
    r.who = {scanProvider->name};
    r.status = Status::ok;
    r.note = "Searches the web and X.";
  } else {
    r.who = {scanProvider->name};
    r.status = Status::degraded;
    r.note = "Searches the web, not X: news that breaks on X arrives later.";
    r.fix = {"Optional: add Grok (an xAI API key, or the Grok CLI) for X search."};
  }
  return r;
}

Role harvestRole(const SetupScan& scan, bool anySearcher, const std::optional<ProviderConfig>& scanProvider,
                 TimePoint now) {
  Role r = role("harvest", "Sphere harvests");
  if (scan.sentrelConfigured) {
    r.who = {"Sentrel fleet"};
    // The comparison is strict: a harvest 172,799 seconds old is fresh, one of exactly 172,800 is
    // not. With no harvest recorded the first test fails, so a configured fleet that has never
    // delivered is degraded too.
    if (scan.lastHarvest && now - *scan.lastHarvest < kHarvestFreshSeconds) {
      r.status = Status::ok;
      r.note = "Twelve specialists write findings to the exchange.";
    } else {
      r.status = Status::degraded;
      r.note = "The webhook is set but no findings have arrived in two days.";
      r.fix = {"Check the sphere bots' routines (SENTREL-SETUP.md in the exchange folder)."};
    }
    return r;
  }
  if (anySearcher) {
    // anySearcher comes from the ready list and scanProvider from the registry's choice for the
    // task, so the second is tested before its name is read.
    r.who = {"live scans by " + (scanProvider ? scanProvider->name : std::string())};
    r.status = Status::optional;
  } else {
    r.status = Status::missing;
  }
  r.note = "No Sentrel fleet: scheduled scans by a searching model stand in, one sphere at a time.";
  r.fix = {"Optional: build a Sentrel fleet (SENTREL-SETUP.md in the exchange folder)."};
  return r;
}

Role researchRole(ProviderRegistry& registry, const std::vector<ProviderConfig>& ready) {
  Role r = role("research", "Research, deep dives and checks");
  // The target is either the kSentrel marker or a provider id, and both need turning into a
  // display name.
  const auto target = modelTarget(registry, ModelTask::research, [] { return SentrelLink::url(); });
  if (!target) {
    r.status = Status::missing;
    r.note = "Nothing can research a question.";
    r.fix = {"Add a model that can search."};
    return r;
  }
  std::string name = *target;
  if (*target == kSentrel) {
    name = "Sentrel";
  } else {
    // The id is looked up in the list of ready providers taken at the start of the plan. If it is
    // not there, the raw id stays as the name, so the role never ends up without one.
    const auto p = std::find_if(ready.begin(), ready.end(), [&](const ProviderConfig& c) { return c.id == *target; });
    if (p != ready.end()) name = p->name;
  }
  r.who = {name};
  r.status = Status::ok;
  r.note = "Background, base rates and checks for questions.";
  return r;
}

Role panelRole(ProviderRegistry& registry, bool relaySeat) {
  Role r = role("panel", "Forecast panel");
  const std::vector<ProviderConfig> panel = registry.panel();
  std::set<std::string> families;
  for (const ProviderConfig& p : panel) {
    r.who.push_back(p.name);
    families.insert(family(p));
  }
  if (relaySeat) r.who.emplace_back(kRelayName);
  const size_t members = r.who.size();
  // The relay counts as "xai", so it adds a family only when no panel member has that one already.
  // Grok and Claude with the relay give "3 members from 2 model families"; Gemini and Claude with
  // it give 3 from 3.
  const size_t familyCount = families.size() + (relaySeat && families.count("xai") == 0 ? 1 : 0);
  r.note = std::to_string(members) + " member" + (members == 1 ? "" : "s") + " from " + std::to_string(familyCount) +
           " model famil" + (familyCount == 1 ? "y" : "ies") +
           ". Pooling works best with three or more families, because they make different mistakes.";
  if (families.size() >= 3) {
    r.status = Status::ok;
  } else {
    r.status = panel.empty() ? Status::missing : Status::degraded;
    r.fix = {"Add members from other families: Claude, ChatGPT (Codex), Gemini, Grok, or a local open model."};
  }
  return r;
}

Role reasoningRole(ProviderRegistry& registry) {
  Role r = role("reasoning", "Writing questions, cross-impact, merging rules");
  const auto p = registry.providerFor(ModelTask::reasoning);
  if (!p) {
    r.status = Status::missing;
    // Any model at all lifts this role out of missing, but only the strongReasoning capability
    // makes it ok.
    r.note = "Nothing can write questions, estimate cross-impacts or merge rules.";
    r.fix = {"Add a frontier model (a subscription CLI or an API key), or any model at all."};
  } else if (p->capabilities().contains(Capabilities::strongReasoning)) {
    r.who = {p->name};
    r.status = Status::ok;
    r.note = "A frontier model writes questions, cross-impacts and merges rules.";
  } else {
    r.who = {p->name};
    r.status = Status::degraded;
    r.note = "Only a local model is available for careful jobs.";
    r.fix = {"Add a frontier model (a subscription CLI or an API key)."};
  }
  return r;
}

Role distilRole(ProviderRegistry& registry) {
  Role r = role("distil", "Distilling expert rules");
  for (const ProviderConfig& p : registry.distillers()) r.who.push_back(p.name);
  // Cross-checking needs two models, so the grade is a plain count: none is missing, one is
  // degraded, two or more are ok.
  r.status = r.who.size() >= 2 ? Status::ok : r.who.size() == 1 ? Status::degraded : Status::missing;
  r.note = "A rule or principle two models give independently counts twice.";
  if (r.who.size() < 2) r.fix = {"Add a second model so rules can be cross-checked."};
  return r;
}

Role embeddingsRole(const SetupScan& scan) {
  Role r = role("embeddings", "Matching by meaning (embeddings)");
  r.who = {scan.embedder};
  // The kind of embedder is recognised by phrases inside its display text. Rewording "feature
  // hashing" or "local model server" where that text is made would change the grade and note here
  // without any error.
  const bool hashing = contains(scan.embedder, "feature hashing");
  r.status = hashing ? Status::degraded : Status::ok;
  // Returns before the steps are added, since a model on a local server leaves nothing to suggest.
  if (contains(scan.embedder, "local model server")) {
    r.note = "A neural embedding model on the GPU.";
    return r;
  }
  // A text with neither phrase is taken to be Apple's sentence embedding, so a new kind of
  // embedder needs its own branch before this one.
  if (hashing) {
    r.note = "Word hashing stands in, which matches by words, not meaning.";
  } else {
    r.note = "Apple's sentence embedding, on the CPU: matches by meaning.";
    if (scan.local.hasEmbedding) r.note += " A GPU embedding model is installed and could be used instead.";
  }
  r.fix = {
      scan.local.hasEmbedding
          ? "Optional: choose the installed embedding model with `drovi-settings embeddingModel NAME` (the graph is "
            "re-embedded once)."
          : "Optional: install Ollama and run `ollama pull embeddinggemma`, then choose it with `drovi-settings "
            "embeddingModel embeddinggemma`."};
  return r;
}

// Without a seat the status is optional, not missing, so the absent relay is not reported as a
// gap.
Role relayRole(bool relaySeat) {
  Role r = role("relay", "Sentrel relay seat on the panel");
  if (relaySeat) {
    r.who = {std::string(kRelayName)};
    r.status = Status::ok;
    r.note = "Forecasts from the Sentrel allowance join the panel.";
  } else {
    r.status = Status::optional;
    r.note = "Optional: needs a Sentrel relay bot (SENTREL-SETUP.md).";
  }
  return r;
}

Role exchangeRole(const SetupScan& scan) {
  Role r = role("exchange", "Exchange folder");
  r.who = {scan.exchangePath};
  if (scan.exchangeExists) {
    r.status = Status::ok;
    r.note = "Where outside agents leave findings and answers.";
  } else {
    r.status = Status::optional;
    r.note = "Not created yet; needed only for outside agents.";
    r.fix = {"Create it (Apply, or `drovi-cli setup --exchange`)."};
  }
  return r;
}

}  // namespace

// The switch names each status and has no default; the empty text is reached only by a value
// outside the enum.
std::string_view toText(RolePlan::Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::degraded:
      return "degraded";
    case Status::missing:
      return "missing";
    case Status::optional:
      return "optional";
  }
  return "";
}

std::optional<RolePlan::Status> rolePlanStatusFromText(std::string_view raw) {
  // Searches by toText, so the two directions cannot disagree on spelling. A new status must be
  // added to this list as well, or its text will not be read back.
  for (Status s : {Status::ok, Status::degraded, Status::missing, Status::optional}) {
    if (toText(s) == raw) return s;
  }
  return std::nullopt;
}

// Returns copies, which stay valid after the plan is gone. Optional roles are left out even when
// they have steps.
std::vector<RolePlan::Role> RolePlan::gaps() const {
  std::vector<Role> out;
  for (const Role& r : roles) {
    if (r.status == Status::missing || r.status == Status::degraded) out.push_back(r);
  }
  return out;
}

RolePlan rolePlan(Engine& engine, const SetupScan& scan) {
  ProviderRegistry& registry = engine.registry();
  const std::vector<ProviderConfig> ready = registry.readyProviders();
  bool anySearcher = false;
  bool xSearch = false;
  for (const ProviderConfig& p : ready) {
    const Capabilities can = p.capabilities();
    // This test comes first, so X search counts only for a provider that can also search the web.
    if (!can.contains(Capabilities::webSearch)) continue;
    anySearcher = true;
    xSearch = xSearch || can.contains(Capabilities::xSearch);
  }
  // The relay needs both the Sentrel setup and its own switch; the one value feeds the panel and
  // the relay role, so they agree on the seat.
  const bool relaySeat = scan.sentrelConfigured && scan.relayOn;
  const auto scanProvider = registry.providerFor(ModelTask::scan);

  RolePlan plan;
  plan.roles.push_back(readingRole(registry, scan));
  plan.roles.push_back(scanRole(scanProvider, xSearch));
  // Time comes from the engine's clock, so the age of a harvest is measured on the same clock the
  // engine runs by.
  plan.roles.push_back(harvestRole(scan, anySearcher, scanProvider, engine.clock().now()));
  plan.roles.push_back(researchRole(registry, ready));
  plan.roles.push_back(panelRole(registry, relaySeat));
  plan.roles.push_back(reasoningRole(registry));
  plan.roles.push_back(distilRole(registry));
  plan.roles.push_back(embeddingsRole(scan));
  plan.roles.push_back(relayRole(relaySeat));
  plan.roles.push_back(exchangeRole(scan));
  return plan;
}

}  // namespace drovi

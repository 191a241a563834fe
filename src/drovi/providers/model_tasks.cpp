/*
 * Decides which configured provider, or the agent fleet, does each kind of model job, and reports
 * the outcome. A fixed table holds the tasks' texts, and small filters pick from provider lists.
 * The usual path tries the owner's chosen ids first and then a rule for the task; modelTarget adds
 * the fleet to it for harvest and research. modelAssignments runs these choices for each task, and
 * writeModelsFile stores its answer beside the owner's choices.
 */
#include "drovi/providers/model_tasks.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"
#include "drovi/platform/time.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

// The views point at string literals, which last for the whole run. The id is also the task's key
// in the settings, so changing one detaches the choices saved under it.
struct TaskInfo {
  ModelTask task;
  std::string_view id;
  std::string_view title;
  std::string_view icon;
  std::string_view blurb;
  std::string_view automatic;
};

// Rows must follow the order of the ModelTask enumerators, because info uses the enumerator's
// number as the index: scan is 2 and reads the third row. A misplaced row would give a task
// another one's id and chosen models.
constexpr std::array<TaskInfo, 11> kTasks = {{
    {ModelTask::reading, "reading", "Reading news into the graph", "doc.text.magnifyingglass",
     "Bulk work on every story. A local model keeps it free.", "local model first, then the cheapest paid one"},
    {ModelTask::triage, "triage", "Celvar: quick reads of new items", "bolt",
     "Celvar's reads (Type 1.5). Between panel sessions Celvar keeps every question current by arithmetic alone "
     "(Type 1); this job has a local model read the newest items behind the most pressing questions, so that only "
     "relevant news counts and the panel is called only when a question has really moved.",
     "a local model only (Ollama, then Apple's); a cloud model only if you choose one"},
    {ModelTask::scan, "scan", "Live scans of the spheres", "dot.radiowaves.left.and.right",
     "Searches for what is new in one sphere, when scans use a model (Settings > Search). Needs a model that can "
     "search; only Grok also searches X.",
     "the best searcher: X search first, then a per-token API, then any"},
    {ModelTask::digest, "digest", "Writing up searched news", "text.append",
     "Writes up what the news search services found for a sphere scan. A small local model is enough.",
     "Ollama first, then the cheapest paid one, then a subscription, Apple's model last"},
    {ModelTask::harvest, "harvest", "Sphere harvests on request", "tray.and.arrow.down",
     "Sent from a sphere's dashboard. Sentrel's specialists, or a model that searches.",
     "Sentrel, else the live-scan model"},
    {ModelTask::research, "research", "Research, deep dives and checks", "magnifyingglass",
     "Background on a question, deep dives when a forecast moves, and claim checks.",
     "Sentrel, else the live-scan model"},
    {ModelTask::panel, "panel", "Forecast panel", "person.3",
     "Each member forecasts independently; answers are pooled by track record.",
     "every model marked as a panel member"},
    {ModelTask::reasoning, "reasoning", "Writing questions, cross-impact, merging rules", "brain",
     "Short, careful jobs that need a strong model.", "the first cloud model on the panel"},
    {ModelTask::distil, "distil", "Distilling expert rules", "flask",
     "Each model proposes practitioners' rules; agreement between models counts as a vote.", "every connected model"},
    {ModelTask::resolution, "resolution", "Checking whether questions resolved", "checkmark.seal",
     "Suggests whether a question has settled. You confirm. Needs search.",
     "the best searcher: X search first, then a per-token API, then any"},
    {ModelTask::geocode, "geocode", "Locating unfamiliar places", "mappin.and.ellipse",
     "Finds where places the strategic locations module does not know are, once each. Any model will do.",
     "local model first, then the cheapest paid one, then a subscription"},
}};

const TaskInfo& info(ModelTask task) { return kTasks[static_cast<size_t>(task)]; }

using List = std::vector<ProviderConfig>;

std::optional<ProviderConfig> first(const List& list, bool (*keep)(const ProviderConfig&)) {
  for (const ProviderConfig& c : list) {
    if (keep(c)) return c;
  }
  return std::nullopt;
}

std::optional<ProviderConfig> firstOf(const List& list) {
  if (list.empty()) return std::nullopt;
  return list.front();
}

// The bulk price, a price of 0 or below counting as infinitely expensive.
double bulkCost(const ProviderConfig& c) {
  // With main prices 3 and 15 and no separate cheap model the sum is 18; with a different cheap
  // model at 1 and 5 it is 6, and the main prices play no part.
  const double sum =
      c.cheapModel.empty() || c.cheapModel == c.model ? c.priceIn + c.priceOut : c.cheapPriceIn + c.cheapPriceOut;
  return sum > 0 ? sum : std::numeric_limits<double>::infinity();
}

// The cheapest of those `keep` admits, the earlier one winning a tie.
std::optional<ProviderConfig> cheapest(const List& list, bool (*keep)(const ProviderConfig&)) {
  const ProviderConfig* best = nullptr;
  for (const ProviderConfig& c : list) {
    // The null test admits the first match whatever its cost, so a list whose sums are all
    // infinite still yields an entry. Of the sums 18, 6 and 6 the second is kept, since the
    // comparison is strict.
    if (keep(c) && (best == nullptr || bulkCost(c) < bulkCost(*best))) best = &c;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool notApple(const ProviderConfig& c) { return c.kind != ProviderKind::appleOnDevice; }
bool localNotApple(const ProviderConfig& c) { return c.isLocal() && notApple(c); }
bool local(const ProviderConfig& c) { return c.isLocal(); }
// Says only that the provider is no subscription, so a local one passes too. Where
// automaticProvider uses it, an earlier step has already returned such local candidates.
bool paid(const ProviderConfig& c) { return !isSubscription(c.kind); }
bool paidNotApple(const ProviderConfig& c) { return paid(c) && notApple(c); }
// The address counts as well as the kind: an OpenAI-compatible server on the owner's network is
// not cloud, while the command-line tools, whose baseURL is an executable, are.
bool cloud(const ProviderConfig& c) {
  return c.kind != ProviderKind::ollama && c.kind != ProviderKind::appleOnDevice &&
         !ProviderConfig::isOwnNetwork(c.baseURL);
}

std::optional<ProviderConfig> withID(const List& list, const std::string& id) {
  for (const ProviderConfig& c : list) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

bool fleetReady(const FleetAddress& fleetAddress) {
  // Calling an empty std::function throws std::bad_function_call, so an unset one is taken as no
  // fleet.
  if (!fleetAddress) return false;
  return fleetAddress().rfind("http", 0) == 0;
}

bool isFleetTask(ModelTask task) { return task == ModelTask::harvest || task == ModelTask::research; }

}  // namespace

std::string_view toText(ModelTask task) { return info(task).id; }

std::optional<ModelTask> modelTaskFromText(std::string_view id) {
  for (const TaskInfo& t : kTasks) {
    if (t.id == id) return t.task;
  }
  return std::nullopt;
}

std::string_view title(ModelTask task) { return info(task).title; }
std::string_view icon(ModelTask task) { return info(task).icon; }
std::string_view blurb(ModelTask task) { return info(task).blurb; }
std::string_view automaticText(ModelTask task) { return info(task).automatic; }
bool takesMany(ModelTask task) { return task == ModelTask::panel || task == ModelTask::distil; }
bool needsSearch(ModelTask task) {
  return task == ModelTask::scan || task == ModelTask::harvest || task == ModelTask::research ||
         task == ModelTask::resolution;
}
bool needsLocal(ModelTask task) { return task == ModelTask::triage; }
bool sentrelCan(ModelTask task) { return isFleetTask(task); }

// ---- The registry's side -----------------------------------------------------------------------

std::vector<std::string> ProviderRegistry::chain(ModelTask task) const {
  const EngineSettings s = settings();
  const auto it = s.taskModels.find(std::string(toText(task)));
  // A task without an entry gives an empty chain, which leaves the callers nothing to try and so
  // leads to their fallback.
  return it == s.taskModels.end() ? std::vector<std::string>{} : it->second;
}

std::optional<ProviderConfig> ProviderRegistry::providerFor(ModelTask task) {
  List candidates;
  for (ProviderConfig& c : readyProviders()) {
    if (!needsSearch(task) || c.searches()) candidates.push_back(std::move(c));
  }
  // The chain's order decides, not that of the ready list. Ids matching no candidate are skipped,
  // among them models that are not ready or, for a search task, cannot search.
  for (const std::string& entry : chain(task)) {
    if (auto match = withID(candidates, entry)) return match;
  }
  return automaticProvider(task);
}

std::optional<ProviderConfig> ProviderRegistry::extractionProvider() { return providerFor(ModelTask::reading); }
std::optional<ProviderConfig> ProviderRegistry::scanProvider() { return providerFor(ModelTask::scan); }

std::vector<ProviderConfig> ProviderRegistry::distillers() {
  const std::vector<std::string> entries = chain(ModelTask::distil);
  const List ready = readyProviders();
  List chosen;
  // Walking the ready list instead of the chain keeps the providers' order, and an id repeated in
  // the chain adds no second entry.
  for (const ProviderConfig& c : ready) {
    if (std::find(entries.begin(), entries.end(), c.id) != entries.end()) chosen.push_back(c);
  }
  if (!chosen.empty()) return chosen;
  List others;
  for (const ProviderConfig& c : ready) {
    if (notApple(c)) others.push_back(c);
  }
  return others.empty() ? ready : others;
}

int ProviderRegistry::searchRank(const ProviderConfig& config, ModelTask task) {
  return searchRank(config, task, providers());
}

int ProviderRegistry::searchRank(const ProviderConfig& config, ModelTask task, const List& all) const {
  const Capabilities caps = config.capabilities();
  int score = 0;
  // The weights 4, 2 and 1 let each trait outweigh all lesser ones together: X search alone scores
  // 4, metered with strong reasoning 3. For resolution X search adds nothing, so being metered
  // leads there.
  if (caps.contains(Capabilities::xSearch) && task != ModelTask::resolution) score += 4;
  if (caps.contains(Capabilities::metered)) score += 2;
  if (caps.contains(Capabilities::strongReasoning)) score += 1;
  int position = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == config) {
      position = static_cast<int>(i);
      break;
    }
  }
  // Position only breaks ties between equal scores while the list has at most 100 entries: score 3
  // at position 4 gives 296, still above score 2 at position 0 with 200.
  return 100 * score - position;
}

std::optional<ProviderConfig> ProviderRegistry::automaticProvider(ModelTask task) {
  const List ready = readyProviders();
  switch (task) {
    case ModelTask::reading:
    case ModelTask::digest: {
      if (task == ModelTask::reading) {
        const std::string preferred = settings().extractionProviderID;
        if (auto match = withID(ready, preferred)) return match;
      }
      if (auto c = first(ready, localNotApple)) return c;
      // No local model except Apple's can remain here. The steps then take non-subscription
      // providers, even unpriced ones, before subscriptions, and leave Apple's model to firstOf.
      if (auto c = cheapest(ready, paidNotApple)) return c;
      if (auto c = cheapest(ready, notApple)) return c;
      return firstOf(ready);
    }
    case ModelTask::triage: {
      if (auto c = first(ready, localNotApple)) return c;
      // Only Apple's model can still match here. With nothing local ready the answer is none, so
      // no cloud provider is picked automatically for triage.
      return first(ready, local);
    }
    case ModelTask::geocode: {
      if (auto c = first(ready, local)) return c;
      if (auto c = cheapest(ready, paid)) return c;
      return firstOf(ready);
    }
    case ModelTask::scan:
    case ModelTask::harvest:
    case ModelTask::research:
    case ModelTask::resolution: {
      List searchers;
      for (const ProviderConfig& c : ready) {
        if (c.capabilities().contains(Capabilities::webSearch)) searchers.push_back(c);
      }
      if (searchers.empty()) return std::nullopt;
      const std::string preferred = settings().scanProviderID;
      // The preferred provider is sought among the searchers only, so a setting naming one without
      // web search has no effect; a match wins over any rank.
      if (auto match = withID(searchers, preferred)) return match;
      const List all = providers();
      const ProviderConfig* best = nullptr;
      int bestRank = 0;
      for (const ProviderConfig& c : searchers) {
        const int rank = searchRank(c, task, all);
        // The null test is needed because ranks can be negative: a searcher with score 0 at
        // position 5 ranks -5, which would not beat the starting 0.
        if (best == nullptr || rank > bestRank) {
          best = &c;
          bestRank = rank;
        }
      }
      return *best;
    }
    case ModelTask::panel:
    case ModelTask::reasoning: {
      const List members = panel();
      // Panel order counts here, not price. A panel without cloud models gives its first member,
      // an empty one the first ready provider.
      if (auto c = first(members, cloud)) return c;
      if (auto c = firstOf(members)) return c;
      return firstOf(ready);
    }
    case ModelTask::distil:
      return firstOf(ready);
  }
  return std::nullopt;
}

// ---- The engine's side ---------------------------------------------------------------------------

std::optional<std::string> modelTarget(ProviderRegistry& registry, ModelTask task, const FleetAddress& fleetAddress) {
  for (const std::string& entry : registry.chain(task)) {
    // The first usable entry ends the search, so a chosen fleet without a usable address gives way
    // to the next entry, and finally to the steps after the loop.
    if (entry == kSentrel && isFleetTask(task) && fleetReady(fleetAddress)) return entry;
    for (const ProviderConfig& c : registry.readyProviders()) {
      if (c.id == entry && c.searches()) return entry;
    }
  }
  if (task == ModelTask::research) {
    const std::string target = registry.settings().autoDeepDiveTarget;
    if (!target.empty()) {
      // A target other than the fleet is returned as the setting's text without matching it to a
      // provider, so callers must cope with an unknown id; displayName below shows it unchanged.
      if (target != kSentrel) return target;
      if (fleetReady(fleetAddress)) return target;
    }
  }
  if (isFleetTask(task) && fleetReady(fleetAddress)) return std::string(kSentrel);
  if (auto c = registry.automaticProvider(task)) return c->id;
  return std::nullopt;
}

std::vector<TaskAssignment> modelAssignments(ProviderRegistry& registry, const FleetAddress& fleetAddress) {
  const auto displayName = [&registry](const std::string& target) -> std::string {
    if (target == kSentrel) return "Sentrel";
    if (auto c = registry.provider(target)) return c->name;
    return target;
  };
  std::vector<TaskAssignment> out;
  for (ModelTask task : kAllModelTasks) {
    TaskAssignment line{task, {}};
    // Harvest and research go through modelTarget because the fleet may do them, and providerFor
    // can return only a provider. A task nobody can do still gets its line, with an empty list.
    switch (task) {
      case ModelTask::harvest:
      case ModelTask::research:
        if (auto target = modelTarget(registry, task, fleetAddress)) line.now.push_back(displayName(*target));
        break;
      case ModelTask::distil:
        for (const ProviderConfig& c : registry.distillers()) line.now.push_back(c.name);
        break;
      case ModelTask::panel:
        for (const ProviderConfig& c : registry.panel()) line.now.push_back(c.name);
        break;
      default:
        if (auto c = registry.providerFor(task)) line.now.push_back(c->name);
        break;
    }
    out.push_back(std::move(line));
  }
  return out;
}

bool writeModelsFile(ProviderRegistry& registry, const FleetAddress& fleetAddress,
                     const std::filesystem::path& exchangeRoot, const Clock& clock) {
  try {
    std::error_code ec;
    // The error_code overload reports failure by returning false, so a path that cannot be
    // examined counts as absent.
    if (!std::filesystem::exists(exchangeRoot, ec)) return false;
    const auto strings = [](const std::vector<std::string>& list) {
      JSONValue array{JSONValue::Array{}};
      for (const std::string& s : list) array.push(s);
      return array;
    };
    JSONValue tasks{JSONValue::Array{}};
    // The entry "chosen" carries ids from the settings, "now" display names of the current doers,
    // so they can disagree when a chosen model is not ready.
    for (const TaskAssignment& line : modelAssignments(registry, fleetAddress)) {
      tasks.push(JSONValue::object({
          {"task", toText(line.task)},
          {"title", title(line.task)},
          {"chosen", strings(registry.chain(line.task))},
          {"now", strings(line.now)},
          {"automatic", automaticText(line.task)},
      }));
    }
    // The Z in the format is quoted text and converts nothing, so the zone argument must stay UTC
    // for the stamp to be true. The floor drops fractions of a second.
    const JSONValue document = JSONValue::object({
        {"written_by", "Drovi"},
        {"updated", dates::formatDate(std::floor(clock.now()), "yyyy-MM-dd'T'HH:mm:ss'Z'", "UTC")},
        {"tasks", tasks},
        {"outside_drovi", JSONValue::array({
                              JSONValue::object({{"task", "sphere specialists' scheduled harvests"},
                                                 {"who", "Sentrel (schedule set in Drovi, Settings > Harvest)"}}),
                              JSONValue::object({{"task", "building and maintaining Drovi"}, {"who", "Claude Code"}}),
                          })},
    });
    // The document is complete before this write begins, so a failure while gathering the
    // assignments leaves an existing models.json as it was.
    files::writeAtomically(exchangeRoot / "models.json", document.text(true));
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

}  // namespace drovi

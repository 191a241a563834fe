// The Claude routing: Claude Code calls planned over the two subscription allowances.

#include "drovi/engine/claude_routing.h"

#include <cmath>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/database/usage_store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/time.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

// Window lengths in seconds, the unit in which times are subtracted and compared below.
constexpr double kFiveHours = 18'000;
constexpr double kWeek = 604'800;
constexpr double kHour = 3'600;

}  // namespace

std::string claudeBlockKey(std::string_view pool) { return "claude.block." + std::string(pool); }

ClaudePools Engine::claudePools(TimePoint now) const {
  const ClaudeShare share = readSettings().claudeShare;
  std::map<ClaudePool, double> week;
  std::map<ClaudePool, double> fiveHours;

  std::vector<std::string> ids;
  for (const ProviderConfig& provider : registry_->providers()) {
    if (provider.kind == ProviderKind::claudeCode) ids.push_back(provider.id);
  }
  // With no Claude Code provider the usage table is not read, and both windows stay at zero.
  if (!ids.empty()) {
    // A failed read counts as no use.
    for (const UsageStore::Call& call : UsageStore(store().db(), clock_).callsOf(ids, now - kWeek)) {
      const double units = ClaudeBudget::units(call.model, call.inputTokens, call.outputTokens);
      const ClaudePool pool = ClaudeBudget::pool(call.model);
      week[pool] += units;
      // One read of the week serves both windows: a call made two hours ago adds its units to both
      // sums, one made two days ago only to the week's.
      if (call.createdAt >= now - kFiveHours) fiveHours[pool] += units;
    }
  }

  ClaudePools pools;
  for (ClaudePool pool : kAllClaudePools) {
    ClaudePoolState state;
    state.pool = pool;
    // Indexing the map gives 0 for a pool without calls, so every pool gets a full state.
    state.used5h = fiveHours[pool];
    state.usedWeek = week[pool];
    state.ceiling5h = share.ceiling(pool, false);
    state.ceilingWeek = share.ceiling(pool, true);
    const auto blocked = registry_->storedTime(claudeBlockKey(toText(pool)));
    // A block that has run out is left unset here, so it ends by time alone and its stored key
    // needs no clearing.
    if (blocked && *blocked > now) state.blockedUntil = blocked;
    pools[pool] = state;
  }
  return pools;
}

LLMResponse Engine::callClaude(const ProviderConfig& provider, const std::string& model, const LLMRequest& request) {
  // The cheap model means light work only when it differs from the main one; when both are the
  // same, the purpose decides the tier.
  ClaudeTier tier = (model == provider.cheapModel && model != provider.model)
                        ? ClaudeTier::Light
                        : ClaudeBudget::tier(request.purpose, false);
  if (tier == ClaudeTier::Standard && request.purpose == "forecast" && readSettings().opusForecasts) {
    tier = ClaudeTier::Heavy;
  }
  const TimePoint now = clock_.now();
  const std::vector<std::string> plan = ClaudeBudget::plan(tier, claudePools(now), now);
  if (plan.empty()) throw LLMError::outOfUsage(std::string(kClaudeRestingMessage));

  std::unique_ptr<LLMClient> client = clientFor(provider);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::string& candidate = plan[i];
    try {
      LLMResponse response = client->complete(request, candidate);
      for (const std::string& notice : response.notices) log(provider.name + ": " + notice);
      // The row names the model that answered, not the one requested, because claudePools derives
      // the pool and units from it.
      recordUsage(provider.id, candidate, request.purpose, response, 0.0);
      return response;
    } catch (const LLMError& e) {
      if (e.kind() != LLMError::Kind::OutOfUsage) throw;
      // The clock is read again, since the request may have taken long and the default rest counts
      // from this moment.
      noteClaudeLimit(e.text(), candidate, clock_.now());
      // Only the last candidate's limit reaches the caller; earlier ones just move the loop on.
      if (i + 1 == plan.size()) throw LLMError::outOfUsage(e.text());
    }
  }
  throw LLMError::outOfUsage(std::string(kClaudeRestingMessage));  // not reached: the plan is not empty
}

void Engine::noteClaudeLimit(std::string_view message, std::string_view model, TimePoint now) {
  const auto limit = ClaudeBudget::limit(message, now);
  const ClaudePool pool = limit ? limit->pool : ClaudeBudget::pool(model);
  const TimePoint until = limit ? limit->until : now + kHour;
  SettingsStore(store().db()).set(claudeBlockKey(toText(pool)), storedTimeText(until));

  // The length of the rest picks the ceiling to lower: the one-hour default, or anything up to
  // exactly five hours, concerns the five-hour one.
  const bool week = until - now > kFiveHours;
  const ClaudePoolState state = claudePools(now).at(pool);
  const double used = week ? state.usedWeek : state.used5h;
  EngineSettings settings = readSettings();
  // The ceiling only ever goes down here, and use of 0.5 units or less is too little to derive one
  // from. With 12.34 units used and a ceiling of 20, 11.106 is lower, so 11.1 is stored; with a
  // ceiling of 10 nothing changes.
  if (used > 0.5 && used * 0.9 < settings.claudeShare.ceiling(pool, week)) {
    settings.claudeShare.set(pool, week, std::round(used * 0.9 * 10) / 10);
    writeSettings(settings);
  }
  log("Claude " + std::string(title(pool)) + ": limit reached, resting until " + dates::shortDateTime(until));
}

}  // namespace drovi

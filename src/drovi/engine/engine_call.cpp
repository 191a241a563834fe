// Engine::call, the model-call gateway: monthly budget, daily caps, rest periods, the light
// local model and the usage ledger.

#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/database/usage_store.h"
#include "drovi/engine/claude_routing.h"
#include "drovi/engine/engine.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

// Purposes whose requests may go to the light local model.
constexpr std::array<std::string_view, 6> kLightLocalPurposes = {"mood",     "triage",  "geocode",
                                                                 "classify", "profile", "digest"};

}  // namespace

std::string storedTimeText(TimePoint t) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, t, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  std::string text(buffer, end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

EngineSettings Engine::readSettings() const { return registry_->settings(); }

void Engine::writeSettings(const EngineSettings& settings) { registry_->setSettings(settings); }

std::unique_ptr<LLMClient> Engine::clientFor(const ProviderConfig& provider) {
  if (clients_) return clients_(provider);
  // Retry waits on the engine's sleeper; a long one is told in the log first, so that a
  // service answering 500 does not hold the run in silence. A stop of the engine abandons the
  // call (requestStop).
  HTTPOptions http;
  http.sleeper = &sleeper_;
  http.stop = stop_.get_token();
  http.announce = [this, name = provider.name](const std::string& line) { log(name + ": " + line); };
  return registry_->client(provider, http);
}

void Engine::rest(const ProviderConfig& provider, TimePoint until) {
  SettingsStore(store().db()).set("rest." + provider.id, storedTimeText(until));
}

void Engine::recordUsage(std::string_view provider, std::string_view model, std::string_view purpose,
                         const LLMResponse& response, double cost) {
  // The answer is paid for and still returned; a row that cannot be written is logged, since
  // the month's spend then reads lower than it is.
  try {
    UsageStore(store().db(), clock_)
        .recordUsage(provider, model, purpose, response.inputTokens, response.outputTokens, cost);
  } catch (const SQLiteError& error) {
    log(std::string(provider) + ": the usage of this call could not be recorded (" + error.what() +
        "); the month's spend reads lower than it is");
  }
}

std::optional<TimePoint> Engine::restingUntil(const ProviderConfig& provider, TimePoint now) const {
  const auto until = registry_->restEnd(provider);
  if (until && *until > now) return until;
  return std::nullopt;
}

double Engine::spendThisMonth() const {
  return UsageStore(store_->db(), clock_).spend(dates::startOfMonth(clock_.now()));
}

std::vector<UsageSummary> Engine::usageThisMonth() const {
  return UsageStore(store_->db(), clock_).usageSummary(dates::startOfMonth(clock_.now()));
}

std::int64_t Engine::callsToday(const std::string& providerID) const {
  return UsageStore(store().db(), clock_).callsSince(providerID, dates::startOfDay(clock_.now()));
}

LLMResponse Engine::call(const ProviderConfig& provider, const std::string& model, const LLMRequest& request) {
  EngineSettings settings = readSettings();

  if (!provider.isLocal() && !isSubscription(provider.kind)) {
    const double spent = spendThisMonth();
    if (settings.monthlyBudgetUSD <= spent) throw LLMError::overBudget(spent, settings.monthlyBudgetUSD);
  }

  if (provider.dailyCap && *provider.dailyCap >= 1) {
    const std::int64_t cap = *provider.dailyCap;
    if (callsToday(provider.id) >= cap) {
      // The next local midnight by the calendar: a day with a clock change is 23 or 25 hours.
      rest(provider, dates::startOfNextDay(clock_.now()));
      log(provider.name + ": reached its daily cap of " + std::to_string(cap) + " calls; resting until midnight");
      throw LLMError::outOfUsage(provider.name + " has made its " + std::to_string(cap) +
                                 " calls for today (its daily cap in Settings).");
    }
  }

  if (provider.kind == ProviderKind::claudeCode && settings.claudeRouting) {
    return callClaude(provider, model, request);
  }

  if (const auto until = restingUntil(provider, clock_.now())) {
    throw LLMError::outOfUsage(provider.name + " is out of usage until " + dates::shortDateTime(*until) + ".");
  }

  std::unique_ptr<LLMClient> client = clientFor(provider);

  settings = readSettings();
  const std::string light(text::trimmedSpacesAndTabs(settings.lightLocalModel));
  const bool lightPurpose =
      std::find(kLightLocalPurposes.begin(), kLightLocalPurposes.end(), request.purpose) != kLightLocalPurposes.end();
  const std::string& target = (provider.kind == ProviderKind::ollama && !light.empty() && lightPurpose) ? light : model;

  try {
    std::string asked = target;
    LLMResponse response;
    if (target == model) {
      response = client->complete(request, model);
    } else {
      std::optional<std::string> lightFailure;
      try {
        response = client->complete(request, target);
      } catch (const ServiceError& e) {
        lightFailure = e.what();
      }
      if (lightFailure) {
        log(provider.name + ": the light model " + light + " failed (" + *lightFailure + "); using " + model);
        asked = model;
        response = client->complete(request, model);
      }
    }
    for (const std::string& notice : response.notices) log(provider.name + ": " + notice);
    // A reported cost no real call has (negative, not a number, above the ceiling) would
    // bend the month's spend, so it counts as absent.
    std::optional<double> reported = response.costUSD;
    if (reported && !UsageStore::isPlausibleCost(*reported)) {
      log(provider.name + ": ignored the reported cost " + fmt::sprintf("%g", *reported) +
          " (not the cost of one call); priced by its prices instead");
      reported.reset();
    }
    // Priced by the model asked: services echo dated snapshot ids ("...-20250514"), which
    // would never equal the configured cheap model and so be priced at the main rate.
    double cost = reported ? *reported : provider.estimatedCost(asked, response.inputTokens, response.outputTokens);
    if (!UsageStore::isPlausibleCost(cost)) {
      log(provider.name + ": its prices give the cost " + fmt::sprintf("%g", cost) +
          ", which no call has; recorded as 0");
      cost = 0;
    }
    recordUsage(provider.id, response.model.empty() ? asked : response.model, request.purpose, response, cost);
    return response;
  } catch (const LLMError& e) {
    if (e.kind() != LLMError::Kind::OutOfUsage) throw;
    const TimePoint now = clock_.now();
    const TimePoint until = ClaudeBudget::resetTime(e.text(), now).value_or(now + kSecondsPerDay);
    rest(provider, until);
    log(provider.name + ": out of usage, resting until " + dates::shortDateTime(until));
    throw LLMError::outOfUsage(e.text());
  }
}

}  // namespace drovi

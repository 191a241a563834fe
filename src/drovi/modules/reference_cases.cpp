#include "drovi/modules/reference_cases.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "drovi/database/reference_case_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/net/host_reach.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/numbers.h"
#include "drovi/records/time_util.h"

namespace drovi {

CasesRefresh refreshReferenceCases(Engine& engine, bool force, const PredictionMarkets::Options& asked) {
  PredictionMarkets::Options markets = asked;
  // One pass over both services: one that cannot be reached is asked once, and said so.
  if (!markets.http.hosts) markets.http.hosts = std::make_shared<HostReach>();
  if (!markets.http.announce) markets.http.announce = [&engine](const std::string& line) { engine.log(line); };
  Store& store = engine.store();
  const std::string today = TimeUtil::isoDay(engine.clock().now());
  CasesRefresh result;
  if (force || SettingsStore(store.db()).get(kCasesFetchedKey) != today) {
    std::vector<std::string> tags(PredictionMarkets::polymarketTags.begin(), PredictionMarkets::polymarketTags.end());
    PredictionMarkets::ResolvedImport manifold =
        PredictionMarkets::resolvedManifold(PredictionMarkets::referenceTerms(), kCasesPerTerm, markets);
    PredictionMarkets::ResolvedImport polymarket = PredictionMarkets::resolvedPolymarket(tags, kCasesPerTag, markets);
    // A market that cannot be read says so: its silence would look like a market with nothing resolved.
    const auto note = [&](std::string_view name, const PredictionMarkets::ResolvedImport& import) {
      ++result.sources;
      if (import.failed()) {
        ++result.failedSources;
        result.failedNames.emplace_back(name);
      }
      if (const auto line = PredictionMarkets::problemLine(name, import)) engine.log(*line);
    };
    note("Manifold", manifold);
    note("Polymarket", polymarket);
    std::vector<ResolvedQuestion> fetched = std::move(manifold.questions);
    fetched.insert(fetched.end(), std::make_move_iterator(polymarket.questions.begin()),
                   std::make_move_iterator(polymarket.questions.end()));
    result.added = ReferenceCaseStore(store.db()).insertReferenceCases(fetched);
    // A day on which both services gave nothing stays unmarked, so the next pass tries again.
    if (!fetched.empty()) SettingsStore(store.db()).set(kCasesFetchedKey, today);
    if (result.added > 0) {
      engine.log("Reference class: " + std::to_string(result.added) + " resolved market questions added, " +
                 std::to_string(ReferenceCaseStore(store.db()).referenceCaseCount().cases) + " in all");
    }
  }
  embedReferenceCases(engine);
  if (!result.everySourceFailed()) {
    fillCrowdPrices(
        store, engine.clock(), kRefreshCrowdCases, kRefreshCrowdSeconds,
        [&engine](const std::string& line) { engine.log(line); }, markets);
  }
  return result;
}

void embedReferenceCases(Engine& engine) {
  Store& store = engine.store();
  for (;;) {
    const std::vector<std::pair<std::int64_t, std::string>> batch =
        ReferenceCaseStore(store.db()).unembeddedCases(kCaseEmbeddingBatch);
    if (batch.empty()) return;
    std::vector<std::int64_t> ids;
    std::vector<std::string> texts;
    ids.reserve(batch.size());
    texts.reserve(batch.size());
    for (const auto& [id, text] : batch) {
      ids.push_back(id);
      texts.push_back(text);
    }
    Embedder::Embedded embedded;
    try {
      embedded = engine.embed(texts);
    } catch (const ServiceError&) {
      return;  // the cases wait for the next pass
    }
    if (embedded.vectors.size() != ids.size()) return;
    // A write that fails now fails again at once for the same rows: end the pass, saying so.
    // Vectors of a backend another process switched away from meanwhile are not stored: the
    // cases wait for the next pass.
    try {
      if (!ReferenceCaseStore(store.db()).setCaseEmbeddings(ids, embedded.vectors, embedded.backend)) return;
    } catch (const SQLiteError& error) {
      engine.log(std::string("Reference class: the cases' vectors could not be stored (") + error.what() + ")");
      return;
    }
  }
}

std::int64_t fillCrowdPrices(Store& store, const Clock& clock, std::int64_t limit, double seconds,
                             const std::function<void(const std::string&)>& log,
                             const PredictionMarkets::Options& markets) {
  const TimePoint deadline = clock.now() + seconds;
  std::int64_t found = 0;
  for (const CaseNeedingCrowd& c : ReferenceCaseStore(store.db()).casesNeedingCrowd(limit)) {
    if (!(clock.now() < deadline)) break;
    const PredictionMarkets::CrowdLookup lookup =
        PredictionMarkets::crowdPath(c.source, c.externalID, c.priceRef, c.opened, c.closed, markets);
    // A request that failed for a passing reason leaves the case for a later pass.
    if (lookup.failed) continue;
    ReferenceCaseStore(store.db()).setCrowdPath(c.id, lookup.path);
    if (lookup.path) ++found;
  }
  if (found > 0) {
    log("Reference class: the crowd's prices found for " + std::to_string(found) + " more resolved questions");
  }
  return found;
}

double crowdSecondsFromEnvironment() {
  constexpr double kDefault = 600;
  const char* value = std::getenv("DROVI_CROWD_SECONDS");
  if (value == nullptr || *value == '\0') return kDefault;
  // Read in the C notation whatever the process locale is.
  return parseNumber<double>(value).value_or(kDefault);
}

}  // namespace drovi

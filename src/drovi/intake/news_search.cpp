/*
 * Walks the ready search services in the configured order and stops at the first one that yields
 * any hits. Failures of single requests are counted rather than passed on, so one bad query costs
 * neither the other queries nor the next service. The only lasting traces are log lines and the
 * day's counter of the winning service.
 */
#include "drovi/intake/news_search.h"

#include <string>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/intake/gdelt.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

NewsSearchResult searchNews(Engine& engine, const std::vector<std::string>& queries, const std::string& gdelt,
                            TimePoint since, bool patient, SearchContext context) {
  if (context.clock == nullptr) context.clock = &engine.clock();
  const EngineSettings settings = engine.registry().settings();
  // Must come before the next line, which derives the patient wait from the spacing set here.
  GDELTGate::use(settings.gdeltMinutesBetween);
  const double wait = patient ? GDELTGate::spacing() + 30 : kNewsImpatientWait;

  for (const SearchService& service : SearchService::order(settings.searchOrder, settings.searchOff)) {
    // GDELT gets its own single query text, so it takes one slot of the gate however many queries
    // there are.
    const std::vector<std::string> texts = service == SearchService::gdelt ? std::vector<std::string>{gdelt} : queries;
    std::vector<SearchHit> hits;
    std::int64_t failures = 0;
    for (const std::string& text : texts) {
      try {
        std::vector<SearchHit> found = service.search(text, since, kNewsResultsPerQuery, wait, context);
        // Hits of the queries that worked are kept even when others of the same service fail.
        hits.insert(hits.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      } catch (const ServiceError&) {
        failures += 1;
      } catch (const GDELTGate::Resting&) {
        failures += 1;
      }
    }
    if (!hits.empty()) {
      const auto asked = static_cast<std::int64_t>(texts.size());
      if (failures > 0) {
        engine.log(service.label() + ": " + std::to_string(failures) + " of " + std::to_string(asked) +
                   " searches failed");
      }
      // The hits stand whether or not their count is stored; a count that is not is logged.
      try {
        // Only answered requests are added: three queries with one failure add 2.
        SearchCountStore(engine.store().db(), *context.clock).recordSearches(service.id(), asked - failures);
      } catch (const SQLiteError& error) {
        engine.log(service.label() + ": the count of today's searches could not be stored (" + error.what() + ")");
      }
      return {std::move(hits), service};
    }
    engine.log(service.label() + " found nothing or did not answer; trying the next search service");
  }
  // Reached when no service had hits, or when none was ready to be asked.
  return {};
}

}  // namespace drovi

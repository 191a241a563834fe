#pragma once
// The news search across services: the user's search services tried one after another in
// the configured order, the hits of the first that finds anything returned with it, and
// each service's requests counted per day ("search." + id + "." + the UTC day).
//
// Thread safety: callable from any thread; requests within a call are made one at a time,
// and GDELT requests of every caller are spaced by the gate. The day's counters grow in one
// statement each, so overlapping calls lose no count.

#include <optional>
#include <string>
#include <vector>

#include "drovi/intake/search.h"
#include "drovi/platform/clock.h"

namespace drovi {

class Engine;

struct NewsSearchResult {
  std::vector<SearchHit> hits;           // as the service gave them: not de-duplicated or filtered
  std::optional<SearchService> service;  // whose hits these are; none when nothing was found
};

// Results asked per query, and the wait for a GDELT slot of an impatient call, in seconds.
inline constexpr int kNewsResultsPerQuery = 10;
inline constexpr double kNewsImpatientWait = 30;

// Sets the GDELT spacing from the setting gdeltMinutesBetween (6 s below 1 minute), then
// asks the services of SearchService::order(searchOrder, searchOff) in order: GDELT with
// `gdelt` alone, every other service with each of `queries`, one at a time, since `since`,
// 10 results each, GDELT waiting at most 30 s for its slot (`patient`: the spacing plus
// 30 s). The first service with any hits wins: a line "LABEL: F of N searches failed" when
// some of its requests failed, N − F added to its day's counter. A service without hits
// logs "LABEL found nothing or did not answer; trying the next search service". Never
// throws; failed requests are only counted. `context` is for tests (clock, sleeper, gate);
// its clock defaults to the engine's.
NewsSearchResult searchNews(Engine& engine, const std::vector<std::string>& queries, const std::string& gdelt,
                            TimePoint since, bool patient, SearchContext context = {});

}  // namespace drovi

#pragma once
// How the Sentrel fleet has been answering: its record over recent days (`RelayHealth`), the
// relay patience that record sets (how long a panel run waits for the fleet's relay answer),
// and the settling of fleet harvest requests, which the fleet answers with findings in the
// harvest folder rather than with an answer file.
//
// Thread safety: every operation runs on the caller's thread and holds no lock of its own;
// the database serialises its statements. Nothing throws except a damaged database file
// (DatabaseDamagedError): a failing read counts as no rows, a failing write changes nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "drovi/platform/clock.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;
class Store;

// The fleet's answers to the actions sent to it in a window.
struct RelayHealth {
  int sent = 0;      // actions sent to the fleet, of every kind and status
  int answered = 0;  // of those, "done"
  int failed = 0;    // "error"
  int waiting = 0;   // every other status (in practice "pending")
  // Of the answer times (completion − creation, 0 when negative) of the done actions with a
  // completion time, in minutes: the one at index ⌊c/2⌋ of the c sorted times (the upper
  // middle one for an even count) and at min(c − 1, ⌊0.75 c⌋). None without answer times.
  std::optional<double> medianMinutes;
  std::optional<double> p75Minutes;
  // The latest completion among them (of two equal ones, the first read) and the "model"
  // text of its answer, trimmed of blanks and line breaks at both ends ("" when the answer
  // is no JSON object or names none).
  std::optional<TimePoint> lastAnswer;
  std::string lastModel;

  // One line: "No requests sent yet" when nothing was sent; else "A of S answered", then
  // where they apply ", usually in M min" (the median, no decimals), ", W waiting",
  // ", F failed", "; latest answer from MODEL".
  std::string summary() const;

  bool operator==(const RelayHealth&) const = default;
};

// The fleet's record over the actions sent to it (target "sentrel") created in the last
// `days` days (now minus days × 86,400 s, exclusive), by `clock`.
RelayHealth relayHealth(Store& store, const Clock& clock, double days);

// How long a panel run waits for the fleet's relay answer to `question` (null: no question),
// in seconds: the setting relayWaitMinutes, raised to the fleet's 75th-percentile answer
// time of the last 14 days plus 2 minutes when there is one, and capped at 20 minutes, 30
// for a question of origin "metaculus". The record is read afresh on every call.
double relayPatience(Engine& engine, const Question* question);

// The patience in minutes, for display: of a tournament question (origin "metaculus") when
// `tournament`, else without a question.
double relayPatienceMinutes(Engine& engine, bool tournament);

// Settles the fleet's pending harvest requests (kind harvest, target "sentrel") whose payload
// names one of the twelve spheres ("sphere"): one with findings of its sphere (signals of
// kind "harvest" from "Sentrel: " + the sphere's title) fetched since it was made is
// completed "done" with {"action": "harvest", "findings": N, "sphere": id, "via": "harvest
// folder"}, and then its completion time moved back to the newest finding's fetch time; one
// without findings more than two days (172,800 s) before `now` is completed "error" with "no
// findings for this sphere within two days". A request naming no sphere is left pending. Only
// a request this call completes (still pending when it got there) is counted and has its
// completion time moved, both by one statement. All of the call's writes are one
// transaction: when it cannot commit, nothing is written and 0 is returned. Logs "Sentrel: N harvest request(s)
// answered through the harvest folder" through `log` when N > 0, and returns N. `store` and `log` are used only during
// the call.
std::int64_t settleHarvestRequests(Store& store, TimePoint now, const std::function<void(const std::string&)>& log);
// The same at `clock`'s now.
std::int64_t settleHarvestRequestsNow(Store& store, const Clock& clock,
                                      const std::function<void(const std::string&)>& log);

}  // namespace drovi

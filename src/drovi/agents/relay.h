#pragma once
// The Sentrel fleet as one more seat of the forecasting panel: the relay.
//
// With relay forecasts on and the fleet's webhook address set, a panel run first asks the
// fleet for its own forecast of the question (an action of kind "forecast" to "sentrel",
// with a cut-down dossier), waits for it after the members have answered (the relay
// patience, polling every 15 s on the engine's clock and sleeper, holding no lock), and
// takes the answer in as a member. An answer collected after every waiting run has given
// up is folded in late: a "sentrel" row and a new "ensemble" row under the run id
// "relay-<action id>", and the question's probability moves.
//
// The waiting runs of a request are counted under "relay.awaiting.<id>"
// (SettingsStore::addRelayWaiter): the late fold-in happens only when none waits.
//
// Thread safety: every operation may be called from any thread; the database's lock
// serialises their statements. awaitRelay blocks its caller between polls, holding no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/json/json_value.h"
#include "drovi/records/action.h"
#include "drovi/records/question.h"

namespace drovi {

class Clock;
class Engine;
class Store;

// The longest dossier sent with a relay request, in characters.
inline constexpr std::size_t kRelayDossierLimit = 3000;
// Seconds between two looks for the fleet's answer while a run waits.
inline constexpr double kRelayPollSeconds = 15;
// A wait for the fleet's answer longer than this many seconds is announced with its bound.
inline constexpr double kRelayAnnouncedWaitSeconds = 5;
// Age in seconds after which an unanswered relay request is given up (six hours).
inline constexpr double kRelayExpirySeconds = 21600;

// The dossier cut down for the fleet: empty lines dropped; the lines grouped into sections
// under their headings (more than seven characters, the first eight upper-case letters or
// spaces, the first a letter); then the sections whose heading holds "FACTS", "COMMISSIONED
// RESEARCH", "RECENT DEVELOPMENTS", "RELATED OPEN QUESTIONS", "MARKET TAPE" (keywords in this
// order, sections in dossier order within each), each as "\n" heading "\n" and its lines,
// until a heading would come within 80 characters of `limit`; a section's lines stop at the
// first that would pass the limit. Trimmed. Lengths count characters.
std::string relayDossier(std::string_view dossier, std::size_t limit = kRelayDossierLimit);

// Relay requests created in the last 24 hours, of any status; 0 on a database error.
std::int64_t relaysToday(Store& store, const Clock& clock);
// The newest pending relay request of the question; nothing when none (or on an error).
std::optional<std::string> pendingRelay(Store& store, std::int64_t questionID);
// Fails the relay requests pending for more than six hours with "no answer within six
// hours"; a database error is dropped.
void expireRelays(Store& store, const Clock& clock);
// True while at least one panel run waits for the request's answer.
bool relayAwaited(Store& store, std::string_view actionID);

// Sends or reuses the question's relay request and counts the caller among its waiters:
// nothing when relay forecasts are off or the fleet's address does not begin with "http"
// (no log), when the day's cap is used (logged), or when the dispatch fails (logged).
// Expired requests are failed first; a pending request of the question is reused without
// consulting the cap. Never throws.
std::optional<std::string> requestRelayForecast(Engine& engine, const Question& question, const std::string& dossier);

// Waits for the answer to the relay request `actionID`: collects the fleet's answers, and
// while the request has no readable answer and the patience (none before the fleet has ever
// answered; else relayPatience) has not run out, sleeps 15 s and looks again. Before the
// first sleep of a patience longer than kRelayAnnouncedWaitSeconds it logs the bound,
// "Sentrel relay: waiting up to N min for Sentrel's answer" (N rounded up). The answer, or
// nothing. Leaves the waiter count alone: the caller leaves it when its wait ends. Never
// throws.
std::optional<JSONValue> awaitRelay(Engine& engine, const std::string& actionID,
                                    const std::optional<Question>& question);

// Folds an answer collected after its waiting runs gave up into the question's stored
// forecasts: writes "relay.answered"; for an open question and a usable probability p, in
// one transaction, a "sentrel" row and, when the question has an "ensemble" row, a new
// "ensemble" row pooling the question's probability (weight: the member rows of the newest
// ensemble's run, at least 1) with p (weight 1), and the question's new probability. Logs
// the move, or the failure (nothing then stored). Never throws.
void absorbLateRelay(Engine& engine, const ActionRecord& action, const JSONValue& answer);

// Asks the fleet alone for a forecast of the question, folded in late when it comes: builds
// the dossier, and only when a request can go (relay on, address set, cap not used, counting
// the requests it replaces as still used) fails the question's pending relay requests with
// "replaced by a new request" and sends a new one. Its id, or nothing. Never throws.
std::optional<std::string> relayOnly(Engine& engine, std::int64_t questionID);

}  // namespace drovi

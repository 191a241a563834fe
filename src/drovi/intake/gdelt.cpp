/*
 * Sends requests to the news service one at a time through a shared gate, and turns the article
 * lists that come back into signals. A call to GDELT::fetch builds the address and hands it to the
 * gate's json, which waits for a slot, claims it, sends with the lock released, then books the
 * outcome and sets the next slot under the lock again. The status and the next free time are the
 * gate's shared state, and the private helpers that change the status expect the caller to hold
 * its lock.
 */
#include "drovi/intake/gdelt.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/printf.h>

#include "drovi/llm/llm.h"
#include "drovi/net/host_reach.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/text.h"
#include "drovi/platform/text_cleaner.h"
#include "drovi/platform/time.h"
#include "drovi/records/time_util.h"
#include "drovi/seed/seed_data.h"

namespace drovi {

namespace {

constexpr double kDefaultSpacing = 6;
constexpr const char* kDefaultBase = "https://api.gdeltproject.org";
constexpr const char* kSlowDown = "GDELT asked Drovi to slow down";

// Atomic because use() may change it while requests run on other threads; no gate's lock guards
// it.
std::atomic<double> processSpacing{kDefaultSpacing};

// Whether `text` holds the rate-limit page's words, in any letter case.
bool isRateLimitPage(const std::string& text) {
  // The text is lowered first, so the words searched for must stay in lower case.
  return text::lowercased(text).find("limit requests") != std::string::npos;
}

// Puts `next` back from "in flight" to the end of the spacing when the request ends in any
// way, so that no failure leaves the gate shut for good.
class InFlight {
 public:
  InFlight(std::mutex& mutex, TimePoint& next, const Clock& clock) : mutex_(mutex), next_(next), clock_(clock) {}
  // Takes the lock itself, so it must not run undone while this thread holds the mutex. In json()
  // the guard is declared before the locks that follow it, so unwinding releases them first.
  ~InFlight() {
    if (done_) return;
    std::lock_guard lock(mutex_);
    next_ = clock_.now() + GDELTGate::spacing();
  }
  void done() { done_ = true; }

 private:
  std::mutex& mutex_;
  TimePoint& next_;
  const Clock& clock_;
  bool done_ = false;
};

}  // namespace

// ---- Status ---------------------------------------------------------------------------------

std::string GDELTGate::Status::summary(TimePoint now) const {
  // A rest that has run out stays stored until the next JSON answer, so it is compared with now
  // and not just tested for presence.
  if (resting && *resting > now) {
    return "Resting until " + dates::shortTime(*resting) + " after " + std::to_string(refusalsInARow) + " refusal" +
           (refusalsInARow == 1 ? "" : "s") + " in a row";
  }
  // Comes before the streak test: the streak survives a change of day but the counters do not, so
  // a new day reads as not asked yet even after refusals.
  if (answered + refused + failed == 0) return "Not asked yet today";
  if (refusalsInARow > 0) return "Refused last time; will try again";
  return "Working";
}

// The text is built here so that what(), which is noexcept, only hands out a stored string.
GDELTGate::Resting::Resting(TimePoint until, bool refused)
    : until_(until),
      refused_(refused),
      description_(refused ? "GDELT asked Drovi to slow down; resting until " + dates::shortTime(until)
                           : "GDELT's next slot is at " + dates::shortTime(until)) {}

// ---- The gate -------------------------------------------------------------------------------

GDELTGate::GDELTGate(const Clock& clock, Sleeper& sleeper, HTTPOptions http)
    : clock_(clock), sleeper_(sleeper), http_(std::move(http)) {}

GDELTGate& GDELTGate::shared() {
  // Never destroyed, so no thread still at work at exit finds it gone.
  static GDELTGate* const gate = new GDELTGate;
  return *gate;
}

void GDELTGate::use(long long minutes) {
  // A slot already set does not move; the new spacing counts from the next time one is worked out.
  // For example, 2 minutes gives 120 s.
  processSpacing.store(minutes > 0 ? static_cast<double>(minutes) * 60 : kDefaultSpacing);
}

double GDELTGate::spacing() { return processSpacing.load(); }

// Needs the lock held. Starting from a fresh Status resets whatever is not copied below, so a new
// field that must outlive the day has to be added to the copies.
void GDELTGate::rollDay(TimePoint now) {
  const std::string today = TimeUtil::isoDay(now);
  if (today == status_.day) return;
  Status fresh;
  fresh.resting = status_.resting;
  fresh.refusalsInARow = status_.refusalsInARow;
  fresh.lastAnswer = status_.lastAnswer;
  fresh.lastRefusal = status_.lastRefusal;
  fresh.day = today;
  status_ = std::move(fresh);
}

void GDELTGate::refuse(const std::string& problem, TimePoint now) {
  status_.refused += 1;
  status_.lastRefusal = now;
  status_.lastProblem = problem;
  // The streak is read before it grows: the first refusal takes entry 0 (30 s), the second entry 1
  // (120 s), and from the fifth on the index stays at 4 (1,800 s), inside the table.
  const double rest = kBackoff[static_cast<size_t>(std::min(status_.refusalsInARow, 4))];
  status_.refusalsInARow += 1;
  status_.resting = now + rest;
}

GDELTGate::Status GDELTGate::current() {
  std::lock_guard lock(mutex_);
  rollDay(clock_.now());
  return status_;
}

TimePoint GDELTGate::nextSlot() const {
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_.now();
  // The distant future only marks a request in flight, so an estimate replaces it here.
  const TimePoint pending = next_ >= kDistantFuture ? now + spacing() : next_;
  return std::max({status_.resting.value_or(kDistantPast), pending, now});
}

JSONValue GDELTGate::json(const std::string& url, double timeoutSeconds, double waitUpToSeconds,
                          const HTTPOptions& pass) {
  // Works on a copy, so one caller's pass never changes the gate's own settings for later
  // requests.
  HTTPOptions http = http_;
  if (pass.hosts) {
    if (std::optional<TransportError> down = pass.hosts->down(HTTP::origin(url))) throw *down;
    http.hosts = pass.hosts;
    // The gate's own announcer wins; the pass supplies its pair of settings only when there is
    // none.
    if (!http.announce) {
      http.announce = pass.announce;
      http.announceUnreachable = pass.announceUnreachable;
    }
  }
  {
    std::unique_lock lock(mutex_);
    const TimePoint arrived = clock_.now();
    rollDay(arrived);
    // A wait that is negative, NaN or infinite counts as 0, which keeps the deadline finite and
    // below the in-flight mark.
    const double wait = std::isfinite(waitUpToSeconds) && waitUpToSeconds > 0 ? waitUpToSeconds : 0;
    const TimePoint latest = arrived + wait;
    // Tested before the loop so that a rest is reported as one even when the spacing ends later:
    // with a 30 s rest, 120 s spacing and no wait, the caller hears of the rest.
    if (status_.resting && *status_.resting > arrived && *status_.resting > latest) {
      throw Resting(*status_.resting, true);
    }
    // The slot this caller last slept for; once it wakes, the slot is its own only when
    // nobody took it or moved it meanwhile.
    std::optional<TimePoint> sleptFor;
    while (true) {
      const TimePoint now = clock_.now();
      const TimePoint slot = std::max(status_.resting.value_or(kDistantPast), next_);
      // The second test lets a caller go that woke slightly early by the clock, as long as its
      // slot has not moved later. If another caller claimed it, the slot is now the distant future
      // and the next line throws.
      if (slot <= now || (sleptFor && slot <= *sleptFor)) break;
      // Beyond the wait: a rest (after a refusal that came while this caller slept), or
      // the spacing or a request in flight.
      if (slot > latest) throw Resting(slot, status_.resting && *status_.resting >= slot);
      sleptFor = slot;
      lock.unlock();
      if (pass.hosts && pass.hosts->tell(slot - now) && pass.announce) {
        pass.announce("Waiting " + fmt::sprintf("%.0f", slot - now) + " s for GDELT's next slot");
      }
      sleeper_.sleep(slot - now);
      lock.lock();
    }
    // Claimed under the same lock as the check above, so two callers cannot both find the slot
    // free.
    next_ = kDistantFuture;
  }

  InFlight inFlight(mutex_, next_, clock_);
  HTTPRequest request;
  request.url = url;
  request.timeoutSeconds = timeoutSeconds;
  request.connectTimeoutSeconds = std::min(60.0, timeoutSeconds);
  std::string body;
  try {
    body = HTTP::send(request, 0, http);
  } catch (const LLMError& error) {
    std::lock_guard lock(mutex_);
    // The time is read again because the request may have run long or past midnight; the outcome
    // belongs to the day it ended.
    const TimePoint now = clock_.now();
    rollDay(now);
    next_ = now + spacing();
    inFlight.done();
    // Both forms of refusal, this status and the rate-limit page below, reach the caller as the
    // same 429 error.
    if (error.kind() == LLMError::Kind::Http && error.status() == 429) {
      refuse("HTTP 429: " + text::prefixCharacters(error.message(), 80), now);
      throw LLMError::http(HTTP::host(url), 429, kSlowDown);
    }
    status_.failed += 1;
    status_.lastProblem = error.what();
    throw;
  } catch (const std::exception& error) {
    std::lock_guard lock(mutex_);
    const TimePoint now = clock_.now();
    rollDay(now);
    next_ = now + spacing();
    inFlight.done();
    status_.failed += 1;
    status_.lastProblem = error.what();
    throw;
  }

  // Parsed without the lock. A failed parse only leaves the value empty, so the outcome is booked
  // in one place below.
  std::optional<JSONValue> value;
  try {
    value = JSONValue::parse(body);
  } catch (const JSONParseError&) {
  }
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_.now();
  rollDay(now);
  next_ = now + spacing();
  inFlight.done();
  if (value) {
    status_.answered += 1;
    status_.lastAnswer = now;
    status_.refusalsInARow = 0;
    status_.resting.reset();
    return std::move(*value);
  }
  // The cut at 200 bytes can split a character, so the text is repaired before it goes into the
  // status or an error.
  const std::string start = text::repairUTF8(std::string_view(body).substr(0, 200));
  if (isRateLimitPage(start)) {
    refuse("rate limit page", now);
    throw LLMError::http(HTTP::host(url), 429, kSlowDown);
  }
  status_.failed += 1;
  status_.lastProblem = "not JSON: " + text::prefixCharacters(start, 80);
  throw OutsideDocumentError("GDELT did not return JSON: " + text::prefixCharacters(start, 120));
}

// ---- Articles -------------------------------------------------------------------------------

namespace GDELT {

const std::vector<GDELTQuery>& defaultQueries() {
  static const std::vector<GDELTQuery> queries = [] {
    std::vector<GDELTQuery> rows;
    for (const DefaultSourceEntry& entry : defaultSourceEntries("gdelt")) rows.push_back({entry.name, entry.value});
    return rows;
  }();
  return queries;
}

std::string baseURL() { return serviceAddress("DROVI_GDELT_URL", kDefaultBase); }

std::vector<NewSignal> fetch(const std::string& name, const std::string& query, int maxRecords, GDELTGate& gate,
                             const HTTPOptions& pass) {
  const std::string url = baseURL() + "/api/v2/doc/doc?" +
                          HTTP::queryString({{"query", query},
                                             {"mode", "artlist"},
                                             {"format", "json"},
                                             {"maxrecords", std::to_string(maxRecords)},
                                             {"timespan", "24h"},
                                             {"sort", "hybridrel"}});
  const JSONValue answer = gate.json(url, kTimeout, kWait, pass);
  std::vector<NewSignal> signals;
  // The gate counts JSON of any shape as answered, so an answer that is not an object ends here as
  // an empty list, not an error.
  if (answer.objectValue() == nullptr) return signals;
  const JSONValue& articles = answer["articles"];
  if (articles.kind() != JSONValue::Kind::Array) return signals;
  for (const JSONValue& article : articles.arrayValue()) {
    if (article.objectValue() == nullptr) continue;
    const std::optional<std::string> address = article["url"].stringValue();
    const std::optional<std::string> title = article["title"].stringValue();
    if (!address || !title) continue;
    NewSignal signal;
    signal.sourceKind = "gdelt";
    // A domain "example.com" with the country "France" gives "example.com (France)".
    signal.sourceName = article["domain"].stringValue().value_or("GDELT");
    const std::optional<std::string> country = article["sourcecountry"].stringValue();
    if (country && !country->empty()) signal.sourceName += " (" + *country + ")";
    signal.url = *address;
    signal.title = TextCleaner::plain(*title);
    signal.body = "Found by GDELT query: " + name;
    if (const std::optional<std::string> seen = article["seendate"].stringValue()) {
      // The zone and locale are fixed so that the reading does not depend on the machine's
      // settings.
      signal.publishedAt = dates::parseDate(*seen, "yyyyMMdd'T'HHmmss'Z'", "UTC", "en_US_POSIX");
    }
    signals.push_back(std::move(signal));
  }
  return signals;
}

}  // namespace GDELT

}  // namespace drovi

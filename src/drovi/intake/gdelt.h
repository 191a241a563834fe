#pragma once
// GDELT: the article lists of GDELT's DOC 2.0 interface as signals, and GDELTGate, the one
// process-wide gate every GDELT request goes through. The gate spaces requests, counts the
// day's answers, refusals and failures, and rests after the service asks to slow down,
// longer the more often it has refused in a row.
//
// The service is reached at https://api.gdeltproject.org unless the environment variable
// DROVI_GDELT_URL names another base address (read on every request; a trailing "/" is
// dropped).
//
// Thread safety: a gate's state sits behind its own lock, which is never held across a
// sleep or a request. `spacing` is one process-wide value any thread may set.

#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/platform/clock.h"
#include "drovi/records/signal.h"

namespace drovi {

class GDELTGate {
 public:
  // The earliest and latest times the gate knows: `next` starts in the distant past, and
  // is the distant future while a request is in flight.
  static constexpr TimePoint kDistantPast = -62'135'596'800.0;   // 0001-01-01 UTC
  static constexpr TimePoint kDistantFuture = 64'092'211'200.0;  // 4001-01-01 UTC
  // The rest after a refusal, by the number of refusals in a row before it (the fifth and
  // later all rest 1,800 s).
  static constexpr std::array<double, 5> kBackoff = {30, 120, 300, 900, 1800};

  // The day's counters and the rest state.
  struct Status {
    int answered = 0;  // requests answered with JSON today
    int refused = 0;   // refusals today (HTTP 429 or the service's rate-limit page)
    int failed = 0;    // other failures today
    std::optional<TimePoint> lastAnswer;
    std::optional<TimePoint> lastRefusal;
    std::string lastProblem;           // a short description of the last refusal or failure
    std::optional<TimePoint> resting;  // nothing is sent before this time
    int refusalsInARow = 0;            // refusals since the last JSON answer
    std::string day;                   // the UTC day ("yyyy-MM-dd") the counters belong to

    // One line for display, the first that applies at `now`: "Resting until " + the time
    // (dates::shortTime) + " after N refusal(s) in a row" while resting; "Not asked yet
    // today" when nothing was counted today; "Refused last time; will try again" after a
    // refusal; else "Working".
    std::string summary(TimePoint now) const;

    bool operator==(const Status&) const = default;
  };

  // The gate will not send before `until`. `refused`: a rest after refusals (what() "GDELT
  // asked Drovi to slow down; resting until " + the time), else the next free slot lies
  // beyond the caller's wait or a request is in flight ("GDELT's next slot is at " + the
  // time). Times in dates::shortTime.
  class Resting : public std::exception {
   public:
    Resting(TimePoint until, bool refused);
    TimePoint until() const noexcept { return until_; }
    bool refused() const noexcept { return refused_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    TimePoint until_;
    bool refused_;
    std::string description_;
  };

  // A gate on `clock` and `sleeper` (neither owned; both must outlive the gate), sending
  // through HTTP with `http`'s settings.
  explicit GDELTGate(const Clock& clock = systemClock(), Sleeper& sleeper = systemSleeper(), HTTPOptions http = {});
  GDELTGate(const GDELTGate&) = delete;
  GDELTGate& operator=(const GDELTGate&) = delete;

  // The one gate of the process (system clock and sleeper), made on first use.
  static GDELTGate& shared();

  // Sets the process-wide spacing: `minutes` × 60 seconds when above 0, else 6 seconds.
  static void use(long long minutes);
  // The least time in seconds between the end of one request and the start of the next;
  // 6 until use() is called.
  static double spacing();

  // A copy of the status after rolling the day: when the UTC day has changed, the counters
  // and the last problem start afresh, while the rest, the streak of refusals and the times
  // of the last answer and refusal carry over.
  Status current();

  // The earliest time a request could start: the later of the rest (when set) and the
  // pending slot (the gate's next free time, or now plus the spacing while a request is in
  // flight), never earlier than now. Changes nothing.
  TimePoint nextSlot() const;

  // GETs `url` with an idle limit of `timeoutSeconds` and no retries, once the gate lets
  // it go, and returns the answer as JSON. The caller waits at most `waitUpToSeconds` in
  // all for a rest or the spacing to pass; a longer wait, or a request in flight, fails at
  // once with Resting. A caller that wakes for its slot looks again before sending, so of
  // two callers waiting for one slot only one sends; the other waits again within its wait
  // or fails with Resting.
  // Answers: JSON counts as answered (streak and rest cleared). HTTP 429, or a text whose
  // first 200 bytes hold "limit requests" (any case: the service's rate-limit page), is a
  // refusal: a rest of kBackoff[min(refusals in a row, 4)] and LLMError http (the host,
  // 429, "GDELT asked Drovi to slow down"). Other text fails with OutsideDocumentError "GDELT
  // did not return JSON: " and its first 120 characters; any other error passes through.
  // The spacing runs from the moment the answer or failure came.
  // `pass`: the caller's pass, when it has one. Its HostReach (net/host_reach.h) goes with the
  // request; a host it finds down fails at once with its TransportError, without waiting for
  // the gate or being counted; a wait for the gate is told to its announcer when the pass says
  // to ("Waiting N s for GDELT's next slot").
  JSONValue json(const std::string& url, double timeoutSeconds, double waitUpToSeconds, const HTTPOptions& pass = {});

 private:
  void rollDay(TimePoint now);
  void refuse(const std::string& problem, TimePoint now);

  const Clock& clock_;
  Sleeper& sleeper_;
  HTTPOptions http_;
  mutable std::mutex mutex_;
  Status status_;
  TimePoint next_ = kDistantPast;
};

// One query of the DOC 2.0 interface.
struct GDELTQuery {
  std::string name;
  std::string query;

  bool operator==(const GDELTQuery&) const = default;
};

namespace GDELT {

// The request's idle limit and the longest wait for the gate, in seconds.
inline constexpr double kTimeout = 40;
inline constexpr double kWait = 60;

// The five built-in queries, in order, from the default sources text (seed/seed_data.h);
// the seed stores each as a switched-off source "GDELT: " + name, address "gdelt:" + query.
const std::vector<GDELTQuery>& defaultQueries();

// The base address of the service: DROVI_GDELT_URL when set and not empty (without a
// trailing "/"), else https://api.gdeltproject.org.
std::string baseURL();

// The articles of the last 24 hours matching `query` (at most `maxRecords`, "hybridrel"
// order), asked through `gate` with a 40-second limit and a 60-second wait (in `pass`, see
// GDELTGate::json), as signals in
// the service's order: kind "gdelt"; source name the article's "domain" (else "GDELT"),
// followed by " (" country ")" when "sourcecountry" is a non-empty text; the "url" as
// given; the title cleaned by TextCleaner::plain; the body "Found by GDELT query: " + name;
// published at "seendate" (yyyyMMdd'T'HHmmss'Z', UTC) when it reads. Articles without a
// text "url" and "title" are passed over; an answer without an "articles" array gives no
// signals. The gate's errors pass through.
std::vector<NewSignal> fetch(const std::string& name, const std::string& query, int maxRecords,
                             GDELTGate& gate = GDELTGate::shared(), const HTTPOptions& pass = {});

}  // namespace GDELT

}  // namespace drovi

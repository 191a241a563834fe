// The writing of a weighing pass (weighing_writes.h, and storeWeighing of event_weights.h).
#include "drovi/graph/weighing_writes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drovi/database/database_errors.h"
#include "drovi/database/evidence_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/database/weighing_store.h"
#include "drovi/graph/event_weights.h"
#include "drovi/platform/numbers.h"

namespace drovi {

namespace weighing {

namespace {

// A pass writing more rows than this sizes the page cache for its writes: this much per row,
// up to a bound (KiB).
constexpr std::int64_t kCacheFromWrites = 2'000;
constexpr std::int64_t kCachePerWriteKiB = 1;
constexpr std::int64_t kCacheMostKiB = 48 * 1024;
// "<changes> <from> <until> <events>": a pass at `from` read everything at count `changes`,
// and a pass at any time from `from` to before `until` finds the same `events` current
// events and writes nothing, while the count stays the same.
constexpr const char* kSteadyKey = "weights.steady";

struct Steady {
  std::int64_t changes = 0;
  TimePoint from = 0;
  TimePoint until = 0;
  std::int64_t events = 0;
};

std::string steadyText(const Steady& steady) {
  return fmt::format("{} {} {} {}", steady.changes, steady.from, steady.until, steady.events);
}

std::optional<Steady> parseSteady(std::string_view value) {
  Steady steady;
  const char* at = value.data();
  const char* end = value.data() + value.size();
  const auto field = [&](auto& out) {
    const auto [next, error] = std::from_chars(at, end, out);
    if (error != std::errc()) return false;
    at = next;
    if (at != end && *at == ' ') ++at;
    return true;
  };
  if (!field(steady.changes) || !field(steady.from) || !field(steady.until) || !field(steady.events) || at != end) {
    return std::nullopt;
  }
  return steady;
}

// Writes the steady mark when the count of changes is still the one the plan read at (and
// nothing is noted for the next pass); what the caller wrote since, in the same transaction,
// is counted into the mark. It ends at the plan's horizon, or when the first event falls due.
void markSteady(Store& store, const WeighingPlan& plan, bool sameCountBefore) {
  if (!sameCountBefore) return;
  const std::optional<std::int64_t> changes = readChanges(store);
  if (!changes) return;
  const std::optional<double> due = WeighingStore(store.db()).nextDue();
  const TimePoint until = due ? std::min(plan.steadyUntil, *due) : plan.steadyUntil;
  SettingsStore(store.db()).setChecked(kSteadyKey, steadyText({*changes, plan.now, until, plan.eventCount}));
}

void writeWeighing(Store& store, const WeighingPlan& plan, TimePoint written) {
  SQLiteDB& db = store.db();
  WeighingStore weighing(db);
  db.transaction([&] {
    // Whether anything the plan read changed since (read before this pass's own writes).
    const bool unchanged = plan.changes && readChanges(store) == plan.changes;
    for (const EventWeighing& event : plan.events) {
      const Significance& s = event.significance;
      if (event.write) weighing.writeWeight(s, s.effective(), written);
    }
    // When each weighed event falls due, and the questions it bears on.
    if (plan.every) {
      weighing.clearDue();
    } else {
      for (const std::int64_t id : plan.visited) weighing.setDue(id, std::nullopt);
    }
    if (plan.bearingRenewed) {
      for (const std::int64_t id : *plan.bearingRenewed) weighing.dropBearing(id);
    } else if (plan.every) {
      weighing.clearBearing();
    } else {
      for (const std::int64_t id : plan.visited) weighing.dropBearing(id);
    }
    for (const auto& [id, due] : plan.dues) {
      if (due) weighing.setDue(id, due);
    }
    for (const auto& [question, id] : plan.bearing) weighing.addBearing(question, id);
    // The credits: the pass weighed by the records they make.
    for (const EventWeighing& event : plan.events) {
      if (event.credited || event.credit == ReporterCredit::None) continue;
      const Significance& s = event.significance;
      const EvidenceStore::SourceCounts prior = EvidenceStore::priorReliability(event.firstReporterKind);
      const bool confirm = event.credit == ReporterCredit::Confirm;
      weighing.creditFirstReporter(
          s.nodeID, {event.firstReporter, prior.alpha, prior.beta, confirm ? 1.0 : 0.0, confirm ? 0.0 : 0.5});
    }
    // What the triggers noted is what this pass read, and its own writes and credits: done
    // with, unless something changed meanwhile (then it stays for the next pass, which
    // weighs again what this one did).
    if (unchanged) weighing.clearChanges();
    for (const std::int64_t id : plan.restale) weighing.markStale(id);
    if (plan.writeBasis) SettingsStore(store.db()).setChecked(kBasisKey, plan.basis);
    markSteady(store, plan, unchanged && !weighing.changesNoted());
  });
}

}  // namespace

// The count of changes; absent when its setting is (or a read fails).
std::optional<std::int64_t> readChanges(Store& store) {
  const std::optional<std::string> value = SettingsStore(store.db()).get(kChangesKey);
  return value ? parseNumber<std::int64_t>(*value) : std::nullopt;
}

// Writes the default half-life of every kind the database has none for, when there is a
// current event to weigh. A database error leaves them unwritten: the pass weighs by the
// defaults all the same.
void writeDefaultHalfLives(Store& store) {
  withoutDatabaseError([&] {
    EvidenceStore evidence(store.db());
    const std::unordered_map<Nature, double> lives = evidence.halfLives();
    bool missing = false;
    for (Nature nature : kAllNatures) missing = missing || !lives.count(nature);
    if (!missing || WeighingStore(store.db()).currentEventCount().value_or(0) == 0) return;
    store.db().transaction([&] {
      for (Nature nature : kAllNatures) {
        if (!lives.count(nature)) evidence.setHalfLife(nature, defaultHalfLife(nature));
      }
    });
  });
}

std::optional<std::int64_t> steadyEvents(Store& store, TimePoint now) {
  std::optional<std::int64_t> events;
  // The count and the mark as of one moment.
  const auto [countValue, markValue] = WeighingStore(store.db()).settingsTogether(kChangesKey, kSteadyKey);
  const std::optional<std::int64_t> changes = countValue ? parseNumber<std::int64_t>(*countValue) : std::nullopt;
  const std::optional<Steady> steady = markValue ? parseSteady(*markValue) : std::nullopt;
  if (changes && steady && steady->changes == *changes && steady->from <= now && now < steady->until) {
    events = steady->events;
  }
  return events;
}

}  // namespace weighing

void storeWeighing(Store& store, const WeighingPlan& plan, TimePoint written) {
  SQLiteDB& db = store.db();
  WeighingStore weighing(db);
  bool anything = plan.writeBasis || plan.every || !plan.visited.empty() || !plan.restale.empty();
  for (const EventWeighing& event : plan.events) {
    anything = anything || event.write || (!event.credited && event.credit != ReporterCredit::None);
  }
  // Notes that led to no event (an entity no event involves any more) are cleared too.
  if (!anything) withoutDatabaseError([&] { anything = weighing.changesNoted(); });
  if (!anything) {
    if (plan.changes) {
      // Only the mark: worth no wait for another writer, and no error when it fails.
      db.withoutWaiting([&] {
        withoutDatabaseError([&] {
          db.transaction([&] { weighing::markSteady(store, plan, weighing::readChanges(store) == plan.changes); });
        });
      });
    }
    return;
  }
  // The pages a large pass dirties (its weight rows, the node rows and their index of
  // weights) stay in the page cache until the commit rather than spilling to the log while
  // the transaction runs: the cache grows for the pass, within a bound, and comes back after.
  std::int64_t writes = 0;
  for (const EventWeighing& event : plan.events) writes += event.write ? 1 : 0;
  std::optional<std::int64_t> cacheBefore;
  if (writes > weighing::kCacheFromWrites) {
    withoutDatabaseError([&] {
      cacheBefore = db.replaceCacheSize(std::min(writes * weighing::kCachePerWriteKiB, weighing::kCacheMostKiB));
    });
  }
  const auto restoreCache = [&] {
    if (cacheBefore) db.restoreCacheSize(*cacheBefore);
  };
  try {
    weighing::writeWeighing(store, plan, written);
  } catch (...) {
    restoreCache();
    throw;
  }
  restoreCache();
}

}  // namespace drovi

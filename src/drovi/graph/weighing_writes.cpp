// The writing of a weighing pass (weighing_writes.h, and storeWeighing of event_weights.h).
#include "drovi/graph/weighing_writes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/database/database_errors.h"
#include "drovi/database/evidence_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/database/weighing_store.h"
#include "drovi/graph/event_weights.h"
#include "drovi/platform/numbers.h"

namespace drovi {

namespace weighing {

namespace {

// The page cache a pass writes with: the pages it dirties stay in the cache until the commit
// rather than spilling to the log while the transaction runs, within a bound. All of its rule
// is pageCacheKiB's (below); these are its numbers.
// A pass writing more rows at a time than this sizes the cache for them: this much per row, up
// to a bound (KiB).
constexpr std::int64_t kCacheFromWrites = 2'000;
constexpr std::int64_t kCachePerWriteKiB = 1;
constexpr std::int64_t kCacheMostKiB = 48 * 1024;
// A pass over every event also rewrites each event's entries in the indexes ordered by time
// (node_event_time, node_sphere, the due times' index): about 150 bytes an event, wherever
// the events' times put them, which need not follow the ids the pass goes by. Its cache holds
// that much (bytes per event) within a bound (KiB), so that those pages are not written to the
// log and read back again at each chunk; the bound keeps a pass over a million events within
// about 150 MB.
constexpr std::int64_t kCachePerEventBytes = 128;
constexpr std::int64_t kStreamCacheMostKiB = 112 * 1024;
// With the two node indexes set aside (setAsideIfMostWritten), only the due times' index is
// left of those: about 25 bytes an event.
constexpr std::int64_t kCachePerEventAsideBytes = 32;
// The page cache (KiB) while those indexes are made again. Each is made by a sort, spilled to
// files in runs of the cache's size, then written out page by page in order: a small cache
// serves both, and holds less memory than the pass's (at a million events, 16 s and 115 MB
// with 2 MB; 23 s and 175 MB with the pass's 32 MB).
constexpr std::int64_t kRemakeCacheKiB = 2 * 1024;
// The most nodes whose weight indexes a pass sets aside. Each index is made again by a sort in
// temporary files, or in memory where no such file can be had (SQLiteDB::withTemporaryFiles):
// about 90 bytes a node then (90 MB at a million nodes). Above it the pass moves the entries
// in place, as a pass that writes few weights does, so that it never needs more.
constexpr std::int64_t kSetAsideMostNodes = 2'000'000;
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

// Forgets the questions the plan's renewed events bore on and adds those they bear on now.
void writeBearing(WeighingStore& weighing, const WeighingPlan& plan) {
  if (plan.bearingRenewed) {
    for (const std::int64_t id : *plan.bearingRenewed) weighing.dropBearing(id);
  } else if (plan.every) {
    weighing.clearBearing();
  } else {
    for (const std::int64_t id : plan.visited) weighing.dropBearing(id);
  }
  for (const QuestionBearing& bearing : plan.bearing) {
    weighing.addBearing(bearing.question, bearing.event, static_cast<double>(bearing.similarity));
  }
}

using Due = std::pair<std::int64_t, std::optional<double>>;

// Writes the times `wanted` (sorted by id) over the stored ones `stored` (sorted): a stored
// time of a node not wanted is dropped. With `keepEarlierAfter`, a stored time later than it
// and earlier than the wanted one stays.
void mergeDues(WeighingStore& weighing, const std::vector<Due>& wanted,
               std::vector<std::pair<std::int64_t, double>>& stored,
               std::optional<TimePoint> keepEarlierAfter = std::nullopt) {
  std::sort(stored.begin(), stored.end());
  // Each node once: written in two lists, a few hundred rows to a statement.
  std::vector<std::pair<std::int64_t, double>> set;
  std::vector<std::int64_t> dropped;
  auto at = stored.begin();
  for (auto want = wanted.begin(); want != wanted.end(); ++want) {
    // Of two times for one node, the last counts.
    if (std::next(want) != wanted.end() && std::next(want)->first == want->first) continue;
    for (; at != stored.end() && at->first < want->first; ++at) dropped.push_back(at->first);
    const bool has = at != stored.end() && at->first == want->first;
    const bool earlierKept =
        keepEarlierAfter && has && at->second > *keepEarlierAfter && want->second && at->second < *want->second;
    if (want->second && !(has && at->second == *want->second) && !earlierKept) {
      set.emplace_back(want->first, *want->second);
    }
    if (!want->second && has) dropped.push_back(want->first);
    if (has) ++at;
  }
  for (; at != stored.end(); ++at) dropped.push_back(at->first);
  weighing.dropDues(dropped);
  weighing.setDues(set);
}

// Writes the times the plan's events fall due where they differ from the stored ones: every
// stored time when the plan weighed every event (a node it did not weigh is no current event
// any more), otherwise those of the nodes it visited. Most events' times stay as they were
// from one pass to the next, so most rows are only read. A pass of what changed keeps a stored
// time that is still ahead and earlier than the new one: weighed early, an event is weighed as a
// pass over every event would weigh it, and then gets its later time; so the events a moved
// record or probability only moved later are not written for it.
void writeDues(WeighingStore& weighing, const WeighingPlan& plan) {
  const auto byID = [](const Due& a, const Due& b) { return a.first < b.first; };
  std::vector<Due> sortedCopy;
  const std::vector<Due>* wanted = &plan.dues;
  if (!std::is_sorted(plan.dues.begin(), plan.dues.end(), byID)) {
    sortedCopy = plan.dues;
    std::stable_sort(sortedCopy.begin(), sortedCopy.end(), byID);
    wanted = &sortedCopy;
  }
  // The stored times the plan decides, by id.
  std::vector<std::pair<std::int64_t, double>> stored;
  if (plan.every) {
    weighing.forEachDue([&](std::int64_t id, double due) { stored.emplace_back(id, due); });
  } else {
    std::vector<std::int64_t> visited = plan.visited;
    std::sort(visited.begin(), visited.end());
    visited.erase(std::unique(visited.begin(), visited.end()), visited.end());
    weighing.forEachDueOf(visited, [&](std::int64_t id, double due) { stored.emplace_back(id, due); });
  }
  mergeDues(weighing, *wanted, stored, plan.every ? std::nullopt : std::optional<TimePoint>(plan.now));
}

// Writes the rows of `events` that need writing, then the credits still to give, in the order
// of ids (the pass weighed by the records its credits make).
void writeEvents(WeighingStore& weighing, const std::vector<EventWeighing>& events, TimePoint written) {
  std::vector<std::pair<const Significance*, double>> rows;
  for (const EventWeighing& event : events) {
    const Significance& s = event.significance;
    if (event.write) rows.emplace_back(&s, s.effective());
  }
  weighing.writeWeights(rows, written);
  for (const EventWeighing& event : events) {
    if (event.credited || event.credit == ReporterCredit::None) continue;
    const Significance& s = event.significance;
    const EvidenceStore::SourceCounts prior = EvidenceStore::priorReliability(event.firstReporterKind);
    const bool confirm = event.credit == ReporterCredit::Confirm;
    weighing.creditFirstReporter(
        s.nodeID, {event.firstReporter, prior.alpha, prior.beta, confirm ? 1.0 : 0.0, confirm ? 0.0 : 0.5});
  }
}

// Writes what the transaction writes for one chunk of a pass over every event.
void writeChunk(WeighingStore& weighing, const WeighedChunk& chunk, TimePoint written) {
  writeEvents(weighing, chunk.events, written);
  std::vector<std::pair<std::int64_t, double>> stored;
  weighing.forEachDueBetween(chunk.first, chunk.last,
                             [&](std::int64_t id, double due) { stored.emplace_back(id, due); });
  mergeDues(weighing, chunk.dues, stored);
  if (chunk.clearBearing) weighing.clearBearing();
  for (const std::int64_t id : chunk.dropBearing) weighing.dropBearing(id);
  for (const QuestionBearing& bearing : chunk.bearing) {
    weighing.addBearing(bearing.question, bearing.event, static_cast<double>(bearing.similarity));
  }
}

// Whether writeRest writes the plan's due times and bearings, or a pass over every event wrote
// them with each chunk.
enum class DuesAndBearing { Write, WrittenWithChunks };

// What the transaction writes after the events' rows and credits; `countBefore` is the count
// of changes at its start (before this pass's own writes). Throws SQLiteError.
void writeRest(Store& store, WeighingStore& weighing, const WeighingPlan& plan,
               const std::optional<std::int64_t>& countBefore, DuesAndBearing duesAndBearing) {
  // Whether anything the plan read changed since it read.
  const bool unchanged = plan.changes && countBefore == plan.changes;
  // When each weighed event falls due, and the questions it bears on.
  if (duesAndBearing == DuesAndBearing::Write) {
    writeDues(weighing, plan);
    writeBearing(weighing, plan);
  }
  // What the triggers noted is what this pass read: done with, unless something changed
  // meanwhile (then it stays for the next pass).
  if (unchanged) weighing.clearChanges();
  for (const std::int64_t id : plan.restale) weighing.markStale(id);
  if (plan.writeBasis) SettingsStore(store.db()).setChecked(kBasisKey, plan.basis);
  SettingsStore(store.db()).addToCount(kChangesKey);
  markSteady(store, plan, unchanged && !weighing.changesNoted());
}

// What a pass's transaction is doing, for the size of its page cache.
enum class CacheStage {
  // Writing a plan decided before it (storeWeighing).
  Plan,
  // Deciding and writing every event a chunk at a time, with the node indexes that hold the
  // weight set aside (and until the first chunk says whether they are).
  ChunksIndexesAside,
  // The same with those indexes in place: each weight written moves their entries.
  ChunksIndexesInPlace,
  // Making those indexes again.
  RemakingIndexes,
};

// The page cache (KiB) of a pass at `stage`; absent: the connection's own stays. `rows`: the
// rows a plan writes (Plan), or the number of current events, written `chunk` at a time (the
// chunks' stages). The cache holds the rows a pass writes at a time, a chunk's pages staying
// dirty until the next chunk's are written (written in the order of ids, a finished chunk's
// pages are not dirtied again, so they may go to the log before the commit): the rows of a plan,
// two chunks' rows. A pass writing at most kCacheFromWrites rows at a time keeps the
// connection's cache throughout but while it makes the indexes again.
std::optional<std::int64_t> pageCacheKiB(CacheStage stage, std::int64_t rows, std::int64_t chunk = 0) {
  if (stage == CacheStage::RemakingIndexes) return kRemakeCacheKiB;
  const std::int64_t atOnce = stage == CacheStage::Plan ? rows : std::min(rows, 2 * chunk);
  if (atOnce <= kCacheFromWrites) return std::nullopt;
  const std::int64_t forRows = std::min(atOnce * kCachePerWriteKiB, kCacheMostKiB);
  if (stage == CacheStage::Plan) return forRows;
  const std::int64_t perEvent =
      stage == CacheStage::ChunksIndexesAside ? kCachePerEventAsideBytes : kCachePerEventBytes;
  return std::max(forRows, std::min(rows * perEvent / 1024, kStreamCacheMostKiB));
}

// Runs `body` with a setter of the page cache (KiB; absent: as it is), and the setting in force
// before the first change back after, however `body` ends. A size the connection refuses costs
// time, not the pass: its error is dropped. Throws what `body` throws.
template <class Fn>
void withPassCache(SQLiteDB& db, Fn&& body) {
  std::optional<std::int64_t> before;
  const auto setCache = [&](std::optional<std::int64_t> kibibytes) {
    if (!kibibytes) return;
    withoutDatabaseError([&] {
      const std::int64_t was = db.replaceCacheSize(*kibibytes);
      if (!before) before = was;
    });
  };
  try {
    body(setCache);
  } catch (...) {
    if (before) db.restoreCacheSize(*before);
    throw;
  }
  if (before) db.restoreCacheSize(*before);
}

// Writes the plan in one transaction (storeWeighing). Throws SQLiteError.
void writeWeighing(Store& store, const WeighingPlan& plan, TimePoint written) {
  SQLiteDB& db = store.db();
  WeighingStore weighing(db);
  // The pass's own writes are not noted by the triggers (nothing is noted only to be cleared):
  // its rows are what it worked out from the inputs it read, its credits are already in the
  // records it weighed by. It counts itself once instead, so that another pass that read
  // before it sees that it wrote.
  db.withoutTriggers([&] {
    db.transaction([&] {
      const std::optional<std::int64_t> countBefore = readChanges(store);
      writeEvents(weighing, plan.events, written);
      writeRest(store, weighing, plan, countBefore, DuesAndBearing::Write);
    });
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
    if (!missing || !WeighingStore(store.db()).anyCurrentEvent()) return;
    store.db().transaction([&] {
      for (Nature nature : kAllNatures) {
        if (!lives.count(nature)) evidence.setHalfLife(nature, defaultHalfLife(nature));
      }
    });
  });
}

std::optional<std::int64_t> keptEventCount(Store& store, std::optional<std::int64_t> changes) {
  if (!changes) return std::nullopt;
  const std::optional<std::string> mark = SettingsStore(store.db()).get(kSteadyKey);
  const std::optional<Steady> steady = mark ? parseSteady(*mark) : std::nullopt;
  if (!steady || steady->changes != *changes) return std::nullopt;
  return steady->events;
}

std::optional<std::int64_t> currentEventCount(Store& store, std::optional<std::int64_t> changes) {
  if (const std::optional<std::int64_t> kept = keptEventCount(store, changes)) return kept;
  return WeighingStore(store.db()).currentEventCount();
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
  std::int64_t writes = 0;
  for (const EventWeighing& event : plan.events) writes += event.write ? 1 : 0;
  weighing::withPassCache(db, [&](const auto& setCache) {
    setCache(weighing::pageCacheKiB(weighing::CacheStage::Plan, writes));
    weighing::writeWeighing(store, plan, written);
  });
}

namespace weighing {

namespace {

// Sets the node indexes that hold the weight aside when the pass is to write the weights of at
// least half as many events as there are nodes: making both indexes again costs about what
// moving the entries of half the nodes does. How many the pass writes is known only at its end;
// it is taken to be the first chunk's share (the events whose row it writes, of those it
// weighs) of every current event (`events`): a pass that weighs every event after they all came
// due writes every one, one whose first chunk writes few writes few further on. Not above
// kSetAsideMostNodes nodes. Returns the indexes set aside. Throws SQLiteError.
NodeStore::WeightIndexes setAsideIfMostWritten(SQLiteDB& db, const WeighedChunk& chunk, std::int64_t events) {
  std::int64_t written = 0;
  for (const EventWeighing& event : chunk.events) written += event.write ? 1 : 0;
  const auto weighed = static_cast<std::int64_t>(chunk.dues.size());
  NodeStore nodes(db);
  const std::int64_t nodeCount = nodes.nodeCount();
  if (written == 0 || weighed == 0 || nodeCount > kSetAsideMostNodes) return {};
  // The writes foreseen, events * written / weighed, against half the nodes, without division.
  const std::int64_t foreseenTimesWeighed = events * written;
  if (2 * foreseenTimesWeighed < nodeCount * weighed) return {};
  return nodes.setAsideWeightIndexes();
}

}  // namespace

void streamWeighing(Store& store, std::size_t chunk, std::int64_t events, TimePoint written,
                    const std::function<WeighingPlan(const ChunkWriter&)>& decide) {
  SQLiteDB& db = store.db();
  WeighingStore weighing(db);
  const auto chunkEvents = static_cast<std::int64_t>(chunk);
  withPassCache(db, [&](const auto& setCache) {
    // It starts at the size for a pass that sets the node indexes aside, and grows when the
    // first chunk says the pass does not: the pages the drop of those indexes reads then pass
    // through the smaller cache.
    setCache(pageCacheKiB(CacheStage::ChunksIndexesAside, events, chunkEvents));
    db.withoutTriggers([&] {
      db.transaction([&] {
        const std::optional<std::int64_t> countBefore = readChanges(store);
        // Decided at the first chunk with events.
        std::optional<NodeStore::WeightIndexes> aside;
        const WeighingPlan plan = decide([&](WeighedChunk& weighed) {
          if (!aside && !weighed.dues.empty()) {
            aside = setAsideIfMostWritten(db, weighed, events);
            if (!aside->any()) setCache(pageCacheKiB(CacheStage::ChunksIndexesInPlace, events, chunkEvents));
          }
          writeChunk(weighing, weighed, written);
        });
        writeEvents(weighing, plan.events, written);
        writeRest(store, weighing, plan, countBefore, DuesAndBearing::WrittenWithChunks);
        if (aside && aside->any()) {
          // By sorts in temporary files, or in memory where no such file can be had. One index
          // at a time: the savepoint each is made in keeps the pages it takes back from the
          // dropped ones until it ends (7 MB at 100,000 events for both together).
          setCache(pageCacheKiB(CacheStage::RemakingIndexes, events));
          for (const NodeStore::WeightIndexes one :
               {NodeStore::WeightIndexes{aside->eventTime, false}, NodeStore::WeightIndexes{false, aside->sphere}}) {
            if (one.any()) db.withTemporaryFiles([&] { NodeStore(db).remakeWeightIndexes(one); });
          }
        }
      });
    });
  });
}

}  // namespace weighing

}  // namespace drovi

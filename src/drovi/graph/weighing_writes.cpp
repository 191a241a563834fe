// The writing of a weighing pass (weighing_writes.h, and storeWeighing of event_weights.h).
#include "drovi/graph/weighing_writes.h"

#include <fmt/format.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/database/database_errors.h"
#include "drovi/database/embedding_store.h"
#include "drovi/database/evidence_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/database/weighing_store.h"
#include "drovi/graph/event_weights.h"
#include "drovi/graph/weighing_inputs.h"
#include "drovi/platform/file_descriptor.h"
#include "drovi/platform/files.h"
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

using Due = std::pair<std::int64_t, std::optional<double>>;

// Writes the times `wanted` (sorted by id) over the stored ones `stored` (sorted): a stored
// time of a node not wanted is dropped. With `keepEarlierAfter`, a stored time later than it
// and earlier than the wanted one stays.
void mergeDues(WeighingStore& weighing, std::span<const Due> wanted,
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

// Writes the rows of `events` that need writing, then the credits still to give, in the order
// of ids (the pass weighed by the records its credits make).
void writeEvents(WeighingStore& weighing, std::span<const EventWeighing> events, TimePoint written) {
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

// The writes of a pass, a piece at a time: each piece (a range of ids) in a transaction of its
// own, with the triggers off on the connection (SQLiteDB::withoutTriggers) for that transaction
// alone, so that every other writer, this process's other threads too, still has its changes
// noted between two pieces; then finish(), the pass's settings and notes. With `whole`, the
// caller holds one transaction around every piece: the pieces are then parts of it.
//
// What a reader sees between two pieces is the weights of this pass for the ranges written and
// of the last pass for the rest, each event's row, node weight, due time and bearings of one
// pass. A piece counts itself in the count of changes, so that another pass that read before it
// sees that it wrote. It forgets the stale notes of its range only while nothing but the pass
// itself was counted since the pass read (`changes`), so that a change made meanwhile stays
// noted; the notes of moved entities, sources and questions are forgotten, on the same
// condition, only by finish(). A pass that ends early (an error, a crash) thus leaves the notes
// of the ranges it did not write for the next pass.
std::function<void()>& afterPiece() {
  static std::function<void()> hook;
  return hook;
}

class PieceWriter {
 public:
  PieceWriter(Store& store, std::optional<std::int64_t> changes, bool whole)
      : store_(store), expected_(changes), whole_(whole) {}

  // Runs `body` as the piece of the ids from `first` to `last`; `complete`: every read of what
  // it writes succeeded. Throws SQLiteError (the piece is rolled back, those before it stay).
  void piece(std::int64_t first, std::int64_t last, bool complete, const std::function<void(WeighingStore&)>& body) {
    inTransaction([&] {
      WeighingStore weighing(store_.db());
      noteCount();
      body(weighing);
      if (undisturbed_ && complete) weighing.clearStaleBetween(first, last);
      countSelf();
    });
    if (!whole_ && afterPiece()) afterPiece()();
  }

  // The plan's last writes: the events left for the next pass, the basis and the questions weighed
  // by, the notes of moved entities, sources and questions forgotten, the steady mark.
  void finish(const WeighingPlan& plan) {
    inTransaction([&] {
      WeighingStore weighing(store_.db());
      noteCount();
      const bool unchanged = undisturbed_ && plan.changes.has_value();
      if (unchanged) weighing.clearMovedNotes();
      for (const std::int64_t id : plan.restale) weighing.markStale(id);
      settleBasis(plan);
      if (plan.settleQuestions) settleQuestions(plan);
      SettingsStore(store_.db()).addToCount(kChangesKey);
      markSteady(store_, plan, unchanged && !weighing.changesNoted());
    });
  }

 private:
  void inTransaction(const std::function<void()>& body) {
    SQLiteDB& db = store_.db();
    db.withoutTriggers([&] { db.transaction(body); });
  }
  // Stores the basis the pass weighed by when it differs from the stored one; when another pass
  // stored another basis since this one read it, their pieces may have crossed, and unless it
  // is this pass's basis too, an empty one makes the next pass weigh every event.
  void settleBasis(const WeighingPlan& plan) {
    SettingsStore settings(store_.db());
    const std::optional<std::string> stored = settings.getChecked(kBasisKey);
    if (plan.basisKnown && stored != plan.basisRead) {
      if (stored != plan.basis && stored != "") settings.setChecked(kBasisKey, "");
    } else if (plan.writeBasis) {
      settings.setChecked(kBasisKey, plan.basis);
    }
  }
  // Stores the questions the pass weighed by, unless another pass stored its own since this one
  // read them: then only those both weighed by alike are settled (settledQuestions).
  void settleQuestions(const WeighingPlan& plan) {
    SettingsStore settings(store_.db());
    const std::optional<std::string> stored = settings.getChecked(kQuestionsKey);
    std::optional<std::string> list;
    if (stored == plan.questionsRead) {
      if (plan.writeQuestions) list = plan.questions;
    } else if (stored) {
      list = settledQuestions(*stored, plan.questions);
    }
    if (list && list != stored) settings.setChecked(kQuestionsKey, *list);
  }
  // Whether anything but this pass was counted since it read.
  void noteCount() {
    if (!expected_ || readChanges(store_) != expected_) undisturbed_ = false;
  }
  // A piece of its own counts itself; the parts of one transaction count once, in finish().
  void countSelf() {
    if (whole_) return;
    SettingsStore(store_.db()).addToCount(kChangesKey);
    expected_ = readChanges(store_);
  }

  Store& store_;
  std::optional<std::int64_t> expected_;
  const bool whole_;
  bool undisturbed_ = true;
};

// The part of `items` (sorted by what `idOf` gives) whose ids lie from `first` to `last`.
template <class T, class IdOf>
std::span<const T> between(const std::vector<T>& items, std::int64_t first, std::int64_t last, IdOf idOf) {
  const auto from = std::partition_point(items.begin(), items.end(), [&](const T& x) { return idOf(x) < first; });
  const auto to = std::partition_point(from, items.end(), [&](const T& x) { return idOf(x) <= last; });
  return {items.data() + (from - items.begin()), static_cast<std::size_t>(to - from)};
}

// The ranges of ids the writes of `ids` (sorted, each once) are split into, `piece` ids to a
// range (0: all in one), from `first` to `last`: together they cover every id from `first` to `last`, so that
// what a range clears (due times, bearings, stale notes) is cleared once. At least one range.
std::vector<std::pair<std::int64_t, std::int64_t>> pieceRanges(const std::vector<std::int64_t>& ids, std::size_t piece,
                                                               std::int64_t first, std::int64_t last) {
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  // 0: one range.
  const std::size_t step = piece == 0 ? ids.size() : piece;
  std::int64_t from = first;
  for (std::size_t next = step; next < ids.size(); next += step) {
    ranges.emplace_back(from, ids[next] - 1);
    from = ids[next];
  }
  ranges.emplace_back(from, last);
  return ranges;
}

// What one range of ids of a pass writes: the rows and credits of `events`, the due times
// `dues` over the stored ones (those between the ids, or those of `visited`), and the bearings:
// those of the range (with `dropRange`) or of `dropped` forgotten, then the rows of `bearing`
// whose event lies in the range added, in its order.
struct RangeWrites {
  std::int64_t first = 0, last = 0;
  std::span<const EventWeighing> events;
  std::span<const Due> dues;
  // Absent: the stored times of every node of the range are the ones `dues` replaces.
  std::optional<std::span<const std::int64_t>> visited;
  // A stored time later than this and earlier than the new one stays.
  std::optional<TimePoint> keepEarlierAfter;
  bool dropRange = false;
  std::span<const std::int64_t> dropped;
  const std::vector<QuestionBearing>* bearing = nullptr;
};

void writeRange(WeighingStore& weighing, const RangeWrites& range, TimePoint written) {
  writeEvents(weighing, range.events, written);
  std::vector<std::pair<std::int64_t, double>> stored;
  const auto take = [&](std::int64_t id, double due) { stored.emplace_back(id, due); };
  if (range.visited) {
    weighing.forEachDueOf(std::vector<std::int64_t>(range.visited->begin(), range.visited->end()), take);
  } else {
    weighing.forEachDueBetween(range.first, range.last, take);
  }
  mergeDues(weighing, range.dues, stored, range.keepEarlierAfter);
  if (range.dropRange) weighing.dropBearingBetween(range.first, range.last);
  for (const std::int64_t id : range.dropped) weighing.dropBearing(id);
  if (range.bearing) {
    for (const QuestionBearing& bearing : *range.bearing) {
      if (bearing.event < range.first || bearing.event > range.last) continue;
      weighing.addBearing(bearing.question, bearing.event, static_cast<double>(bearing.similarity));
    }
  }
}

std::int64_t idOfEvent(const EventWeighing& event) { return event.significance.nodeID; }
std::int64_t idOfDue(const Due& due) { return due.first; }
std::int64_t idItself(std::int64_t id) { return id; }

// Writes one chunk of a pass over every event, its ids split into ranges of `piece` events,
// each a piece of `pieces`.
void writeChunk(PieceWriter& pieces, const WeighedChunk& chunk, TimePoint written, std::size_t piece) {
  std::vector<std::int64_t> ids;
  ids.reserve(chunk.dues.size());
  for (const Due& due : chunk.dues) ids.push_back(due.first);
  const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = pieceRanges(ids, piece, chunk.first, chunk.last);
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const auto [first, last] = ranges[r];
    RangeWrites range;
    range.first = first;
    range.last = last;
    range.events = between(chunk.events, first, last, idOfEvent);
    range.dues = between(chunk.dues, first, last, idOfDue);
    range.dropRange = chunk.clearBearing;
    const std::span<const std::int64_t> inRange = between(chunk.dropBearing, first, last, idItself);
    std::vector<std::int64_t> dropped(inRange.begin(), inRange.end());
    // Those the chunk forgets outside its own ids (nodes noted stale that are no current event
    // any more) go with its first range.
    if (r == 0) {
      for (const std::int64_t id : chunk.dropBearing) {
        if (id < chunk.first || id > chunk.last) dropped.push_back(id);
      }
    }
    range.dropped = dropped;
    range.bearing = &chunk.bearing;
    pieces.piece(first, last, chunk.complete, [&](WeighingStore& weighing) { writeRange(weighing, range, written); });
  }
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

// Writes the plan (storeWeighing) in ranges of `piece` of the nodes it decides, each in a
// transaction of its own, or all of it in one when it decides no more. Throws SQLiteError.
void writeWeighing(Store& store, const WeighingPlan& plan, TimePoint written, std::size_t piece) {
  SQLiteDB& db = store.db();
  // The nodes the plan decides, by id: every weighed event's (plan.every), or the visited.
  std::vector<std::int64_t> ids;
  if (plan.every) {
    for (const Due& due : plan.dues) ids.push_back(due.first);
  } else {
    ids = plan.visited;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const bool whole = piece == 0 || ids.size() <= piece;
  std::vector<Due> dues = plan.dues;
  std::stable_sort(dues.begin(), dues.end(), [](const Due& a, const Due& b) { return a.first < b.first; });
  const auto byID = [](const EventWeighing& a, const EventWeighing& b) {
    return a.significance.nodeID < b.significance.nodeID;
  };
  std::vector<EventWeighing> sortedEvents;
  const std::vector<EventWeighing>* events = &plan.events;
  if (!std::is_sorted(plan.events.begin(), plan.events.end(), byID)) {
    sortedEvents = plan.events;
    std::stable_sort(sortedEvents.begin(), sortedEvents.end(), byID);
    events = &sortedEvents;
  }
  // The bearings forgotten first: those of the renewed events; or every one, when the pass
  // weighed every event; or those of the nodes visited.
  const std::vector<std::int64_t>* dropped = plan.bearingRenewed ? &*plan.bearingRenewed : &ids;
  const auto body = [&] {
    PieceWriter pieces(store, plan.changes, whole);
    for (const auto& [first, last] :
         pieceRanges(ids, piece, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max())) {
      RangeWrites range;
      range.first = first;
      range.last = last;
      range.events = between(*events, first, last, idOfEvent);
      // The stored times of the range that the plan does not weigh: gone with a pass over
      // every event (no current event any more); otherwise only those visited are replaced.
      range.dues = between(dues, first, last, idOfDue);
      if (!plan.every) {
        range.visited = between(ids, first, last, idItself);
        range.keepEarlierAfter = plan.now;
      }
      range.dropRange = plan.every && !plan.bearingRenewed;
      if (!range.dropRange) range.dropped = between(*dropped, first, last, idItself);
      range.bearing = &plan.bearing;
      pieces.piece(first, last, true, [&](WeighingStore& weighing) { writeRange(weighing, range, written); });
    }
    pieces.finish(plan);
  };
  // The pass's own writes are not noted by the triggers (nothing is noted only to be cleared):
  // its rows are what it worked out from the inputs it read, its credits are already in the
  // records it weighed by. It counts itself once a transaction instead, so that another pass
  // that read before it sees that it wrote.
  if (whole) {
    db.withoutTriggers([&] { db.transaction(body); });
  } else {
    body();
  }
}

}  // namespace

void setAfterPiece(std::function<void()> hook) { afterPiece() = std::move(hook); }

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

void storeWeighing(Store& store, const WeighingPlan& plan, TimePoint written, std::size_t piece) {
  SQLiteDB& db = store.db();
  WeighingStore weighing(db);
  bool anything =
      plan.writeBasis || plan.writeQuestions || plan.every || !plan.visited.empty() || !plan.restale.empty();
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
    weighing::writeWeighing(store, plan, written, piece);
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
// kSetAsideMostNodes nodes. Returns the indexes set aside; with `missingToo`, both when it sets
// them aside, so that one found missing is made again with the other. Throws SQLiteError.
NodeStore::WeightIndexes setAsideIfMostWritten(SQLiteDB& db, const WeighedChunk& chunk, std::int64_t events,
                                               bool missingToo = false) {
  std::int64_t written = 0;
  for (const EventWeighing& event : chunk.events) written += event.write ? 1 : 0;
  const auto weighed = static_cast<std::int64_t>(chunk.dues.size());
  NodeStore nodes(db);
  const std::int64_t nodeCount = nodes.nodeCount();
  if (written == 0 || weighed == 0 || nodeCount > kSetAsideMostNodes) return {};
  // The writes foreseen, events * written / weighed, against half the nodes, without division.
  const std::int64_t foreseenTimesWeighed = events * written;
  if (2 * foreseenTimesWeighed < nodeCount * weighed) return {};
  const NodeStore::WeightIndexes dropped = nodes.setAsideWeightIndexes();
  return missingToo ? NodeStore::WeightIndexes{true, true} : dropped;
}

// The hold of the passes that have the node indexes that hold the weight set aside across their
// pieces: a flock on "<database>.weighing.lock", beside the database's own file with links
// resolved (EmbeddingStore::databaseFile), so that every name of one file finds the one lock.
// A pass takes it shared from before it drops them until it has made them again; a start that
// finds one missing takes it exclusive without waiting, and makes them again only when it has it:
// no pass then has them aside, and none can set them aside until it is done. The system lets the
// lock go when the process ends, however it ends, so that a pass that died between the drop and
// the remake holds no one off. The database file itself is never opened for it (closing any
// descriptor of a file drops the locks SQLite holds on it); the lock file is opened as
// files::openRegularFile does (a link in its place is never followed).
class AsideLock {
 public:
  enum class Mode { Shared, ExclusiveIfFree };
  static AsideLock take(SQLiteDB& db, Mode mode) {
    AsideLock lock;
    const std::string databaseFile = EmbeddingStore(db).databaseFile();
    // A database without a file: no other process can have its indexes aside.
    if (databaseFile.empty()) {
      lock.held_ = true;
      return lock;
    }
    files::RegularFile opened = files::openRegularFile(databaseFile + ".weighing.lock", files::OpenFor::creating, 0600);
    if (opened.outcome != files::RegularFile::Outcome::opened) return lock;
    const int operation = mode == Mode::Shared ? LOCK_SH : LOCK_EX | LOCK_NB;
    int locked = -1;
    do {
      locked = ::flock(opened.file.get(), operation);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return lock;
    lock.file_ = std::move(opened.file);
    lock.held_ = true;
    return lock;
  }
  // Whether it was had (a shared one that could not be had leaves the pass as it was without).
  bool held() const { return held_; }

 private:
  AsideLock() = default;
  bool held_ = false;
  FileDescriptor file_;  // closing it lets the lock go
};

// Makes the node indexes `aside` names again, each in a transaction of its own (by a sort in
// temporary files, or in memory where no such file can be had). Throws SQLiteError.
void remakeSetAside(SQLiteDB& db, NodeStore::WeightIndexes aside) {
  for (const NodeStore::WeightIndexes one :
       {NodeStore::WeightIndexes{aside.eventTime, false}, NodeStore::WeightIndexes{false, aside.sphere}}) {
    if (!one.any()) continue;
    db.transaction([&] { db.withTemporaryFiles([&] { NodeStore(db).remakeWeightIndexes(one); }); });
  }
}

}  // namespace

void remakeIndexesLeftAside(SQLiteDB& db) {
  withoutDatabaseError([&] {
    if (!NodeStore(db).missingWeightIndexes().any()) return;
    const AsideLock lock = AsideLock::take(db, AsideLock::Mode::ExclusiveIfFree);
    if (!lock.held()) return;
    // Again under the lock: a pass that had them aside may have made them since.
    const NodeStore::WeightIndexes missing = NodeStore(db).missingWeightIndexes();
    if (!missing.any()) return;
    withPassCache(db, [&](const auto& setCache) {
      setCache(pageCacheKiB(CacheStage::RemakingIndexes, NodeStore(db).nodeCount()));
      remakeSetAside(db, missing);
    });
  });
}

void streamWeighing(Store& store, std::size_t chunk, std::size_t piece, std::int64_t events,
                    std::optional<std::int64_t> changes, TimePoint written,
                    const std::function<WeighingPlan(const ChunkWriter&)>& decide) {
  SQLiteDB& db = store.db();
  const auto chunkEvents = static_cast<std::int64_t>(chunk);
  const bool whole = piece == 0 || events <= static_cast<std::int64_t>(piece);
  withPassCache(db, [&](const auto& setCache) {
    if (!whole) {
      // Each chunk is read outside any transaction and written a piece at a time. A pass that
      // writes most weights sets the node indexes that hold the weight aside, in a transaction
      // of its own at its first chunk, and makes them again after its last piece, each index in
      // a transaction of its own; between those, the pieces write no entry of them. A reader
      // meanwhile reads the same rows, without those indexes (by a scan). However the pass
      // ends, an index it set aside is made again; one left missing by a process that ended
      // meanwhile is made again by the next start (remakeIndexesLeftAside) or by the next pass
      // that sets them aside. The pass holds the lock of the indexes aside (AsideLock) shared
      // while they are aside, so that no start makes them again under it.
      setCache(pageCacheKiB(CacheStage::ChunksIndexesAside, events, chunkEvents));
      PieceWriter pieces(store, changes, false);
      std::optional<NodeStore::WeightIndexes> aside;
      // Held while they are aside, so that no start makes them again meanwhile.
      std::optional<AsideLock> hold;
      const auto remake = [&] {
        if (!aside || !aside->any()) return;
        setCache(pageCacheKiB(CacheStage::RemakingIndexes, events));
        remakeSetAside(db, *aside);
        aside.reset();
        hold.reset();
      };
      try {
        const WeighingPlan plan = decide([&](WeighedChunk& weighed) {
          if (!aside && !weighed.dues.empty()) {
            hold = AsideLock::take(db, AsideLock::Mode::Shared);
            db.transaction([&] { aside = setAsideIfMostWritten(db, weighed, events, true); });
            if (!aside->any()) hold.reset();
            if (!aside->any()) setCache(pageCacheKiB(CacheStage::ChunksIndexesInPlace, events, chunkEvents));
          }
          writeChunk(pieces, weighed, written, piece);
        });
        pieces.finish(plan);
      } catch (...) {
        withoutDatabaseError(remake);
        throw;
      }
      remake();
      return;
    }
    // It starts at the size for a pass that sets the node indexes aside, and grows when the
    // first chunk says the pass does not: the pages the drop of those indexes reads then pass
    // through the smaller cache.
    setCache(pageCacheKiB(CacheStage::ChunksIndexesAside, events, chunkEvents));
    db.withoutTriggers([&] {
      db.transaction([&] {
        PieceWriter pieces(store, changes, true);
        // Decided at the first chunk with events.
        std::optional<NodeStore::WeightIndexes> aside;
        const WeighingPlan plan = decide([&](WeighedChunk& weighed) {
          if (!aside && !weighed.dues.empty()) {
            aside = setAsideIfMostWritten(db, weighed, events);
            if (!aside->any()) setCache(pageCacheKiB(CacheStage::ChunksIndexesInPlace, events, chunkEvents));
          }
          writeChunk(pieces, weighed, written, 0);
        });
        pieces.finish(plan);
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

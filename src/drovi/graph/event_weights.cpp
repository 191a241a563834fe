// The weighing of events: the inputs read in bulk, the factors worked out before the
// transaction, the rows and credits written in it.
//
// Database errors while reading give neutral inputs: no events end the pass with nothing
// written; no reports give reliability 0.5, one origin and no credit; no stored rows mean
// every factor is worked out afresh; no edges give centrality 0.95; no questions give
// consequence 1.0; no vectors give surprise and consequence 1.0.
#include "drovi/graph/event_weights.h"
#include "drovi/database/evidence_store.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/question_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/database/weighing_store.h"
#include "drovi/graph/vector_index.h"
#include "drovi/graph/vector_product.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/records/market_snapshot.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

constexpr double kDaySeconds = 86'400;
// A first reporter nobody else has joined counts as unconfirmed after 5 days.
constexpr double kCreditAfter = 432'000;
// An event first weighed within 48 hours of its creation takes the market's confirmation.
constexpr double kConfirmWithin = 172'800;
// The open questions an event can bear on.
constexpr std::int64_t kQuestionLimit = 1000;
// The neighbours a new event's novelty is judged against.
constexpr std::size_t kNeighbours = 6;
constexpr std::size_t kConsequenceTerms = 3;
// Points of a market series read for its snapshot.
constexpr std::int64_t kSnapshotPoints = 130;
// The digest of what moves every event's weight (see PassInputs::readBasis), with the version
// of its form.
constexpr const char* kBasisKey = "weights.basis";
constexpr const char* kBasisVersion = "2";
// A weighing due is set this much early, for the rounding of its arithmetic (seconds).
constexpr double kDueMargin = 1e-4;
// Above this many events to weigh, a pass weighs every event if they are most of them.
constexpr std::size_t kEveryEventAbove = 10'000;
// A stored row whose effective weight is within this share of the new one, and whose other
// factors but freshness and age are unchanged, is kept as it is.
constexpr double kDrift = 1e-3;
// A pass writing more rows than this sizes the page cache for its writes: this much per row,
// up to a bound (KiB).
constexpr std::int64_t kCacheFromWrites = 2'000;
constexpr std::int64_t kCachePerWriteKiB = 1;
constexpr std::int64_t kCacheMostKiB = 48 * 1024;
// Counts the changes to what a pass reads: the schema's triggers add one per changed row of
// the pass's inputs (database/schema.cpp, script 13), also for rows the pass writes itself.
constexpr const char* kChangesKey = "weights.changes";
// "<changes> <from> <until> <events>": a pass at `from` read everything at count `changes`,
// and a pass at any time from `from` to before `until` finds the same `events` current
// events and writes nothing, while the count stays the same.
constexpr const char* kSteadyKey = "weights.steady";

// The count of changes; absent when its setting is (or a read fails).
std::optional<std::int64_t> readChanges(Store& store) {
  const std::optional<std::string> value = SettingsStore(store.db()).get(kChangesKey);
  return value ? parseNumber<std::int64_t>(*value) : std::nullopt;
}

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

// Small whole numbers for texts met many times (signal kinds, source names, origins).
class Interned {
 public:
  std::int32_t id(std::string_view text) {
    auto it = ids_.find(text);
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<std::int32_t>(texts_.size());
    texts_.emplace_back(text);
    ids_.emplace(texts_.back(), id);
    return id;
  }
  const std::string& text(std::int32_t id) const { return texts_[static_cast<std::size_t>(id)]; }
  std::size_t size() const { return texts_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::int32_t, Hash, std::equal_to<>> ids_;
  std::deque<std::string> texts_;  // stable addresses for the map's keys
};

// One current event, kept small: a pass holds one per event.
struct EventRow {
  std::int64_t id = 0;
  double salience = 0;
  double createdAt = 0;
  double storedWeight = 0;      // node.weight, when hasWeight
  std::int8_t natureCode = -1;  // the node's own kind, an index into kAllNatures; -1 when none
  bool hasWeight = false;
  bool embedded = false;  // a vector is stored (possibly an empty one)

  std::optional<Nature> nature() const {
    if (natureCode < 0) return std::nullopt;
    return kAllNatures[static_cast<std::size_t>(natureCode)];  // NOLINT(bugprone-signed-char-misuse): not negative here
  }
  std::optional<double> weight() const { return hasWeight ? std::optional<double>(storedWeight) : std::nullopt; }
};

// The index into kAllNatures of the kind whose text is `text`; -1 when no kind has it.
std::int8_t natureCodeOf(std::string_view text) {
  for (std::size_t i = 0; i < kAllNatures.size(); ++i) {
    if (toText(kAllNatures[i]) == text) return static_cast<std::int8_t>(i);
  }
  return -1;
}

std::int8_t natureCodeOf(Nature nature) {
  for (std::size_t i = 0; i < kAllNatures.size(); ++i) {
    if (kAllNatures[i] == nature) return static_cast<std::int8_t>(i);
  }
  return -1;
}

struct Report {
  std::int32_t kind = 0;
  std::int32_t name = 0;
  std::int32_t origin = 0;
  double t = 0;
};

// An event's stored weight row, kept small: a pass holds one per event. The kind is kept
// as the index of the kind whose text the row holds (-1 for a text no kind has), so that
// comparing codes is comparing texts.
struct StoredRow {
  enum Flag : std::uint8_t { kPresent = 1, kSurprise = 2, kConfirmation = 4, kConsequence = 8, kCredited = 16 };
  double surpriseValue = 0, confirmationValue = 0, consequenceValue = 0;
  // What a row that needs no rewrite must match.
  double base = 0, cost = 0, reliability = 0, independence = 0, centrality = 0, effective = 0;
  std::int64_t origins = 0;
  std::uint8_t flags = 0;
  std::int8_t natureCode = -1;

  bool present() const { return flags & kPresent; }
  bool credited() const { return flags & kCredited; }
  std::optional<double> surprise() const { return optionalOf(kSurprise, surpriseValue); }
  std::optional<double> confirmation() const { return optionalOf(kConfirmation, confirmationValue); }
  std::optional<double> consequence() const { return optionalOf(kConsequence, consequenceValue); }

 private:
  std::optional<double> optionalOf(Flag flag, double value) const {
    return (flags & flag) ? std::optional<double>(value) : std::nullopt;
  }
};

// A question's part in consequence.
struct QuestionInput {
  std::int64_t id = 0;
  double weight = 0;
  std::vector<float> vector;
};

// Vectors of one length, row after row, with the node (event or question) each row belongs to.
struct VectorGroup {
  std::size_t dimension = 0;
  std::vector<std::int64_t> ids;
  std::vector<float> data;

  VectorRows rows() const { return {data.data(), ids.size(), dimension}; }
};

// A 64-bit mixer (the finaliser of SplitMix64): distinct inputs give well-spread outputs.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class Digest {
 public:
  void add(std::uint64_t value) { state_ = mix(state_ ^ value); }
  void add(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    add(bits);
  }
  void add(std::string_view text) {
    add(static_cast<std::uint64_t>(text.size()));
    for (unsigned char c : text) add(static_cast<std::uint64_t>(c));
  }
  void add(std::span<const float> floats) {
    add(static_cast<std::uint64_t>(floats.size()));
    for (std::size_t i = 0; i + 1 < floats.size(); i += 2) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, floats.data() + i, sizeof bits);
      add(bits);
    }
    if (floats.size() % 2 == 1) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &floats.back(), sizeof bits);
      add(static_cast<std::uint64_t>(bits));
    }
  }
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_ = 0;
};

// Whether a question's weight counts in consequence.
bool counts(double questionWeight) { return questionWeight != 0 && std::isfinite(questionWeight); }

// Everything a pass reads before it decides.
class PassInputs {
 public:
  PassInputs(Store& store, TimePoint now, std::optional<std::int64_t> changes, const WeighingVectors& vectors)
      : store_(store), weighing_(store.db()), now_(now), vectors_(vectors), changes_(changes) {}

  // What moves every event's weight: the half-lives in force, the open questions, the
  // largest degree. Returns the digest of them for the settings key "weights.basis"; empty
  // when a read failed or a question's weight is negative, so that no later pass relies on it.
  std::string readBasis();
  // Step by step, in the order of a pass; readEvents returns false when a pass over every
  // event ends early (there is none). With `subset`, only those nodes are weighed; without
  // `embedded`, which of them have a vector is not read (a pass by stored factors).
  bool readEvents(const std::optional<std::vector<std::int64_t>>& subset, bool embedded = true);
  void readReports();
  // The sources' records the pass weighs by: as stored, with the credits this pass gives
  // (decided from what was read) already added, so that its own credits leave nothing for
  // the next pass. The names it credits are those whose record it moves.
  void creditRecords();
  const std::map<std::string, EvidenceStore::SourceCounts>& records() const { return records_; }
  const std::vector<std::string>& creditedNames() const { return credited_; }
  // Weighs by the records and half-lives of another pass (`of`), for events read by this one.
  void weighLike(const PassInputs& of) {
    records_ = of.records_;
    halfLives_ = of.halfLives_;
    useRecords();
  }
  void readStoredRows();
  void readActors();
  // Lets the pass keep the factors that depend on vectors (novelty, consequence and the
  // questions an event bears on) from the stored rows of the events not among `stale`
  // (sorted): their vectors and the open questions' are those the stored factors were worked
  // out from, and a question whose probability moved has marked its events stale.
  void keepVectorFactors(std::optional<std::vector<std::int64_t>> stale) { stale_ = std::move(stale); }
  bool complete() const { return complete_; }

  WeighingPlan decide();
  // Adds to `plan` the events read here, weighed again by their stored factors with only
  // their reliability and freshness worked out anew: those of sources whose record moved,
  // whose other factors nothing moved. An event whose stored row cannot stand for its other
  // factors (no row, a factor missing, another kind, salience or cost, a credit still to
  // give) is noted for the next pass to weigh whole.
  void reweighReliability(WeighingPlan& plan);

 private:
  // The expected reliability of each name read and each kind's prior, from records_.
  void useRecords();
  // What the crediting rule says about event i now: its decision, its first reporter (when
  // it has reports) and, while undecided and uncredited, when the rule can next decide.
  struct CreditRule {
    ReporterCredit credit = ReporterCredit::None;
    const Report* first = nullptr;
    std::optional<double> due;
  };
  CreditRule creditRuleOf(std::size_t i) const;
  // The age of event i (from its latest report, else its creation) and its reliability (the
  // mean of its reports' expected reliabilities); returns the time its age counts from.
  double weighAgeAndReliability(std::size_t i, Significance& s) const;
  // Whether the weighed event's row is written, and when it is to be weighed again.
  void settle(EventWeighing& weighing, std::size_t i, double latest, double horizon, std::optional<double> creditDue,
              std::optional<double>& due) const;
  Nature natureOf(std::size_t i) const;
  // The vectors of the events `ids` (sorted), by length; false when the read ended early
  // (the vectors read before stay).
  bool readVectors(std::span<const std::int64_t> ids, std::map<std::size_t, VectorGroup>& groups);
  // Novelty and consequence from the vectors: for each of `novel`, the similarity of the
  // first earlier event among its nearest neighbours among every current event (or nothing);
  // for each of `bearing`, its bearing on the open questions. The neighbours come from the
  // vector index where it answers; the database's vectors are read, a block of events at a
  // time, of every current event when `all` or a new event's neighbours are still to be
  // found there, else of `bearing` only.
  void weighVectors(const std::vector<std::size_t>& novel, const std::vector<std::size_t>& bearing, bool all,
                    std::vector<std::optional<double>>& nearest, std::vector<double>& consequence);
  double marketConfirmation();
  // The ids of every current event, sorted (those weighed, when the pass weighs every event).
  std::vector<std::int64_t> everyCurrentEvent();

  struct VectorWeighing {
    std::vector<std::optional<double>> nearest;  // per event, for novelty
    std::vector<double> consequence;             // per event
  };
  // Which events need a vector (novelty at the first weighing; consequence of every weighed
  // event that has one) and what the vectors give them.
  VectorWeighing weighByVectors();
  // Event i's kind: the node's own, else inferred from its reports.
  double halfLifeOf(Nature nature) const;
  // How long this pass's outcome stays valid, in seconds.
  double steadyHorizon() const;
  // One event's significance, its crediting rule, whether its row is written, and when it is
  // to be weighed again.
  EventWeighing weighEvent(std::size_t i, Nature nature, std::optional<double> nearest, double consequence,
                           double horizon, std::optional<double>& due);

  std::span<const Report> reportsOf(std::size_t event) const {
    return {reports_.data() + reportStart_[event], reportStart_[event + 1] - reportStart_[event]};
  }

  Store& store_;
  WeighingStore weighing_;
  const TimePoint now_;
  const WeighingVectors& vectors_;

  // The position in events_ of the event `id`; kNoEvent when it is not one the pass weighs.
  static constexpr std::size_t kNoEvent = static_cast<std::size_t>(-1);
  std::size_t indexOf(std::int64_t id) const {
    const auto at = std::lower_bound(
        eventIndex_.begin(), eventIndex_.end(), id,
        [](const std::pair<std::int64_t, std::uint32_t>& entry, std::int64_t key) { return entry.first < key; });
    return at != eventIndex_.end() && at->first == id ? at->second : kNoEvent;
  }

  std::optional<std::vector<std::int64_t>> subset_;  // absent: every current event
  std::vector<EventRow> events_;
  std::vector<std::pair<std::int64_t, std::uint32_t>> eventIndex_;  // (id, position), by id

  Interned kinds_;
  Interned names_;
  Interned origins_;
  std::vector<Report> reports_;                        // grouped by event
  std::vector<std::size_t> reportStart_;               // events_.size() + 1 offsets into reports_
  std::vector<std::optional<double>> expectedByName_;  // absent: the name has no record
  std::vector<double> priorByKind_;
  std::map<std::string, EvidenceStore::SourceCounts> records_;
  std::vector<std::string> credited_;  // sorted

  std::unordered_map<Nature, double> halfLives_;
  std::vector<StoredRow> stored_;  // per event; present() when the event has a row

  // Per event, the entities it involves: those of event i are
  // members_[memberStart_[i]] ... members_[memberStart_[i + 1] - 1], by id.
  std::vector<std::int64_t> members_;
  std::vector<std::size_t> memberStart_;
  std::unordered_map<std::int64_t, std::int64_t> degree_;
  std::int64_t largestKept_ = 0;  // the largest degree kept by the schema's triggers
  double degreeNorm_ = std::log(2.0);

  std::vector<QuestionInput> questions_;
  std::vector<std::pair<std::int64_t, std::int64_t>> bearing_;  // (question, event)

  std::optional<double> confirmation_;
  // Present when the stored vector factors of the events not among them may be kept.
  std::optional<std::vector<std::int64_t>> stale_;
  // With stale_: the events whose questions are worked out anew (the others keep theirs).
  std::vector<std::int64_t> renewed_;
  // The count of changes before anything was read, and whether every read succeeded: only
  // then may the pass mark the database steady.
  const std::optional<std::int64_t> changes_;
  bool complete_ = true;
};

std::string PassInputs::readBasis() {
  halfLives_ = EvidenceStore(store_.db()).halfLives();
  Digest lives;
  for (Nature nature : kAllNatures) lives.add(halfLifeOf(nature));

  QuestionStore questionStore(store_.db(), systemClock());
  const std::vector<Question> open = questionStore.questions(QuestionStatus::Open, "", kQuestionLimit);
  std::unordered_map<std::int64_t, std::vector<float>> vectors = questionStore.questionEmbeddings(true);
  std::unordered_set<std::int64_t> seen;
  bool negative = false;
  for (const Question& q : open) {
    if (!seen.insert(q.id).second) continue;
    auto vector = vectors.find(q.id);
    if (vector == vectors.end()) continue;
    const double p = q.prob ? *q.prob : q.marketProb ? *q.marketProb : 0.5;
    const double weight = 4 * p * (1 - p);
    // A negative weight makes every event far from the question bear on it: its changes
    // cannot be followed event by event.
    negative = negative || weight < 0;
    questions_.push_back({q.id, weight, std::move(vector->second)});
  }
  std::sort(questions_.begin(), questions_.end(),
            [](const QuestionInput& a, const QuestionInput& b) { return a.id < b.id; });
  // The questions' part: which they are and their vectors, not their weights, which move
  // only the events bearing on them.
  Digest asked;
  asked.add(SettingsStore(store_.db()).get("embedding.backend").value_or(""));
  for (const QuestionInput& q : questions_) {
    asked.add(static_cast<std::uint64_t>(q.id));
    asked.add(std::span<const float>(q.vector));
  }

  const std::optional<std::int64_t> largest = weighing_.largestDegree();
  largestKept_ = largest.value_or(0);
  if (!largest || negative) return "";
  return fmt::format("{} {:016x} {:016x} {}", kBasisVersion, lives.value(), asked.value(), *largest);
}

bool PassInputs::readEvents(const std::optional<std::vector<std::int64_t>>& subset, bool embedded) {
  subset_ = subset;
  const auto take = [&](const WeighingStore::CurrentEvent& row) {
    EventRow event;
    event.id = row.id;
    event.salience = row.salience;
    if (row.nature) {
      if (const std::optional<Nature> nature = natureFromText(*row.nature)) event.natureCode = natureCodeOf(*nature);
    }
    event.createdAt = row.createdAt;
    event.hasWeight = row.weight.has_value();
    event.storedWeight = row.weight.value_or(0);
    events_.push_back(event);
  };
  complete_ =
      (subset_ ? weighing_.forEachCurrentEventOf(*subset_, take) : weighing_.forEachCurrentEvent(take)) && complete_;
  events_.shrink_to_fit();
  eventIndex_.reserve(events_.size());
  for (std::size_t i = 0; i < events_.size(); ++i)
    eventIndex_.emplace_back(events_[i].id, static_cast<std::uint32_t>(i));
  // By id; of two rows with one id the first read counts.
  std::stable_sort(eventIndex_.begin(), eventIndex_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  eventIndex_.erase(std::unique(eventIndex_.begin(), eventIndex_.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    eventIndex_.end());
  if (events_.empty() && !subset_) return false;
  if (!embedded) return true;
  // Which events have a vector, from the index of embedded nodes.
  const auto markEmbedded = [&](std::int64_t id) {
    const std::size_t at = indexOf(id);
    if (at != kNoEvent) events_[at].embedded = true;
  };
  if (subset_) {
    std::vector<std::int64_t> ids;
    ids.reserve(eventIndex_.size());
    for (const auto& [id, position] : eventIndex_) ids.push_back(id);
    complete_ = weighing_.forEachEmbeddedNodeOf(ids, markEmbedded) && complete_;
  } else {
    complete_ = weighing_.forEachEmbeddedNode(markEmbedded) && complete_;
  }
  return true;
}

void PassInputs::readReports() {
  struct Read {
    std::size_t event;
    std::int64_t signal;
    Report report;
  };
  std::vector<Read> read;
  std::vector<std::int32_t> originOfName;  // for kinds whose origin is the name
  const auto take = [&](const WeighingStore::Report& row) {
    const std::size_t at = indexOf(row.nodeID);
    if (at == kNoEvent) return;
    const std::string_view kind = row.kind;
    const std::string_view name = row.name;
    Report report;
    report.kind = kinds_.id(kind);
    report.name = names_.id(name);
    if (kind == "harvest" || kind == "scan" || kind == "community") {
      report.origin = origins_.id(origin(kind, name, row.body));
    } else {
      if (originOfName.size() <= static_cast<std::size_t>(report.name)) {
        originOfName.resize(static_cast<std::size_t>(report.name) + 1, -1);
      }
      std::int32_t& cached = originOfName[static_cast<std::size_t>(report.name)];
      if (cached < 0) cached = origins_.id(text::lowercased(name));
      report.origin = cached;
    }
    report.t = row.t;
    read.push_back({at, row.signalID, report});
  };
  if (subset_) {
    std::vector<std::int64_t> ids;
    ids.reserve(eventIndex_.size());
    for (const auto& [id, position] : eventIndex_) ids.push_back(id);
    complete_ = weighing_.forEachReportOf(ids, take) && complete_;
  } else {
    complete_ = weighing_.forEachReport(take) && complete_;
  }
  // Grouped by event, each event's reports in the order of the signals' ids (the table's
  // order), however they were read.
  std::sort(read.begin(), read.end(),
            [](const Read& a, const Read& b) { return a.event != b.event ? a.event < b.event : a.signal < b.signal; });
  reportStart_.assign(events_.size() + 1, 0);
  for (const Read& r : read) ++reportStart_[r.event + 1];
  for (std::size_t i = 1; i < reportStart_.size(); ++i) reportStart_[i] += reportStart_[i - 1];
  reports_.resize(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) reports_[i] = read[i].report;
  std::vector<Read>().swap(read);
}

void PassInputs::useRecords() {
  expectedByName_.assign(names_.size(), std::nullopt);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const auto found = records_.find(names_.text(static_cast<std::int32_t>(i)));
    if (found != records_.end()) expectedByName_[i] = found->second.expected();
  }
  priorByKind_.resize(kinds_.size());
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    priorByKind_[i] = EvidenceStore::priorReliability(kinds_.text(static_cast<std::int32_t>(i))).expected();
  }
}

void PassInputs::creditRecords() {
  records_ = EvidenceStore(store_.db()).sourceReliability();
  credited_.clear();
  // In the order of ids, that of the transaction's credits: the first credit of a source
  // without a record starts it from the prior of that report's kind.
  for (const auto& [id, position] : eventIndex_) {
    const StoredRow& row = stored_[position];
    if (row.present() && row.credited()) continue;
    const CreditRule rule = creditRuleOf(position);
    if (rule.credit == ReporterCredit::None) continue;
    const std::string& name = names_.text(rule.first->name);
    auto [record, made] = records_.try_emplace(name, EvidenceStore::priorReliability(kinds_.text(rule.first->kind)));
    // As the statement adds them: alpha + 1, beta + 0 for a confirmation, the reverse halved.
    const bool confirm = rule.credit == ReporterCredit::Confirm;
    record->second.alpha = record->second.alpha + (confirm ? 1.0 : 0.0);
    record->second.beta = record->second.beta + (confirm ? 0.0 : 0.5);
    credited_.push_back(name);
  }
  std::sort(credited_.begin(), credited_.end());
  credited_.erase(std::unique(credited_.begin(), credited_.end()), credited_.end());
  useRecords();
}

void PassInputs::readStoredRows() {
  stored_.assign(events_.size(), StoredRow{});
  const auto take = [&](const WeighingStore::StoredWeight& row) {
    const std::size_t at = indexOf(row.nodeID);
    if (at == kNoEvent || stored_[at].present()) return;
    StoredRow stored;
    stored.flags = StoredRow::kPresent;
    if (row.surprise) stored.flags |= StoredRow::kSurprise;
    if (row.confirmation) stored.flags |= StoredRow::kConfirmation;
    if (row.consequence) stored.flags |= StoredRow::kConsequence;
    if (row.credited) stored.flags |= StoredRow::kCredited;
    stored.surpriseValue = row.surprise.value_or(0);
    stored.confirmationValue = row.confirmation.value_or(0);
    stored.consequenceValue = row.consequence.value_or(0);
    stored.natureCode = natureCodeOf(row.nature);
    stored.base = row.base;
    stored.cost = row.cost;
    stored.reliability = row.reliability;
    stored.independence = row.independence;
    stored.centrality = row.centrality;
    stored.origins = row.origins;
    stored.effective = row.effective;
    stored_[at] = stored;
  };
  if (subset_) {
    std::vector<std::int64_t> ids;
    ids.reserve(eventIndex_.size());
    for (const auto& [id, position] : eventIndex_) ids.push_back(id);
    complete_ = weighing_.forEachStoredWeightOf(ids, take) && complete_;
  } else {
    complete_ = weighing_.forEachStoredWeight(take) && complete_;
  }
}

void PassInputs::readActors() {
  std::vector<std::pair<std::uint32_t, std::int64_t>> read;  // (event, entity)
  std::int64_t largest = 0;
  if (subset_) {
    // The members of the events weighed, and their degrees as the triggers keep them.
    std::vector<std::int64_t> ids;
    ids.reserve(eventIndex_.size());
    for (const auto& [id, position] : eventIndex_) ids.push_back(id);
    complete_ = weighing_.forEachInvolvementOf(ids, [&](std::int64_t src, std::int64_t dst) {
      const std::size_t at = indexOf(src);
      if (at != kNoEvent) read.emplace_back(static_cast<std::uint32_t>(at), dst);
    }) && complete_;
    std::vector<std::int64_t> entities;
    entities.reserve(read.size());
    for (const auto& [event, member] : read) entities.push_back(member);
    std::sort(entities.begin(), entities.end());
    entities.erase(std::unique(entities.begin(), entities.end()), entities.end());
    complete_ = weighing_.forEachDegreeOf(entities, [&](std::int64_t entity, std::int64_t degree) {
      degree_[entity] = degree;
    }) && complete_;
    largest = largestKept_;
  } else {
    complete_ = weighing_.forEachInvolvement([&](std::int64_t src, std::int64_t dst) {
      largest = std::max(largest, ++degree_[dst]);
      const std::size_t at = indexOf(src);
      if (at != kNoEvent) read.emplace_back(static_cast<std::uint32_t>(at), dst);
    }) && complete_;
  }
  // Grouped by event, each event's entities by id, however they were read.
  std::sort(read.begin(), read.end());
  memberStart_.assign(events_.size() + 1, 0);
  for (const auto& [event, member] : read) ++memberStart_[event + 1];
  for (std::size_t i = 1; i < memberStart_.size(); ++i) memberStart_[i] += memberStart_[i - 1];
  members_.resize(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) members_[i] = read[i].second;
  degreeNorm_ = std::log(static_cast<double>(largest > 0 ? largest + 1 : 2));
}

bool PassInputs::readVectors(std::span<const std::int64_t> ids, std::map<std::size_t, VectorGroup>& groups) {
  const auto take = [&](std::int64_t id, std::optional<std::span<const std::uint8_t>> blob) {
    if (!blob || blob->size() < 4) return;
    const std::vector<float> floats = Vector::floats(*blob);
    VectorGroup& group = groups[floats.size()];
    group.dimension = floats.size();
    group.ids.push_back(id);
    group.data.insert(group.data.end(), floats.begin(), floats.end());
  };
  return weighing_.forEachVectorOf(std::vector<std::int64_t>(ids.begin(), ids.end()), take);
}

std::vector<std::int64_t> PassInputs::everyCurrentEvent() {
  std::vector<std::int64_t> ids;
  if (!subset_) {
    ids.reserve(eventIndex_.size());
    for (const auto& [id, position] : eventIndex_) ids.push_back(id);
    return ids;
  }
  complete_ = weighing_.forEachCurrentEventID([&](std::int64_t id) { ids.push_back(id); }) && complete_;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// A search's best hits of one row, best first; equal scores keep the earlier column.
struct NeighbourHit {
  float score;
  std::int64_t id;
};
using NeighbourHits = std::array<NeighbourHit, kNeighbours>;

// The three largest positive contributions of one row, largest first.
using ConsequenceTerms = std::array<double, kConsequenceTerms>;

// The events whose vectors are held at once while every current event's vector is read: a
// block of them, or as many as the new events searched (whose vectors are held anyway).
constexpr std::size_t kVectorBlock = 4096;

// The new events' neighbours among one block of events: each row of `rows` keeps its best
// kNeighbours hits among `columns` in `hits`, `counts` of them so far, best first (equal
// scores keep the earlier column); an event is not its own neighbour.
void keepNeighbours(const VectorGroup& rows, const VectorGroup& columns, std::vector<NeighbourHits>& hits,
                    std::vector<std::size_t>& counts) {
  dotProductTiles(rows.rows(), columns.rows(), 0, [&](const ProductTile& tile) {
    for (std::size_t r = tile.rowBegin; r < tile.rowEnd; ++r) {
      NeighbourHits& top = hits[r];
      std::size_t& n = counts[r];
      for (std::size_t c = tile.columnBegin; c < tile.columnEnd; ++c) {
        const float score = tile.at(r, c);
        if (columns.ids[c] == rows.ids[r] || !(score >= -1.0f) || !std::isfinite(score)) continue;
        if (n == kNeighbours && !(score > top[n - 1].score)) continue;
        std::size_t at = std::min(n, kNeighbours - 1);
        while (at > 0 && top[at - 1].score < score) {
          if (at < kNeighbours) top[at] = top[at - 1];
          --at;
        }
        top[at] = {score, columns.ids[c]};
        if (n < kNeighbours) ++n;
      }
    }
  });
}

// The consequence of the events `rows`: 1 plus their three largest positive contributions
// weight × (similarity − 0.45) over the questions `asked` (of these `weights`), at most 1.5;
// and for each, the questions it is close enough to for a positive weight to count
// (similarity above 0.45), added to `bearing` as (question, event).
void weighConsequence(const VectorGroup& rows, const VectorGroup& asked, const std::vector<double>& weights,
                      std::vector<double>& consequence, const std::function<std::size_t(std::int64_t)>& indexOf,
                      std::vector<std::pair<std::int64_t, std::int64_t>>& bearing) {
  if (rows.ids.empty()) return;
  std::vector<ConsequenceTerms> top(rows.ids.size(), {0, 0, 0});
  std::vector<std::vector<std::int64_t>> close(rows.ids.size());
  dotProductTiles(rows.rows(), asked.rows(), 0, [&](const ProductTile& tile) {
    for (std::size_t r = tile.rowBegin; r < tile.rowEnd; ++r) {
      ConsequenceTerms& terms = top[r];
      for (std::size_t c = tile.columnBegin; c < tile.columnEnd; ++c) {
        const double above = static_cast<double>(tile.at(r, c)) - 0.45;
        if (above > 0) close[r].push_back(asked.ids[c]);
        if (!counts(weights[c])) continue;
        const double contribution = weights[c] * above;
        if (!(contribution > terms[kConsequenceTerms - 1])) continue;
        std::size_t at = kConsequenceTerms - 1;
        while (at > 0 && terms[at - 1] < contribution) {
          terms[at] = terms[at - 1];
          --at;
        }
        terms[at] = contribution;
      }
    }
  });
  for (std::size_t r = 0; r < rows.ids.size(); ++r) {
    double sum = 0;
    for (double term : top[r]) sum += term;
    consequence[indexOf(rows.ids[r])] = std::min(1.0 + sum, 1.5);
    for (std::int64_t question : close[r]) bearing.emplace_back(question, rows.ids[r]);
  }
}

void PassInputs::weighVectors(const std::vector<std::size_t>& novel, const std::vector<std::size_t>& bearing, bool all,
                              std::vector<std::optional<double>>& nearest, std::vector<double>& consequence) {
  // The new events' own vectors, the rows searched for; each ends with its best hits.
  std::map<std::size_t, VectorGroup> queries;
  if (!novel.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(novel.size());
    for (std::size_t event : novel) ids.push_back(events_[event].id);
    std::sort(ids.begin(), ids.end());
    complete_ = readVectors(ids, queries) && complete_;
  }
  std::map<std::size_t, std::vector<NeighbourHits>> best;
  std::map<std::size_t, std::vector<std::size_t>> found;
  for (const auto& [dimension, group] : queries) {
    best[dimension].resize(group.ids.size());
    found[dimension].assign(group.ids.size(), 0);
  }
  // The neighbours the vector index finds; the groups it cannot answer for are searched in
  // the database's vectors below.
  std::map<std::size_t, VectorGroup> answered;
  if (!queries.empty() && vectors_) {
    const VectorIndex& index = vectors_();
    for (auto group = queries.begin(); group != queries.end();) {
      const std::optional<std::vector<std::vector<VectorIndex::Neighbour>>> answer = index.nearest(
          group->second.data, group->second.ids, group->first, NodeKind::Event, "current", kNeighbours, -1.0f);
      if (!answer) {
        ++group;
        continue;
      }
      for (std::size_t r = 0; r < answer->size(); ++r) {
        const std::vector<VectorIndex::Neighbour>& hits = (*answer)[r];
        found[group->first][r] = hits.size();
        for (std::size_t h = 0; h < hits.size(); ++h) best[group->first][r][h] = {hits[h].score, hits[h].id};
      }
      answered.insert(queries.extract(group++));
    }
  }
  // The questions of each length, with their weights.
  std::map<std::size_t, std::pair<VectorGroup, std::vector<double>>> asked;
  if (!bearing.empty()) {
    for (const QuestionInput& q : questions_) {
      if (q.vector.empty()) continue;
      auto& [group, weights] = asked[q.vector.size()];
      group.dimension = q.vector.size();
      group.ids.push_back(q.id);
      group.data.insert(group.data.end(), q.vector.begin(), q.vector.end());
      weights.push_back(q.weight);
    }
  }
  std::vector<bool> wanted(events_.size(), false);
  for (std::size_t event : bearing) wanted[event] = true;
  const std::function<std::size_t(std::int64_t)> position = [&](std::int64_t id) { return indexOf(id); };

  // The events whose vectors are read: every current event by id, or those bearing.
  std::vector<std::int64_t> ids;
  if (all || !queries.empty()) {
    ids = everyCurrentEvent();
  } else {
    for (std::size_t event : bearing) ids.push_back(events_[event].id);
    std::sort(ids.begin(), ids.end());
  }
  const std::size_t block = std::max(kVectorBlock, novel.size());
  for (std::size_t from = 0; from < ids.size(); from += block) {
    std::map<std::size_t, VectorGroup> columns;
    const bool read =
        readVectors(std::span<const std::int64_t>(ids).subspan(from, std::min(block, ids.size() - from)), columns);
    complete_ = read && complete_;
    for (const auto& [dimension, group] : columns) {
      // The new events' neighbours among this block, the blocks coming in the order of ids.
      if (const auto searched = queries.find(dimension); searched != queries.end()) {
        keepNeighbours(searched->second, group, best[dimension], found[dimension]);
      }
      // The consequence of the events of this block that bear on the questions.
      const auto questions = asked.find(dimension);
      if (questions == asked.end()) continue;
      VectorGroup rows;
      rows.dimension = dimension;
      for (std::size_t i = 0; i < group.ids.size(); ++i) {
        const std::size_t at = indexOf(group.ids[i]);
        if (at == kNoEvent || !wanted[at]) continue;
        rows.ids.push_back(group.ids[i]);
        const float* row = group.data.data() + i * dimension;
        rows.data.insert(rows.data.end(), row, row + dimension);
      }
      weighConsequence(rows, questions->second.first, questions->second.second, consequence, position, bearing_);
    }
    if (!read) break;  // the walk ends at the first failed read
  }
  // Each new event's nearest earlier neighbour.
  queries.merge(answered);
  for (const auto& [dimension, rows] : queries) {
    const std::vector<NeighbourHits>& hits = best[dimension];
    const std::vector<std::size_t>& counted = found[dimension];
    for (std::size_t r = 0; r < rows.ids.size(); ++r) {
      const std::int64_t id = rows.ids[r];
      for (std::size_t h = 0; h < counted[r]; ++h) {
        if (hits[r][h].id < id) {
          nearest[indexOf(id)] = hits[r][h].score;
          break;
        }
      }
    }
  }
}

double PassInputs::marketConfirmation() {
  if (!confirmation_) {
    double largest = 0;
    std::vector<std::string_view> basket;
    basket.reserve(MarketData::basket.size());
    for (const MarketData::Instrument& instrument : MarketData::basket) basket.push_back(instrument.symbol);
    for (const SeriesSnapshot& snapshot : SeriesStore(store_.db()).seriesSnapshots(basket, kSnapshotPoints)) {
      if (std::abs(snapshot.zScore) > largest) largest = std::abs(snapshot.zScore);
    }
    confirmation_ = largest >= 2 ? 1.15 : 1.0;
  }
  return *confirmation_;
}

PassInputs::VectorWeighing PassInputs::weighByVectors() {
  const std::size_t n = events_.size();
  bool anyQuestion = false;
  for (const QuestionInput& q : questions_) anyQuestion = anyQuestion || !q.vector.empty();

  std::vector<std::size_t> novel;
  std::vector<std::size_t> bearing;
  VectorWeighing weighed;
  weighed.consequence.assign(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!events_[i].embedded) continue;
    const StoredRow* row = stored_[i].present() ? &stored_[i] : nullptr;
    const bool novelNow = !row || !row->surprise() || *row->surprise() == 0;
    if (stale_ && !novelNow && row->consequence() &&
        !std::binary_search(stale_->begin(), stale_->end(), events_[i].id)) {
      weighed.consequence[i] = *row->consequence();
      continue;
    }
    if (novelNow) novel.push_back(i);
    if (anyQuestion) bearing.push_back(i);
    if (stale_) renewed_.push_back(events_[i].id);
  }
  weighed.nearest.resize(n);
  if (!novel.empty() || !bearing.empty()) {
    // Every event's vector when a pass over every event works out most consequences (or new
    // events are searched against all of them there); otherwise only those needed.
    const bool all = !subset_ && bearing.size() * 2 > n;
    weighVectors(novel, bearing, all, weighed.nearest, weighed.consequence);
  }
  return weighed;
}

Nature PassInputs::natureOf(std::size_t i) const {
  if (const std::optional<Nature> own = events_[i].nature()) return *own;
  const std::span<const Report> reports = reportsOf(i);
  bool market = false;
  bool allCommunity = !reports.empty();
  for (const Report& r : reports) {
    market = market || kinds_.text(r.kind) == "market";
    allCommunity = allCommunity && kinds_.text(r.kind) == "community";
  }
  return market ? Nature::Data : allCommunity ? Nature::Rumour : Nature::Statement;
}

double PassInputs::halfLifeOf(Nature nature) const {
  const auto life = halfLives_.find(nature);
  return life != halfLives_.end() ? std::max(life->second, 0.1) : defaultHalfLife(nature);
}

// Half the time in which the fastest-ageing kind moves a weight by kDrift. A row is kept only
// when it stays within kDrift of its stored value for that long, so that a pass within it
// would write no row for age alone.
double PassInputs::steadyHorizon() const {
  double shortestLife = 0;
  for (std::size_t i = 0; i < kAllNatures.size(); ++i) {
    const double life = halfLifeOf(kAllNatures[i]);
    if (i == 0 || life < shortestLife) shortestLife = life;
  }
  return shortestLife * kDaySeconds * -std::log2(1 - kDrift) / 2;
}

PassInputs::CreditRule PassInputs::creditRuleOf(std::size_t i) const {
  const std::span<const Report> reports = reportsOf(i);
  CreditRule rule;
  if (reports.empty()) return rule;
  rule.first = &reports.front();
  for (const Report& r : reports) {
    if (r.t < rule.first->t) rule.first = &r;
  }
  bool twoNames = false;
  for (const Report& r : reports) twoNames = twoNames || r.name != reports.front().name;
  const StoredRow& row = stored_[i];
  if (twoNames) {
    rule.credit = ReporterCredit::Confirm;
  } else if (now_ - events_[i].createdAt > kCreditAfter) {
    rule.credit = ReporterCredit::Unconfirm;
  } else if (!(row.present() && row.credited())) {
    rule.due = events_[i].createdAt + kCreditAfter;
  }
  return rule;
}

double PassInputs::weighAgeAndReliability(std::size_t i, Significance& s) const {
  const std::span<const Report> reports = reportsOf(i);
  double latest = events_[i].createdAt;
  if (!reports.empty()) {
    latest = reports.front().t;
    for (const Report& r : reports) latest = std::max(latest, r.t);
  }
  s.ageDays = std::max(0.0, (now_ - latest) / kDaySeconds);
  s.decay = Significance::freshness(s.ageDays, halfLifeOf(s.nature));

  // Reliability: the mean over the reports (a source reporting twice counts twice).
  if (reports.empty()) {
    s.reliability = 0.5;
  } else {
    double sum = 0;
    for (const Report& r : reports) {
      const std::optional<double>& own = expectedByName_[static_cast<std::size_t>(r.name)];
      sum += own ? *own : priorByKind_[static_cast<std::size_t>(r.kind)];
    }
    s.reliability = sum / static_cast<double>(reports.size());
  }
  return latest;
}

EventWeighing PassInputs::weighEvent(std::size_t i, Nature nature, std::optional<double> nearest, double consequence,
                                     double horizon, std::optional<double>& due) {
  const EventRow& event = events_[i];
  const std::span<const Report> reports = reportsOf(i);
  const StoredRow* row = stored_[i].present() ? &stored_[i] : nullptr;
  EventWeighing weighing;
  Significance& s = weighing.significance;
  s.nodeID = event.id;
  s.nature = nature;
  const double latest = weighAgeAndReliability(i, s);

  // Corroboration.
  std::vector<std::int32_t> originSet, kindSet;
  for (const Report& r : reports) {
    originSet.push_back(r.origin);
    kindSet.push_back(r.kind);
  }
  for (std::vector<std::int32_t>* set : {&originSet, &kindSet}) {
    std::sort(set->begin(), set->end());
    set->erase(std::unique(set->begin(), set->end()), set->end());
  }
  s.origins = std::max<std::int64_t>(1, static_cast<std::int64_t>(originSet.size()));
  s.independence = Significance::corroboration(s.origins, static_cast<std::int64_t>(kindSet.size()));

  // Novelty and market confirmation are fixed at the first weighing.
  if (row && row->surprise() && *row->surprise() != 0) {
    s.surprise = *row->surprise();
  } else {
    s.surprise = Significance::novelty(nearest);
  }
  if (row && row->confirmation() && *row->confirmation() != 0) {
    s.confirmation = *row->confirmation();
  } else {
    s.confirmation = now_ - event.createdAt < kConfirmWithin ? marketConfirmation() : 1.0;
  }
  s.consequence = consequence;

  // Centrality of the involved actors.
  const std::span<const std::int64_t> members(members_.data() + memberStart_[i], memberStart_[i + 1] - memberStart_[i]);
  if (members.empty() || degreeNorm_ == 0) {
    s.centrality = 0.95;
  } else {
    double sum = 0;
    for (std::int64_t member : members) {
      const auto degree = degree_.find(member);
      sum += std::log(static_cast<double>(degree != degree_.end() ? degree->second : 1) + 1);
    }
    s.centrality = std::min(sum / static_cast<double>(members.size()) / degreeNorm_, 1.0) * 0.35 + 0.85;
  }

  s.base = event.salience;
  s.cost = cost(s.nature);

  // The crediting rule, decided now and applied in the transaction.
  weighing.credited = row && row->credited();
  const CreditRule rule = creditRuleOf(i);
  weighing.credit = rule.credit;
  if (!weighing.credited && weighing.credit != ReporterCredit::None) {
    weighing.firstReporter = names_.text(rule.first->name);
    weighing.firstReporterKind = kinds_.text(rule.first->kind);
  }
  settle(weighing, i, latest, horizon, rule.due, due);
  return weighing;
}

void PassInputs::settle(EventWeighing& weighing, std::size_t i, double latest, double horizon,
                        std::optional<double> creditDue, std::optional<double>& due) const {
  const Significance& s = weighing.significance;
  const StoredRow* row = stored_[i].present() ? &stored_[i] : nullptr;
  const double halfLife = halfLifeOf(s.nature);
  // A row that only aged a little, and stays so for the horizon, is kept: every start
  // weighs, and each rewritten row costs writes. Age only lowers a weight, at most by the
  // factor of freshness over the horizon.
  const double effective = s.effective();
  const double ahead = effective * std::pow(2.0, -horizon / (halfLife * kDaySeconds));
  weighing.write =
      !(row && row->natureCode == natureCodeOf(s.nature) && row->base == s.base && row->cost == s.cost &&
        row->reliability == s.reliability && row->independence == s.independence && row->surprise() == s.surprise &&
        row->consequence() == s.consequence && row->centrality == s.centrality &&
        row->confirmation() == s.confirmation && row->origins == s.origins && events_[i].weight() == row->effective &&
        std::abs(effective - row->effective) <= kDrift * std::abs(row->effective) &&
        ahead >= (1 - kDrift) * row->effective);

  // When the stored row stops being kept for age alone: when the weight, falling with age
  // from the product of the other factors, drops below what keeps it within kDrift of the
  // stored one for the horizon. (A little early rather than late: weighing an event early
  // finds the same as a pass over every event would.)
  const double stored = weighing.write ? effective : row->effective;
  due.reset();
  if (stored > 0) {
    const double product = s.base * (s.cost / 0.7) * (s.reliability + 0.5) * s.independence * s.surprise *
                           s.consequence * s.centrality * s.confirmation;
    const double floor = (1 - kDrift) * stored * std::pow(2.0, horizon / (halfLife * kDaySeconds));
    if (!(product > 0) || !(floor <= 1.5)) {
      due = now_;
    } else {
      const double age = std::log2(product / floor) * halfLife * kDaySeconds;
      due = std::isfinite(age) ? latest + age - kDueMargin : now_;
    }
  }
  if (creditDue) due = due ? std::min(*due, *creditDue) : *creditDue;
}

void PassInputs::reweighReliability(WeighingPlan& plan) {
  const double horizon = steadyHorizon();
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const EventRow& event = events_[i];
    const StoredRow& row = stored_[i];
    const Nature nature = natureOf(i);
    const CreditRule rule = creditRuleOf(i);
    // What the stored row stands for unless a change the triggers note moved it.
    if (!row.present() || !row.surprise() || *row.surprise() == 0 || !row.confirmation() || *row.confirmation() == 0 ||
        !row.consequence() || row.natureCode != natureCodeOf(nature) || row.base != event.salience ||
        row.cost != cost(nature) || (!row.credited() && rule.credit != ReporterCredit::None)) {
      plan.restale.push_back(event.id);
      continue;
    }
    EventWeighing weighing;
    Significance& s = weighing.significance;
    s.nodeID = event.id;
    s.nature = nature;
    s.base = row.base;
    s.cost = row.cost;
    s.independence = row.independence;
    s.origins = row.origins;
    s.surprise = *row.surprise();
    s.confirmation = *row.confirmation();
    s.consequence = *row.consequence();
    s.centrality = row.centrality;
    const double latest = weighAgeAndReliability(i, s);
    weighing.credited = row.credited();
    weighing.credit = rule.credit;
    std::optional<double> due;
    settle(weighing, i, latest, horizon, rule.due, due);
    plan.visited.push_back(event.id);
    plan.dues.emplace_back(event.id, due);
    if (weighing.write) plan.events.push_back(std::move(weighing));
  }
  std::stable_sort(plan.events.begin(), plan.events.end(), [](const EventWeighing& a, const EventWeighing& b) {
    return a.significance.nodeID < b.significance.nodeID;
  });
}

WeighingPlan PassInputs::decide() {
  const std::size_t n = events_.size();
  const VectorWeighing vectors = weighByVectors();
  const double horizon = steadyHorizon();

  WeighingPlan plan;
  plan.now = now_;
  plan.changes = complete_ ? changes_ : std::nullopt;
  plan.steadyUntil = now_ + horizon;
  plan.every = !subset_;
  if (subset_) {
    plan.visited = *subset_;
    plan.eventCount = weighing_.currentEventCount().value_or(static_cast<std::int64_t>(n));
  } else {
    plan.eventCount = static_cast<std::int64_t>(n);
  }
  plan.dues.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<double> due;
    EventWeighing weighing = weighEvent(i, natureOf(i), vectors.nearest[i], vectors.consequence[i], horizon, due);
    plan.dues.emplace_back(events_[i].id, due);
    // Only what the transaction writes is kept: a plan of every event would be the largest
    // thing a pass holds.
    if (weighing.write || (!weighing.credited && weighing.credit != ReporterCredit::None)) {
      plan.events.push_back(std::move(weighing));
    }
  }
  // Written in the order of ids, that of the tables' pages.
  std::stable_sort(plan.events.begin(), plan.events.end(), [](const EventWeighing& a, const EventWeighing& b) {
    return a.significance.nodeID < b.significance.nodeID;
  });
  plan.events.shrink_to_fit();
  if (stale_) {
    std::vector<std::int64_t> renewed = std::move(renewed_);
    renewed.insert(renewed.end(), stale_->begin(), stale_->end());
    std::sort(renewed.begin(), renewed.end());
    renewed.erase(std::unique(renewed.begin(), renewed.end()), renewed.end());
    plan.bearingRenewed = std::move(renewed);
  }
  plan.bearing = std::move(bearing_);
  std::sort(plan.bearing.begin(), plan.bearing.end());
  plan.bearing.erase(std::unique(plan.bearing.begin(), plan.bearing.end()), plan.bearing.end());
  return plan;
}

}  // namespace

std::string origin(std::string_view kind, std::string_view name, std::string_view body) {
  if (kind == "harvest" || kind == "scan" || kind == "community") {
    std::string_view::size_type at = body.find("Source: https://");
    std::string_view::size_type skip = 16;
    if (at == std::string_view::npos) {
      at = body.find("Source: http://");
      skip = 15;
    }
    if (at != std::string_view::npos) {
      std::string_view host = body.substr(at + skip);
      host = host.substr(0, host.find_first_of("/ "));
      std::vector<std::string_view> labels;
      while (!host.empty()) {
        const auto dot = host.find('.');
        const std::string_view piece = host.substr(0, dot);
        if (!piece.empty()) labels.push_back(piece);
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
      }
      if (labels.size() >= 2) {
        return text::lowercased(std::string(labels[labels.size() - 2]) + "." + std::string(labels.back()));
      }
    }
  }
  return text::lowercased(name);
}

WeighingPlan prepareWeighing(Store& store, TimePoint now, WeighingScope scope, const WeighingVectors& vectors) {
  // The default half-lives are written before the count of changes is read: they move no
  // weight (the pass weighs by them anyway), and counted against the pass they would keep its
  // notes for the next one, which would weigh everything again.
  writeDefaultHalfLives(store);
  // Read first: a change made while the pass reads counts against the pass.
  const std::optional<std::int64_t> changes = readChanges(store);
  WeighingStore weighing(store.db());
  // What changed since the last pass; absent when every event is weighed.
  std::optional<std::vector<std::int64_t>> changed;
  if (scope == WeighingScope::Changed) changed = weighing.nodesToWeigh(now);
  // The sources whose record moved: their events are weighed again by their stored factors
  // (below), unless the pass cannot keep those.
  std::optional<std::vector<std::string>> moved;
  if (changed) moved = weighing.movedSources();
  if (!moved) changed.reset();
  PassInputs inputs(store, now, changes, vectors);
  const std::string basis = inputs.readBasis();
  const std::optional<std::string> storedBasis = SettingsStore(store.db()).get(kBasisKey);
  if (changed && (basis.empty() || storedBasis != basis)) changed.reset();
  // A pass of what changed keeps the stored factors that depend on vectors wherever neither
  // the event's vector nor the questions moved: time passing and sources' records move none
  // of them, so such a pass reads no vector.
  bool byStoredFactors = false;
  if (scope == WeighingScope::Changed && !basis.empty() && storedBasis == basis) {
    if (std::optional<std::vector<std::int64_t>> stale = weighing.staleNodes()) {
      inputs.keepVectorFactors(std::move(*stale));
      byStoredFactors = true;
    }
  }
  // Without them, the events of the moved sources are weighed whole.
  if (changed && !byStoredFactors && !moved->empty()) {
    const std::optional<std::vector<std::int64_t>> reported = weighing.nodesReportedBy(*moved);
    if (reported) {
      std::vector<std::int64_t> both;
      std::set_union(changed->begin(), changed->end(), reported->begin(), reported->end(), std::back_inserter(both));
      *changed = std::move(both);
    } else {
      changed.reset();
    }
    moved->clear();
  }
  // A pass that would weigh most events anyway weighs them all, reading each table once.
  if (changed && changed->size() > kEveryEventAbove) {
    const std::optional<std::int64_t> current = weighing.currentEventCount();
    if (!current || static_cast<std::int64_t>(changed->size()) * 2 > *current) changed.reset();
  }
  if (!inputs.readEvents(changed)) {
    WeighingPlan nothing;
    nothing.now = now;
    nothing.writeBasis = false;
    nothing.every = false;
    return nothing;
  }
  // The count is made by the schema's migration; a file whose count is gone gets it again.
  if (!changes) weighing.startCount(kChangesKey);
  inputs.readReports();
  inputs.readStoredRows();
  inputs.readActors();
  inputs.creditRecords();
  WeighingPlan plan = inputs.decide();
  bool complete = inputs.complete();
  // The events of every source whose record moved (noted, or by this pass's credits) that
  // the pass did not weigh whole: their reliability moved, nothing else did.
  if (changed) {
    std::vector<std::string> names = inputs.creditedNames();
    names.insert(names.end(), moved->begin(), moved->end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::optional<std::vector<std::int64_t>> reported;
    // Weighing them by their stored factors needs to know which are stale.
    if (!names.empty() && byStoredFactors) reported = weighing.nodesReportedBy(names);
    if (!names.empty() && !reported) complete = false;
    if (reported) {
      std::vector<std::int64_t> others;
      std::set_difference(reported->begin(), reported->end(), changed->begin(), changed->end(),
                          std::back_inserter(others));
      if (!others.empty()) {
        PassInputs again(store, now, changes, vectors);
        again.readEvents(std::move(others), false);
        again.readReports();
        again.readStoredRows();
        again.weighLike(inputs);
        again.reweighReliability(plan);
        complete = complete && again.complete();
      }
    }
  }
  if (!complete) plan.changes.reset();
  // A pass that read less than everything may have written factors worked out from neutral
  // inputs: no later pass keeps them (the empty basis makes the next one weigh every event).
  plan.basis = complete ? basis : "";
  plan.writeBasis = storedBasis != plan.basis;
  return plan;
}

namespace {
// The transaction of storeWeighing.
void writeWeighing(Store& store, const WeighingPlan& plan, TimePoint written);
}  // namespace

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
        withoutDatabaseError(
            [&] { db.transaction([&] { markSteady(store, plan, readChanges(store) == plan.changes); }); });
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
  if (writes > kCacheFromWrites) {
    withoutDatabaseError(
        [&] { cacheBefore = db.replaceCacheSize(std::min(writes * kCachePerWriteKiB, kCacheMostKiB)); });
  }
  const auto restoreCache = [&] {
    if (cacheBefore) db.restoreCacheSize(*cacheBefore);
  };
  try {
    writeWeighing(store, plan, written);
  } catch (...) {
    restoreCache();
    throw;
  }
  restoreCache();
}

namespace {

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

std::int64_t reweigh(Store& store, const Clock& clock, const std::function<void(const std::string&)>& log,
                     WeighingScope scope, const WeighingVectors& vectors) {
  if (scope == WeighingScope::Changed) {
    if (const std::optional<std::int64_t> events = steadyEvents(store, clock.now())) return *events;
  }
  std::int64_t events = 0;
  {
    const WeighingPlan plan = prepareWeighing(store, clock.now(), scope, vectors);
    events = plan.eventCount;
    try {
      storeWeighing(store, plan, clock.now());
    } catch (const SQLiteError& error) {
      if (log) log(std::string("Event weights not stored: ") + error.what());
    }
  }
  // A pass over a large graph frees tens of megabytes at once; a process that stays (the
  // dashboard) hands them back to the system rather than keeping them until its end.
  ::malloc_trim(0);
  return events;
}

}  // namespace drovi

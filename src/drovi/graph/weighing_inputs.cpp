// The reading of a weighing pass's inputs (weighing_inputs.h).
#include "drovi/graph/weighing_inputs.h"

#include <fmt/format.h>

#include <cstring>
#include <unordered_set>

#include "drovi/database/evidence_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/probability/prob.h"
#include "drovi/records/market_snapshot.h"
#include "drovi/records/question.h"
#include "drovi/records/vector.h"

namespace drovi::weighing {

namespace {

// The open questions an event can bear on.
constexpr std::int64_t kQuestionLimit = 1000;
// Points of a market series read for its snapshot.
constexpr std::int64_t kSnapshotPoints = 130;
// The version of the form of the digest of what moves every event's weight (readBasis).
constexpr const char* kBasisVersion = "4";

// One SplitMix64 step from `x`: distinct inputs give well-spread outputs.
std::uint64_t mix(std::uint64_t x) { return splitMix64Mix(x + kSplitMix64Increment); }

// Folds values one at a time into 64 bits: each step xors the value into the state and mixes the
// result, so the order of the adds matters as much as the values. Two digests can be compared only
// when the same fields were added in the same order.
class Digest {
 public:
  void add(std::uint64_t value) { state_ = mix(state_ ^ value); }
  // Takes the exact bits of the number, so the smallest change of a half-life gives another
  // digest, and 0.0 and -0.0 count as different.
  void add(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    add(bits);
  }
  // The length goes in first so that neighbouring texts cannot run together: "ab" then "c" adds 2,
  // a, b, 1, c, while "a" then "bc" adds 1, a, 2, b, c.
  void add(std::string_view text) {
    add(static_cast<std::uint64_t>(text.size()));
    for (unsigned char c : text) add(static_cast<std::uint64_t>(c));
  }
  // Mixes two floats per step, to halve the steps for long vectors, and a last odd one by itself:
  // three floats take one step for the length, one for the first pair and one for the third.
  void add(std::span<const float> floats) {
    add(static_cast<std::uint64_t>(floats.size()));
    // Written as i + 1 < size because size - 1 would wrap round for an empty span.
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

}  // namespace

PassInputs::PassInputs(Store& store, TimePoint now, const WeighingVectors& vectors)
    : store(store), weighing(store.db()), now(now), vectors(vectors) {}

// Compares the text exactly with that of each kind. A stored row's text goes through here
// directly, so a text that is no kind's own becomes -1 and differs from the code of any real kind.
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

// Fills halfLives, questions and largestKept besides returning the digest. It appends to questions
// without clearing them, so it is to be called once per PassInputs, and before readActors when the
// events are listed, since that takes largestKept for its normaliser.
std::string PassInputs::readBasis() {
  halfLives = EvidenceStore(store.db()).halfLives();
  Digest lives;
  // Digests what halfLifeOf answers, not the map as stored, so the default of a kind with no
  // stored half-life and the floor of 0.1 are part of the digest too. The map must be loaded
  // first.
  for (Nature nature : kAllNatures) lives.add(halfLifeOf(nature));

  QuestionStore questionStore(store.db(), systemClock());
  const std::vector<Question> open = questionStore.questions(QuestionStatus::Open, "", kQuestionLimit);
  std::unordered_map<std::int64_t, std::vector<float>> embeddings = questionStore.questionEmbeddings(true);
  std::unordered_set<std::int64_t> seen;
  bool negative = false;
  for (const Question& q : open) {
    // A question listed twice counts once. The vector is moved out of embeddings below, so a
    // second turn would find it emptied.
    if (!seen.insert(q.id).second) continue;
    auto vector = embeddings.find(q.id);
    if (vector == embeddings.end()) continue;
    // The question's own probability goes before the market's, and 0.5 stands in when there is
    // neither. The weight is largest where the outcome is most open: 0.5 gives 1, 0.9 gives 0.36,
    // and 0 or 1 gives 0. It falls below zero only for a p outside 0 to 1: 1.2 gives -0.96.
    const double p = q.prob ? *q.prob : q.marketProb ? *q.marketProb : 0.5;
    const double weight = 4 * p * (1 - p);
    // A negative weight makes every event far from the question bear on it: its changes
    // cannot be followed event by event.
    negative = negative || weight < 0;
    questions.push_back({q.id, weight, std::move(vector->second)});
  }
  std::sort(questions.begin(), questions.end(),
            [](const QuestionInput& a, const QuestionInput& b) { return a.id < b.id; });
  // Not the questions: a question added, closed or embedded anew moves only the events its
  // vector is close to (or was), which a pass follows question by question (weighedQuestions).
  Digest backend;
  backend.add(SettingsStore(store.db()).get("embedding.backend").value_or(""));

  // The largest degree sets the normaliser of centrality (degreeNorm), so a change in it moves the
  // centrality of events whose own entities did not change. That is why it belongs to the basis.
  const std::optional<std::int64_t> largest = weighing.largestDegree();
  largestKept = largest.value_or(0);
  // Only the digest is withheld here: the half-lives and questions read above stay filled, and the
  // pass can still weigh by them.
  if (!largest || negative) return "";
  return fmt::format("{} {:016x} {:016x} {}", kBasisVersion, lives.value(), backend.value(), *largest);
}

// Relies on readBasis having sorted the questions by id, so that the same questions with the same
// vectors give the same text. A digest is written as 16 hexadecimal digits, which can never equal
// kUnsettledDigest.
std::string PassInputs::weighedQuestions() const {
  std::string list;
  for (const QuestionInput& q : questions) {
    Digest vector;
    vector.add(std::span<const float>(q.vector));
    list += fmt::format("{}{}:{:016x}", list.empty() ? "" : " ", q.id, vector.value());
  }
  return list;
}

// An empty list is valid and gives an empty map, which is not the same as absent. An entry without
// a colon, an id that is no number, or an id met twice makes the whole list absent, and so does a
// doubled space, which leaves an empty entry.
std::optional<std::map<std::int64_t, std::string>> questionsOf(std::string_view list) {
  std::map<std::int64_t, std::string> digests;
  while (!list.empty()) {
    const std::string_view entry = list.substr(0, list.find(' '));
    // Drops the entry and the space after it; the last entry has no space, hence the min. With
    // "3:ab 8:cd", 5 characters go first, leaving "8:cd"; then min(4, 5) takes the remaining 4 and
    // the loop ends.
    list.remove_prefix(std::min(list.size(), entry.size() + 1));
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::optional<std::int64_t> id = parseNumber<std::int64_t>(entry.substr(0, colon));
    if (!id || !digests.emplace(*id, std::string(entry.substr(colon + 1))).second) return std::nullopt;
  }
  return digests;
}

// Starts from this pass's list, unsettles what the stored one does not confirm, then adds what
// only the stored one names. Stored "1:a 2:b 4:d" and weighed "1:a 2:c 3:e" give "1:a 2:unsettled
// 3:unsettled 4:unsettled".
std::optional<std::string> settledQuestions(std::string_view stored, std::string_view weighed) {
  const std::optional<std::map<std::int64_t, std::string>> theirs = questionsOf(stored);
  const std::optional<std::map<std::int64_t, std::string>> ours = questionsOf(weighed);
  if (!theirs || !ours) return std::nullopt;
  std::map<std::int64_t, std::string> settled = *ours;
  for (auto& [id, digest] : settled) {
    const auto same = theirs->find(id);
    if (same == theirs->end() || same->second != digest) digest = kUnsettledDigest;
  }
  // emplace leaves an id already in the map as it is, so the questions settled above stay settled
  // and only those the stored list alone names are added.
  for (const auto& [id, digest] : *theirs) settled.emplace(id, kUnsettledDigest);
  std::string list;
  for (const auto& [id, digest] : settled) list += fmt::format("{}{}:{}", list.empty() ? "" : " ", id, digest);
  return list;
}

namespace {

// A kind that natureFromText does not know leaves natureCode at -1, as if the node had none. The
// embedded flag stays false until a later read marks it.
EventRow eventRowOf(const WeighingStore::CurrentEvent& row) {
  EventRow event;
  event.id = row.id;
  event.salience = row.salience;
  if (row.nature) {
    if (const std::optional<Nature> nature = natureFromText(*row.nature)) event.natureCode = natureCodeOf(*nature);
  }
  event.createdAt = row.createdAt;
  event.hasWeight = row.weight.has_value();
  event.storedWeight = row.weight.value_or(0);
  return event;
}

}  // namespace

// Must run after each change of events and before anything that calls indexOf: the lookup is a
// binary search over this index, and the positions it gives hold only for the events now held.
void PassInputs::indexEvents() {
  eventIndex.clear();
  eventIndex.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) eventIndex.emplace_back(events[i].id, static_cast<std::uint32_t>(i));
  // By id; of two rows with one id the first read counts.
  std::stable_sort(eventIndex.begin(), eventIndex.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  eventIndex.erase(std::unique(eventIndex.begin(), eventIndex.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   eventIndex.end());
}

std::vector<std::int64_t> PassInputs::idsRead() const {
  std::vector<std::int64_t> ids;
  ids.reserve(eventIndex.size());
  for (const auto& [id, position] : eventIndex) ids.push_back(id);
  return ids;
}

// Appends to events, so a caller that reuses the inputs clears them first, as readCreditInputsOf
// does. The index is built before the weights and the embedded marks are read, because both find
// their event through it.
bool PassInputs::readEvents(const EventScope& scope, Embedded embedded) {
  const std::vector<std::int64_t>* only = scope.listed();
  reading = only ? Reading::Listed : Reading::Every;
  listed = only ? *only : std::vector<std::int64_t>();
  const auto take = [&](const WeighingStore::CurrentEvent& row) { events.push_back(eventRowOf(row)); };
  // The read stands left of && on purpose, here and in the other readers: the other way round, one
  // earlier failure would make the pass skip the reads that follow.
  complete = (only ? weighing.forEachCurrentEventOf(listed, take) : weighing.forEachCurrentEvent(take)) && complete;
  events.shrink_to_fit();
  indexEvents();
  // An empty listed pass goes on, since none of the ids listed may be current; only a pass over
  // every event stops for want of events.
  if (events.empty() && !only) return false;
  if (!only) {
    // For every event the weights come from a read of their own and replace what the event's row
    // gave; for listed events the row's weight stands.
    complete = weighing.forEachCurrentEventWeight([&](std::int64_t id, double weight) {
      const std::size_t at = indexOf(id);
      if (at == kNoEvent) return;
      events[at].hasWeight = true;
      events[at].storedWeight = weight;
    }) && complete;
  }
  if (embedded == Embedded::Unread) return true;
  // Which events have a vector, from the index of embedded nodes.
  const auto markEmbedded = [&](std::int64_t id) {
    const std::size_t at = indexOf(id);
    if (at != kNoEvent) events[at].embedded = true;
  };
  if (only) {
    complete = weighing.forEachEmbeddedNodeOf(idsRead(), markEmbedded) && complete;
  } else {
    complete = weighing.forEachEmbeddedNode(markEmbedded) && complete;
  }
  return true;
}

// Collects the reports in whatever order the reader gives them, then sorts them and lays them out
// flat with offsets. Needs the events and their index, and `reading` set by whichever reader
// filled them.
void PassInputs::readReports(Origins wanted) {
  const bool withOrigins = wanted == Origins::Read;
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
    report.kind = kinds.id(kind);
    report.name = names.id(name);
    if (!withOrigins) {
      report.origin = 0;
    } else if (kind == "harvest" || kind == "scan" || kind == "community") {
      // For these kinds the origin depends on the signal's body as well, so it is worked out per
      // report and cannot be kept by name.
      report.origin = origins.id(origin(kind, name, row.body));
    } else {
      // The cache is indexed by the interned name, with -1 for one not yet looked up: name 5 met
      // first grows it to six places. Names that differ only in case are interned apart but share
      // one origin, because the lowercased text is what gets interned as the origin.
      if (originOfName.size() <= static_cast<std::size_t>(report.name)) {
        originOfName.resize(static_cast<std::size_t>(report.name) + 1, -1);
      }
      std::int32_t& cached = originOfName[static_cast<std::size_t>(report.name)];
      if (cached < 0) cached = origins.id(text::lowercased(name));
      report.origin = cached;
    }
    report.t = row.t;
    read.push_back({at, row.signalID, report});
  };
  switch (reading) {
    case Reading::Chunk:
      complete = weighing.forEachReportBetween(chunkFirst_, chunkLast_, take) && complete;
      break;
    case Reading::Listed:
      complete = weighing.forEachReportOf(idsRead(), take, withOrigins) && complete;
      break;
    case Reading::Every:
      complete = weighing.forEachReport(take) && complete;
      break;
  }
  // Grouped by event, each event's reports in the order of the signals' ids (the table's
  // order), however they were read.
  std::sort(read.begin(), read.end(),
            [](const Read& a, const Read& b) { return a.event != b.event ? a.event < b.event : a.signal < b.signal; });
  // Counts each event's reports one place to the right, then sums them into offsets. Three events
  // with 2, 0 and 1 reports give 0, 2, 0, 1 and then 0, 2, 2, 3, so the second event's span runs
  // from 2 to 2 and is empty. The extra last place lets reportsOf read event + 1 for the last
  // event.
  reportStart.assign(events.size() + 1, 0);
  for (const Read& r : read) ++reportStart[r.event + 1];
  for (std::size_t i = 1; i < reportStart.size(); ++i) reportStart[i] += reportStart[i - 1];
  reports.resize(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) reports[i] = read[i].report;
  std::vector<Read>().swap(read);
}

// Gives each event held a place, so storedRows runs parallel to events and an event without a row
// has one that is not present(). Of two rows for one event, the first read counts.
void PassInputs::readStoredRows() {
  storedRows.assign(events.size(), StoredRow{});
  const auto take = [&](const WeighingStore::StoredWeight& row) {
    const std::size_t at = indexOf(row.nodeID);
    if (at == kNoEvent || storedRows[at].present()) return;
    StoredRow stored;
    // The flags tell an absent factor from a stored 0: both leave 0 in the value, but only the
    // stored one sets its bit, and the accessors answer by the bit.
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
    storedRows[at] = stored;
  };
  switch (reading) {
    case Reading::Chunk:
      complete = weighing.forEachStoredWeightBetween(chunkFirst_, chunkLast_, take) && complete;
      break;
    case Reading::Listed:
      complete = weighing.forEachStoredWeightOf(idsRead(), take) && complete;
      break;
    case Reading::Every:
      complete = weighing.forEachStoredWeight(take) && complete;
      break;
  }
}

// The members come the same way in each mode, but the degrees do not: a chunk uses those
// readEveryEvent counted, a listed pass looks up those of its own entities, and a pass over every
// event counts them as the edges go by.
void PassInputs::readActors() {
  std::vector<std::pair<std::uint32_t, std::int64_t>> read;  // (event, entity)
  std::int64_t largest = 0;
  const auto member = [&](std::int64_t src, std::int64_t dst) {
    const std::size_t at = indexOf(src);
    if (at != kNoEvent) read.emplace_back(static_cast<std::uint32_t>(at), dst);
  };
  switch (reading) {
    case Reading::Chunk:
      // The members of the chunk's events; every entity's degree was counted before.
      complete = weighing.forEachInvolvementBetween(chunkFirst_, chunkLast_, member) && complete;
      largest = largestCounted_;
      break;
    case Reading::Listed: {
      // The members of the events weighed, and their degrees as the triggers keep them.
      complete = weighing.forEachInvolvementOf(idsRead(), member) && complete;
      std::vector<std::int64_t> entities;
      entities.reserve(read.size());
      // Leaves each entity once, in order, so that one shared by many of the events is asked for a
      // single time.
      for (const auto& [event, entity] : read) entities.push_back(entity);
      std::sort(entities.begin(), entities.end());
      entities.erase(std::unique(entities.begin(), entities.end()), entities.end());
      complete = weighing.forEachDegreeOf(entities, [&](std::int64_t entity, std::int64_t degree) {
        degrees[entity] = degree;
      }) && complete;
      largest = largestKept;
      break;
    }
    case Reading::Every:
      complete = weighing.forEachInvolvement([&](std::int64_t src, std::int64_t dst) {
        // Counts the edge before member drops those whose event is not held, so a degree covers
        // all the edges read. A degree only grows here, so the running maximum ends as the
        // largest.
        largest = std::max(largest, ++degrees[dst]);
        member(src, dst);
      }) && complete;
      break;
  }
  // Grouped by event, each event's entities by id, however they were read.
  std::sort(read.begin(), read.end());
  memberStart.assign(events.size() + 1, 0);
  for (const auto& [event, member] : read) ++memberStart[event + 1];
  for (std::size_t i = 1; i < memberStart.size(); ++i) memberStart[i] += memberStart[i - 1];
  members.resize(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) members[i] = read[i].second;
  // The logarithm of the largest degree plus one: a largest of 7 gives log 8, about 2.08. With no
  // edges it is log 2, because log 1 would make the normaliser zero.
  degreeNorm = std::log(static_cast<double>(largest > 0 ? largest + 1 : 2));
}

void PassInputs::readRecords() { records = EvidenceStore(store.db()).sourceReliability(); }

// Comes before the first readChunk, which takes its degrees and its largest degree from here: an
// entity's degree spans events of many chunks, so no chunk could count it alone.
void PassInputs::readEveryEvent() {
  everyID.clear();
  complete = weighing.forEachCurrentEventID([&](std::int64_t id) { everyID.push_back(id); }) && complete;
  std::sort(everyID.begin(), everyID.end());
  everyID.erase(std::unique(everyID.begin(), everyID.end()), everyID.end());
  everyID.shrink_to_fit();
  // Every entity's degree, as a pass that reads every edge counts it.
  degrees.clear();
  largestCounted_ = 0;
  complete = weighing.forEachInvolvement([&](std::int64_t, std::int64_t dst) {
    largestCounted_ = std::max(largestCounted_, ++degrees[dst]);
  }) && complete;
}

// Positions in events start again from 0 with each chunk, so none may be carried over from the
// last one. The interned kinds, names and origins and the degrees do carry over, so their numbers
// mean the same in each chunk.
void PassInputs::readChunk(std::int64_t first, std::int64_t last) {
  reading = Reading::Chunk;
  chunkFirst_ = first;
  chunkLast_ = last;
  events.clear();
  reports.clear();
  storedRows.clear();
  members.clear();
  complete = weighing.forEachCurrentEventBetween(first, last, [&](const WeighingStore::CurrentEvent& row) {
    events.push_back(eventRowOf(row));
  }) && complete;
  // The index comes before the reads below, which find their events through it; the offsets and
  // stored rows are also sized by the events just read.
  indexEvents();
  complete = weighing.forEachEmbeddedNodeBetween(first, last, [&](std::int64_t id) {
    const std::size_t at = indexOf(id);
    if (at != kNoEvent) events[at].embedded = true;
  }) && complete;
  readReports();
  readStoredRows();
  readActors();
}

// Leaves `reading` at Listed, so the reads of reports and stored rows go by ids. The next
// readChunk sets it back and replaces what is held here.
void PassInputs::readCreditInputsOf(std::span<const std::int64_t> ids) {
  events.clear();
  reports.clear();
  storedRows.clear();
  members.clear();
  readEvents(EventScope::these(std::vector<std::int64_t>(ids.begin(), ids.end())), Embedded::Unread);
  readReports(Origins::Unread);
  readStoredRows();
  // Actors are not read here, so zero offsets give each event an empty span of members in place of
  // the previous chunk's offsets, which were made for other events.
  memberStart.assign(events.size() + 1, 0);
}

// Adds to the groups it is given, keeping ids and data in step: row k of a group starts at k times
// its dimension. A failure shows in the returned value alone; `complete` is left as it was.
bool PassInputs::readVectors(std::span<const std::int64_t> ids, std::map<std::size_t, VectorGroup>& groups) {
  const auto take = [&](std::int64_t id, std::optional<std::span<const std::uint8_t>> blob) {
    // A blob too short for one float gives no row, so an event marked embedded may still be
    // missing from the groups.
    if (!blob || blob->size() < 4) return;
    const std::vector<float> floats = Vector::floats(*blob);
    VectorGroup& group = groups[floats.size()];
    group.dimension = floats.size();
    group.ids.push_back(id);
    group.data.insert(group.data.end(), floats.begin(), floats.end());
  };
  return weighing.forEachVectorOf(std::vector<std::int64_t>(ids.begin(), ids.end()), take);
}

// When only listed events are held, the ids are read anew, then sorted and made unique to match
// what the other two cases return.
std::vector<std::int64_t> PassInputs::everyCurrentEvent() {
  if (reading == Reading::Chunk) return everyID;
  if (reading == Reading::Every) return idsRead();
  std::vector<std::int64_t> ids;
  complete = weighing.forEachCurrentEventID([&](std::int64_t id) { ids.push_back(id); }) && complete;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Takes the largest move in either direction and keeps the answer, so all events of the pass meet
// the same factor. Scores of 0.4 and -2.3 give 1.15, and 1.9 at most gives 1.0, as does a basket
// without snapshots.
double PassInputs::marketConfirmation() {
  if (!confirmation_) {
    double largest = 0;
    std::vector<std::string_view> basket;
    basket.reserve(MarketData::basket.size());
    for (const MarketData::Instrument& instrument : MarketData::basket) basket.push_back(instrument.symbol);
    for (const SeriesSnapshot& snapshot : SeriesStore(store.db()).seriesSnapshots(basket, kSnapshotPoints)) {
      if (std::abs(snapshot.zScore) > largest) largest = std::abs(snapshot.zScore);
    }
    confirmation_ = largest >= 2 ? 1.15 : 1.0;
  }
  return *confirmation_;
}

// The floor of 0.1 applies to a stored half-life, so that a stored 0 or negative value cannot
// reach the weighing as such; a kind with no stored one takes its default unchanged.
double PassInputs::halfLifeOf(Nature nature) const {
  const auto life = halfLives.find(nature);
  return life != halfLives.end() ? std::max(life->second, 0.1) : defaultHalfLife(nature);
}

}  // namespace drovi::weighing

#pragma once
// What one weighing pass (graph/event_weights.h) reads before it decides, read in bulk and held
// small: the current events to weigh (every one, or a subset by id), their signals as reports,
// their stored weight rows, their "involves" edges with the entities' degrees, the half-lives,
// the open questions with their vectors and weights, and on request the events' vectors (a
// block at a time) and the market's confirmation. Internal to the weighing: the deciding
// (graph/weighing_decision.h, graph/weighing_vectors.h) reads these fields, nothing else does.
//
// Failure: a database error while reading leaves the neutral input (no rows of that kind) and
// clears `complete`, so that the pass leaves no mark that later passes would rely on; the
// readers never throw but what a store reader lets through (a damaged file).
//
// Thread safety: one pass's own, on one thread. Lifetime: refers to the store and the vector
// index accessor it is given, which must outlive it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/database/evidence_store.h"
#include "drovi/database/weighing_store.h"
#include "drovi/graph/event_weights.h"
#include "drovi/graph/vector_product.h"
#include "drovi/platform/clock.h"
#include "drovi/records/significance.h"

namespace drovi {

class Store;

namespace weighing {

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

// The index into kAllNatures of the kind whose text is `text` (or of `nature`); -1 when no
// kind has it.
std::int8_t natureCodeOf(std::string_view text);
std::int8_t natureCodeOf(Nature nature);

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

// The events a pass weighs whole: every current event, or those listed.
class EventScope {
 public:
  static EventScope everyEvent() { return EventScope(); }
  // `ids` sorted, each once.
  static EventScope these(std::vector<std::int64_t> ids) {
    EventScope scope;
    scope.listed_ = std::move(ids);
    return scope;
  }
  bool isEvery() const { return !listed_.has_value(); }
  // The ids listed; null for every event.
  const std::vector<std::int64_t>* listed() const { return listed_ ? &*listed_ : nullptr; }

 private:
  std::optional<std::vector<std::int64_t>> listed_;
};

// The digest of each question's vector by id, from a list weighedQuestions gave; absent when
// the text is no such list.
std::optional<std::map<std::int64_t, std::string>> questionsOf(std::string_view list);

// The list of questions weighed by to store when another pass stored `stored` while this one
// weighed by `weighed` (both lists weighedQuestions gave): the two passes' pieces may each have
// written some events' bearings, so only a question both weighed by alike is settled; every
// other one either names is kept with a digest no vector has (kUnsettledDigest), so that the
// next pass follows it again (as given another vector while it is open, as closed when it is
// not) and weighs the events it bears on, or bore on. Absent when either text is no such list
// (the next pass then weighs every event anyway, as for no list).
inline constexpr std::string_view kUnsettledDigest = "unsettled";
std::optional<std::string> settledQuestions(std::string_view stored, std::string_view weighed);

// Whether readEvents reads which of the events have a vector (a pass by stored factors reads
// none).
enum class Embedded { Read, Unread };
// Whether readReports reads each report's origin (and so the signals' bodies): a pass that
// keeps the events' corroboration from their stored rows needs none.
enum class Origins { Read, Unread };

// Everything a pass reads before it decides. The read... steps fill the fields, in the order
// of a pass. Each of the three readers of events (readEvents, readChunk, readCreditInputsOf)
// replaces the events held and says which they are (`reading`); the readers of what belongs
// to the events (reports, stored rows, actors) read for those, as `reading` says.
struct PassInputs {
  PassInputs(Store& store, TimePoint now, const WeighingVectors& vectors);

  // What moves every event's weight: the half-lives in force, the embedding backend, the
  // largest degree; and reads the open questions with their vectors and weights. Returns the
  // digest of the first for the settings key "weights.basis"; empty when a read failed or a
  // question's weight is negative, so that no later pass relies on it.
  std::string readBasis();
  // The open questions read (those with a vector), each with a digest of its vector: "id:digest"
  // by id, separated by spaces; the settings key "weights.questions" keeps it for the next pass.
  std::string weighedQuestions() const;
  // The events of `scope`: returns false when a pass over every event ends early (there is
  // none).
  bool readEvents(const EventScope& scope, Embedded embedded = Embedded::Read);
  // With Origins::Unread, each report's origin is left unread (0).
  void readReports(Origins wanted = Origins::Read);
  void readStoredRows();
  void readActors();
  // The sources' reliability records (a database error gives none).
  void readRecords();

  // A pass over every event read a chunk at a time (by id), so that what it holds per event
  // is one chunk's: first the ids of every current event (sorted) and every entity's number
  // of "involves" edges with the normaliser of centrality (readEveryEvent), then, for each
  // chunk of those ids in turn, the events, reports, stored rows and actors of that chunk
  // alone: those of the ids from `first` to `last`, both included (readChunk, which replaces
  // the previous chunk's).
  void readEveryEvent();
  void readChunk(std::int64_t first, std::int64_t last);
  // Only what the crediting rule needs (events, reports without origins, stored rows) of the
  // current events among `ids` (sorted), in place of the previous chunk's: for the events a
  // credit may still be given to, between the chunks of a pass over every event.
  void readCreditInputsOf(std::span<const std::int64_t> ids);
  // The vectors of the events `ids` (sorted), by length; false when the read ended early
  // (the vectors read before stay).
  bool readVectors(std::span<const std::int64_t> ids, std::map<std::size_t, VectorGroup>& groups);
  // The ids of every current event, sorted: those read when every event was, everyID when they
  // are read a chunk at a time, otherwise read from the database.
  std::vector<std::int64_t> everyCurrentEvent();
  // The market's confirmation of a young event this pass (1.15 when some snapshot of the
  // basket moved by two standard deviations or more, else 1.0), read at the first call.
  double marketConfirmation();
  double halfLifeOf(Nature nature) const;

  // The position in events of the event `id`; kNoEvent when it is not one the pass weighs.
  static constexpr std::size_t kNoEvent = static_cast<std::size_t>(-1);
  std::size_t indexOf(std::int64_t id) const {
    const auto at = std::lower_bound(
        eventIndex.begin(), eventIndex.end(), id,
        [](const std::pair<std::int64_t, std::uint32_t>& entry, std::int64_t key) { return entry.first < key; });
    return at != eventIndex.end() && at->first == id ? at->second : kNoEvent;
  }
  std::span<const Report> reportsOf(std::size_t event) const {
    return {reports.data() + reportStart[event], reportStart[event + 1] - reportStart[event]};
  }
  std::span<const std::int64_t> membersOf(std::size_t event) const {
    return {members.data() + memberStart[event], memberStart[event + 1] - memberStart[event]};
  }

  Store& store;
  WeighingStore weighing;
  const TimePoint now;
  const WeighingVectors& vectors;

  // Which events are held: every current event; those listed (listed, sorted); or a chunk of
  // ids of a pass that reads every event a chunk at a time (everyID then holds every current
  // event's id).
  enum class Reading { Every, Listed, Chunk };
  Reading reading = Reading::Every;
  std::vector<std::int64_t> listed;
  std::vector<std::int64_t> everyID;
  std::vector<EventRow> events;
  std::vector<std::pair<std::int64_t, std::uint32_t>> eventIndex;  // (id, position), by id

  Interned kinds;
  Interned names;
  Interned origins;
  std::vector<Report> reports;           // grouped by event
  std::vector<std::size_t> reportStart;  // events.size() + 1 offsets into reports

  std::unordered_map<Nature, double> halfLives;
  std::map<std::string, EvidenceStore::SourceCounts> records;  // by source name
  std::vector<StoredRow> storedRows;                           // per event; present() when the event has a row

  // Per event, the entities it involves: those of event i are
  // members[memberStart[i]] ... members[memberStart[i + 1] - 1], by id.
  std::vector<std::int64_t> members;
  std::vector<std::size_t> memberStart;
  std::unordered_map<std::int64_t, std::int64_t> degrees;
  std::int64_t largestKept = 0;  // the largest degree kept by the schema's triggers
  double degreeNorm = std::log(2.0);

  std::vector<QuestionInput> questions;  // by id

  // Whether every read succeeded.
  bool complete = true;

 private:
  // Indexes the events read (eventIndex), by id.
  void indexEvents();
  // The ids of the events read, by id.
  std::vector<std::int64_t> idsRead() const;
  std::optional<double> confirmation_;
  std::int64_t largestCounted_ = 0;              // the largest degree readEveryEvent counted
  std::int64_t chunkFirst_ = 0, chunkLast_ = 0;  // the ids of the chunk read
};

}  // namespace weighing
}  // namespace drovi

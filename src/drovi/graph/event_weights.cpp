// The weighing of events: a pass's course. Its parts are in their own files: reading the
// inputs in bulk (weighing_inputs.h), deciding every factor before the transaction
// (weighing_decision.h, with the factors from vectors in weighing_vectors.h), and writing the
// rows and credits in it (weighing_writes.h).
//
// Database errors while reading give neutral inputs: no events end the pass with nothing
// written; no reports give reliability 0.5, one origin and no credit; no stored rows mean
// every factor is worked out afresh; no edges give centrality 0.95; no questions give
// consequence 1.0; no vectors give surprise and consequence 1.0.
#include "drovi/graph/event_weights.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drovi/database/database_errors.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/database/weighing_store.h"
#include "drovi/graph/weighing_decision.h"
#include "drovi/graph/weighing_inputs.h"
#include "drovi/graph/weighing_vectors.h"
#include "drovi/graph/weighing_writes.h"
#include "drovi/platform/memory.h"
#include "drovi/platform/text.h"

namespace drovi {

using weighing::EventScope;
using weighing::PassDecision;
using weighing::PassInputs;

namespace {

// Above this many events to weigh, a pass weighs every event if they are most of them.
constexpr std::size_t kEveryEventAbove = 10'000;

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

namespace {

// A pass as far as it is prepared: what it reads and decides with, what moves every event's
// weight, and the events it weighs whole. preparePass fills it; then either decidePlan works
// out the plan that storeWeighing writes, or writeStreamed decides and writes it a chunk at a
// time. Lives on the caller's stack: its parts refer to each other.
struct Pass {
  Pass(Store& store, TimePoint now, const WeighingVectors& vectors, std::optional<std::int64_t> changes)
      : changes(changes), inputs(store, now, vectors), decision(inputs, changes) {}
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // The count of changes to the pass's inputs before it read any of them.
  const std::optional<std::int64_t> changes;
  PassInputs inputs;
  PassDecision decision;
  // The digest of what moves every event's weight as read now, and as the last pass stored it.
  std::string basis;
  std::optional<std::string> storedBasis;
  // The events weighed whole.
  EventScope scope = EventScope::everyEvent();
  // Whether the pass keeps the stored factors that depend on vectors (PassDecision::
  // keepVectorFactors): then, after the scope, it weighs again by their stored factors the
  // events bearing on a moved question (their consequences here, by event) and those of the
  // sources named here whose record moved, where the scope leaves them.
  bool byStoredFactors = false;
  std::vector<std::pair<std::int64_t, double>> movedConsequences;
  std::vector<std::string> movedSources;
  // The open questions with the digests of their vectors as read now, and as the last pass
  // stored them (PassInputs::weighedQuestions).
  std::string questions;
  std::optional<std::string> storedQuestions;
  // Whether a question was added, closed or given another vector since the last pass, and
  // whether the pass could follow that question by question (else it weighs every event).
  bool questionsMoved = false;
  bool questionsFollowed = true;
  // The events whose bearings the moved questions change, by id, and every bearing they keep
  // (those of their questions not moved, and those on the questions added).
  std::vector<std::int64_t> rebearing;
  std::vector<QuestionBearing> rebearingRows;
  // The current events the pass found: counted before a streamed pass reads them, then read.
  std::int64_t eventCount = 0;
};

// The sorted union of `into` and `more` (both sorted), in `into`.
void addSorted(std::vector<std::int64_t>& into, const std::vector<std::int64_t>& more) {
  if (more.empty()) return;
  std::vector<std::int64_t> both;
  std::set_union(into.begin(), into.end(), more.begin(), more.end(), std::back_inserter(both));
  into = std::move(both);
}

// What a pass of what changed weighs whole: the events the notes name (`noted`), and the
// events whose stored bearings cannot say their consequence (`unknown`). Unless the pass keeps
// the stored vector factors, also the events bearing on a moved question (`movedBearing`) and
// those of the sources whose record moved (`moved`). Every current event when what changed
// cannot be read, when what moves every event's weight moved since the last pass, or when they
// are most events anyway (then it reads each table once). Throws only what is no SQLiteError.
EventScope changedScope(Pass& pass, WeighingStore& weighingStore, std::optional<std::vector<std::int64_t>> noted,
                        std::optional<std::vector<std::string>> moved,
                        const std::optional<std::vector<WeighingStore::Bearing>>& movedBearing,
                        const std::vector<std::int64_t>& unknown) {
  if (!noted || !moved) return EventScope::everyEvent();
  if (pass.basis.empty() || pass.storedBasis != pass.basis) return EventScope::everyEvent();
  // Moved questions the pass cannot follow one by one move every event's consequence.
  if (!pass.questionsFollowed || (!pass.byStoredFactors && pass.storedQuestions != pass.questions)) {
    return EventScope::everyEvent();
  }
  std::vector<std::int64_t> ids = std::move(*noted);
  if (pass.byStoredFactors) {
    addSorted(ids, unknown);
    pass.movedSources = std::move(*moved);
  } else {
    if (!movedBearing) return EventScope::everyEvent();
    std::vector<std::int64_t> bearing;
    for (const WeighingStore::Bearing& row : *movedBearing) bearing.push_back(row.nodeID);
    bearing.erase(std::unique(bearing.begin(), bearing.end()), bearing.end());
    addSorted(ids, bearing);
    if (!moved->empty()) {
      const std::optional<std::vector<std::int64_t>> reported = weighingStore.nodesReportedBy(*moved);
      if (!reported) return EventScope::everyEvent();
      addSorted(ids, *reported);
    }
  }
  if (ids.size() > kEveryEventAbove) {
    const std::optional<std::int64_t> current = weighing::currentEventCount(pass.inputs.store, pass.changes);
    if (!current || static_cast<std::int64_t>(ids.size()) * 2 > *current) {
      // Weighing every event anyway, the pass works the bearings of the moved questions out
      // with every other factor from the vectors.
      if (pass.questionsMoved) pass.decision.keepVectorFactors(std::nullopt);
      return EventScope::everyEvent();
    }
  }
  return EventScope::these(std::move(ids));
}

// The sorted union of two lists of bearings (by event and question), each once.
void addBearing(std::vector<WeighingStore::Bearing>& into, const std::vector<WeighingStore::Bearing>& more) {
  const auto before = [](const WeighingStore::Bearing& a, const WeighingStore::Bearing& b) {
    return std::pair(a.nodeID, a.questionID) < std::pair(b.nodeID, b.questionID);
  };
  std::vector<WeighingStore::Bearing> both;
  std::set_union(into.begin(), into.end(), more.begin(), more.end(), std::back_inserter(both), before);
  into = std::move(both);
}

// Follows the open questions that moved since the last pass (added, closed, no longer open, or
// given another vector), question by question: the bearing of every current event on each
// question now open that the last pass did not weigh by as it is now, from the vectors, and the
// stored bearings of the events bearing on a moved question. Adds to `rows` (the stored
// bearings of the events whose consequence the pass works out from bearings, by event and
// question) those events' bearings as they are to be: without the moved questions' stored ones,
// with the new ones; notes those events in `pass.rebearing` and their bearings to write. False
// when it cannot follow them: no list of the questions weighed by, or a read failed.
bool followQuestions(Pass& pass, WeighingStore& weighingStore, std::vector<WeighingStore::Bearing>& rows) {
  if (!pass.storedQuestions) return false;
  const std::optional<std::map<std::int64_t, std::string>> before = weighing::questionsOf(*pass.storedQuestions);
  const std::optional<std::map<std::int64_t, std::string>> now = weighing::questionsOf(pass.questions);
  if (!before || !now) return false;
  std::vector<std::int64_t> moved;  // by id
  for (const auto& [id, digest] : *before) {
    const auto same = now->find(id);
    if (same == now->end() || same->second != digest) moved.push_back(id);
  }
  std::vector<weighing::QuestionInput> added;
  for (const weighing::QuestionInput& question : pass.inputs.questions) {
    const auto same = before->find(question.id);
    if (same != before->end() && same->second == now->at(question.id)) continue;
    added.push_back(question);
    moved.push_back(question.id);
  }
  if (moved.empty()) return true;
  std::sort(moved.begin(), moved.end());
  moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
  pass.questionsMoved = true;
  // The bearings on the questions added, from every current event's vector; the stored ones of
  // the events bearing on a moved question, and of those bearing on an added one.
  const std::optional<std::vector<QuestionBearing>> found = weighing::bearingOn(pass.inputs, added);
  if (!found) return false;
  std::optional<std::vector<WeighingStore::Bearing>> stored = weighingStore.bearingOfQuestions(moved);
  if (!stored) return false;
  std::vector<std::int64_t> rebearing;
  for (const WeighingStore::Bearing& row : *stored) rebearing.push_back(row.nodeID);
  std::vector<std::int64_t> reached;
  for (const QuestionBearing& row : *found) reached.push_back(row.event);
  std::sort(reached.begin(), reached.end());
  reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
  const std::optional<std::vector<WeighingStore::Bearing>> kept = weighingStore.bearingOfNodes(reached);
  if (!kept) return false;
  addBearing(*stored, *kept);
  rebearing.erase(std::unique(rebearing.begin(), rebearing.end()), rebearing.end());
  addSorted(rebearing, reached);
  // Their bearings as they are to be.
  std::vector<WeighingStore::Bearing> renewed;
  for (const WeighingStore::Bearing& row : *stored) {
    if (!std::binary_search(moved.begin(), moved.end(), row.questionID)) renewed.push_back(row);
  }
  std::vector<WeighingStore::Bearing> fresh;
  for (const QuestionBearing& row : *found) {
    fresh.push_back({row.event, row.question, static_cast<double>(row.similarity)});
  }
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) {
    return std::pair(a.nodeID, a.questionID) < std::pair(b.nodeID, b.questionID);
  });
  addBearing(renewed, fresh);
  for (const WeighingStore::Bearing& row : renewed) {
    if (row.similarity) {
      pass.rebearingRows.push_back({row.questionID, row.nodeID, static_cast<float>(*row.similarity)});
    }
  }
  pass.rebearing = rebearing;
  // Those of `rows` (the events bearing on a question whose probability moved) of these events
  // give way to them.
  std::vector<WeighingStore::Bearing> others;
  for (const WeighingStore::Bearing& row : rows) {
    if (!std::binary_search(rebearing.begin(), rebearing.end(), row.nodeID)) others.push_back(row);
  }
  rows = std::move(others);
  addBearing(rows, renewed);
  return true;
}

// Reads what decides how the pass weighs: what changed since the last pass (for a pass of
// what changed), the digest of what moves every event's weight, and whether the stored vector
// factors may be kept; sets the pass's scope. Writes nothing. Throws only what is no
// SQLiteError (a database error while reading gives a pass over every event).
void preparePass(Pass& pass, WeighingScope scope) {
  WeighingStore weighingStore(pass.inputs.store.db());
  const bool changedOnly = scope == WeighingScope::Changed;
  // What changed since the last pass, and the sources whose record moved.
  std::optional<std::vector<std::int64_t>> noted;
  std::optional<std::vector<std::string>> moved;
  if (changedOnly) noted = weighingStore.nodesToWeigh(pass.inputs.now);
  if (noted) moved = weighingStore.movedSources();
  pass.basis = pass.inputs.readBasis();
  pass.storedBasis = SettingsStore(pass.inputs.store.db()).get(weighing::kBasisKey);
  pass.questions = pass.inputs.weighedQuestions();
  pass.storedQuestions = SettingsStore(pass.inputs.store.db()).get(weighing::kQuestionsKey);
  // The stored bearings of the events that bear on a question whose probability moved.
  std::optional<std::vector<WeighingStore::Bearing>> movedBearing;
  if (changedOnly) movedBearing = weighingStore.bearingOfMovedQuestions();
  // A pass of what changed keeps the stored factors that depend on vectors wherever neither
  // the event's vector nor the questions moved: time passing and sources' records move none
  // of them, so such a pass reads no vector. A moved probability moves only the consequence
  // of the events bearing on the question, which their stored bearings give without a vector.
  // An event whose stored bearings cannot say (kept before their similarities were) is
  // weighed whole, as if its vector had moved.
  // A question added, closed or given another vector moves the consequence of the events its
  // vector is close to (or was): they are worked out from their bearings as they are to be, as
  // for a moved probability (followQuestions).
  std::vector<std::int64_t> unknown;
  if (changedOnly && !pass.basis.empty() && pass.storedBasis == pass.basis && movedBearing) {
    std::optional<std::vector<std::int64_t>> stale = weighingStore.staleNodes();
    std::vector<WeighingStore::Bearing> rows = *movedBearing;
    if (stale) pass.questionsFollowed = followQuestions(pass, weighingStore, rows);
    // A pass that cannot follow the moved questions works every factor out anew.
    if (stale && pass.questionsFollowed) {
      // Each event's consequence from its bearings; an event left with none has 1.
      std::vector<std::int64_t> ids = pass.rebearing;
      std::vector<std::int64_t> bearing;
      for (const WeighingStore::Bearing& row : rows) bearing.push_back(row.nodeID);
      bearing.erase(std::unique(bearing.begin(), bearing.end()), bearing.end());
      addSorted(ids, bearing);
      auto from = rows.begin();
      for (const std::int64_t id : ids) {
        const auto to = std::find_if(from, rows.end(), [&](const auto& row) { return row.nodeID != id; });
        const std::optional<double> consequence = weighing::consequenceFromBearing(
            std::span<const WeighingStore::Bearing>(rows.data() + (from - rows.begin()),
                                                    static_cast<std::size_t>(to - from)),
            pass.inputs.questions);
        if (consequence) {
          pass.movedConsequences.emplace_back(id, *consequence);
        } else {
          unknown.push_back(id);
        }
        from = to;
      }
      addSorted(*stale, unknown);
      pass.decision.keepVectorFactors(std::move(*stale), pass.movedConsequences);
      pass.byStoredFactors = true;
    }
  }
  pass.scope = changedScope(pass, weighingStore, std::move(noted), std::move(moved), movedBearing, unknown);
}

// What the plan holds once it is decided: `complete` says whether every read succeeded.
void finishPlan(const Pass& pass, WeighingPlan& plan, bool complete) {
  // By id, as the transaction compares them with the stored ones.
  std::stable_sort(plan.dues.begin(), plan.dues.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!complete) plan.changes.reset();
  // A pass that read less than everything may have written factors worked out from neutral
  // inputs: no later pass keeps them (the empty basis makes the next one weigh every event).
  plan.basis = complete ? pass.basis : "";
  plan.writeBasis = pass.storedBasis != plan.basis;
  plan.basisRead = pass.storedBasis;
  plan.basisKnown = true;
  plan.questions = pass.questions;
  plan.writeQuestions = complete && pass.storedQuestions != pass.questions;
  plan.questionsRead = pass.storedQuestions;
  plan.settleQuestions = complete;
}

// The bearings the moved questions change, for the events whose bearings the plan does not
// work out from their vectors (those it does, stale or new, have theirs from them): they replace
// their stored ones.
void renewBearings(const Pass& pass, WeighingPlan& plan) {
  if (pass.rebearing.empty() || !plan.bearingRenewed) return;
  const std::vector<std::int64_t>& fromVectors = *plan.bearingRenewed;
  std::vector<std::int64_t> renewed;
  for (const std::int64_t id : pass.rebearing) {
    if (!std::binary_search(fromVectors.begin(), fromVectors.end(), id)) renewed.push_back(id);
  }
  for (const QuestionBearing& row : pass.rebearingRows) {
    if (std::binary_search(renewed.begin(), renewed.end(), row.event)) plan.bearing.push_back(row);
  }
  addSorted(*plan.bearingRenewed, renewed);
  std::sort(plan.bearing.begin(), plan.bearing.end());
  plan.bearing.erase(std::unique(plan.bearing.begin(), plan.bearing.end()), plan.bearing.end());
}

// Reads the events of the pass's scope with what their weighing needs and decides them,
// writing nothing but the count of changes when it is missing (only when there is an event to
// weigh). The events of the moved sources and those bearing on a moved question that the
// scope leaves (a pass that keeps the stored vector factors) are weighed again by their stored
// factors. Throws only what is no SQLiteError.
WeighingPlan decidePlan(Pass& pass) {
  PassInputs& inputs = pass.inputs;
  if (!inputs.readEvents(pass.scope)) {
    WeighingPlan nothing;
    nothing.now = inputs.now;
    nothing.writeBasis = false;
    nothing.every = false;
    return nothing;
  }
  // The count is made by the schema's migration; a file whose count is gone gets it again.
  if (!pass.changes) WeighingStore(inputs.store.db()).startCount(weighing::kChangesKey);
  inputs.readReports();
  inputs.readStoredRows();
  inputs.readActors();
  inputs.readRecords();
  pass.decision.creditRecords();
  WeighingPlan plan = pass.decision.decide();
  bool complete = inputs.complete;
  // The events of every source whose record moved (noted, or by this pass's credits), and
  // those bearing on a question whose probability moved, that the pass did not weigh whole:
  // their reliability or consequence moved, nothing else did.
  if (const std::vector<std::int64_t>* weighed = pass.scope.listed()) {
    std::vector<std::string> names = pass.decision.creditedNames();
    names.insert(names.end(), pass.movedSources.begin(), pass.movedSources.end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::optional<std::vector<std::int64_t>> reported;
    // Weighing them by their stored factors needs to know which are stale.
    if (!names.empty() && pass.byStoredFactors) reported = WeighingStore(inputs.store.db()).nodesReportedBy(names);
    if (!names.empty() && !reported) complete = false;
    std::vector<std::int64_t> byStored;
    for (const auto& [id, consequence] : pass.movedConsequences) byStored.push_back(id);
    if (reported) addSorted(byStored, *reported);
    std::vector<std::int64_t> others;
    std::set_difference(byStored.begin(), byStored.end(), weighed->begin(), weighed->end(), std::back_inserter(others));
    if (!others.empty()) {
      PassInputs again(inputs.store, inputs.now, inputs.vectors);
      again.halfLives = inputs.halfLives;
      again.readEvents(EventScope::these(std::move(others)), weighing::Embedded::Unread);
      // Their corroboration is kept from their stored rows: no origin, so no body, is read.
      again.readReports(weighing::Origins::Unread);
      again.readStoredRows();
      PassDecision byRecords(again, pass.changes);
      byRecords.useRecordsOf(pass.decision);
      byRecords.reweighReliability(plan);
      complete = complete && again.complete;
    }
  }
  renewBearings(pass, plan);
  finishPlan(pass, plan, complete);
  return plan;
}

// The number of current events when the pass weighs every one of more than `chunk` events: it
// then decides and writes them a chunk at a time (writeStreamed). Absent otherwise, or when
// they cannot be counted.
std::optional<std::int64_t> streamedEventCount(const Pass& pass, std::size_t chunk) {
  if (!pass.scope.isEvery() || chunk == 0) return std::nullopt;
  const std::optional<std::int64_t> current = weighing::currentEventCount(pass.inputs.store, pass.changes);
  if (!current || *current <= static_cast<std::int64_t>(chunk)) return std::nullopt;
  return current;
}

// Reads, decides and writes every current event of a large graph a chunk at a time, by id,
// each chunk written in pieces of `piece` events (weighing::streamWeighing), stamping the rows
// with `written`: the pass holds one chunk of them, not the graph. `current` is the number of
// current events counted before. Throws SQLiteError when a piece fails (it is rolled back then;
// the pieces before it stay, with the notes of the rest).
void writeStreamed(Pass& pass, std::size_t chunk, std::size_t piece, std::int64_t current, TimePoint written) {
  if (!pass.changes) WeighingStore(pass.inputs.store.db()).startCount(weighing::kChangesKey);
  pass.inputs.readRecords();
  pass.eventCount = current;
  weighing::streamWeighing(pass.inputs.store, chunk, piece, current, pass.changes, written,
                           [&](const weighing::ChunkWriter& write) {
                             pass.inputs.readEveryEvent();
                             pass.eventCount = static_cast<std::int64_t>(pass.inputs.everyID.size());
                             pass.decision.creditRecordsInChunks(chunk);
                             WeighingPlan rest = pass.decision.decideInChunks(chunk, write);
                             finishPlan(pass, rest, pass.inputs.complete);
                             return rest;
                           });
}

}  // namespace

WeighingPlan prepareWeighing(Store& store, TimePoint now, WeighingScope scope, const WeighingVectors& vectors) {
  // The default half-lives are written before the count of changes is read: they move no
  // weight (the pass weighs by them anyway), and counted against the pass they would keep its
  // notes for the next one, which would weigh everything again.
  weighing::writeDefaultHalfLives(store);
  // Read first: a change made while the pass reads counts against the pass.
  Pass pass(store, now, vectors, weighing::readChanges(store));
  preparePass(pass, scope);
  return decidePlan(pass);
}

std::int64_t reweigh(Store& store, const Clock& clock, const std::function<void(const std::string&)>& log,
                     WeighingScope scope, const WeighingVectors& vectors, std::size_t chunk, WeighingFailure failure,
                     std::size_t piece) {
  // Indexes left aside by a pass that ended before it made them again.
  weighing::remakeIndexesLeftAside(store.db());
  if (scope == WeighingScope::Changed) {
    if (const std::optional<std::int64_t> events = weighing::steadyEvents(store, clock.now())) return *events;
  }
  std::int64_t events = 0;
  // Whether the pass held more than a chunk of events.
  bool large = true;
  {
    const TimePoint now = clock.now();
    // As prepareWeighing: the default half-lives, then the count of changes.
    weighing::writeDefaultHalfLives(store);
    Pass pass(store, now, vectors, weighing::readChanges(store));
    bool streamed = false;
    try {
      preparePass(pass, scope);
      if (const std::optional<std::int64_t> current = streamedEventCount(pass, chunk)) {
        streamed = true;
        writeStreamed(pass, chunk, piece, *current, clock.now());
        events = pass.eventCount;
      } else {
        const WeighingPlan plan = decidePlan(pass);
        events = plan.eventCount;
        large = plan.every || plan.visited.size() > chunk;
        storeWeighing(store, plan, clock.now(), piece);
      }
    } catch (const SQLiteError& error) {
      if (streamed) events = pass.eventCount;
      if (log) log(std::string("Event weights not stored: ") + error.what());
      if (failure == WeighingFailure::Thrown) throw;
    }
  }
  // A pass over a large graph frees tens of megabytes at once; a process that stays (the
  // dashboard) hands them back to the system rather than keeping them until its end. After a
  // small pass (a credit falling due, a few events aged) there is little to hand back, and
  // trimming walks the whole heap: a tenth of a second and more in a large process.
  if (large) releaseFreedMemory();
  return events;
}

}  // namespace drovi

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

// A pass over every event of a graph larger than `chunk` events decides and writes them in one
// transaction, a chunk at a time, stamping the rows with the time `written` gives when it
// starts; `streamed` says whether it did (the plan returned then is written).
struct Streaming {
  std::size_t chunk = 0;
  std::function<TimePoint()> written;
  bool streamed = false;
  std::int64_t events = 0;  // the current events read, once streamed
};

WeighingPlan preparePass(Store& store, TimePoint now, WeighingScope scope, const WeighingVectors& vectors,
                         Streaming* streaming) {
  // The default half-lives are written before the count of changes is read: they move no
  // weight (the pass weighs by them anyway), and counted against the pass they would keep its
  // notes for the next one, which would weigh everything again.
  weighing::writeDefaultHalfLives(store);
  // Read first: a change made while the pass reads counts against the pass.
  const std::optional<std::int64_t> changes = weighing::readChanges(store);
  WeighingStore weighingStore(store.db());
  // What changed since the last pass; absent when every event is weighed.
  std::optional<std::vector<std::int64_t>> changed;
  if (scope == WeighingScope::Changed) changed = weighingStore.nodesToWeigh(now);
  // The sources whose record moved: their events are weighed again by their stored factors
  // (below), unless the pass cannot keep those.
  std::optional<std::vector<std::string>> moved;
  if (changed) moved = weighingStore.movedSources();
  if (!moved) changed.reset();
  PassInputs inputs(store, now, vectors);
  PassDecision decision(inputs, changes);
  const std::string basis = inputs.readBasis();
  const std::optional<std::string> storedBasis = SettingsStore(store.db()).get(weighing::kBasisKey);
  if (changed && (basis.empty() || storedBasis != basis)) changed.reset();
  // The stored bearings of the events that bear on a question whose probability moved.
  std::optional<std::vector<WeighingStore::Bearing>> movedBearing;
  if (scope == WeighingScope::Changed) movedBearing = weighingStore.bearingOfMovedQuestions();
  // A pass of what changed keeps the stored factors that depend on vectors wherever neither
  // the event's vector nor the questions moved: time passing and sources' records move none
  // of them, so such a pass reads no vector. A moved probability moves only the consequence
  // of the events bearing on the question, which their stored bearings give without a vector.
  bool byStoredFactors = false;
  // (event, consequence) by event, for the events bearing on a moved question.
  std::vector<std::pair<std::int64_t, double>> movedConsequences;
  if (scope == WeighingScope::Changed && !basis.empty() && storedBasis == basis && movedBearing) {
    if (std::optional<std::vector<std::int64_t>> stale = weighingStore.staleNodes()) {
      // An event whose stored bearings cannot say (kept before their similarities were) is
      // weighed whole, as if its vector had moved.
      std::vector<std::int64_t> unknown;
      for (auto from = movedBearing->begin(); from != movedBearing->end();) {
        const std::int64_t id = from->nodeID;
        const auto to = std::find_if(from, movedBearing->end(), [&](const auto& row) { return row.nodeID != id; });
        const std::optional<double> consequence = weighing::consequenceFromBearing(
            std::span<const WeighingStore::Bearing>(&*from, static_cast<std::size_t>(to - from)), inputs.questions);
        if (consequence) {
          movedConsequences.emplace_back(id, *consequence);
        } else {
          unknown.push_back(id);
        }
        from = to;
      }
      for (std::vector<std::int64_t>* into : {&*stale, changed ? &*changed : nullptr}) {
        if (into == nullptr || unknown.empty()) continue;
        std::vector<std::int64_t> both;
        std::set_union(into->begin(), into->end(), unknown.begin(), unknown.end(), std::back_inserter(both));
        *into = std::move(both);
      }
      decision.keepVectorFactors(std::move(*stale), movedConsequences);
      byStoredFactors = true;
    }
  }
  // Without the stored factors, the events bearing on a moved question are weighed whole.
  if (changed && !byStoredFactors) {
    if (!movedBearing) {
      changed.reset();
    } else if (!movedBearing->empty()) {
      std::vector<std::int64_t> bearing;
      for (const WeighingStore::Bearing& row : *movedBearing) bearing.push_back(row.nodeID);
      bearing.erase(std::unique(bearing.begin(), bearing.end()), bearing.end());
      std::vector<std::int64_t> both;
      std::set_union(changed->begin(), changed->end(), bearing.begin(), bearing.end(), std::back_inserter(both));
      *changed = std::move(both);
    }
  }
  // Without them, the events of the moved sources are weighed whole.
  if (changed && !byStoredFactors && !moved->empty()) {
    const std::optional<std::vector<std::int64_t>> reported = weighingStore.nodesReportedBy(*moved);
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
    const std::optional<std::int64_t> current = weighing::currentEventCount(store, changes);
    if (!current || static_cast<std::int64_t>(changed->size()) * 2 > *current) changed.reset();
  }
  // What the plan holds once it is decided.
  const auto finish = [&](WeighingPlan& plan, bool complete) {
    // By id, as the transaction compares them with the stored ones.
    std::stable_sort(plan.dues.begin(), plan.dues.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!complete) plan.changes.reset();
    // A pass that read less than everything may have written factors worked out from neutral
    // inputs: no later pass keeps them (the empty basis makes the next one weigh every event).
    plan.basis = complete ? basis : "";
    plan.writeBasis = storedBasis != plan.basis;
  };
  if (!changed && streaming && streaming->chunk > 0) {
    const std::optional<std::int64_t> current = weighing::currentEventCount(store, changes);
    if (current && *current > static_cast<std::int64_t>(streaming->chunk)) {
      // A pass over every event of a large graph reads, decides and writes its events a chunk
      // at a time, by id, inside its transaction: it holds one chunk of them, not the graph.
      if (!changes) weighingStore.startCount(weighing::kChangesKey);
      inputs.readRecords();
      WeighingPlan rest;
      streaming->streamed = true;
      streaming->events = *current;
      weighing::streamWeighing(store, streaming->chunk, *current, streaming->written(),
                               [&](const weighing::ChunkWriter& write) {
                                 inputs.readEveryEvent();
                                 streaming->events = static_cast<std::int64_t>(inputs.everyID.size());
                                 decision.creditRecordsInChunks(streaming->chunk);
                                 rest = decision.decideInChunks(streaming->chunk, write);
                                 finish(rest, inputs.complete);
                                 return rest;
                               });
      return rest;
    }
  }
  if (!inputs.readEvents(changed ? weighing::EventScope::these(*changed) : weighing::EventScope::everyEvent())) {
    WeighingPlan nothing;
    nothing.now = now;
    nothing.writeBasis = false;
    nothing.every = false;
    return nothing;
  }
  // The count is made by the schema's migration; a file whose count is gone gets it again.
  if (!changes) weighingStore.startCount(weighing::kChangesKey);
  inputs.readReports();
  inputs.readStoredRows();
  inputs.readActors();
  inputs.readRecords();
  decision.creditRecords();
  WeighingPlan plan = decision.decide();
  bool complete = inputs.complete;
  // The events of every source whose record moved (noted, or by this pass's credits), and
  // those bearing on a question whose probability moved, that the pass did not weigh whole:
  // their reliability or consequence moved, nothing else did.
  if (changed) {
    std::vector<std::string> names = decision.creditedNames();
    names.insert(names.end(), moved->begin(), moved->end());
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::optional<std::vector<std::int64_t>> reported;
    // Weighing them by their stored factors needs to know which are stale.
    if (!names.empty() && byStoredFactors) reported = weighingStore.nodesReportedBy(names);
    if (!names.empty() && !reported) complete = false;
    std::vector<std::int64_t> byStored;
    for (const auto& [id, consequence] : movedConsequences) byStored.push_back(id);
    if (reported) {
      std::vector<std::int64_t> both;
      std::set_union(byStored.begin(), byStored.end(), reported->begin(), reported->end(), std::back_inserter(both));
      byStored = std::move(both);
    }
    if (!byStored.empty()) {
      std::vector<std::int64_t> others;
      std::set_difference(byStored.begin(), byStored.end(), changed->begin(), changed->end(),
                          std::back_inserter(others));
      if (!others.empty()) {
        PassInputs again(store, now, vectors);
        again.halfLives = inputs.halfLives;
        again.readEvents(weighing::EventScope::these(std::move(others)), weighing::Embedded::Unread);
        // Their corroboration is kept from their stored rows: no origin, so no body, is read.
        again.readReports(weighing::Origins::Unread);
        again.readStoredRows();
        PassDecision byRecords(again, changes);
        byRecords.useRecordsOf(decision);
        byRecords.reweighReliability(plan);
        complete = complete && again.complete;
      }
    }
  }
  finish(plan, complete);
  return plan;
}

}  // namespace

WeighingPlan prepareWeighing(Store& store, TimePoint now, WeighingScope scope, const WeighingVectors& vectors) {
  return preparePass(store, now, scope, vectors, nullptr);
}

std::int64_t reweigh(Store& store, const Clock& clock, const std::function<void(const std::string&)>& log,
                     WeighingScope scope, const WeighingVectors& vectors, std::size_t chunk) {
  if (scope == WeighingScope::Changed) {
    if (const std::optional<std::int64_t> events = weighing::steadyEvents(store, clock.now())) return *events;
  }
  std::int64_t events = 0;
  // Whether the pass held more than a chunk of events.
  bool large = true;
  {
    Streaming streaming{chunk, [&] { return clock.now(); }};
    try {
      const WeighingPlan plan = preparePass(store, clock.now(), scope, vectors, &streaming);
      events = plan.eventCount;
      large = streaming.streamed || plan.every || plan.visited.size() > chunk;
      if (!streaming.streamed) storeWeighing(store, plan, clock.now());
    } catch (const SQLiteError& error) {
      if (streaming.streamed) events = streaming.events;
      if (log) log(std::string("Event weights not stored: ") + error.what());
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

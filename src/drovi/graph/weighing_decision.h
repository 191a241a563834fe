#pragma once
// The deciding of a weighing pass (graph/event_weights.h): from what the pass read
// (weighing_inputs.h), every weighed event's factors and effective weight, whether its row is
// written (not when it differs from the stored one only by less than 0.1 % through age, for
// the pass's horizon), when it falls due, and what the crediting rule says of its first
// reporter; the sources' records the pass weighs by, with its own credits added. Internal to
// the weighing. Reads nothing of the database but through the inputs (the vectors a block at
// a time, the market's confirmation at first need); writes nothing.
//
// Thread safety: one pass's own, on one thread (the products of vectors run on threads of
// their own, joined before decide returns).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/evidence_store.h"
#include "drovi/graph/event_weights.h"
#include "drovi/graph/weighing_inputs.h"
#include "drovi/graph/weighing_writes.h"

namespace drovi::weighing {

class PassDecision {
 public:
  // `changes`: the count of changes to the pass's inputs before it read them (absent when
  // unknown), carried into the plan when every read succeeded.
  PassDecision(PassInputs& in, std::optional<std::int64_t> changes) : in_(in), changes_(changes) {}

  // Lets the pass keep the factors that depend on vectors (novelty, consequence and the
  // questions an event bears on) from the stored rows of the events not among `stale`
  // (sorted): their vectors and the open questions' are those the stored factors were worked
  // out from. `moved` ((event, consequence), by event) gives the consequence of the events
  // bearing on a question whose probability moved, worked out from their stored bearings:
  // it replaces their stored one.
  void keepVectorFactors(std::optional<std::vector<std::int64_t>> stale,
                         std::vector<std::pair<std::int64_t, double>> moved = {}) {
    stale_ = std::move(stale);
    moved_ = std::move(moved);
  }
  // The sources' records the pass weighs by: as stored, with the credits this pass gives
  // (decided from what was read) already added, in the order of ids as the transaction gives
  // them, so that its own credits leave nothing for the next pass. Call after the inputs are
  // read, before decide.
  void creditRecords();
  // The same for a pass that reads every event a chunk at a time (PassInputs::readEveryEvent
  // first): reads, a chunk at a time, only the events a credit may still be given to (those
  // some signal names, whose row is not credited).
  void creditRecordsInChunks(std::size_t chunk);
  // Weighs by the records and the moved consequences of another pass's decision (`of`), for
  // events read by this one.
  void useRecordsOf(const PassDecision& of) {
    records_ = of.records_;
    moved_ = of.moved_;
    useRecords();
  }
  // The names whose record this pass's credits move, sorted.
  const std::vector<std::string>& creditedNames() const { return credited_; }

  // Every event read: its weighing, when it is written or credited, and when it falls due.
  WeighingPlan decide();
  // Every current event of a pass that reads them a chunk at a time (after
  // creditRecordsInChunks): reads `chunk` events at a time in the order of ids, decides them
  // and hands what the transaction writes for them to `write`, so that the pass holds one
  // chunk of events; the plan returned is the rest (no events, no due times, no bearings).
  WeighingPlan decideInChunks(std::size_t chunk, const ChunkWriter& write);
  // Adds to `plan` the events read, weighed again by their stored factors with only their
  // reliability and freshness worked out anew, and their consequence where a moved probability
  // gave one: those of sources whose record moved and those bearing on a moved question, whose
  // other factors nothing moved. An event whose stored row cannot stand for its other factors
  // (no row, a factor missing, another kind, salience or cost, a credit still to give) goes
  // to plan.restale for the next pass to weigh whole.
  void reweighReliability(WeighingPlan& plan);

 private:
  // The expected reliability of each name read and each kind's prior, from records_.
  void useRecords();
  // Adds to records_ the credits the events read are given; settleCredits ends the adding.
  void addCredits();
  void settleCredits();
  // The ids of the chunk of `chunk` current events from position `from` of every one: from the
  // first of them (the smallest id, for the first chunk) up to before the next chunk's first
  // (the largest id, for the last), so that the chunks cover every id.
  std::pair<std::int64_t, std::int64_t> chunkRange(std::size_t from, std::size_t chunk) const;
  // What the crediting rule says about event i now: its decision, its first reporter (when
  // it has reports) and, while undecided and uncredited, when the rule can next decide.
  struct CreditRule {
    ReporterCredit credit = ReporterCredit::None;
    const Report* first = nullptr;
    std::optional<double> due;
  };
  CreditRule creditRuleOf(std::size_t i) const;
  // Event i's kind: the node's own, else inferred from its reports.
  Nature natureOf(std::size_t i) const;
  // The age of event i (from its latest report, else its creation) and its reliability (the
  // mean of its reports' expected reliabilities); returns the time its age counts from.
  double weighAgeAndReliability(std::size_t i, Significance& s) const;
  // One event's significance, its crediting rule, whether its row is written, and when it is
  // to be weighed again.
  EventWeighing weighEvent(std::size_t i, Nature nature, std::optional<double> nearest, double consequence,
                           double horizon, std::optional<double>& due);
  // Whether the weighed event's row is written, and when it is to be weighed again.
  void settle(EventWeighing& weighing, std::size_t i, double latest, double horizon, std::optional<double> creditDue,
              std::optional<double>& due) const;
  // How long this pass's outcome stays valid, in seconds.
  double steadyHorizon() const;

  PassInputs& in_;
  const std::optional<std::int64_t> changes_;
  // Present when the stored vector factors of the events not among them may be kept.
  std::optional<std::vector<std::int64_t>> stale_;
  std::vector<std::pair<std::int64_t, double>> moved_;  // (event, consequence), by event
  // The consequence `moved_` gives the event `id`, if any.
  std::optional<double> movedConsequence(std::int64_t id) const;
  std::map<std::string, EvidenceStore::SourceCounts> records_;
  std::vector<std::string> credited_;                  // sorted
  std::vector<std::optional<double>> expectedByName_;  // absent: the name has no record
  std::vector<double> priorByKind_;
};

}  // namespace drovi::weighing

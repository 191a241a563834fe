#pragma once
// The factors of a weighing pass that come from vectors: each new event's novelty (the
// similarity of its nearest earlier event among every current event) and each weighed
// event's consequence (its bearing on the open questions), with the questions each event is
// close enough to. Internal to the weighing (graph/event_weights.h): the deciding
// (weighing_decision.h) calls it with the pass's inputs (weighing_inputs.h).
//
// The neighbours come from the vector index where it answers; the database's vectors are
// read through the inputs, a block of events at a time (by id; the new events' own vectors
// first and held throughout). A read that fails clears the inputs' `complete` and ends the
// walk: the events not reached keep the neutral values (novelty from no neighbour,
// consequence 1.0).
//
// Thread safety: one pass's own; the products may run on threads of their own, all joined
// before it returns.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "drovi/graph/weighing_inputs.h"

namespace drovi::weighing {

struct VectorFactors {
  std::vector<std::optional<double>> nearest;  // per event, for novelty; absent: no earlier neighbour
  std::vector<double> consequence;             // per event
  // Each event worked out with each open question close enough to it.
  std::vector<QuestionBearing> bearing;
  // With `stale`: the events whose consequence and questions were worked out anew.
  std::vector<std::int64_t> renewed;
};

// Novelty at the first weighing, consequence of every weighed event that has a vector. With
// `stale` (sorted), the stored consequence of an event not among them, with a stored novelty,
// is kept and its vector not read; or, for an event in `moved` ((event, consequence), by
// event), replaced by the one given there.
VectorFactors weighByVectors(PassInputs& in, const std::optional<std::vector<std::int64_t>>& stale,
                             std::span<const std::pair<std::int64_t, double>> moved = {});

// The bearing of every current event on the questions `asked`: each event whose vector is close
// enough to one of theirs (similarity above 0.45, the same bits as weighByVectors gives), with the
// similarity, by question and event. Reads every current event's vector a block at a time (by
// id); absent when a read failed.
std::optional<std::vector<QuestionBearing>> bearingOn(PassInputs& in, const std::vector<QuestionInput>& asked);

// The consequence of an event from its stored bearings `rows` (every question it bears on,
// each with the similarity of the two vectors) and the open questions' weights now, the same
// bits as working it out from the vectors; absent when a row has no similarity or names a
// question that is not among `questions` (by id) with a vector.
std::optional<double> consequenceFromBearing(std::span<const WeighingStore::Bearing> rows,
                                             const std::vector<QuestionInput>& questions);

}  // namespace drovi::weighing

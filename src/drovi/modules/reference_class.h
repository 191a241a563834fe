#pragma once
// The reference class of a question: the resolved questions most like it (stored market
// cases and the owner's own resolved questions, by the closeness of their vectors), the
// dossier section that shows them with their base rate and the crowd's record on them, and
// the crowd's calibration near a price.
//
// None of these throws (beyond std::bad_alloc and a damaged database file): a database error
// gives no candidates, and then the section is empty. Each call reads the corpus, the own
// questions, the calibration and the settings afresh.
//
// Thread safety: may be called from any thread; it only reads.

#include <span>
#include <string>
#include <vector>

#include "drovi/records/question.h"
#include "drovi/records/reference_case.h"

namespace drovi {

class Engine;
class Store;

// One case and its closeness to the query vector.
struct CaseMatch {
  ReferenceCase item;
  double similarity = 0;
};

// The section lists at most this many cases, each at least this close.
inline constexpr std::size_t kReferenceCaseLimit = 8;
inline constexpr double kReferenceCaseFloor = 0.3;

// The cases whose vector has the query's length, other than the question itself (the market
// it was imported from, or itself as an own question), with a similarity (dot product) of at
// least `floor`, closest first (ties in reading order: market cases before own questions), at
// most two of one family (group), the first `limit` of them.
std::vector<CaseMatch> nearestCases(Store& store, std::span<const float> query, const Question& excluding,
                                    std::size_t limit, double floor);

// "Midway, the crowd priced these at M% on average; ..." over the cases with a crowd path,
// or "" when fewer than three have one.
std::string crowdRecord(std::span<const ReferenceCase> cases);

// "Across N resolved questions the crowd priced at A–B% midway, P% resolved YES." for the
// tenth that holds `price`, or "" when that tenth holds fewer than 20 cases.
std::string crowdCalibrationLine(Store& store, double price);

// The block headed REFERENCE CLASS for `question`, or "" when no case is close enough; each
// case listed appends ("case", its id), or ("resolved", the question's id) for an own
// question, to `used`.
std::string referenceSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                             std::vector<TraceItem>& used);

}  // namespace drovi

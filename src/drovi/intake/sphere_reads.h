#pragma once
// Reads of the knowledge graph cut by sphere that need the engine: the open questions that
// lie closest to what is happening in a sphere now (the search scan asks for them), and the
// expert modules that speak to a sphere (for a host application's sphere screens; no command
// asks for them). The plain database views are the stores' reads: tensions, activation and
// the day series SphereStore's, the heaviest events GraphStore's, the findings SignalStore's.
//
// Thread safety: callable from any thread; reads the database and copies event vectors out
// of the vector index one at a time under its lock, computing with no lock held.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/records/question.h"

namespace drovi {

class Engine;

struct NearQuestion {
  Question question;
  double closeness = 0;
};

// The open questions nearest the sphere's current events, nearest first, at most `limit`
// (none for a limit below 1). Closeness is the mean of a question vector's three largest dot
// products with the vectors of the sphere's 30 heaviest current events (of all of them when
// fewer; event vectors of another length are ignored). Events missing from the vector
// index and questions without a comparable vector are left out; equal closeness keeps the
// order of QuestionStore::questions (most recently updated first). Never throws.
std::vector<NearQuestion> questionsNearSphere(Engine& engine, std::string_view sphere, std::int64_t limit);

// The ids of the expert modules that apply to the sphere (exact, case-sensitive id): markets
// smart-money, technical-analysis; monetary smart-money, distress; business distress,
// property, luxury; technology ai; society distress, property; energy technical-analysis;
// none for any other id. Pure.
std::vector<std::string> modulesForSphere(std::string_view sphere);

}  // namespace drovi

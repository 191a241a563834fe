#pragma once
// Reads of the knowledge graph cut by sphere that need the engine: the open questions that
// lie closest to what is happening in a sphere now (the search scan asks for them). The plain
// database views (tensions, activation, heaviest events, the day series, findings) are Store
// reads (store.h).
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

}  // namespace drovi

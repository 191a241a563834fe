#pragma once
// The fifteen built-in yes/no questions a new database starts with, on shared uncertainties
// (summits, strikes, prices, inflation, jobs, climate, wars, alliances, leaders, elections).
// The start-up adds them once (settings key "questions.starter"); the starter-questions
// command adds again, with force, any that were deleted.
//
// Thread safety: `all` is built once, safely; `addStarterQuestions` writes through the store.

#include <cstdint>
#include <string>
#include <vector>

namespace drovi {

class Engine;

struct StarterQuestion {
  // Short lower-case hyphenated key, stored as the question's external id.
  std::string slug;
  std::string text;
  // When it resolves YES.
  std::string criteria;
  // yyyy-MM-dd.
  std::string deadline;
  // Sphere ids of the topics it belongs to.
  std::vector<std::string> spheres;
  // What the question puts to the test (not stored).
  std::string tests;
};

namespace StarterQuestions {
// The fifteen, in their fixed order.
const std::vector<StarterQuestion>& all();
}  // namespace StarterQuestions

// Adds the starter questions as open questions of origin "starter" (external id the slug,
// category the spheres joined by " · ", deadline midnight UTC of its day) and returns how
// many were newly inserted; one already stored under its slug is left as it is. Without
// `force`, does nothing once "questions.starter" holds "1". Sets that marker either way (but
// see below) and
// logs "Starter questions: N added across shared uncertainties" when N > 0. A question the
// database refuses is logged ("Starter questions: "TEXT" could not be stored (ERROR)") and the
// others go on; the marker is then left unset, and when none could be stored the first
// SQLiteError is thrown.
std::int64_t addStarterQuestions(Engine& engine, bool force);

}  // namespace drovi

/*
 * Ranks open questions by how close their vectors lie to those of a sphere's current events, and
 * maps a sphere id to a fixed list of module names. The ranking scores question vectors from the
 * store against event vectors from the engine's index, sorts and cuts the list, and only then
 * loads full records for the ids that remain. The module lookup uses neither store nor engine.
 */
#include "drovi/intake/sphere_reads.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "drovi/database/graph_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/vector_index.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

constexpr std::int64_t kEventsRead = 30;
constexpr std::int64_t kQuestionsRead = 1000;
constexpr std::size_t kBestProducts = 3;

}  // namespace

std::vector<NearQuestion> questionsNearSphere(Engine& engine, std::string_view sphere, std::int64_t limit) {
  // The later cast of the limit to size_t relies on this guard: a negative limit would turn into a
  // huge one and cut nothing.
  if (limit < 1) return {};
  Store& store = engine.store();
  // Only the ids and vectors of the open questions are read for the scoring, in the order of
  // QuestionStore::questions; the full records are read for the few that are returned.
  const QuestionStore::QuestionVectors questions =
      QuestionStore(store.db(), engine.clock()).openQuestionVectors(kQuestionsRead);
  std::vector<std::vector<float>> events;
  for (const SphereEvent& event : GraphStore(store.db()).sphereEvents(sphere, kEventsRead)) {
    if (std::optional<std::vector<float>> vector = engine.index().vector(event.id))
      events.push_back(std::move(*vector));
  }
  if (events.empty()) return {};

  struct Scored {
    std::int64_t id;
    double closeness;
  };
  std::vector<Scored> scored;
  scored.reserve(questions.size());
  std::vector<double> products;
  products.reserve(events.size());
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const std::span<const float> q = questions.vector(i);
    products.clear();
    for (const std::vector<float>& event : events) {
      if (event.size() == q.size()) products.push_back(static_cast<double>(Vector::dot(q, event)));
    }
    if (products.empty()) continue;
    // Products 0.9, 0.2, 0.7 and 0.4 give (0.9 + 0.7 + 0.4) / 3, about 0.67. With two products the
    // mean is over two, and the check above keeps the divisor from being zero.
    const std::size_t best = std::min(kBestProducts, products.size());
    std::partial_sort(products.begin(), products.begin() + static_cast<std::ptrdiff_t>(best), products.end(),
                      std::greater<>());
    double sum = 0;
    for (std::size_t j = 0; j < best; ++j) sum += products[j];
    scored.push_back({questions.ids[i], sum / static_cast<double>(best)});
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.closeness > b.closeness; });
  if (scored.size() > static_cast<std::size_t>(limit)) scored.resize(static_cast<std::size_t>(limit));

  std::vector<std::int64_t> ids;
  ids.reserve(scored.size());
  for (const Scored& s : scored) ids.push_back(s.id);
  std::vector<Question> records = QuestionStore(store.db(), engine.clock()).questions(ids);
  std::vector<NearQuestion> near;
  near.reserve(scored.size());
  // A question deleted since its vector was read has no record: it is left out.
  std::size_t next = 0;
  // One walk over both lists, which relies on the records coming in the order of the ids. With
  // scored ids 7, 4, 9 and 4 deleted, 4 meets record 9, next stays put, and 9 then matches.
  for (const Scored& s : scored) {
    if (next < records.size() && records[next].id == s.id) near.push_back({std::move(records[next++]), s.closeness});
  }
  return near;
}

std::vector<std::string> modulesForSphere(std::string_view sphere) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string>>> kModules = {
      {"markets", {"smart-money", "technical-analysis"}},
      {"monetary", {"smart-money", "distress"}},
      {"business", {"distress", "property", "luxury"}},
      {"technology", {"ai"}},
      {"society", {"distress", "property"}},
      {"energy", {"technical-analysis"}},
  };
  for (const auto& [id, modules] : kModules) {
    if (id == sphere) return modules;
  }
  return {};
}

}  // namespace drovi

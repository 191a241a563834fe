#include "drovi/intake/sphere_reads.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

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
  if (limit < 1) return {};
  Store& store = engine.store();
  const std::unordered_map<std::int64_t, std::vector<float>> vectors = store.questionEmbeddings(true);
  std::vector<std::vector<float>> events;
  for (const SphereEvent& event : store.sphereEvents(sphere, kEventsRead)) {
    if (std::optional<std::vector<float>> vector = engine.index().vector(event.id)) events.push_back(std::move(*vector));
  }
  if (events.empty()) return {};

  std::vector<NearQuestion> near;
  for (Question& question : store.questions(QuestionStatus::Open, "", kQuestionsRead)) {
    const auto found = vectors.find(question.id);
    if (found == vectors.end()) continue;
    const std::vector<float>& q = found->second;
    std::vector<double> products;
    for (const std::vector<float>& event : events) {
      if (event.size() == q.size()) products.push_back(static_cast<double>(Vector::dot(q, event)));
    }
    if (products.empty()) continue;
    const std::size_t best = std::min(kBestProducts, products.size());
    std::partial_sort(products.begin(), products.begin() + static_cast<std::ptrdiff_t>(best), products.end(),
                      std::greater<>());
    double sum = 0;
    for (std::size_t i = 0; i < best; ++i) sum += products[i];
    near.push_back({std::move(question), sum / static_cast<double>(best)});
  }
  std::stable_sort(near.begin(), near.end(),
                   [](const NearQuestion& a, const NearQuestion& b) { return a.closeness > b.closeness; });
  if (near.size() > static_cast<std::size_t>(limit)) near.resize(static_cast<std::size_t>(limit));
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

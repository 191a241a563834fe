#include "drovi/panel/question_intake.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/task_group.h"

namespace drovi {

namespace {

// How many questions each importer gives at most.
constexpr int kPolymarketPerTag = 6;
constexpr int kManifoldPerTerm = 4;
constexpr int kKalshiLimit = 25;

// Stores `question`; whether it was newly created. A store error skips it (false).
bool storeSkippingErrors(Store& store, const NewQuestion& question) {
  try {
    return store.upsertQuestion(question).created;
  } catch (const SQLiteError&) {
    return false;
  }
}

}  // namespace

std::int64_t addQuestion(Engine& engine, const NewQuestion& question) {
  const Store::QuestionUpsert stored = engine.store().upsertQuestion(question);
  engine.embedQuestions();
  return stored.id;
}

std::int64_t importMarketQuestions(Engine& engine, PredictionMarkets::Options markets) {
  if (markets.clock == nullptr) markets.clock = &engine.clock();
  using Questions = std::vector<NewQuestion>;
  std::vector<Questions> lists;
  {
    // The three importers at once; the writes wait until all three are back.
    TaskGroup<Questions> group(3);
    group.add([&markets] { return PredictionMarkets::polymarket(kPolymarketPerTag, markets); });
    group.add([&markets] { return PredictionMarkets::manifold(kManifoldPerTerm, markets); });
    group.add([&markets] { return PredictionMarkets::kalshi(kKalshiLimit, markets); });
    lists = group.results();
  }
  std::int64_t read = 0;
  std::int64_t created = 0;
  for (const Questions& list : lists) {
    for (const NewQuestion& question : list) {
      ++read;
      if (storeSkippingErrors(engine.store(), question)) ++created;
    }
  }
  engine.embedQuestions();
  engine.log("Prediction markets: " + std::to_string(read) + " open markets read, " + std::to_string(created) +
             " new questions");
  return created;
}

}  // namespace drovi

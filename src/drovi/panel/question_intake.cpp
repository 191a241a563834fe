#include "drovi/panel/question_intake.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/json/json_value.h"
#include "drovi/net/host_reach.h"
#include "drovi/net/service_error.h"
#include "drovi/panel/prompts.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/task_group.h"
#include "drovi/platform/text.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// How many questions each importer gives at most.
constexpr int kPolymarketPerTag = 6;
constexpr int kManifoldPerTerm = 4;
constexpr int kKalshiLimit = 25;
// What a proposal shows the model: the most salient current events, the open questions held.
constexpr std::int64_t kProposalEvents = 25;
constexpr std::int64_t kProposalExisting = 1000;
// A proposed question's text must be longer than this many characters.
constexpr std::size_t kShortestProposal = 12;

// Stores one question after another: a question the database refuses is logged and passed
// over, and the others go on; finish() throws the first refusal when nothing was stored.
class QuestionWrites {
 public:
  explicit QuestionWrites(Engine& engine) : engine_(engine), questions_(engine.store().db(), engine.clock()) {}

  // Whether the question was newly created (false also when it could not be stored).
  bool store(const NewQuestion& question) {
    try {
      const bool created = questions_.upsertQuestion(question).created;
      stored_ = true;
      return created;
    } catch (const SQLiteError& error) {
      engine_.log("Could not store the question \"" + text::prefixCharacters(question.text, 60) + "\" (" +
                  error.what() + ")");
      if (!refused_) refused_ = error;
      return false;
    }
  }
  void finish() const {
    if (!stored_ && refused_) throw *refused_;
  }

 private:
  Engine& engine_;
  QuestionStore questions_;
  bool stored_ = false;
  std::optional<SQLiteError> refused_;
};

// Whether `text` is stored as it was sent: with ill-formed UTF-8 repaired as the store
// repairs it (which may make it longer), at most `maxBytes` bytes (the store would cut it),
// without a control character (line feeds and tabs allowed where `lines`: the store keeps
// both) and without a character that breaks or turns a line.
bool storedAsSent(std::string_view text, std::size_t maxBytes, bool lines) {
  std::string stored = text::isValidUTF8(text) ? std::string(text) : text::repairUTF8(text);
  if (stored.size() > maxBytes) return false;
  if (lines)
    std::replace_if(
        stored.begin(), stored.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return !outside_text::holdsControl(stored) && !outside_text::holdsLayoutControl(stored);
}

// The text an asked question is embedded by: its text and criteria as the store keeps them.
std::string askedEmbeddingText(const NewQuestion& question) {
  const auto asStored = [](const std::string& text) { return text::isValidUTF8(text) ? text : text::repairUTF8(text); };
  return questionEmbeddingText(asStored(question.text), asStored(question.criteria));
}

}  // namespace

void checkAskedText(std::string_view text) {
  if (storedAsSent(text, kAskedTextBytes, false)) return;
  throw QuestionTextError("A question's text takes any text of at most " + std::to_string(kAskedTextBytes) +
                          " bytes without control characters");
}

void checkAskedCriteria(std::string_view criteria) {
  if (storedAsSent(criteria, kAskedCriteriaBytes, true)) return;
  throw QuestionTextError("A question's criteria take any text of at most " + std::to_string(kAskedCriteriaBytes) +
                          " bytes without control characters other than line feeds and tabs");
}

void checkAskedCategory(std::string_view category) {
  if (storedAsSent(category, kAskedCategoryBytes, false)) return;
  throw QuestionTextError("A question's category takes any text of at most " + std::to_string(kAskedCategoryBytes) +
                          " bytes without control characters");
}

std::int64_t addQuestion(Engine& engine, const NewQuestion& question) { return askQuestion(engine, question).id; }

AskedQuestion askQuestion(Engine& engine, const NewQuestion& question) {
  checkAskedText(question.text);
  checkAskedCriteria(question.criteria);
  checkAskedCategory(question.category);
  // The question's vector first, outside any transaction: vectors whose length no longer
  // matches the stored ones' refuse the question before anything is stored
  // (EmbeddingLengthError), and a server that does not answer leaves it without one, made at
  // a later start. A vector whose backend another process switched away from meanwhile is
  // not stored: the embedding of questions below makes it with the stored backend.
  Embedder::Embedded embedded;
  try {
    embedded = engine.embed(askedEmbeddingText(question));
  } catch (const EmbeddingLengthError&) {
    throw;
  } catch (const EmbeddingSpaceError&) {
    // Told once by the engine, not once a question.
  } catch (const ServiceError& error) {
    engine.log(std::string("The question is stored without a vector for now (") + error.what() +
               "); a later start makes it");
  }
  Store& store = engine.store();
  const QuestionStore::QuestionUpsert stored = store.db().transaction([&] {
    QuestionStore questions(store.db(), engine.clock());
    const QuestionStore::QuestionUpsert upsert = questions.upsertQuestion(question);
    if (upsert.created && !embedded.vectors.empty() && !embedded.vectors.front().empty()) {
      questions.setQuestionEmbedding(upsert.id, embedded.vectors.front(), embedded.backend);
    }
    return upsert;
  });
  engine.embedQuestions();
  AskedQuestion asked{stored.id, true};
  try {
    asked.vectorPending = !QuestionStore(store.db(), engine.clock()).hasEmbedding(stored.id);
  } catch (const SQLiteError&) {
    // The question is stored; a vector that cannot be read counts as pending.
  }
  return asked;
}

std::int64_t importMarketQuestions(Engine& engine, PredictionMarkets::Options markets) {
  if (markets.clock == nullptr) markets.clock = &engine.clock();
  // One pass over the three services: one that cannot be reached is asked once, and said so.
  if (!markets.http.hosts) markets.http.hosts = std::make_shared<HostReach>();
  if (!markets.http.announce) markets.http.announce = [&engine](const std::string& line) { engine.log(line); };
  using PredictionMarkets::Imported;
  std::vector<Imported> lists;
  {
    // The three importers at once; the writes wait until all three are back.
    TaskGroup<Imported> group(3);
    group.add([&markets] { return PredictionMarkets::polymarket(kPolymarketPerTag, markets); });
    group.add([&markets] { return PredictionMarkets::manifold(kManifoldPerTerm, markets); });
    group.add([&markets] { return PredictionMarkets::kalshi(kKalshiLimit, markets); });
    lists = group.results();
  }
  // A market that cannot be read says so: its silence would look like a market with nothing open.
  constexpr std::array<std::string_view, 3> names = {"Polymarket", "Manifold", "Kalshi"};
  bool anyRead = false;
  for (size_t i = 0; i < lists.size() && i < names.size(); ++i) {
    const Imported& imported = lists[i];
    anyRead = anyRead || !imported.failed();
    if (const auto line = PredictionMarkets::problemLine(names[i], imported)) engine.log(*line);
  }
  if (!anyRead) throw std::runtime_error("no prediction market could be read");

  std::int64_t read = 0;
  std::int64_t created = 0;
  QuestionWrites writes(engine);
  for (const Imported& list : lists) {
    for (const NewQuestion& question : list.questions) {
      ++read;
      if (writes.store(question)) ++created;
    }
  }
  writes.finish();
  engine.embedQuestions();
  engine.log("Prediction markets: " + std::to_string(read) + " open markets read, " + std::to_string(created) +
             " new questions");
  return created;
}

std::int64_t proposeQuestions(Engine& engine, std::int64_t count) {
  if (count < 1) return 0;  // nothing to write, so nothing to pay a model for
  const std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::reasoning);
  if (!provider) throw LLMError::notConfigured("No model is available. Start Ollama or add an API key in Settings.");
  Store& store = engine.store();
  const std::vector<Node> events =
      GraphStore(store.db())
          .nodes(NodeKind::Event, "current", "", kProposalEvents, GraphStore::Order::SalienceThenRecent);
  if (events.empty()) {
    throw LLMError::notConfigured("There are no current events in the graph yet. Fetch and read signals first.");
  }
  std::vector<std::string> existing;
  for (const Question& question :
       QuestionStore(store.db(), engine.clock()).questions(QuestionStatus::Open, "", kProposalExisting)) {
    existing.push_back(question.text);
  }
  engine.log("Asking " + provider->name + " (" + provider->model + ") to write " + std::to_string(count) +
             " questions");
  const LLMResponse response =
      engine.call(*provider, provider->model, Prompts::proposeQuestions(events, existing, count, engine.clock()));

  std::int64_t created = 0;
  QuestionWrites writes(engine);
  const JSONValue answer = response.json.value_or(JSONValue());
  for (const JSONValue& item : answer["questions"].arrayValue()) {
    const std::optional<std::string> text = item["text"].stringValue();
    if (!text || text::characterCount(*text) <= kShortestProposal) continue;
    NewQuestion question;
    question.text = *text;
    question.criteria = item["criteria"].stringValue().value_or("");
    if (auto deadline = item["deadline"].stringValue()) question.deadline = TimeUtil::parseDate(*deadline);
    question.category = item["category"].stringValue().value_or("");
    question.origin = "generated";
    if (writes.store(question)) ++created;
  }
  writes.finish();
  engine.embedQuestions();
  return created;
}

}  // namespace drovi

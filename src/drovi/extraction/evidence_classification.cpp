// Evidence classification of current events.

#include "drovi/extraction/evidence_classification.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "drovi/database/classification_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/event_weights.h"
#include "drovi/json/schema.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/significance.h"

namespace drovi {
namespace {

constexpr std::size_t kBatchSize = 30;
constexpr std::size_t kSummaryCharacters = 220;

// The label of each kind comes from toText, the same source as the schema's allowed values and the
// check in natureOf, so prompt, schema and check agree. A kind added to kAllNatures also needs a
// definition here, or the model is offered a label nobody explained to it.
std::string classificationSystem() {
  std::string text =
      "For each event, say what kind of evidence it is, for a forecasting application that weighs costly signals "
      "above cheap talk.";
  const std::pair<Nature, const char*> definitions[] = {
      {Nature::Action,
       "something done at a cost (forces moved, money moved, a law passed, a filing made, a seizure, a resignation)."},
      {Nature::Decision, "a formal commitment not yet carried out."},
      {Nature::Data, "a measurement such as a price or statistic."},
      {Nature::Statement, "something a named party said, warned or claimed."},
      {Nature::Forecast, "someone's expectation of the future."},
      {Nature::Rumour, "unattributed or unverified talk."},
      {Nature::Structural, "a slow fact about a society."},
  };
  for (const auto& [nature, definition] : definitions) {
    text += " \"";
    text += toText(nature);
    text += "\": ";
    text += definition;
  }
  text += " Judge by what actually happened, not by how it was reported. Give one entry per event.";
  return text;
}

// The match is exact: another letter case or a stray space gives no nature, and applyAnswer then
// skips the entry.
std::optional<Nature> natureOf(std::string_view raw) {
  for (Nature nature : kAllNatures) {
    if (toText(nature) == raw) return nature;
  }
  return std::nullopt;
}

// Writes the answer's kinds for one batch in one transaction; returns how many it wrote.
// Throws SQLiteError when the transaction fails (it is rolled back then).
std::int64_t applyAnswer(Store& store, const std::vector<ClassifiedEvent>& batch, const LLMResponse& response) {
  // An answer without a usable object or array writes nothing and returns 0. It does not count as
  // a failed batch, since nothing is thrown.
  if (!response.json || !response.json->objectValue()) return 0;
  const JSONValue& events = (*response.json)["events"];
  if (events.kind() != JSONValue::Kind::Array) return 0;
  std::vector<std::pair<std::int64_t, std::string>> natures;
  for (const JSONValue& element : events.arrayValue()) {
    if (!element.objectValue()) continue;
    const std::optional<std::int64_t> index = element["index"].intValue();
    // The prompt numbers events from 1, so index 3 means batch[2]. A number outside the batch is
    // skipped here, before it can be used as a subscript.
    if (!index || *index < 1 || *index > static_cast<std::int64_t>(batch.size())) continue;
    std::optional<std::string> nature = element["nature"].stringValue();
    // Checked again although the schema lists the allowed values, so an answer that strays from
    // the schema can't put an unknown kind into the store.
    if (!nature || !natureOf(*nature)) continue;
    natures.emplace_back(batch[static_cast<std::size_t>(*index - 1)].id, std::move(*nature));
  }
  return NodeStore(store.db()).setNatures(natures);
}

}  // namespace

LLMRequest classificationRequest(const std::vector<ClassifiedEvent>& batch) {
  std::string prompt = "EVENTS\n";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // The model sees only the position in the batch, not the event's id; applyAnswer maps it back.
    // The same batch in the same order must therefore be used for the request and its answer.
    prompt += "[" + std::to_string(i + 1) + "] " + batch[i].title + ": " +
              text::prefixCharacters(batch[i].summary, kSummaryCharacters) + "\n";
  }
  std::vector<std::string> natures;
  natures.reserve(kAllNatures.size());
  for (Nature nature : kAllNatures) natures.emplace_back(toText(nature));

  LLMRequest request;
  request.system = classificationSystem();
  request.prompt = std::move(prompt);
  request.schemaName = "natures";
  request.schema = Schema::object(
      {{"events",
        Schema::array(Schema::object({{"index", Schema::integer("")}, {"nature", Schema::string("", natures)}}), "")}});
  request.search = SearchMode::None;
  request.effort = Effort::Low;
  request.maxTokens = 4000;
  request.purpose = "classify";
  return request;
}

// Works through up to `limit` unclassified events in batches, each with its own model call and its
// own transaction, so a failure in one leaves what the others wrote. Returns the number of natures
// written, and throws when no model is configured or when every batch failed.
std::int64_t classifyNatures(Engine& engine, std::int64_t limit) {
  const std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::reading);
  if (!provider) throw LLMError::notConfigured("No model is available. Start Ollama or add an API key in Settings.");
  const std::string& model = provider->bulkModel();

  std::vector<ClassifiedEvent> events;
  for (ClassificationStore::Event& event : ClassificationStore(engine.store().db()).unclassifiedEvents(limit)) {
    events.push_back({event.id, std::move(event.title), std::move(event.summary)});
  }

  std::int64_t count = 0;
  std::size_t batches = 0;
  std::size_t failures = 0;
  std::exception_ptr firstFailure;
  // A batch whose call or write fails is logged and left for a later run.
  const auto failed = [&](const std::exception& error) {
    engine.log(std::string("Batch failed: ") + error.what());
    ++failures;
    // current_exception finds the error because this runs inside the catch handlers below; called
    // from elsewhere it would store an empty pointer. Only the first failure is kept.
    if (!firstFailure) firstFailure = std::current_exception();
  };
  for (std::size_t start = 0; start < events.size(); start += kBatchSize) {
    ++batches;
    // The last batch may be shorter: 65 events make batches of 30, 30 and 5.
    const std::vector<ClassifiedEvent> batch(
        events.begin() + static_cast<std::ptrdiff_t>(start),
        events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), start + kBatchSize)));
    // Catching inside the loop lets the next batch go ahead. Exceptions of other types are not
    // held back and end the run.
    try {
      const LLMResponse response = engine.call(*provider, model, classificationRequest(batch));
      count += applyAnswer(engine.store(), batch, response);
    } catch (const ServiceError& error) {
      failed(error);
    } catch (const SQLiteError& error) {
      failed(error);
    }
  }
  // With no events both counts are 0 and equal, so the first test is what prevents rethrowing an
  // empty pointer. If even one batch went through, the failures stay in the log only.
  if (batches > 0 && failures == batches) std::rethrow_exception(firstFailure);
  // Nothing was written, so there is no new kind of evidence to weigh.
  if (count == 0) return 0;
  engine.log("Classified the kind of evidence for " + std::to_string(count) + " events");
  // Runs once after the last batch, so a single pass takes in the kinds from all of them.
  engine.reweigh();
  return count;
}

}  // namespace drovi

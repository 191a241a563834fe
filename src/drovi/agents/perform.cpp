/*
 * Does the work of an action with a model that Drovi calls itself, and returns the answer as JSON.
 * perform chooses a function by kind: research and verify build a prompt from the payload's string
 * members and ask for an answer in a fixed schema, note passes its text straight through, harvest
 * runs a scan, and status reads the database without calling a model. The action's row is not
 * touched here. Errors are thrown for performByModel to record, and the returned value goes to
 * finish, which reads its "error" and "signals" members.
 */
#include "drovi/agents/perform.h"

#include <exception>
#include <string>

#include "drovi/database/question_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/stats_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/schema.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/dossier.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_config.h"
#include "drovi/records/spheres.h"
#include "drovi/records/time_util.h"
#include "drovi/scans/scans.h"

namespace drovi {
namespace {

constexpr double kSearchWindow = 30 * kSecondsPerDay;  // research searches the last 30 days
constexpr std::int64_t kScanCount = 10;
constexpr size_t kDossierCharacters = 6000;

// One of these two sentences goes into the system prompt, picked by the same canSearch that sets
// the request's search mode, so that the model is not told to use tools it was not given.
constexpr const char* kCanSearch = "Use your search tools; do not rely on memory for anything recent.";
constexpr const char* kCannotSearch =
    "You have no search tools, so say plainly where your knowledge may be out of date.";
constexpr const char* kNoteSystem =
    "You are a careful, concise analyst working with a forecasting application called Drovi.";

// The payload's member `key` when the payload is an object and the member a string.
std::optional<std::string> stringField(const JSONValue& payload, std::string_view key) {
  // An empty string counts as present. Callers for whom empty means "not given" test that
  // themselves, as verify does for "url" and harvest for "focus".
  if (payload.objectValue() == nullptr) return std::nullopt;
  const JSONValue& value = payload[key];
  if (value.kind() != JSONValue::Kind::String) return std::nullopt;
  return value.stringValue();
}

// The model's JSON answer when it is an object, else an empty object.
JSONValue answerObject(const LLMResponse& response) {
  // A missing answer, or one that is an array or plain text, becomes an empty object, so research
  // and verify can still set their members on it. The stored answer then holds only those members.
  if (response.json && response.json->objectValue() != nullptr) return *response.json;
  return JSONValue(JSONValue::Object{});
}

std::string researchSystem(const std::string& searchSentence) {
  return "You research forecasting questions for an application called Drovi, whose forecasts are later scored "
         "against outcomes. " +
         searchSentence +
         " Report only what your sources support, give their addresses, and keep documented fact apart from claims "
         "and beliefs. Give base rates with the reference class each belongs to. Do not give a probability; that is "
         "the panel's job.";
}

// The three verdicts named here are the values verifySchema allows; change both together.
std::string verifySystem(const std::string& searchSentence) {
  return "You check claims for an application called Drovi. " + searchSentence +
         " Answer \"supported\" only when reliable sources bear the claim out, \"disputed\" when they contradict it, "
         "and \"unclear\" otherwise. A claim that many people repeat is not thereby supported.";
}

// The deep dive's block of what the engine already holds on the question: the first 6,000
// characters of its dossier, or "" when there is no question or the dossier fails.
std::string heldMaterial(Engine& engine, std::optional<std::int64_t> questionID) {
  if (!questionID) return "";
  // This read lies outside the try, so an error from it ends the whole deep dive, whereas a
  // ServiceError from the dossier only leaves the block out.
  const std::optional<Question> question = QuestionStore(engine.store().db(), engine.clock()).question(*questionID);
  if (!question) return "";
  try {
    return text::prefixCharacters(assembleDossier(engine, *question).text, kDossierCharacters);
  } catch (const ServiceError&) {
    return "";  // the deep dive goes without it
  }
}

JSONValue research(Engine& engine, ActionKind kind, const ProviderConfig& provider, const JSONValue& payload,
                   std::optional<std::int64_t> questionID, const std::string& today, bool canSearch) {
  // "node" stands in when the payload has no "question". With neither, the work fails before any
  // model call is made.
  std::optional<std::string> question = stringField(payload, "question");
  if (!question) question = stringField(payload, "node");
  if (!question) throw LLMError::failed("research needs a question");

  std::string prompt = "Today is " + today + ".\n\nQUESTION\n" + *question + "\n";
  if (const auto horizon = stringField(payload, "horizon")) prompt += "\nHORIZON\n" + *horizon + "\n";
  if (const auto context = stringField(payload, "context")) prompt += "\nCONTEXT\n" + *context + "\n";
  // Only a deep dive gets the reason, the held material and the closing instruction; plain
  // research stops at the context.
  if (kind == ActionKind::DeepDive) {
    if (const auto reason = stringField(payload, "reason")) prompt += "\nWHY NOW\n" + *reason + "\n";
    if (const std::string held = heldMaterial(engine, questionID); !held.empty()) {
      prompt += "\nWHAT DROVI ALREADY HOLDS\n" + held + "\n";
    }
    prompt += "\nExplain what is driving this, what Drovi's material misses, and what to watch next.";
  }

  LLMRequest request;
  request.system = researchSystem(canSearch ? kCanSearch : kCannotSearch);
  request.prompt = std::move(prompt);
  request.schemaName = "research";
  request.schema = researchSchema();
  request.search = canSearch ? SearchMode::WebAndX : SearchMode::None;
  // Counted back from the engine's clock: work done on 31 March searches from 1 March. The value
  // is set even when search is None.
  request.searchFrom = engine.clock().now() - kSearchWindow;
  request.effort = Effort::Medium;
  request.maxTokens = 16000;
  request.purpose = std::string(toText(kind));
  JSONValue answer = answerObject(engine.call(provider, provider.model, request));
  // The schema does not ask for these two members. Setting them here, after the call, makes the
  // stored answer name its question and kind without relying on the model to repeat them.
  answer.set("question", *question);
  answer.set("action", std::string(toText(kind)));
  return answer;
}

// Works like research, but on a "claim" and with a plain web search. It sets no searchFrom, so the
// 30-day window is not applied to the claim's sources.
JSONValue verify(Engine& engine, const ProviderConfig& provider, const JSONValue& payload, const std::string& today,
                 bool canSearch) {
  const std::optional<std::string> claim = stringField(payload, "claim");
  if (!claim) throw LLMError::failed("verify needs a claim");
  std::string prompt = "Today is " + today + ".\n\nCLAIM\n" + *claim + "\n";
  if (const auto url = stringField(payload, "url"); url && !url->empty()) {
    prompt += "\nWHERE IT WAS MADE\n" + *url + "\n";
  }
  LLMRequest request;
  request.system = verifySystem(canSearch ? kCanSearch : kCannotSearch);
  request.prompt = std::move(prompt);
  request.schemaName = "verify";
  request.schema = verifySchema();
  request.search = canSearch ? SearchMode::Web : SearchMode::None;
  request.effort = Effort::Medium;
  request.maxTokens = 8000;
  request.purpose = "verify";
  JSONValue answer = answerObject(engine.call(provider, provider.model, request));
  // Added after the call so that the verdict is stored beside the exact claim it judges.
  answer.set("claim", *claim);
  return answer;
}

// No schema is set, so the reply is taken from response.text rather than response.json. A payload
// without "text" sends an empty prompt.
JSONValue note(Engine& engine, const ProviderConfig& provider, const JSONValue& payload) {
  LLMRequest request;
  request.system = kNoteSystem;
  request.prompt = stringField(payload, "text").value_or("");
  request.schemaName = "answer";
  request.effort = Effort::Medium;
  request.maxTokens = 8000;
  request.purpose = "note";
  const LLMResponse response = engine.call(provider, provider.model, request);
  return JSONValue::object({{"text", response.text}});
}

JSONValue harvest(Engine& engine, const ProviderConfig& provider, const JSONValue& payload) {
  const std::string sphereText = stringField(payload, "sphere").value_or("");
  // Starts as the caller's own text, so a sphere that matches no known id is still used as a free
  // focus. A known id is replaced by that sphere's title and focus. With an unlisted "rivers" and
  // the extra focus "floods", the scan gets "rivers. In particular: floods".
  std::string focus = sphereText;
  for (const Sphere& sphere : Spheres::all()) {
    if (sphere.id == sphereText) focus = sphere.title + ": " + sphere.focus;
  }
  if (const auto extra = stringField(payload, "focus"); extra && !extra->empty()) focus += ". In particular: " + *extra;
  const std::int64_t added = modelScan(engine, focus, kScanCount, provider);
  // The answer has no "signals" member, so finish creates no signals for a harvest; what the scan
  // found is reported only as a count.
  return JSONValue::object({{"added", added}, {"sphere", sphereText}});
}

JSONValue status(Engine& engine) {
  const std::map<std::string, TimePoint> last = SignalStore(engine.store().db(), engine.clock()).lastHarvest();
  const GraphStats stats = StatsStore(engine.store().db()).stats();
  JSONValue::Array spheres;
  for (const Sphere& sphere : Spheres::all()) {
    const auto it = last.find(sphere.id);
    // Every sphere is listed, and one without a harvest gets null for its day, so a reader can
    // tell "never harvested" from "unknown sphere".
    spheres.push_back(JSONValue::object({
        {"sphere", sphere.id},
        {"last_finding", it == last.end() ? JSONValue(nullptr) : JSONValue(TimeUtil::isoDay(it->second))},
    }));
  }
  return JSONValue::object({
      {"spheres", JSONValue(std::move(spheres))},
      {"unread_signals", stats.newSignals},
      {"open_questions", stats.openQuestions},
  });
}

}  // namespace

// Built once, on the first call, and kept for the life of the program, so the returned reference
// stays valid; the language makes that first construction thread-safe. The members of "signals"
// must keep these names because finish reads them: it skips an element with an empty title,
// appends a url only when it starts with "http", and uses the current time when "published" does
// not parse as a date.
const JSONValue& researchSchema() {
  static const JSONValue schema = Schema::object({
      {"summary", Schema::string("What is known, in a short paragraph.")},
      {"facts", Schema::array(Schema::string(""),
                              "Hard, dated facts the sources confirm, such as current official rates and the latest "
                              "decisions. No forecasts or opinions.")},
      {"base_rates", Schema::array(Schema::string(""),
                                   "How often things of this kind have happened, each with its reference class.")},
      {"signals", Schema::array(Schema::object({
                                    {"title", Schema::string("")},
                                    {"summary", Schema::string("")},
                                    {"url", Schema::string("")},
                                    {"published", Schema::string("YYYY-MM-DD, or an empty string")},
                                }),
                                "Recent developments that bear on it.")},
      {"drivers", Schema::array(Schema::string(""), "What would push the outcome either way.")},
      {"sources", Schema::array(Schema::string(""), "Addresses of the sources used.")},
  });
  return schema;
}

// The sources come back under "evidence", not "signals", so finish does not turn them into
// signals.
const JSONValue& verifySchema() {
  static const JSONValue schema = Schema::object({
      {"evidence", Schema::array(Schema::object({{"summary", Schema::string("")}, {"url", Schema::string("")}}), "")},
      {"verdict", Schema::string("", {"supported", "disputed", "unclear"})},
  });
  return schema;
}

JSONValue perform(Engine& engine, ActionKind kind, const ProviderConfig& provider, const JSONValue& payload,
                  std::optional<std::int64_t> questionID) {
  // Read once here and passed down, so the prompt's wording and the search mode rest on the same
  // capability.
  const bool canSearch = provider.capabilities().contains(Capabilities::webSearch);
  const std::string today = TimeUtil::isoDay(engine.clock().now());
  // The kinds refused below already have a row by now; performByModel ends it "error" with the
  // text thrown here, so these messages are what the row shows as its result.
  switch (kind) {
    case ActionKind::Harvest:
      return harvest(engine, provider, payload);
    case ActionKind::Research:
    case ActionKind::DeepDive:
      return research(engine, kind, provider, payload, questionID, today, canSearch);
    case ActionKind::Verify:
      return verify(engine, provider, payload, today, canSearch);
    case ActionKind::Note:
      return note(engine, provider, payload);
    case ActionKind::Status:
      return status(engine);
    case ActionKind::Schedule:
      throw LLMError::failed("Only Sentrel runs the harvest schedule.");
    case ActionKind::Forecast:
      throw LLMError::failed("Forecasts with a model Drovi calls itself go through the panel, not an action.");
    case ActionKind::CheckSources:
      throw LLMError::failed("Source checks of the canon go to Sentrel, which can search for them.");
  }
  // Reached only when kind holds a value that none of the cases names. Without it, such a value
  // would run off the end of a function that must return something.
  throw LLMError::failed("unknown kind of work");
}

}  // namespace drovi

// The webhook's route table and each route's work.

#include "drovi/server/webhook_routes.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/agents/agent_services.h"
#include "drovi/database/question_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/panel/panel_run.h"
#include "drovi/panel/question_intake.h"
#include "drovi/platform/sha256.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/signal.h"
#include "drovi/records/spheres.h"
#include "drovi/records/time_util.h"
#include "drovi/server/webhook_actions.h"
#include "drovi/server/webhook_ask.h"

namespace drovi {

namespace {

constexpr std::string_view kBearer = "bearer ";  // the scheme, lower-cased, and its one space
constexpr std::int64_t kQuestionLimit = 1000;
constexpr std::size_t kShortestQuestion = 8;

JSONValue errorBody(std::string message) { return JSONValue::object({{"error", std::move(message)}}); }

constexpr std::string_view kNotJSON = "the body is not JSON";

// The body as one JSON text; none when it is not one (the empty body and one cut short
// included).
std::optional<JSONValue> decodedBody(const std::string& bytes) {
  try {
    return JSONValue::parse(bytes);
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

std::string stringOr(const JSONValue& value, std::string fallback) {
  return value.stringValue().value_or(std::move(fallback));
}

JSONValue describeProvider(ProviderRegistry& registry, const ProviderConfig& provider) {
  return JSONValue::object({{"id", provider.id},
                            {"name", provider.name},
                            {"kind", toText(provider.kind)},
                            {"model", provider.model},
                            {"bulk_model", provider.cheapModel},
                            {"ready", registry.isReady(provider)},
                            {"search", provider.capabilities().contains(Capabilities::webSearch)},
                            {"local", provider.isLocal()},
                            {"subscription", isSubscription(provider.kind)}});
}

JSONValue listModels(const WebhookContext& context, const JSONValue&) {
  Engine& engine = context.engine;
  JSONValue::Array models;
  ProviderRegistry& registry = engine.registry();
  for (const ProviderConfig& provider : registry.providers()) models.push_back(describeProvider(registry, provider));
  return JSONValue::object({{"models", std::move(models)}});
}

JSONValue listQuestions(const WebhookContext& context, const JSONValue&) {
  Engine& engine = context.engine;
  JSONValue::Array questions;
  for (const Question& q :
       QuestionStore(engine.store().db(), engine.clock()).questions(QuestionStatus::Open, "", kQuestionLimit)) {
    questions.push_back(describeQuestion(q));
  }
  return JSONValue::object({{"questions", std::move(questions)}});
}

// The string member `name` of a request's object; empty when absent or null (as a client that
// serialises an unset field sends it). Any other kind of value is refused, naming the member,
// rather than stored as nothing.
std::string optionalString(const JSONValue& body, const char* name) {
  const JSONValue::Object* members = body.objectValue();
  if (!members || !members->contains(name) || body[name].isNull()) return std::string();
  const std::optional<std::string> value = body[name].stringValue();
  if (!value) throw LLMError::failed("\"" + std::string(name) + "\" must be a string");
  return *value;
}

// The date member `name` of a request's object (a text parseDate reads: "2024-07-01" or an
// internet date-time); none when absent or null. Anything else (a number, an array, a text
// that names no date) is refused, naming the member, rather than stored as no date.
std::optional<TimePoint> optionalDate(const JSONValue& body, const char* name) {
  const JSONValue::Object* members = body.objectValue();
  if (!members || !members->contains(name) || body[name].isNull()) return std::nullopt;
  const std::optional<std::string> text = body[name].stringValue();
  std::optional<TimePoint> date = text ? TimeUtil::parseDate(*text) : std::nullopt;
  if (!date) throw LLMError::failed("\"" + std::string(name) + "\" must be a date such as \"2024-07-01\"");
  return date;
}

// Line ends as an HTML form or pasted text sends them ("\r\n") made "\n", as the store keeps them.
std::string withLineFeeds(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

JSONValue postQuestion(const WebhookContext& context, const JSONValue& body) {
  const std::optional<std::string> text = body["text"].stringValue();
  if (body.kind() != JSONValue::Kind::Object || !text || text::characterCount(*text) < kShortestQuestion) {
    throw LLMError::failed("\"text\" is required");
  }
  NewQuestion question;
  question.text = *text;
  question.criteria = withLineFeeds(optionalString(body, "criteria"));
  question.deadline = optionalDate(body, "deadline");
  question.category = optionalString(body, "category");
  question.origin = "webhook";
  // With no external id this always adds a question. The refusals are the intake's, as for
  // the ask command (a text it would not store as sent), and the store's error.
  // Stored whether or not its vector could be made: "pending" says it is made later, by
  // whoever can serve the stored embedding.
  const AskedQuestion asked = askQuestion(context.engine, question);
  return JSONValue::object({{"id", asked.id}, {"vector", asked.vectorPending ? "pending" : "stored"}});
}

JSONValue forecastQuestion(const WebhookContext& context, const JSONValue& body) {
  // intValue gives nothing for a number that is not finite or lies outside the 64-bit range.
  const std::optional<std::int64_t> id = body["id"].intValue();
  if (!id) throw LLMError::failed("\"id\" is required");
  const ForecastOutcome outcome = forecast(context.engine, *id, panelAgents());
  JSONValue::Array failures;
  for (const std::string& failure : outcome.failures) failures.emplace_back(failure);
  return JSONValue::object({{"id", *id},
                            {"probability", outcome.probability},
                            {"answers", outcome.answers},
                            {"failures", std::move(failures)}});
}

JSONValue askModels(const WebhookContext& context, const JSONValue& body) { return ask(context.engine, body); }

JSONValue storeSignals(const WebhookContext& context, const JSONValue& body) {
  return pushSignals(context.engine, body);
}

JSONValue actionsAndTargets(const WebhookContext& context, const JSONValue&) { return listActions(context.engine); }

JSONValue newAction(const WebhookContext& context, const JSONValue& body) {
  return commissionAction(context.engine, body);
}

constexpr std::array<WebhookRoute, 8> kRoutes = {{
    {"GET", "/models", listModels},
    {"POST", "/ask", askModels},
    {"POST", "/signals", storeSignals},
    {"GET", "/questions", listQuestions},
    {"POST", "/questions", postQuestion},
    {"POST", "/forecast", forecastQuestion},
    {"GET", "/actions", actionsAndTargets},
    {"POST", "/actions", newAction},
}};

WebhookResponse routeAnswer(int status, const JSONValue& body) { return WebhookResponse::json(status, body); }

}  // namespace

bool bearerMatches(std::string_view authorization, std::string_view token) {
  if (authorization.size() != kBearer.size() + token.size()) return false;
  // The scheme's name in any case (it names no secret); then the token, compared in full.
  bool scheme = true;
  for (std::size_t i = 0; i < kBearer.size(); ++i) {
    const char c = authorization[i];
    scheme = scheme && (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kBearer[i];
  }
  const bool rest = sameBytesInConstantTime(authorization.data() + kBearer.size(), token.data(), token.size());
  return scheme & rest;
}

std::span<const WebhookRoute> webhookRoutes() { return kRoutes; }

std::optional<WebhookResponse> refuseWebhookHead(const WebhookContext& context, const WebhookRequest& head) {
  if (head.method == "GET" && head.path == "/health") return std::nullopt;
  const std::string* authorization = head.header("authorization");
  if (!authorization || !bearerMatches(*authorization, context.token)) {
    return routeAnswer(401, errorBody("missing or wrong token"));
  }
  return std::nullopt;
}

WebhookResponse handleWebhook(const WebhookContext& context, const WebhookRequest& request) {
  if (request.method == "GET" && request.path == "/health") {
    return routeAnswer(200, JSONValue::object({{"ok", true}, {"service", "drovi"}}));
  }
  if (std::optional<WebhookResponse> refusal = refuseWebhookHead(context, request)) return std::move(*refusal);
  for (const WebhookRoute& route : webhookRoutes()) {
    if (route.method != request.method || route.path != request.path) continue;
    // A POST route reads its body, which must be one JSON text; a GET route reads none.
    std::optional<JSONValue> body = JSONValue();
    if (route.method == "POST") body = decodedBody(request.body);
    if (!body) return routeAnswer(400, errorBody(std::string(kNotJSON)));
    try {
      return routeAnswer(200, route.answer(context, *body));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const EmbeddingSpaceError& error) {
      // Not the request's fault: this process cannot serve the stored vectors' embedding.
      return routeAnswer(409, errorBody(error.what()));
    } catch (const std::exception& error) {
      // catch-all: request: the route's edge; the error's text answers the request
      return routeAnswer(400, errorBody(error.what()));
    } catch (...) {
      // catch-all: request: the route's edge; something that is no std::exception has no text to give
      return routeAnswer(400, errorBody("unknown error"));
    }
  }
  return routeAnswer(404, errorBody("no such route"));
}

JSONValue pushSignals(Engine& engine, const JSONValue& body) {
  std::string sphere;
  std::string source = "Webhook";
  const JSONValue::Array* items = nullptr;
  if (body.kind() == JSONValue::Kind::Object) {
    sphere = stringOr(body["sphere"], "");
    source = stringOr(body["source"], "Webhook");
    items = &body["items"].arrayValue();
  } else if (body.kind() == JSONValue::Kind::Array) {
    items = &body.arrayValue();
  }

  const TimePoint now = engine.clock().now();
  // Whole seconds since 1970; a clock beyond the 64-bit range cannot be, but is not trusted.
  const std::string stamp =
      std::isfinite(now) && std::fabs(now) < 9.2e18 ? std::to_string(static_cast<std::int64_t>(now)) : std::string("0");
  std::vector<NewSignal> signals;
  if (items) {
    signals.reserve(items->size());
    for (std::size_t position = 0; position < items->size(); ++position) {
      const JSONValue& item = (*items)[position];
      const std::optional<std::string> title = item["title"].stringValue();
      if (item.kind() != JSONValue::Kind::Object || !title || title->empty()) continue;
      NewSignal signal;
      signal.body = stringOr(item["summary"], "");
      if (const std::optional<std::string> url = item["url"].stringValue(); url && url->starts_with("http")) {
        signal.body += " Source: " + *url;
      }
      const std::string itemSphere = stringOr(item["sphere"], sphere);
      signal.sourceKind = "harvest";
      signal.sourceName = itemSphere.empty() ? source : source + ": " + Spheres::title(itemSphere);
      signal.url = "webhook://" + stamp + "/" + std::to_string(position) + "/" + Store::slug(*title);
      signal.title = *title;
      const std::optional<std::string> published = item["published"].stringValue();
      signal.publishedAt = (published ? TimeUtil::parseDate(*published) : std::nullopt).value_or(now);
      signals.push_back(std::move(signal));
    }
  }
  const std::int64_t added = SignalStore(engine.store().db(), engine.clock()).insertSignals(signals);
  return JSONValue::object({{"received", static_cast<std::int64_t>(signals.size())}, {"added", added}});
}

JSONValue describeQuestion(const Question& question) {
  JSONValue object = JSONValue::object({{"id", question.id}, {"text", question.text}, {"origin", question.origin}});
  if (question.prob) object.set("probability", *question.prob);
  if (question.marketProb) object.set("market", *question.marketProb);
  if (question.simProb) object.set("simulated", *question.simProb);
  if (question.deadline) object.set("deadline", TimeUtil::isoDay(*question.deadline));
  return object;
}

}  // namespace drovi

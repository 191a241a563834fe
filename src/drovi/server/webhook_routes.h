#pragma once
// The webhook's routes: what one complete request does once the server has read it. The
// bearer token is checked (in constant time) before anything else but GET /health, the body
// of a POST route is read as JSON, and the route's work answers one JSON object: 200 with the
// route's answer, 400 {"error": "the body is not JSON"} for a POST body that is not one JSON
// text (empty, cut short or anything else: no route runs then), 400 {"error": description} for
// the route's own refusal (well-formed JSON without a field it needs) or any error the work
// throws, 401 {"error": "missing or wrong token"}, 404 {"error": "no such route"} (only once the
// token is good). A GET route reads no body.
//
//   GET  /health     {"ok": true, "service": "drovi"}, no token needed
//   GET  /models     {"models": [...]}, every configured provider, ready or not
//   POST /ask        webhook_ask.h
//   POST /signals    pushSignals below
//   GET  /questions  {"questions": [...]}, the open questions, at most 1000
//   POST /questions  {"id": N}, a new question of origin "webhook" (embedded before answering)
//   POST /forecast   {"id", "probability", "answers", "failures"}: the panel's run on "id"
//   GET  /actions    webhook_actions.h: the targets and the newest 50 actions
//   POST /actions    webhook_actions.h: one piece of work dispatched to a target
//
// Thread safety: the routes keep no state; any number may run at once on one engine.

#include <optional>
#include <span>
#include <string_view>

#include "drovi/json/json_value.h"
#include "drovi/records/question.h"
#include "drovi/server/http_message.h"

namespace drovi {

class Engine;

// Answers one complete request on the context's engine with its bearer token (a
// WebhookHandler, http_message.h): the token check, then webhookRoutes(). Never throws but
// std::bad_alloc; blocks until the route's work ends (a forecast or an ask may take minutes).
WebhookResponse handleWebhook(const WebhookContext& context, const WebhookRequest& request);

// The token check alone, from a request's head (a WebhookHeadCheck, http_message.h): 401
// {"error": "missing or wrong token"} for a request other than GET /health without
// "Authorization: Bearer <token>", none otherwise. The serve command gives it to its server, so
// such a request is refused before its body is read.
std::optional<WebhookResponse> refuseWebhookHead(const WebhookContext& context, const WebhookRequest& head);

// The route table: every route but GET /health, which needs no token.
std::span<const WebhookRoute> webhookRoutes();

// Whether an "authorization" value is the scheme "Bearer", in any case ("bearer", "BEARER"),
// one space and the token; the token is compared in constant time for a given length so that
// the answer's timing tells nothing about it.
bool bearerMatches(std::string_view authorization, std::string_view token);

// POST /signals: the items of the body ({"items": [...], "sphere", "source"} or a bare array
// of items) stored as signals of kind "harvest" at "webhook://<now>/<position>/<slug>", in one
// transaction. Items that are not objects with a non-empty "title" are skipped (their
// positions still count). Answers {"received": signals built, "added": rows new to the
// store}. A failing store throws its SQLiteError, having stored nothing.
JSONValue pushSignals(Engine& engine, const JSONValue& body);

// The question object of the webhook: "id", "text", "origin", and when present
// "probability", "market", "simulated" and "deadline" (yyyy-MM-dd, UTC).
JSONValue describeQuestion(const Question& question);

}  // namespace drovi

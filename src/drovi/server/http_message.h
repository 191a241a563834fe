#pragma once
// The webhook interface's messages: one request as the server has read and framed it, one
// response, and what answers the first with the second.
//
// The server reads a request whole before any handler sees it. A handler runs on one of the
// server's handler threads (never on the listener's), may block for as long as its work takes
// (a panel run, model calls), and answers exactly once by returning a response; an exception
// that escapes it is answered 500 with {"error": its what()}.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "drovi/json/json_value.h"

namespace drovi {

class Engine;

struct WebhookRequest {
  std::string method;  // first word of the request line, exactly as sent (case kept)
  std::string path;    // second word of the request line up to its first "?", not percent-decoded
  std::string query;   // what follows that "?" (not decoded); empty when there is none
  // One entry per header line that holds ":": the name is the text before the first ":",
  // lower-cased and not trimmed (a space before the colon stays part of the name); the value
  // is the text after it without leading and trailing white space. A later line with the
  // same name replaces an earlier one.
  std::map<std::string, std::string> headers;
  std::string body;         // exactly the bytes Content-Length announced
  std::string peerAddress;  // the peer's numeric address, e.g. "127.0.0.1" or "::1"

  // The value of the header `name`, whose case does not matter; null when there is none.
  const std::string* header(std::string_view name) const;
};

struct WebhookResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;

  // The webhook's JSON answer: `value` pretty-printed, keys sorted, "/" unescaped.
  static WebhookResponse json(int status, const JSONValue& value);
};

// The reason phrase of a status line ("OK", "Bad Request", "Unauthorized", "Not Found",
// "Length Required", "Payload Too Large", "Internal Server Error", ...); "Unknown" for a
// status it does not know.
std::string_view httpReasonPhrase(int status);

// What a handler works with: the server's engine and its bearer token.
struct WebhookContext {
  Engine& engine;
  std::string_view token;
};

// Answers one complete request: the token check, the route table, the route's work.
using WebhookHandler = std::function<WebhookResponse(const WebhookContext& context, const WebhookRequest& request)>;

// One entry of the route table: method and path compared exactly (case-sensitive). `answer`
// gets the request body decoded as JSON (null when it is not JSON) and returns the 200 body;
// an exception it throws is answered 400 with {"error": its what()}.
struct WebhookRoute {
  std::string_view method;
  std::string_view path;
  JSONValue (*answer)(const WebhookContext& context, const JSONValue& body);
};

}  // namespace drovi

#pragma once
// The webhook interface's messages: one request as the server has read and framed it, one
// response, and what answers the first with the second; and the one writer of responses
// (status line, reason table and head) that the webhook and the dashboard server share.
//
// The server reads a request whole before any handler sees it. A handler runs on one of the
// server's handler threads (never on the listener's), may block for as long as its work takes
// (a panel run, model calls), and answers exactly once by returning a response; an exception
// that escapes it is answered 500 with {"error": its what()}.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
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

// The reason phrase of a status line, one table for both servers: 200 "OK", 304 "Not
// Modified", 400 "Bad Request", 401 "Unauthorized", 404 "Not Found", 405 "Method Not Allowed",
// 411 "Length Required", 413 "Payload Too Large", 500 "Internal Server Error"; "Unknown" for a
// status it does not know.
std::string_view httpReasonPhrase(int status);

// The error texts both servers answer 400 with, for a head they cannot read
// (scanRequestHead, net/request_head.h) and for a Content-Length that names no one length.
inline constexpr std::string_view kNotHTTPMessage = "not an HTTP request";
inline constexpr std::string_view kBareLineFeedMessage = "every line of an HTTP request ends in CRLF";
inline constexpr std::string_view kBadContentLengthMessage = "bad Content-Length";

// A header line of a response beyond those every response has.
struct HttpHeaderField {
  std::string_view name;
  std::string_view value;
};

// The bytes of one response as both servers send it, the last message of its connection:
//   HTTP/1.1 <status> <reason>\r\n
//   Content-Type: <type>\r\n
//   Content-Length: <bytes of the body>\r\n     (not in a 304)
//   <name>: <value>\r\n                         (each of `fields`, in order)
//   Connection: close\r\n
//   \r\n
//   <body>                                       (none in a 304)
// A 304 has neither body nor Content-Length (HTTP allows only the length a 200 would carry).
std::string httpResponseBytes(int status, std::string_view contentType, std::string_view body,
                              std::initializer_list<HttpHeaderField> fields = {});

// The head alone (through the empty line) of the response httpResponseBytes makes for a body of
// `bodySize` bytes: for a server that sends the body from where it lies.
std::string httpResponseHead(int status, std::string_view contentType, std::size_t bodySize,
                             std::initializer_list<HttpHeaderField> fields = {});

// What a handler works with: the server's engine and its bearer token.
struct WebhookContext {
  Engine& engine;
  std::string_view token;
};

// Answers one complete request: the token check, the route table, the route's work.
using WebhookHandler = std::function<WebhookResponse(const WebhookContext& context, const WebhookRequest& request)>;

// Looks at a request's head (no body yet: `head.body` is empty) before its body is read, and
// answers it at once, unread, when it must be refused (a missing or wrong token); none lets
// the server read the body and hand the request to the handler. Runs on the server's
// listener thread: it must be quick and must not block.
using WebhookHeadCheck = std::optional<WebhookResponse> (*)(const WebhookContext& context, const WebhookRequest& head);

// One entry of the route table: method and path compared exactly (case-sensitive). `answer`
// gets the request body decoded as JSON (a POST route; a body that is not JSON is refused before
// the route runs) or null (a GET route, which reads no body) and returns the 200 body;
// an exception it throws is answered 400 with {"error": its what()}.
struct WebhookRoute {
  std::string_view method;
  std::string_view path;
  JSONValue (*answer)(const WebhookContext& context, const JSONValue& body);
};

}  // namespace drovi

#include "drovi/server/webhook_server.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/net/request_head.h"
#include "drovi/net/tcp_listener.h"
#include "drovi/platform/text.h"
#include "drovi/platform/uuid.h"
#include "drovi/platform/worker_pool.h"

namespace drovi {

namespace {

constexpr std::string_view kHeadTerminator = "\r\n\r\n";
constexpr std::string_view kTokenKey = "webhook.token";

// What the bytes read so far make.
struct Framed {
  enum class Kind {
    incomplete,
    complete,
    notHTTP,
    bareLineFeed,
    badLength,
    lengthRequired,
    tooLarge,
    refused,  // by the head check: `response` is the answer
  } kind = Kind::incomplete;
  WebhookRequest request;
  WebhookResponse response;
};

// Parses the head (the bytes before the terminator), read as UTF-8 with invalid sequences
// repaired. None when its request line has fewer than two words (frame refuses such a head
// before it comes here).
std::optional<RequestHead> parseHead(std::string_view rawHead) { return parseRequestHead(text::repairUTF8(rawHead)); }

// The request a parsed head makes, without its body.
void takeHead(RequestHead&& head, WebhookRequest& request) {
  request.method = std::move(head.method);
  request.path = std::move(head.path);
  request.query = std::move(head.query);
  for (const auto& [name, value] : head.headers.fields) {
    // A header value without its surrounding blanks: beyond spaces and tabs, every space
    // separator, never a line end. A later line of a name replaces an earlier one.
    request.headers[name] = std::string(text::trimmedHorizontalSpace(value));
  }
}

// Frames what one connection has read so far. Its mark is 0 until the head is in, then the
// request's whole length (head, terminator and body). `checkHead` (when set) sees the head
// before any of the body is kept.
Framed frame(TcpListener::Reading& reading, const WebhookHeadCheck checkHead, const WebhookContext& context) {
  Framed framed;
  const std::string& buffer = reading.buffer;
  if (buffer.size() > WebhookServer::kMaxRequestBytes) {
    framed.kind = Framed::Kind::tooLarge;
    return framed;
  }
  const std::string_view all = buffer;
  std::size_t headEnd = std::string_view::npos;
  if (reading.mark == 0) {
    const HeadScan scan = scanRequestHead(all, reading.added);
    switch (scan.kind) {
      case HeadScan::Kind::incomplete:
        if (buffer.size() > WebhookServer::kMaxHeadBytes) framed.kind = Framed::Kind::tooLarge;
        return framed;
      case HeadScan::Kind::notHTTP:
        framed.kind = Framed::Kind::notHTTP;
        return framed;
      case HeadScan::Kind::bareLineFeed:
        framed.kind = Framed::Kind::bareLineFeed;
        return framed;
      case HeadScan::Kind::complete:
        break;
    }
    headEnd = scan.end;
    std::optional<RequestHead> head = parseHead(all.substr(0, headEnd));
    if (!head) {
      framed.kind = Framed::Kind::notHTTP;
      return framed;
    }
    if (checkHead) {
      WebhookRequest headOnly;
      RequestHead copy = *head;
      takeHead(std::move(copy), headOnly);
      if (std::optional<WebhookResponse> refusal = checkHead(context, headOnly)) {
        framed.kind = Framed::Kind::refused;
        framed.response = std::move(*refusal);
        return framed;
      }
    }
    // A body in chunks (or any other transfer coding) is not read: without a length of its
    // own its items would be taken for an empty body.
    if (!head->headers.values("transfer-encoding").empty()) {
      framed.kind = Framed::Kind::lengthRequired;
      return framed;
    }
    const ContentLength length = contentLength(head->headers);
    if (length.kind == ContentLength::Kind::invalid) {
      framed.kind = Framed::Kind::badLength;
      return framed;
    }
    const std::size_t bodyStart = headEnd + kHeadTerminator.size();
    if (bodyStart > WebhookServer::kMaxRequestBytes || length.bytes > WebhookServer::kMaxRequestBytes - bodyStart) {
      framed.kind = Framed::Kind::tooLarge;
      return framed;
    }
    reading.mark = bodyStart + static_cast<std::size_t>(length.bytes);
    reading.readLimit = 0;     // the head passed: the body is read in whole steps
    reading.headWhole = true;  // and the connection no longer makes room at the cap
    if (buffer.size() < reading.mark) return framed;
    takeHead(std::move(*head), framed.request);
  } else {
    if (buffer.size() < reading.mark) return framed;
    // The head came in an earlier read: read it again, once, now that the request is whole.
    headEnd = all.find(kHeadTerminator);
    if (std::optional<RequestHead> head = parseHead(all.substr(0, headEnd))) takeHead(std::move(*head), framed.request);
  }
  const std::size_t bodyStart = headEnd + kHeadTerminator.size();
  framed.request.body = buffer.substr(bodyStart, reading.mark - bodyStart);
  framed.kind = Framed::Kind::complete;
  return framed;
}

std::string makeToken() {
  std::string first = newUUID();
  std::string second = newUUID();
  std::erase(first, '-');
  std::erase(second, '-');
  return first + second.substr(0, 8);
}

WebhookResponse webhookErrorAnswer(int status, std::string_view message) {
  return WebhookResponse::json(status, JSONValue::object({{"error", JSONValue(std::string(message))}}));
}

// What a request gets in place of its answer when the answers being sent are at their bound.
std::string webhookBusyAnswer() {
  const WebhookResponse busy = webhookErrorAnswer(503, "the server is busy sending other answers; try again shortly");
  return httpResponseBytes(busy.status, busy.contentType, busy.body, {{"Retry-After", "2"}});
}

}  // namespace

std::string settleWebhookToken(Engine& engine) {
  const std::optional<std::string> stored = SettingsStore(engine.store().db()).get(kTokenKey);
  if (stored && text::characterCount(*stored) > 23) return *stored;
  std::string token = makeToken();
  SettingsStore(engine.store().db()).set(kTokenKey, token);
  return token;
}

struct WebhookServer::Shared {
  Shared(Engine& engine, std::string token, WebhookHandler handler, Options options)
      : engine(engine),
        token(std::move(token)),
        handler(std::move(handler)),
        options(options),
        pool(options.handlerThreads) {}

  // Runs on the listener's thread after every read of a connection.
  ReadStep onRead(const std::shared_ptr<TcpConnection>& connection, TcpListener::Reading& reading) {
    Framed framed = frame(reading, options.checkHead, WebhookContext{engine, token});
    switch (framed.kind) {
      case Framed::Kind::refused:
        connection->sendAndClose(encode(framed.response));
        return ReadStep::stopReading;
      case Framed::Kind::incomplete:
        return ReadStep::readMore;
      case Framed::Kind::notHTTP:
        connection->sendAndClose(encode(webhookErrorAnswer(400, kNotHTTPMessage)));
        return ReadStep::stopReading;
      case Framed::Kind::bareLineFeed:
        connection->sendAndClose(encode(webhookErrorAnswer(400, kBareLineFeedMessage)));
        return ReadStep::stopReading;
      case Framed::Kind::badLength:
        connection->sendAndClose(encode(webhookErrorAnswer(400, kBadContentLengthMessage)));
        return ReadStep::stopReading;
      case Framed::Kind::lengthRequired:
        connection->sendAndClose(encode(webhookErrorAnswer(411, "Content-Length required")));
        return ReadStep::stopReading;
      case Framed::Kind::tooLarge:
        connection->sendAndClose(encode(webhookErrorAnswer(413, "request too large")));
        return ReadStep::stopReading;
      case Framed::Kind::complete:
        break;
    }
    framed.request.peerAddress = connection->peerAddress();
    std::lock_guard<std::mutex> guard(acceptingMutex);
    if (!accepting) {
      connection->close();
      return ReadStep::stopReading;
    }
    pool.submit([this, connection, request = std::move(framed.request)] {
      WebhookResponse response;
      try {
        response = handler(WebhookContext{engine, token}, request);
      } catch (const std::exception& error) {
        // catch-all: request: the error's text answers the request
        response = webhookErrorAnswer(500, error.what());
      } catch (...) {
        // catch-all: request: something that is no std::exception has no text to give
        response = webhookErrorAnswer(500, "the request could not be handled");
      }
      connection->sendAndClose(encode(response));
    });
    return ReadStep::stopReading;
  }

  Engine& engine;
  const std::string token;
  const WebhookHandler handler;
  const Options options;
  std::mutex acceptingMutex;
  bool accepting = false;  // requests that complete are handled
  WorkerPool pool;         // last: it waits for its jobs before the fields above go
};

WebhookServer::WebhookServer(Engine& engine, std::uint16_t port, WebhookHandler handler)
    : WebhookServer(engine, port, std::move(handler), Options{}) {}

WebhookServer::WebhookServer(Engine& engine, std::uint16_t port, WebhookHandler handler, Options options)
    : token_(settleWebhookToken(engine)),
      port_(port),
      shared_(std::make_shared<Shared>(engine, token_, std::move(handler), options)) {}

WebhookServer::~WebhookServer() { stop(); }

std::uint16_t WebhookServer::port() const { return listener_ ? listener_->port() : port_; }

std::string WebhookServer::address() const { return "http://127.0.0.1:" + std::to_string(port()); }

void WebhookServer::start() {
  if (listener_) return;
  TcpListener::Options options;
  options.port = port_;
  options.allInterfaces = false;
  options.maxRead = kReadStep;
  options.firstRead = kHeadReadStep;
  options.maxOpen = shared_->options.maxConnections;
  options.idleTimeout = shared_->options.idleTimeout;
  options.requestDeadline = shared_->options.requestDeadline;
  options.sendBuffer = shared_->options.sendBuffer;
  options.maxAnswerBytes = shared_->options.maxAnswerBytes;
  options.overBound = webhookBusyAnswer();
  options.stopGrace = shared_->options.stopGrace;
  options.stopStall = shared_->options.stopStall;
  options.yieldStall = shared_->options.yieldStall;
  options.onError = [&engine = shared_->engine](const std::string& text) { engine.log("Webhook server: " + text); };
  Shared* shared = shared_.get();
  {
    std::lock_guard<std::mutex> guard(shared->acceptingMutex);
    shared->accepting = true;
  }
  try {
    auto listener = std::make_unique<TcpListener>(
        options, [shared](const std::shared_ptr<TcpConnection>& connection, TcpListener::Reading& reading) {
          return shared->onRead(connection, reading);
        });
    std::lock_guard<std::mutex> guard(listenerMutex_);
    listener_ = std::move(listener);
  } catch (...) {
    std::lock_guard<std::mutex> guard(shared->acceptingMutex);
    shared->accepting = false;
    throw;
  }
}

void WebhookServer::stop() {
  if (!listener_) return;
  {
    std::lock_guard<std::mutex> guard(shared_->acceptingMutex);
    shared_->accepting = false;
  }
  listener_->stopAccepting();
  shared_->pool.wait();  // every request taken has its answer on its way
  listener_->stop();
  std::lock_guard<std::mutex> guard(listenerMutex_);
  listener_.reset();
}

void WebhookServer::hurry() {
  std::lock_guard<std::mutex> guard(listenerMutex_);
  if (listener_) listener_->hurry();
}

std::string WebhookServer::encode(const WebhookResponse& response) {
  return httpResponseBytes(response.status, response.contentType, response.body);
}

}  // namespace drovi

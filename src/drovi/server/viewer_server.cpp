#include "drovi/server/viewer_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/map_preparation.h"
#include "drovi/json/json_value.h"
#include "drovi/net/request_head.h"
#include "drovi/net/tcp_listener.h"
#include "drovi/places/map_data.h"
#include "drovi/platform/hashing.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/sha256.h"
#include "drovi/platform/text.h"
#include "drovi/platform/uuid.h"
#include "drovi/server/http_message.h"
#include "drovi/server/viewer_page.h"
#include "drovi/viewer/viewer_documents.h"

namespace drovi {

namespace {

constexpr std::string_view kKeySetting = "viewer.key";
constexpr std::string_view kTerminator = "\r\n\r\n";
constexpr std::size_t kRequestLineWindow = 4096;

constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kPageType = "text/html; charset=utf-8";
constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kLayerCache = "private, max-age=604800";
// The page's own files keep their paths from one build of the program to the next while their
// bytes change with the pinned libraries, so the browser may keep them but asks again at every
// load, sending their tag; an unchanged file is then answered 304 without its bytes.
constexpr std::string_view kAssetCache = "no-cache";
// An If-None-Match value longer than this is not read (the request is answered in full).
constexpr std::size_t kMaxIfNoneMatchBytes = 4096;

constexpr std::string_view kReadOnly = "the viewer is read-only";
constexpr std::string_view kNeedsKey =
    "this viewer needs its key: drovi-dashboard prints it when it starts (open its address with ?key=KEY)";
constexpr std::string_view kAdminElsewhere = "Drovi's admin window can only be brought forward on its own Mac";
constexpr std::string_view kNoRoute = "no such route";
constexpr std::string_view kNoLayer = "that map layer has not arrived yet";
constexpr std::string_view kBusy = "the dashboard is busy sending other answers; try again shortly";
// Seconds a client told the dashboard is busy waits before asking again.
constexpr std::string_view kBusyRetry = "2";

// One answer of the dashboard: its headers beyond the type and length are the cache policy,
// the entity tag (the page's own files only) and "nosniff".
std::string answer(int status, std::string_view type, std::string_view cache, std::string_view body,
                   std::string_view tag = {}) {
  if (tag.empty()) {
    return httpResponseBytes(status, type, body, {{"Cache-Control", cache}, {"X-Content-Type-Options", "nosniff"}});
  }
  return httpResponseBytes(status, type, body,
                           {{"Cache-Control", cache}, {"ETag", tag}, {"X-Content-Type-Options", "nosniff"}});
}

// The same answer for a body compiled into the program (the page and its own files): the head
// is made, the body is sent from where the program holds it (no copy per connection).
ViewerServer::Reply compiledAnswer(int status, std::string_view type, std::string_view cache, std::string_view body,
                                   std::string_view tag = {}) {
  if (status == 304) return answer(status, type, cache, body, tag);
  if (tag.empty()) {
    return {
        httpResponseHead(status, type, body.size(), {{"Cache-Control", cache}, {"X-Content-Type-Options", "nosniff"}}),
        body};
  }
  return {httpResponseHead(status, type, body.size(),
                           {{"Cache-Control", cache}, {"ETag", tag}, {"X-Content-Type-Options", "nosniff"}}),
          body};
}

// The strong entity tag of each of the page's own files: the 64-bit FNV-1a hash of its bytes
// and their count, quoted. Made once, at the first asset asked for.
const std::string& assetTag(const ViewerPageAsset& asset) {
  static const std::map<std::string_view, std::string> tags = [] {
    std::map<std::string_view, std::string> made;
    for (const ViewerPageAsset& each : viewerPageAssets()) {
      const std::uint64_t hash = fnv1a64(each.body);
      char digits[40] = {};
      std::snprintf(digits, sizeof digits, "\"%016llx-%llx\"", static_cast<unsigned long long>(hash),
                    static_cast<unsigned long long>(each.body.size()));
      made.emplace(each.path, digits);
    }
    return made;
  }();
  return tags.at(asset.path);
}

// Whether an If-None-Match value names `tag` (a quoted strong entity tag): "*", or a list of
// entity tags split at commas of which one, weak ("W/") or not, is the same quoted text (the
// weak comparison, which is what a GET's If-None-Match asks for). A value that is not such a
// list names nothing.
bool noneMatchNames(std::string_view field, std::string_view tag) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  field = text::trimmedSpacesAndTabs(field);
  if (field == "*") return true;
  bool named = false;
  while (!field.empty()) {
    if (blank(field.front()) || field.front() == ',') {
      field.remove_prefix(1);  // blanks and empty list items
      continue;
    }
    if (field.starts_with("W/")) field.remove_prefix(2);
    if (field.empty() || field.front() != '"') return false;
    const std::size_t close = field.find('"', 1);
    if (close == std::string_view::npos) return false;
    const std::string_view quoted = field.substr(0, close + 1);
    const bool wellFormed = std::all_of(quoted.begin() + 1, quoted.end() - 1, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte == 0x21 || (byte >= 0x23 && byte != 0x7f);
    });
    if (!wellFormed) return false;
    if (quoted == tag) named = true;
    field.remove_prefix(close + 1);
    while (!field.empty() && blank(field.front())) field.remove_prefix(1);
    if (!field.empty() && field.front() != ',') return false;
  }
  return named;
}

std::string jsonAnswer(int status, const JSONValue& value) { return answer(status, kJSONType, kNoStore, value.text()); }

// The map layers the Maps folder holds, in their table order: {"layers": [name, ...]}, so that
// the page asks only for those (a layer not yet fetched is no failed request in the browser).
JSONValue mapsDocument(const MapData& maps) {
  const std::vector<std::string> missing = maps.missing();
  JSONValue::Array present;
  for (const MapData::Layer& layer : MapData::layers()) {
    if (std::find(missing.begin(), missing.end(), layer.name) == missing.end()) present.emplace_back(layer.name);
  }
  return JSONValue::object({{"layers", JSONValue(std::move(present))}});
}

std::string errorAnswer(int status, std::string_view message) {
  return jsonAnswer(status, JSONValue::object({{"error", JSONValue(std::string(message))}}));
}

// What a request gets in place of a document made for it when the copies of the answers being
// sent are at their bound.
std::string dashboardBusyAnswer() {
  return httpResponseBytes(
      503, kJSONType, JSONValue::object({{"error", JSONValue(std::string(kBusy))}}).text(),
      {{"Cache-Control", kNoStore}, {"Retry-After", kBusyRetry}, {"X-Content-Type-Options", "nosniff"}});
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decoding that fails on an escape without two hexadecimal digits or on a result
// that is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  if (!text::isValidUTF8(out)) return std::nullopt;
  return out;
}

// Splits at every `separator`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t cut = text.find(separator);
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> parameters;
  for (std::string_view item : split(query, '&')) {
    const std::vector<std::string_view> parts = split(item, '=');
    if (parts.front().empty()) continue;
    std::string name(parts.front());
    if (parts.size() == 1) {
      parameters[name] = std::string();
      continue;
    }
    const std::optional<std::string> decoded = percentDecoded(parts[1]);
    parameters[name] = decoded ? *decoded : std::string(parts[1]);
  }
  return parameters;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "127.x.y.z" with four decimal parts of at most three digits, each up to 255.
bool isLoopbackIPv4Text(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, '.');
  if (parts.size() != 4) return false;
  int first = 0;
  for (std::string_view part : parts) {
    if (part.size() > 3) return false;
    const std::optional<unsigned> value = parseNumber<unsigned>(part);
    if (!value || *value > 255) return false;
    if (part.data() == parts.front().data()) first = static_cast<int>(*value);
  }
  return first == 127;
}

// A Host header that names this computer's loopback: 127.0.0.0/8, "localhost" or "[::1]",
// with or without ":PORT".
bool isLocalHostHeader(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !allDigits(rest.substr(1)) || rest.size() > 6) return false;
    }
    return name == "[::1]";
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    if (!allDigits(port) || port.size() > 5) return false;
    name = host.substr(0, colon);
  }
  return text::lowercased(name) == "localhost" || isLoopbackIPv4Text(name);
}

// A peer on this computer: "localhost", an IPv4 loopback address, the IPv6 loopback address
// or exactly "::ffff:127.0.0.1".
bool isLocalPeer(std::string_view address) {
  if (address == "localhost" || address == "::ffff:127.0.0.1") return true;
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// A whole decimal number with an optional sign and nothing else; none when missing, empty,
// malformed or beyond 64 bits.
std::optional<std::int64_t> integerParameter(const std::map<std::string, std::string>& query, const char* name) {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return parseInteger(found->second);
}

std::int64_t clampedParameter(const std::map<std::string, std::string>& query, const char* name, std::int64_t fallback,
                              std::int64_t low, std::int64_t high) {
  return std::clamp(integerParameter(query, name).value_or(fallback), low, high);
}

// A finite decimal number with an optional sign; none for anything else.
std::optional<double> numberParameter(const std::map<std::string, std::string>& query, const char* name) {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return parseNumber<double>(found->second, {.plus = true});
}

bool sameKey(std::string_view given, std::string_view key) {
  if (given.size() != key.size()) return false;
  return sameBytesInConstantTime(given.data(), key.data(), key.size());
}

std::string systemHostName() {
  char name[1025] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

std::optional<std::vector<ViewerServer::InterfaceAddress>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<ViewerServer::InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char host[1025] = {};
    if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    addresses.push_back({host, (entry->ifa_flags & IFF_UP) != 0, (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return addresses;
}

std::string freshKey() {
  std::string key = newUUID();
  std::erase(key, '-');
  return text::lowercased(key).substr(0, 20);
}

}  // namespace

std::string settleViewerKey(Engine& engine) {
  const std::optional<std::string> stored = SettingsStore(engine.store().db()).get(kKeySetting);
  if (stored && text::characterCount(*stored) > 15) return *stored;
  std::string key = freshKey();
  SettingsStore(engine.store().db()).set(kKeySetting, key);
  return key;
}

struct ViewerServer::Shared {
  Shared(Engine& engine, std::string key, std::function<void()> showAdmin, Options options)
      : engine(engine), key(std::move(key)), showAdmin(std::move(showAdmin)), options(std::move(options)) {}

  // Runs on the listener's thread after every read of a connection.
  ReadStep onRead(const std::shared_ptr<TcpConnection>& connection, TcpListener::Reading& reading) {
    const std::string_view buffer = reading.buffer;
    const HeadScan scan = scanRequestHead(buffer, reading.added);
    if (scan.kind == HeadScan::Kind::incomplete) {
      if (buffer.size() <= kMaxHeadBytes) {
        // A head never takes more than one byte beyond the bound, however large a read.
        reading.readLimit = kMaxHeadBytes + 1 - buffer.size();
        return ReadStep::readMore;
      }
      connection->close();
      return ReadStep::stopReading;
    }
    if (scan.kind == HeadScan::Kind::complete && scan.end > kMaxHeadBytes) {
      connection->close();
      return ReadStep::stopReading;
    }
    std::optional<Request> request;
    if (scan.kind == HeadScan::Kind::complete) request = parse(buffer.substr(0, scan.end));
    if (!request) {
      const bool bareLineFeed = scan.kind == HeadScan::Kind::bareLineFeed;
      connection->sendAndClose(errorAnswer(400, bareLineFeed ? kBareLineFeedMessage : kNotHTTPMessage));
      return ReadStep::stopReading;
    }
    if (request->badContentLength) {
      connection->sendAndClose(errorAnswer(400, kBadContentLengthMessage));
      return ReadStep::stopReading;
    }
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!accepting) {
        connection->close();
        return ReadStep::stopReading;
      }
      answering = true;
    }
    Reply reply = self->reply(*request, connection->peerAddress());
    if (reply.shared) {
      connection->sendAndClose(std::move(reply.bytes), std::move(reply.shared));
    } else {
      connection->sendAndClose(std::move(reply.bytes), reply.lasting);
    }
    {
      std::lock_guard<std::mutex> guard(mutex);
      answering = false;
    }
    answered.notify_all();
    return ReadStep::stopReading;
  }

  // The bytes of the map layer `name` (of `version`), read once and shared by every
  // connection that sends them while any does; read afresh when its file has changed.
  std::shared_ptr<const std::string> layerBytes(const std::string& name, const MapData::Version& version) {
    {
      std::lock_guard<std::mutex> guard(layersMutex);
      const auto found = layers.find(name);
      if (found != layers.end() && found->second.version == version) {
        if (std::shared_ptr<const std::string> held = found->second.bytes.lock()) return held;
      }
    }
    std::optional<MapData::File> file = engine.maps().file(name);
    if (!file) return nullptr;
    auto bytes = std::make_shared<const std::string>(std::move(file->data));
    std::lock_guard<std::mutex> guard(layersMutex);
    layers[name] = CachedLayer{file->version, bytes};
    return bytes;
  }

  Engine& engine;
  const std::string key;
  const std::function<void()> showAdmin;
  const Options options;
  ViewerServer* self = nullptr;

  struct CachedLayer {
    MapData::Version version;
    std::weak_ptr<const std::string> bytes;
  };
  std::mutex layersMutex;
  std::map<std::string, CachedLayer> layers;

  std::mutex mutex;
  std::condition_variable answered;
  bool accepting = false;  // a request that completes is answered
  bool answering = false;  // a request is in hand
};

ViewerServer::ViewerServer(Engine& engine, std::uint16_t port, bool allowNetwork, std::function<void()> showAdmin)
    : ViewerServer(engine, port, allowNetwork, std::move(showAdmin), Options{}) {}

ViewerServer::ViewerServer(Engine& engine, std::uint16_t port, bool allowNetwork, std::function<void()> showAdmin,
                           Options options)
    : shared_(std::make_shared<Shared>(engine, settleViewerKey(engine), std::move(showAdmin), std::move(options))),
      port_(port),
      allowNetwork_(allowNetwork) {
  shared_->self = this;
}

ViewerServer::~ViewerServer() { stop(); }

std::uint16_t ViewerServer::port() const { return listener_ ? listener_->port() : port_; }

const std::string& ViewerServer::key() const { return shared_->key; }

std::string ViewerServer::localAddress() const { return "http://127.0.0.1:" + std::to_string(port()) + "/"; }

std::vector<std::string> ViewerServer::networkAddresses() const {
  if (!allowNetwork_) return {};
  std::vector<std::string> hosts;
  std::string name = shared_->options.hostName ? shared_->options.hostName() : systemHostName();
  if (!name.empty() && name != "localhost") {
    if (!name.ends_with(".local")) name += ".local";
    hosts.push_back(name);
  }
  const std::optional<std::vector<InterfaceAddress>> interfaces =
      shared_->options.interfaces ? shared_->options.interfaces() : systemInterfaces();
  if (interfaces) {
    for (const InterfaceAddress& entry : *interfaces) {
      if (!entry.up || entry.loopback || entry.address.starts_with("169.254.")) continue;
      if (std::find(hosts.begin(), hosts.end(), entry.address) != hosts.end()) continue;
      hosts.push_back(entry.address);
    }
  }
  std::vector<std::string> addresses;
  addresses.reserve(hosts.size());
  for (const std::string& host : hosts) {
    addresses.push_back("http://" + host + ":" + std::to_string(port()) + "/?key=" + shared_->key);
  }
  return addresses;
}

std::optional<std::string> ViewerServer::networkAddress() const {
  std::vector<std::string> addresses = networkAddresses();
  if (addresses.empty()) return std::nullopt;
  return std::move(addresses.front());
}

void ViewerServer::start() {
  if (listener_) return;
  TcpListener::Options options;
  options.port = port_;
  options.allInterfaces = allowNetwork_;
  options.maxRead = kMaxHeadBytes;
  options.maxOpen = shared_->options.maxConnections;
  options.idleTimeout = shared_->options.idleTimeout;
  options.requestDeadline = shared_->options.requestDeadline;
  options.sendBuffer = shared_->options.sendBuffer;
  options.maxAnswerBytes = shared_->options.maxAnswerBytes;
  options.overBound = dashboardBusyAnswer();
  options.stopGrace = shared_->options.stopGrace;
  options.stopStall = shared_->options.stopStall;
  options.yieldStall = shared_->options.yieldStall;
  options.onError = [&engine = shared_->engine](const std::string& text) { engine.log("Dashboard server: " + text); };
  {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->accepting = true;
  }
  Shared* shared = shared_.get();
  try {
    auto listener = std::make_unique<TcpListener>(
        options, [shared](const std::shared_ptr<TcpConnection>& connection, TcpListener::Reading& reading) {
          return shared->onRead(connection, reading);
        });
    std::lock_guard<std::mutex> guard(listenerMutex_);
    listener_ = std::move(listener);
  } catch (...) {
    std::lock_guard<std::mutex> guard(shared_->mutex);
    shared_->accepting = false;
    throw;
  }
}

void ViewerServer::stop() {
  if (!listener_) return;
  {
    // The request in hand is answered; any that completes from now on is closed unanswered.
    std::unique_lock<std::mutex> guard(shared_->mutex);
    shared_->accepting = false;
    shared_->answered.wait(guard, [this] { return !shared_->answering; });
  }
  listener_->stopAccepting();
  listener_->stop();
  std::lock_guard<std::mutex> guard(listenerMutex_);
  listener_.reset();
}

void ViewerServer::hurry() {
  std::lock_guard<std::mutex> guard(listenerMutex_);
  if (listener_) listener_->hurry();
}

std::size_t ViewerServer::heldHeadBytes() const { return listener_ ? listener_->heldBytes() : 0; }

std::size_t ViewerServer::heldAnswerBytes() const { return listener_ ? listener_->answerBytes() : 0; }

std::optional<ViewerServer::Request> ViewerServer::parse(std::string_view head) {
  const std::size_t terminator = head.find(kTerminator);
  if (terminator != std::string_view::npos) head = head.substr(0, terminator);
  // The request line is read from the head's first bytes only, repaired; the header lines as
  // they are, from the whole head.
  const std::string requestText = text::repairUTF8(head.substr(0, std::min(head.size(), kRequestLineWindow)));
  const std::string_view requestWindow = requestText;
  const std::optional<RequestLine> line = parseRequestLine(requestWindow.substr(0, requestWindow.find("\r\n")));
  if (!line) return std::nullopt;
  Request request;
  request.method = line->method;
  request.path = line->path;
  const std::string_view query = std::string_view(line->query).substr(0, line->query.find('?'));
  if (!query.empty()) request.query = parseQuery(query);
  const std::size_t firstBreak = head.find("\r\n");
  if (firstBreak == std::string_view::npos) return request;
  // Only Host and If-None-Match are read.
  const RequestHeaders headers = parseHeaderLines(head.substr(firstBreak + 2));
  request.host = headers.host();
  request.badContentLength = contentLength(headers).kind == ContentLength::Kind::invalid;
  for (const std::string_view value : headers.values("if-none-match")) {
    // A list header: its lines are one list, joined in order; past the bound it is not read
    // at all, whatever lines follow.
    if (request.ifNoneMatch) {
      *request.ifNoneMatch += ", ";
      *request.ifNoneMatch += value;
    } else {
      request.ifNoneMatch = std::string(value);
    }
    if (request.ifNoneMatch->size() > kMaxIfNoneMatchBytes) {
      request.ifNoneMatch.reset();
      break;
    }
  }
  return request;
}

std::optional<ViewerServer::Route> ViewerServer::route(const Request& request, double now) {
  const auto& query = request.query;
  const std::string& path = request.path;
  const auto id = [&] { return integerParameter(query, "id").value_or(0); };
  if (path == "/api/graph") return Route{Document::graph, clampedParameter(query, "budget", 600, 100, 1500)};
  if (path == "/api/spheres") return Route{Document::spheres};
  if (path == "/api/recent") return Route{Document::recent, clampedParameter(query, "limit", 60, 10, 150)};
  if (path == "/api/geo") return Route{Document::geo};
  if (path == "/api/forecasts") return Route{Document::forecasts};
  if (path == "/api/forces") return Route{Document::forces};
  if (path == "/api/force") return Route{Document::force, id()};
  if (path == "/api/places") return Route{Document::places};
  if (path == "/api/links") return Route{Document::links, id()};
  if (path == "/api/question") return Route{Document::question, id()};
  if (path == "/api/event") return Route{Document::event, id()};
  if (path == "/api/activity") return Route{Document::activity, clampedParameter(query, "hours", 48, 12, 168)};
  if (path == "/api/pulse") return Route{Document::pulse, 0, numberParameter(query, "since").value_or(now - 600)};
  if (path == "/api/admin") return Route{Document::admin};
  if (path == "/api/maps") return Route{Document::maps};
  return std::nullopt;
}

std::string ViewerServer::respond(const Request& request, std::string_view peerAddress) {
  Reply made = reply(request, peerAddress);
  made.bytes += made.lasting;
  if (made.shared) made.bytes += *made.shared;
  return std::move(made.bytes);
}

ViewerServer::Reply ViewerServer::reply(const Request& request, std::string_view peerAddress) {
  if (request.method != "GET") return errorAnswer(405, kReadOnly);
  const bool local = isLocalPeer(peerAddress) && request.host && isLocalHostHeader(*request.host);
  const std::string& path = request.path;
  if (path == "/" || path == "/index.html") return compiledAnswer(200, kPageType, kNoStore, viewerPage());
  if (const ViewerPageAsset* asset = viewerPageAsset(path)) {
    const std::string& tag = assetTag(*asset);
    const bool unchanged = request.ifNoneMatch && noneMatchNames(*request.ifNoneMatch, tag);
    return compiledAnswer(unchanged ? 304 : 200, asset->contentType, kAssetCache, asset->body, tag);
  }
  if (!local) {
    const auto given = request.query.find("key");
    if (given == request.query.end() || !sameKey(given->second, shared_->key)) return errorAnswer(401, kNeedsKey);
  }
  constexpr std::string_view kMaps = "/maps/";
  Engine& engine = shared_->engine;
  try {
    if (path.starts_with(kMaps)) {
      const std::string name = path.substr(kMaps.size());
      const std::optional<MapData::Version> version = engine.maps().version(name);
      std::shared_ptr<const std::string> bytes = version ? shared_->layerBytes(name, *version) : nullptr;
      if (!bytes) return errorAnswer(404, kNoLayer);
      std::string type;
      for (const MapData::Layer& layer : MapData::layers()) {
        if (layer.name == name) type = layer.type;
      }
      Reply layerReply(httpResponseHead(200, type, bytes->size(),
                                        {{"Cache-Control", kLayerCache}, {"X-Content-Type-Options", "nosniff"}}));
      layerReply.shared = std::move(bytes);
      return layerReply;
    }
    const std::optional<Route> asked = route(request, engine.clock().now());
    if (!asked) return errorAnswer(404, kNoRoute);
    const int number = static_cast<int>(std::clamp<std::int64_t>(asked->number, 0, 1'000'000));
    switch (asked->document) {
      case Document::graph:
        return jsonAnswer(200, viewerGraph(engine.store(), engine.clock(), number));
      case Document::spheres:
        return jsonAnswer(200, viewerSpheres(engine.store(), engine.clock()));
      case Document::recent:
        return jsonAnswer(200, viewerRecent(engine.store(), engine.clock(), number, 3));
      case Document::geo:
        return jsonAnswer(200, viewerGeo(engine.store(), engine.clock(), 7));
      case Document::forecasts:
        return jsonAnswer(200, viewerForecasts(engine));
      case Document::forces:
        return jsonAnswer(200, viewerForces(engine.store(), engine.clock(), 14));
      case Document::force:
        return jsonAnswer(200, viewerForce(engine.store(), engine.clock(), asked->number));
      case Document::places:
        return jsonAnswer(200, viewerPlaces(engine));
      case Document::links:
        return jsonAnswer(200, viewerLinks(engine.store(), engine.clock(), asked->number, 48));
      case Document::question:
        return jsonAnswer(200, viewerQuestion(engine, asked->number));
      case Document::event:
        return jsonAnswer(200, viewerEvent(engine.store(), engine.clock(), asked->number));
      case Document::activity:
        return jsonAnswer(200, viewerActivity(engine.store(), engine.clock(), number));
      case Document::pulse:
        return jsonAnswer(200, viewerPulse(engine, asked->since));
      case Document::maps:
        return jsonAnswer(200, mapsDocument(engine.maps()));
      case Document::admin:
        if (!local) return errorAnswer(401, kAdminElsewhere);
        if (shared_->showAdmin) shared_->showAdmin();
        return jsonAnswer(200, JSONValue::object({{"ok", true}}));
    }
  } catch (const std::exception& error) {
    // catch-all: request: the error's text answers the request
    return errorAnswer(500, error.what());
  } catch (...) {
    // catch-all: request: something that is no std::exception has no text to give
    return errorAnswer(500, "the request could not be answered");
  }
  return errorAnswer(404, kNoRoute);
}

}  // namespace drovi

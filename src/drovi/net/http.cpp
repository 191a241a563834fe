#include "drovi/net/http.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/printf.h>

#include "drovi/net/curl_library.h"
#include "drovi/net/host_reach.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/platform/text_cleaner.h"

namespace drovi {

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kMaxRedirects = 16;
constexpr double kPostConnectTimeout = 60;

bool sameName(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// The process-wide session: a curl share of cookies, DNS answers, TLS sessions and
// connections, guarded per kind of data because requests run on many threads.
class Session {
 public:
  Session() {
    share_ = curl().shareInit();
    curl().shareSetopt(share_, CURLSHOPT_LOCKFUNC, &Session::lock);
    curl().shareSetopt(share_, CURLSHOPT_UNLOCKFUNC, &Session::unlock);
    curl().shareSetopt(share_, CURLSHOPT_USERDATA, this);
    curl().shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl().shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl().shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Session*>(self)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Session*>(self)->mutexFor(data).unlock(); }
  std::mutex& mutexFor(curl_lock_data data) {
    const auto index = static_cast<size_t>(data);
    return locks_[index < locks_.size() ? index : 0];
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks_;
};

// Made once, even under concurrent first use, and kept for the life of the process (never
// destroyed, so no thread still at work at exit finds it gone).
// Both are made together, on the first request of either.
Session& session(bool separate) {
  static Session* const shared = new Session;
  static Session* const own = new Session;
  return separate ? *own : *shared;
}

struct CurlDeleter {
  void operator()(CURL* easy) const { curl().easyCleanup(easy); }
  void operator()(curl_slist* list) const { curl().slistFreeAll(list); }
  void operator()(CURLU* url) const { curl().urlCleanup(url); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

struct URLParts {
  std::string scheme, host, port;
  bool valid = false;
};

URLParts parseURL(const std::string& url) {
  URLParts parts;
  CurlPtr<CURLU> handle(curl().url());
  if (!handle || curl().urlSet(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return parts;
  const auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string result;
    if (curl().urlGet(handle.get(), which, &value, flags) == CURLUE_OK && value) result = value;
    curl().free(value);
    return result;
  };
  parts.scheme = part(CURLUPART_SCHEME, 0);
  parts.host = part(CURLUPART_HOST, 0);
  parts.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.valid = true;
  return parts;
}

bool sameOrigin(const std::string& a, const std::string& b) {
  const URLParts x = parseURL(a), y = parseURL(b);
  return x.valid && y.valid && sameName(x.scheme, y.scheme) && sameName(x.host, y.host) && x.port == y.port;
}

// Seconds as curl's milliseconds, within sane bounds (a non-finite or non-positive limit
// means the session's per-request limit).
long millis(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) seconds = HTTP::kRequestTimeout;
  seconds = std::min(seconds, HTTP::kResourceTimeout * 24);
  return std::max(1L, static_cast<long>(std::ceil(seconds * 1000)));
}

// Where a streamed exchange sends the body of its success reply.
struct StreamTarget {
  HTTPStreamReceiver* receiver = nullptr;
  size_t limit = 0;
};

// What one hop reads. Headers and body both count against the limit, except the body of a
// streamed success reply, which goes to the receiver and counts against its own limit.
struct Transfer {
  HTTPResponse response;
  size_t limit = 0;
  size_t received = 0;
  bool tooLarge = false;
  CURL* easy = nullptr;
  const StreamTarget* stream = nullptr;
  enum class Streaming { unknown, yes, no } streaming = Streaming::unknown;
  size_t streamed = 0;
  size_t tooLargeLimit = 0;  // the limit that was passed, for the error text
  std::exception_ptr receiverError;
  // Set when a connection was made (or reused) and the request is about to be sent: from
  // then on any of it may have reached the server.
  bool left = false;
  HostReach* hosts = nullptr;  // told of the connection, when the pass keeps one
  const std::string* origin = nullptr;

  // True when this hop's body goes to the stream's receiver: decided at its first byte, when
  // the status is known. Calls the receiver's begin() then.
  bool streams() {
    if (stream == nullptr) return false;
    if (streaming == Streaming::unknown) {
      long status = 0;
      curl().easyGetinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      streaming = status >= 200 && status <= 299 ? Streaming::yes : Streaming::no;
      if (streaming == Streaming::yes) stream->receiver->begin();
    }
    return streaming == Streaming::yes;
  }

  bool take(size_t bytes) {
    if (bytes > limit - std::min(limit, received)) {
      tooLarge = true;
      tooLargeLimit = limit;
      return false;
    }
    received += bytes;
    return true;
  }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  try {
    if (transfer->streams()) {
      const size_t limit = transfer->stream->limit;
      if (bytes > limit - std::min(limit, transfer->streamed)) {
        transfer->tooLarge = true;
        transfer->tooLargeLimit = limit;
        return 0;
      }
      transfer->streamed += bytes;
      transfer->stream->receiver->piece(std::string_view(data, bytes));
      return bytes;
    }
  } catch (...) {
    // catch-all: callback: libcurl calls this; the caller rethrows the receiver's error once curl returns
    transfer->receiverError = std::current_exception();
    return 0;
  }
  if (!transfer->take(bytes)) return 0;
  transfer->response.body.append(data, bytes);
  return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer->take(bytes)) return 0;
  std::string line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->response.headers.clear();  // a new reply (an interim 1xx came before)
    return bytes;
  }
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return bytes;
  const std::string value(text::trimmedSpacesAndTabs(std::string_view(line).substr(colon + 1)));
  transfer->response.headers.emplace_back(line.substr(0, colon), value);
  return bytes;
}

// curl's callback once the connection is made or reused, just before the request is sent.
int onConnected(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->left = true;
  if (transfer->hosts != nullptr) transfer->hosts->connected(*transfer->origin);
  return CURL_PREREQFUNC_OK;
}

// curl's progress callback: a non-zero answer aborts the transfer. curl calls it often while
// data moves and about once a second while nothing does.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

TransportError::Kind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return TransportError::Kind::connectionLost;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::timedOut;
    case CURLE_COULDNT_CONNECT:
      return TransportError::Kind::cannotConnect;
    default:
      return TransportError::Kind::other;
  }
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The redirect statuses after which the Location is followed.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that may go on to another origin after a redirect.
bool isHarmlessHeader(const std::string& name) {
  for (const char* safe : {"Accept", "Accept-Language", "Content-Type", "User-Agent"}) {
    if (sameName(name, safe)) return true;
  }
  return false;
}

// Whether a failure of curl's before the request left says the host cannot be reached: its
// name did not resolve, nothing accepted the connection, or setting it up timed out.
bool unreachable(CURLcode code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_OPERATION_TIMEDOUT;
}

// The request's rule for resending, with byMethod resolved.
Resend resendRule(const HTTPOptions& options, const std::string& method) {
  if (options.resend != Resend::byMethod) return options.resend;
  // HTTP's idempotent methods: sending one twice leaves the server as sending it once.
  static constexpr std::array<std::string_view, 5> kIdempotentMethods = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS"};
  if (method.empty() ||
      std::find(kIdempotentMethods.begin(), kIdempotentMethods.end(), method) != kIdempotentMethods.end()) {
    return Resend::safe;
  }
  return Resend::never;
}

// What one exchange tells the pass's HostReach of its origin: a connection (through the
// transfer's callback), no connection possible, or, for the first try of the origin, nothing
// learnt, which lets the next request try.
class ReachTicket {
 public:
  ReachTicket(HostReach* hosts, const std::string& origin, bool first)
      : hosts_(hosts), origin_(origin), first_(first) {}
  ReachTicket(const ReachTicket&) = delete;
  ReachTicket& operator=(const ReachTicket&) = delete;
  ~ReachTicket() {
    if (hosts_ != nullptr && first_) hosts_->released(origin_);
  }
  // True when this found the origin down.
  bool unreachable(const TransportError& error) {
    const bool found = hosts_ != nullptr && hosts_->unreachable(origin_, error);
    hosts_ = nullptr;
    return found;
  }

 private:
  HostReach* hosts_;
  const std::string& origin_;
  bool first_;
};

// One request and one reply, without following redirects. `location` receives the absolute
// address of a redirect, when the reply names one.
HTTPResponse performOnce(const HTTPRequest& request, const HTTPOptions& options, Steady::time_point deadline,
                         const std::string& host, std::string& location, const StreamTarget* stream) {
  const CurlLibrary& api = curl();
  const std::string origin = options.hosts ? HTTP::origin(request.url) : std::string();
  const bool first = options.hosts && options.hosts->admit(origin, host, options.stop);
  ReachTicket ticket(options.hosts.get(), origin, first);
  CurlPtr<CURL> easy(api.easyInit());
  if (!easy) throw TransportError(TransportError::Kind::other, host, "cannot create a transfer", false);
  CURL* c = easy.get();
  char errorText[CURL_ERROR_SIZE] = {0};

  if (options.stop.stop_requested())
    throw TransportError(TransportError::Kind::other, host, "the transfer was stopped", false);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  if (left <= 0) throw TransportError(TransportError::Kind::timedOut, host, "the exchange took too long", false);

  api.easySetopt(c, CURLOPT_URL, request.url.c_str());
  api.easySetopt(c, CURLOPT_SHARE, session(options.separateSession).share());
  api.easySetopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easySetopt(c, CURLOPT_ERRORBUFFER, errorText);
  api.easySetopt(c, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
  api.easySetopt(c, CURLOPT_ACCEPT_ENCODING, "");
  api.easySetopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  const double idle = std::isfinite(request.timeoutSeconds) && request.timeoutSeconds > 0 ? request.timeoutSeconds
                                                                                          : HTTP::kRequestTimeout;
  const double connect = std::isfinite(request.connectTimeoutSeconds) && request.connectTimeoutSeconds > 0
                             ? std::min(request.connectTimeoutSeconds, idle)
                             : std::min(kPostConnectTimeout, idle);
  api.easySetopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(connect));
  api.easySetopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easySetopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (millis(idle) + 999) / 1000));
  api.easySetopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));

  Transfer transfer;
  transfer.limit = options.maxBodyBytes;
  transfer.easy = c;
  transfer.stream = stream;
  transfer.hosts = options.hosts.get();
  transfer.origin = &origin;
  api.easySetopt(c, CURLOPT_PREREQFUNCTION, &onConnected);
  api.easySetopt(c, CURLOPT_PREREQDATA, &transfer);
  // A request that may not be sent twice takes a connection of its own: on a reused one
  // that closes without a reply, curl would send it again by itself.
  if (resendRule(options, request.method.empty() ? "GET" : request.method) != Resend::safe) {
    api.easySetopt(c, CURLOPT_FRESH_CONNECT, 1L);
  }
  api.easySetopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  api.easySetopt(c, CURLOPT_WRITEDATA, &transfer);
  api.easySetopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  api.easySetopt(c, CURLOPT_HEADERDATA, &transfer);
  if (options.stop.stop_possible()) {
    api.easySetopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
    api.easySetopt(c, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&options.stop));
    api.easySetopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method == "GET" && request.body.empty()) {
    api.easySetopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    api.easySetopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") api.easySetopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !request.body.empty()) {
      api.easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      api.easySetopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_slist* rawList = nullptr;
  bool hasUserAgent = false, hasExpect = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      api.slistFreeAll(rawList);
      throw TransportError(TransportError::Kind::other, host,
                           "a request header holds a line break or a colon in its name", false);
    }
    hasUserAgent = hasUserAgent || sameName(name, "User-Agent");
    hasExpect = hasExpect || sameName(name, "Expect");
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    rawList = api.slistAppend(rawList, line.c_str());
  }
  if (!hasExpect) rawList = api.slistAppend(rawList, "Expect:");  // no 100-continue round trip
  CurlPtr<curl_slist> headerList(rawList);
  api.easySetopt(c, CURLOPT_HTTPHEADER, headerList.get());
  if (!hasUserAgent) api.easySetopt(c, CURLOPT_USERAGENT, HTTP::kUserAgent);

  const CURLcode code = api.easyPerform(c);
  if (transfer.receiverError) std::rethrow_exception(transfer.receiverError);
  if (code != CURLE_OK) {
    if (transfer.tooLarge) {
      throw TransportError(
          TransportError::Kind::tooLarge, host,
          "the reply is larger than the limit of " + std::to_string(transfer.tooLargeLimit) + " bytes");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && options.stop.stop_requested()) {
      throw TransportError(TransportError::Kind::other, host, "the transfer was stopped", transfer.left);
    }
    std::string reason = errorText[0] ? errorText : api.easyStrerror(code);
    // curl's texts name hosts, not addresses; make sure no address with its query slips through.
    reason = replaceAll(reason, request.url, host);
    const TransportError error(kindOf(code), host, reason, transfer.left);
    if (!transfer.left && unreachable(code) && ticket.unreachable(error) && options.announce &&
        options.announceUnreachable) {
      options.announce(host + " cannot be reached (" + reason + "); this pass does not ask it again");
    }
    throw error;
  }
  long status = 0;
  api.easyGetinfo(c, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  // A host that keeps failing with server errors costs the pass no more than one that is down.
  if (options.hosts && options.hosts->answered(origin, host, transfer.response.status) && options.announce) {
    options.announce(host + " answered " + std::to_string(status) + " twice; this pass does not ask it again");
  }
  // A success reply without a body begins its stream too, so the receiver starts over.
  if (stream != nullptr && transfer.streaming == Transfer::Streaming::unknown && status >= 200 && status <= 299) {
    stream->receiver->begin();
  }
  char* redirect = nullptr;
  location.clear();
  if (api.easyGetinfo(c, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) location = redirect;
  return std::move(transfer.response);
}

// `bytes` in base64 with padding, as an Authorization header carries it.
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
    }
    for (size_t j = 0; j < 4; ++j) out += j <= n ? kDigits[(group >> (18 - 6 * j)) & 0x3F] : '=';
  }
  return out;
}

// Values of the request that may be secret: header values other than the harmless ones
// (and the last word of each, for "Bearer KEY"), and the values of the query.
std::vector<std::string> secretsOf(const HTTPRequest& request) {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : request.headers) {
    if (isHarmlessHeader(name) || sameName(name, "Content-Length")) continue;
    secrets.push_back(value);
    const size_t space = value.rfind(' ');
    if (space != std::string::npos) secrets.push_back(value.substr(space + 1));
  }
  const size_t mark = request.url.find('?');
  if (mark != std::string::npos) {
    const std::string query = request.url.substr(mark + 1, request.url.find('#', mark) - mark - 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      const std::string pair = query.substr(start, end - start);
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) secrets.push_back(pair.substr(eq + 1));
      start = end + 1;
    }
  }
  // The user information of the address, and the Basic authorization curl makes of it.
  CurlPtr<CURLU> address(curl().url());
  if (address && curl().urlSet(address.get(), CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK) {
    const auto part = [&](CURLUPart which, unsigned flags) {
      char* value = nullptr;
      std::string result;
      if (curl().urlGet(address.get(), which, &value, flags) == CURLUE_OK && value) result = value;
      curl().free(value);
      return result;
    };
    const std::string user = part(CURLUPART_USER, CURLU_URLDECODE);
    const std::string password = part(CURLUPART_PASSWORD, CURLU_URLDECODE);
    if (!user.empty() || !password.empty()) {
      secrets.push_back(part(CURLUPART_USER, 0) + ":" + part(CURLUPART_PASSWORD, 0));
      secrets.push_back(user + ":" + password);
      secrets.push_back(password);
      secrets.push_back(base64(user + ":" + password));
    }
  }
  // Short values (versions, flags) are not worth hiding and would mangle messages.
  std::erase_if(secrets, [](const std::string& s) { return s.size() < 8; });
  return secrets;
}

// `message` with every secret of `request` it repeats replaced by "[redacted]": services
// sometimes quote the key they refused.
std::string redacted(std::string message, const HTTPRequest& request) {
  for (const std::string& secret : secretsOf(request)) message = replaceAll(message, secret, "[redacted]");
  return message;
}

// The message of an error reply: the JSON error message when there is one, else the body as
// plain text, cut to 160 characters.
std::string errorMessage(const std::string& data) {
  try {
    const JSONValue value = JSONValue::parse(data);
    if (value.objectValue()) {
      const JSONValue& error = value["error"];
      if (error.objectValue()) {
        if (auto message = error["message"].stringValue()) return *message;
      }
      if (auto text = error.stringValue()) return *text;
      if (auto message = value["message"].stringValue()) return *message;
    }
  } catch (const JSONParseError&) {
  }
  return text::prefixCharacters(TextCleaner::plain(data), 160);
}

}  // namespace

TransportError::TransportError(Kind kind, std::string host, const std::string& reason, bool mayHaveArrived)
    : ServiceError("Network error talking to " + host + ": " + reason),
      kind_(kind),
      host_(std::move(host)),
      reason_(reason),
      mayHaveArrived_(mayHaveArrived) {}

void HTTPRequest::setHeader(const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& header) { return sameName(header.first, name); });
  headers.emplace_back(name, value);
}

std::optional<std::string> HTTPResponse::header(const std::string& name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) found = value;
  }
  return found;
}

bool HTTP::isRetryStatus(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

double HTTP::retryWait(int attempt) { return static_cast<double>((attempt + 1) * (attempt + 1)) * 3; }

double HTTP::longestSend(int retries, double exchangeSeconds) {
  double total = static_cast<double>(retries + 1) * std::min(exchangeSeconds, kResourceTimeout);
  for (int attempt = 0; attempt < retries; ++attempt) total += std::max(retryWait(attempt), kLostConnectionWait);
  return total;
}

bool HTTP::mayHaveTakenEffect(const std::exception& error) {
  if (const auto* transport = dynamic_cast<const TransportError*>(&error)) return transport->mayHaveArrived();
  if (const auto* llm = dynamic_cast<const LLMError*>(&error)) {
    if (llm->kind() == LLMError::Kind::NotConfigured) return false;
    if (llm->kind() == LLMError::Kind::Http) return llm->status() < 400 || llm->status() > 499;
  }
  return true;
}

std::string HTTP::host(const std::string& url) {
  const URLParts parts = parseURL(url);
  return parts.host.empty() ? "server" : parts.host;
}

std::string HTTP::origin(const std::string& url) {
  const URLParts parts = parseURL(url);
  if (!parts.valid || parts.host.empty()) return url;
  std::string origin = text::lowercased(parts.scheme) + "://" + text::lowercased(parts.host);
  return origin + ":" + parts.port;
}

bool HTTP::isAddress(const std::string& url) {
  const URLParts parts = parseURL(url);
  return parts.valid && !parts.scheme.empty() && !parts.host.empty();
}

std::string HTTP::percentEncoded(std::string_view text, std::string_view alsoPlain) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' ||
                       alsoPlain.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string HTTP::queryString(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) out += '&';
    out += percentEncoded(name);
    out += '=';
    out += percentEncoded(value);
  }
  return out;
}

namespace {

// exchange(), with the body of a success reply going to `stream` when one is given.
HTTPResponse exchangeWith(const HTTPRequest& request, const HTTPOptions& options, const StreamTarget* stream) {
  // The library is loaded by the first request; one that cannot load it fails as a
  // transfer does.
  try {
    curl();
  } catch (const CurlUnavailable& error) {
    throw TransportError(TransportError::Kind::other, "server", error.what(), false);
  }
  const std::string requestHost = HTTP::host(request.url);
  const double seconds = std::isfinite(options.exchangeSeconds) && options.exchangeSeconds > 0
                             ? std::min(options.exchangeSeconds, HTTP::kResourceTimeout)
                             : HTTP::kResourceTimeout;
  const auto deadline =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  HTTPRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    HTTPResponse response;
    try {
      response = performOnce(hop, options, deadline, requestHost, location, stream);
    } catch (const TransportError& error) {
      // An earlier hop reached a server, which may have acted on the request before it
      // redirected it (303 after a POST does).
      if (redirects == 0 || error.mayHaveArrived()) throw;
      throw TransportError(error.kind(), error.host(), error.reason(), true);
    }
    if (!isRedirect(response.status) || location.empty()) return response;
    if (redirects >= kMaxRedirects) {
      throw TransportError(TransportError::Kind::other, requestHost,
                           "more than " + std::to_string(kMaxRedirects) + " redirects");
    }
    if ((response.status == 303 && hop.method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && hop.method == "POST")) {
      if (options.refuseMethodChange && hop.method != "GET") return response;
      hop.method = "GET";
      hop.body.clear();
      std::erase_if(hop.headers, [](const auto& h) {
        return sameName(h.first, "Content-Type") || sameName(h.first, "Content-Length");
      });
    }
    if (!sameOrigin(hop.url, location)) {
      std::erase_if(hop.headers, [](const auto& h) { return !isHarmlessHeader(h.first); });
    }
    hop.url = location;
  }
}

// Waits `seconds` before the next attempt, telling `options.announce` first when the wait is
// long, or when the pass's short waits add up (host_reach.h).
void waitToResend(const HTTPOptions& options, double seconds, const std::string& host, const std::string& why) {
  const bool tell = options.hosts ? options.hosts->tell(seconds) : seconds > HTTP::kAnnouncedWaitSeconds;
  if (tell && options.announce) {
    options.announce(host + " " + why + "; asking again in " + fmt::sprintf("%.0f", seconds) + " s");
  }
  // A stop ends the wait; the next attempt then fails at once as stopped.
  (options.sleeper ? *options.sleeper : systemSleeper()).sleepUnlessStopped(seconds, options.stop);
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970, read without the
// process locale.
std::optional<double> httpDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const size_t comma = text.find(", ");
  if (comma == std::string_view::npos || text.size() != comma + 2 + 24 || !text.ends_with(" GMT")) return std::nullopt;
  const std::string_view rest = text.substr(comma + 2);  // "06 Nov 1994 08:49:37 GMT"
  const auto number = [&](size_t at, size_t length) { return parseNumber<int>(rest.substr(at, length)); };
  const auto month = std::find(kMonths.begin(), kMonths.end(), rest.substr(3, 3));
  const std::optional<int> day = number(0, 2), year = number(7, 4), hour = number(12, 2), minute = number(15, 2),
                           second = number(18, 2);
  if (month == kMonths.end() || !day || !year || !hour || !minute || !second) return std::nullopt;
  std::tm parts{};
  parts.tm_mday = *day;
  parts.tm_mon = static_cast<int>(month - kMonths.begin());
  parts.tm_year = *year - 1900;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  return static_cast<double>(::timegm(&parts));
}

// The wait a reply asks for in its Retry-After header, in seconds: a number of seconds, or an
// HTTP date (less the time now). None without the header or when it does not read.
std::optional<double> retryAfter(const HTTPResponse& response) {
  const std::optional<std::string> value = response.header("Retry-After");
  if (!value) return std::nullopt;
  const std::string_view text = text::trimmedSpacesAndTabs(*value);
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // A run of digits too long to read is simply a very long wait.
    return parseNumber<double>(text).value_or(1e12);
  }
  const std::optional<double> at = httpDate(text);
  if (!at) return std::nullopt;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max(0.0, *at - now);
}

// Whether a request answered with a retry status is to be sent again after its wait: not when
// the pass found its host down (it answered with server errors once too often), nor when the
// reply asks for a longer wait than the pass allows (the host is then down for the pass, and
// that is told). The request then fails with the status it received.
bool mayWaitToResend(const HTTPRequest& request, const HTTPResponse& response, int attempt,
                     const HTTPOptions& options) {
  const std::string host = HTTP::host(request.url);
  const double longest = options.hosts ? options.hosts->longestWait() : HostReach::kLongestWait;
  const double wait = std::max(HTTP::retryWait(attempt), retryAfter(response).value_or(0));
  if (wait > longest) {
    const bool found = !options.hosts || options.hosts->tooLongAWait(HTTP::origin(request.url), host, wait);
    if (found && options.announce) {
      options.announce(host + " answered " + std::to_string(response.status) + " and asked to wait " +
                       fmt::sprintf("%.0f", wait) + " s; " +
                       (options.hosts ? "this pass does not ask it again" : "not asked again"));
    }
    return false;
  }
  return !(options.hosts && options.hosts->down(HTTP::origin(request.url)));
}

// send(), with the body of a success reply going to `stream` when one is given.
std::string sendWith(const HTTPRequest& request, int retries, const HTTPOptions& options, const StreamTarget* stream) {
  const Resend rule = resendRule(options, request.method.empty() ? "GET" : request.method);
  for (int attempt = 0;; ++attempt) {
    HTTPResponse response;
    try {
      response = exchangeWith(request, options, stream);
    } catch (const TransportError& error) {
      if (error.kind() == TransportError::Kind::connectionLost && rule == Resend::safe && attempt < retries &&
          !options.stop.stop_requested()) {
        waitToResend(options, HTTP::kLostConnectionWait, error.host(), "lost the connection");
        continue;
      }
      throw;
    }
    if (response.status >= 200 && response.status <= 299) return std::move(response.body);
    if (HTTP::isRetryStatus(response.status) && rule != Resend::never && attempt < retries &&
        mayWaitToResend(request, response, attempt, options)) {
      waitToResend(options, std::max(HTTP::retryWait(attempt), retryAfter(response).value_or(0)),
                   HTTP::host(request.url), "answered " + std::to_string(response.status));
      continue;
    }
    if (options.refuseMethodChange && isRedirect(response.status)) {
      throw LLMError::http(HTTP::host(request.url), response.status,
                           "the request was redirected and not sent again, as a redirect would drop its body");
    }
    throw LLMError::http(HTTP::host(request.url), response.status, redacted(errorMessage(response.body), request));
  }
}

// The request of get() and getStream().
HTTPRequest getRequest(const std::string& url, const HTTPHeaders& headers, double timeoutSeconds) {
  HTTPRequest request;
  request.url = url;
  request.timeoutSeconds = timeoutSeconds;
  request.connectTimeoutSeconds = std::min(kPostConnectTimeout, timeoutSeconds);
  for (const auto& [name, value] : headers) request.setHeader(name, value);
  return request;
}

}  // namespace

HTTPResponse HTTP::exchange(const HTTPRequest& request, const HTTPOptions& options) {
  return exchangeWith(request, options, nullptr);
}

std::string HTTP::send(const HTTPRequest& request, int retries, const HTTPOptions& options) {
  return sendWith(request, retries, options, nullptr);
}

JSONValue HTTP::postJSON(const std::string& url, const HTTPHeaders& headers, const JSONValue& body,
                         const HTTPOptions& options) {
  HTTPRequest request;
  request.method = "POST";
  request.url = url;
  // The answer may take long in silence; see the header comment.
  request.timeoutSeconds = kRequestTimeout;
  request.connectTimeoutSeconds = kPostConnectTimeout;
  request.body = body.text(false);
  request.setHeader("Content-Type", "application/json");
  for (const auto& [name, value] : headers) request.setHeader(name, value);
  const std::string data = send(request, kPostRetries, options);
  try {
    return JSONValue::parse(data);
  } catch (const JSONParseError&) {
    throw LLMError::badAnswer("response from " + host(url) + " was not JSON");
  }
}

JSONValue HTTP::postJSONDocument(const std::string& url, const HTTPHeaders& headers, const JSONValue& body,
                                 const HTTPOptions& options) {
  try {
    return postJSON(url, headers, body, options);
  } catch (const LLMError& error) {
    // postJSON's one answer of this kind is a reply that is not JSON.
    if (error.kind() != LLMError::Kind::BadAnswer) throw;
    throw OutsideDocumentError(error.text());
  }
}

std::string HTTP::get(const std::string& url, const HTTPHeaders& headers, double timeoutSeconds,
                      const HTTPOptions& options) {
  return send(getRequest(url, headers, timeoutSeconds), kGetRetries, options);
}

void HTTP::getStream(const std::string& url, const HTTPHeaders& headers, double timeoutSeconds,
                     HTTPStreamReceiver& receiver, size_t maxBytes, const HTTPOptions& options) {
  const StreamTarget stream{&receiver, maxBytes};
  sendWith(getRequest(url, headers, timeoutSeconds), kGetRetries, options, &stream);
}

JSONValue HTTP::getJSON(const std::string& url, const HTTPHeaders& headers, double timeoutSeconds,
                        const HTTPOptions& options) {
  const std::string data = get(url, headers, timeoutSeconds, options);
  try {
    return JSONValue::parse(data);
  } catch (const JSONParseError&) {
    throw OutsideDocumentError(host(url) +
                               " did not return JSON: " + text::prefixCharacters(text::repairUTF8(data), 140));
  }
}

}  // namespace drovi

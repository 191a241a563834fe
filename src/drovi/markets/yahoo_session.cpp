// The paced finance session: crumb, cookie visit, spacing and the one renewal on 401.
#include "drovi/markets/yahoo_session.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "drovi/llm/llm.h"
#include "drovi/net/host_reach.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

constexpr const char* kCrumbPath = "/v1/test/getcrumb";
constexpr std::size_t kLongestCrumb = 39;

// A crumb is short plain text: an HTML page or a JSON error object is none.
bool isCrumb(const std::string& text) {
  return !text.empty() && text::characterCount(text) <= kLongestCrumb && text.find('<') == std::string::npos &&
         text.find('{') == std::string::npos;
}

}  // namespace

YahooSession::Options YahooSession::Options::fromEnvironment() {
  Options options;
  options.queryHost = serviceAddress("DROVI_YAHOO_QUERY_URL", options.queryHost);
  options.cookieHost = serviceAddress("DROVI_YAHOO_COOKIE_URL", options.cookieHost);
  if (const char* value = std::getenv("DROVI_YAHOO_SPACING_SECONDS"); value != nullptr) {
    // Read in the C notation whatever the process locale is.
    const std::optional<double> seconds = parseNumber<double>(value);
    if (seconds && *seconds >= 0 && *seconds <= kSpacing) options.spacingSeconds = *seconds;
  }
  return options;
}

YahooSession::YahooSession(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : systemClock()),
      sleeper_(options_.sleeper ? *options_.sleeper : systemSleeper()) {
  if (!options_.http.sleeper) options_.http.sleeper = &sleeper_;
}

YahooSession& YahooSession::shared() {
  static YahooSession session;
  return session;
}

std::optional<std::string> YahooSession::crumb() const {
  std::lock_guard<std::mutex> guard(lock_);
  return crumb_;
}

void YahooSession::finished() {
  const TimePoint now = clock_.now();
  std::lock_guard<std::mutex> guard(lock_);
  last_ = now;
}

std::string YahooSession::address(std::string_view path, const std::map<std::string, std::string>& query,
                                  const std::optional<std::string>& crumb) const {
  // std::map keeps the names in ascending order; the crumb goes last.
  std::vector<std::pair<std::string, std::string>> items(query.begin(), query.end());
  if (crumb) items.emplace_back("crumb", *crumb);
  std::string url = options_.queryHost + std::string(path);
  if (!items.empty()) url += "?" + HTTP::queryString(items);
  return url;
}

std::string YahooSession::crumbValue(bool fresh, const HTTPOptions& http) {
  if (!fresh) {
    std::lock_guard<std::mutex> guard(lock_);
    if (crumb_) return *crumb_;
  }
  // The visit only lets the service set its cookie; its reply and any error are of no use.
  try {
    HTTPRequest visit;
    visit.url = options_.cookieHost + "/";
    HTTP::exchange(visit, http);
  } catch (const TransportError&) {
    // The visit failed; the crumb below is asked for all the same.
  }
  std::string reply =
      text::trimmed(text::repairUTF8(HTTP::get(options_.queryHost + kCrumbPath, {}, kCrumbTimeout, http)));
  if (!isCrumb(reply)) throw LLMError::failed("Yahoo Finance did not open a session");
  std::lock_guard<std::mutex> guard(lock_);
  crumb_ = reply;
  return reply;
}

void YahooSession::beginPass(std::shared_ptr<HostReach> hosts, std::function<void(const std::string&)> announce) {
  std::lock_guard<std::mutex> guard(lock_);
  inPass_ = true;
  refusal_.reset();
  hosts_ = hosts ? std::move(hosts) : std::make_shared<HostReach>();
  announce_ = std::move(announce);
}

std::optional<std::string> YahooSession::endPass() {
  std::lock_guard<std::mutex> guard(lock_);
  std::optional<std::string> description;
  if (inPass_ && refusal_) description = refusal_->what();
  inPass_ = false;
  refusal_.reset();
  hosts_.reset();
  announce_ = nullptr;
  return description;
}

bool YahooSession::refused() const {
  std::lock_guard<std::mutex> guard(lock_);
  return refusal_.has_value();
}

JSONValue YahooSession::json(std::string_view path, const std::map<std::string, std::string>& query, bool crumbed) {
  std::optional<TimePoint> last;
  HTTPOptions http = options_.http;
  const std::string queryOrigin = HTTP::origin(options_.queryHost);
  // Within a pass: the query host's failure that ends it, kept for the rest of the pass.
  const auto endsThePass = [&](const TransportError& error) {
    std::lock_guard<std::mutex> guard(lock_);
    if (inPass_ && !refusal_) refusal_ = error;
  };
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (refusal_) throw *refusal_;
    last = last_;
    http.hosts = hosts_;
    http.announce = announce_;
  }
  if (http.hosts) {
    if (std::optional<TransportError> down = http.hosts->down(queryOrigin)) {
      endsThePass(*down);
      throw *down;
    }
    // The refresh names the host that cannot be reached in its own line.
    http.announceUnreachable = false;
  }
  // A query host that has not answered in the pass is not spaced from: there is nothing to
  // be polite to yet.
  if (last && (!http.hosts || http.hosts->reached(queryOrigin))) {
    // A clock set back gives a negative elapsed time; the pause then stays at the spacing.
    const double elapsed = std::max(0.0, clock_.now() - *last);
    const double pause = options_.spacingSeconds - elapsed;
    if (pause > 0) {
      if (http.hosts && http.hosts->tell(pause) && http.announce) {
        http.announce("Waiting between Yahoo Finance requests (" + fmt::sprintf("%.0f", http.hosts->waited()) +
                      " s so far)");
      }
      sleeper_.sleep(pause);
    }
  }
  bool renewal = crumbed;
  std::optional<std::string> crumb;
  try {
    if (crumbed) crumb = crumbValue(false, http);
    while (true) {
      try {
        JSONValue reply = HTTP::getJSON(address(path, query, crumb), {}, kQueryTimeout, http);
        finished();
        return reply;
      } catch (const LLMError& error) {
        if (error.kind() != LLMError::Kind::Http || error.status() != 401 || !renewal) throw;
        renewal = false;
        crumb = crumbValue(true, http);
      }
    }
  } catch (const TransportError& error) {
    // The cookie visit's errors never come here: only the query host's failures end a pass.
    if (error.kind() == TransportError::Kind::cannotConnect || (http.hosts && http.hosts->down(queryOrigin))) {
      endsThePass(error);
    }
    finished();
    throw;
  } catch (const LLMError&) {
    // The second server error of the pass makes the query host down: the pass ends with it.
    if (http.hosts) {
      if (std::optional<TransportError> down = http.hosts->down(queryOrigin)) endsThePass(*down);
    }
    finished();
    throw;
  } catch (...) {
    finished();
    throw;
  }
}

}  // namespace drovi

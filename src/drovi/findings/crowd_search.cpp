// The two public post searches of the crowd mood, on a session of their own.
#include <cmath>
#include <optional>
#include <string>

#include "drovi/findings/crowd_mood.h"
#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/time.h"

namespace drovi::CrowdMood {

namespace {

constexpr double kIdleLimit = 20;
constexpr std::size_t kReplyLimit = std::size_t{8} << 20;

// One GET: the reply as JSON, or none on any failure (transport, a status other than 200, a
// body that is not JSON).
std::optional<JSONValue> get(const std::string& url) {
  HTTPRequest request;
  request.url = url;
  request.timeoutSeconds = kIdleLimit;
  request.connectTimeoutSeconds = kIdleLimit;
  request.setHeader("User-Agent", "Drovi/0.1");
  request.setHeader("Accept", "application/json");
  HTTPOptions options;
  options.separateSession = true;
  options.maxBodyBytes = kReplyLimit;
  try {
    const HTTPResponse response = HTTP::exchange(request, options);
    if (response.status != 200) return std::nullopt;
    return JSONValue::parse(response.body);
  } catch (const TransportError&) {
    return std::nullopt;
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

}  // namespace

std::vector<CrowdPost> bluesky(const std::string& query, TimePoint since, std::int64_t limit, const Clock& clock) {
  std::vector<CrowdPost> result;
  const std::string base = serviceAddress("DROVI_BLUESKY_URL", "https://public.api.bsky.app");
  const std::string sinceText = dates::formatDate(std::floor(since), "yyyy-MM-dd'T'HH:mm:ss'Z'", "UTC");
  for (const char* sort : {"top", "latest"}) {
    const std::string url =
        base + "/xrpc/app.bsky.feed.searchPosts?" +
        HTTP::queryString(
            {{"q", query}, {"limit", std::to_string(limit)}, {"sort", sort}, {"lang", "en"}, {"since", sinceText}});
    const std::optional<JSONValue> reply = get(url);
    if (!reply) continue;
    for (CrowdPost& post : parseBluesky(*reply, clock.now())) result.push_back(std::move(post));
  }
  return result;
}

std::vector<CrowdPost> hackerNews(const std::string& query, TimePoint since, std::int64_t limit, const Clock& clock) {
  const std::string base = serviceAddress("DROVI_HACKERNEWS_URL", "https://hn.algolia.com");
  // Whole seconds, the fraction dropped; a time outside the 64-bit range is no filter anyone
  // can mean, so it becomes 0.
  const double seconds = std::trunc(since);
  const std::int64_t after =
      std::isfinite(seconds) && std::fabs(seconds) < 9.2e18 ? static_cast<std::int64_t>(seconds) : 0;
  const std::string url = base + "/api/v1/search?" +
                          HTTP::queryString({{"query", query},
                                             {"tags", "comment"},
                                             {"hitsPerPage", std::to_string(limit)},
                                             {"numericFilters", "created_at_i>" + std::to_string(after)}});
  const std::optional<JSONValue> reply = get(url);
  if (!reply) return {};
  return parseHackerNews(*reply, clock.now());
}

}  // namespace drovi::CrowdMood

/*
 * Sends one news query to one of four search services and brings their different replies into a
 * single form, SearchHit. SearchService is a small value around an enum, and its methods switch on
 * that value for names, keys, addresses and request shapes. Control runs from order(), which picks
 * the usable services, to search(), which builds the request, and on to hits(), which reads the
 * reply and can be used without a request. Nothing is cached here: keys and base addresses are
 * looked up again on each use.
 */
#include "drovi/intake/search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "drovi/intake/gdelt.h"
#include "drovi/net/service_address.h"
#include "drovi/net/url_host.h"
#include "drovi/platform/text.h"
#include "drovi/platform/text_cleaner.h"
#include "drovi/platform/time.h"
#include "drovi/providers/keychain.h"

namespace drovi {

namespace {

// The host SearchHit reads: lower-cased without a leading "www.", or the whole text, lower-cased,
// when it is no address with a host.
std::string hostOf(const std::optional<AddressParts>& parts, const std::string& url) {
  std::string host = parts && !parts->host.empty() ? text::lowercased(parts->host) : url;
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

// GDELT titles carry a space before punctuation (" , " and " ."): the space moves behind the
// mark, then every run of white space becomes one space, and the ends are trimmed.
std::string repairGDELTTitle(std::string_view title) {
  // The marks are texts rather than single characters because the curly apostrophe takes three
  // bytes in UTF-8, which is why the index below advances by mark.size().
  static constexpr std::string_view kMarks[] = {",", ".", ";", ":", "!", "?", "%", "\u2019", "'"};
  std::string moved;
  moved.reserve(title.size() + 8);
  size_t i = 0;
  while (i < title.size()) {
    if (title[i] == ' ') {
      bool matched = false;
      for (std::string_view mark : kMarks) {
        // For a space at the very end, i + 1 equals the size, which substr accepts and answers
        // with an empty view, so no mark matches.
        if (title.substr(i + 1).starts_with(mark)) {
          moved += mark;
          moved += ' ';
          i += 1 + mark.size();
          // Drops the space that already followed the mark: "rise , again" becomes "rise, again"
          // with one space, not two.
          if (i < title.size() && title[i] == ' ') ++i;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    moved += title[i++];
  }
  std::string collapsed;
  collapsed.reserve(moved.size());
  bool inSpace = false;
  // Works on code points so that white space outside ASCII is seen too. A space is written only
  // once a further visible character arrives and something is already there, which trims both ends
  // without a second pass.
  for (char32_t c : text::toUTF32(moved)) {
    if (text::isWhitespaceOrNewline(c)) {
      inSpace = true;
      continue;
    }
    if (inSpace && !collapsed.empty()) collapsed += ' ';
    inSpace = false;
    text::appendUTF8(collapsed, c);
  }
  return collapsed;
}

// A text field of an object element, or none when absent or not a text.
std::optional<std::string> field(const JSONValue& element, std::string_view name) {
  return element[name].stringValue();
}

}  // namespace

// ---- SearchHit ------------------------------------------------------------------------------

std::string outletHost(const std::string& url) { return hostOf(splitAddress(url), url); }

std::string SearchHit::host() const { return outletHost(url); }

// Gives a key for comparing, not an address to open: a path "/News/Item/" adds "news/item"
// directly behind the host, with no slash between them.
std::string SearchHit::canonical() const {
  const std::optional<AddressParts> parts = splitAddress(url);
  if (!parts) return url;
  std::string path = text::lowercased(text::repairUTF8(parts->path));
  return hostOf(parts, url) + std::string(text::trimmedOf(path, "/"));
}

std::optional<TimePoint> SearchHit::date(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  // The internet date-time with a zone ("Z" or an offset), then with fractional seconds.
  static constexpr std::string_view kZoned[] = {"yyyy-MM-dd'T'HH:mm:ssXXX", "yyyy-MM-dd'T'HH:mm:ss.SSSXXX"};
  for (std::string_view pattern : kZoned) {
    if (auto time = dates::parseDate(*text, pattern, "UTC", "en_US_POSIX")) return time;
  }
  // These patterns carry no zone, so the "UTC" argument decides the time. The 'Z' of the second
  // one is quoted and therefore just a literal character, as in "20240305T101500Z".
  static constexpr std::string_view kPlain[] = {"yyyy-MM-dd'T'HH:mm:ss", "yyyyMMdd'T'HHmmss'Z'", "yyyy-MM-dd"};
  for (std::string_view pattern : kPlain) {
    if (auto time = dates::parseDate(*text, pattern, "UTC", "en_US_POSIX")) return time;
  }
  return std::nullopt;
}

// ---- SearchService --------------------------------------------------------------------------

std::optional<SearchService> SearchService::fromID(std::string_view id) {
  // Searches allCases, so a new service must be added there as well as to the enum before its id
  // can be found.
  for (Value value : allCases) {
    if (SearchService(value).id() == id) return SearchService(value);
  }
  return std::nullopt;
}

std::string SearchService::id() const {
  switch (value_) {
    case perplexity:
      return "perplexity";
    case brave:
      return "brave";
    case exa:
      return "exa";
    case gdelt:
      return "gdelt";
  }
  // Each enumerator returns above; this line only serves a value outside the enumeration.
  return {};
}

std::string SearchService::label() const {
  switch (value_) {
    case perplexity:
      return "Perplexity Search";
    case brave:
      return "Brave News";
    case exa:
      return "Exa";
    case gdelt:
      return "GDELT (free, no key)";
  }
  return {};
}

std::string SearchService::price() const {
  switch (value_) {
    case perplexity:
      return "$1 per 1,000 searches (fast); snippets carry the page text";
    case brave:
      return "$5 per 1,000; a $5 credit each month";
    case exa:
      return "$7 per 1,000, page text included; $10 a month free";
    case gdelt:
      return "free; headlines only";
  }
  return {};
}

// Null marks a service without a key, and both keyEnvironmentVariable() and key() branch on it, so
// a further keyless service needs no change in them.
const KeyVariable* SearchService::keyVariable() const {
  switch (value_) {
    case perplexity:
      return &KeyVariables::perplexity;
    case brave:
      return &KeyVariables::brave;
    case exa:
      return &KeyVariables::exa;
    case gdelt:
      return nullptr;
  }
  return nullptr;
}

std::string SearchService::account() const { return "search-" + id(); }

std::string SearchService::keyEnvironmentVariable() const {
  const KeyVariable* key = keyVariable();
  return key != nullptr ? std::string(key->variable) : std::string();
}

std::optional<std::string> SearchService::key() const {
  const KeyVariable* variable = keyVariable();
  // A present but empty text, not none, so that isReady() holds for a service that needs no key.
  // None is kept for a key that is needed and was not found.
  if (variable == nullptr) return std::string();
  std::optional<Keychain::FoundKey> found = Keychain::lookUp(*variable);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

// With the order "exa", "foo", "brave", with "brave" switched off and a key for Exa, the unknown
// "foo" is skipped, GDELT is appended, and the result is Exa, then GDELT.
std::vector<SearchService> SearchService::order(const std::vector<std::string>& order,
                                                const std::vector<std::string>& off) {
  std::vector<SearchService> named;
  for (const std::string& id : order) {
    if (auto service = fromID(id)) named.push_back(*service);
  }
  // Appended before the filter below, so the `off` list can still remove GDELT and the result may
  // be empty.
  if (std::find(named.begin(), named.end(), SearchService(gdelt)) == named.end()) named.push_back(gdelt);
  std::vector<SearchService> ready;
  for (const SearchService& service : named) {
    // Checked before isReady(), which spares the key lookup for a service that is switched off.
    if (std::find(off.begin(), off.end(), service.id()) != off.end()) continue;
    if (service.isReady()) ready.push_back(service);
  }
  return ready;
}

std::string SearchService::baseURL() const {
  switch (value_) {
    case perplexity:
      return serviceAddress("DROVI_PERPLEXITY_URL", "https://api.perplexity.ai");
    case brave:
      return serviceAddress("DROVI_BRAVE_URL", "https://api.search.brave.com");
    case exa:
      return serviceAddress("DROVI_EXA_URL", "https://api.exa.ai");
    case gdelt:
      return GDELT::baseURL();
  }
  return {};
}

std::vector<SearchHit> SearchService::search(const std::string& query, TimePoint since, int limit, double waitSeconds,
                                             const SearchContext& context) const {
  // A missing key does not stop the request here; it goes out with an empty one. Callers that
  // choose services through order() never get that far, since it leaves out those without a key.
  const std::string key = this->key().value_or("");
  const TimePoint now = (context.clock ? *context.clock : systemClock()).now();
  const std::string base = baseURL();
  // A search's POST reads, but each one is billed: sent again only after a status that says
  // the service answered none.
  HTTPOptions paid = context.http;
  // Set on a copy, so the caller's options stay as they were and the GET to Brave below uses them
  // unchanged.
  paid.resend = Resend::afterRefusal;
  JSONValue reply;
  switch (value_) {
    case perplexity: {
      JSONValue body = JSONValue::object({{"query", query},
                                          {"max_results", limit},
                                          {"search_after_date_filter", dates::formatDate(since, "MM/dd/yyyy")},
                                          {"search_type", "fast"}});
      reply = HTTP::postJSONDocument(base + "/search", {{"Authorization", "Bearer " + key}}, body, paid);
      break;
    }
    case brave: {
      const std::string url = base + "/res/v1/news/search?" +
                              HTTP::queryString({{"q", query},
                                                 {"count", std::to_string(limit)},
                                                 {"freshness", dates::formatDate(since, "yyyy-MM-dd") + "to" +
                                                                   dates::formatDate(now, "yyyy-MM-dd")},
                                                 {"extra_snippets", "true"}});
      reply = HTTP::getJSON(url, {{"X-Subscription-Token", key}, {"Accept", "application/json"}}, 30, context.http);
      break;
    }
    case exa: {
      JSONValue body =
          JSONValue::object({{"query", query},
                             {"category", "news"},
                             {"numResults", limit},
                             {"startPublishedDate", dates::formatDate(since, "yyyy-MM-dd'T'HH:mm:ss'Z'", "UTC")},
                             {"contents", JSONValue::object({{"text", JSONValue::object({{"maxCharacters", 800}})}})}});
      reply = HTTP::postJSONDocument(base + "/search", {{"x-api-key", key}}, body, paid);
      break;
    }
    case gdelt: {
      // GDELT takes a length of time back from now instead of a start date. Whole hours are sent,
      // rounded down: 26.5 hours give "26h". Anything under an hour, a `since` in the future and a
      // difference that is not finite all give "1h".
      const double hours = std::isfinite(now - since) ? std::floor((now - since) / 3600) : 1;
      // The upper bound is applied before the cast, because converting a double too large for long
      // long is undefined behaviour.
      const long long span = hours >= 1 ? (hours < 1e9 ? static_cast<long long>(hours) : 1'000'000'000LL) : 1;
      const std::string url = base + "/api/v2/doc/doc?" +
                              HTTP::queryString({{"query", query + " sourcelang:english"},
                                                 {"mode", "artlist"},
                                                 {"format", "json"},
                                                 {"maxrecords", std::to_string(std::max(limit, 25))},
                                                 {"timespan", std::to_string(span) + "h"},
                                                 {"sort", "hybridrel"}});
      GDELTGate& gate = context.gate ? *context.gate : GDELTGate::shared();
      reply = gate.json(url, 40, waitSeconds);
      break;
    }
  }
  return hits(reply);
}

std::vector<SearchHit> SearchService::hits(const JSONValue& reply) const {
  std::vector<SearchHit> found;
  // An unexpected reply counts as no hits rather than as an error, so the caller simply sees an
  // empty result.
  if (reply.objectValue() == nullptr) return found;
  const JSONValue& list = reply[value_ == gdelt ? "articles" : "results"];
  if (list.kind() != JSONValue::Kind::Array) return found;
  for (const JSONValue& element : list.arrayValue()) {
    if (element.objectValue() == nullptr) continue;
    std::optional<std::string> title = field(element, "title");
    std::optional<std::string> snippet;
    std::optional<std::string> dateText;
    switch (value_) {
      case perplexity:
        snippet = field(element, "snippet");
        dateText = field(element, "date");
        break;
      case brave: {
        // The description and the extra snippets are joined into one text, description first;
        // extras that are not texts are left out.
        std::vector<std::string> parts = {field(element, "description").value_or("")};
        for (const JSONValue& extra : element["extra_snippets"].arrayValue()) {
          if (auto text = extra.stringValue()) parts.push_back(*text);
        }
        snippet = text::joined(parts, " ");
        dateText = field(element, "page_age");
        break;
      }
      case exa:
        snippet = field(element, "text");
        dateText = field(element, "publishedDate");
        break;
      case gdelt:
        // Done for GDELT alone and before the general clean-up below, which all titles go through.
        if (title) title = repairGDELTTitle(*title);
        snippet = std::string();
        dateText = field(element, "seendate");
        break;
    }
    if (!title) continue;
    std::string cleanTitle = TextCleaner::plain(*title);
    // Tested again after cleaning, since a title with content before it may have none left.
    if (cleanTitle.empty()) continue;
    const std::optional<std::string> url = field(element, "url");
    // Covers "https" as well, but the test is case-sensitive.
    if (!url || !url->starts_with("http")) continue;
    // Only the title and the address are required. Without a snippet the text is empty, and an
    // absent or unreadable date leaves `published` unset instead of dropping the hit.
    found.push_back({std::move(cleanTitle), *url, TextCleaner::plain(snippet.value_or("")), SearchHit::date(dateText)});
  }
  return found;
}

}  // namespace drovi

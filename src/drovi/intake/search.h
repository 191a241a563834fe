#pragma once
// The web and news search services the live scans and the question searches ask
// (Perplexity Search, Brave News, Exa and GDELT's article list), and SearchHit, one article
// a search found.
//
// Each service is reached at its public API host unless an environment variable names
// another base address (read on every request; trailing "/" dropped): DROVI_PERPLEXITY_URL,
// DROVI_BRAVE_URL, DROVI_EXA_URL; GDELT goes through the GDELT gate at GDELT::baseURL()
// (DROVI_GDELT_URL). Keys travel only in request headers, never in an address.
//
// Counting requests, choosing the next service after an empty answer and de-duplicating
// across services are the news search's work (news_search.h), not this file's.
//
// Thread safety: no shared state of its own; searches on different services may run at
// once. GDELT requests are spaced by the gate they are sent through.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/platform/clock.h"
#include "drovi/records/key_variables.h"

namespace drovi {

class GDELTGate;

// One article a search found.
struct SearchHit {
  std::string title;    // cleaned to plain text, never empty
  std::string url;      // as the service gave it; begins with "http"
  std::string snippet;  // plain text, may be empty
  std::optional<TimePoint> published;

  // The outlet: the address's host lower-cased (the whole address when it has no host),
  // then a leading "www." dropped once.
  std::string host() const;
  // The key by which two hits are the same article: host() followed by the address's path
  // lower-cased and trimmed of "/" at both ends (scheme, port, query and fragment take no
  // part); the address unchanged when it does not parse.
  std::string canonical() const;

  // The date reader of every service, first success wins: an internet date-time with a
  // zone, the same with fractional seconds, then (UTC) "yyyy-MM-dd'T'HH:mm:ss",
  // "yyyyMMdd'T'HHmmss'Z'" and "yyyy-MM-dd". None for no text, the empty text or anything
  // else.
  static std::optional<TimePoint> date(const std::optional<std::string>& text);

  bool operator==(const SearchHit&) const = default;
};

// The host of an address as SearchHit::host reads it.
std::string outletHost(const std::string& url);

// What a search needs besides its query; the defaults suit production.
struct SearchContext {
  const Clock* clock = nullptr;  // "now" for date windows; null: systemClock()
  HTTPOptions http;              // retries' sleeper and size limit
  GDELTGate* gate = nullptr;     // null: GDELTGate::shared()
};

class SearchService {
 public:
  enum Value { perplexity, brave, exa, gdelt };

  constexpr SearchService(Value value) : value_(value) {}  // NOLINT: a case is a service

  // The four in declaration order.
  static constexpr std::array<Value, 4> allCases = {perplexity, brave, exa, gdelt};
  // The service whose id is exactly `id` (case-sensitive), or none.
  static std::optional<SearchService> fromID(std::string_view id);

  Value value() const { return value_; }
  // "perplexity", "brave", "exa", "gdelt".
  std::string id() const;
  // "Perplexity Search", "Brave News", "Exa", "GDELT (free, no key)".
  std::string label() const;
  std::string price() const;
  // "search-" + id(): the keychain account of the key.
  std::string account() const;
  // The service's entry in the registry of key variables (records/key_variables.h); null for
  // GDELT, which needs no key.
  const KeyVariable* keyVariable() const;
  // PERPLEXITY_API_KEY, BRAVE_API_KEY, EXA_API_KEY (keyVariable()'s); "" for GDELT.
  std::string keyEnvironmentVariable() const;
  bool needsKey() const { return value_ != gdelt; }

  // The key to send: "" for GDELT; else the environment variable when present and not
  // empty; else, unless DROVI_NO_KEYCHAIN is present, a non-empty keychain item of
  // account(); else none.
  std::optional<std::string> key() const;
  bool isReady() const { return key().has_value(); }

  // The services to ask, in order: the ids of `order` that name one (a repeated id gives
  // the service twice), GDELT appended when not named, less those in `off` and those
  // without a key.
  static std::vector<SearchService> order(const std::vector<std::string>& order, const std::vector<std::string>& off);

  // The base address: the service's environment variable (DROVI_<ID>_URL) when set and not
  // empty, without trailing "/", else its public API host.
  std::string baseURL() const;

  // One request for news about `query` published since `since`, `limit` results asked;
  // `waitSeconds` is the longest wait for the GDELT gate's slot (GDELT only). Errors of the HTTP
  // helper and of the gate pass through unchanged; a reply of another shape gives no hits.
  std::vector<SearchHit> search(const std::string& query, TimePoint since, int limit, double waitSeconds,
                                const SearchContext& context = {}) const;

  // The hits of a service's reply (the part of search() after the request), in the reply's
  // order: elements of "results" ("articles" for GDELT) that are objects with a usable
  // title and an address beginning with "http".
  std::vector<SearchHit> hits(const JSONValue& reply) const;

  bool operator==(const SearchService&) const = default;

 private:
  Value value_;
};

}  // namespace drovi

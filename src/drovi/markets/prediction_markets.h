#pragma once
// PredictionMarkets: the importers of open yes/no markets from three public prediction
// markets (Polymarket, Manifold, Kalshi). Each turns the markets it keeps into NewQuestion
// records carrying the market's current YES price as marketProb, with the origin
// "polymarket", "manifold" or "kalshi", the market's id as externalID and the market's public
// page as externalURL. They need no key, write nothing to the database and log nothing:
// storing the questions is the caller's business (panel/question_intake.h).
//
// Every request is a GET through HTTP::getJSON without extra headers, sent one after
// another. A failed request (transport error, error status, a reply that is not JSON) costs
// only its tag or term (Polymarket, Manifold) or the whole call (Kalshi, which then gives
// nothing), and its error is reported in the result; a reply or an item of the wrong shape
// is passed over without a word. No importer throws (beyond std::bad_alloc).
//
// Prices: a value read "as a number" is JSONValue::doubleValue (a number, or a text holding
// one, "N%" meaning N/100). A kept price lies strictly between 0.03 and 0.97.
//
// The readers of resolved markets and their price histories (resolvedManifold,
// resolvedPolymarket, crowdPath) feed the reference-case corpus (modules/reference_cases.h).
// They send the same keyless GETs (30 s each) and never throw either: a failed request skips
// its term or tag (and is reported in the result), or makes the crowd path a failure the
// caller may retry.
//
// Thread safety: the importers share no state; any number may run at once on any threads.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/net/http.h"
#include "drovi/platform/clock.h"
#include "drovi/records/question.h"
#include "drovi/records/reference_case.h"

namespace drovi::PredictionMarkets {

// The Polymarket tags asked, in this order.
inline constexpr std::array<std::string_view, 5> polymarketTags = {"geopolitics", "politics", "economy", "world",
                                                                   "tech"};
// The Manifold search terms asked, in this order.
inline constexpr std::array<std::string_view, 8> manifoldTerms = {"war",    "election", "recession", "China",
                                                                  "Russia", "AI",       "Fed",       "Iran"};
// The Kalshi event categories kept, matched exactly (case-sensitive).
inline constexpr std::array<std::string_view, 7> kalshiCategories = {
    "Politics", "World", "Economics", "Financials", "Elections", "Science and Technology", "Companies"};

// The public sites whose market pages the Polymarket and Kalshi questions link to.
// outside address: links, stored and shown, never asked.
inline constexpr std::string_view kPolymarketSite = "https://polymarket.com";
inline constexpr std::string_view kKalshiSite = "https://kalshi.com";

// Where the importers send their requests, and what they compare deadlines with.
struct Options {
  // The base addresses of the three public interfaces (no trailing "/").
  std::string polymarketAPI = "https://gamma-api.polymarket.com";
  std::string manifoldAPI = "https://api.manifold.markets";
  std::string kalshiAPI = "https://api.elections.kalshi.com";
  // Polymarket's price-history interface, and the site the resolved markets' pages are on.
  std::string polymarketPricesAPI = "https://clob.polymarket.com";
  std::string polymarketSite = std::string(kPolymarketSite);
  // "Now" for deadlines; null means systemClock(). Not owned.
  const Clock* clock = nullptr;
  // Retry waits and the size limit of replies.
  HTTPOptions http;

  // The defaults, with the address of each interface replaced by the environment variable
  // DROVI_POLYMARKET_URL, DROVI_MANIFOLD_URL or DROVI_KALSHI_URL when that is set and not
  // empty (a trailing "/" is dropped); likewise the price-history interface and the site of
  // the resolved markets by DROVI_POLYMARKET_PRICES_URL and DROVI_POLYMARKET_SITE_URL.
  static Options fromEnvironment();
};

// What one importer gives: its questions (open ones, NewQuestion, or resolved ones,
// ResolvedQuestion), and the failures of its requests.
template <class Question>
struct Import {
  std::vector<Question> questions;
  // Requests sent.
  int requests = 0;
  // The error of each failed request, in the order sent.
  std::vector<std::string> errors;

  // True when every request failed: the market could not be read at all.
  bool failed() const { return requests > 0 && errors.size() == static_cast<std::size_t>(requests); }
};
using Imported = Import<NewQuestion>;
using ResolvedImport = Import<ResolvedQuestion>;

// The line that says what failed of an import from the market `name` ("Manifold"): "NAME
// failed: ERROR" when every request failed, "NAME: N of M requests failed: ERROR" when some
// did (ERROR the first one's); none when none did.
template <class Question>
std::optional<std::string> problemLine(std::string_view name, const Import<Question>& import) {
  if (import.errors.empty()) return std::nullopt;
  if (import.failed()) return std::string(name) + " failed: " + import.errors.front();
  return std::string(name) + ": " + std::to_string(import.errors.size()) + " of " + std::to_string(import.requests) +
         " requests failed: " + import.errors.front();
}

// Polymarket: for each tag of polymarketTags, the `perTag` open events with the most volume
// in the last day ("/events", 30 s). Of each event, its yes/no markets that are not closed,
// priced within the bounds and not past their end date are sorted by their price's distance
// from 0.5 (equal distances keep reply order), and the first two are kept unless an earlier
// tag already gave them. criteria: the first 1,500 characters of the description; deadline:
// "endDate" (none when absent or unreadable); category: the tag; externalURL: the site's
// "/event/" page of the event's slug.
Imported polymarket(int perTag, const Options& options = Options::fromEnvironment());

// Manifold: for each term of manifoldTerms, the first `perTerm` markets of its search reply
// ("/v0/search-markets": open binary markets by liquidity, 12 asked, 30 s) that are priced
// within the bounds, have more than 24 unique bettors, were not met before in this call and
// do not close in the past. criteria: "Resolves as the linked Manifold market resolves.";
// deadline: "closeTime" in milliseconds (none when absent or not a finite number); category:
// the term; externalURL: the market's "url".
Imported manifold(int perTerm, const Options& options = Options::fromEnvironment());

// Kalshi: the open events with their markets in one request ("/trade-api/v2/events", 40 s).
// Of each event of a kalshiCategories category with one or two markets, the markets closing
// after now and within 730 days, priced within the bounds (the mean of the YES bid and ask
// when both are positive, else the last price), in reply order, until `limit` questions are
// held. criteria: "rules_primary"; deadline: "close_time"; category: the event's category;
// externalURL: the site's "/markets/" page of the event's ticker.
Imported kalshi(int limit, const Options& options = Options::fromEnvironment());

// ---- Resolved markets ----------------------------------------------------------------------

// The 33 Manifold search terms of the reference-case corpus: manifoldTerms, then 25 more.
const std::vector<std::string>& referenceTerms();

// For each term in order, the resolved binary markets of its search reply
// ("/v0/search-markets", filter "resolved", by liquidity, `perTerm` asked) that resolved
// "YES" or "NO" and had at least 20 unique bettors, in reply order; dates from "createdTime"
// and "resolutionTime" in milliseconds. A market found under two terms comes twice. Each
// request that failed (a reply that is not JSON included) is counted with its error.
ResolvedImport resolvedManifold(const std::vector<std::string>& terms, int perTerm,
                                const Options& options = Options::fromEnvironment());

// For each tag in order, the markets of its `perTag` closed events with the most volume
// ("/events"): "Yes"/"No" markets whose first price is above 0.99 (YES) or below 0.01 (NO),
// each with the first "clobTokenIds" entry as its price reference, "startDate" as its opening
// and "closedTime" (else "endDate") as its resolution, grouped by the event's slug. Failed
// requests are counted as resolvedManifold's are.
ResolvedImport resolvedPolymarket(const std::vector<std::string>& tags, int perTag,
                                  const Options& options = Options::fromEnvironment());

// What seeking one market's crowd path gave.
struct CrowdLookup {
  // The path, when one was read.
  std::optional<CrowdPath> path;
  // True when a request failed for a reason that may pass (a transport error, or a status the
  // HTTP helper sends again: 408, 429, 5xx): the market is worth seeking again later. False
  // for a real miss: a short life, no price reference, a moment without a price, an unknown
  // source, any other status or a reply that is not JSON.
  bool failed = false;
};

// The crowd's price of YES early, midway and late in a resolved market's life
// (CrowdPath::moments, then CrowdPath::sample). Polymarket: one request for the price history
// of `priceRef` ("/prices-history", the reference percent-encoded). Manifold: for each moment
// the last bet before it ("/v0/bets"); a failed request ends the lookup. No request is made
// for a life of two days or less, a Polymarket market without a reference or another source.
CrowdLookup crowdPath(const std::string& source, const std::string& externalID, const std::string& priceRef,
                      TimePoint opened, TimePoint closed, const Options& options = Options::fromEnvironment());

}  // namespace drovi::PredictionMarkets

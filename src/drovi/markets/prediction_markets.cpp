/*
 * Asks public prediction markets for yes/no questions, turns their JSON replies into question
 * records, and looks up how the crowd's price moved during a resolved market's life. The importers
 * follow one path: build a URL, send it through fetch, which counts the request and notes its
 * error, then walk the reply and drop items that lack a needed field. Between calls only the fixed
 * list of reference terms is kept; the sets of ids already met live within one call. crowdPath
 * works on the ids and price references the resolved readers produce, and sends its own requests
 * because it must tell a passing failure from a final one.
 */
#include "drovi/markets/prediction_markets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi::PredictionMarkets {

namespace {

// Both bounds are exclusive: a price of exactly 0.03 or 0.97 is dropped.
constexpr double kLowestPrice = 0.03;
constexpr double kHighestPrice = 0.97;
constexpr std::size_t kCriteriaCharacters = 1500;
// More are asked for than a small perTerm needs, because the price, bettor, duplicate and deadline
// checks run on the reply. It also caps the yield: a perTerm above 12 still gives at most 12 for
// each term, if the service honours the limit.
constexpr int kManifoldAsked = 12;
constexpr int kManifoldMinimumBettors = 25;
// In seconds, the unit of TimePoint arithmetic here: 730 * 86,400 = 63,072,000.
constexpr double kKalshiHorizon = 63'072'000;  // 730 days
constexpr double kPolymarketTimeout = 30;
constexpr double kManifoldTimeout = 30;
constexpr double kKalshiTimeout = 40;
constexpr std::string_view kManifoldCriteria = "Resolves as the linked Manifold market resolves.";

// A NaN price fails both comparisons, so it is rejected without a check of its own.
bool withinPriceBounds(double price) { return price > kLowestPrice && price < kHighestPrice; }

// An object with at least one member.
bool isFilledObject(const JSONValue& value) {
  const JSONValue::Object* members = value.objectValue();
  return members != nullptr && !members->empty();
}

// Makes an optional text field harmless: a missing or non-text value becomes the fallback instead
// of costing the whole market. Fields a question cannot do without are read with stringValue and
// tested instead.
std::string textOr(const JSONValue& value, std::string fallback = "") {
  return value.stringValue().value_or(std::move(fallback));
}

// A JSON text held inside a text field ("outcomes", "outcomePrices"); none when the field
// is not text or its text is not JSON.
std::optional<JSONValue> embeddedJSON(const JSONValue& field) {
  // The field is text that itself holds JSON, such as "[\"Yes\", \"No\"]", so it has to be parsed
  // a second time after the reply.
  const std::optional<std::string> text = field.stringValue();
  if (!text) return std::nullopt;
  try {
    return JSONValue::parse(*text);
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

// GETs `url` as JSON, counting the request in `into`; none when the request fails in any
// way, its error noted in `into`.
template <class Question>
std::optional<JSONValue> fetch(const std::string& url, double timeoutSeconds, const Options& options,
                               Import<Question>& into) {
  // Counted before the attempt, so that a failed request is in the total too; Import::failed
  // compares this count with the number of errors.
  ++into.requests;
  try {
    return HTTP::getJSON(url, {}, timeoutSeconds, options.http);
  } catch (const ServiceError& error) {
    // Only the text of the error survives here. A caller that needs its kind, as crowdPath does,
    // cannot go through fetch.
    into.errors.emplace_back(error.what());
    return std::nullopt;
  }
}

// The importers read this after each reply has arrived, so that time spent waiting or retrying
// counts against the deadlines.
TimePoint now(const Options& options) { return (options.clock ? *options.clock : systemClock()).now(); }

// ---- Polymarket ------------------------------------------------------------------------------

struct Candidate {
  // The price below repeats this question's marketProb; polymarket sorts an event's candidates by
  // it.
  NewQuestion question;
  double price = 0;
};

// One market of an event as a candidate question, or none when the market does not qualify.
std::optional<Candidate> polymarketCandidate(const JSONValue& market, std::string_view tag, const std::string& slug,
                                             TimePoint now) {
  if (!isFilledObject(market)) return std::nullopt;
  // Only a value that reads as true excludes the market; a missing "closed" field lets it through.
  if (market["closed"].boolValue() == true) return std::nullopt;
  const std::optional<std::string> id = market["id"].stringValue();
  const std::optional<std::string> question = market["question"].stringValue();
  if (!id || !question) return std::nullopt;

  const std::optional<JSONValue> outcomes = embeddedJSON(market["outcomes"]);
  if (!outcomes) return std::nullopt;
  std::vector<std::string> names;
  // Entries that are not text are left out before the comparison below, and a parsed value that is
  // not a list gives no names, which fails it.
  for (const JSONValue& outcome : outcomes->arrayValue()) {
    if (auto name = outcome.stringValue()) names.push_back(std::move(*name));
  }
  // The order matters as well as the words: the first entry of "outcomePrices" is taken as the
  // price of YES. With "No" listed first the probability would be turned round, so such a market
  // is dropped.
  if (names != std::vector<std::string>{"Yes", "No"}) return std::nullopt;

  const std::optional<JSONValue> prices = embeddedJSON(market["outcomePrices"]);
  if (!prices) return std::nullopt;
  // For prices of ["0.62", "0.38"] this gives 0.62, the price of "Yes"; the second price is not
  // read.
  const std::optional<double> price = (*prices)[0].doubleValue();
  if (!price || !withinPriceBounds(*price)) return std::nullopt;

  std::optional<TimePoint> deadline;
  if (auto endDate = market["endDate"].stringValue()) deadline = TimeUtil::parseDate(*endDate);
  // A market without a readable end date is kept with no deadline, and one that ends exactly now
  // still passes.
  if (deadline && *deadline < now) return std::nullopt;

  Candidate candidate;
  candidate.price = *price;
  NewQuestion& q = candidate.question;
  q.text = *question;
  q.criteria = text::prefixCharacters(textOr(market["description"]), kCriteriaCharacters);
  q.deadline = deadline;
  q.category = std::string(tag);
  q.origin = "polymarket";
  q.externalID = *id;
  q.externalURL = std::string(kPolymarketSite) + "/event/" + slug;
  q.marketProb = *price;
  return candidate;
}

// ---- Manifold --------------------------------------------------------------------------------

// The whole-number part of the bettor count is above 24; a count that is absent or not a
// finite number never is.
bool enoughBettors(const JSONValue& count) {
  const std::optional<double> value = count.doubleValue();
  // The finite test is needed because infinity would pass the comparison. Truncation makes 24.9
  // count as 24, which is rejected, and 25.7 as 25, which is kept.
  return value && std::isfinite(*value) && std::trunc(*value) >= kManifoldMinimumBettors;
}

// ---- Kalshi ----------------------------------------------------------------------------------

bool isKalshiCategory(std::string_view category) {
  // The comparison is exact, so a category written in another case or with extra spaces is not
  // imported.
  return std::find(kalshiCategories.begin(), kalshiCategories.end(), category) != kalshiCategories.end();
}

// A price field read as a number; 0 when absent or unreadable.
double priceField(const JSONValue& value) { return value.doubleValue().value_or(0); }

}  // namespace

// Each default set in Options is handed over as the fallback, so an address without an override
// keeps its public value.
Options Options::fromEnvironment() {
  Options options;
  options.polymarketAPI = serviceAddress("DROVI_POLYMARKET_URL", options.polymarketAPI);
  options.manifoldAPI = serviceAddress("DROVI_MANIFOLD_URL", options.manifoldAPI);
  options.kalshiAPI = serviceAddress("DROVI_KALSHI_URL", options.kalshiAPI);
  options.polymarketPricesAPI = serviceAddress("DROVI_POLYMARKET_PRICES_URL", options.polymarketPricesAPI);
  options.polymarketSite = serviceAddress("DROVI_POLYMARKET_SITE_URL", options.polymarketSite);
  return options;
}

Imported polymarket(int perTag, const Options& options) {
  Imported imported;
  std::vector<NewQuestion>& result = imported.questions;
  // Shared by all tags, so a market listed under two of them is kept once, with the first tag as
  // its category.
  std::unordered_set<std::string> seen;
  for (std::string_view tag : polymarketTags) {
    const std::string url =
        options.polymarketAPI + "/events?tag_slug=" + std::string(tag) +
        "&active=true&closed=false&order=volume24hr&ascending=false&limit=" + std::to_string(perTag);
    const std::optional<JSONValue> reply = fetch(url, kPolymarketTimeout, options, imported);
    // A failed tag leaves the questions of earlier tags in place and the loop goes on with the
    // next one.
    if (!reply) continue;
    const TimePoint at = now(options);
    for (const JSONValue& event : reply->arrayValue()) {
      if (event.objectValue() == nullptr) continue;
      const std::string slug = textOr(event["slug"]);
      std::vector<Candidate> candidates;
      for (const JSONValue& market : event["markets"].arrayValue()) {
        if (auto candidate = polymarketCandidate(market, tag, slug, at)) candidates.push_back(std::move(*candidate));
      }
      // Puts the least decided markets first. Prices 0.30, 0.55, 0.80 and 0.48 lie 0.20, 0.05,
      // 0.30 and 0.02 from 0.5, so 0.48 and 0.55 come first and are the two taken.
      std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::abs(a.price - 0.5) < std::abs(b.price - 0.5);
      });
      // The cut to two comes before the duplicate check, so a market already met uses up its place
      // and the event's third candidate does not move up.
      const std::size_t taken = std::min<std::size_t>(candidates.size(), 2);
      for (std::size_t i = 0; i < taken; ++i) {
        // The id has to go into the set before the next line moves the question, and its
        // externalID with it, into the result.
        if (!seen.insert(candidates[i].question.externalID).second) continue;
        result.push_back(std::move(candidates[i].question));
      }
    }
  }
  return imported;
}

Imported manifold(int perTerm, const Options& options) {
  Imported imported;
  std::vector<NewQuestion>& result = imported.questions;
  std::unordered_set<std::string> seen;
  for (std::string_view term : manifoldTerms) {
    // queryString builds the query from the pairs, while the tags in polymarket are joined into
    // the URL as they stand.
    const std::string url = options.manifoldAPI + "/v0/search-markets?" +
                            HTTP::queryString({{"term", std::string(term)},
                                               {"sort", "liquidity"},
                                               {"filter", "open"},
                                               {"contractType", "BINARY"},
                                               {"limit", std::to_string(kManifoldAsked)}});
    const std::optional<JSONValue> reply = fetch(url, kManifoldTimeout, options, imported);
    if (!reply) continue;
    const TimePoint at = now(options);
    int kept = 0;
    for (const JSONValue& market : reply->arrayValue()) {
      // Only markets that were kept count towards perTerm, so rejected ones do not use up places.
      // With perTerm at zero or below the requests are still sent but nothing is kept.
      if (kept >= perTerm) break;
      if (!isFilledObject(market)) continue;
      const std::optional<std::string> id = market["id"].stringValue();
      const std::optional<std::string> question = market["question"].stringValue();
      if (!id || !question) continue;
      const std::optional<double> probability = market["probability"].doubleValue();
      if (!probability || !withinPriceBounds(*probability)) continue;
      if (!enoughBettors(market["uniqueBettorCount"])) continue;
      // Comes after the price and bettor checks, so a market that failed those is not marked as
      // met. A repeat from an earlier term is skipped without counting towards perTerm, and the
      // next market in the reply can take the place.
      if (!seen.insert(*id).second) continue;
      std::optional<TimePoint> deadline;
      // The service gives milliseconds and TimePoint counts seconds: 90,000,000 becomes 90,000. A
      // value that usableTime refuses leaves the market without a deadline rather than dropping
      // it.
      if (auto closeTime = market["closeTime"].doubleValue()) deadline = TimeUtil::usableTime(*closeTime / 1000);
      if (deadline && *deadline < at) continue;

      NewQuestion q;
      q.text = *question;
      q.criteria = std::string(kManifoldCriteria);
      q.deadline = deadline;
      q.category = std::string(term);
      q.origin = "manifold";
      q.externalID = *id;
      q.externalURL = textOr(market["url"]);
      q.marketProb = *probability;
      result.push_back(std::move(q));
      ++kept;
    }
  }
  return imported;
}

Imported kalshi(int limit, const Options& options) {
  Imported imported;
  std::vector<NewQuestion>& result = imported.questions;
  // Needed because the limit is tested below only after a question has been added: a limit of 0
  // would otherwise give one question. It also returns before any request, so failed() is false
  // for this result.
  if (limit <= 0) return imported;
  const std::optional<JSONValue> reply =
      fetch(options.kalshiAPI + "/trade-api/v2/events?limit=200&status=open&with_nested_markets=true", kKalshiTimeout,
            options, imported);
  if (!reply) return imported;
  const TimePoint at = now(options);
  const TimePoint horizon = at + kKalshiHorizon;
  for (const JSONValue& event : (*reply)["events"].arrayValue()) {
    const std::optional<std::string> category = event["category"].stringValue();
    if (!category || !isKalshiCategory(*category)) continue;
    // A reference into the reply, which stays alive until the function returns.
    const JSONValue::Array& markets = event["markets"].arrayValue();
    // Events split into three or more markets are passed over whole, before any of their markets
    // is looked at.
    if (markets.empty() || markets.size() > 2) continue;
    // The page belongs to the event, so both markets of a two-market event get the same link.
    const std::string page = std::string(kKalshiSite) + "/markets/" + textOr(event["event_ticker"]);
    for (const JSONValue& market : markets) {
      if (!isFilledObject(market)) continue;
      const std::optional<std::string> ticker = market["ticker"].stringValue();
      const std::optional<std::string> title = market["title"].stringValue();
      if (!ticker || !title) continue;
      const std::optional<std::string> closeText = market["close_time"].stringValue();
      const std::optional<TimePoint> close = closeText ? TimeUtil::parseDate(*closeText) : std::nullopt;
      // Unlike the other two importers, a readable close time is required here, and both ends are
      // exclusive: closing exactly now or exactly at the horizon drops the market.
      if (!close || !(*close > at && *close < horizon)) continue;

      const double bid = priceField(market["yes_bid_dollars"]);
      const double ask = priceField(market["yes_ask_dollars"]);
      // A bid of 0.40 and an ask of 0.46 give 0.43. If either side is missing or zero, the mean
      // would be pulled far off, so the last traded price is used.
      const double price = bid > 0 && ask > 0 ? (bid + ask) / 2 : priceField(market["last_price_dollars"]);
      if (!withinPriceBounds(price)) continue;

      NewQuestion q;
      q.text = *title;
      q.criteria = textOr(market["rules_primary"]);
      q.deadline = close;
      q.category = *category;
      q.origin = "kalshi";
      q.externalID = *ticker;
      q.externalURL = page;
      q.marketProb = price;
      result.push_back(std::move(q));
      // Returns at once, possibly between the two markets of one event, so the result never
      // exceeds the limit.
      if (result.size() >= static_cast<std::size_t>(limit)) return imported;
    }
  }
  return imported;
}

// ---- Resolved markets ----------------------------------------------------------------------

namespace {

constexpr double kResolvedTimeout = 30;
constexpr std::int64_t kResolvedMinimumBettors = 20;
// Exclusive like its counterpart below: a market at exactly 0.99 or 0.01 does not count as
// settled.
constexpr double kSettledHigh = 0.99;
constexpr double kSettledLow = 0.01;

// The string entries of a list held as JSON text in `field`, or none when the text is
// missing or does not parse (a parsed value that is not a list gives no entries).
std::optional<std::vector<std::string>> embeddedStrings(const JSONValue& field) {
  const std::optional<JSONValue> list = embeddedJSON(field);
  if (!list) return std::nullopt;
  std::vector<std::string> entries;
  for (const JSONValue& entry : list->arrayValue()) {
    if (auto text = entry.stringValue()) entries.push_back(std::move(*text));
  }
  // Entries that are not text were skipped, so positions in this list can differ from those in the
  // source list.
  return entries;
}

// A time given in milliseconds since 1970; none when it is missing or, in seconds, not a
// date the calendar can hold.
std::optional<TimePoint> milliseconds(const JSONValue& value) {
  // Shared by the resolved readers and the bet times in crowdPath, so that the division by 1000 is
  // not forgotten in one of them.
  const std::optional<double> ms = value.doubleValue();
  if (!ms) return std::nullopt;
  return TimeUtil::usableTime(*ms / 1000);
}

// Turns one market of a closed event into a resolved question. The outcome is not read from a
// field of its own but inferred from where the YES price ended, so a market whose price stopped
// between the two limits is left out.
std::optional<ResolvedQuestion> resolvedPolymarketMarket(const JSONValue& market, const std::string& tag,
                                                         const std::string& slug, const Options& options) {
  if (!isFilledObject(market)) return std::nullopt;
  const std::optional<std::string> id = market["id"].stringValue();
  const std::optional<std::string> question = market["question"].stringValue();
  if (!id || !question) return std::nullopt;
  // A missing or non-text "outcomes" counts as empty text, which does not parse.
  const std::optional<std::vector<std::string>> outcomes = embeddedStrings(market["outcomes"]);
  // The same order rule as for open markets: the first price stands for YES only when "Yes" comes
  // first.
  if (!outcomes || *outcomes != std::vector<std::string>{"Yes", "No"}) return std::nullopt;
  const std::optional<JSONValue> prices = embeddedJSON(market["outcomePrices"]);
  if (!prices) return std::nullopt;
  const std::optional<double> price = (*prices)[0].doubleValue();
  // 0.995 passes as YES and 0.004 as NO, while 0.5 is dropped. NaN fails both comparisons and is
  // dropped too.
  if (!price || !(*price > kSettledHigh || *price < kSettledLow)) return std::nullopt;

  ResolvedQuestion q;
  q.source = "polymarket";
  q.externalID = *id;
  q.text = *question;
  // One comparison is enough, since the check above leaves only prices above 0.99 or below 0.01.
  q.outcome = *price > kSettledHigh;
  if (auto start = market["startDate"].stringValue()) q.openedAt = TimeUtil::parseDate(*start);
  if (auto closed = market["closedTime"].stringValue()) {
    // The end date is used only when "closedTime" is not text; a text that cannot be parsed leaves
    // the resolution time empty. Neither case drops the market.
    q.resolvedAt = TimeUtil::parseDate(*closed);
  } else if (auto end = market["endDate"].stringValue()) {
    q.resolvedAt = TimeUtil::parseDate(*end);
  }
  q.topic = tag;
  q.url = options.polymarketSite + "/event/" + slug;
  // Markets of one event share a group through its slug. The market's own id stands in for an
  // empty slug, otherwise unrelated markets would all land in the group "polymarket:".
  q.group = "polymarket:" + (slug.empty() ? *id : slug);
  // A market without tokens is still returned, with an empty priceRef, for which crowdPath gives
  // an empty lookup without a request.
  if (const auto tokens = embeddedStrings(market["clobTokenIds"]); tokens && !tokens->empty()) {
    q.priceRef = tokens->front();
  }
  return q;
}

// A time as whole milliseconds since 1970, cut toward zero; none when out of range.
std::optional<std::int64_t> wholeMilliseconds(TimePoint t) {
  // Cutting 1.2345 seconds gives 1234 milliseconds. The range test has to precede the cast,
  // because converting a double that does not fit in 64 bits is undefined; 9.2e18 lies just below
  // the largest value, about 9.22e18.
  const double ms = std::trunc(t * 1000);
  if (!std::isfinite(ms) || ms < -9.2e18 || ms > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// The lookup a failed request leaves: worth seeking again when the failure may pass.
CrowdLookup failedLookup(const std::exception& error) {
  // The second member is CrowdLookup::failed: true tells the caller that asking again later may
  // help.
  if (dynamic_cast<const TransportError*>(&error) != nullptr) return {std::nullopt, true};
  if (const auto* llm = dynamic_cast<const LLMError*>(&error)) {
    // An HTTP error counts as passing only if its status is one the HTTP helper would send again;
    // other kinds, such as an unreadable reply, are final.
    return {std::nullopt, llm->kind() == LLMError::Kind::Http && HTTP::isRetryStatus(llm->status())};
  }
  return {};
}

}  // namespace

const std::vector<std::string>& referenceTerms() {
  // Built once on first use, which the language makes safe across threads; the returned reference
  // stays valid while the program runs.
  static const std::vector<std::string> terms = [] {
    std::vector<std::string> list(manifoldTerms.begin(), manifoldTerms.end());
    for (const char* term :
         {"ceasefire", "sanctions",  "coup",          "invasion",  "summit",  "treaty", "referendum", "prime minister",
          "president", "parliament", "interest rate", "inflation", "default", "oil",    "tariff",     "nuclear",
          "Ukraine",   "Israel",     "Taiwan",        "India",     "Brexit",  "EU",     "NATO",       "protest",
          "impeach"}) {
      list.emplace_back(term);
    }
    return list;
  }();
  return terms;
}

// Reads each term's reply with no set of ids already met, so a caller that wants each market once
// has to remove repeats by externalID.
ResolvedImport resolvedManifold(const std::vector<std::string>& terms, int perTerm, const Options& options) {
  ResolvedImport result;
  for (const std::string& term : terms) {
    const std::string url = options.manifoldAPI + "/v0/search-markets?" +
                            HTTP::queryString({{"term", term},
                                               {"sort", "liquidity"},
                                               {"filter", "resolved"},
                                               {"contractType", "BINARY"},
                                               {"limit", std::to_string(perTerm)}});
    const std::optional<JSONValue> reply = fetch(url, kResolvedTimeout, options, result);
    if (!reply) continue;
    for (const JSONValue& market : reply->arrayValue()) {
      if (!isFilledObject(market)) continue;
      const std::optional<std::string> id = market["id"].stringValue();
      const std::optional<std::string> question = market["question"].stringValue();
      const std::optional<std::string> resolution = market["resolution"].stringValue();
      // Any other resolution text has no plain yes or no to record, so the market is skipped.
      if (!id || !question || !resolution || (*resolution != "YES" && *resolution != "NO")) continue;
      const std::optional<std::int64_t> bettors = market["uniqueBettorCount"].intValue();
      if (!bettors || *bettors < kResolvedMinimumBettors) continue;
      ResolvedQuestion q;
      q.source = "manifold";
      q.externalID = *id;
      q.text = *question;
      q.outcome = *resolution == "YES";
      q.openedAt = milliseconds(market["createdTime"]);
      q.resolvedAt = milliseconds(market["resolutionTime"]);
      q.topic = term;
      q.url = textOr(market["url"]);
      // Made from the market's own id, so the copies found under different terms fall into the
      // same group.
      q.group = "manifold:" + *id;
      result.questions.push_back(std::move(q));
    }
  }
  return result;
}

ResolvedImport resolvedPolymarket(const std::vector<std::string>& tags, int perTag, const Options& options) {
  ResolvedImport result;
  for (const std::string& tag : tags) {
    const std::string url = options.polymarketAPI + "/events?tag_slug=" + tag +
                            "&closed=true&order=volume&ascending=false&limit=" + std::to_string(perTag);
    // The tag comes from the caller and is joined into the URL unencoded. One that spoils the
    // address is skipped before fetch, so it adds neither a request nor an error to the result.
    if (!HTTP::isAddress(url)) continue;
    const std::optional<JSONValue> reply = fetch(url, kResolvedTimeout, options, result);
    if (!reply) continue;
    for (const JSONValue& event : reply->arrayValue()) {
      if (event.objectValue() == nullptr) continue;
      const std::string slug = textOr(event["slug"]);
      for (const JSONValue& market : event["markets"].arrayValue()) {
        // The tag becomes the topic and the event's slug the group, so both are handed down to
        // every market of the event.
        if (auto q = resolvedPolymarketMarket(market, tag, slug, options)) result.questions.push_back(std::move(*q));
      }
    }
  }
  return result;
}

CrowdLookup crowdPath(const std::string& source, const std::string& externalID, const std::string& priceRef,
                      TimePoint opened, TimePoint closed, const Options& options) {
  // Decided first, because a life too short to sample makes any request pointless; the empty
  // lookup returned has failed set to false, so it is not sought again.
  const std::optional<std::array<TimePoint, 3>> moments = CrowdPath::moments(opened, closed);
  if (!moments) return {};
  std::vector<PricePoint> points;
  if (source == "polymarket") {
    if (priceRef.empty()) return {};
    // The reference comes from a fetched reply: encoded, it can only ever be one query value.
    const std::string url = options.polymarketPricesAPI + "/prices-history?market=" + HTTP::percentEncoded(priceRef) +
                            "&interval=max&fidelity=720";
    if (!HTTP::isAddress(url)) return {};
    JSONValue reply;
    try {
      // Called directly rather than through fetch, since the exception itself is needed to judge
      // whether the failure may pass.
      reply = HTTP::getJSON(url, {}, kResolvedTimeout, options.http);
    } catch (const ServiceError& error) {
      return failedLookup(error);
    }
    for (const JSONValue& point : reply["history"].arrayValue()) {
      // These times are already in seconds, so they are not divided by 1000 as Manifold's are. A
      // point without a usable time or price is left out.
      const std::optional<TimePoint> t = TimeUtil::usableTime(point["t"].doubleValue());
      const std::optional<double> p = point["p"].doubleValue();
      if (t && p) points.push_back({*t, *p});
    }
  } else if (source == "manifold") {
    // One request for each of the three moments, since each asks only for the single latest bet
    // before it.
    for (const TimePoint moment : *moments) {
      const std::optional<std::int64_t> before = wholeMilliseconds(moment);
      if (!before) return {};
      const std::string url =
          options.manifoldAPI + "/v0/bets?" +
          HTTP::queryString({{"contractId", externalID}, {"limit", "1"}, {"beforeTime", std::to_string(*before)}});
      JSONValue reply;
      try {
        reply = HTTP::getJSON(url, {}, kResolvedTimeout, options.http);
      } catch (const ServiceError& error) {
        // Points gathered for earlier moments are given up, so a later retry starts again from the
        // first moment.
        return failedLookup(error);
      }
      const JSONValue& bet = reply[size_t{0}];
      // An empty reply means no bet was made before this moment; the moment adds no point and the
      // next one is still asked for.
      if (bet.objectValue() == nullptr) continue;
      const std::optional<TimePoint> at = milliseconds(bet["createdTime"]);
      const std::optional<double> p = bet["probAfter"].doubleValue();
      if (at && p) points.push_back({*at, *p});
    }
  } else {
    return {};
  }
  // Both sources end here with points of the same form, and sample decides whether they cover the
  // moments. Even when it gives no path, failed stays false, because every request was answered.
  return {CrowdPath::sample(points, *moments), false};
}

}  // namespace drovi::PredictionMarkets

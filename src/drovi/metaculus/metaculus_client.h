#pragma once
// Metaculus: the bot's client of the forecasting site. Everything the bot sends to or reads
// from the site goes through get() or post(), which authenticate every request with the one
// header "Authorization: Token <token>". The token goes nowhere else: never into an address,
// a log line, an error text, an output or a row.
//
// Addresses: base() followed by a path ("/posts/", "/questions/forecast/", ...), so a test
// points the client at a loopback stub through DROVI_METACULUS_URL.
//
// Failures: no token fails get() and post() with LLMError notConfigured (kNoToken) before
// anything is sent; error statuses, transport errors and replies that are not JSON fail as
// the HTTP helper fails them (net/http.h); a POST answered with a redirect that would
// resend it as a GET (301, 302, 303) fails with LLMError http of that status, since the
// body never reached the site.
//
// Thread safety: no state at all; the token and the base address are read from the
// environment and the keychain on every call, so a token stored while the program runs is
// used by the next request. Every call blocks the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/metaculus/numeric_scale.h"
#include "drovi/net/http.h"
#include "drovi/platform/clock.h"
#include "drovi/records/key_variables.h"

namespace drovi::Metaculus {

// The keychain account of the bot's token (a host application stores the token there;
// nothing in this program writes it).
inline constexpr std::string_view tokenAccount = KeyVariables::metaculus.account;

// The text of the failure when no token is configured.
inline constexpr std::string_view kNoToken = "No Metaculus token. Add your bot's token in Settings › Metaculus.";

// The site's interface, when DROVI_METACULUS_URL is absent, and its web address (question
// pages), which no variable changes.
inline constexpr std::string_view kDefaultBase = "https://www.metaculus.com/api";
// outside address: the question pages' links, stored and shown, never asked.
inline constexpr std::string_view kSiteAddress = "https://www.metaculus.com";

// Query items in order, as (name, value).
using QueryItems = std::vector<std::pair<std::string, std::string>>;

// The bot's token: METACULUS_TOKEN when set and not empty; else none when DROVI_NO_KEYCHAIN
// is present (whatever its value); else the keychain item `tokenAccount`, an empty one
// counting as none. Worked out afresh on every call.
std::optional<std::string> token();

// The base address of the site's interface: serviceAddress("DROVI_METACULUS_URL",
// kDefaultBase), so the variable counts when it is not empty, and without trailing "/".
// Paths are appended as text. Afresh on every call.
std::string base();

// GET base() + `path`, with `query` as the address's query (an empty list adds no "?"),
// authenticated, with an idle limit of 30 seconds and the HTTP helper's one retry; the reply
// decoded as JSON. `options` carries the sleeper of the retry wait.
JSONValue get(const std::string& path, const QueryItems& query = {}, const HTTPOptions& options = {});

// POST `body` as JSON to base() + `path`, authenticated, under the HTTP helper's postJSONDocument
// rules (60-second connection set-up), sent once: a forecast or a comment is never sent
// again by the HTTP helper once any of it may have left (a site that took it and then
// dropped the connection or answered 502 would hold it twice); the round decides what to do
// after a failure (HTTP::mayHaveTakenEffect). The reply decoded as JSON. A redirect that
// would turn the POST into a GET fails instead (see above).
JSONValue post(const std::string& path, const JSONValue& body, const HTTPOptions& options = {});

// The query items of a tournament's listing of open questions, in order: tournaments (the
// text unchanged), statuses "open", forecast_type "binary,multiple_choice,numeric,discrete",
// include_description "true", limit "50", order_by "-hotness".
QueryItems openQuestionsQuery(const std::string& tournament);

// One open question of a tournament, as the site describes it. Built only by fromPost().
struct OpenQuestion {
  std::int64_t questionID = 0;  // the site's question id: keys the bot's markers, the local
                                // question's external id and the `question` of a forecast
  std::int64_t postID = 0;      // the post holding the question: its page, and what comments go on
  std::string title;
  std::string type;                   // "binary", "multiple_choice", "numeric", "discrete", another
                                      // text the site sends, or "" when it sends none
  std::string text;                   // resolution criteria, fine print and background, labelled
  std::optional<TimePoint> resolves;  // the scheduled resolution time
  bool forecastBefore = false;        // the site reports a latest forecast of this account
  std::optional<NumericSpec> scale;   // the scale of a numeric or discrete question; absent
                                      // when the post carries no usable one
  std::string unit;
  std::vector<std::string> options;  // the choices of a multiple-choice question, in order

  // The question of one post of the site's listing, or none when the post is not an open
  // question that can be identified: no whole question id or post id from 1 to below 9e15,
  // no title, or a status other than exactly "open". A post whose scale is unusable (a bound
  // missing or not a finite number, the upper not above the lower, a width beyond the range
  // of a double, a discrete question's outcome count not whole from 1 to 10,000) still gives
  // a record, without `scale`.
  static std::optional<OpenQuestion> fromPost(const JSONValue& post);

  // Whether the bot can forecast it: "binary" and "multiple_choice" always, "numeric" and
  // "discrete" with a scale, nothing else (exact text).
  bool supported() const;

  friend bool operator==(const OpenQuestion&, const OpenQuestion&) = default;
};

// The open questions of `tournament`: one GET of "/posts/" with openQuestionsQuery(), each
// element of the reply's `results` read with fromPost() and kept when it gives a record, in
// the reply's order (at most 50: one page). A reply without a `results` array gives none.
// Throws what get() throws.
std::vector<OpenQuestion> openQuestions(const std::string& tournament, const HTTPOptions& options = {});

// A site id as the site sends it (a number or numeric text): whole, from 1 to below 9e15
// (beyond that JSON would write it back in exponent form), else none.
std::optional<std::int64_t> siteID(const JSONValue& value);

// The page of a post: kSiteAddress + "/questions/" + the post id + "/".
std::string questionPage(std::int64_t postID);

// The post id that a question page names: the last non-empty piece of `address` split on
// "/", read as a decimal integer (digits only) from 1 to below 9e15; none otherwise.
std::optional<std::int64_t> postIDFromPage(std::string_view address);

}  // namespace drovi::Metaculus

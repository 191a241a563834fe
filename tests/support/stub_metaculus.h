#pragma once
// A stand-in for the forecasting site's interface, for every test of the bot: a loopback
// server whose base address (baseURL(), a path "/api" on it, as on the real site) goes into
// DROVI_METACULUS_URL.
//
// What it serves, under that base:
// - GET "/posts/" with the query item `tournaments`: {"results": [...], "next": null}, the
//   posts set for that tournament in order (none for a tournament it does not know). A post
//   whose question this account has forecast here carries `my_forecasts.latest` as the site
//   does after a forecast.
// - GET "/posts/<id>/": the post with that id (listed, or set with setPost), 404 otherwise;
//   setResolution() gives its question a `resolution`, for the reading of outcomes.
// - POST "/questions/forecast/": accepted (201, {}) only when the body is a JSON array of one
//   object with exactly the keys question, source, probability_yes,
//   probability_yes_per_category and continuous_cdf; `question` a listed question id; `source`
//   "api"; and either a yes/no forecast (`probability_yes` a number in [0.01, 0.99] on a
//   "binary" question, the other two null) or a distribution (`probability_yes` null), which
//   the check set with checkDistributionsWith() judges (refused while none is set).
// - POST "/comments/create/": accepted (201, {}) only when the body is a JSON object with
//   exactly `text` (text of 1 to 9,000 characters), `parent` null, `included_forecast` true,
//   `is_private` true and `on_post` the id of a post whose question this account has
//   forecast here.
// Every request without the header "Authorization: Token <token>" gets 401; anything else
// refused gets 400 with {"detail": reason}. Every request is recorded with its answer and,
// when refused, the reason (the log tests read).
//
// Thread safety: requests are handled on server threads under one lock; every member may be
// called from the test's thread at any time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drovi/json/json_value.h"
#include "support/stub_http_server.h"

namespace drovi::test {

// One request as the stub site received it, with its answer.
struct SiteRequest {
  std::string method;
  std::string path;    // the full path received, without the query ("/api/posts/")
  std::string query;   // the raw text after "?", empty when there is none
  std::string target;  // the path and query as sent
  std::vector<std::pair<std::string, std::string>> queryItems;  // `query` decoded, in order
  std::string body;
  std::optional<std::string> authorization;  // the Authorization header, when sent
  int status = 0;                            // the status answered
  std::string refusal;                       // why it was refused (401, 400); "" otherwise
};

// A post of the site's listing with the least the bot reads: {"id": postID, "title": title,
// "question": {"id": questionID, "title": title, "type": type, "status": "open",
// "resolution_criteria": "Resolves by the official figure.", "scheduled_resolve_time":
// "2030-01-01T00:00:00Z", "my_forecasts": {"latest": null}}}.
JSONValue sitePost(std::int64_t postID, std::int64_t questionID, const std::string& title,
                   const std::string& type = "binary");
// `post` with `value` stored under `key` of its question object.
JSONValue withQuestionMember(JSONValue post, const std::string& key, JSONValue value);

class StubMetaculus {
 public:
  // Judges one distribution forecast (the one object of the body) against the post's
  // question object: "" accepts it, any other text is the reason for refusing it.
  using DistributionCheck = std::function<std::string(const JSONValue& forecast, const JSONValue& question)>;

  explicit StubMetaculus(std::string token = "stub-token-0123456789abcdef");
  StubMetaculus(const StubMetaculus&) = delete;
  StubMetaculus& operator=(const StubMetaculus&) = delete;

  // The token it accepts, and the value DROVI_METACULUS_URL takes ("http://127.0.0.1:PORT/api").
  const std::string& token() const { return token_; }
  std::string baseURL() const;

  // ---- What it serves ------------------------------------------------------------------------
  // The posts listed for `tournament`, in order, replacing earlier ones; each also answers
  // GET "/posts/<id>/".
  void setPosts(const std::string& tournament, std::vector<JSONValue> posts);
  // A post that answers GET "/posts/<id>/" without being listed (replaces one of that id).
  void setPost(JSONValue post);
  // Gives the question of post `postID` the member `resolution` (answers of "/posts/<id>/").
  void setResolution(std::int64_t postID, const std::string& resolution);
  // Answers the listing of `tournament` with `reply` instead (a failing listing).
  void failListing(const std::string& tournament, StubReply reply);
  // The check of distribution forecasts; an empty function refuses them all.
  void checkDistributionsWith(DistributionCheck check);

  // ---- Failures on request -------------------------------------------------------------------
  // The next forecast, or the next comment, is refused with `status` (400 unless given) even
  // when it is well formed; a status the HTTP helper retries is answered to one attempt only.
  void refuseNextForecast(int status = 400);
  void refuseNextComment(int status = 400);
  // The next POST is answered with `status` (a redirect) and a Location under the base that
  // answers a GET with 200 and {}: a client that follows it as a GET would think it posted.
  void redirectNextPost(int status = 303);
  // Every forecast and comment the site accepts (and records, as it does the others) is
  // answered with `reply` instead of 201: a site that takes a post and then fails (502) or
  // drops the connection (StubReply::drop()). None: answered as usual.
  void answerAcceptedPostsWith(std::optional<StubReply> reply);

  // ---- Moments -------------------------------------------------------------------------------
  // Called with the site path ("/questions/forecast/", "/comments/create/") each time a
  // forecast or a comment has been accepted and recorded, before its answer goes out: a test
  // that ends the client there stops it between the site's acceptance and the client's
  // knowing of it. Runs on a server thread under the stub's lock, so it must not call the stub.
  void onAccepted(std::function<void(const std::string& sitePath)> hook);

  // ---- What it saw ---------------------------------------------------------------------------
  // Every request received, in arrival order.
  std::vector<SiteRequest> requests() const;
  // The requests of `method` to the path under the base ("/questions/forecast/").
  std::vector<SiteRequest> requestsTo(const std::string& method, const std::string& sitePath) const;
  // The accepted forecasts (the one object of each body) and comments (the bodies), in order.
  std::vector<JSONValue> forecasts() const;
  std::vector<JSONValue> comments() const;
  // The reasons of every refused request, in order.
  std::vector<std::string> refusals() const;
  void clearRequests();

 private:
  StubReply handle(const StubRequest& request);
  StubReply listing(const SiteRequest& request);
  StubReply postReply(std::int64_t postID);
  StubReply forecast(const std::string& body, std::string& refusal);
  StubReply comment(const std::string& body, std::string& refusal);
  // The question object of the listed question `questionID`, or null.
  const JSONValue* listedQuestion(std::int64_t questionID) const;
  JSONValue reflected(const JSONValue& post) const;

  std::string token_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<JSONValue>> listings_;  // by tournament
  std::map<std::int64_t, JSONValue> posts_;                 // by post id
  std::map<std::string, StubReply> failedListings_;
  DistributionCheck distributionCheck_;
  std::function<void(const std::string&)> accepted_;
  std::set<std::int64_t> forecastQuestions_;  // question ids forecast here
  std::vector<int> forecastRefusals_, commentRefusals_;
  std::vector<int> postRedirects_;
  std::optional<StubReply> afterAccepting_;
  std::vector<SiteRequest> requests_;
  std::vector<JSONValue> forecasts_, comments_;
  // Last, so that it stops (and joins its threads) before the state above goes.
  std::unique_ptr<StubHttpServer> server_;
};

}  // namespace drovi::test

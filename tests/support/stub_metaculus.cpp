/*
 * Imitates the forecasting site's API on a loopback server, for tests of a client that lists
 * posts, forecasts and comments. Requests reach handle(), which checks the token, picks the
 * endpoint, and logs the request with its status and any refusal. Tests prepare posts, failures
 * and refusals beforehand and read the log, forecasts and comments afterwards. An accepted
 * forecast marks its question, which changes how its post is shown and is what allows a comment on
 * that post. Server threads and the test share this state under mutex_, which handle() holds for
 * the whole of a request.
 */
#include "support/stub_metaculus.h"

#include <algorithm>
#include <cmath>

#include "drovi/json/json_value.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"

namespace drovi::test {

namespace {

constexpr const char* kBasePath = "/api";
constexpr const char* kRedirectTarget = "/redirected/";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "a%20b+c" becomes "a b c", and "%41" gives 4 * 16 + 1 = 65, the
// letter A. A "%" without two hex digits after it is kept as it stands.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> queryItemsOf(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> items;
  size_t start = 0;
  while (start < query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    // The text is split before it is decoded, so an encoded "&" or "=" (%26, %3D) stays inside its
    // name or value. Only the first "=" separates: "a=b=c" gives "a" and "b=c".
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      items.emplace_back(percentDecoded(pair), "");
    } else {
      items.emplace_back(percentDecoded(pair.substr(0, eq)), percentDecoded(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return items;
}

// A JSON number that is a whole id, as the site would take it.
std::optional<std::int64_t> wholeNumber(const JSONValue& value) {
  if (value.kind() != JSONValue::Kind::Number) return std::nullopt;
  const double number = *value.doubleValue();
  // Below 9e15, which is less than 2^53, a double holds each whole number exactly and the cast to
  // 64 bits cannot overflow. So 42 passes, while 42.5, 0 and -3 do not.
  if (std::trunc(number) != number || number < 1 || number >= 9e15) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

bool hasExactly(const JSONValue& object, std::initializer_list<const char*> keys) {
  const JSONValue::Object* members = object.objectValue();
  // With equal sizes and distinct `keys`, finding each key also proves that there is no extra one.
  // A key whose value is null counts as present.
  if (members == nullptr || members->size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return members->count(key) == 1; });
}

StubReply refused(int status, const std::string& reason) {
  return StubReply::json(status, JSONValue::object({{"detail", reason}}).text());
}

StubReply created() { return StubReply::json(201, "{}"); }

}  // namespace

// Builds an open question that has no forecast yet (`latest` is null) inside its post. The post
// and the question carry separate ids: forecasts name the question's, comments the post's.
JSONValue sitePost(std::int64_t postID, std::int64_t questionID, const std::string& title, const std::string& type) {
  JSONValue question = JSONValue::object({{"id", questionID},
                                          {"title", title},
                                          {"type", type},
                                          {"status", "open"},
                                          {"resolution_criteria", "Resolves by the official figure."},
                                          {"scheduled_resolve_time", "2030-01-01T00:00:00Z"},
                                          {"my_forecasts", JSONValue::object({{"latest", nullptr}})}});
  return JSONValue::object({{"id", postID}, {"title", title}, {"question", std::move(question)}});
}

// Works on copies: the question is taken out, changed and put back, so the caller's own post stays
// as it was unless the result is assigned to it.
JSONValue withQuestionMember(JSONValue post, const std::string& key, JSONValue value) {
  JSONValue question = post["question"];
  question.set(key, std::move(value));
  post.set("question", std::move(question));
  return post;
}

StubMetaculus::StubMetaculus(std::string token)
    : token_(std::move(token)), server_(std::make_unique<StubHttpServer>()) {
  // The prefix "/" matches any path, so a request to a wrong address also reaches handle() and
  // shows up in the log, instead of getting the server's own 404.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    server_->onRequest(
        method, "/", [this](const StubRequest& request) { return handle(request); }, true);
  }
}

std::string StubMetaculus::baseURL() const { return server_->url(kBasePath); }

void StubMetaculus::setPosts(const std::string& tournament, std::vector<JSONValue> posts) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const JSONValue& post : posts) {
    // Posts are also kept by id, for single-post requests and comments. Listing a tournament again
    // replaces its list but leaves earlier posts here, so they can still be fetched by id. This
    // loop must come before the move below empties `posts`.
    if (auto id = post["id"].intValue()) posts_[*id] = post;
  }
  listings_[tournament] = std::move(posts);
}

// Changes only what a request for the single post returns. The listings keep their own copies, and
// forecast() looks questions up there, so a post set only here cannot be forecast.
void StubMetaculus::setPost(JSONValue post) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (auto id = post["id"].intValue()) posts_[*id] = std::move(post);
}

void StubMetaculus::setResolution(std::int64_t postID, const std::string& resolution) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = posts_.find(postID);
  // The listings go on showing the question without this resolution; only a request for the single
  // post shows it. An unknown post id changes nothing.
  if (found != posts_.end()) found->second = withQuestionMember(found->second, "resolution", resolution);
}

void StubMetaculus::failListing(const std::string& tournament, StubReply reply) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Stays in force for each later listing of this tournament, unlike the refusals and redirects
  // below, which are used up one at a time.
  failedListings_[tournament] = std::move(reply);
}

void StubMetaculus::checkDistributionsWith(DistributionCheck check) {
  std::lock_guard<std::mutex> guard(mutex_);
  distributionCheck_ = std::move(check);
}

void StubMetaculus::refuseNextForecast(int status) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Refusals queue up, so two calls refuse two forecasts in turn. One is used up only by a
  // forecast that passes the checks; a malformed one gets its own 400 and leaves the queue alone.
  forecastRefusals_.push_back(status);
}

void StubMetaculus::refuseNextComment(int status) {
  std::lock_guard<std::mutex> guard(mutex_);
  commentRefusals_.push_back(status);
}

// The hook runs on a server thread while handle() holds mutex_, which is not recursive, so it must
// not call a member of this stub that locks it, such as requests() or setPost().
void StubMetaculus::onAccepted(std::function<void(const std::string& sitePath)> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  accepted_ = std::move(hook);
}

void StubMetaculus::answerAcceptedPostsWith(std::optional<StubReply> reply) {
  std::lock_guard<std::mutex> guard(mutex_);
  afterAccepting_ = std::move(reply);
}

void StubMetaculus::redirectNextPost(int status) {
  std::lock_guard<std::mutex> guard(mutex_);
  postRedirects_.push_back(status);
}

std::vector<SiteRequest> StubMetaculus::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

std::vector<SiteRequest> StubMetaculus::requestsTo(const std::string& method, const std::string& sitePath) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<SiteRequest> found;
  for (const SiteRequest& request : requests_) {
    // `sitePath` leaves out the base path: "/posts/" finds requests to "/api/posts/".
    if (request.method == method && request.path == kBasePath + sitePath) found.push_back(request);
  }
  return found;
}

std::vector<JSONValue> StubMetaculus::forecasts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return forecasts_;
}

std::vector<JSONValue> StubMetaculus::comments() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return comments_;
}

std::vector<std::string> StubMetaculus::refusals() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> reasons;
  for (const SiteRequest& request : requests_) {
    // Only an invalid token and refusals by forecast() or comment() leave a reason here. A 404 or
    // a failed listing shows only in the logged status.
    if (!request.refusal.empty()) reasons.push_back(request.refusal);
  }
  return reasons;
}

void StubMetaculus::clearRequests() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Empties the log, and with it what refusals() reports. The accepted forecasts and comments
  // stay, as do the marks on forecast questions.
  requests_.clear();
}

StubReply StubMetaculus::handle(const StubRequest& request) {
  std::lock_guard<std::mutex> guard(mutex_);
  SiteRequest seen;
  seen.method = request.method;
  seen.path = request.path;
  seen.query = request.query;
  seen.target = request.target;
  seen.queryItems = queryItemsOf(request.query);
  seen.body = request.body;
  seen.authorization = request.header("Authorization");

  StubReply reply;
  const std::string base = kBasePath;
  // "/api/posts/7/" becomes "/posts/7/". A path outside the base becomes empty, which matches no
  // endpoint below and ends in the 404.
  const std::string sitePath = request.path.rfind(base + "/", 0) == 0 ? request.path.substr(base.size()) : "";
  // Tested first, so a request without the right token uses up no queued redirect or refusal. A
  // missing header compares unequal to any text and is refused as well.
  if (seen.authorization != "Token " + token_) {
    seen.refusal = "no valid token";
    reply = refused(401, "Authentication credentials were not provided.");
  } else if (request.method == "POST" && !postRedirects_.empty()) {
    reply = StubReply::json(postRedirects_.front(), "");
    reply.headers.emplace_back("Location", server_->url(base + kRedirectTarget));
    postRedirects_.erase(postRedirects_.begin());
  } else if (request.method == "GET" && sitePath == "/posts/") {
    reply = listing(seen);
  } else if (request.method == "GET" && sitePath == kRedirectTarget) {
    reply = StubReply::json(200, "{}");
  } else if (request.method == "GET" && sitePath.rfind("/posts/", 0) == 0) {
    // "/posts/ID/" with ID of at most 15 digits.
    const std::string_view rest = std::string_view(sitePath).substr(7);
    const std::optional<std::uint64_t> id = rest.size() < 17 && rest.ends_with('/')
                                                ? parseNumber<std::uint64_t>(rest.substr(0, rest.size() - 1))
                                                : std::nullopt;
    reply = id ? postReply(static_cast<std::int64_t>(*id)) : refused(404, "Not found.");
  } else if (request.method == "POST" && sitePath == "/questions/forecast/") {
    reply = forecast(request.body, seen.refusal);
  } else if (request.method == "POST" && sitePath == "/comments/create/") {
    reply = comment(request.body, seen.refusal);
  } else {
    reply = refused(404, "Not found.");
  }
  // Decided from the stub's own 201 before a test's reply can replace it. With a 500 set by
  // answerAcceptedPostsWith(), the client sees a failure although the forecast or comment is
  // recorded, and the log shows 500.
  const bool accepted = request.method == "POST" && reply.status == 201 &&
                        (sitePath == "/questions/forecast/" || sitePath == "/comments/create/");
  if (accepted && afterAccepting_) reply = *afterAccepting_;
  seen.status = reply.status;
  requests_.push_back(std::move(seen));
  // Runs after the request is logged and before the client gets its reply, so the hook acts at the
  // moment when the site has accepted but the client does not know it yet.
  if (accepted && accepted_) accepted_(sitePath);
  return reply;
}

StubReply StubMetaculus::listing(const SiteRequest& request) {
  std::string tournament;
  for (const auto& [name, value] : request.queryItems) {
    // If the parameter is repeated, the last value wins.
    if (name == "tournaments") tournament = value;
  }
  if (auto failed = failedListings_.find(tournament); failed != failedListings_.end()) return failed->second;
  JSONValue results = JSONValue::Array{};
  if (auto found = listings_.find(tournament); found != listings_.end()) {
    for (const JSONValue& post : found->second) results.push(reflected(post));
  }
  // A null `next` marks this as the only page. A tournament that was never set gives an empty
  // list, not an error.
  return StubReply::json(200, JSONValue::object({{"results", std::move(results)}, {"next", nullptr}}).text());
}

StubReply StubMetaculus::postReply(std::int64_t postID) {
  auto found = posts_.find(postID);
  if (found == posts_.end()) return refused(404, "Not found.");
  return StubReply::json(200, reflected(found->second).text());
}

// Adds the account's own forecast when a post is read, so the stored posts never need changing:
// once question 5 is in forecastQuestions_, each reply showing it has a non-null `latest`.
JSONValue StubMetaculus::reflected(const JSONValue& post) const {
  const auto id = post["question"]["id"].intValue();
  if (!id || forecastQuestions_.count(*id) == 0) return post;
  return withQuestionMember(post, "my_forecasts",
                            JSONValue::object({{"latest", JSONValue::object({{"source", "api"}})}}));
}

// The pointer leads into listings_, so it is valid only while mutex_ is held and the listings are
// unchanged.
const JSONValue* StubMetaculus::listedQuestion(std::int64_t questionID) const {
  for (const auto& listing : listings_) {
    for (const JSONValue& post : listing.second) {
      if (post["question"]["id"].intValue() == questionID) return &post["question"];
    }
  }
  return nullptr;
}

StubReply StubMetaculus::forecast(const std::string& body, std::string& refusal) {
  const auto refuse = [&](const std::string& reason) {
    // The log's reason names the endpoint, while the client gets the bare reason.
    refusal = "forecast: " + reason;
    return refused(400, reason);
  };
  JSONValue parsed;
  try {
    parsed = JSONValue::parse(body);
  } catch (const JSONParseError&) {
    return refuse("the body is not JSON");
  }
  if (parsed.kind() != JSONValue::Kind::Array || parsed.arrayValue().size() != 1) {
    return refuse("the body is not an array of one forecast");
  }
  const JSONValue& item = parsed[size_t{0}];
  if (!hasExactly(item, {"question", "source", "probability_yes", "probability_yes_per_category", "continuous_cdf"})) {
    return refuse("the forecast does not have exactly its five keys");
  }
  const auto questionID = wholeNumber(item["question"]);
  const JSONValue* question = questionID ? listedQuestion(*questionID) : nullptr;
  if (question == nullptr) return refuse("`question` is not a listed question id");
  if (item["source"].stringValue() != "api") return refuse("`source` is not \"api\"");
  const JSONValue& yes = item["probability_yes"];
  if (!yes.isNull()) {
    if ((*question)["type"].stringValue() != "binary")
      return refuse("a yes/no forecast on a question that is not binary");
    // Anything but a number becomes -1, which is out of range, so a missing member or a text such
    // as "0.5" is refused by the test below.
    const double p = yes.kind() == JSONValue::Kind::Number ? *yes.doubleValue() : -1;
    if (!(p >= 0.01 && p <= 0.99)) return refuse("`probability_yes` is not a number in [0.01, 0.99]");
    if (!item["probability_yes_per_category"].isNull() || !item["continuous_cdf"].isNull()) {
      return refuse("a yes/no forecast with a distribution");
    }
  } else {
    // Until a test sets a check, a forecast without `probability_yes` is refused here, so an
    // unchecked distribution never counts as accepted.
    if (!distributionCheck_) return refuse("distribution forecasts are not checked by this stub");
    const std::string reason = distributionCheck_(item, *question);
    if (!reason.empty()) return refuse(reason);
  }
  if (!forecastRefusals_.empty()) {
    const int status = forecastRefusals_.front();
    forecastRefusals_.erase(forecastRefusals_.begin());
    refusal = "forecast: refused on request";
    return refused(status, "refused on request");
  }
  // `questionID` holds a value here, because without one `question` would be null and refused
  // above. A repeated forecast is added to forecasts_ again, while the set keeps one entry, so
  // tests can count duplicates.
  forecastQuestions_.insert(*questionID);
  forecasts_.push_back(item);
  return created();
}

StubReply StubMetaculus::comment(const std::string& body, std::string& refusal) {
  const auto refuse = [&](const std::string& reason) {
    refusal = "comment: " + reason;
    return refused(400, reason);
  };
  JSONValue parsed;
  try {
    parsed = JSONValue::parse(body);
  } catch (const JSONParseError&) {
    return refuse("the body is not JSON");
  }
  if (!hasExactly(parsed, {"text", "parent", "included_forecast", "is_private", "on_post"})) {
    return refuse("the comment does not have exactly its five keys");
  }
  const auto text = parsed["text"].stringValue();
  if (!text) return refuse("`text` is not text");
  const size_t characters = drovi::text::characterCount(*text);
  if (characters < 1 || characters > 9000) return refuse("`text` is not 1 to 9,000 characters");
  if (!parsed["parent"].isNull()) return refuse("`parent` is not null");
  // A missing member or one that is not a boolean gives no value, which differs from true and is
  // refused too.
  if (parsed["included_forecast"].boolValue() != true) return refuse("`included_forecast` is not true");
  if (parsed["is_private"].boolValue() != true) return refuse("`is_private` is not true");
  const auto postID = wholeNumber(parsed["on_post"]);
  // The post is looked up by its own id, then its question by the id that forecast() recorded. A
  // comment sent before the forecast on that question is accepted is therefore refused.
  const auto post = postID ? posts_.find(*postID) : posts_.end();
  const auto questionID = post != posts_.end() ? post->second["question"]["id"].intValue() : std::nullopt;
  if (!questionID || forecastQuestions_.count(*questionID) == 0) {
    return refuse("`on_post` is not a post this account has forecast");
  }
  if (!commentRefusals_.empty()) {
    const int status = commentRefusals_.front();
    commentRefusals_.erase(commentRefusals_.begin());
    refusal = "comment: refused on request";
    return refused(status, "refused on request");
  }
  comments_.push_back(parsed);
  return created();
}

}  // namespace drovi::test

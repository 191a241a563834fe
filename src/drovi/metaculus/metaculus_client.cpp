#include "drovi/metaculus/metaculus_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "drovi/llm/llm.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/numbers.h"
#include "drovi/providers/keychain.h"
#include "drovi/records/time_util.h"

namespace drovi::Metaculus {

namespace {

// Site ids stay below this, so that JSON writes them back as integers, not in exponent form.
constexpr double kIDLimit = 9e15;
constexpr std::int64_t kIDBound = 9'000'000'000'000'000;
// The most outcomes a discrete question may have: its CDF has one point more.
constexpr double kMaxOutcomes = 10000;
// The size of a CDF when the question gives no outcome count.
constexpr int kDefaultSize = 201;
constexpr double kGetTimeout = 30;
// One page of the listing.
constexpr size_t kPageSize = 50;

std::string requiredToken() {
  std::optional<std::string> found = token();
  if (!found) throw LLMError::notConfigured(std::string(kNoToken));
  return std::move(*found);
}

HTTPHeaders authorization(const std::string& key) { return {{"Authorization", "Token " + key}}; }

std::string withoutToken(std::string text, const std::string& key) {
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += 10)
    text.replace(at, key.size(), "[redacted]");
  return text;
}

// `call`'s reply. Its error passes on unchanged unless it quotes the token (a reply that is
// not JSON is quoted in the error, and a site may echo what it was sent): then with the
// token written as "[redacted]".
template <typename Call>
JSONValue keepingTokenOut(const std::string& key, Call call) {
  try {
    return call();
  } catch (const LLMError& error) {
    if (error.description().find(key) == std::string::npos) throw;
    switch (error.kind()) {
      case LLMError::Kind::Http:
        throw LLMError::http(error.host(), error.status(), withoutToken(error.message(), key));
      case LLMError::Kind::BadAnswer:
        throw LLMError::badAnswer(withoutToken(error.text(), key));
      default:
        throw LLMError::failed(withoutToken(error.description(), key));
    }
  } catch (const OutsideDocumentError& error) {
    const std::string text = error.what();
    if (text.find(key) == std::string::npos) throw;
    throw OutsideDocumentError(withoutToken(text, key));
  }
}

// base() + `path`, refused before anything is sent when it is no address.
std::string address(const std::string& path) {
  const std::string root = base();
  std::string url = root + path;
  if (!HTTP::isAddress(url)) {
    throw LLMError::failed("The Metaculus address \"" + shownAddress(root) +
                           "\" (DROVI_METACULUS_URL) is not a usable address.");
  }
  return url;
}

// `value` when it is text, else "".
std::string textOf(const JSONValue& value) { return value.stringValue().value_or(std::string()); }

// The resolution criteria, fine print and background of a question, each labelled.
std::string detailsOf(const JSONValue& question) {
  std::vector<std::string> parts;
  for (const auto& [key, label] : {std::pair{"resolution_criteria", "Resolution criteria"},
                                   std::pair{"fine_print", "Fine print"}, std::pair{"description", "Background"}}) {
    const std::string member = textOf(question[key]);
    if (!member.empty()) parts.push_back(std::string(label) + ": " + member);
  }
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += "\n\n";
    joined += part;
  }
  return joined;
}

// The scale of a numeric or discrete question, or none when the post gives no usable one.
std::optional<NumericSpec> scaleOf(const JSONValue& question, const std::string& type) {
  const JSONValue& scaling = question["scaling"];
  const auto low = scaling["range_min"].doubleValue();
  const auto high = scaling["range_max"].doubleValue();
  // doubleValue() gives finite numbers only; the width may still overflow.
  if (!low || !high || !(*high > *low) || !std::isfinite(*high - *low)) return std::nullopt;
  NumericSpec axis;
  axis.rangeMin = *low;
  axis.rangeMax = *high;
  axis.zeroPoint = scaling["zero_point"].doubleValue();
  axis.openLower = question["open_lower_bound"].boolValue().value_or(false);
  axis.openUpper = question["open_upper_bound"].boolValue().value_or(false);
  axis.size = kDefaultSize;
  if (type == "discrete") {
    std::optional<double> count = scaling["inbound_outcome_count"].doubleValue();
    if (!count) count = question["inbound_outcome_count"].doubleValue();
    if (count) {
      // A count of 0 would divide by size - 1, a negative one give no points at all, a huge
      // one an array of that many points.
      if (std::trunc(*count) != *count || *count < 1 || *count > kMaxOutcomes) return std::nullopt;
      axis.size = static_cast<int>(*count) + 1;
    }
  }
  return axis;
}

}  // namespace

std::optional<std::string> token() {
  std::optional<Keychain::FoundKey> found = Keychain::lookUp(KeyVariables::metaculus);
  if (!found) return std::nullopt;
  return std::move(found->value);
}

std::string base() { return serviceAddress("DROVI_METACULUS_URL", std::string(kDefaultBase)); }

JSONValue get(const std::string& path, const QueryItems& query, const HTTPOptions& options) {
  const std::string key = requiredToken();
  std::string url = address(path);
  if (!query.empty()) url += "?" + HTTP::queryString(query);
  return keepingTokenOut(key, [&] { return HTTP::getJSON(url, authorization(key), kGetTimeout, options); });
}

JSONValue post(const std::string& path, const JSONValue& body, const HTTPOptions& options) {
  const std::string key = requiredToken();
  const std::string url = address(path);
  // A POST resent as a GET never delivered its body: its success would mark as posted a
  // forecast or comment the site never received.
  HTTPOptions refusing = options;
  refusing.refuseMethodChange = true;
  // A forecast or a comment sent twice would stand twice on the site.
  refusing.resend = Resend::never;
  return keepingTokenOut(key, [&] { return HTTP::postJSONDocument(url, authorization(key), body, refusing); });
}

QueryItems openQuestionsQuery(const std::string& tournament) {
  return {{"tournaments", tournament},
          {"statuses", "open"},
          {"forecast_type", "binary,multiple_choice,numeric,discrete"},
          {"include_description", "true"},
          {"limit", std::to_string(kPageSize)},
          {"order_by", "-hotness"}};
}

std::optional<OpenQuestion> OpenQuestion::fromPost(const JSONValue& post) {
  const JSONValue& question = post["question"];
  OpenQuestion record;
  const auto questionID = siteID(question["id"]);
  const auto postID = siteID(post["id"]);
  if (!questionID || !postID) return std::nullopt;
  record.questionID = *questionID;
  record.postID = *postID;
  if (auto title = question["title"].stringValue()) {
    record.title = std::move(*title);
  } else if (auto postTitle = post["title"].stringValue(); postTitle && question.objectValue() != nullptr) {
    record.title = std::move(*postTitle);
  } else {
    return std::nullopt;
  }
  if (question["status"].stringValue() != "open") return std::nullopt;
  record.type = textOf(question["type"]);
  record.text = detailsOf(question);
  if (auto when = question["scheduled_resolve_time"].stringValue()) record.resolves = TimeUtil::parseDate(*when);
  // A member `latest` that is present and not null; a missing one reads as null too.
  record.forecastBefore = !question["my_forecasts"]["latest"].isNull();
  record.unit = textOf(question["unit"]);
  for (const JSONValue& option : question["options"].arrayValue()) {
    if (auto text = option.stringValue()) record.options.push_back(std::move(*text));
  }
  record.scale = scaleOf(question, record.type);
  return record;
}

bool OpenQuestion::supported() const {
  if (type == "binary" || type == "multiple_choice") return true;
  return (type == "numeric" || type == "discrete") && scale.has_value();
}

std::vector<OpenQuestion> openQuestions(const std::string& tournament, const HTTPOptions& options) {
  const JSONValue reply = get("/posts/", openQuestionsQuery(tournament), options);
  std::vector<OpenQuestion> questions;
  for (const JSONValue& element : reply["results"].arrayValue()) {
    if (questions.size() == kPageSize) break;
    if (auto question = OpenQuestion::fromPost(element)) questions.push_back(std::move(*question));
  }
  return questions;
}

std::optional<std::int64_t> siteID(const JSONValue& value) {
  const auto number = value.doubleValue();
  if (!number || std::trunc(*number) != *number || *number < 1 || *number >= kIDLimit) return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

std::string questionPage(std::int64_t postID) {
  return std::string(kSiteAddress) + "/questions/" + std::to_string(postID) + "/";
}

std::optional<std::int64_t> postIDFromPage(std::string_view address) {
  std::string_view last;
  size_t start = 0;
  while (start <= address.size()) {
    size_t end = address.find('/', start);
    if (end == std::string_view::npos) end = address.size();
    if (end > start) last = address.substr(start, end - start);
    start = end + 1;
  }
  // Digits only: an unsigned reading takes no sign.
  const std::optional<std::uint64_t> id = parseNumber<std::uint64_t>(last);
  if (!id || *id < 1 || *id >= static_cast<std::uint64_t>(kIDBound)) return std::nullopt;
  return static_cast<std::int64_t>(*id);
}

}  // namespace drovi::Metaculus

#include "drovi/metaculus/metaculus_client.h"

#include "drovi/llm/llm.h"

namespace drovi::Metaculus {

// Stand-ins until the client is written: nothing is sent, nothing is read.

std::optional<std::string> token() { return std::nullopt; }

std::string base() { return std::string(kDefaultBase); }

JSONValue get(const std::string&, const QueryItems&, const HTTPOptions&) {
  throw LLMError::notConfigured(std::string(kNoToken));
}

JSONValue post(const std::string&, const JSONValue&, const HTTPOptions&) {
  throw LLMError::notConfigured(std::string(kNoToken));
}

QueryItems openQuestionsQuery(const std::string& tournament) {
  return {{"tournaments", tournament},
          {"statuses", "open"},
          {"forecast_type", "binary,multiple_choice,numeric,discrete"},
          {"include_description", "true"},
          {"limit", "50"},
          {"order_by", "-hotness"}};
}

std::optional<OpenQuestion> OpenQuestion::fromPost(const JSONValue&) { return std::nullopt; }

bool OpenQuestion::supported() const { return false; }

std::vector<OpenQuestion> openQuestions(const std::string&, const HTTPOptions&) { return {}; }

std::optional<std::int64_t> siteID(const JSONValue&) { return std::nullopt; }

std::string questionPage(std::int64_t postID) {
  return std::string(kSiteAddress) + "/questions/" + std::to_string(postID) + "/";
}

std::optional<std::int64_t> postIDFromPage(std::string_view) { return std::nullopt; }

}  // namespace drovi::Metaculus

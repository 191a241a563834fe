#include "drovi/server/http_message.h"

#include <algorithm>
#include <vector>

#include "drovi/platform/text.h"

namespace drovi {

const std::string* WebhookRequest::header(std::string_view name) const {
  const auto found = headers.find(text::lowercased(name));
  return found == headers.end() ? nullptr : &found->second;
}

WebhookResponse WebhookResponse::json(int status, const JSONValue& value) {
  return WebhookResponse{status, "application/json", value.text(true)};
}

std::string_view httpReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

bool isHTTPRequestLine(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    if (space != 0) words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (words.size() != 3) return false;
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const bool methodIsToken = std::all_of(words[0].begin(), words[0].end(), [&](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || kMarks.find(c) != std::string_view::npos;
  });
  std::string_view version = words[2];
  if (!methodIsToken || !version.starts_with("HTTP/")) return false;
  version.remove_prefix(5);
  return !version.empty() && isDigit(version.front()) &&
         std::all_of(version.begin(), version.end(), [&](char c) { return isDigit(c) || c == '.'; });
}

}  // namespace drovi

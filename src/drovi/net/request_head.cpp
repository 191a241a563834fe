#include "drovi/net/request_head.h"

#include <algorithm>

#include "drovi/platform/text.h"

namespace drovi {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The words of `line` between runs of spaces (only the space: a tab is part of a word).
std::vector<std::string_view> requestLineWords(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    if (space != 0) words.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

}  // namespace

bool isHTTPRequestLine(std::string_view line) {
  const std::vector<std::string_view> words = requestLineWords(line);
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

std::optional<RequestLine> parseRequestLine(std::string_view line) {
  const std::vector<std::string_view> words = requestLineWords(line);
  if (words.size() < 2) return std::nullopt;
  RequestLine parsed;
  parsed.method = std::string(words[0]);
  const std::size_t question = words[1].find('?');
  parsed.path = std::string(words[1].substr(0, question));
  if (question != std::string_view::npos) parsed.query = std::string(words[1].substr(question + 1));
  return parsed;
}

std::vector<std::string_view> RequestHeaders::values(std::string_view name) const {
  const std::string wanted = text::lowercased(name);
  std::vector<std::string_view> found;
  for (const auto& [fieldName, value] : fields) {
    if (fieldName == wanted) found.push_back(value);
  }
  return found;
}

std::optional<std::string> RequestHeaders::single(std::string_view name) const {
  const std::vector<std::string_view> found = values(name);
  if (found.size() != 1) return std::nullopt;
  return std::string(found.front());
}

std::optional<std::string> RequestHeaders::host() const { return single("host"); }

RequestHeaders parseHeaderLines(std::string_view lines) {
  RequestHeaders headers;
  for (;;) {
    const std::size_t cut = lines.find(kLineEnd);
    const std::string_view line = lines.substr(0, cut);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      headers.fields.emplace_back(text::lowercased(line.substr(0, colon)),
                                  std::string(text::trimmedSpacesAndTabs(line.substr(colon + 1))));
    }
    if (cut == std::string_view::npos) break;
    lines.remove_prefix(cut + kLineEnd.size());
  }
  return headers;
}

std::optional<RequestHead> parseRequestHead(std::string_view head) {
  head = head.substr(0, head.find(kHeadEnd));
  const std::size_t lineEnd = head.find(kLineEnd);
  std::optional<RequestLine> line = parseRequestLine(head.substr(0, lineEnd));
  if (!line) return std::nullopt;
  RequestHead parsed;
  static_cast<RequestLine&>(parsed) = std::move(*line);
  if (lineEnd != std::string_view::npos) parsed.headers = parseHeaderLines(head.substr(lineEnd + kLineEnd.size()));
  return parsed;
}

}  // namespace drovi

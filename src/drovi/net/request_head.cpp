#include "drovi/net/request_head.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Of an unfinished first line, only this many bytes are looked at before it ends.
constexpr std::size_t kLinePrefixWindow = 4096;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A character a method may hold (a token of HTTP): letters, digits and "!#$%&'*+-.^_`|~".
bool isMethodCharacter(char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || kMarks.find(c) != std::string_view::npos;
}

// Whether `prefix`, the start of a first line whose end has not come, may still become an
// HTTP request line (isHTTPRequestLine): the same three words, each as far as it has come.
bool couldBecomeRequestLine(std::string_view prefix) {
  std::size_t i = 0;
  const std::size_t n = prefix.size();
  const auto skipSpaces = [&] {
    while (i < n && prefix[i] == ' ') ++i;
    return i == n;
  };
  if (skipSpaces()) return true;
  for (; i < n && prefix[i] != ' '; ++i) {
    if (!isMethodCharacter(prefix[i])) return false;
  }
  if (skipSpaces()) return true;
  while (i < n && prefix[i] != ' ') ++i;  // the target: any bytes but the space
  if (skipSpaces()) return true;
  constexpr std::string_view kVersion = "HTTP/";
  for (std::size_t at = 0; i < n && prefix[i] != ' '; ++i, ++at) {
    const char c = prefix[i];
    const bool fits = at < kVersion.size()    ? c == kVersion[at]
                      : at == kVersion.size() ? isDigit(c)
                                              : isDigit(c) || c == '.';
    if (!fits) return false;
  }
  return skipSpaces();  // a fourth word is too many
}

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
  const bool methodIsToken = std::all_of(words[0].begin(), words[0].end(), isMethodCharacter);
  std::string_view version = words[2];
  if (!methodIsToken || !version.starts_with("HTTP/")) return false;
  version.remove_prefix(5);
  return !version.empty() && isDigit(version.front()) &&
         std::all_of(version.begin(), version.end(), [](char c) { return isDigit(c) || c == '.'; });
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

HeadScan scanRequestHead(std::string_view bytes, std::size_t added) {
  const std::size_t older = bytes.size() - std::min(added, bytes.size());
  // No blank line among the bytes before this step: it can only end among the new ones.
  const std::size_t end = bytes.find(kHeadEnd, older >= 3 ? older - 3 : 0);
  const std::string_view head = bytes.substr(0, end);  // every byte while there is no end

  // The first line ends at the head's first LF, or at the blank line's CRLF when the head has
  // none. An end among the older bytes was checked by an earlier scan, and so was every LF there.
  std::size_t lineBreak = head.find('\n');
  if (lineBreak == std::string_view::npos && end != std::string_view::npos) lineBreak = end + 1;
  if (lineBreak == std::string_view::npos) {
    std::string_view prefix = head.substr(0, std::min(head.size(), kLinePrefixWindow));
    if (prefix.size() == head.size() && prefix.ends_with('\r')) prefix.remove_suffix(1);  // perhaps its CRLF
    if (!couldBecomeRequestLine(prefix)) return {HeadScan::Kind::notHTTP};
  } else if (lineBreak >= older) {
    const bool crlf = lineBreak > 0 && bytes[lineBreak - 1] == '\r';
    const std::string_view line = bytes.substr(0, crlf ? lineBreak - 1 : lineBreak);
    if (crlf) {
      if (!isHTTPRequestLine(line)) return {HeadScan::Kind::notHTTP};
    } else {
      // A bare LF, unless the line had gone wrong before it.
      const bool wentWrong = !couldBecomeRequestLine(line.substr(0, std::min(line.size(), kLinePrefixWindow)));
      return {wentWrong ? HeadScan::Kind::notHTTP : HeadScan::Kind::bareLineFeed};
    }
  }

  // The LFs of the head among the new bytes, after the first line's.
  const std::size_t from = std::max(older, lineBreak == std::string_view::npos ? head.size() : lineBreak + 1);
  for (std::size_t at = from; at < head.size(); ++at) {
    const void* found = std::memchr(head.data() + at, '\n', head.size() - at);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(found) - head.data());
    if (head[at - 1] != '\r') return {HeadScan::Kind::bareLineFeed};
  }
  if (end == std::string_view::npos) return {HeadScan::Kind::incomplete};
  return {HeadScan::Kind::complete, end};
}

ContentLength contentLength(const RequestHeaders& headers) {
  ContentLength found;
  for (const std::string_view field : headers.values("content-length")) {
    std::string_view rest = field;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view value = text::trimmedSpacesAndTabs(rest.substr(0, comma));
      if (value.empty() || !std::all_of(value.begin(), value.end(), isDigit)) return {ContentLength::Kind::invalid};
      // Digits only, so the one way not to read is to lie beyond the range.
      const std::uint64_t number =
          parseNumber<std::uint64_t>(value).value_or(std::numeric_limits<std::uint64_t>::max());
      if (found.kind == ContentLength::Kind::length && number != found.bytes) return {ContentLength::Kind::invalid};
      found = {ContentLength::Kind::length, number};
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return found;
}

}  // namespace drovi

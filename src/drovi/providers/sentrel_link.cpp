/*
 * Looks up the address and key of an outside webhook, stores edited ones, and builds the POST
 * request that hands it work. url, key and keyProblem each go through lookUp afresh, so a changed
 * variable or keychain item shows at the next call. request joins the results of keyHeader and
 * body but neither sends anything nor looks up the address or key: its caller passes both in.
 * Header names and the bearer prefix are compared in lower-case ASCII, while the text passed on
 * keeps its own case.
 */
#include "drovi/providers/sentrel_link.h"

#include <array>

#include "drovi/platform/text.h"
#include "drovi/providers/keychain.h"

namespace drovi::SentrelLink {
namespace {

// Keys written before the others, in this order, and after them.
constexpr std::array<std::string_view, 7> kFirstKeys = {"action",  "id",      "question_id", "question",
                                                        "context", "horizon", "seat"};
constexpr std::array<std::string_view, 2> kLastKeys = {"answer_format", "dossier"};

// The environment variable when present (even empty), else the keychain item.
std::optional<Keychain::FoundKey> lookUp(const KeyVariable& key) {
  return Keychain::lookUp(key, Keychain::EmptyVariable::counts);
}

// `text` with A-Z lowered and every other byte kept, so positions stay the same.
std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `prefix` is lower-case ASCII.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && asciiLowered(text.substr(0, prefix.size())) == prefix;
}

void appendMember(std::string& out, const std::string& key, const JSONValue& value) {
  // The opening brace alone makes a size of 1, so the comma starts with the second member.
  if (out.size() > 1) out += ',';
  // The name is written through JSONValue too, so that it comes out quoted and escaped as JSON.
  out += JSONValue(key).text();
  out += ':';
  out += value.text();
}

bool isOneOf(std::string_view key, const auto& keys) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

std::string url() {
  auto found = lookUp(KeyVariables::sentrelURL);
  return found ? std::move(found->value) : std::string();
}

std::string key() {
  auto found = lookUp(KeyVariables::sentrelKey);
  if (!found || found->holdsControlCharacter()) return std::string();
  return std::move(found->value);
}

// Tells a rejected key from a missing one, since key() returns "" for both; the text is built from
// the source alone, so the key's value stays out of it.
std::optional<std::string> keyProblem() {
  const auto found = lookUp(KeyVariables::sentrelKey);
  if (!found || !found->holdsControlCharacter()) return std::nullopt;
  return found->source + " holds a control character";
}

// The key plays no part: with an address and no key the link counts as configured, and request
// then leaves the key header out.
bool isConfigured() { return url().rfind("http", 0) == 0; }

std::optional<std::string> save(std::string_view address, std::string_view key) {
  const std::string trimmedAddress = text::trimmed(address);
  if (!trimmedAddress.empty()) {
    const bool web = trimmedAddress.rfind("http://", 0) == 0 || trimmedAddress.rfind("https://", 0) == 0;
    // This return comes before either Keychain::set, so a refused address leaves both stored
    // values as they were.
    if (!web || trimmedAddress.find(' ') != std::string::npos) {
      return std::string(
          "The address must be a web address starting with https://. What was entered looks like something else, "
          "perhaps the key.");
    }
    Keychain::set(trimmedAddress, KeyVariables::sentrelURL.account);
  }
  std::string trimmedKey = text::trimmed(key);
  // A whole header line pasted: keep what follows "Authorization:".
  if (const size_t at = asciiLowered(trimmedKey).find("authorization:"); at != std::string::npos) {
    // "authorization:" is 14 characters long, and lowering keeps positions, so `at` also fits the
    // original text. "Authorization: Bearer abc" becomes "Bearer abc" here and "abc" in the next
    // step, which is why the bearer cut comes second.
    trimmedKey = std::string(text::trimmedSpacesAndTabs(std::string_view(trimmedKey).substr(at + 14)));
  }
  if (startsWithIgnoringCase(trimmedKey, "bearer ")) {
    trimmedKey = std::string(text::trimmedSpacesAndTabs(std::string_view(trimmedKey).substr(7)));
  }
  if (!trimmedKey.empty()) Keychain::set(trimmedKey, KeyVariables::sentrelKey.account);
  return std::nullopt;
}

// Fields b, a, seat, dossier and id come out as id, seat, a, b, dossier.
std::string body(const JSONValue::Object& fields) {
  std::string out = "{";
  for (std::string_view key : kFirstKeys) {
    if (const auto it = fields.find(std::string(key)); it != fields.end()) appendMember(out, it->first, it->second);
  }
  // std::map keeps its keys in byte order.
  for (const auto& [key, value] : fields) {
    // Both fixed lists are skipped here, or their members would be written twice.
    if (!isOneOf(key, kFirstKeys) && !isOneOf(key, kLastKeys)) appendMember(out, key, value);
  }
  for (std::string_view key : kLastKeys) {
    if (const auto it = fields.find(std::string(key)); it != fields.end()) appendMember(out, it->first, it->second);
  }
  out += '}';
  return out;
}

std::optional<std::pair<std::string, std::string>> keyHeader(const std::string& headerName, const std::string& key) {
  if (key.empty()) return std::nullopt;
  // With "Authorization", the key "abc" gives "Bearer abc" and "bearer abc" stays as it is; with
  // "X-Key", "abc" stays "abc".
  if (asciiLowered(headerName) != "authorization") return std::make_pair(headerName, key);
  if (startsWithIgnoringCase(key, "bearer ")) return std::make_pair(headerName, key);
  return std::make_pair(headerName, "Bearer " + key);
}

bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // "X-Api-Key" passes; "X Key" and "Key:" fail on the space and the colon.
    if (!alphanumeric && kTokenMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

HTTPRequest request(const std::string& address, const JSONValue::Object& fields, const std::string& headerName,
                    const std::string& key) {
  HTTPRequest request;
  request.method = "POST";
  request.url = address;
  request.timeoutSeconds = 60;
  request.connectTimeoutSeconds = 60;
  request.setHeader("Content-Type", "application/json");
  if (auto header = keyHeader(headerName, key)) request.setHeader(header->first, header->second);
  request.body = body(fields);
  return request;
}

}  // namespace drovi::SentrelLink

#include "drovi/findings/source_lean.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "drovi/embedded/findings_data.h"

namespace drovi {

namespace {

constexpr std::string_view kSourceMarker = "Source: ";
constexpr std::string_view kOutletMarker = "Outlet: ";

// The bits of the combined table: which of the four sets hold a host.
enum : std::uint8_t { kCommunity = 1, kOfficial = 2, kMainstream = 4, kAlternative = 8 };

struct HostTables {
  SourceLean::HostSet community, official, mainstream, alternative;
  // Every listed host with the bits of the sets that hold it: one lookup per suffix tells
  // all four memberships.
  std::unordered_map<std::string, std::uint8_t, SourceLean::HostHash, std::equal_to<>> bits;
};

const HostTables& tables() {
  static const HostTables built = [] {
    HostTables t;
    const std::string_view text = embedded::data_outlet_hosts();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty() || line.front() == '#') continue;
      const std::size_t bar = line.find('|');
      if (bar == std::string_view::npos) continue;
      const std::string_view set = line.substr(0, bar);
      const std::string host(line.substr(bar + 1));
      std::uint8_t bit = 0;
      if (set == "community") {
        t.community.insert(host);
        bit = kCommunity;
      } else if (set == "official") {
        t.official.insert(host);
        bit = kOfficial;
      } else if (set == "mainstream") {
        t.mainstream.insert(host);
        bit = kMainstream;
      } else if (set == "alternative") {
        t.alternative.insert(host);
        bit = kAlternative;
      }
      if (bit != 0) t.bits[host] |= bit;
    }
    return t;
  }();
  return built;
}

// The start of the last occurrence of `needle` in `text`, or npos. `needle` holds a ':',
// which is rare in running text: the search steps back from one ':' to the one before
// (memrchr), so a long body costs little more than one backward scan.
std::size_t lastOccurrence(std::string_view text, std::string_view needle) {
  const std::size_t m = needle.size();
  const std::size_t n = text.size();
  if (m == 0 || n < m) return std::string_view::npos;
  const std::size_t k = needle.find(':');
  const char* data = text.data();
  std::size_t searchEnd = n - m + k + 1;  // one past the last place the ':' can stand
  while (searchEnd > k) {
    const void* hit = ::memrchr(data + k, ':', searchEnd - k);
    if (hit == nullptr) return std::string_view::npos;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (std::memcmp(data + at - k, needle.data(), m) == 0) return at - k;
    searchEnd = at;
  }
  return std::string_view::npos;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A byte no URL holds: ASCII controls, the space, DEL and " < > \ ^ ` { | }. Bytes of
// non-ASCII characters are let through in the path, query and fragment.
bool forbidden(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// A character of a host name: letters, digits, "-._~", the sub-delimiters and percent
// escapes (checked with the whole address).
bool hostCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::strchr("-._~!$&'()*+,;=%", c) != nullptr && c != '\0';
}

// Writes the normalised host of `address` into `out`; false when it has none.
bool hostInto(std::string_view address, std::string& out) {
  out.clear();
  // Every byte a URL may hold; every "%" followed by two hex digits.
  for (std::size_t i = 0; i < address.size(); ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    if (forbidden(c)) return false;
    if (c == '%' && (i + 2 >= address.size() || !isHex(address[i + 1]) || !isHex(address[i + 2]))) return false;
  }
  // The scheme: a letter, then letters, digits, "+", "-" or "."; then ":".
  if (address.empty() || !isAlpha(address.front())) return false;
  std::size_t colon = 1;
  while (colon < address.size() && (isAlpha(address[colon]) || isDigit(address[colon]) || address[colon] == '+' ||
                                    address[colon] == '-' || address[colon] == '.')) {
    ++colon;
  }
  if (colon >= address.size() || address[colon] != ':') return false;
  if (!address.starts_with("http")) return false;
  // The authority follows "//" and ends at the path, query or fragment.
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view name;
  std::string_view after;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(1, close - 1);
    for (char c : name) {
      if (!isHex(c) && c != ':' && c != '.') return false;
    }
    after = authority.substr(close + 1);
  } else {
    const std::size_t portColon = authority.find(':');
    name = authority.substr(0, portColon);
    after = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon);
    for (char c : name) {
      if (!hostCharacter(c)) return false;
    }
  }
  if (!after.empty()) {
    if (after.front() != ':') return false;
    for (char c : after.substr(1)) {
      if (!isDigit(c)) return false;
    }
  }
  if (name.empty()) return false;
  out.reserve(name.size());
  for (char c : name) out.push_back(lower(c));
  if (out.starts_with("www.")) out.erase(0, 4);
  return !out.empty();
}

// Calls `visit` with the host, then with each parent domain of at least two labels (empty
// labels dropped) until it returns true; returns whether it did.
template <class Visit>
bool anySuffix(std::string_view host, Visit&& visit) {
  if (visit(host)) return true;
  const bool plain = !host.starts_with('.') && !host.ends_with('.') && host.find("..") == std::string_view::npos;
  if (plain) {
    // Without empty labels, the labels after the i-th dot joined with "." are the text after it.
    std::size_t dots = 0;
    for (char c : host) dots += c == '.';
    std::size_t from = 0;
    while (dots >= 2) {  // at least three labels remain before a label is dropped
      from = host.find('.', from) + 1;
      --dots;
      if (visit(host.substr(from))) return true;
    }
    return false;
  }
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    if (end > start) labels.push_back(host.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t first = 1; first < labels.size() && labels.size() - first + 1 >= 3; ++first) {
    std::string joined;
    for (std::size_t i = first; i < labels.size(); ++i) {
      if (i > first) joined += '.';
      joined += labels[i];
    }
    if (visit(joined)) return true;
  }
  return false;
}

}  // namespace

std::string_view rawValue(Lean lean) {
  switch (lean) {
    case Lean::Official:
      return "official";
    case Lean::Mainstream:
      return "mainstream";
    case Lean::Alternative:
      return "alternative";
    case Lean::Other:
      return "other";
    case Lean::Community:
      return "community";
    case Lean::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<Lean> leanFromRaw(std::string_view raw) {
  for (Lean lean : kAllLeans) {
    if (rawValue(lean) == raw) return lean;
  }
  return std::nullopt;
}

std::string_view tag(Lean lean) { return lean == Lean::Unknown ? "unsourced" : rawValue(lean); }

std::string_view title(Lean lean) {
  switch (lean) {
    case Lean::Official:
      return "Official and data";
    case Lean::Mainstream:
      return "Mainstream";
    case Lean::Alternative:
      return "Independent and alternative";
    case Lean::Other:
      return "Other outlets";
    case Lean::Community:
      return "Community";
    case Lean::Unknown:
      return "No source given";
  }
  return "No source given";
}

namespace SourceLean {

const HostSet& community() { return tables().community; }
const HostSet& official() { return tables().official; }
const HostSet& mainstream() { return tables().mainstream; }
const HostSet& alternative() { return tables().alternative; }

std::optional<std::string_view> link(std::string_view url, std::string_view body) {
  if (url.starts_with("http")) return url;
  const std::size_t at = lastOccurrence(body, kSourceMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + kSourceMarker.size());
  const std::size_t first = rest.find_first_not_of(' ');
  if (first == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(first);
  const std::string_view piece = rest.substr(0, rest.find(' '));
  if (!piece.starts_with("http")) return std::nullopt;
  return piece;
}

std::optional<std::string> host(std::string_view address) {
  std::string out;
  if (!hostInto(address, out)) return std::nullopt;
  return out;
}

bool matches(std::string_view host, const HostSet& set) {
  return anySuffix(host, [&](std::string_view candidate) { return set.find(candidate) != set.end(); });
}

Lean classifyInto(std::string_view kind, std::string_view url, std::string_view body, std::string& host) {
  host.clear();
  bool hasHost = false;
  if (const std::optional<std::string_view> address = link(url, body)) hasHost = hostInto(*address, host);

  // The outlet marker: at most 12 characters after it, lower-cased. Only ASCII letters
  // lower-case to the letters of the two words (the Kelvin sign gives a "k" neither has), so
  // a comparison that ignores ASCII case is the same test.
  if (const std::size_t at = lastOccurrence(body, kOutletMarker); at != std::string_view::npos) {
    const std::string_view after = body.substr(at + kOutletMarker.size());
    const auto beginsWith = [&](std::string_view word) {
      if (after.size() < word.size()) return false;
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(after[i]) != word[i]) return false;
      }
      return true;
    };
    if (beginsWith("alternative")) return Lean::Alternative;
    if (beginsWith("mainstream")) return Lean::Mainstream;
  }
  if (kind == "market") return Lean::Official;
  if (kind == "community") return Lean::Community;
  if (!hasHost) return Lean::Unknown;

  const HostTables& t = tables();
  std::uint8_t bits = 0;
  anySuffix(host, [&](std::string_view candidate) {
    if (const auto found = t.bits.find(candidate); found != t.bits.end()) bits |= found->second;
    return false;  // every suffix counts: a rule of an earlier class may match a longer one
  });
  if (bits & kCommunity) return Lean::Community;
  if ((bits & kOfficial) || host.ends_with(".gov") || host.ends_with(".gov.uk") || host.ends_with(".int") ||
      host.ends_with(".mil") || host.ends_with(".europa.eu")) {
    return Lean::Official;
  }
  if (bits & kMainstream) return Lean::Mainstream;
  if (bits & kAlternative) return Lean::Alternative;
  return Lean::Other;
}

OutletClass classify(std::string_view kind, std::string_view url, std::string_view body) {
  std::string host;
  OutletClass result;
  result.lean = classifyInto(kind, url, body, host);
  if (!host.empty()) result.host = std::move(host);
  return result;
}

}  // namespace SourceLean
}  // namespace drovi

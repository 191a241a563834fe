#pragma once
// Outlet classes: what kind of outlet a signal came from (official bodies and data, the
// mainstream press, independent and alternative outlets, community sites, other outlets, or
// no source at all), judged from its source kind, its address and two markers that other
// code writes into signal bodies: " Outlet: " followed by "mainstream." or "alternative."
// (the harvest reader) and "Source: " followed by an address (the harvest reader and the
// live scans).
//
// The four host sets come from data/outlet_hosts.txt, compiled into the program and read
// once on first use. A host also stands for its sub-domains.
//
// Nothing here fails: an address or body that cannot be read gives fewer clues (ending in
// Unknown or Other). Thread safety: everything is callable from any thread.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace drovi {

// The class of outlet a signal came from, in display order.
enum class Lean { Official, Mainstream, Alternative, Other, Community, Unknown };

// The six classes in display order.
inline constexpr std::array<Lean, 6> kAllLeans = {Lean::Official, Lean::Mainstream, Lean::Alternative,
                                                  Lean::Other,    Lean::Community,  Lean::Unknown};

// The stored name of a class: "official", "mainstream", "alternative", "other", "community",
// "unknown".
std::string_view rawValue(Lean lean);
// The class of a stored name (exact, case-sensitive); none for any other text.
std::optional<Lean> leanFromRaw(std::string_view raw);
// The short tag shown beside an outlet: the stored name, but "unsourced" for Unknown.
std::string_view tag(Lean lean);
// The heading of a class: "Official and data", "Mainstream", "Independent and alternative",
// "Other outlets", "Community", "No source given".
std::string_view title(Lean lean);

// The outlet class of one signal and the host it was judged by (none without one).
struct OutletClass {
  Lean lean = Lean::Unknown;
  std::optional<std::string> host;

  bool operator==(const OutletClass&) const = default;
};

namespace SourceLean {

// A set of lower-case host names; looked up by view without a copy.
struct HostHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using HostSet = std::unordered_set<std::string, HostHash, std::equal_to<>>;

// The four host sets (data/outlet_hosts.txt).
const HostSet& community();
const HostSet& official();
const HostSet& mainstream();
const HostSet& alternative();

// The outlet address of a signal: `url` when it begins with "http"; otherwise the first
// space-separated piece after the last "Source: " in `body`, when that begins with "http";
// otherwise none.
std::optional<std::string_view> link(std::string_view url, std::string_view body);
// The host of an address, lower-cased and without one leading "www."; none when the address
// is no URL (a character that no URL holds, such as a space), has no host, or its scheme
// does not begin with "http".
std::optional<std::string> host(std::string_view address);
// Whether `host` or one of its parent domains of at least two labels is in `set`.
bool matches(std::string_view host, const HostSet& set);

// The outlet class of a signal from its source kind, address and body, the first rule that
// applies: the last " Outlet: " marker saying alternative or mainstream; kind "market"
// (Official) or "community" (Community); no host (Unknown); a host in the community set;
// in the official set or ending ".gov", ".gov.uk", ".int", ".mil" or ".europa.eu"; in the
// mainstream set; in the alternative set; anything else (Other). The host of the outlet
// address comes back in every case.
OutletClass classify(std::string_view kind, std::string_view url, std::string_view body);

// As classify, for readers of many signals: writes the host into `host` (its buffer reused;
// left empty without one) instead of allocating one per signal.
Lean classifyInto(std::string_view kind, std::string_view url, std::string_view body, std::string& host);

}  // namespace SourceLean
}  // namespace drovi

#pragma once
// Provider records: the kinds of model interface (ProviderKind), one configured provider
// (ProviderConfig) with its prices and derived values, the nine built-in providers, the
// stored JSON form of the provider list, what a provider can do (Capabilities), and the
// catalogue of addable templates (ProviderPreset).
//
// Everything here is a plain value or a pure function of its arguments: copy freely, call
// from any thread. Nothing throws except the list codec, as noted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovi {

// The interface a provider speaks. The raw text of a kind is its enumerator's name.
enum class ProviderKind {
  grok,              // xAI Responses interface
  claude,            // Anthropic Messages interface
  openAICompatible,  // OpenAI-compatible chat interface
  gemini,            // Gemini interface
  ollama,            // a local Ollama server's native interface
  claudeCode,        // the Claude Code command-line tool (subscription)
  grokCLI,           // the Grok command-line tool (subscription)
  codexCLI,          // the Codex command-line tool (subscription)
  appleOnDevice,     // the operating system's own model (never available on Linux)
};

// Every kind in case order.
inline constexpr std::array<ProviderKind, 9> kAllProviderKinds = {
    ProviderKind::grok,    ProviderKind::claude,   ProviderKind::openAICompatible,
    ProviderKind::gemini,  ProviderKind::ollama,   ProviderKind::claudeCode,
    ProviderKind::grokCLI, ProviderKind::codexCLI, ProviderKind::appleOnDevice};

// "grok", "claude", "openAICompatible", ...: the stored form.
std::string_view toText(ProviderKind kind);
// The kind whose raw text is exactly `raw` (case-sensitive); none for any other text.
std::optional<ProviderKind> providerKindFromText(std::string_view raw);
// The display text, such as "Grok (xAI Responses API)".
std::string_view label(ProviderKind kind);
// True for the vendors' command-line tools (claudeCode, grokCLI, codexCLI).
bool isSubscription(ProviderKind kind);

// What a provider can do: a set of options over an integer.
struct Capabilities {
  int raw = 0;

  static constexpr int webSearch = 1;
  static constexpr int xSearch = 2;
  static constexpr int local = 4;
  static constexpr int strongReasoning = 8;
  static constexpr int subscription = 16;
  static constexpr int metered = 32;

  bool contains(int option) const { return (raw & option) == option; }
  void insert(int option) { raw |= option; }
  // In bit order, the label of each member present: "web search", "X search", "local",
  // "strong reasoning", "subscription", "per token".
  std::vector<std::string> labels() const;

  bool operator==(const Capabilities&) const = default;
};

// One configured provider. Equal when all sixteen fields are equal (prices as numbers).
struct ProviderConfig {
  std::string id;    // unique in the list; keychain account, "rest." key suffix, usage rows
  std::string name;  // display name
  ProviderKind kind = ProviderKind::openAICompatible;
  std::string baseURL;     // service address; for the command-line kinds the executable ("~" allowed)
  std::string model;       // main model id; empty means not chosen yet (never ready)
  std::string cheapModel;  // model for bulk work; empty means `model`
  bool enabled = true;
  bool inPanel = true;
  bool needsKey = false;
  double priceIn = 0;   // US dollars per million input tokens of `model`
  double priceOut = 0;  // ... output tokens of `model`
  double cheapPriceIn = 0;
  double cheapPriceOut = 0;
  bool nativeSchema = true;            // the OpenAI-compatible server takes a JSON Schema natively
  std::string keyEnvironmentVariable;  // read before the keychain; empty for none
  std::optional<int64_t> dailyCap;     // most answered calls per local day; none = no cap

  bool operator==(const ProviderConfig&) const = default;

  // `cheapModel`, or `model` when that is empty.
  const std::string& bulkModel() const;
  // (input, output) prices of `modelID`: the cheap prices when it equals `cheapModel` and
  // differs from `model`, else the main prices (also for an id that is neither).
  std::pair<double, double> price(std::string_view modelID) const;
  // Input plus output price of the bulk model; none unless that sum is above 0.
  std::optional<double> bulkPrice() const;
  // a's bulk price is lower than b's, a missing bulk price counting as infinite.
  static bool cheaperForBulk(const ProviderConfig& a, const ProviderConfig& b);
  // Tokens / 1e6 × the prices of price(modelID).
  double estimatedCost(std::string_view modelID, int64_t inputTokens, int64_t outputTokens) const;
  // True exactly for the on-device kind.
  bool isLight() const { return kind == ProviderKind::appleOnDevice; }
  // Ollama, the on-device model, or a base address on this machine or the owner's network.
  bool isLocal() const;
  // By kind, plus local / subscription / metered (see Capabilities).
  Capabilities capabilities() const;
  // The kinds that search the web: grok, claude, gemini and the three command-line tools.
  bool searches() const;

  // Whether `url` names this machine or the owner's local network: its host (lower case)
  // is "localhost" or "::1", ends in ".local" or ".lan", or the whole host is one IPv4
  // address (four decimal parts from 0 to 255) in 127/8, 10/8, 172.16/12 or 192.168/16.
  // False when `url` has no scheme and host (an executable path, say). A host that merely
  // contains such numbers ("10.0.0.1.example.com", "127.foo.net") is not own network.
  static bool isOwnNetwork(std::string_view url);

  // The nine built-in providers in their fixed order: grok, claude, openai, gemini,
  // claude-sub, grok-sub, chatgpt-sub, ollama, apple.
  static const std::vector<ProviderConfig>& defaults();
};

// The stored provider list could not be read or written; what() says why.
class ProviderListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stored form (settings key "providers"): a compact JSON array of objects with the
// sixteen field names as keys; "dailyCap" left out when there is no cap. Throws
// ProviderListError when a price is not finite (JSON cannot carry it).
std::string encodeProviderList(const std::vector<ProviderConfig>& list);

// One element of the stored list as this build sees it. A record written by a newer build
// (a kind this one does not know, say) cannot be read here, but it is the owner's: it is
// kept exactly as stored whenever the list is written again.
struct StoredProvider {
  std::optional<ProviderConfig> config;  // the record; none when this build cannot read it
  std::string json;                      // the element's text exactly as stored
  std::string id;                        // its "id" when that is a string, readable or not
  std::string problem;                   // why it cannot be read (`unknown kind "Grok"`); empty when it can

  bool readable() const { return config.has_value(); }
};

// Reads the stored form element by element. An element is read when every key but
// "dailyCap" is present with its JSON type, "kind" is one of the nine raw texts and
// "dailyCap" is absent, null or a whole number in range (other keys are ignored); an element
// that breaks a rule is kept as its text with the reason (the first fault). Throws
// ProviderListError only when the whole text is not JSON or not an array (then no element
// can be told apart).
std::vector<StoredProvider> readStoredProviders(std::string_view text);

// The stored form of `list` with the elements of `stored` that cannot be read kept as they
// were stored, each in its place: right after the record that preceded it in `stored` (the
// nearest earlier one that `list` still holds, by id), or first when there is none. Throws
// ProviderListError like encodeProviderList.
std::string encodeProviderList(const std::vector<ProviderConfig>& list, const std::vector<StoredProvider>& stored);

// A ready-made provider record the owner can add to the list.
struct ProviderPreset {
  enum class Group { ownHardware, hosted };

  Group group = Group::ownHardware;
  ProviderConfig config;  // enabled, in the panel, no model, zero prices, no cap
  std::string note;       // advice shown with the preset

  const std::string& id() const { return config.id; }

  // The fourteen presets in their fixed order (six on own hardware, eight hosted).
  static const std::vector<ProviderPreset>& catalog();
  // The preset a provider id came from: the first whose id equals `providerID`, or whose id
  // followed by "-" begins it (numbered copies such as "lmstudio-2" lead back to their
  // preset); none otherwise (the built-in ids among them).
  static const ProviderPreset* presetFor(std::string_view providerID);
};

// "On your own hardware" or "Hosted open-weight models".
std::string_view toText(ProviderPreset::Group group);
// The group whose title is exactly `title`; none otherwise.
std::optional<ProviderPreset::Group> presetGroupFromText(std::string_view title);

}  // namespace drovi

// Hashing combines all sixteen fields (equal records hash equally).
template <>
struct std::hash<drovi::ProviderConfig> {
  size_t operator()(const drovi::ProviderConfig& config) const noexcept;
};

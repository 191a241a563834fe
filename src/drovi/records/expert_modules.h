#pragma once
// The expert modules: ten fixed fields of practical knowledge (prediction markets, positioning
// of informed capital, price technicals, luxury markets, credit distress, property, artificial
// intelligence, strategy, psychology, reasoning) whose rules and readings the forecasting
// panel is shown. The catalogue is the text data/expert_modules.txt, compiled in and read-only
// (a fault in it ends the first use with std::logic_error): `Modules::all()`
// in its fixed order and the lookup `Modules::module`.
//
// The order matters: it decides the order of the modules' lines in the dossier, which
// settings markers the rule seeding sets, and the order of the series the market refresh
// tracks for the modules.
//
// Thread safety: the list is built once on first use (safe under concurrent first use) and
// never changes afterwards; any thread may read it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

// A market series that stands for a module's field.
struct ModuleProxy {
  std::string symbol;
  std::string name;

  bool operator==(const ModuleProxy&) const = default;
};

struct ExpertModule {
  // Lower-case hyphenated key: the `module` column of the module's rules and the tail of its
  // seeding marker "modules.seed.<id>".
  std::string id;
  // Display title; labels the module's lines in the dossier.
  std::string title;
  // What the field covers, in one or two sentences.
  std::string charter;
  // The field's sub-topics, in order: the topics offered for rule distilling.
  std::vector<std::string> topics;
  // The owner's working principles for the field.
  std::vector<std::string> principles;
  // Lower-case fragments: the module bears on a question whose lower-cased text contains one
  // (plain substring search, so spaces inside a keyword count).
  std::vector<std::string> keywords;
  // Market series that stand for the field; the market refresh tracks them.
  std::vector<ModuleProxy> proxies;
  // Offered as a lens on questions that do not mention it.
  bool crossCutting = false;
  // Part of the canon of lasting principles (strategy, human nature, reasoning).
  bool canon = false;

  // Two modules are the same module exactly when their ids are equal.
  bool operator==(const ExpertModule& other) const { return id == other.id; }
};

namespace Modules {

// The ten modules in catalogue order.
const std::vector<ExpertModule>& all();

// The module whose id equals `id` exactly (case-sensitive), or null. The pointer stays valid
// for the life of the process.
const ExpertModule* module(std::string_view id);

}  // namespace Modules
}  // namespace drovi

// Hashes alike exactly the modules that compare equal: by id alone.
template <>
struct std::hash<drovi::ExpertModule> {
  std::size_t operator()(const drovi::ExpertModule& module) const noexcept {
    return std::hash<std::string>{}(module.id);
  }
};

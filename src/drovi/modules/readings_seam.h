#pragma once
// The module readings that the dossier sections and the `modules` command show (the field
// readings of each module, the smart-money readings, the technicals of a closing series and
// the instrument terms a question's text is matched against), as a struct of readers so that
// tests of the sections can put fakes in their place. `standardReadings()` gives the real
// ones of module_readings.h and technicals.h.
//
// Every reader may be called from any thread and must not throw.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/records/module_reading.h"

namespace drovi {

class Engine;

struct ModuleReadings {
  // The current readings of one module, by id (the `modules` command lists them).
  std::function<std::vector<ModuleReading>(Engine&, const std::string& module)> readings;
  // The readings of a field module (one with keywords), by id.
  std::function<std::vector<ModuleReading>(Engine&, const std::string& module)> fieldReadings;
  // The smart-money readings (their subjects end in "positioning" or "filing" for those of
  // futures positioning and fund filings).
  std::function<std::vector<ModuleReading>(Engine&)> smartMoneyReadings;
  // The technicals of a closing series (oldest first) said in one line under `name`, or none
  // when they cannot be computed from so few values.
  std::function<std::optional<std::string>(std::string_view name, std::span<const double> closes)> technicals;
  // Each instrument's symbol with the lower-case terms that name it in a question's text.
  std::function<std::vector<std::pair<std::string, std::vector<std::string>>>()> instrumentTerms;
};

// The readers the program uses.
ModuleReadings standardReadings();

}  // namespace drovi

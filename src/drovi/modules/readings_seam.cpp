// The stand-in readers of readings_seam.h: nothing until the module readings land.
#include "drovi/modules/readings_seam.h"

namespace drovi {

ModuleReadings standardReadings() {
  ModuleReadings r;
  r.readings = [](Engine&, const std::string&) { return std::vector<ModuleReading>{}; };
  r.fieldReadings = [](Engine&, const std::string&) { return std::vector<ModuleReading>{}; };
  r.smartMoneyReadings = [](Engine&) { return std::vector<ModuleReading>{}; };
  r.technicals = [](std::string_view, std::span<const double>) { return std::optional<std::string>{}; };
  r.instrumentTerms = [] { return std::vector<std::pair<std::string, std::vector<std::string>>>{}; };
  return r;
}

}  // namespace drovi

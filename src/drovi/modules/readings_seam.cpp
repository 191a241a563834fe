// The program's readers of readings_seam.h: the module readings computed from stored data.
#include "drovi/modules/readings_seam.h"

#include "drovi/engine/engine.h"
#include "drovi/modules/module_readings.h"
#include "drovi/modules/technicals.h"
#include "drovi/records/expert_modules.h"

namespace drovi {

ModuleReadings standardReadings() {
  ModuleReadings r;
  r.readings = [](Engine& engine, const std::string& module) { return drovi::readings(engine, module); };
  r.fieldReadings = [](Engine& engine, const std::string& id) {
    // An id that names no module gives a null pointer here, so the reader answers with an empty
    // list and never dereferences it.
    const ExpertModule* module = Modules::module(id);
    return module ? drovi::fieldReadings(engine.store(), *module) : std::vector<ModuleReading>{};
  };
  r.smartMoneyReadings = [](Engine& engine) { return drovi::smartMoneyReadings(engine.store()); };
  r.technicals = [](std::string_view name, std::span<const double> closes) -> std::optional<std::string> {
    // The span is copied into a vector of its own, and that vector's length goes to describe, so
    // the line is told how many closes the figures rest on.
    const std::vector<double> values(closes.begin(), closes.end());
    const std::optional<Technicals> technicals = Technicals::of(values);
    if (!technicals) return std::nullopt;
    return technicals->describe(name, values.size());
  };
  r.instrumentTerms = [] {
    const auto& terms = drovi::instrumentTerms();
    // Copies the table into plain pairs in its own iteration order, so a caller can keep or change
    // the result without touching the shared terms.
    return std::vector<std::pair<std::string, std::vector<std::string>>>(terms.begin(), terms.end());
  };
  return r;
}

}  // namespace drovi

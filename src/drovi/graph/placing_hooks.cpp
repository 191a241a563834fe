// The stand-ins of the places code for reading signals into the graph.

#include "drovi/graph/placing_hooks.h"

namespace drovi {

// Fills each hook with a captureless lambda that ignores the engine and returns a neutral value,
// so a run can call them all unconditionally; a hook left empty would throw std::bad_function_call
// when called.
PlacingHooks PlacingHooks::standard() {
  PlacingHooks hooks;
  hooks.canonicalPlace = [](const std::string& name, const std::string& type) { return CanonicalPlace{name, type}; };
  hooks.lookup = [](const std::string&) -> const StrategicPlace* { return nullptr; };
  hooks.ensureInterestedParties = [](Engine&, const StrategicPlace&, std::int64_t) {};
  hooks.placeEvent = [](Engine&, std::int64_t, const std::string&, const std::vector<std::string>&,
                        const std::string&) { return std::vector<PlacedEntity>{}; };
  hooks.geocodeNewPlaces = [](Engine&, std::int64_t, std::int64_t) -> std::int64_t { return 0; };
  return hooks;
}

}  // namespace drovi

#include "drovi/llm/llm.h"

#include <functional>
#include <utility>

#include "drovi/platform/hashing.h"

namespace drovi {

std::string_view toText(SearchMode mode) {
  switch (mode) {
    case SearchMode::None:
      return "none";
    case SearchMode::Web:
      return "web";
    case SearchMode::WebAndX:
      return "webAndX";
  }
  return "none";
}

}  // namespace drovi

size_t std::hash<drovi::ModelInfo>::operator()(const drovi::ModelInfo& m) const noexcept {
  // An absent price hashes apart from every present one; 0 and -0 are equal and hash alike.
  auto price = [](const std::optional<double>& p) -> size_t {
    if (!p) return 0x9e3779b97f4a7c15ULL;
    return std::hash<double>{}(*p == 0 ? 0.0 : *p);
  };
  size_t h = std::hash<std::string>{}(m.id);
  drovi::hashCombine(h, price(m.priceIn));
  drovi::hashCombine(h, price(m.priceOut));
  return h;
}

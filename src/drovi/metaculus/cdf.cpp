#include "drovi/metaculus/cdf.h"

namespace drovi {

namespace CDF {

std::optional<std::vector<double>> raw(const std::vector<Percentile>&, const NumericSpec&) { return std::nullopt; }

std::vector<double> standardized(const std::vector<double>& cdf, const NumericSpec&) { return cdf; }

std::optional<std::vector<double>> pooled(const std::vector<WeightedCDF>&, const NumericSpec&) { return std::nullopt; }

bool acceptable(const std::vector<double>&, const NumericSpec&) { return false; }

double quantile(const std::vector<double>&, double, const NumericSpec& spec) { return spec.rangeMin; }

}  // namespace CDF

namespace Choice {

std::optional<std::map<std::string, double>> pooled(const std::vector<WeightedChoice>&,
                                                    const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace Choice

}  // namespace drovi

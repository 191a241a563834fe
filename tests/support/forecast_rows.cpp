/*
 * Writes a fixture row through a ForecastStore that lives for this one call, built on the caller's
 * database and clock, so a test needs no store of its own and the row takes the store's normal
 * insert path.
 */
#include "support/forecast_rows.h"

#include "drovi/database/forecast_store.h"

namespace drovi::test {

std::int64_t insertForecast(SQLiteDB& db, const Clock& clock, std::int64_t questionID, std::string_view runID,
                            std::string_view source, std::string_view model, double probability,
                            std::optional<double> baseRate, std::optional<double> confidence,
                            std::string_view rationale, std::string_view detail) {
  return ForecastStore(db, clock).insertForecast(questionID, runID, source, model, probability, baseRate, confidence,
                                                 rationale, detail);
}

}  // namespace drovi::test

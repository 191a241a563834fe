#include "support/forecast_rows.h"

#include <string>

#include "drovi/database/forecast_store.h"
#include "drovi/records/question.h"

namespace drovi::test {

std::int64_t insertForecast(SQLiteDB& db, const Clock& clock, std::int64_t questionID, std::string_view runID,
                            std::string_view source, std::string_view model, double probability,
                            std::optional<double> baseRate, std::optional<double> confidence,
                            std::string_view rationale, std::string_view detail) {
  const Forecast row{.questionID = questionID,
                     .runID = std::string(runID),
                     .source = std::string(source),
                     .model = std::string(model),
                     .probability = probability,
                     .baseRate = baseRate,
                     .confidence = confidence,
                     .rationale = std::string(rationale),
                     .detail = std::string(detail),
                     .createdAt = clock.now()};
  // Under the connection's lock, so that the last insert id read is this row's.
  return db.exclusively([&] {
    ForecastStore(db, clock).insertForecastAsGiven(row);
    return db.scalarInt("SELECT last_insert_rowid()");
  });
}

}  // namespace drovi::test

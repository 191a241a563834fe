#include "drovi/database/forecast_store.h"

#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kNewestForecastRows,
          "SELECT * FROM forecast WHERE question_id = ? ORDER BY created_at DESC, id DESC LIMIT ?");

}  // namespace

bool ForecastStore::scanNewest(std::int64_t questionID, std::int64_t limit,
                               const std::function<bool(std::string_view, TimePoint)>& keep,
                               const std::function<void(Forecast&&)>& take) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kNewestForecastRows, {questionID, limit}, [&](const Row& row) {
      const std::string_view source = row.textView("source");
      const TimePoint createdAt = row.date("created_at");
      if (!keep(source, createdAt)) return;
      Forecast f;
      f.id = row.int64("id");
      f.questionID = row.int64("question_id");
      f.runID = row.text("run_id");
      f.source = std::string(source);
      f.model = row.text("model");
      f.probability = row.real("probability");
      f.baseRate = row.optReal("base_rate");
      f.confidence = row.optReal("confidence");
      f.rationale = row.text("rationale");
      f.detail = row.text("detail");
      f.createdAt = createdAt;
      take(std::move(f));
    });
  });
}

}  // namespace drovi

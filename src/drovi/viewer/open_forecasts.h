#pragma once
// The forecasts the board of open questions shows, read for all open questions at once.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi::viewer {

// What the board reads of one forecast row.
struct ForecastPoint {
  std::string source;
  double probability = 0;
  TimePoint createdAt = 0;

  bool operator==(const ForecastPoint&) const = default;
};

// For every open question with forecasts: its newest `perQuestion` forecasts, newest first
// (by creation time, then by row id, both descending, as Store::forecasts orders them), read
// with one statement. A failing statement gives nothing.
std::unordered_map<std::int64_t, std::vector<ForecastPoint>> openQuestionForecasts(SQLiteDB& db,
                                                                                   std::int64_t perQuestion);

}  // namespace drovi::viewer

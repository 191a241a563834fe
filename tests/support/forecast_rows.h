#pragma once
// Single forecast rows that a test lays down as its fixture. The program writes its forecast
// rows only as a panel run's whole record (ForecastStore::storeForecastRun) or as a late
// answer's row (ForecastStore::insertForecastAsGiven); tests that want one row of a given
// question, source and probability make it here.

#include <cstdint>
#include <optional>
#include <string_view>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"

namespace drovi::test {

// Stores one forecast made at `clock`'s now, its texts as given, through
// ForecastStore::insertForecastAsGiven, and returns the new row's id. Throws what that
// throws (SQLiteError, e.g. for a question that does not exist).
std::int64_t insertForecast(SQLiteDB& db, const Clock& clock, std::int64_t questionID, std::string_view runID,
                            std::string_view source, std::string_view model, double probability,
                            std::optional<double> baseRate, std::optional<double> confidence,
                            std::string_view rationale, std::string_view detail);

}  // namespace drovi::test

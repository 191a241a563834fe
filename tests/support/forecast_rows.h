#pragma once
// Single forecast rows that a test lays down as its fixture, through the store's own writer of
// one row (ForecastStore::insertForecast), with the database and clock the test has at hand.

#include <cstdint>
#include <optional>
#include <string_view>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"

namespace drovi::test {

// Stores one forecast made at `clock`'s now with ForecastStore::insertForecast and returns
// the new row's id. Throws what that throws (SQLiteError, e.g. for a question that does not
// exist).
std::int64_t insertForecast(SQLiteDB& db, const Clock& clock, std::int64_t questionID, std::string_view runID,
                            std::string_view source, std::string_view model, double probability,
                            std::optional<double> baseRate, std::optional<double> confidence,
                            std::string_view rationale, std::string_view detail);

}  // namespace drovi::test

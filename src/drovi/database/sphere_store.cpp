#include "drovi/database/sphere_store.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"
#include "drovi/platform/time.h"

namespace drovi {

namespace {

DROVI_SQL(kSphereStoreTensions,
          "SELECT domain, count(*) AS n, sum(coalesce(weight, salience)) AS load FROM node\n"
          "WHERE kind = 'event' AND subkind = 'current' GROUP BY domain");
// The push of current events on the nodes they link to, everywhere or in one sphere.
#define DROVI_SPHERE_STORE_ACTIVATION_ROWS                                                       \
  "n.id AS id, n.title AS title, n.subkind AS subkind, sum(abs(e.weight) * coalesce(ev.weight, " \
  "ev.salience)) AS value\n"                                                                     \
  "FROM edge e JOIN node ev ON ev.id = e.src JOIN node n ON n.id = e.dst\n"
DROVI_SQL(kSphereStoreActivation, "SELECT " DROVI_SPHERE_STORE_ACTIVATION_ROWS
                                  "WHERE e.relation = ? AND ev.kind = 'event' AND ev.subkind = 'current'\n"
                                  "GROUP BY n.id ORDER BY value DESC LIMIT ?");
DROVI_SQL(kSphereStoreSphereActivation,
          "SELECT " DROVI_SPHERE_STORE_ACTIVATION_ROWS
          "WHERE e.relation = ? AND ev.kind = 'event' AND ev.subkind = 'current' AND ev.domain = ?\n"
          "GROUP BY n.id ORDER BY value DESC LIMIT ?");
#undef DROVI_SPHERE_STORE_ACTIVATION_ROWS
DROVI_SQL(kSphereStoreDaily,
          "SELECT created_at, coalesce(weight, salience) AS weight FROM node\n"
          "WHERE kind = 'event' AND subkind = 'current' AND domain = ? AND created_at >= ?");

// The longest day series formed (about 2,700 years): a longer window, which no screen shows,
// gives the empty list rather than a list too large to hold.
constexpr std::int64_t kSphereStoreMostDays = 1'000'000;

std::vector<Activation> activationsFromRows(const Rows& rows) {
  std::vector<Activation> result;
  result.reserve(rows.size());
  for (const Row& row : rows) {
    result.push_back({row.int64("id"), row.text("title"), row.text("subkind"), row.real("value")});
  }
  return result;
}

}  // namespace

std::vector<Tension> SphereStore::tensions() {
  std::vector<Tension> result;
  for (const Sphere& sphere : Spheres::all()) result.push_back({sphere.id, 0, 0});
  std::unordered_map<std::string, std::pair<std::int64_t, double>> byDomain = orEmpty([&] {
    std::unordered_map<std::string, std::pair<std::int64_t, double>> rows;
    db_.forEachRow(kSphereStoreTensions, {}, [&](const Row& row) {
      rows[row.text("domain")] = {row.int64("n"), row.real("load")};
    });
    return rows;
  });
  for (Tension& tension : result) {
    if (const auto found = byDomain.find(tension.sphere); found != byDomain.end()) {
      tension.events = found->second.first;
      tension.load = found->second.second;
    }
  }
  return result;
}

std::vector<Activation> SphereStore::activation(std::string_view relation, std::int64_t limit) {
  return orEmpty([&] { return activationsFromRows(db_.query(kSphereStoreActivation, {relation, limit})); });
}

std::vector<Activation> SphereStore::sphereActivation(std::string_view sphere, std::string_view relation,
                                                      std::int64_t limit) {
  return orEmpty([&] {
    return activationsFromRows(db_.query(kSphereStoreSphereActivation, {relation, sphere, limit}));
  });
}

std::vector<SphereDay> SphereStore::sphereDaily(std::string_view sphere, std::int64_t days) {
  const TimePoint now = clock_.now();
  if (days <= 0 || days > kSphereStoreMostDays || !dates::isRepresentable(now)) return {};
  // The window's day boundaries on the local calendar: starts[i] begins day i, and
  // starts[days] ends the window (days are 23 or 25 hours across a daylight-saving change).
  std::vector<TimePoint> starts;
  try {
    const TimePoint today = dates::startOfDay(now);
    const TimePoint first = dates::addCalendarUnits(today, dates::CalendarUnit::day, static_cast<int>(1 - days));
    if (!dates::isRepresentable(first)) return {};
    starts.reserve(static_cast<std::size_t>(days) + 1);
    for (std::int64_t i = 0; i <= days; ++i) {
      starts.push_back(dates::addCalendarUnits(first, dates::CalendarUnit::day, static_cast<int>(i)));
    }
  } catch (const std::invalid_argument&) {
    // handled fault: the calendar refuses a window it cannot form with std::invalid_argument.
    return {};
  }
  std::vector<SphereDay> series;
  series.reserve(static_cast<std::size_t>(days));
  for (std::int64_t i = 0; i < days; ++i) series.push_back({starts[static_cast<std::size_t>(i)], 0, 0});
  const bool read = withoutDatabaseError([&] {
    db_.forEachRow(kSphereStoreDaily, {sphere, starts.front()}, [&](const Row& row) {
      // The day whose start is the last one at or before the event; an event after the
      // window (created later than today) belongs to no day of it.
      const TimePoint created = row.date("created_at");
      const auto after = std::upper_bound(starts.begin(), starts.end(), created);
      if (after == starts.begin() || after == starts.end()) return;
      SphereDay& day = series[static_cast<std::size_t>(after - starts.begin() - 1)];
      day.events += 1;
      day.weight += row.real("weight");
    });
  });
  if (!read) return {};
  return series;
}

}  // namespace drovi

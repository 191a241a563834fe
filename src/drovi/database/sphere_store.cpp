#include "drovi/database/sphere_store.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kSphereStoreTensions,
          "SELECT domain, count(*) AS n, sum(coalesce(weight, salience)) AS load FROM node\n"
          "WHERE kind = 'event' AND subkind = 'current' GROUP BY domain");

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

}  // namespace drovi

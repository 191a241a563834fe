#pragma once
// The twelve fixed topic spheres the engine watches. A sphere's id ties the system together:
// current events carry it in node.domain, a question names it as the first part of its
// category, and the scans, the harvest folder and the reports go sphere by sphere.
//
// Thread safety: the table is a constant built once; read it from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

struct Sphere {
  // Lower-case ASCII, one word ("monetary").
  std::string id;
  // The name shown to people ("Money and currency").
  std::string title;
  // What the sphere covers: a description, a colon and comma-separated phrases.
  std::string focus;

  bool operator==(const Sphere&) const = default;
};

// One of a sphere's current events as the sphere views read it.
struct SphereEvent {
  std::int64_t id = 0;
  std::string title;
  std::string nature;  // its kind of evidence, "" when unset
  double weight = 0;   // coalesce(weight, salience)
  double created = 0;  // created_at, seconds since 1970

  bool operator==(const SphereEvent&) const = default;
};

// How much is going on in one sphere now: its current events and their summed weight.
struct Tension {
  std::string sphere;
  std::int64_t events = 0;
  double load = 0;  // sum of coalesce(weight, salience)

  bool operator==(const Tension&) const = default;
};

// A node that current events push on through edges of one relation, with the summed push
// (|edge weight| x the event's coalesce(weight, salience)).
struct Activation {
  std::int64_t id = 0;
  std::string title;
  std::string subkind;
  double value = 0;

  bool operator==(const Activation&) const = default;
};

// One local calendar day of a sphere's series: its current events created that day and
// their summed coalesce(weight, salience).
struct SphereDay {
  double day = 0;  // start of the local day, seconds since 1970
  std::int64_t events = 0;
  double weight = 0;

  bool operator==(const SphereDay&) const = default;
};

class Spheres {
 public:
  Spheres() = delete;

  // The twelve spheres in their fixed order (geopolitics, conflict, politics, monetary,
  // markets, business, energy, technology, society, power, belief, environment); every list
  // "by sphere" follows it. Never fails.
  static const std::vector<Sphere>& all();

  // The display title of the sphere whose id is exactly `id` (case-sensitive); "Unfiled" for
  // the empty id; any other id title-cased word by word (ICU word breaks, root locale): the
  // first letter of every word raised, the other letters lowered ("Monetary", "EU" -> "Eu").
  // Never fails.
  static std::string title(std::string_view id);
};

}  // namespace drovi

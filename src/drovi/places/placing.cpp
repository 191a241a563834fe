// Placing events on the map, the stakeholders of places, the organisation repair and the
// re-placing pass.

#include "drovi/places/placing.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <unordered_map>

#include "drovi/database/graph_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/place_link_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/places/places.h"
#include "drovi/platform/text.h"

namespace drovi {
namespace {

// Salience handed to upsert for nodes reached by a mention or a stake, and the slightly lower one
// for a place known only as the origin of a report.
constexpr double kPlaceSalience = 0.4;
constexpr double kOriginSalience = 0.35;
constexpr std::size_t kReportCharacters = 1500;

// The code point that starts at byte `at` of valid-looking UTF-8, or U+FFFD.
char32_t codePointAt(std::string_view s, std::size_t at) {
  // Four bytes is the longest UTF-8 sequence. The window may also take in the characters after it,
  // which is why only the front of the decoded text is used.
  const std::size_t end = std::min(s.size(), at + 4);
  const std::u32string decoded = text::toUTF32(s.substr(at, end - at));
  return decoded.empty() ? U'\uFFFD' : decoded.front();
}

// The code point that ends just before byte `at`.
char32_t codePointBefore(std::string_view s, std::size_t at) {
  std::size_t start = at;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, four bytes at most. For "é",
  // stored as C3 A9, it passes A9 and stops at C3, so the slice holds the whole character.
  while (start > 0 && at - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  const std::u32string decoded = text::toUTF32(s.substr(start, at - start));
  return decoded.empty() ? U'\uFFFD' : decoded.back();
}

bool isWordCharacter(char32_t c) { return text::isLetter(c) || text::isMark(c) || text::isNumber(c); }

// The node key is "entity:" plus the slug of the name and leaves the subkind out, so a place, a
// state and an organisation with the same slug share one key. The result is empty when upsert
// gives no id, and callers then skip the link.
std::optional<std::int64_t> findOrCreate(NodeStore& nodes, std::string_view name, std::string_view subkind,
                                         double salience, bool* created = nullptr) {
  const NodeStore::Upserted upsert = nodes.upsert(NodeKind::Entity, subkind, name, "", "",
                                                  "entity:" + Store::slug(name), std::nullopt, std::nullopt, salience);
  if (created) *created = upsert.created;
  return upsert.id;
}

// Looks for substrings in the lowercased text, so "Satellites" and "orbital" count too. It keeps a
// height in a text that is not about space from being read as an orbit.
bool speaksOfSpace(std::string_view text) {
  const std::string lower = text::lowercased(text);
  for (std::string_view word : {"satellite", "orbit", "spacecraft", "space station"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The mention scores of one event, keyed by place, in the order places were first met.
struct Scores {
  struct Entry {
    const StrategicPlace* place;
    int score;
    std::string note;
  };
  // Kept as a vector beside the index so that nodes are created, and reported to the caller, in
  // order of first mention rather than in the order of a hash map.
  std::vector<Entry> entries;
  std::unordered_map<const StrategicPlace*, std::size_t> at;

  // Adds the place with score 0 on first use. The reference points into `entries` and is invalid
  // once a later call adds another place, so finish with it before indexing again.
  Entry& operator[](const StrategicPlace* place) {
    const auto [it, added] = at.try_emplace(place, entries.size());
    if (added) entries.push_back({place, 0, {}});
    return entries[it->second];
  }
};

// The place nodes one re-placing pass has already found, filed as places and given their
// stakeholders: within the pass's transaction nothing else writes, so each place needs that
// work once, not once per event.
struct KnownPlaces {
  // Keyed by address, so the places must be the table's own objects and not copies. An entry in
  // `placed` means that filing and stakeholders are done as well.
  std::unordered_map<const StrategicPlace*, std::int64_t> placed;
  // Separate from `placed` because an origin's node is neither filed as a place nor given
  // stakeholders here; with one shared map, a place first met as an origin would miss that work
  // when it is later mentioned.
  std::unordered_map<const StrategicPlace*, std::int64_t> origins;
};

// The graph's writes and the place links, as one placing pass uses them.
struct PlacingStores {
  PlacingStores(SQLiteDB& db, const Clock& clock) : nodes(db, clock), links(db) {}
  NodeStore nodes;
  PlaceLinkStore links;
};

void ensureInterestedParties(PlacingStores& stores, const StrategicPlace& place, std::int64_t nodeID);
std::vector<PlacedEntity> place(PlacingStores& stores, KnownPlaces* known, std::int64_t eventID,
                                std::string_view headline, const std::vector<std::string>& reports,
                                std::string_view provenance);

}  // namespace

bool containsWord(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  // A rejected occurrence does not end the search. In "subway way" the name "way" is first found
  // at byte 3, refused because "b" precedes it, and then accepted at byte 7. The start and end of
  // the text count as word boundaries.
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (at > 0 && isWordCharacter(codePointBefore(text, at))) continue;
    if (end < text.size() && isWordCharacter(codePointAt(text, end))) continue;
    return true;
  }
  return false;
}

CanonicalPlace canonicalPlace(std::string_view name, std::string_view type) {
  CanonicalPlace unchanged{std::string(name), std::string(type)};
  // Comes before the lookup so that an organisation's name which lookup() would also resolve to a
  // place is not turned into that place.
  if (Places::organisationKeys().contains(Places::key(name))) return unchanged;
  if (type != "place" && type != "other" && type != "state" && type != "organisation") return unchanged;
  const StrategicPlace* place = Places::lookup(name);
  if (place == nullptr || place->isSeatOfPower()) return unchanged;
  return {place->name, "place"};
}

void ensureInterestedParties(SQLiteDB& db, const Clock& clock, const StrategicPlace& place, std::int64_t nodeID) {
  PlacingStores stores(db, clock);
  ensureInterestedParties(stores, place, nodeID);
}

std::vector<PlacedEntity> placeEvent(SQLiteDB& db, const Clock& clock, std::int64_t eventID, std::string_view headline,
                                     const std::vector<std::string>& reports, std::string_view provenance) {
  PlacingStores stores(db, clock);
  return place(stores, nullptr, eventID, headline, reports, provenance);
}

namespace {

void ensureInterestedParties(PlacingStores& stores, const StrategicPlace& place, std::int64_t nodeID) {
  if (stores.links.hasInterestedParties(nodeID)) return;
  // parties() supplies the place's own country as well as the listed stakes. A state without a
  // node is passed over and the rest still get their edges.
  for (const StrategicPlace::Stake& party : place.parties()) {
    const std::optional<std::int64_t> state = findOrCreate(stores.nodes, party.state, "state", kPlaceSalience);
    if (!state) continue;
    stores.nodes.upsertEdge(*state, nodeID, "interested_in", party.weight, 0.8, "places module", place.why,
                            EdgeMerge::Replace);
  }
}

std::vector<PlacedEntity> place(PlacingStores& stores, KnownPlaces* known, std::int64_t eventID,
                                std::string_view headline, const std::vector<std::string>& reports,
                                std::string_view provenance) {
  std::vector<PlacedEntity> created;

  // 1. Mention scores.
  Scores scores;
  const std::vector<Places::Mention> headlineMentions = Places::mentions(headline);
  // A place named twice in the headline and once in a report scores 2 * 2 + 1 = 5.
  for (const Places::Mention& mention : headlineMentions) scores[mention.place].score += 2 * mention.count;
  for (const std::string& report : reports) {
    for (const Places::Mention& mention : Places::mentions(report)) scores[mention.place].score += mention.count;
  }

  // 2. The dateline origin.
  const StrategicPlace* origin = Places::origin(headline);
  // The first source that yields an origin wins: the headline, the reports in order, the first
  // seat of power mentioned in the headline, then the seat of the first organisation it names. The
  // null tests in the loop conditions both end a search on a hit and skip the later ones.
  for (std::size_t i = 0; origin == nullptr && i < reports.size(); ++i) origin = Places::origin(reports[i]);
  for (std::size_t i = 0; origin == nullptr && i < headlineMentions.size(); ++i) {
    if (headlineMentions[i].place->isSeatOfPower()) origin = headlineMentions[i].place;
  }
  if (origin == nullptr) {
    const std::vector<const StrategicPlace*> seated = Places::organisations(headline);
    if (!seated.empty()) origin = seated.front();
  }

  // 3. The orbital regime, when no scored place is in orbit.
  const bool orbitalScored = std::any_of(scores.entries.begin(), scores.entries.end(),
                                         [](const Scores::Entry& e) { return e.place->isOrbital(); });
  // An orbital place that was mentioned by name takes precedence over a regime inferred from an
  // altitude.
  if (!orbitalScored) {
    auto tryText = [&](std::string_view text) {
      // False means "try the next text". The headline goes first and the first text that gives a
      // regime ends the search, so an event gains at most one point and one note this way.
      if (!speaksOfSpace(text)) return false;
      const std::optional<double> altitude = Places::altitude(text);
      if (!altitude) return false;
      const StrategicPlace* regime = Places::regime(*altitude);
      if (regime == nullptr) return false;
      Scores::Entry& entry = scores[regime];
      entry.score += 1;
      entry.note = "Altitude " + std::to_string(std::llround(*altitude)) + " km, read from the report";
      return true;
    };
    if (!tryText(headline)) {
      for (const std::string& report : reports) {
        if (tryText(report)) break;
      }
    }
  }

  // 4. The places.
  for (const Scores::Entry& entry : scores.entries) {
    const StrategicPlace& place = *entry.place;
    // Seats of power are scored only because the origin search needs their mentions; they get no
    // link in this step.
    if (place.isSeatOfPower()) continue;
    std::optional<std::int64_t> node;
    if (known != nullptr) {
      // A hit skips creation, filing and stakeholders below, but the event's own edges are still
      // written.
      if (const auto found = known->placed.find(&place); found != known->placed.end()) node = found->second;
    }
    const bool firstTime = !node;
    if (firstTime) {
      bool made = false;
      node = findOrCreate(stores.nodes, place.name, "place", kPlaceSalience, &made);
      if (!node) continue;
      if (made) created.push_back({*node, place.name, "place"});
      stores.nodes.fileAsPlace(*node);
    }

    // The weight grows by 0.1 per point from 0.4 and is capped at 0.75: score 1 gives 0.4, score 3
    // gives 0.6, and score 5 would give 0.8 but is held at 0.75.
    const std::optional<double> weight = stores.nodes.linkInvolves(
        eventID, *node, std::min(0.4 + 0.1 * (entry.score - 1), 0.75), 0.55, provenance, entry.note, 0.15, 0.85);
    // Needs the weight returned by linkInvolves, which "affects" reuses. The place an event is
    // reported from is not also counted as affected; it is compared by name, so two records with
    // the same name count as one.
    if (weight && place.carriesEffects() && (origin == nullptr || origin->name != place.name)) {
      stores.nodes.upsertEdge(eventID, *node, "affects", *weight, 0.55, provenance, "", EdgeMerge::Strongest);
    }
    if (firstTime) {
      ensureInterestedParties(stores, place, *node);
      // Recorded last, after filing and stakeholders, so that a hit can stand for all of that
      // work. A place whose node could not be had is not recorded and is tried again with the next
      // event.
      if (known != nullptr) known->placed.emplace(&place, *node);
    }
  }

  // 5. The dateline link, once per event.
  if (origin == nullptr || stores.links.hasDatelinePlace(eventID)) return created;
  std::optional<std::int64_t> node;
  if (known != nullptr) {
    if (const auto found = known->origins.find(origin); found != known->origins.end()) node = found->second;
  }
  if (!node) {
    bool made = false;
    // If step 4 already handled this place, the same name gives the same node key, so both steps
    // address one node.
    node = findOrCreate(stores.nodes, origin->name, "place", kOriginSalience, &made);
    if (!node) return created;
    if (made) created.push_back({*node, origin->name, "place"});
    if (known != nullptr) known->origins.emplace(origin, *node);
  }
  stores.nodes.upsertEdge(eventID, *node, "from", 0.6, 0.6, "dateline", "", EdgeMerge::Replace);
  return created;
}

// Works through places that list organisations. One without a node can have no links and is
// skipped.
void repairOrganisationPlaces(GraphStore& graph, PlacingStores& stores) {
  for (const StrategicPlace& place : Places::all()) {
    if (place.organisations.empty()) continue;
    const std::optional<Node> node = graph.node("entity:" + Store::slug(place.name));
    if (!node) continue;
    for (const PlaceLinkStore::PlaceLink& link : stores.links.placeLinks(node->id)) {
      // Only the event's title and summary are read, not its reports, so a place named solely in a
      // report counts as not named. In backfillPlaces() the placing that follows can link it again
      // from the reports.
      const std::string text = link.title + ". " + link.summary;
      const std::vector<Places::Mention> mentions = Places::mentions(text);
      if (std::any_of(mentions.begin(), mentions.end(),
                      [&](const Places::Mention& m) { return m.place->name == place.name; })) {
        continue;
      }
      // The edge goes whatever its relation is, while only "involves" is carried over to an
      // organisation. If the text names none of them, the link is simply gone.
      stores.nodes.deleteEdge(link.event, node->id, link.relation);
      if (link.relation != "involves") continue;
      // Takes the first match in the order of the place's list, not the order in which the text
      // names them.
      const auto organisation = std::find_if(place.organisations.begin(), place.organisations.end(),
                                             [&](const std::string& name) { return containsWord(text, name); });
      if (organisation == place.organisations.end()) continue;
      const std::optional<std::int64_t> entity =
          findOrCreate(stores.nodes, *organisation, "organisation", kPlaceSalience);
      if (!entity) continue;
      // A NaN or infinite weight is replaced by 0 so that it cannot enter the merge with an edge
      // the organisation may already have.
      stores.nodes.upsertEdge(link.event, *entity, "involves", std::isfinite(link.weight) ? link.weight : 0, 0.7,
                              link.provenance, "", EdgeMerge::Strongest);
    }
  }
}

}  // namespace

void repairOrganisationPlaces(SQLiteDB& db, const Clock& clock) {
  GraphStore graph(db);
  PlacingStores stores(db, clock);
  repairOrganisationPlaces(graph, stores);
}

bool backfillPlaces(Store& store, const Clock& clock, const std::function<void(const std::string&)>& log) {
  // Checked before anything is loaded, so a start with the current version costs one settings
  // read.
  if (SettingsStore(store.db()).get("places.version") == kPlacesVersion) return false;

  GraphStore graph(store.db());
  PlacingStores stores(store.db(), clock);
  // Events and reports are gathered before the transaction begins, so only the rewriting of edges
  // runs inside it.
  const std::vector<GraphStore::EventText> events = graph.currentEventTexts();
  std::unordered_map<std::int64_t, std::vector<std::string>> reports;
  SignalStore(store.db(), clock)
      .forEachNodeSignal([&](std::int64_t node, std::string_view title, std::string_view body) {
        std::string report(title);
        report += ". ";
        // The body is cut by characters, not bytes, so the limit cannot split a UTF-8 sequence. It
        // also bounds the memory held, as the reports of all events are in the map at once.
        report += text::prefixCharacters(body, kReportCharacters);
        reports[node].push_back(std::move(report));
      });

  std::int64_t before = 0;
  std::int64_t after = 0;
  try {
    store.db().transaction([&] {
      // The order matters: old map links go first, so that hasDatelinePlace() does not see a stale
      // "from" edge and keep the new origin out, and the repair runs before the new links exist,
      // so that it cannot delete them.
      stores.nodes.deleteMapLinks();
      repairOrganisationPlaces(graph, stores);
      // Counted after the deletions, so the logged difference covers the placing alone: 120 before
      // and 150 after is logged as 30 links added.
      before = stores.links.placeLinkCountChecked();
      // A named empty vector lets both arms of the conditional below be references; a temporary
      // there would force a copy of each event's reports.
      static const std::vector<std::string> kNoReports;
      KnownPlaces known;
      for (const GraphStore::EventText& event : events) {
        const auto found = reports.find(event.id);
        place(stores, &known, event.id, event.title + ". " + event.summary,
              found == reports.end() ? kNoReports : found->second, "map search");
      }
      after = stores.links.placeLinkCountChecked();
      // Written in the same transaction as the edges, so the new version is never stored beside a
      // half-finished pass.
      SettingsStore(store.db()).setChecked("places.version", kPlacesVersion);
    });
  } catch (const SQLiteError& error) {
    log(std::string("Map search failed, to be tried again at the next start: ") + error.what());
    return false;
  }
  log("Map search: " + std::to_string(events.size()) + " events read for places; " + std::to_string(after - before) +
      " place links added");
  return true;
}

}  // namespace drovi

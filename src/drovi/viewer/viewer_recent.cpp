// The newest current events with their places, origins and outlets, and the places most
// involved in the week's events.
#include <string>
#include <unordered_map>
#include <vector>

#include "drovi/database/dashboard_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

// These three caps are applied per event when the document is built, not in the reads.
constexpr std::size_t kPlacesShown = 4;
constexpr std::size_t kOriginsShown = 3;
constexpr std::size_t kOutletsShown = 3;
constexpr std::size_t kRecentSummaryCharacters = 700;

// The names of one list read gathered per event, in the read's order.
using ListsByEvent = std::unordered_map<std::int64_t, std::vector<std::string>>;

// Takes the rows by value so the names can be moved out of them. An event without rows gets no
// entry, which `firstOf` turns into an empty list.
ListsByEvent listsByEvent(std::vector<DashboardStore::EventName> rows) {
  ListsByEvent lists;
  for (DashboardStore::EventName& row : rows) lists[row.event].push_back(std::move(row.name));
  return lists;
}

// Up to `count` names of one event. An unknown event gives an empty array, so its key in the
// document is always a list.
JSONValue::Array firstOf(const ListsByEvent& lists, std::int64_t event, std::size_t count) {
  JSONValue::Array out;
  const auto found = lists.find(event);
  if (found == lists.end()) return out;
  // Stops at whichever ends first: two names with a count of 4 give two.
  for (std::size_t i = 0; i < found->second.size() && i < count; ++i) out.emplace_back(found->second[i]);
  return out;
}

}  // namespace

// Reads the events first, then their places, origins and outlets with one read each for all the
// ids together, and joins the lists to the events by id.
JSONValue viewerRecent(Store& store, const Clock& clock, int limit, double days) {
  DashboardStore reads(store.db());
  // Days may be fractional: 0.5 starts twelve hours back.
  const double start = clock.now() - days * kSecondsPerDay;
  std::vector<DashboardStore::NodeSketch> events = reads.newestCurrentEvents(start, limit);
  JSONValue::Array out;
  // Ends before the three list reads, which would have no ids to ask for; the document keeps its
  // shape with an empty list.
  if (events.empty()) return JSONValue::object({{"events", std::move(out)}});

  std::vector<std::int64_t> ids;
  ids.reserve(events.size());
  for (const DashboardStore::NodeSketch& event : events) ids.push_back(event.id);
  const ListsByEvent places = listsByEvent(reads.eventPlaces(ids));
  const ListsByEvent origins = listsByEvent(reads.eventOrigins(ids));
  const ListsByEvent outlets = listsByEvent(reads.eventOutlets(ids));

  out.reserve(events.size());
  // The loop takes the events by mutable reference because it moves their titles and domains into
  // the document. The order of the read is kept.
  for (DashboardStore::NodeSketch& event : events) {
    const std::int64_t id = event.id;
    out.push_back(JSONValue::object({
        {"id", id},
        {"t", std::move(event.title)},
        {"s", viewer::cut(event.summary, kRecentSummaryCharacters)},
        {"d", std::move(event.domain)},
        {"w", viewer::rounded(event.w, 2)},
        {"c", viewer::wholeSeconds(event.createdAt)},
        {"p", firstOf(places, id, kPlacesShown)},
        {"f", firstOf(origins, id, kOriginsShown)},
        {"o", firstOf(outlets, id, kOutletsShown)},
    }));
  }
  return JSONValue::object({{"events", std::move(out)}});
}

// Lists each place the read returns, in its order and without a cap of its own. `days` sets the
// start of the window as in `viewerRecent`, and the count is passed on as read.
JSONValue viewerGeo(Store& store, const Clock& clock, double days) {
  const double start = clock.now() - days * kSecondsPerDay;
  JSONValue::Array places;
  for (DashboardStore::PlaceCount& place : DashboardStore(store.db()).placesInvolvedSince(start)) {
    places.push_back(JSONValue::object({
        {"id", place.id},
        {"name", std::move(place.name)},
        {"kind", std::move(place.kind)},
        {"n", place.count},
    }));
  }
  return JSONValue::object({{"places", std::move(places)}});
}

}  // namespace drovi

// The board of open questions and the hour-by-hour activity of the spheres.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "drovi/database/dashboard_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/spheres.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

// Passed to the store as the limit of the forecast read that serves the whole board.
constexpr std::int64_t kOpenForecastsRead = 300;
constexpr double kForecastWeek = 604'800.0;
// Fourteen days in seconds; a member's forecast this old or older is left out of the members list.
constexpr double kMemberAge = 1'209'600.0;
// The history shows at most this many of the newest pooled forecasts.
constexpr std::size_t kHistory = 40;

using BoardQuestion = QuestionStore::QuestionView;
using ForecastPoint = DashboardStore::ForecastPoint;

// The board's optional probabilities: key and field.
constexpr std::pair<const char*, std::optional<double> BoardQuestion::*> kProbabilities[] = {
    {"p", &BoardQuestion::prob},
    {"fast", &BoardQuestion::fastProb},
    {"sim", &BoardQuestion::simProb},
    {"market", &BoardQuestion::marketProb}};

// The value to `decimals` decimals, or absent.
std::optional<double> roundedValue(const std::optional<double>& value, int decimals) {
  if (!value) return std::nullopt;
  return viewer::rounded(*value, decimals);
}

// Builds one question's entry. It relies on `forecasts` being newest first: the first one met per
// source counts as its latest, the front of `pooled` as the newest and the back as the oldest. The
// text and the note are moved out of `row`, so the caller can't use them afterwards.
JSONValue questionObject(BoardQuestion& row, const std::vector<ForecastPoint>& forecasts,
                         const std::set<std::string>& members, double now) {
  // Points into `forecasts`, which must stay unchanged while this list is in use.
  std::vector<const ForecastPoint*> pooled;
  std::map<std::string, double> latest;  // source -> probability, in source order
  for (const ForecastPoint& forecast : forecasts) {
    if (forecast.source == "ensemble") pooled.push_back(&forecast);
    // The first recent forecast of a source wins and later, older ones are passed over. The bound
    // is strict, so one exactly fourteen days old is out.
    if (members.count(forecast.source) && !latest.count(forecast.source) && forecast.createdAt > now - kMemberAge) {
      latest.emplace(forecast.source, forecast.probability);
    }
  }

  JSONValue question = JSONValue::object({
      {"id", row.id},
      {"t", std::move(row.text)},
      {"note", std::move(row.fastNote)},
      {"attention", viewer::rounded(row.attention, 1)},
  });
  for (const auto& [key, field] : kProbabilities) {
    // A missing probability leaves its key out, so a reader can tell it from a probability of 0.
    if (const auto value = roundedValue(row.*field, 3)) question.set(key, *value);
  }
  if (const auto deadline = roundedValue(row.deadline, 0)) question.set("deadline", *deadline);

  // The base of the week's move: the newest pooled forecast at least a week old, else the
  // oldest one read.
  if (!pooled.empty()) {
    // With pooled forecasts 1, 5, 9 and 12 days old the base is the one of 9 days; with only those
    // of 1 and 5 days it stays the one of 5.
    const ForecastPoint* base = pooled.back();
    for (const ForecastPoint* forecast : pooled) {
      if (forecast->createdAt <= now - kForecastWeek) {
        base = forecast;
        break;
      }
    }
    // Measured from the question's own probability, not from the newest pooled forecast: 0.62 now
    // against a base of 0.55 gives 0.07. Without a probability there is no move, but `updated` is
    // still set.
    if (const auto prob = row.prob) question.set("move", viewer::rounded(*prob - base->probability, 3));
    question.set("updated", viewer::wholeSeconds(pooled.front()->createdAt));
  }

  JSONValue::Array history;
  const std::size_t shown = std::min(pooled.size(), kHistory);
  // Walks the newest points backwards so the history reads oldest first. The test comes before the
  // decrement, so the unsigned index can't wrap: three points give 2, 1, 0.
  for (std::size_t i = shown; i-- > 0;) {
    history.push_back(JSONValue::object({
        {"c", viewer::wholeSeconds(pooled[i]->createdAt)},
        {"p", viewer::rounded(pooled[i]->probability, 3)},
    }));
  }
  question.set("history", std::move(history));

  JSONValue::Array listed;
  for (const auto& [source, probability] : latest) {
    listed.push_back(JSONValue::object({{"p", viewer::rounded(probability, 3)}, {"s", source}}));
  }
  question.set("members", std::move(listed));
  return question;
}

}  // namespace

JSONValue viewerForecasts(Engine& engine) {
  std::set<std::string> members;
  for (const ProviderConfig& provider : engine.registry().providers()) members.insert(provider.id);
  // Counts as a member whether or not a provider of that id is configured.
  members.insert("sentrel");

  DashboardStore reads(engine.store().db());
  std::vector<BoardQuestion> questions = QuestionStore(engine.store().db(), engine.clock()).openQuestionViews();
  // One reading of the clock for the whole board, so the week and the member age are cut at the
  // same moment for each question.
  const double now = engine.clock().now();
  JSONValue::Array out;
  if (!questions.empty()) {
    const auto forecasts = reads.openQuestionForecasts(kOpenForecastsRead);
    // Stands in for a question without forecasts, which then has an empty history, no members and
    // neither `move` nor `updated`.
    const std::vector<ForecastPoint> none;
    out.reserve(questions.size());
    for (BoardQuestion& row : questions) {
      const auto found = forecasts.find(row.id);
      out.push_back(questionObject(row, found == forecasts.end() ? none : found->second, members, now));
    }
  }
  return JSONValue::object({{"questions", std::move(out)}});
}

JSONValue viewerActivity(Store& store, const Clock& clock, int hours) {
  // A negative count would become a huge size when cast for the series below.
  hours = std::max(hours, 0);
  const double start = clock.now() - hours * 3600.0;
  const std::vector<Sphere>& spheres = Spheres::all();
  // One series per sphere, in the order of `spheres` and filled with zeros, so an hour without a
  // row shows 0.
  std::vector<JSONValue::Array> series(spheres.size(), JSONValue::Array(static_cast<std::size_t>(hours), JSONValue(0)));
  std::unordered_map<std::string, std::size_t> sphereAt;
  for (std::size_t i = 0; i < spheres.size(); ++i) sphereAt.emplace(spheres[i].id, i);

  for (const DashboardStore::ActivitySlot& row : DashboardStore(store.db()).activity(start)) {
    const std::int64_t slot = row.slot;
    // Keeps the write below inside the series: with 24 hours the slots run from 0 to 23, and a row
    // for slot 24 is dropped.
    if (slot < 0 || slot >= hours) continue;
    const auto sphere = sphereAt.find(row.sphere);
    if (sphere == sphereAt.end()) continue;
    // Assigned, not added: a second row for the same sphere and slot would replace the first.
    series[sphere->second][static_cast<std::size_t>(slot)] = viewer::rounded(row.weight, 2);
  }

  JSONValue::Array out;
  for (std::size_t i = 0; i < spheres.size(); ++i) {
    out.push_back(JSONValue::object({{"id", spheres[i].id}, {"title", spheres[i].title}, {"v", std::move(series[i])}}));
  }
  return JSONValue::object({{"hours", hours}, {"spheres", std::move(out)}, {"start", viewer::wholeSeconds(start)}});
}

}  // namespace drovi

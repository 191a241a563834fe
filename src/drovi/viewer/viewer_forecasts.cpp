// The board of open questions and the hour-by-hour activity of the spheres.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/provider_registry.h"
#include "drovi/records/spheres.h"
#include "drovi/viewer/open_forecasts.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

constexpr std::int64_t kOpenForecastsRead = 300;
constexpr double kForecastWeek = 604'800.0;
constexpr double kMemberAge = 1'209'600.0;
constexpr std::size_t kHistory = 40;

// The board's optional probabilities: key and column.
constexpr std::pair<const char*, const char*> kProbabilities[] = {
    {"p", "prob"}, {"fast", "fast_prob"}, {"sim", "sim_prob"}, {"market", "market_prob"}};

JSONValue questionObject(const Row& row, const std::vector<viewer::ForecastPoint>& forecasts,
                         const std::set<std::string>& members, double now) {
  std::vector<const viewer::ForecastPoint*> pooled;
  std::map<std::string, double> latest;  // source -> probability, in source order
  for (const viewer::ForecastPoint& forecast : forecasts) {
    if (forecast.source == "ensemble") pooled.push_back(&forecast);
    if (members.count(forecast.source) && !latest.count(forecast.source) && forecast.createdAt > now - kMemberAge) {
      latest.emplace(forecast.source, forecast.probability);
    }
  }

  JSONValue question = JSONValue::object({
      {"id", row.int64("id")},
      {"t", row.text("text")},
      {"note", row.text("fast_note")},
      {"attention", viewer::rounded(row.real("attention"), 1)},
  });
  for (const auto& [key, column] : kProbabilities) {
    if (const auto value = viewer::roundedColumn(row, column, 3)) question.set(key, *value);
  }
  if (const auto deadline = viewer::roundedColumn(row, "deadline", 0)) question.set("deadline", *deadline);

  // The base of the week's move: the newest pooled forecast at least a week old, else the
  // oldest one read.
  if (!pooled.empty()) {
    const viewer::ForecastPoint* base = pooled.back();
    for (const viewer::ForecastPoint* forecast : pooled) {
      if (forecast->createdAt <= now - kForecastWeek) {
        base = forecast;
        break;
      }
    }
    if (const auto prob = row.optReal("prob")) question.set("move", viewer::rounded(*prob - base->probability, 3));
    question.set("updated", viewer::wholeSeconds(pooled.front()->createdAt));
  }

  JSONValue::Array history;
  const std::size_t shown = std::min(pooled.size(), kHistory);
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

namespace viewer {

std::unordered_map<std::int64_t, std::vector<ForecastPoint>> openQuestionForecasts(SQLiteDB& db,
                                                                                   std::int64_t perQuestion) {
  // The subquery finds each open question's newest forecasts through the index
  // forecast_question, read backwards, and the rows are fetched by id; they come in id order
  // within a question, so each question's list is put in order here.
  struct Read {
    ForecastPoint point;
    std::int64_t id;
  };
  std::unordered_map<std::int64_t, std::vector<Read>> reads;
  for (const Row& row : rowsOf(db,
                               "SELECT q.id AS question_id, f.id AS id, f.source AS source, f.probability AS "
                               "probability, f.created_at AS created_at\n"
                               "FROM question q JOIN forecast f ON f.id IN (SELECT id FROM forecast WHERE question_id = "
                               "q.id ORDER BY created_at DESC, id DESC LIMIT ?)\n"
                               "WHERE q.status = 'open'",
                               {perQuestion})) {
    reads[row.int64("question_id")].push_back(
        Read{ForecastPoint{row.text("source"), row.real("probability"), row.real("created_at")}, row.int64("id")});
  }
  std::unordered_map<std::int64_t, std::vector<ForecastPoint>> byQuestion;
  byQuestion.reserve(reads.size());
  for (auto& [question, list] : reads) {
    std::sort(list.begin(), list.end(), [](const Read& a, const Read& b) {
      if (a.point.createdAt != b.point.createdAt) return a.point.createdAt > b.point.createdAt;
      return a.id > b.id;
    });
    std::vector<ForecastPoint>& points = byQuestion[question];
    points.reserve(list.size());
    for (Read& read : list) points.push_back(std::move(read.point));
  }
  return byQuestion;
}

}  // namespace viewer

JSONValue viewerForecasts(Engine& engine) {
  std::set<std::string> members;
  for (const ProviderConfig& provider : engine.registry().providers()) members.insert(provider.id);
  members.insert("sentrel");

  SQLiteDB& db = engine.store().db();
  const Rows questions = viewer::rowsOf(
      db,
      "SELECT id, text, deadline, prob, fast_prob, sim_prob, market_prob, attention, fast_note FROM question\n"
      "WHERE status = 'open' ORDER BY attention DESC, id");
  const double now = engine.clock().now();
  JSONValue::Array out;
  if (!questions.empty()) {
    const auto forecasts = viewer::openQuestionForecasts(db, kOpenForecastsRead);
    const std::vector<viewer::ForecastPoint> none;
    out.reserve(questions.size());
    for (const Row& row : questions) {
      const auto found = forecasts.find(row.int64("id"));
      out.push_back(questionObject(row, found == forecasts.end() ? none : found->second, members, now));
    }
  }
  return JSONValue::object({{"questions", std::move(out)}});
}

JSONValue viewerActivity(Engine& engine, int hours) {
  hours = std::max(hours, 0);
  const double start = engine.clock().now() - hours * 3600.0;
  const std::vector<Sphere>& spheres = Spheres::all();
  std::vector<JSONValue::Array> series(spheres.size(), JSONValue::Array(static_cast<std::size_t>(hours), JSONValue(0)));
  std::unordered_map<std::string, std::size_t> sphereAt;
  for (std::size_t i = 0; i < spheres.size(); ++i) sphereAt.emplace(spheres[i].id, i);

  for (const Row& row : viewer::rowsOf(engine.store().db(),
                                       "SELECT domain, CAST((created_at - ?) / 3600 AS INTEGER) AS slot, "
                                       "sum(coalesce(weight, salience)) AS w FROM node\n"
                                       "WHERE kind = 'event' AND subkind = 'current' AND created_at > ? "
                                       "GROUP BY domain, slot",
                                       {start, start})) {
    const std::int64_t slot = row.int64("slot");
    if (slot < 0 || slot >= hours) continue;
    const auto sphere = sphereAt.find(row.text("domain"));
    if (sphere == sphereAt.end()) continue;
    series[sphere->second][static_cast<std::size_t>(slot)] = viewer::rounded(row.real("w"), 2);
  }

  JSONValue::Array out;
  for (std::size_t i = 0; i < spheres.size(); ++i) {
    out.push_back(JSONValue::object({{"id", spheres[i].id}, {"title", spheres[i].title}, {"v", std::move(series[i])}}));
  }
  return JSONValue::object({{"hours", hours}, {"spheres", std::move(out)}, {"start", viewer::wholeSeconds(start)}});
}

}  // namespace drovi

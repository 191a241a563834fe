// Celvar: the pass over the open questions, the triage of new items, flagged questions and
// the allowance of automatic deliberation.
#include "drovi/estimation/celvar.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <cmath>
#include <exception>
#include <span>
#include <string>
#include <vector>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "drovi/database/celvar_store.h"
#include "drovi/database/database_errors.h"
#include "drovi/database/store.h"
#include "drovi/engine/claude_allowances.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/model_tasks.h"
#include "drovi/engine/prob.h"
#include "drovi/engine/provider_config.h"
#include "drovi/engine/provider_registry.h"
#include "drovi/graph/vector_index.h"
#include "drovi/json/json_value.h"
#include "drovi/json/schema.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

constexpr double kDay = 86'400;
constexpr double kEpsilon = 0.005;
constexpr double kMarketShare = 0.7;
constexpr double kPressureForTriage = 0.6;
constexpr double kSimilarityFloor = 0.45;
constexpr double kMaxAttention = 9.9;

constexpr std::string_view kTriageSystem =
    "You sort news for a forecasting application. An item is relevant when a careful forecaster would change this "
    "question's probability because of it, even slightly: it alters how likely the outcome is, its timing, or the "
    "capacity or intent of those who decide it. An item is irrelevant when it only shares a region, topic or word "
    "with the question. Judge relevance by the likelihood of the outcome, not by whether the item itself meets the "
    "resolution criteria.";

std::string triageKey(std::int64_t questionID, std::int64_t nodeID) {
  return "triage." + std::to_string(questionID) + "." + std::to_string(nodeID);
}

// ---- New items: the question × event similarities -----------------------------------------

// The current events, oldest first (equal times in the database's order), without their texts
// or vectors: a pass over a large graph must not hold every event's texts and vectors at
// once. Those of them that have a row in the vector index take part, their vectors gathered
// a block at a time (similarities below), their texts read only for the events that match.
// When no event is newer than every question's last deliberation, the index is not asked
// at all (a command that never searches does not load it for nothing).
struct Events {
  std::vector<std::int64_t> ids;
  std::vector<TimePoint> created;
  std::vector<double> weights;
  size_t dimension = 0;  // the vector index's

  size_t size() const { return ids.size(); }
};

// False when the read failed (the events then count as none).
bool currentEvents(Engine& engine, Events& sorted) {
  Events all;
  const bool read = CelvarStore(engine.store().db()).visitCurrentEvents([&](const CelvarStore::CurrentEvent& event) {
    all.ids.push_back(event.id);
    all.created.push_back(event.created);
    all.weights.push_back(event.weight);
  });
  if (!read) return false;
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return all.created[a] < all.created[b]; });
  sorted.ids.reserve(order.size());
  sorted.created.reserve(order.size());
  sorted.weights.reserve(order.size());
  for (const size_t i : order) {
    sorted.ids.push_back(all.ids[i]);
    sorted.created.push_back(all.created[i]);
    sorted.weights.push_back(all.weights[i]);
  }
  return true;
}

// One similarity above the floor: the event's position among the events and the value.
struct Match {
  size_t event = 0;
  float similarity = 0;
};

// The similarities of four question vectors with one event vector: each event component is
// loaded once for four questions, and sixteen partial sums per question keep the additions
// of one lane from waiting on another's (the form the compiler vectorises). Each question's
// sum depends on its own vector and the event's alone, not on the other three.
void dot4(const float* const* q, const float* __restrict e, size_t d, float out[4]) {
  constexpr size_t kLanes = 16;
  float a0[kLanes] = {}, a1[kLanes] = {}, a2[kLanes] = {}, a3[kLanes] = {};
  const float* __restrict q0 = q[0];
  const float* __restrict q1 = q[1];
  const float* __restrict q2 = q[2];
  const float* __restrict q3 = q[3];
  size_t k = 0;
  for (; k + kLanes <= d; k += kLanes) {
    for (size_t j = 0; j < kLanes; ++j) {
      const float x = e[k + j];
      a0[j] += q0[k + j] * x;
      a1[j] += q1[k + j] * x;
      a2[j] += q2[k + j] * x;
      a3[j] += q3[k + j] * x;
    }
  }
  for (size_t j = 0; k < d; ++k, ++j) {
    a0[j] += q0[k] * e[k];
    a1[j] += q1[k] * e[k];
    a2[j] += q2[k] * e[k];
    a3[j] += q3[k] * e[k];
  }
  float s[4] = {};
  for (size_t j = 0; j < kLanes; ++j) {
    s[0] += a0[j];
    s[1] += a1[j];
    s[2] += a2[j];
    s[3] += a3[j];
  }
  std::copy_n(s, 4, out);
}

// The events whose vectors are gathered from the index at once: enough for the product to
// run at full speed, little beside the index itself.
constexpr size_t kGatheredEvents = 4096;

// The question × event product over the events that have a row in the index, block after
// block of events (gathered from the index, each staying in cache while every question passes
// over it), four questions at a time. Question q (a row of `questions`, `events.dimension`
// floats) meets the events created strictly after since[q]; only similarities above the floor
// are kept, per question in event order (Match::event is the position in `events`).
std::vector<std::vector<Match>> similarities(Engine& engine, const std::vector<float>& questions,
                                             const std::vector<TimePoint>& since, const Events& events) {
  const size_t d = events.dimension;
  const size_t nq = since.size();
  const size_t ne = events.size();
  std::vector<std::vector<Match>> matches(nq);
  if (d == 0 || nq == 0 || ne == 0) return matches;
  // Questions by the time their new events begin, so that a group of four shares most of its range.
  std::vector<size_t> order(nq);
  for (size_t i = 0; i < nq; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return since[a] < since[b]; });
  // Events created at or before every question's last deliberation meet no question.
  const TimePoint earliest = since[order[0]];
  const size_t first = static_cast<size_t>(std::upper_bound(events.created.begin(), events.created.end(), earliest) -
                                           events.created.begin());
  const size_t blockRows = std::max<size_t>(16, (128 * 1024) / (d * sizeof(float)));
  for (size_t c0 = first; c0 < ne; c0 += kGatheredEvents) {
    const size_t c1 = std::min(ne, c0 + kGatheredEvents);
    const VectorIndex::Gathered gathered =
        engine.index().gather(std::span<const std::int64_t>(events.ids.data() + c0, c1 - c0));
    if (gathered.dimension != d) continue;  // the index was loaded anew meanwhile
    const size_t rows = gathered.found.size();
    for (size_t b0 = 0; b0 < rows; b0 += blockRows) {
      const size_t b1 = std::min(rows, b0 + blockRows);
      for (size_t g = 0; g < nq; g += 4) {
        const float* qrows[4];
        size_t members[4];
        size_t count = 0;
        for (; count < 4 && g + count < nq; ++count) {
          members[count] = order[g + count];
          qrows[count] = questions.data() + members[count] * d;
        }
        for (size_t pad = count; pad < 4; ++pad) qrows[pad] = qrows[0];
        const TimePoint groupSince = since[members[0]];  // the group's earliest
        for (size_t r = b0; r < b1; ++r) {
          const size_t e = c0 + gathered.found[r];
          if (!(events.created[e] > groupSince)) continue;
          float s[4];
          dot4(qrows, gathered.matrix.data() + r * d, d, s);
          for (size_t m = 0; m < count; ++m) {
            if (s[m] > kSimilarityFloor && events.created[e] > since[members[m]]) {
              matches[members[m]].push_back({e, s[m]});
            }
          }
        }
      }
    }
  }
  return matches;
}

// The titles and summaries of the events at `wanted` (positions in `events`), read again from
// the current events. False when the read failed.
bool eventTexts(Engine& engine, const Events& events, const std::vector<size_t>& wanted,
                std::unordered_map<std::int64_t, std::pair<std::string, std::string>>& texts) {
  for (const size_t e : wanted) texts.try_emplace(events.ids[e]);
  if (texts.empty()) return true;
  return CelvarStore(engine.store().db()).visitCurrentEvents([&](const CelvarStore::CurrentEvent& event) {
    const auto found = texts.find(event.id);
    if (found == texts.end() || !found->second.first.empty() || !found->second.second.empty()) return;
    found->second = {std::string(event.title), std::string(event.summary)};
  });
}

// ---- The pass -------------------------------------------------------------------------------

struct Working {
  Question question;
  std::optional<Forecast> last;      // the newest ensemble forecast
  std::optional<Forecast> lastFast;  // the newest "fast" forecast
  std::optional<double> estimate;
  std::optional<double> age;
  std::vector<std::string> reasons;
  std::vector<Fast::Item> items;  // strongest pull first
};

std::vector<TimelinePoint> timelineOf(const std::string& detail) {
  std::vector<TimelinePoint> timeline;
  JSONValue document;
  try {
    document = JSONValue::parse(detail);
  } catch (const std::exception&) {
    return timeline;
  }
  for (const JSONValue& element : document["timeline"].arrayValue()) {
    if (!element.objectValue()) continue;
    const std::optional<std::int64_t> days = element["days"].intValue();
    const std::optional<double> probability = element["probability"].doubleValue();
    if (days && probability) timeline.push_back({*days, *probability});
  }
  return timeline;
}

// The estimate from the last deliberation: decayed through the quiet time, then following
// the market since.
void startFromDeliberation(Store& store, Working& w, TimePoint now) {
  const Forecast& last = *w.last;
  const double elapsed = (now - last.createdAt) / kDay;
  double estimate = last.probability;
  if (w.question.deadline) {
    const double horizon = (*w.question.deadline - last.createdAt) / kDay;
    estimate = Fast::afterQuietTime(estimate, elapsed, horizon, timelineOf(last.detail), Fast::clock(w.question.text));
  }
  // The market price that the last panel run saw.
  if (const std::optional<Forecast> market = store.runForecast(w.question.id, last.runID, "market");
      market && w.question.marketProb) {
    estimate = Fast::followingMarket(estimate, market->probability, w.question.marketProb, kMarketShare);
  }
  w.estimate = estimate;
  if (elapsed >= 21) w.reasons.push_back(fmt::sprintf("last deliberated %.0f days ago", elapsed));
  w.age = elapsed;
}

// Readings of the question's first items, by node id.
Fast::Readings readingsOf(Engine& engine, const Working& w) {
  Fast::Readings readings;
  for (size_t i = 0; i < w.items.size() && i < kCelvarTriagedItems; ++i) {
    if (std::optional<Fast::Reading> r = triageReading(engine.store(), w.question.id, w.items[i].nodeID)) {
      readings.emplace(w.items[i].nodeID, *r);
    }
  }
  return readings;
}

// Writes one question's columns and, when the estimate moved, its "fast" row; returns its
// result. Errors of single statements are dropped.
Intuition settle(Engine& engine, Working& w, TimePoint now, const std::string& runID) {
  CelvarStore store(engine.store().db());
  const Fast::Readings readings = readingsOf(engine, w);
  const double pressure = Fast::pressure(w.items, readings);
  if (w.last && w.estimate && !readings.empty()) {
    const double shift = Fast::nudge(w.items, readings);
    if (std::abs(shift) >= 0.02) w.estimate = Prob::clamp(Prob::sigmoid(shift + Prob::logit(*w.estimate)), kEpsilon);
    const size_t relevant = static_cast<size_t>(
        std::count_if(readings.begin(), readings.end(), [](const auto& entry) { return entry.second.relevant; }));
    if (readings.size() > relevant) {
      w.reasons.push_back("the local model set aside " + std::to_string(readings.size() - relevant) + " of " +
                          std::to_string(readings.size()) + " new items as not about this question");
    }
  }
  if (w.last && w.estimate && std::abs(*w.estimate - w.last->probability) >= 0.08) {
    w.reasons.push_back(fmt::sprintf("Celvar's estimate has moved %.0f points from the last deliberation",
                                     std::abs(*w.estimate - w.last->probability) * 100));
  }
  const Fast::Item* lead = nullptr;
  for (const Fast::Item& item : w.items) {
    const auto it = readings.find(item.nodeID);
    if (it != readings.end() && it->second.relevant) {
      lead = &item;
      break;
    }
  }
  if (!lead && readings.empty() && !w.items.empty()) lead = &w.items.front();
  if (w.last && pressure >= kPressureForTriage && lead) {
    std::string suffix;
    if (const auto it = readings.find(lead->nodeID); it != readings.end()) {
      if (it->second.direction > 0.2) suffix = ", pointing to YES";
      if (it->second.direction < -0.2) suffix = ", pointing to NO";
    }
    w.reasons.push_back(fmt::sprintf("new evidence since then (pressure %.1f), led by \"", pressure) +
                        text::prefixCharacters(lead->title, 70) + "\"" + suffix);
  }
  const double drift = w.last && w.estimate ? 5 * std::abs(*w.estimate - w.last->probability) : 0;
  const double attention = std::min(pressure + drift + (w.last ? 0.0 : 1.0), kMaxAttention);
  std::string note;
  for (const std::string& reason : w.reasons) note += (note.empty() ? "" : "; ") + reason;

  store.setEstimate(w.question.id, w.estimate, attention, note, now);
  if (w.last && w.estimate && !(w.lastFast && std::abs(w.lastFast->probability - *w.estimate) < 0.01)) {
    const std::string_view model = readings.empty() ? "no model" : "local triage";
    store.insertFastForecast(w.question.id, runID, model, *w.estimate, engine.clock().now());
  }
  return {w.question.id, w.estimate, pressure, w.age, w.reasons};
}

}  // namespace

std::vector<Intuition> intuit(Engine& engine) {
  Store& store = engine.store();
  const TimePoint now = engine.clock().now();
  const std::vector<Question> questions = store.questions(QuestionStatus::Open, "", kCelvarQuestions);
  if (questions.empty()) return {};
  const std::unordered_map<std::int64_t, std::vector<float>> vectors = store.questionEmbeddings(true);
  Events events;
  const bool eventsRead = currentEvents(engine, events);

  std::vector<Working> working;
  working.reserve(questions.size());
  for (const Question& question : questions) {
    Working w;
    w.question = question;
    // The newest ensemble row is read directly: Celvar's own "fast" rows must never push it
    // out of sight, or a deliberated question would count as never deliberated.
    w.last = store.latestForecast(question.id, "ensemble");
    w.lastFast = store.latestForecast(question.id, "fast");
    if (w.last) {
      startFromDeliberation(store, w, now);
    } else {
      w.estimate = question.marketProb;
      w.reasons.push_back("never deliberated");
    }
    working.push_back(std::move(w));
  }

  // New items: events created strictly after the last deliberation, close to the question.
  std::vector<size_t> rowsOf;  // working index of each row of the question matrix
  std::vector<TimePoint> since;
  std::vector<float> matrix;
  // Whether any event is new to a question that has a vector; only then is the index needed.
  bool anyNew = false;
  for (size_t i = 0; eventsRead && !anyNew && i < working.size(); ++i) {
    if (!vectors.count(working[i].question.id)) continue;
    const TimePoint since = working[i].last ? working[i].last->createdAt : 0;
    anyNew = !events.created.empty() && events.created.back() > since;
  }
  if (anyNew) events.dimension = engine.index().dimension();
  for (size_t i = 0; anyNew && i < working.size(); ++i) {
    const auto it = vectors.find(working[i].question.id);
    if (it == vectors.end() || it->second.size() != events.dimension || events.dimension == 0) continue;
    rowsOf.push_back(i);
    since.push_back(working[i].last ? working[i].last->createdAt : 0);
    matrix.insert(matrix.end(), it->second.begin(), it->second.end());
  }
  std::vector<std::vector<Match>> matches = similarities(engine, matrix, since, events);
  std::vector<size_t> matched;
  for (const std::vector<Match>& row : matches) {
    for (const Match& match : row) matched.push_back(match.event);
  }
  std::unordered_map<std::int64_t, std::pair<std::string, std::string>> texts;
  if (!eventTexts(engine, events, matched, texts)) matches.assign(matches.size(), {});  // counts as no events
  for (size_t r = 0; r < rowsOf.size(); ++r) {
    Working& w = working[rowsOf[r]];
    for (const Match& match : matches[r]) {
      const double pull = 2 * std::max(static_cast<double>(match.similarity) - kSimilarityFloor, 0.0) *
                          events.weights[match.event];
      if (pull > 0) {
        const auto& [title, summary] = texts[events.ids[match.event]];
        w.items.push_back({events.ids[match.event], title, summary, pull});
      }
    }
    std::stable_sort(w.items.begin(), w.items.end(),
                     [](const Fast::Item& a, const Fast::Item& b) { return a.pull > b.pull; });
  }

  // Triage of the questions under most pressure, one request at a time.
  std::vector<std::pair<double, size_t>> candidates;
  for (size_t i = 0; i < working.size(); ++i) {
    if (!working[i].last) continue;
    const double pressure = Fast::pressure(working[i].items, {});
    if (pressure >= kPressureForTriage) candidates.emplace_back(pressure, i);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t c = 0; c < candidates.size() && c < kCelvarTriagedQuestions; ++c) {
    const Working& w = working[candidates[c].second];
    const size_t n = std::min(w.items.size(), kCelvarTriagedItems);
    triage(engine, w.question, std::vector<Fast::Item>(w.items.begin(), w.items.begin() + static_cast<long>(n)));
  }

  // All writes in one transaction, after the last request.
  const std::string runID = "fast-" + std::to_string(static_cast<std::int64_t>(std::floor(now)));
  std::vector<Intuition> results;
  results.reserve(working.size());
  std::optional<std::string> failure;
  onDatabaseError(
      [&] {
        store.db().transaction([&] {
          results.clear();
          for (Working& w : working) results.push_back(settle(engine, w, now, runID));
        });
      },
      [&](const SQLiteError& error) { failure = error.what(); });
  if (failure) {
    engine.log("Celvar: nothing was stored (" + *failure + ")");
    return results;
  }
  const auto flaggedCount = std::count_if(results.begin(), results.end(),
                                          [](const Intuition& r) { return r.needsDeliberation(); });
  if (flaggedCount > 0) {
    engine.log("Celvar: " + std::to_string(results.size()) + " questions updated, " + std::to_string(flaggedCount) +
               " flagged for deliberation");
  }
  return results;
}

// ---- Triage -----------------------------------------------------------------------------------

LLMRequest triageRequest(const Question& question, const std::vector<Fast::Item>& items) {
  std::string prompt = "QUESTION\n" + question.text + "\n";
  if (!question.criteria.empty()) {
    prompt += "\nRESOLVES YES WHEN\n" + text::prefixCharacters(question.criteria, 500) + "\n";
  }
  prompt += "\nNEW ITEMS\n";
  for (size_t i = 0; i < items.size(); ++i) {
    prompt += std::to_string(i + 1) + ". " + items[i].title;
    if (!items[i].summary.empty()) prompt += ": " + text::prefixCharacters(items[i].summary, 300);
    prompt += "\n";
  }
  prompt +=
      "\nFor each item give: relevant (true or false); direction, from -1 (makes YES much less likely) to 1 (much "
      "more likely), 0 if neither; and strength, from 0 to 1, of how much it should move a forecast.";

  LLMRequest request;
  request.system = std::string(kTriageSystem);
  request.prompt = std::move(prompt);
  request.schemaName = "triage";
  request.schema = Schema::object(
      {{"items", Schema::array(Schema::object({{"item", Schema::number("The item's number.")},
                                               {"relevant", Schema::boolean("")},
                                               {"direction", Schema::number("")},
                                               {"strength", Schema::number("")}}),
                               "")}});
  request.search = SearchMode::None;
  request.effort = Effort::Medium;
  request.maxTokens = 4000;
  request.purpose = "triage";
  return request;
}

namespace {

// A number of the answer: numbers and numeric or percent texts (finite only); none otherwise.
std::optional<double> answerNumber(const JSONValue& value) { return value.doubleValue(); }

// The item (from 1) an element of the answer applies to, or none when it is skipped.
std::optional<size_t> itemOf(const JSONValue& element, size_t position, size_t count) {
  const JSONValue& item = element["item"];
  const bool numeric = item.kind() == JSONValue::Kind::Number ||
                       (item.kind() == JSONValue::Kind::String && answerNumber(item).has_value());
  if (!numeric) {
    if (position < count) return position + 1;
    return std::nullopt;
  }
  const std::optional<double> number = answerNumber(item);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const double whole = std::trunc(*number);
  if (whole < 1 || whole > static_cast<double>(count)) return std::nullopt;
  return static_cast<size_t>(whole);
}

}  // namespace

void triage(Engine& engine, const Question& question, const std::vector<Fast::Item>& items) {
  std::vector<Fast::Item> unread;
  for (const Fast::Item& item : items) {
    if (!triageReading(engine.store(), question.id, item.nodeID)) unread.push_back(item);
  }
  if (unread.empty()) return;
  const std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::triage);
  if (!provider) return;
  LLMResponse response;
  try {
    response = engine.call(*provider, provider->bulkModel(), triageRequest(question, unread));
  } catch (const DatabaseDamagedError&) {
    throw;
  } catch (const std::exception&) {
    return;  // the items stay unread and are offered again in the next pass
  }
  if (!response.json || !response.json->objectValue() || (*response.json)["items"].kind() != JSONValue::Kind::Array) {
    return;
  }
  const JSONValue::Array& elements = (*response.json)["items"].arrayValue();
  for (size_t q = 0; q < elements.size(); ++q) {
    const JSONValue& element = elements[q];
    Fast::Reading reading{true, 0, 0.3};
    std::optional<size_t> item;
    if (element.objectValue()) {
      item = itemOf(element, q, unread.size());
      if (const std::optional<bool> relevant = element["relevant"].boolValue()) reading.relevant = *relevant;
      reading.direction = std::clamp(answerNumber(element["direction"]).value_or(0.0), -1.0, 1.0);
      reading.strength = std::clamp(answerNumber(element["strength"]).value_or(0.3), 0.0, 1.0);
    } else if (q < unread.size()) {
      item = q + 1;
    }
    if (!item) continue;
    engine.store().set(triageKey(question.id, unread[*item - 1].nodeID), Fast::readingText(reading));
  }
}

std::optional<Fast::Reading> triageReading(Store& store, std::int64_t questionID, std::int64_t nodeID) {
  const std::optional<std::string> value = store.get(triageKey(questionID, nodeID));
  if (!value) return std::nullopt;
  return Fast::readingFromText(*value);
}

// ---- Flagged questions and the deliberation allowance -----------------------------------------

std::vector<FlaggedQuestion> flagged(Store& store, std::int64_t limit) {
  std::vector<CelvarStore::FlaggedRow> rows = CelvarStore(store.db()).flaggedQuestions(limit);
  std::vector<std::int64_t> ids;
  for (const CelvarStore::FlaggedRow& row : rows) ids.push_back(row.id);
  std::unordered_map<std::int64_t, Question> byID;
  for (Question& q : store.questions(ids)) byID.emplace(q.id, std::move(q));
  std::vector<FlaggedQuestion> result;
  for (CelvarStore::FlaggedRow& row : rows) {
    const auto it = byID.find(row.id);
    if (it == byID.end()) continue;
    result.push_back({it->second, row.attention, std::move(row.note)});
  }
  return result;
}

DeliberationAllowance deliberationAllowance(Engine& engine, TimePoint now) {
  const EngineSettings settings = engine.registry().settings();
  if (settings.autoDeliberate == 0) return {0, 0.0};
  double last = 0;
  if (const std::optional<std::string> stored = engine.store().get("auto.deliberated.at")) {
    // Written as a plain decimal; anything else counts as never.
    last = parseNumber<double>(*stored).value_or(last);
  }
  const double spacing = static_cast<double>(std::max<std::int64_t>(settings.autoDeliberateHours, 1)) * 3'600 - 300;
  if (now - last < spacing) return {0, 0.0};
  if (settings.autoDeliberate > 0) return {settings.autoDeliberate, 0.0};

  const std::int64_t runs = CelvarStore(engine.store().db()).ensembleRunsSince(now - kDay);
  if (runs > 19) return {0, 2.0};

  std::int64_t room = 3;
  const std::vector<ProviderConfig> panel = engine.registry().panel();
  const bool claudeOnPanel = std::any_of(panel.begin(), panel.end(), [](const ProviderConfig& p) {
    return p.kind == ProviderKind::claudeCode;
  });
  if (claudeOnPanel && settings.claudeRouting) {
    const ClaudePools pools = engine.claudePools(now);
    const std::vector<std::string> plan =
        ClaudeBudget::plan(settings.opusForecasts ? ClaudeTier::Heavy : ClaudeTier::Standard, pools, now);
    if (plan.empty()) {
      room = 0;
    } else if (const auto state = pools.find(ClaudeBudget::pool(plan.front())); state != pools.end()) {
      const double used = state->second.load();
      room = used < 0.4 ? 3 : used < 0.75 ? 1 : 0;
    }
  }
  return {std::min(20 - runs, room), 2.0};
}

void markDeliberated(Store& store, TimePoint now) {
  store.set("auto.deliberated.at", Fast::shortestDecimal(now));
}

}  // namespace drovi

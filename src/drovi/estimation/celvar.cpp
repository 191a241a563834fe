// Celvar: the pass over the open questions, the triage of new items, flagged questions and
// the allowance of automatic deliberation.
#include "drovi/estimation/celvar.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/database/celvar_store.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/vector_index.h"
#include "drovi/json/json_value.h"
#include "drovi/json/schema.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/probability/prob.h"
#include "drovi/providers/claude_allowances.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

// When the last automatic deliberation took place, in seconds since 1970.
constexpr std::string_view kDeliberatedKey = "auto.deliberated.at";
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

// The open questions' side of the product: the vectors of those that take part (row-major,
// `dimension` floats each, the vector index's dimension) and the time after which an event
// is new to each.
struct QuestionRows {
  std::vector<float> matrix;
  std::vector<TimePoint> since;
  size_t dimension = 0;

  size_t size() const { return since.size(); }
};

// An event close enough to a question to bear on it: its time, its id and its pull (from the
// similarity above the floor and the event's weight; always above 0).
struct Match {
  TimePoint created = 0;
  std::int64_t id = 0;
  double pull = 0;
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

// The new items of every question, read in one pass over the current events: a pass over a
// large graph must not hold every event's texts and vectors at once. The events of some
// weight (one of weight 0 has no pull on any question) newer than the earliest question's
// last deliberation are taken a block at a time, with their texts;
// the block's vectors are gathered from the index and multiplied with the questions' (each
// block staying in cache while every question passes over it, four questions at a time),
// and only the texts of the events that match some question are kept. Question q (a row of
// `questions`) meets the events created strictly after since[q]; an event matches when its
// similarity is above the floor and its pull above 0, per question ordered by the events' times (equal times in the
// database's order). Events without a row in the index take no part. False when the read failed (the events then count
// as none).
class NewItems {
 public:
  NewItems(Engine& engine, const QuestionRows& questions)
      : engine_(engine), questions_(questions), matches_(questions.size()), order_(questions.size()) {
    // Questions by the time their new events begin, so that a group of four shares most of its range.
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return questions_.since[a] < questions_.since[b]; });
  }

  bool read() {
    if (questions_.size() == 0 || questions_.dimension == 0) return true;
    // Events created at or before every question's last deliberation meet no question.
    const TimePoint earliest = questions_.since[order_[0]];
    index_ = &engine_.index();  // loaded before the read, so that the visitor only reads it
    const bool read =
        CelvarStore(engine_.store().db()).visitCurrentEvents(earliest, [&](const CelvarStore::CurrentEvent& event) {
          if (!(event.created > earliest) || !(event.weight > 0)) return;
          block_.push_back(
              {event.created, event.id, event.weight, blockText_.size(), event.title.size(), event.summary.size()});
          blockText_.append(event.title).append(event.summary);
          ids_.push_back(event.id);
          if (block_.size() == kGatheredEvents) compareBlock();
        });
    if (!read) {
      matches_.assign(matches_.size(), {});
      texts_.clear();
      return false;
    }
    compareBlock();
    for (std::vector<Match>& row : matches_) {
      std::stable_sort(row.begin(), row.end(), [](const Match& a, const Match& b) { return a.created < b.created; });
    }
    return true;
  }

  // Per row of the questions, their matches.
  const std::vector<std::vector<Match>>& matches() const { return matches_; }
  // The title and summary of each matched event, by id.
  const std::pair<std::string, std::string>& texts(std::int64_t id) const { return texts_.at(id); }

 private:
  // An event of the block; its title and then its summary at `text` in the block's text.
  struct Event {
    TimePoint created = 0;
    std::int64_t id = 0;
    double weight = 0;
    size_t text = 0;
    size_t titleSize = 0;
    size_t summarySize = 0;
  };

  void compareBlock() {
    if (block_.empty()) return;
    const size_t d = questions_.dimension;
    const size_t nq = questions_.size();
    const VectorIndex::Gathered gathered = index_->gather(ids_);
    // A dimension that changed meanwhile means the index was loaded anew: the block takes no part.
    const size_t rows = gathered.dimension == d ? gathered.found.size() : 0;
    const size_t blockRows = std::max<size_t>(16, (128 * 1024) / (d * sizeof(float)));
    std::vector<std::uint8_t> matched(block_.size(), 0);
    for (size_t b0 = 0; b0 < rows; b0 += blockRows) {
      const size_t b1 = std::min(rows, b0 + blockRows);
      for (size_t g = 0; g < nq; g += 4) {
        const float* qrows[4];
        size_t members[4];
        size_t count = 0;
        for (; count < 4 && g + count < nq; ++count) {
          members[count] = order_[g + count];
          qrows[count] = questions_.matrix.data() + members[count] * d;
        }
        for (size_t pad = count; pad < 4; ++pad) qrows[pad] = qrows[0];
        const TimePoint groupSince = questions_.since[members[0]];  // the group's earliest
        for (size_t r = b0; r < b1; ++r) {
          const size_t e = gathered.found[r];
          const Event& event = block_[e];
          if (!(event.created > groupSince)) continue;
          float s[4];
          dot4(qrows, gathered.matrix.data() + r * d, d, s);
          for (size_t m = 0; m < count; ++m) {
            if (!(s[m] > kSimilarityFloor && event.created > questions_.since[members[m]])) continue;
            const double pull = 2 * std::max(static_cast<double>(s[m]) - kSimilarityFloor, 0.0) * event.weight;
            if (!(pull > 0)) continue;
            matches_[members[m]].push_back({event.created, event.id, pull});
            matched[e] = 1;
          }
        }
      }
    }
    for (size_t e = 0; e < block_.size(); ++e) {
      if (!matched[e]) continue;
      const Event& event = block_[e];
      texts_.try_emplace(event.id, blockText_.substr(event.text, event.titleSize),
                         blockText_.substr(event.text + event.titleSize, event.summarySize));
    }
    block_.clear();
    blockText_.clear();
    ids_.clear();
  }

  Engine& engine_;
  VectorIndex* index_ = nullptr;
  const QuestionRows& questions_;
  std::vector<std::vector<Match>> matches_;
  std::vector<size_t> order_;
  std::vector<Event> block_;
  std::string blockText_;
  std::vector<std::int64_t> ids_;  // the block's ids, for the gathering
  std::unordered_map<std::int64_t, std::pair<std::string, std::string>> texts_;
};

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
  } catch (const JSONParseError&) {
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
  const double elapsed = (now - last.createdAt) / kSecondsPerDay;
  double estimate = last.probability;
  if (w.question.deadline) {
    const double horizon = (*w.question.deadline - last.createdAt) / kSecondsPerDay;
    estimate = Fast::afterQuietTime(estimate, elapsed, horizon, timelineOf(last.detail), Fast::clock(w.question.text));
  }
  // The market price that the last panel run saw.
  if (const std::optional<Forecast> market =
          ForecastStore(store.db(), systemClock()).runForecast(w.question.id, last.runID, "market");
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

  QuestionStore(engine.store().db(), engine.clock()).setFastEstimate(w.question.id, w.estimate, attention, note, now);
  if (w.last && w.estimate && !(w.lastFast && std::abs(w.lastFast->probability - *w.estimate) < 0.01)) {
    const std::string_view model = readings.empty() ? "no model" : "local triage";
    ForecastStore(engine.store().db(), engine.clock())
        .insertFastForecast(w.question.id, runID, model, *w.estimate, engine.clock().now());
  }
  return {w.question.id, w.estimate, pressure, w.age, w.reasons};
}

}  // namespace

std::vector<Intuition> intuit(Engine& engine) {
  Store& store = engine.store();
  const TimePoint now = engine.clock().now();
  const std::vector<Question> questions =
      QuestionStore(store.db(), engine.clock()).questions(QuestionStatus::Open, "", kCelvarQuestions);
  if (questions.empty()) return {};
  const std::unordered_map<std::int64_t, std::vector<float>> vectors =
      QuestionStore(store.db(), engine.clock()).questionEmbeddings(true);

  std::vector<Working> working;
  working.reserve(questions.size());
  for (const Question& question : questions) {
    Working w;
    w.question = question;
    // The newest ensemble row is read directly: Celvar's own "fast" rows must never push it
    // out of sight, or a deliberated question would count as never deliberated.
    w.last = ForecastStore(store.db(), engine.clock()).latestForecast(question.id, "ensemble");
    w.lastFast = ForecastStore(store.db(), engine.clock()).latestForecast(question.id, "fast");
    if (w.last) {
      startFromDeliberation(store, w, now);
    } else {
      w.estimate = question.marketProb;
      w.reasons.push_back("never deliberated");
    }
    working.push_back(std::move(w));
  }

  // New items: events created strictly after the last deliberation, close to the question. A
  // question never deliberated counts those since Celvar's own last pass over it, not every
  // event ever kept: its earlier passes have seen the rest.
  const std::unordered_map<std::int64_t, TimePoint> lastPasses = CelvarStore(store.db()).lastPasses();
  const auto since = [&](const Working& w) -> TimePoint {
    if (w.last) return w.last->createdAt;
    const auto pass = lastPasses.find(w.question.id);
    return pass != lastPasses.end() ? pass->second : 0;
  };
  std::vector<size_t> rowsOf;  // working index of each row of the question matrix
  QuestionRows rows;
  // Whether any event is new to a question that has a vector; only then is the index needed
  // (a command that never searches does not load it for nothing) and the events read.
  bool anyNew = false;
  const std::optional<TimePoint> latest = CelvarStore(store.db()).latestCurrentEvent();
  for (size_t i = 0; latest && !anyNew && i < working.size(); ++i) {
    if (!vectors.count(working[i].question.id)) continue;
    anyNew = *latest > since(working[i]);
  }
  if (anyNew) rows.dimension = engine.index().dimension();
  for (size_t i = 0; anyNew && i < working.size(); ++i) {
    const auto it = vectors.find(working[i].question.id);
    if (it == vectors.end() || it->second.size() != rows.dimension || rows.dimension == 0) continue;
    rowsOf.push_back(i);
    rows.since.push_back(since(working[i]));
    rows.matrix.insert(rows.matrix.end(), it->second.begin(), it->second.end());
  }
  NewItems found(engine, rows);
  found.read();  // a failed read counts as no events
  for (size_t r = 0; r < rowsOf.size(); ++r) {
    Working& w = working[rowsOf[r]];
    for (const Match& match : found.matches()[r]) {
      const auto& [title, summary] = found.texts(match.id);
      w.items.push_back({match.id, title, summary, match.pull});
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
  try {
    store.db().transaction([&] {
      for (Working& w : working) results.push_back(settle(engine, w, now, runID));
    });
  } catch (const SQLiteError& error) {
    // The transaction undid every estimate: the pass claims none of them.
    engine.log("Celvar: nothing was stored (" + std::string(error.what()) + ")");
    throw;
  }
  const auto flaggedCount =
      std::count_if(results.begin(), results.end(), [](const Intuition& r) { return r.needsDeliberation(); });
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
  request.schema =
      Schema::object({{"items", Schema::array(Schema::object({{"item", Schema::number("The item's number.")},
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
  } catch (const ServiceError&) {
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
    SettingsStore(engine.store().db())
        .set(triageKey(question.id, unread[*item - 1].nodeID), Fast::readingText(reading));
  }
}

std::optional<Fast::Reading> triageReading(Store& store, std::int64_t questionID, std::int64_t nodeID) {
  const std::optional<std::string> value = SettingsStore(store.db()).get(triageKey(questionID, nodeID));
  if (!value) return std::nullopt;
  return Fast::readingFromText(*value);
}

// ---- Flagged questions and the deliberation allowance -----------------------------------------

std::vector<FlaggedQuestion> flagged(Store& store, std::int64_t limit) {
  std::vector<CelvarStore::FlaggedRow> rows = CelvarStore(store.db()).flaggedQuestions(limit);
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const CelvarStore::FlaggedRow& row : rows) ids.push_back(row.id);
  std::unordered_map<std::int64_t, Question> byID;
  for (Question& q : QuestionStore(store.db(), systemClock()).questions(ids)) byID.emplace(q.id, std::move(q));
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
  if (const std::optional<std::string> stored = SettingsStore(engine.store().db()).get(kDeliberatedKey)) {
    // Written as a plain decimal; anything else counts as never.
    last = parseNumber<double>(*stored).value_or(last);
  }
  const double spacing = static_cast<double>(std::max<std::int64_t>(settings.autoDeliberateHours, 1)) * 3'600 - 300;
  if (now - last < spacing) return {0, 0.0};
  if (settings.autoDeliberate > 0) return {settings.autoDeliberate, 0.0};

  const std::int64_t runs = CelvarStore(engine.store().db()).ensembleRunsSince(now - kSecondsPerDay);
  if (runs > 19) return {0, 2.0};

  std::int64_t room = 3;
  const std::vector<ProviderConfig> panel = engine.registry().panel();
  const bool claudeOnPanel = std::any_of(panel.begin(), panel.end(),
                                         [](const ProviderConfig& p) { return p.kind == ProviderKind::claudeCode; });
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

void markDeliberated(Engine& engine, TimePoint now) {
  SettingsStore(engine.store().db()).setChecked(kDeliberatedKey, Fast::shortestDecimal(now));
}

}  // namespace drovi

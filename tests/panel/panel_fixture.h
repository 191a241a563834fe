#pragma once
// An engine on a temporary database (fake clock, recorded log) with helpers to make
// questions, panel answers and forecast rows, and to read back what a panel run stored.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/panel/panel_answer.h"
#include "drovi/providers/provider_config.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi::test {

class PanelFixture : public EngineFixture {
 protected:
  static constexpr double kDay = 86'400;

  // A new open question (origin "polymarket") with an optional market price, probability
  // before the run and deadline; returns it as read back.
  Question addQuestion(std::optional<double> marketProb = std::nullopt, std::optional<double> prob = std::nullopt,
                       std::optional<TimePoint> deadline = std::nullopt) {
    NewQuestion q;
    q.text = "Will question " + std::to_string(++questions_) + " resolve yes?";
    q.origin = "polymarket";
    q.marketProb = marketProb;
    q.deadline = deadline;
    const std::int64_t id = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
    if (prob) store().db().execute("UPDATE question SET prob = ? WHERE id = ?", {*prob, id});
    return *QuestionStore(store().db(), systemClock()).question(id);
  }

  static ProviderConfig member(const std::string& id, const std::string& name) {
    ProviderConfig c;
    c.id = id;
    c.name = name;
    c.model = id + "-model";
    return c;
  }

  // A usable answer as the usable check makes it from `json` (which gets a driver when it
  // has neither drivers nor groups).
  static PanelAnswer answer(const std::string& id, JSONValue json, const std::string& model = "") {
    if (json["drivers"].isNull() && json["groups"].isNull()) {
      json.set("drivers", JSONValue::array({JSONValue::object({{"factor", "f"}})}));
    }
    LLMResponse response;
    response.json = std::move(json);
    response.model = model.empty() ? id + "-model" : model;
    std::vector<std::string> failures;
    std::vector<PanelAnswer> answers = usable({{member(id, id), response}}, failures);
    EXPECT_EQ(answers.size(), 1u) << (failures.empty() ? "" : failures.front());
    return answers.empty() ? PanelAnswer{} : answers.front();
  }

  static PanelAnswer answer(const std::string& id, double probability, double quality) {
    return answer(id, JSONValue::object({{"probability", probability}, {"quality", quality}}));
  }

  // A run's input with the stored settings, run id "RUN-<question id>" and one round.
  PanelTailInput input(const Question& question, std::vector<PanelAnswer> answers) {
    PanelTailInput in;
    in.question = question;
    in.settings = settings();
    in.runID = "RUN-" + std::to_string(question.id);
    in.roundOneAnswers = answers;
    in.answers = std::move(answers);
    return in;
  }

  // A forecast row made at `at` (seconds since 1970).
  void addForecast(std::int64_t questionID, const std::string& source, double probability,
                   std::optional<double> confidence, TimePoint at) {
    store().db().execute(
        "INSERT INTO forecast(question_id, run_id, source, model, probability, confidence, created_at) "
        "VALUES(?,'earlier',?,'m',?,?,?)",
        {questionID, source, probability, confidence, at});
  }

  Rows runRows(const std::string& runID) {
    return store().db().query(
        "SELECT source, model, probability, base_rate, confidence, rationale, detail FROM forecast "
        "WHERE run_id = ? ORDER BY id",
        {runID});
  }

  static std::vector<std::string> sources(const Rows& rows) {
    std::vector<std::string> out;
    for (const Row& row : rows) out.push_back(row.text("source"));
    return out;
  }

  // The detail of the run's row of `source`, parsed.
  JSONValue detail(const std::string& runID, const std::string& source) {
    for (const Row& row : runRows(runID)) {
      if (row.text("source") == source) return JSONValue::parse(row.text("detail"));
    }
    ADD_FAILURE() << "no row of " << source;
    return {};
  }

  int questions_ = 0;
};

// The log-odds arithmetic written out, to check pooled numbers independently.
inline double logit(double p) { return std::log(p / (1 - p)); }
inline double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

}  // namespace drovi::test

#include "drovi/metaculus/metaculus_round.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

#include "drovi/agents/agent_services.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/metaculus/distribution_forecast.h"
#include "drovi/metaculus/metaculus_client.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/net/service_error.h"
#include "drovi/panel/panel_run.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/question.h"

namespace drovi {

namespace {

constexpr std::string_view kOrigin = "metaculus";
constexpr std::string_view kDone = "metaculus.done.";
constexpr std::string_view kSkipped = "metaculus.skipped.";
constexpr std::string_view kKeptComment = "metaculus.comment.";
constexpr std::string_view kForecastMark = "forecast:";
constexpr std::string_view kPosting = "posting:";
constexpr std::string_view kNotPosted = "not posted";
constexpr std::string_view kCommenting = "commenting";
constexpr std::string_view kCommented = "commented";
constexpr std::string_view kUnconfirmed = "comment unconfirmed";

// The most outcome reads of one round, and the most rows of one run a comment reads.
constexpr std::int64_t kOutcomeReads = 20;
constexpr std::int64_t kRunRows = 100;
// Cuts before texts leave: the local question's criteria, the comment, a rationale in it.
constexpr std::size_t kRoundCriteriaCharacters = 4000;
constexpr std::size_t kRoundCommentCharacters = 9000;
constexpr std::size_t kRationaleCharacters = 600;

std::string key(std::string_view prefix, std::int64_t questionID) {
  return std::string(prefix) + std::to_string(questionID);
}

// Requests of the bot wait between retries on the engine's sleeper.
HTTPOptions siteOptions(Engine& engine) {
  HTTPOptions options;
  options.sleeper = &engine.sleeper();
  return options;
}

// Runs `step`; a failure of the site, of a model or of a database write is handed to
// `failed` with its description; anything else (a damaged database file, a fault of the
// program) ends the round. (The HTTP helper has already taken out of an error reply any
// credential of the request it repeats, the site's token among them.)
template <class Step, class Failed>
void guarded(Step&& step, Failed&& failed) {
  try {
    step();
  } catch (const ServiceError& error) {
    failed(error.what());
  } catch (const SQLiteError& error) {
    failed(error.what());
  }
}

// Writes `mark` under the question's done key and reads it back: a settings write drops
// database errors, and a request sent without its mark could be sent twice. Throws when the
// mark does not read back (nothing is sent then).
void markBeforeSending(Store& store, const Metaculus::OpenQuestion& question, std::string_view mark, const char* what) {
  const std::string doneKey = key(kDone, question.questionID);
  SettingsStore settings(store.db());
  settings.set(doneKey, mark);
  if (settings.get(doneKey) != mark) {
    throw std::runtime_error(std::string("the ") + what + "'s mark could not be stored; it was not sent");
  }
}

// The log line of a comment that may be on the site without the program knowing.
std::string unconfirmedLine(const Metaculus::OpenQuestion& question, const std::string& why) {
  return "Metaculus: the comment on \"" + text::prefixCharacters(question.title, 60) + "\" may not have arrived (" +
         why + "); it is not sent again";
}

// One open question of a tournament in a round (see the header for the markers).
void handleQuestion(Engine& engine, const Metaculus::OpenQuestion& question, const std::string& tournament,
                    MetaculusReport& report) {
  SettingsStore settings(engine.store().db());
  if (const std::optional<std::string> done = settings.get(key(kDone, question.questionID))) {
    if (done->starts_with(kPosting) && question.forecastBefore) {
      // The forecast's request was out when an earlier run ended or failed, and the site
      // shows this account's forecast: it arrived, and its comment is owed.
      const std::string runID = done->substr(kPosting.size());
      settings.set(key(kDone, question.questionID), std::string(kForecastMark) + runID);
      postMetaculusComment(engine, question, runID);
      return;
    }
    if (done->starts_with(kForecastMark)) {
      postMetaculusComment(engine, question, done->substr(kForecastMark.size()));
      return;
    }
    if (*done == kCommenting) {
      // An earlier run ended while the comment was out: the site may hold it already, and a
      // second copy is worse than none.
      engine.log(unconfirmedLine(question, "the program ended while sending it"));
      settings.set(key(kDone, question.questionID), kUnconfirmed);
      return;
    }
    // A forecast whose request did not arrive ("posting:" while the site shows none, or
    // "not posted") is as good as none: the question is forecast below.
    if (!done->starts_with(kPosting) && *done != kNotPosted) return;
  }
  if (question.forecastBefore) {
    settings.set(key(kDone, question.questionID), "before");
    return;
  }
  if (!question.supported()) {
    const std::string skippedKey = key(kSkipped, question.questionID);
    if (!settings.get(skippedKey)) {
      settings.set(skippedKey, question.type);
      report.skipped.push_back(question.title + " (" + question.type + ")");
    }
    return;
  }
  guarded(
      [&] {
        if (question.type == "binary") {
          forecastOnMetaculus(engine, question, tournament);
        } else {
          forecastDistributionOnMetaculus(engine, question, tournament);
        }
        ++report.forecast;
      },
      [&](const std::string& description) {
        report.failures.push_back(text::prefixCharacters(question.title, 60) + ": " + description);
      });
}

std::string summaryLine(const MetaculusReport& report) {
  std::string line = "Metaculus: " + std::to_string(report.forecast) + " forecast, " + std::to_string(report.resolved) +
                     " resolved, " + std::to_string(report.open) + " open";
  if (!report.skipped.empty()) line += ", " + std::to_string(report.skipped.size()) + " skipped (not yes/no)";
  if (!report.failures.empty()) line += "; " + text::joined(report.failures, "; ");
  return line;
}

// The status a site resolution gives a local question, or none to leave it open.
std::optional<QuestionStatus> statusOfResolution(const JSONValue& reply) {
  const std::optional<std::string> resolution = reply["question"]["resolution"].stringValue();
  if (!resolution) return std::nullopt;
  const std::string lower = text::lowercased(*resolution);
  if (lower == "yes") return QuestionStatus::Yes;
  if (lower == "no") return QuestionStatus::No;
  if (lower == "annulled" || lower == "ambiguous") return QuestionStatus::Void;
  return std::nullopt;
}

}  // namespace

MetaculusReport metaculusRound(Engine& engine, const std::optional<std::vector<std::string>>& tournaments) {
  const std::vector<std::string> list = tournaments ? *tournaments : engine.registry().settings().metaculusTournaments;
  MetaculusReport report;
  if (list.empty() || !Metaculus::token()) return report;

  report.resolved = readMetaculusOutcomes(engine);
  for (const std::string& tournament : list) {
    std::vector<Metaculus::OpenQuestion> questions;
    bool listed = false;
    guarded(
        [&] {
          questions = Metaculus::openQuestions(tournament, siteOptions(engine));
          listed = true;
        },
        [&](const std::string& description) { report.failures.push_back(tournament + ": " + description); });
    if (!listed) continue;
    report.open += static_cast<int>(questions.size());
    for (const Metaculus::OpenQuestion& question : questions) handleQuestion(engine, question, tournament, report);
  }

  if (report.forecast > 0 || report.resolved > 0 || !report.skipped.empty() || !report.failures.empty()) {
    engine.log(summaryLine(report));
  }
  return report;
}

int readMetaculusOutcomes(Engine& engine) {
  Store& store = engine.store();
  int resolved = 0;
  for (const Question& question : QuestionStore(store.db(), engine.clock())
                                      .openQuestionsPastDeadline(kOrigin, engine.clock().now(), kOutcomeReads)) {
    const std::optional<std::int64_t> postID = Metaculus::postIDFromPage(question.externalURL);
    if (!postID) continue;
    JSONValue reply;
    bool read = false;
    guarded(
        [&] {
          reply = Metaculus::get("/posts/" + std::to_string(*postID) + "/", {}, siteOptions(engine));
          read = true;
        },
        [](const std::string&) {});
    if (!read) continue;
    if (const std::optional<QuestionStatus> status = statusOfResolution(reply)) {
      if (QuestionStore(store.db(), engine.clock()).resolveQuestion(question.id, *status)) ++resolved;
    }
  }
  return resolved;
}

void forecastOnMetaculus(Engine& engine, const Metaculus::OpenQuestion& question, const std::string& tournament) {
  const std::string externalID = std::to_string(question.questionID);
  NewQuestion local;
  local.text = question.title;
  local.criteria = text::prefixCharacters(question.text, kRoundCriteriaCharacters);
  local.deadline = question.resolves;
  local.category = "";
  local.origin = std::string(kOrigin);
  local.externalID = externalID;
  local.externalURL = Metaculus::questionPage(question.postID);
  const std::int64_t localID = QuestionStore(engine.store().db(), engine.clock()).upsertQuestion(local).id;
  engine.embedQuestions();

  const ForecastOutcome outcome = forecast(engine, localID, panelAgents());
  if (!std::isfinite(outcome.probability)) {
    throw LLMError::failed("The panel's probability is not a number; nothing was posted.");
  }
  const double probability = std::clamp(outcome.probability, 0.01, 0.99);
  JSONValue forecastBody = JSONValue::object({{"question", JSONValue(question.questionID)},
                                              {"source", JSONValue("api")},
                                              {"probability_yes", JSONValue(probability)},
                                              {"probability_yes_per_category", JSONValue()},
                                              {"continuous_cdf", JSONValue()}});
  postMetaculusForecast(engine, question, JSONValue::array({forecastBody}), outcome.runID);
  engine.log("Metaculus (" + tournament + "): forecast " + fmt::sprintf("%.0f", probability * 100) + "% on \"" +
             text::prefixCharacters(question.title, 70) + "\"");
  postMetaculusComment(engine, question, outcome.runID);
}

void postMetaculusComment(Engine& engine, const Metaculus::OpenQuestion& question, const std::string& runID) {
  Store& store = engine.store();
  std::string comment;
  if (std::optional<std::string> kept = SettingsStore(store.db()).get(key(kKeptComment, question.questionID))) {
    comment = std::move(*kept);
  } else {
    const std::optional<std::int64_t> localID =
        QuestionStore(store.db(), engine.clock()).questionID(kOrigin, std::to_string(question.questionID));
    if (!localID) return;
    comment = metaculusComment(engine, *localID, runID);
  }
  // A kept comment was stored whole; the site takes at most 9,000 characters (cut on sending).
  guarded([&] { sendMetaculusComment(engine, question, comment, std::string(kForecastMark) + runID); },
          [&](const std::string& description) {
            engine.log("Metaculus: the comment on \"" + text::prefixCharacters(question.title, 60) + "\" failed (" +
                       description + "); trying again next round");
          });
}

void postMetaculusForecast(Engine& engine, const Metaculus::OpenQuestion& question, const JSONValue& body,
                           const std::string& runID) {
  Store& store = engine.store();
  SettingsStore settings(store.db());
  markBeforeSending(store, question, std::string(kPosting) + runID, "forecast");
  try {
    Metaculus::post("/questions/forecast/", body, siteOptions(engine));
  } catch (const std::exception& error) {
    // Refused, or never sent: nothing is on the site. Otherwise "posting:" stays, and the
    // next round's listing tells whether the forecast arrived.
    if (!HTTP::mayHaveTakenEffect(error)) settings.set(key(kDone, question.questionID), kNotPosted);
    throw;
  }
  settings.set(key(kDone, question.questionID), std::string(kForecastMark) + runID);
}

void sendMetaculusComment(Engine& engine, const Metaculus::OpenQuestion& question, const std::string& comment,
                          const std::string& owed) {
  Store& store = engine.store();
  SettingsStore settings(store.db());
  const std::string doneKey = key(kDone, question.questionID);
  markBeforeSending(store, question, kCommenting, "comment");
  const JSONValue body =
      JSONValue::object({{"text", JSONValue(text::prefixCharacters(comment, kRoundCommentCharacters))},
                         {"parent", JSONValue()},
                         {"included_forecast", JSONValue(true)},
                         {"is_private", JSONValue(true)},
                         {"on_post", JSONValue(question.postID)}});
  try {
    Metaculus::post("/comments/create/", body, siteOptions(engine));
  } catch (const ServiceError& error) {
    // Anything else the post lets out passes on, and "commenting" stays: the next round reports it.
    if (HTTP::mayHaveTakenEffect(error)) {
      // The site may hold it (it took the request, then failed or dropped the connection):
      // finished, since a second copy is worse than none.
      settings.set(doneKey, kUnconfirmed);
      engine.log(unconfirmedLine(question, error.what()));
      return;
    }
    // The site refused it, or it never left: the comment is owed again.
    settings.set(doneKey, owed);
    throw;
  }
  settings.set(doneKey, kCommented);
}

std::string metaculusComment(Engine& engine, std::int64_t questionID, const std::string& runID) {
  const std::vector<Forecast> rows =
      ForecastStore(engine.store().db(), engine.clock()).runForecasts(questionID, runID, kRunRows);
  const Forecast* ensemble = nullptr;
  std::vector<const Forecast*> listed;
  for (const Forecast& row : rows) {
    if (!ensemble && row.source == "ensemble") {
      ensemble = &row;
    } else {
      listed.push_back(&row);
    }
  }

  std::string comment;
  if (listed.size() == 1) {
    comment =
        "Drovi: one AI model forecasting from a dossier (recent events, historical analogues, similar resolved "
        "questions, expert rules).\n\n";
  } else {
    comment = "Drovi: a panel of " + std::to_string(listed.size()) +
              " AI models, each forecasting independently from a dossier (recent events, historical "
              "analogues, similar resolved questions, expert rules), then revising after seeing the others' reasoning; "
              "answers pooled by track record.\n\n";
  }
  if (ensemble) comment += fmt::sprintf("Pooled forecast: %.0f%%\n\n", ensemble->probability * 100);

  const std::vector<ProviderConfig> providers = engine.registry().providers();
  for (const Forecast* row : listed) {
    std::string name = row->source;
    const auto provider =
        std::find_if(providers.begin(), providers.end(), [&](const ProviderConfig& p) { return p.id == row->source; });
    if (provider != providers.end()) name = provider->name;
    comment += fmt::sprintf("- %s (%s): %.0f%%. %s\n", name, row->model, row->probability * 100,
                            text::prefixCharacters(row->rationale, kRationaleCharacters));
  }
  return text::prefixCharacters(comment, kRoundCommentCharacters);
}

}  // namespace drovi

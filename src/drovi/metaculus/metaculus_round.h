#pragma once
// The tournament round of the forecasting site's bot: one pass over the tournaments entered.
// It reads back the outcomes of questions it forecast earlier, then walks every open
// question of every tournament and forecasts each one at most once over all rounds: a yes/no
// question becomes a local question of origin "metaculus", is forecast by the panel and
// posted with a private comment; numeric, discrete and multiple-choice questions go to the
// distribution path (distribution_forecast.h); questions the bot cannot forecast are noted
// once and skipped.
//
// What was done for each site question lives in settings-table markers, keyed by the site's
// question id in decimal, and only ever moves forward:
//   "metaculus.done.<id>"    "before" (the account forecast it by other means), "posting:"
//                            followed by the panel run's id (the forecast's request is out, or
//                            failed in a way that may have let it arrive: the next round's
//                            listing tells, and a forecast it shows makes the mark "forecast:"
//                            and sends the comment, one it does not show is forecast again),
//                            "not posted" (the site refused the forecast, or it never left: as
//                            good as no mark), "forecast:" followed by the run's id (empty for a
//                            distribution: the comment is still owed), "commenting" (the
//                            comment's request is out), "commented" (finished), or "comment
//                            unconfirmed" (finished: the comment's request may have arrived
//                            without the program knowing, as a run ended while it was out or
//                            the site took it and then failed; it is never sent again, since a
//                            second copy is worse);
//   "metaculus.skipped.<id>" the question's type, once it was found unsupported;
//   "metaculus.comment.<id>" a distribution's comment, kept before its forecast is sent so
//                            that a comment owed by a run that ended still has its text; the
//                            comment step posts it (cut to 9,000 characters).
// Every request to the site is sent once (Metaculus::post): forecasts and comments reach
// the site at most once each, whatever the site answers and wherever a run ends.
//
// The site's token travels only in the Authorization header of the site client; it never
// reaches a row, a log line, a failure entry or an error text made here.
//
// Thread safety: every operation blocks its caller and works strictly in order, one
// tournament, one question and one request at a time; it holds no lock of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drovi {

class Engine;
class JSONValue;

namespace Metaculus {
struct OpenQuestion;
}

// What one round did.
struct MetaculusReport {
  // Open questions the listings gave, over all tournaments, whatever was done with them.
  int open = 0;
  // Questions forecast and posted in this round (yes/no and distributions).
  int forecast = 0;
  // "<title> (<type>)" for each question found unsupported for the first time.
  std::vector<std::string> skipped;
  // Local questions resolved from the site's outcomes in this round.
  int resolved = 0;
  // "<tournament>: <error>" for each listing that failed and "<title, first 60 characters>:
  // <error>" for each question whose forecast failed.
  std::vector<std::string> failures;
};

// One round over `tournaments`, or over the setting metaculusTournaments when none are given.
// With no tournament, or no token for the site, returns an all-zero report at once: nothing
// is read, sent or logged. Otherwise reads outcomes back, handles every open question of
// each tournament in the listing's order, and logs one summary line when anything was
// forecast, resolved, skipped or failed. A question found marked "commenting" gets the log
// line "Metaculus: the comment on "<title, first 60 characters>" may not have arrived (the
// program ended while sending it); it is not sent again" and the mark "comment unconfirmed".
// Throws only what is no failure of the site, a model or a database write (a damaged
// database file, a fault of the program).
MetaculusReport metaculusRound(Engine& engine,
                               const std::optional<std::vector<std::string>>& tournaments = std::nullopt);

// Reads the site's outcome of the first 20 open local questions of origin "metaculus" whose
// deadline has passed (most recently updated first) and resolves those the site resolved:
// "yes" YES, "no" NO, "annulled" or "ambiguous" VOID (any case). A question whose address
// does not end in a post id, a failed read and a reply without a usable resolution leave the
// question open, silently. Returns the number resolved; throws only what is no failure of
// the site (a damaged database file, a fault of the program).
int readMetaculusOutcomes(Engine& engine);

// Forecasts a yes/no site question: stores (or reuses) its local question, embeds new
// questions, runs the panel on it, posts the pooled probability clamped to [0.01, 0.99]
// through postMetaculusForecast, logs the forecast line and posts the comment (whose outcome
// does not matter here). Throws what storing the question, the panel run or the post throw.
void forecastOnMetaculus(Engine& engine, const Metaculus::OpenQuestion& question, const std::string& tournament);

// Posts the question's private comment: the kept text under "metaculus.comment.<id>" when
// there is one, else the comment of the panel run `runID` on the local question (nothing at
// all happens when there is no local question), through sendMetaculusComment. Marks
// "commented" on success; logs the failure and puts back "forecast:" + `runID` otherwise, so
// the next round tries again. Throws only what is no failure of the site, a model or a
// database write: a damaged database file, a fault of the program.
void postMetaculusComment(Engine& engine, const Metaculus::OpenQuestion& question, const std::string& runID);

// Posts a forecast `body` of the question to "/questions/forecast/" at most once over all runs:
// writes "posting:" + `runID` under "metaculus.done.<id>" and reads it back before the request
// leaves (a mark that does not read back fails the post, nothing sent), then "forecast:" +
// `runID` once the site accepted it. When the request fails, the mark becomes "not posted"
// if the failure proves nothing reached the site (HTTP::mayHaveTakenEffect) and stays
// "posting:..." otherwise; the error is thrown.
void postMetaculusForecast(Engine& engine, const Metaculus::OpenQuestion& question, const JSONValue& body,
                           const std::string& runID);

// Sends `comment` (cut to 9,000 characters) as the private comment on the question's post, at
// most once over all runs: writes "commenting" under "metaculus.done.<id>" and reads it back
// before the request leaves (a mark that does not read back fails the send, nothing sent),
// then "commented" once the site accepted it. A failure that proves the site did not take it
// (refused with a 4xx status, or never sent) puts the mark back to `owed` (the marker the
// comment is owed under, "forecast:...") and throws. Any other failure (an error status of
// 500 or more, a lost connection, a reply that cannot be read) may have left the comment on
// the site: the mark becomes "comment unconfirmed", the log line "Metaculus: the comment on
// "<title, first 60 characters>" may not have arrived (<error>); it is not sent again" is
// written, and it returns. What is no failure of the site (a fault of the program) passes on
// and leaves "commenting", as a run ended while the request was out does, which the round
// turns into "comment unconfirmed" with a log line instead of sending it again.
void sendMetaculusComment(Engine& engine, const Metaculus::OpenQuestion& question, const std::string& comment,
                          const std::string& owed);

// The comment text of panel run `runID` on the local question `questionID`: a header naming
// the number of models, the pooled forecast, then one line per member, market or research
// row of that run (provider display name, model, probability, the first 600 characters of
// its rationale); at most 9,000 characters. Reads the run's rows by run id.
std::string metaculusComment(Engine& engine, std::int64_t questionID, const std::string& runID);

}  // namespace drovi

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
//   "metaculus.done.<id>"    "before" (the account forecast it by other means), "forecast:"
//                            followed by the panel run's id (empty for a distribution: the
//                            comment is still owed), "commenting" (the comment's request is
//                            out), "commented" (finished), or "comment unconfirmed" (finished:
//                            a run ended while the comment was out, so it may not have
//                            arrived; it is never sent again, since a second copy is worse);
//   "metaculus.skipped.<id>" the question's type, once it was found unsupported;
//   "metaculus.comment.<id>" a finished comment kept by the distribution path when posting
//                            it failed; the comment step posts it (cut to 9,000 characters).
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
// questions, runs the panel on it, posts the pooled probability clamped to [0.01, 0.99],
// marks "forecast:<run id>", logs the forecast line and posts the comment (whose outcome
// does not matter here). Throws what storing the question, the panel run or the post throw;
// nothing is marked then, so the next round asks the panel again.
void forecastOnMetaculus(Engine& engine, const Metaculus::OpenQuestion& question, const std::string& tournament);

// Posts the question's private comment: the kept text under "metaculus.comment.<id>" when
// there is one, else the comment of the panel run `runID` on the local question (nothing at
// all happens when there is no local question), through sendMetaculusComment. Marks
// "commented" on success; logs the failure and puts back "forecast:" + `runID` otherwise, so
// the next round tries again. Throws only what is no failure of the site, a model or a
// database write: a damaged database file, a fault of the program.
void postMetaculusComment(Engine& engine, const Metaculus::OpenQuestion& question, const std::string& runID);

// Sends `comment` (cut to 9,000 characters) as the private comment on the question's post, at
// most once over all runs: writes "commenting" under "metaculus.done.<id>" before the request
// leaves (a mark that cannot be written fails the send with its SQLiteError, nothing sent),
// then "commented" once the site accepted it. When the request fails the mark goes back to
// `owed` (the marker the comment is owed under, "forecast:..."), and the error is thrown. A
// run ended while the request was out leaves "commenting", which the round turns into
// "comment unconfirmed" with a log line instead of sending the comment again.
void sendMetaculusComment(Engine& engine, const Metaculus::OpenQuestion& question, const std::string& comment,
                          const std::string& owed);

// The comment text of panel run `runID` on the local question `questionID`: a header naming
// the number of models, the pooled forecast, then one line per member, market or research
// row of that run (provider display name, model, probability, the first 600 characters of
// its rationale); at most 9,000 characters. Reads the run's rows by run id.
std::string metaculusComment(Engine& engine, std::int64_t questionID, const std::string& runID);

}  // namespace drovi

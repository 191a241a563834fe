#pragma once
// Question intake: the three ways questions enter the system. A question is asked by the
// user (addQuestion), imported from the prediction markets (importMarketQuestions) or written
// by a model from the current events of the graph (proposeQuestions). Every path stores through the
// one question writer, QuestionStore::upsertQuestion (a question with an external id is known again
// by its origin and that id, and then only takes the new market price), and ends by
// embedding every question that has no vector yet (Engine::embedQuestions).
//
// Intake keeps no state of its own. Calls block the calling thread; the writes run one
// after another on it.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "drovi/markets/prediction_markets.h"
#include "drovi/platform/outside_text.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;

// A question's text that is not taken as asked: see checkAskedText.
class QuestionTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most a question's text may hold, in bytes of UTF-8: what the store keeps of one.
inline constexpr std::size_t kAskedTextBytes = outside_text::kQuestionBytes;

// Throws QuestionTextError "A question's text takes any text of at most 4096 bytes without
// control characters" when `text` would not be stored as it was asked: when, with ill-formed
// UTF-8 repaired as the store repairs it, it is longer than kAskedTextBytes (the store would
// cut it), or it holds a character a text setting refuses: a control character (the line
// feed and the tab included, which would split the one line a question is listed on) or one
// that breaks or turns the direction of a line (U+2028, U+2029, U+202A to U+202E, U+2066 to
// U+2069), which would garble the rest of the line it is shown on. Both ways a person asks a
// question (the ask command, the webhook's POST /questions) go through it, in addQuestion.
void checkAskedText(std::string_view text);

// The most a question's criteria and its category may hold, in bytes of UTF-8: what the
// store keeps of each.
inline constexpr std::size_t kAskedCriteriaBytes = outside_text::kSummaryBytes;
inline constexpr std::size_t kAskedCategoryBytes = outside_text::kNameBytes;

// Throws QuestionTextError when a question's criteria or category would not be stored as
// they were sent, checked as checkAskedText checks the text: "A question's criteria take any
// text of at most 16384 bytes without control characters other than line feeds and tabs"
// (criteria are read as lines, and may be laid out with tabs), "A question's category takes
// any text of at most 512 bytes without control characters" (a category is one line). The
// empty text passes.
void checkAskedCriteria(std::string_view criteria);
void checkAskedCategory(std::string_view category);

// Stores `question`, a question a person asked, with its vector (made first, outside the
// write), embeds the other questions without a vector and returns the id of the stored (or
// already held) question. Throws QuestionTextError, before anything is stored, for a text
// checkAskedText refuses, then for criteria or a category checkAskedCriteria or
// checkAskedCategory refuses; EmbeddingLengthError, before anything is stored, when the
// embedding server's vector has another length than the stored vectors; and the store's
// SQLiteError, nothing being stored then. An embedding server that fails otherwise leaves the
// question stored without a vector, logged, for a later start to make. The vector is made by
// the stored backend (Engine::embed) and stored only while that is still the stored one; when
// another process switched meanwhile, the embedding of the other questions makes it anew.
// This process cannot serve the stored backend (EmbeddingSpaceError, logged once by the engine)
// leaves the question without a vector alike, without a line of its own.
std::int64_t addQuestion(Engine& engine, const NewQuestion& question);

// A question addQuestion stored, and whether it is still without a vector once it returned
// (one that cannot be read counts as without): the vector is then pending, made by whoever can
// serve the stored backend (a later start, a long-lived process's vector filling).
struct AskedQuestion {
  std::int64_t id = 0;
  bool vectorPending = false;
};
// As addQuestion, with whether the vector is pending; throws as addQuestion does.
AskedQuestion askQuestion(Engine& engine, const NewQuestion& question);

// Runs the three importers at once (Polymarket 6 per tag, Manifold 4 per term, Kalshi 25),
// waits for all three and logs one line for each whose requests failed: "NAME failed: ERROR"
// when none of its requests was answered, "NAME: F of R requests failed: ERROR" when some
// were (ERROR is the first failure's description). When every importer failed it throws
// std::runtime_error "no prediction market could be read" and stores nothing. Otherwise it
// stores their questions in the order Polymarket, Manifold, Kalshi, skipping without a word
// any question the store refuses; embeds the questions without a vector; logs "Prediction
// markets: R open markets read, N new questions" and returns N, the number of questions
// newly created. A market already held only has its market price replaced. The importers
// compare deadlines with the engine's clock unless `markets` names a clock.
std::int64_t importMarketQuestions(Engine& engine,
                                   PredictionMarkets::Options markets = PredictionMarkets::Options::fromEnvironment());

// With a `count` below 1, asks nothing and returns 0. Otherwise has the model of the
// reasoning task write `count` questions from the 25 most salient
// current events, showing it the open questions already held so that it does not repeat
// them; logs "Asking NAME (MODEL) to write COUNT questions" before the call. Stores every
// answer item whose "text" is a text of more than 12 characters, as written (origin
// "generated"; criteria and category when texts; deadline when "deadline" reads as a date),
// skipping those the store refuses; embeds the questions without a vector and returns how
// many were created. An answer without a "questions" list creates none.
// Throws LLMError notConfigured "No model is available. Start Ollama or add an API key in
// Settings." without a provider, "There are no current events in the graph yet. Fetch and
// read signals first." without current events (before any model is asked), and whatever the
// model call throws.
std::int64_t proposeQuestions(Engine& engine, std::int64_t count);

}  // namespace drovi

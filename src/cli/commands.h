#pragma once
// The command table of drovi-cli and the context every command runs with.
//
// Start-up fills one Context in this order: the database path, the row of the command word
// and the operands after it (arguments.cpp, which also refuses a word that is no command and
// an operand that misses, status 1), then what the command opens (runCommand: nothing, the
// database, or the engine).
// A command reads its operands from `rest` by position and ignores those past the ones it
// names; a count that is absent or not a number takes the command's default; a question id
// that is absent or not a number ends the command through operandError() with the
// command's own message (status 1). It prints its report with printLine and ends normally
// (status 0); a failed engine operation goes through fail() (status 1); any other exception
// reaches main's "Failed: " handler (status 1).

#include <string>
#include <string_view>
#include <vector>

namespace drovi {
class Engine;
class Store;
}  // namespace drovi

namespace drovi::cli {

struct Command;

// What a command sees of its command line. The command word itself is not here as text: the
// row it named is, so that no code past the reading of the words (arguments.cpp) can branch
// on a word that is no row of the table.
struct Context {
  std::string databasePath;
  bool databaseGiven = false;        // "--db" named the database (else it is the default one)
  const Command* command = nullptr;  // the row of the command being run (set before it runs)
  std::vector<std::string> rest;     // the words after the command word
  // What the command opened (Command::opens), owned by runCommand while the handler runs, and
  // null when it did not open it: the database (the engine's own when the engine is open),
  // and the one engine of the process.
  Store* store = nullptr;
  Engine* engine = nullptr;
};

using CommandHandler = void (*)(Context&);

// What a command opens before its handler runs.
enum class Opens {
  // Nothing: the command prints what the program itself knows. No file is made, and no
  // start-up line is printed.
  nothing,
  // The database, created and migrated when needed, but no engine: nothing is seeded or
  // prepared, and no start-up line is printed.
  database,
  // The engine on the database, with the log printer installed, prepared (Engine::prepare)
  // before the handler runs; its start-up lines are printed.
  engine,
};

struct Command {
  std::string_view word;
  // The operands as the command's usage line shows them: words are separated by blanks; a
  // word in brackets is optional (brackets nest); "A|B" is one operand, A or B; a word
  // followed by "..." may repeat. Every word outside brackets is one operand the command
  // needs ("ID|all [N]" needs one); start-up refuses a command line with fewer, before
  // anything is opened. Operands past the ones named are ignored.
  std::string_view operands;
  CommandHandler handler;
  // What start-up opens for the command: the least its handler uses.
  Opens opens = Opens::engine;
  // What the command does, one line: the usage text's description of it, and what "WORD
  // --help" prints under the usage line.
  std::string_view summary = {};
  // The synopsis the usage text shows, where it is not the word and its operands.
  std::string_view listedAs = {};
  // What the command makes of its operands, in a few words of Markdown: docs/commands.md's
  // list of operands is made from it. Empty for a command without operands, which ignores any.
  std::string_view reads = {};
  // The last operand is free words, any number of them (none included), read as one text.
  bool freeWords = false;
  // The usage text leaves the word out (each such row says why); "WORD --help" still shows it.
  bool unlisted = false;
  // The command's own message for an operand that is missing or cannot be read ("dossier
  // needs a question id"); every command that needs an operand has one. A command whose
  // operand is well-formed but names nothing it can work on fails with it too, the message
  // first.
  std::string (*needs)() = nullptr;
};

// Every command word, one row each, in the order the usage text lists them ("fast" and
// "celvar" share one handler); the words are distinct, so the order decides nothing else. The
// usage text, each word's help, the tests' list of words and the list in docs/commands.md
// are all made from it.
const std::vector<Command>& commandTable();

// The first command whose word equals `word` exactly (case-sensitive), or null: the one way a
// word of the command line becomes a command (the reading of the words, arguments.cpp, compares
// it with nothing else but the options; scripts/check-words).
const Command* findCommand(std::string_view word);

// "usage: drovi-cli WORD OPERANDS": the command's own usage line.
std::string usageLine(const Command& command);

// Opens what `command` opens on context.databasePath, then runs the handler with
// context.command set to `command`. Opening the
// database (alone or under the engine) fails with status 1 as startup::requireFolder says
// when "--db" named a file in a folder that does not exist (only the default location's
// folder is ever created), and as startup::openEngine says when the file cannot be opened.
// The engine is prepared before the handler runs. An exception from the preparation or the
// handler, other than ExitRequest, prints "Failed: " and its text (status 1). What was opened
// is closed when it returns or throws.
void runCommand(const Command& command, Context& context);

// The words of the command's usage line it needs: those outside brackets ("ID|all" of
// "ID|all [N]"; none for free words, which may be none).
std::vector<std::string> neededOperands(const Command& command);

// Provider, allowance and model commands (commands_providers.cpp).
void commandProviders(Context& context);
void commandAddProvider(Context& context);
void commandRemoveProvider(Context& context);
// "remove-provider needs the id of a provider you added".
std::string removeProviderNeeds();
void commandClaude(Context& context);
void commandRest(Context& context);
void commandUseLocal(Context& context);
void commandUseEmbedding(Context& context);

// Database commands (commands_database.cpp).
void commandStats(Context& context);
void commandStarterQuestions(Context& context);

// Question commands (commands_questions.cpp).
void commandQuestions(Context& context);
// Fails with "Failed: " and the reason when the id names no question or the outcome could
// not be stored; nothing is stored then.
void commandResolve(Context& context);
// "resolve needs a question id and yes, no or void".
std::string resolveNeeds();

// Question intake (commands_intake.cpp): `ask TEXT [DATE]`, `import-markets`, `propose [N]`.
void commandAsk(Context& context);
void commandImportMarkets(Context& context);
void commandPropose(Context& context);

// Live scan command (commands_scan.cpp).
void commandScan(Context& context);

// Resolution and score commands (commands_scores.cpp). check prints the suggested outcome of
// one question and changes nothing.
void commandCheck(Context& context);
void commandScores(Context& context);
void commandCredits(Context& context);

// The guided setup (commands_setup.cpp): `setup [--apply] [--exchange] [--brief [PATH]]`.
void commandSetup(Context& context);

// `dossier ID` (commands_dossier.cpp): fails with "Failed: " and the reason when the id names
// no question ("there is no question ID") or the dossier cannot be built.
void commandDossier(Context& context);

// Panel command (commands_forecast.cpp): `forecast ID` runs the panel on one question and
// prints the rows of that run (an id that names no question fails first with "there is no
// question ID"); `forecast all [N]` runs it on the first N (default 5; below 0 none) open
// questions without a probability, one after another, a failed one printing "  ! #ID: " and
// the reason; when every one of them failed it ends with status 1 (failWhenEveryItemFailed).
void commandForecast(Context& context);

// Cross-impact commands (commands_cross_impacts.cpp): `impacts` has the reasoning model
// estimate the pairs of the open questions (5 neighbours each) and prints nothing of its own;
// `simulate` runs the Monte Carlo over them and prints the five most frequent joint futures
// of the most pivotal questions.
void commandImpacts(Context& context);
void commandSimulate(Context& context);

// `serve [PORT]` (commands_serve.cpp): listens on PORT when it is a number from 0 to 65,535,
// else on the settings' port (8787 when that is out of range); prints "  Listening on " +
// the address and "  Token: " + the bearer token once the webhook server listens, then
// serves until the process is killed. A port that cannot be bound fails before anything is
// printed.
void commandServe(Context& context);

// `selftest` (commands_selftest.cpp): times the embedding, the vector search and the Monte
// Carlo with fixed loads and prints one line for each after the embedding backend's.
void commandSelftest(Context& context);

// Celvar (commands_celvar.cpp): `fast` and `celvar` run one pass over the open questions and
// list them with their panel and fast probabilities and the notes of flagged ones. Never fails.
void commandFast(Context& context);

// Ingest command (commands_ingest.cpp): `ingest` runs one pass of the ingest cycle and prints
// "  ! " + each failed source's line; the engine logs the summary. Fails (status 1) only when
// sources were fetched and every one of them failed (failWhenEveryItemFailed).
void commandIngest(Context& context);

// Market command (commands_markets.cpp): `markets [refresh]` prints the stored tape of the
// basket series, refreshing it first when nothing is stored yet or "refresh" is asked for.
void commandMarkets(Context& context);
// `positioning` refreshes futures positioning, fund filings and indicators (forced) and prints
// "  M futures markets, F fund filings" (with "; problem: " and the problem when there is
// one), then the positioning readings of every market and the fund-filing readings. Never
// fails.
void commandPositioning(Context& context);
// `volume` prints "  " + each volume reading of the tracked instruments, fetching the market
// series first when "SPY" has no stored volume. Never fails.
void commandVolume(Context& context);

// Expert-module commands (commands_modules.cpp): `modules [all]` prints each module's rule
// count, how many have more than one source, and its first 4 (with "all" 40) readings;
// `rules [MODULE]` lists the rules of one module or of all, two lines each; an id that names
// no module fails with the module ids.
void commandModules(Context& context);
void commandRules(Context& context);

// Reference-case command (commands_cases.cpp): `cases [QUESTION-ID]` refreshes the corpus,
// fills the crowd's prices and prints the calibration, then the question's reference class;
// an id that names no question fails before any of that.
void commandCases(Context& context);

// Finance command (commands_finance.cpp): `yahoo [refresh|qID]` refreshes the finance
// readings when asked ("  N new findings"), prints the options-implied reading of question
// qID (failing when it names no question), or lists the stored options, company readings and
// movers ("—" for each value a reading does not have).
void commandYahoo(Context& context);

// Crowd-mood command (commands_mood.cpp): `mood [refresh [qID]|qID]` lists the crowd mood of
// the first 40 open questions (with "qID" only that one, with its posts), after a forced
// refresh of all of them or of one when "refresh" comes first; the refresh fails when crowd
// mood is off or no model is ready for the reading task; a "qID" that names no open question
// fails before anything is read.
void commandMood(Context& context);

// Source-mix command (commands_mix.cpp): `mix [SPHERE|qID]` prints the outlet-class mix of
// the signals behind question ID's latest forecast ("qID"), of a sphere's events (14 days),
// or of every non-market signal of the last 14 days. Fails when qID names no question or
// SPHERE no sphere.
void commandMix(Context& context);

// Graph command (commands_graph.cpp): `weights` weighs every current event again and prints
// the count, the six heaviest and three lightest events with their factors, and the twelve
// best source records.
void commandWeights(Context& context);
void commandClassify(Context& context);
// `extract [N]` reads up to N pending signals (24) into the graph in batches of 12 and prints
// the run's counters; `grow THEME [N]` asks for N historical cases (12) on the theme;
// `neighbours TEXT` prints the five nearest nodes of each kind to the text.
void commandExtract(Context& context);
void commandGrow(Context& context);
void commandNeighbours(Context& context);
// `geocode [N]` locates up to N place names (40) that no strategic place covers, 20 a model
// request, after the discovery of local models, and prints this run's count with the
// cache's totals of points and of misses.
void commandGeocode(Context& context);

// Rule-base commands that ask models (commands_distil.cpp): `distil MODULE [TOPIC] [TARGET ...]`
// lists the module's topics without a topic, else distils 8 rules a model from the targets
// (the distillers without) and prints "  N new rules, M endorsements"; it fails with "distil
// needs a module: " and the module ids when the first operand names none; targets that name
// no ready provider are left out, and when that leaves none it fails with "Failed: No model is
// ready to distil from.". `consolidate [MODULE]` consolidates that module, or every module without
// an operand, printing "  <title>: <before> -> <after>" as each is done; an id that names no
// module fails with the module ids.
void commandDistil(Context& context);
// "distil needs a module: " and the ids of the modules.
std::string distilNeeds();
void commandConsolidate(Context& context);

// Commissioned-work command (commands_actions.cpp): `actions` folds in the fleet's answer
// files, then lists the newest 30 actions: id, status, kind and target.
void commandActions(Context& context);
// Commissioning work (commands_act.cpp): `targets` lists where work can be sent, one line
// each ("  ID  NAME", ", can search", ", answers later by file"); `act KIND TARGET [TEXT]
// [QUESTION-ID]` dispatches one action (a whole-number TEXT names the question) and prints
// "  ID: STATUS" and the stored result, JSON pretty-printed; a KIND that is no kind of action
// or a question id that names no question fails before anything is sent.
void commandTargets(Context& context);
void commandAct(Context& context);
// "act needs a kind (" + the nine kinds + ") and a target; see 'targets'".
std::string actNeeds();
// The fleet's commands (commands_fleet.cpp): `sentrel` collects the fleet's answers, settles
// harvest requests and prints the link's health and the panel's relay patience; `relay ID`
// asks the fleet alone for a forecast folded in late (an id that names no question fails);
// `canon-check [MODULE ...]` sends the canon modules' unchecked principles (all canon modules
// without operands), failing before anything is sent when a module named is none of the
// canon's, and with "Failed: " and the error at the first module that cannot be sent.
void commandSentrel(Context& context);
void commandRelay(Context& context);
// "relay needs a question id, e.g. relay q6".
std::string relayNeeds();
void commandCanonCheck(Context& context);
// The forecasting site's bot (commands_metaculus.cpp): `metaculus [TOURNAMENT ...]` runs one
// round over the tournaments named (the settings' tournaments without operands) and prints
// "  N open, N forecast, N resolved, N skipped", then "  failed: " and each failure; a failed
// question does not fail the command.
void commandMetaculus(Context& context);

}  // namespace drovi::cli

/*
 * Holds the command list of the command-line tool as data and answers three questions from it:
 * which row a typed word means, what that command's usage line looks like, and which operands it
 * cannot do without. The rows live in one constant table that is built once and shared by
 * reference, so a row found by its word can be passed on as a plain pointer. The usage line and
 * the needed operands are both derived from a row's `operands` text, which makes that text a small
 * grammar as well as something to display: changing its brackets, bars or dots changes which
 * operands count as required.
 */
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace drovi::cli {

// The table is a function-local static, so it is built on the first call and a caller in another
// source file can never see it half-made during program start-up. The rows use designated
// initializers, which C++ accepts only in the order `Command` declares its fields; a field left
// out takes its default there, for example `Opens::engine` for `opens`. The text fields are views
// of string literals, which outlive the table, so no row owns memory. The lambdas given to `needs`
// must capture nothing, because only then do they convert to the plain function pointer the field
// holds.
const std::vector<Command>& commandTable() {
  // The descriptions and synopses are the usage text's own, word for word. The usage text
  // leaves out four words on purpose: remove-provider (add-provider's description names it),
  // fast (celvar's synopsis names it), canon-check and relay (the fleet's commands; the
  // usage text lists sentrel, targets, act and actions for the fleet). Their descriptions
  // are what "WORD --help" shows.
  static const std::vector<Command> table = {
      {.word = "stats", .operands = "", .handler = commandStats, .summary = "counts of everything in the database"},
      {.word = "providers", .operands = "", .handler = commandProviders, .summary = "which model providers are ready"},
      {.word = "setup",
       .operands = "[--apply] [--exchange] [--brief [PATH]]",
       .handler = commandSetup,
       .summary = "what this machine has, who does each job, and how to fill the gaps",
       .reads = "`--apply`, `--exchange` and `--brief [PATH]` anywhere (a PATH beginning with \"-\" is none); other "
                "words ignored"},
      {.word = "rest",
       .operands = "[PROVIDER WHEN|off]",
       .handler = commandRest,
       .summary = "which providers are out of usage, or set one's reset by hand",
       .reads = "none: the rests; a provider id and a time, or `off`; a time it cannot read (or none) prints \"  "
                "Couldn't read \"\u2026\"; try \"Nov 18 at 11:30pm\".\" and the rests, storing nothing",
       .freeWords = true},
      {.word = "ingest",
       .operands = "",
       .handler = commandIngest,
       .summary = "fetch feeds, GDELT queries and market prices (crowd mood and triage ask the cheap model)"},
      {.word = "markets",
       .operands = "[refresh]",
       .handler = commandMarkets,
       .summary = "show the market tape",
       .listedAs = "markets",
       .reads = "`refresh` (exactly) fetches; any other word is as none"},
      {.word = "extract",
       .operands = "[N]",
       .handler = commandExtract,
       .summary = "read up to N new signals into the graph (default 24)",
       .reads = "a count: 24"},
      {.word = "geocode",
       .operands = "[N]",
       .handler = commandGeocode,
       .summary = "locate up to N place names the module does not know, with the local model",
       .reads = "a count: 40"},
      {.word = "scan",
       .operands = "[FOCUS | SPHERE]",
       .handler = commandScan,
       .summary = "live scan: a sphere id (conflict, markets\u2026) scans it as the rotation does",
       .reads = "a sphere id first (the words after it ignored), or free words",
       .freeWords = true},
      {.word = "sentrel",
       .operands = "",
       .handler = commandSentrel,
       .summary = "the link to Sentrel: requests answered, how fast, which Grok model"},
      {.word = "canon-check",
       .operands = "[MODULE ...]",
       .handler = commandCanonCheck,
       .summary = "ask Sentrel to check the canon sources of each module (every canon module without MODULE)",
       .reads = "module ids of the canon, any number; every canon module without one",
       .unlisted = true},
      {.word = "relay",
       .operands = "ID",
       .handler = commandRelay,
       .summary = "ask Sentrel alone for a late forecast of one question (ID or qID)",
       .reads = "a question id, \"6\" or \"q6\": \"relay needs a question id, e.g. relay q6\"",
       .unlisted = true,
       .needs = relayNeeds},
      {.word = "metaculus",
       .operands = "[TOURNAMENT ...]",
       .handler = commandMetaculus,
       .summary = "forecast new questions in the Metaculus tournaments entered (needs METACULUS_TOKEN or the keychain)",
       .listedAs = "metaculus [TOURNAMENT\u2026]",
       .reads = "tournament ids, any number; the settings' tournaments without one"},
      {.word = "cases",
       .operands = "[QUESTION-ID]",
       .handler = commandCases,
       .summary = "fetch resolved market questions for the reference class; show a question's reference class",
       .reads = "a question id: its reference class; a word that is no number adds nothing"},
      {.word = "grow",
       .operands = "THEME [N]",
       .handler = commandGrow,
       .summary = "add N historical cases on a theme (default 12)",
       .reads = "a theme (\"grow needs a theme\"), then a count: 12",
       .needs = [] { return std::string("grow needs a theme"); }},
      {.word = "import-markets",
       .operands = "",
       .handler = commandImportMarkets,
       .summary = "import open questions from prediction markets"},
      {.word = "propose",
       .operands = "[N]",
       .handler = commandPropose,
       .summary = "have a model write N questions from current events",
       .reads = "a count: 8"},
      {.word = "ask",
       .operands = "TEXT [YYYY-MM-DD]",
       .handler = commandAsk,
       .summary = "add a question",
       .reads = "the text as typed, one beginning with \"--\" too (\"ask needs the question text\", also for a text of "
                "blanks), then a date as YYYY-MM-DD (one that does not read is refused: \"ask cannot read the date "
                "\u2026\"); a text of more than 4096 bytes, or one holding a control character or a character "
                "that breaks or turns a line (U+2028, U+2029, U+202A to U+202E, U+2066 to U+2069), is refused: \"A "
                "question's text takes any text of at most 4096 bytes without control characters\"",
       .needs = [] { return std::string("ask needs the question text"); }},
      {.word = "questions", .operands = "", .handler = commandQuestions, .summary = "list questions and probabilities"},
      {.word = "dossier",
       .operands = "ID",
       .handler = commandDossier,
       .summary = "print the dossier the panel would see",
       .reads = "a question id: \"dossier needs a question id\"",
       .needs = [] { return std::string("dossier needs a question id"); }},
      {.word = "forecast",
       .operands = "ID|all [N]",
       .handler = commandForecast,
       .summary = "run the panel on one question, or on N unforecast ones",
       .reads =
           "a question id or `all` (exactly), then after `all` a count, 5: \"forecast needs a question id or 'all'\"",
       .needs = [] { return std::string("forecast needs a question id or 'all'"); }},
      {.word = "impacts", .operands = "", .handler = commandImpacts, .summary = "estimate the cross-impact matrix"},
      {.word = "simulate",
       .operands = "",
       .handler = commandSimulate,
       .summary = "Monte Carlo over the cross-impact matrix"},
      {.word = "check",
       .operands = "ID",
       .handler = commandCheck,
       .summary = "search the web for whether a question has been settled (suggests only)",
       .reads = "a question id: \"check needs a question id\"",
       .needs = [] { return std::string("check needs a question id"); }},
      {.word = "serve",
       .operands = "[PORT]",
       .handler = commandServe,
       .summary = "run the webhook interface to all connected models (default 8787)",
       .reads = "a port from 0 to 65535; else (none, a word, out of range) the settings' `webhookPort`, or 8787"},
      {.word = "targets",
       .operands = "",
       .handler = commandTargets,
       .summary = "where actions can be sent: Sentrel and every ready model"},
      {.word = "act",
       .operands = "KIND TARGET [TEXT] [QUESTION-ID]",
       .handler = commandAct,
       .summary = "commission harvest, research, deep_dive, verify, status or note",
       .listedAs = "act KIND TARGET [TEXT]",
       .reads =
           "a kind and a target (\"act needs a kind (\u2026) and a target; see 'targets'\"), a text (a whole number "
           "names the question), then a question id when the text is none (a word that is no number is none)",
       .needs = actNeeds},
      {.word = "actions",
       .operands = "",
       .handler = commandActions,
       .summary = "list commissioned work and collect Sentrel's answers"},
      {.word = "modules",
       .operands = "[all]",
       .handler = commandModules,
       .summary = "the expert modules: rule counts and current readings",
       .reads = "`all` (exactly) shows 40 readings a module, any other word 4"},
      {.word = "distil",
       .operands = "MODULE [TOPIC] [TARGET ...]",
       .handler = commandDistil,
       .summary = "distil practitioners' rules on a topic from the models",
       .listedAs = "distil MODULE [TOPIC] [TARGET\u2026]",
       .reads = "a module id (\"distil needs a module: \u2026\"), a topic, then providers' ids: those that name no "
                "ready provider are left out, and when none is left it fails (\"No model is ready to distil from.\")",
       .needs = distilNeeds},
      {.word = "rules",
       .operands = "[MODULE]",
       .handler = commandRules,
       .summary = "list the rule base",
       .reads = "a module id"},
      {.word = "positioning",
       .operands = "",
       .handler = commandPositioning,
       .summary = "fetch and show futures positioning and fund filings"},
      {.word = "volume",
       .operands = "",
       .handler = commandVolume,
       .summary = "show what volume says about recent moves"},
      {.word = "consolidate",
       .operands = "[MODULE]",
       .handler = commandConsolidate,
       .summary = "merge rules in the rule base that say the same thing",
       .reads = "a module id; none, or one that names no module: every module"},
      {.word = "yahoo",
       .operands = "[refresh|qID]",
       .handler = commandYahoo,
       .summary = "Yahoo Finance options, earnings, analysts and movers; or what options imply for a question",
       .reads = "`refresh`, or \"q\" and a question id; any other word lists"},
      {.word = "starter-questions",
       .operands = "",
       .handler = commandStarterQuestions,
       .summary = "add the starter questions on uncertainties spheres share"},
      {.word = "claude",
       .operands = "[plan]",
       .handler = commandClaude,
       .summary = "Drovi's use of each Claude allowance, and which model each kind of job gets now",
       .reads = "`plan`, or anything: the same report"},
      {.word = "mood",
       .operands = "[refresh [qID]|qID]",
       .handler = commandMood,
       .summary = "Crowd mood from public posts on open questions; with qID, the posts behind it",
       .reads = "`refresh` first; the first \"q\" and id is the focus (a plain \"6\" is none)"},
      {.word = "add-provider",
       .operands = "[ID]",
       .handler = commandAddProvider,
       .summary = "add an open-model server or host (no ID lists them); remove-provider ID removes one",
       .reads = "a preset id; none or another lists the presets (status 0)"},
      {.word = "remove-provider",
       .operands = "ID",
       .handler = commandRemoveProvider,
       .summary = "remove a provider you added with add-provider",
       .reads = "a provider you added: \"remove-provider needs the id of a provider you added\"",
       .unlisted = true,
       .needs = removeProviderNeeds},
      {.word = "mix",
       .operands = "[SPHERE|qID]",
       .handler = commandMix,
       .summary = "mix of outlets (official, mainstream, alternative, community) overall, per sphere, or per question",
       .reads = "a sphere id, or \"q\" and a question id"},
      {.word = "credits",
       .operands = "",
       .handler = commandCredits,
       .summary = "which rules, patterns and cases have gone with better forecasts"},
      {.word = "celvar",
       .operands = "",
       .handler = commandFast,
       .summary = "Celvar: update every question's estimate and show which need the panel",
       .listedAs = "celvar (or fast)"},
      {.word = "fast",
       .operands = "",
       .handler = commandFast,
       .summary = "Celvar: update every question's estimate and show which need the panel (the same as celvar)",
       .unlisted = true},
      {.word = "classify",
       .operands = "",
       .handler = commandClassify,
       .summary = "have a model say what kind of evidence each unclassified event is"},
      {.word = "weights",
       .operands = "",
       .handler = commandWeights,
       .summary = "work out every event's weight and show the factors behind it"},
      {.word = "resolve",
       .operands = "ID yes|no|void|open",
       .handler = commandResolve,
       .summary = "record an outcome",
       .listedAs = "resolve ID yes|no|void",
       .reads = "exactly a question id and `yes`, `no`, `void` or `open`: \"resolve needs a question id and yes, no or "
                "void\"",
       .needs = resolveNeeds},
      {.word = "scores", .operands = "", .handler = commandScores, .summary = "Brier scores per source"},
      {.word = "neighbours",
       .operands = "TEXT",
       .handler = commandNeighbours,
       .summary = "nearest graph nodes to a piece of text",
       .reads = "free words, none included",
       .freeWords = true},
      {.word = "selftest", .operands = "", .handler = commandSelftest, .summary = "time the local compute paths"},
      {.word = "use-local",
       .operands = "MODEL",
       .handler = commandUseLocal,
       .summary = "set the local Ollama model, e.g. gemma4:12b",
       .reads = "a model name: \"use-local needs a model name, e.g. gemma4:12b\"",
       .needs = [] { return std::string("use-local needs a model name, e.g. gemma4:12b"); }},
      {.word = "use-embedding",
       .operands = "MODEL|apple",
       .handler = commandUseEmbedding,
       .summary = "set the embedding model and rebuild the vectors",
       .reads = "a model name: \"use-embedding needs a model name, or 'apple'\"",
       .needs = [] { return std::string("use-embedding needs a model name, or 'apple'"); }},
  };
  // A reference, not a copy: findCommand() hands out addresses of elements of this vector. They
  // stay valid because the vector is const, so it can neither grow nor move its rows, and it lives
  // until the program ends.
  return table;
}

// A linear search that stops at the first match. The result points into the shared table, so the
// caller must not free it and may keep it while the program runs. Looking up "fast" gives the row
// of "fast", not that of "celvar", although both run the same handler, so a caller that needs to
// tell them apart must compare rows and not handlers.
const Command* findCommand(std::string_view word) {
  // The loop variable has to be a reference: with a copy, the address returned below would be that
  // of a local that is gone once the function returns.
  for (const Command& command : commandTable()) {
    // Whole words are compared, so "score" does not find "scores" and "Stats" does not find
    // "stats".
    if (command.word == word) return &command;
  }
  // An empty word also ends here, since no row has an empty `word`.
  return nullptr;
}

// Built from `operands`, not from `listedAs`, so it can say more than the usage text does: for
// "markets" it gives "usage: drovi-cli markets [refresh]", where the usage text shows just
// "markets".
std::string usageLine(const Command& command) {
  // The view is turned into a std::string first because appending with + is not generally defined
  // between a string and a string_view.
  std::string line = "usage: drovi-cli " + std::string(command.word);
  // The blank belongs to the operands, so a command without any, such as "stats", gets "usage:
  // drovi-cli stats" with no blank at the end.
  if (!command.operands.empty()) line += " " + std::string(command.operands);
  return line;
}

// Reads the operands text once, character by character, collecting a word until a blank or bracket
// ends it and then deciding whether it counts. "KIND TARGET [TEXT] [QUESTION-ID]" gives KIND and
// TARGET; "ID yes|no|void|open" gives ID and "yes|no|void|open"; "[N]" gives nothing. For a row
// with `freeWords` the last needed word is dropped again, so "TEXT" of "neighbours" gives an empty
// list, while "TEXT" of "ask", which lacks the flag, stays needed.
std::vector<std::string> neededOperands(const Command& command) {
  // What follows an operand that may repeat in a usage line.
  constexpr std::string_view kRepeats = "...";
  // Filled from left to right, so the words keep the order in which the operands are typed. The
  // step for free words relies on this when it removes the last one.
  std::vector<std::string> needed;
  // How many brackets are open at the current character. It is a counter and not a flag because
  // brackets nest: in "[--brief [PATH]]" the first closing bracket only goes from 2 to 1, and what
  // follows is still optional.
  int depth = 0;
  // An alternative ("|B" of "A|B", or a word after a lone "|") is no operand of its own.
  bool alternative = false;
  std::string word;
  // Judges the collected word and makes room for the next. It captures by reference because it
  // reads the current `depth` and changes `needed`, `alternative` and `word` for the loop below.
  const auto endWord = [&] {
    // Separators often stand side by side, as in "] [", and then there is no word to judge.
    // Returning here keeps front() and back() from being called on an empty string, which is
    // undefined, and leaves `alternative` as the last real word set it.
    if (word.empty()) return;
    // A word counts when it is outside all brackets, is not the second half of an alternative and
    // does not end in the repeat mark. The mark is refused both as a word by itself and when
    // attached to a name.
    if (depth == 0 && !alternative && word.front() != '|' && !word.ends_with(kRepeats)) needed.push_back(word);
    // Set only after the test above, which needs the value left by the previous word. With "A |
    // B", A is kept, the lone bar is refused but sets this to true, and B is then skipped and sets
    // it back to false.
    alternative = word.back() == '|';
    word.clear();
  };
  for (const char c : command.operands) {
    // The bar is not a separator, so "ID|all" stays together and is returned as one operand.
    if (c == ' ' || c == '[' || c == ']') {
      // The word must be judged before the depth changes. In "THEME [N]", N ends at the closing
      // bracket while the depth is still 1 and is left out; lowering the depth first would make it
      // look like a needed operand.
      endWord();
      if (c == '[') ++depth;
      // The brackets in a row must balance. A surplus closing bracket would take the depth to -1,
      // and later words outside brackets would no longer count, since the test asks for exactly 0.
      if (c == ']') --depth;
    } else {
      word += c;
    }
  }
  // The last word has no separator after it when the text ends outside brackets. Without this call
  // "ID" would give no needed operand at all, and "MODEL|apple" would be lost in the same way.
  endWord();
  // Free words may be none: the last operand is then not needed.
  if (command.freeWords && !needed.empty()) needed.pop_back();
  return needed;
}

}  // namespace drovi::cli

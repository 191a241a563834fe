#include <string>
#include <vector>

#include "commands.h"

namespace drovi::cli {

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
       .options = {"--apply", "--exchange", "--brief"}},
      {.word = "rest",
       .operands = "[PROVIDER WHEN|off]",
       .handler = commandRest,
       .summary = "which providers are out of usage, or set one's reset by hand",
       .freeWords = true},
      {.word = "ingest",
       .operands = "",
       .handler = commandIngest,
       .summary = "fetch feeds, GDELT queries and market prices (crowd mood and triage ask the cheap model)"},
      {.word = "markets",
       .operands = "[refresh]",
       .handler = commandMarkets,
       .summary = "show the market tape",
       .listedAs = "markets"},
      {.word = "extract",
       .operands = "[N]",
       .handler = commandExtract,
       .summary = "read up to N new signals into the graph (default 24)"},
      {.word = "geocode",
       .operands = "[N]",
       .handler = commandGeocode,
       .summary = "locate up to N place names the module does not know, with the local model"},
      {.word = "scan",
       .operands = "[FOCUS | SPHERE]",
       .handler = commandScan,
       .summary = "live scan: a sphere id (conflict, markets\u2026) scans it as the rotation does",
       .freeWords = true},
      {.word = "sentrel",
       .operands = "",
       .handler = commandSentrel,
       .summary = "the link to Sentrel: requests answered, how fast, which Grok model"},
      {.word = "canon-check",
       .operands = "[MODULE ...]",
       .handler = commandCanonCheck,
       .summary = "ask Sentrel to check the canon sources of each module (every canon module without MODULE)",
       .unlisted = true},
      {.word = "relay",
       .operands = "ID",
       .handler = commandRelay,
       .summary = "ask Sentrel alone for a late forecast of one question (ID or qID)",
       .unlisted = true,
       .needs = relayNeeds},
      {.word = "metaculus",
       .operands = "[TOURNAMENT ...]",
       .handler = commandMetaculus,
       .summary = "forecast new questions in the Metaculus tournaments entered (needs METACULUS_TOKEN or the keychain)",
       .listedAs = "metaculus [TOURNAMENT\u2026]"},
      {.word = "cases",
       .operands = "[QUESTION-ID]",
       .handler = commandCases,
       .summary = "fetch resolved market questions for the reference class; show a question's reference class"},
      {.word = "grow",
       .operands = "THEME [N]",
       .handler = commandGrow,
       .summary = "add N historical cases on a theme (default 12)",
       .needs = [] { return std::string("grow needs a theme"); }},
      {.word = "import-markets",
       .operands = "",
       .handler = commandImportMarkets,
       .summary = "import open questions from prediction markets"},
      {.word = "propose",
       .operands = "[N]",
       .handler = commandPropose,
       .summary = "have a model write N questions from current events"},
      {.word = "ask",
       .operands = "TEXT [YYYY-MM-DD]",
       .handler = commandAsk,
       .summary = "add a question",
       .needs = [] { return std::string("ask needs the question text"); }},
      {.word = "questions", .operands = "", .handler = commandQuestions, .summary = "list questions and probabilities"},
      {.word = "dossier",
       .operands = "ID",
       .handler = commandDossier,
       .summary = "print the dossier the panel would see",
       .needs = [] { return std::string("dossier needs a question id"); }},
      {.word = "forecast",
       .operands = "ID|all [N]",
       .handler = commandForecast,
       .summary = "run the panel on one question, or on N unforecast ones",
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
       .needs = [] { return std::string("check needs a question id"); }},
      {.word = "serve",
       .operands = "[PORT]",
       .handler = commandServe,
       .summary = "run the webhook interface to all connected models (default 8787)"},
      {.word = "targets",
       .operands = "",
       .handler = commandTargets,
       .summary = "where actions can be sent: Sentrel and every ready model"},
      {.word = "act",
       .operands = "KIND TARGET [TEXT] [QUESTION-ID]",
       .handler = commandAct,
       .summary = "commission harvest, research, deep_dive, verify, status or note",
       .listedAs = "act KIND TARGET [TEXT]",
       .needs = actNeeds},
      {.word = "actions",
       .operands = "",
       .handler = commandActions,
       .summary = "list commissioned work and collect Sentrel's answers"},
      {.word = "modules",
       .operands = "[all]",
       .handler = commandModules,
       .summary = "the expert modules: rule counts and current readings"},
      {.word = "distil",
       .operands = "MODULE [TOPIC] [TARGET ...]",
       .handler = commandDistil,
       .summary = "distil practitioners' rules on a topic from the models",
       .listedAs = "distil MODULE [TOPIC] [TARGET\u2026]",
       .needs = distilNeeds},
      {.word = "rules", .operands = "[MODULE]", .handler = commandRules, .summary = "list the rule base"},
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
       .summary = "merge rules in the rule base that say the same thing"},
      {.word = "yahoo",
       .operands = "[refresh|qID]",
       .handler = commandYahoo,
       .summary = "Yahoo Finance options, earnings, analysts and movers; or what options imply for a question"},
      {.word = "starter-questions",
       .operands = "",
       .handler = commandStarterQuestions,
       .summary = "add the starter questions on uncertainties spheres share"},
      {.word = "claude",
       .operands = "[plan]",
       .handler = commandClaude,
       .summary = "Drovi's use of each Claude allowance, and which model each kind of job gets now"},
      {.word = "mood",
       .operands = "[refresh [qID]|qID]",
       .handler = commandMood,
       .summary = "Crowd mood from public posts on open questions; with qID, the posts behind it"},
      {.word = "add-provider",
       .operands = "[ID]",
       .handler = commandAddProvider,
       .summary = "add an open-model server or host (no ID lists them); remove-provider ID removes one"},
      {.word = "remove-provider",
       .operands = "ID",
       .handler = commandRemoveProvider,
       .summary = "remove a provider you added with add-provider",
       .unlisted = true,
       .needs = removeProviderNeeds},
      {.word = "mix",
       .operands = "[SPHERE|qID]",
       .handler = commandMix,
       .summary = "mix of outlets (official, mainstream, alternative, community) overall, per sphere, or per question"},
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
       .needs = resolveNeeds},
      {.word = "scores", .operands = "", .handler = commandScores, .summary = "Brier scores per source"},
      {.word = "neighbours",
       .operands = "TEXT",
       .handler = commandNeighbours,
       .summary = "nearest graph nodes to a piece of text",
       .freeWords = true},
      {.word = "selftest", .operands = "", .handler = commandSelftest, .summary = "time the local compute paths"},
      {.word = "use-local",
       .operands = "MODEL",
       .handler = commandUseLocal,
       .summary = "set the local Ollama model, e.g. gemma4:12b",
       .needs = [] { return std::string("use-local needs a model name, e.g. gemma4:12b"); }},
      {.word = "use-embedding",
       .operands = "MODEL|apple",
       .handler = commandUseEmbedding,
       .summary = "set the embedding model and rebuild the vectors",
       .needs = [] { return std::string("use-embedding needs a model name, or 'apple'"); }},
  };
  return table;
}

const Command* findCommand(std::string_view word) {
  for (const Command& command : commandTable()) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

std::string usageLine(const Command& command) {
  std::string line = "usage: drovi-cli " + std::string(command.word);
  if (!command.operands.empty()) line += " " + std::string(command.operands);
  return line;
}

std::vector<std::string> neededOperands(const Command& command) {
  std::vector<std::string> needed;
  int depth = 0;
  // An alternative ("|B" of "A|B", or a word after a lone "|") is no operand of its own.
  bool alternative = false;
  std::string word;
  const auto endWord = [&] {
    if (word.empty()) return;
    if (depth == 0 && !alternative && word.front() != '|' && !word.ends_with("...")) needed.push_back(word);
    alternative = word.back() == '|';
    word.clear();
  };
  for (const char c : command.operands) {
    if (c == ' ' || c == '[' || c == ']') {
      endWord();
      if (c == '[') ++depth;
      if (c == ']') --depth;
    } else {
      word += c;
    }
  }
  endWord();
  // Free words may be none: the last operand is then not needed.
  if (command.freeWords && !needed.empty()) needed.pop_back();
  return needed;
}

}  // namespace drovi::cli

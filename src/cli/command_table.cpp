#include <string>

#include "commands.h"

namespace drovi::cli {

const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"stats", "", commandStats},
      {"providers", "", commandProviders},
      {"add-provider", "[ID]", commandAddProvider},
      {"remove-provider", "ID", commandRemoveProvider},
      {"yahoo", "[refresh|qID]", commandYahoo},
      {"starter-questions", "", commandStarterQuestions},
      {"claude", "[plan]", commandClaude},
      {"setup", "[--apply] [--exchange] [--brief [PATH]]", commandSetup, {"--apply", "--exchange", "--brief"}},
      {"canon-check", "[MODULE ...]", commandCanonCheck},
      {"relay", "ID", commandRelay},
      {"rest", "[PROVIDER WHEN|PROVIDER off]", commandRest},
      {"mood", "[refresh [qID]|qID]", commandMood},
      {"use-local", "MODEL", commandUseLocal},
      {"use-embedding", "MODEL|apple", commandUseEmbedding},
      {"ingest", "", commandIngest},
      {"markets", "[refresh]", commandMarkets},
      {"extract", "[N]", commandExtract},
      {"geocode", "[N]", commandGeocode},
      {"cases", "[QUESTION-ID]", commandCases},
      {"sentrel", "", commandSentrel},
      {"metaculus", "[TOURNAMENT ...]", commandMetaculus},
      {"scan", "[FOCUS|SPHERE]", commandScan},
      {"grow", "THEME [N]", commandGrow},
      {"import-markets", "", commandImportMarkets},
      {"propose", "[N]", commandPropose},
      {"ask", "TEXT [YYYY-MM-DD]", commandAsk},
      {"questions", "", commandQuestions},
      {"dossier", "ID", commandDossier},
      {"forecast", "ID|all [N]", commandForecast},
      {"impacts", "", commandImpacts},
      {"simulate", "", commandSimulate},
      {"resolve", "ID yes|no|void|open", commandResolve},
      {"check", "ID", commandCheck},
      {"serve", "[PORT]", commandServe},
      {"targets", "", commandTargets},
      {"act", "KIND TARGET [TEXT]", commandAct},
      {"actions", "", commandActions},
      {"modules", "[all]", commandModules},
      {"distil", "MODULE [TOPIC] [TARGET ...]", commandDistil},
      {"rules", "[MODULE]", commandRules},
      {"positioning", "", commandPositioning},
      {"volume", "", commandVolume},
      {"consolidate", "[MODULE]", commandConsolidate},
      {"credits", "", commandCredits},
      {"mix", "[SPHERE|qID]", commandMix},
      {"classify", "", commandClassify},
      {"fast", "", commandFast},
      {"celvar", "", commandFast},
      {"weights", "", commandWeights},
      {"scores", "", commandScores},
      {"neighbours", "[TEXT]", commandNeighbours},
      {"selftest", "", commandSelftest},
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

std::vector<std::string> requiredOperands(const Command& command) {
  std::vector<std::string> words;
  int depth = 0;
  std::string word;
  for (const char c : std::string(command.operands) + " ") {
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (c != ' ' && c != '[' && c != ']' && depth == 0) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

}  // namespace drovi::cli

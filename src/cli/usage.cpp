#include "usage.h"

#include <utility>
#include <vector>

namespace drovi::cli {

namespace {

// Synopsis and description of each entry, in the order they are listed.
const std::vector<std::pair<std::string, std::string>>& usageEntries() {
  static const std::vector<std::pair<std::string, std::string>> entries = {
      {"stats", "counts of everything in the database"},
      {"providers", "which model providers are ready"},
      {"setup [--apply] [--exchange] [--brief [PATH]]",
       "what this machine has, who does each job, and how to fill the gaps"},
      {"rest [PROVIDER WHEN|off]", "which providers are out of usage, or set one's reset by hand"},
      {"ingest", "fetch feeds, GDELT queries and market prices (crowd mood and triage ask the cheap model)"},
      {"markets", "show the market tape"},
      {"extract [N]", "read up to N new signals into the graph (default 24)"},
      {"geocode [N]", "locate up to N place names the module does not know, with the local model"},
      {"scan [FOCUS | SPHERE]", "live scan: a sphere id (conflict, markets\u2026) scans it as the rotation does"},
      {"sentrel", "the link to Sentrel: requests answered, how fast, which Grok model"},
      {"metaculus [TOURNAMENT\u2026]",
       "forecast new questions in the Metaculus tournaments entered (needs METACULUS_TOKEN or the keychain)"},
      {"cases [QUESTION-ID]", "fetch resolved market questions for the reference class; show a question's"},
      {"grow THEME [N]", "add N historical cases on a theme (default 12)"},
      {"import-markets", "import open questions from prediction markets"},
      {"propose [N]", "have a model write N questions from current events"},
      {"ask TEXT [YYYY-MM-DD]", "add a question"},
      {"questions", "list questions and probabilities"},
      {"dossier ID", "print the dossier the panel would see"},
      {"forecast ID|all [N]", "run the panel on one question, or on N unforecast ones"},
      {"impacts", "estimate the cross-impact matrix"},
      {"simulate", "Monte Carlo over the cross-impact matrix"},
      {"check ID", "search the web for whether a question has been settled (suggests only)"},
      {"serve [PORT]", "run the webhook interface to all connected models (default 8787)"},
      {"targets", "where actions can be sent: Sentrel and every ready model"},
      {"act KIND TARGET [TEXT]", "commission harvest, research, deep_dive, verify, status or note"},
      {"actions", "list commissioned work and collect Sentrel's answers"},
      {"modules [all]", "the expert modules: rule counts and current readings"},
      {"distil MODULE [TOPIC] [TARGET\u2026]", "distil practitioners' rules on a topic from the models"},
      {"rules [MODULE]", "list the rule base"},
      {"positioning", "fetch and show futures positioning and fund filings"},
      {"volume", "show what volume says about recent moves"},
      {"consolidate [MODULE]", "merge rules in the rule base that say the same thing"},
      {"yahoo [refresh|qID]",
       "Yahoo Finance options, earnings, analysts and movers; or what options imply for a question"},
      {"starter-questions", "add the starter questions on uncertainties spheres share"},
      {"claude [plan]", "Drovi's use of each Claude allowance, and which model each kind of job gets now"},
      {"mood [refresh [qID]|qID]", "Crowd mood from public posts on open questions; with qID, the posts behind it"},
      {"add-provider [ID]", "add an open-model server or host (no ID lists them); remove-provider ID removes one"},
      {"mix [SPHERE|qID]",
       "mix of outlets (official, mainstream, alternative, community) overall, per sphere, or per question"},
      {"credits", "which rules, patterns and cases have gone with better forecasts"},
      {"celvar (or fast)", "Celvar: update every question's estimate and show which need the panel"},
      {"classify", "have a model say what kind of evidence each unclassified event is"},
      {"weights", "work out every event's weight and show the factors behind it"},
      {"resolve ID yes|no|void", "record an outcome"},
      {"scores", "Brier scores per source"},
      {"neighbours TEXT", "nearest graph nodes to a piece of text"},
      {"selftest", "time the local compute paths"},
      {"use-local MODEL", "set the local Ollama model, e.g. gemma4:12b"},
      {"use-embedding MODEL|apple", "set the embedding model and rebuild the vectors"},
  };
  return entries;
}

// Width of a synopsis in characters; every synopsis is ASCII but for the ellipsis (3 bytes, 1 character).
size_t displayWidth(const std::string& text) {
  size_t width = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::string buildUsage() {
  constexpr size_t synopsisWidth = 27;
  std::string text = "drovi-cli [--db PATH] COMMAND\n\n";
  for (const auto& [synopsis, description] : usageEntries()) {
    const size_t width = displayWidth(synopsis);
    text += "  " + synopsis;
    text += width >= synopsisWidth - 1 ? std::string(2, ' ') : std::string(synopsisWidth - width, ' ');
    text += description + "\n";
  }
  text += "\nKeys are read from XAI_API_KEY, ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY,\n";
  text += "then from the keychain entries the app saves.";
  return text;
}

}  // namespace

const std::string& usageText() {
  static const std::string text = buildUsage();
  return text;
}

}  // namespace drovi::cli

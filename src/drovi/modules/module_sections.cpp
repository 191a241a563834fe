// The module and canon sections of the dossier.
#include "drovi/modules/module_sections.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "drovi/database/position_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/markets/futures_positioning.h"
#include "drovi/markets/market_data.h"
#include "drovi/markets/market_tape.h"
#include "drovi/markets/positioning_readings.h"
#include "drovi/modules/rule_base.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/expert_modules.h"

namespace drovi {

namespace {

// Builds two text sections of the dossier for one question. moduleSection first works out which
// instruments the question names and whether it is about finance, and those two results steer
// which readings and rules follow; keyword matches then add the field modules, and cross-cutting
// modules that did not match go under the lens. canonSection takes rules from the canon modules
// whatever the question's words. Both rank rules through nearestRules with the lift earned in the
// question's sphere, and append the id of each rule they print to the caller's `used`.
constexpr std::string_view kReadingsHeading = "\nEXPERT MODULE READINGS (computed from data on file)\n";
// The heading tells the reader to expect an evidence grade, which ruleLine puts in each line's
// brackets.
constexpr std::string_view kRulesHeading =
    "\nEXPERT RULES THAT MAY APPLY (practitioners' heuristics with their evidence grade; weigh, do not obey)\n";
// The headings start and end with a line break, so a block stands apart from the one before it and
// its first line starts on a new line.
constexpr std::string_view kLensHeading =
    "\nAI DEVELOPMENTS LENS (advances in AI bear on most forecasts; say in one line whether either of these changes "
    "yours within the horizon, and leave them aside if not)\n";
constexpr std::string_view kCanonHeading =
    "\nPRINCIPLES FROM THE CANON (strategy, human psychology and reasoning; apply one only where its condition is met "
    "here and its failure condition is not, and name it in your judgement if it moves your number)\n";

// Words whose presence puts a question in a finance context (substring search).
constexpr std::string_view kFinanceWords[] = {"rate",    "inflation", "recession", "yield", "bank",
                                              "default", "currency",  "market",    "price"};

// The earned weights of the rules: their lift in the question's sphere, prior 5.
constexpr double kLiftPrior = 5;

// A rule clause: one trailing full stop dropped, the first character lower-cased.
std::string lowercasedFirst(std::string_view s) {
  if (s.empty()) return {};
  // Dropped because clauses adds its own punctuation after each part; keeping it would give ".:"
  // or "..".
  if (s.back() == '.') s.remove_suffix(1);
  // The prefix is one character, possibly several bytes long; its size() then tells where the
  // untouched rest begins.
  const std::string first = text::prefixCharacters(s, 1);
  return text::lowercased(first) + std::string(s.substr(first.size()));
}

// The parts "Volume dries up.", "Expect a pause." and "News breaks." become "volume dries up:
// expect a pause. Fails when news breaks." The leading "When" is left to the callers.
std::string clauses(const ExpertRule& rule) {
  return lowercasedFirst(rule.when) + ": " + lowercasedFirst(rule.then) + ". Fails when " +
         lowercasedFirst(rule.failsWhen) + ".";
}

// An empty needle is found in every text, so an empty term or keyword would match every question.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Expects text that is already lowercased and keywords in lower case. A module without keywords
// never matches.
bool anyKeyword(const ExpertModule& module, std::string_view lowered) {
  return std::ranges::any_of(module.keywords, [&](const std::string& k) { return contains(lowered, k); });
}

// The pieces of `text` between characters that are neither letters, numbers, marks nor "-".
std::set<std::string> wordsOf(std::string_view text) {
  // Case is kept, because the words are compared with ticker symbols. "BTC-USD" stays one word
  // thanks to the hyphen, while "GC=F" falls apart into "GC" and "F", so such a symbol is found
  // only by a term or a name.
  std::set<std::string> words;
  std::string current;
  for (char32_t c : text::toUTF32(text)) {
    if (text::isLetter(c) || text::isNumber(c) || text::isMark(c) || c == U'-') {
      text::appendUTF8(current, c);
    } else if (!current.empty()) {
      words.insert(std::move(current));
      // Needed after the move, which leaves the string valid but with unspecified content.
      current.clear();
    }
  }
  if (!current.empty()) words.insert(std::move(current));
  return words;
}

// Gives the whole number without a sign, 0.62 as "62"; the caller adds the "%".
std::string percent(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.0f", value * 100);
  return buffer;
}

void appendBlock(std::string& out, std::string_view heading, const std::vector<std::string>& lines) {
  // Without lines the heading is left out too, so a section with nothing to say stays an empty
  // string.
  if (lines.empty()) return;
  out += heading;
  out += text::joined(lines, "\n");
  out += "\n";
}

}  // namespace

std::string ruleLine(const ExpertModule& module, const ExpertRule& rule) {
  return "- [" + module.title + "; " + rule.evidence + "; " + std::to_string(rule.votes) +
         (rule.votes == 1 ? " source" : " sources") + "] When " + clauses(rule);
}

// `used` is only appended to, never cleared, in the order in which the rules are printed.
std::string moduleSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                          std::vector<std::int64_t>& used, const ModuleReadings& readings) {
  Store& store = engine.store();
  // The criteria count as well, so an instrument or keyword named only there still matches.
  const std::string full = question.text + " " + question.criteria;
  const std::string lowered = text::lowercased(full);
  const std::set<std::string> words = wordsOf(full);
  const std::unordered_map<std::int64_t, double> earned = engine.storeCache().ruleLift(question.sphere(), kLiftPrior);

  // The instruments the question names: by their terms, then by the watch list.
  std::set<std::string> matched;
  for (const auto& [symbol, terms] : readings.instrumentTerms()) {
    if (std::ranges::any_of(terms, [&](const std::string& term) { return contains(lowered, term); })) {
      matched.insert(symbol);
    }
  }
  for (const WatchItem& item : engine.registry().settings().watchlist) {
    if (matched.contains(item.symbol)) continue;
    // A name is searched for inside the text, so names under four characters are not tried; they
    // would turn up by chance within other words.
    const bool byName = text::characterCount(item.name) >= 4 && contains(lowered, text::lowercased(item.name));
    // A symbol must stand as a whole word in its own case, which is why two characters are enough
    // here.
    const bool bySymbol = text::characterCount(item.symbol) >= 2 && words.contains(item.symbol);
    if (byName || bySymbol) matched.insert(item.symbol);
  }

  std::map<std::string, std::string> names;
  if (!matched.empty()) {
    // The first name listed for a symbol is kept if it occurs twice.
    for (const WatchItem& item : tracked(engine)) names.try_emplace(item.symbol, item.name);
  }

  std::vector<std::string> readingLines;
  // The set is sorted by symbol, so the same matches give their lines in the same order on every
  // call.
  for (const std::string& symbol : matched) {
    const auto name = names.find(symbol);
    std::vector<double> closes;
    for (const SeriesPoint& point : SeriesStore(store.db()).seriesPoints(symbol, 260)) closes.push_back(point.value);
    // A symbol matched by its terms may not be tracked. It then has no display name and gets no
    // technical or volume line, but its futures positioning is still looked up below.
    if (name != names.end()) {
      if (auto line = readings.technicals(name->second, closes)) readingLines.push_back("- Technical: " + *line);
      const SeriesWithVolume series = SeriesStore(store.db()).seriesWithVolume(symbol, 130);
      if (auto summary = VolumeAnalysis::summarise(series.prices, series.volumes)) {
        readingLines.push_back("- Volume: " + VolumeAnalysis::describe(name->second, *summary));
      }
    }
    for (const FuturesMarket& market : FuturesPositioning::markets()) {
      // The loop goes on after a match, so several futures markets sharing one symbol each get a
      // line.
      if (market.symbol != symbol) continue;
      const auto rows = PositionStore(store.db()).positions("cot", market.name, std::nullopt);
      if (auto summary = FuturesPositioning::summarise(market.name, rows)) {
        readingLines.push_back("- Positioning: " + FuturesPositioning::describe(*summary));
      }
    }
  }

  // One named instrument or one finance word is enough. The result opens the smart-money lines
  // here and the rules of the modules without keywords further down.
  const bool finance = !matched.empty() || std::ranges::any_of(kFinanceWords, [&](std::string_view word) {
    return contains(lowered, word);
  });
  if (finance) {
    for (const ModuleReading& reading : readings.smartMoneyReadings(engine)) {
      // Only the gauges pass. Positioning is shown per matched symbol above and for the most
      // crowded markets below, so taking it here as well would repeat it.
      if (reading.subject.ends_with("positioning") || reading.subject.ends_with("filing")) continue;
      readingLines.push_back("- Smart money: " + reading.text);
    }
    for (const ModuleReading& reading : positioningReadings(engine.store(), 3)) {
      // A crowded market may already have its line from a matched symbol. The search looks inside
      // each line because the prefixes differ.
      const bool shown =
          std::ranges::any_of(readingLines, [&](const std::string& line) { return contains(line, reading.text); });
      if (!shown) readingLines.push_back("- Most crowded futures positioning: " + reading.text);
    }
  }
  // Both numbers are needed: a price of 0.40 and an own 0.55 read "prices this at 40%" and "last
  // ensemble was 55%".
  if (question.marketProb && question.prob) {
    readingLines.push_back("- Prediction market: " + question.origin + " prices this at " +
                           percent(*question.marketProb) + "%; Drovi's last ensemble was " + percent(*question.prob) +
                           "%");
  }

  std::vector<std::string> ruleLines;
  // The lens form leaves out the number of sources that ruleLine prints. Recording the id beside
  // the line keeps `used` equal to what the reader sees.
  const auto takeRules = [&](const ExpertModule& module, std::size_t limit, std::vector<std::string>& into, bool lens) {
    for (const RuleMatch& match : nearestRules(engine, queryVector, module.id, limit, earned)) {
      into.push_back(lens ? "- [" + module.title + "; " + match.rule.evidence + "] When " + clauses(match.rule)
                          : ruleLine(module, match.rule));
      used.push_back(match.rule.id);
    }
  };
  for (const ExpertModule& module : Modules::all()) {
    if (module.canon || !module.keywords.empty()) continue;
    // The prediction-markets rules also apply outside finance once the question carries a market
    // price.
    const bool take = finance || (module.id == "prediction-markets" && question.marketProb.has_value());
    if (take) takeRules(module, 3, ruleLines, false);
  }
  for (const ExpertModule& module : Modules::all()) {
    // A field module needs only one of its keywords in the question; the finance test plays no
    // part.
    if (module.keywords.empty() || !anyKeyword(module, lowered)) continue;
    const std::vector<ModuleReading> field = readings.fieldReadings(engine, module.id);
    // At most six readings, the first in the order given, so one module cannot crowd out the rest.
    for (std::size_t i = 0; i < std::min<std::size_t>(6, field.size()); ++i) {
      readingLines.push_back("- " + module.title + ": " + field[i].text);
    }
    takeRules(module, 4, ruleLines, false);
  }
  std::vector<std::string> lensLines;
  for (const ExpertModule& module : Modules::all()) {
    // A cross-cutting module whose keywords match has already given its rules in the loop above;
    // skipping it here keeps them from appearing twice.
    if (module.canon || !module.crossCutting || anyKeyword(module, lowered)) continue;
    takeRules(module, 2, lensLines, true);
  }

  std::string out;
  appendBlock(out, kReadingsHeading, readingLines);
  appendBlock(out, kRulesHeading, ruleLines);
  appendBlock(out, kLensHeading, lensLines);
  return out;
}

std::string canonSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                         std::vector<std::int64_t>& used) {
  const std::unordered_map<std::int64_t, double> earned = engine.storeCache().ruleLift(question.sphere(), kLiftPrior);
  std::vector<std::string> lines;
  for (const ExpertModule& module : Modules::all()) {
    if (!module.canon) continue;
    // The reasoning module may give three rules, every other canon module two.
    const std::size_t limit = module.id == "reasoning" ? 3 : 2;
    for (const RuleMatch& match : nearestRules(engine, queryVector, module.id, limit, earned)) {
      used.push_back(match.rule.id);
      // The source is added only when there is one, so the label never ends in an empty "; ".
      const std::string label = match.rule.source.empty() ? module.title : module.title + "; " + match.rule.source;
      lines.push_back("- [" + label + "] " + match.rule.title + ". When " + clauses(match.rule));
    }
  }
  std::string out;
  appendBlock(out, kCanonHeading, lines);
  return out;
}

}  // namespace drovi

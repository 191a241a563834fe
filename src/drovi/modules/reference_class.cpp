/*
 * Builds the dossier block that sets a question beside resolved ones like it. The stored cases are
 * scored against the query vector, filtered, sorted and thinned per group; the survivors feed a
 * plain and a weighted YES rate, a summary of how the crowd's midway prices fared, and one line
 * per case. A calibration line for the question's own market price joins them when the settings
 * allow it. No state is kept between calls: what was shown is reported by appending to the
 * caller's trace list.
 */
#include "drovi/modules/reference_class.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "drovi/database/reference_case_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

constexpr std::int64_t kCalibrationMinimumCases = 20;
constexpr std::size_t kMostPerGroup = 2;
// Measured as distance from 0.5 and compared strictly, so a midway price counts as clearly wrong
// above 0.65 when the outcome was NO, or below 0.35 when it was YES.
constexpr double kClearlyWrong = 0.15;

// Each blank-separated word with its first letter in capitals and the rest in small letters
// ("manifold" reads "Manifold").
std::string capitalizedWords(std::string_view words) {
  std::string result;
  std::size_t start = 0;
  // Runs of blanks survive: an empty word adds nothing itself, but the blank after it is still
  // copied. Since start moves one past the end found, the loop also stops after the last word.
  while (start <= words.size()) {
    std::size_t end = words.find(' ', start);
    if (end == std::string_view::npos) end = words.size();
    const std::string_view word = words.substr(start, end - start);
    if (!word.empty()) {
      // The first code point: its lead byte gives its length.
      const unsigned char lead = static_cast<unsigned char>(word[0]);
      const std::size_t first = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      // Keeps the cut inside the word when its bytes end before the length the lead byte promises.
      const std::size_t cut = std::min(first, word.size());
      result += text::uppercased(word.substr(0, cut)) + text::lowercased(word.substr(cut));
    }
    if (end < words.size()) result += ' ';
    start = end + 1;
  }
  return result;
}

}  // namespace

std::vector<CaseMatch> nearestCases(Store& store, std::span<const float> query, const Question& excluding,
                                    std::size_t limit, double floor) {
  std::vector<CaseMatch> matches;
  ReferenceCaseStore(store.db())
      .scanReferenceCases(
          [&](std::span<const float> vector) -> std::optional<double> {
            // A dot product needs equal lengths, so a vector of another length gets no score.
            if (vector.size() != query.size()) return std::nullopt;
            const double similarity = query.empty() ? 0.0 : static_cast<double>(Vector::dot(query, vector));
            // Written as a negated comparison so that a NaN similarity is dropped too; a NaN let
            // through would break the ordering the sort below relies on.
            if (!(similarity >= floor)) return std::nullopt;
            return similarity;
          },
          [&](ReferenceCase&& item, double similarity) {
            // Without these two checks a question already resolved could find itself as its own
            // closest precedent and give its answer away.
            if (item.source == excluding.origin && item.externalID == excluding.externalID) return;
            if (item.source == "drovi" && item.id == excluding.id) return;
            matches.push_back({std::move(item), similarity});
          });
  std::stable_sort(matches.begin(), matches.end(),
                   [](const CaseMatch& a, const CaseMatch& b) { return a.similarity > b.similarity; });
  std::vector<CaseMatch> result;
  std::map<std::string, std::size_t> perGroup;
  for (CaseMatch& match : matches) {
    if (result.size() >= limit) break;
    // Because the matches are already sorted, the two kept from a group are its closest. Skipped
    // ones don't use up the limit: with a limit of 3 and groups A, A, A, B, the result is A, A, B.
    if (++perGroup[match.item.group] > kMostPerGroup) continue;
    result.push_back(std::move(match));
  }
  return result;
}

std::string crowdRecord(std::span<const ReferenceCase> cases) {
  int n = 0;
  int wrong = 0;
  double sum = 0;
  double brier = 0;
  for (const ReferenceCase& c : cases) {
    if (!c.crowd) continue;
    const double m = c.crowd->mid;
    const double y = c.outcome ? 1 : 0;
    ++n;
    sum += m;
    brier += (m - y) * (m - y);
    // A price of exactly 0.5 falls on the NO side here, but its distance of 0 keeps it from being
    // counted as wrong. A price of 0.7 on a case that resolved NO adds 0.49 to the Brier sum and
    // counts as wrong.
    const bool leanedOtherWay = (m > 0.5 && !c.outcome) || (!(m > 0.5) && c.outcome);
    if (leanedOtherWay && std::abs(m - 0.5) > kClearlyWrong) ++wrong;
  }
  // Also keeps the divisions by n below from meeting zero.
  if (n < 3) return {};
  return fmt::sprintf(
      "Midway, the crowd priced these at %.0f%% on average; its Brier score on them was %.2f (0.25 is always "
      "saying 50%%), and it had %d of %d clearly the wrong way round.\n",
      sum / n * 100, brier / n, wrong, n);
}

std::string crowdCalibrationLine(Store& store, double price) {
  // Must come before the cast to int, which is undefined for NaN or infinity.
  if (!std::isfinite(price) || price < 0) return {};
  // A price of 0.37 gives bucket 3, shown as 30–40%. A price of 1 would give 10, so the cap puts
  // it in the top tenth, 90–100%.
  const int bucket = static_cast<int>(std::min(std::trunc(price * 10), 9.0));
  for (const CalibrationBucket& row : ReferenceCaseStore(store.db()).crowdCalibration()) {
    if (row.bucket != bucket) continue;
    if (row.cases < kCalibrationMinimumCases) return {};
    return fmt::sprintf("Across %d resolved questions the crowd priced at %d\u2013%d%% midway, %.0f%% resolved YES.\n",
                        row.cases, bucket * 10, bucket * 10 + 10,
                        static_cast<double>(row.yes) / static_cast<double>(row.cases) * 100);
  }
  return {};
}

std::string referenceSection(Engine& engine, const Question& question, std::span<const float> queryVector,
                             std::vector<TraceItem>& used) {
  const std::vector<CaseMatch> matches =
      nearestCases(engine.store(), queryVector, question, kReferenceCaseLimit, kReferenceCaseFloor);
  if (matches.empty()) return {};

  int yes = 0;
  double total = 0;
  double yesWeight = 0;
  std::vector<ReferenceCase> cases;
  cases.reserve(matches.size());
  for (const CaseMatch& match : matches) {
    total += match.similarity;
    if (match.item.outcome) {
      ++yes;
      yesWeight += match.similarity;
    }
    cases.push_back(match.item);
  }
  // With a YES at closeness 0.8 and a NO at 0.4, this gives 0.8 / 1.2, or 67%, where the plain
  // count says 1 of 2. The lower bound on the divisor guards against a total of zero.
  const double weighted = yesWeight / std::max(total, 0.0001) * 100;

  std::string text =
      "\nREFERENCE CLASS: SIMILAR QUESTIONS ALREADY RESOLVED (closeness; outcome; when; where asked; the crowd's "
      "price of YES early, midway and late in its life)\n";
  text += fmt::sprintf(
      "%d of %d resolved YES; weighted by closeness, %.0f%%. Questions of the form \"will X happen by a date\" "
      "usually resolve NO: judge how alike these really are before taking this as the base rate.\n",
      yes, static_cast<int>(matches.size()), weighted);
  text += crowdRecord(cases);
  // The calibration line names the tenth that holds the market's price, so it has to obey the same
  // setting that decides whether models see that price.
  if (question.marketProb && engine.registry().settings().showMarketToModels) {
    text += crowdCalibrationLine(engine.store(), *question.marketProb);
  }
  for (const CaseMatch& match : matches) {
    const ReferenceCase& c = match.item;
    const std::string when = c.resolvedAt ? dates::monthYear(*c.resolvedAt) : "date unknown";
    const std::string where = c.source == "drovi" ? "Drovi's own" : capitalizedWords(c.source);
    const std::string crowd = c.crowd ? fmt::sprintf("; crowd %.0f%% \u2192 %.0f%% \u2192 %.0f%%", c.crowd->early * 100,
                                                     c.crowd->mid * 100, c.crowd->late * 100)
                                      : std::string();
    text += fmt::sprintf("- [%.2f] %s; %s; %s%s: %s\n", match.similarity, c.outcome ? "YES" : "NO", when, where, crowd,
                         c.text);
  }
  for (const CaseMatch& match : matches) {
    used.push_back(match.item.source == "drovi" ? TraceItem{"resolved", match.item.id}
                                                : TraceItem{"case", match.item.id});
  }
  return text;
}

}  // namespace drovi

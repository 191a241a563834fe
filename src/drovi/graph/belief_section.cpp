// The belief block of the dossier.

#include "drovi/graph/belief_section.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "drovi/database/signal_store.h"
#include "drovi/graph/finding_tags.h"
#include "drovi/graph/vector_index.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/text.h"
#include "drovi/records/vector.h"

namespace drovi {
namespace {

// Entries must be lower case, as the searched text is, and several are stems: "mobilis" matches
// both "mobilise" and "mobilisation". The array size must equal the number of words, because a
// slot left over would be an empty word, which is found in every text and would open the gate to
// every question.
constexpr std::array<std::string_view, 30> kGateWords = {
    "war",     "invade",   "invasion",  "troops",    "army",     "armed forces", "military", "conscript",
    "mobilis", "mobiliz",  "recruit",   "ceasefire", "conflict", "insurg",       "rebel",    "religio",
    "church",  "mosque",   "sectarian", "blasphemy", "faith",    "protest",      "coup",     "unrest",
    "terror",  "extremis", "radicalis", "radicaliz", "jihad",    "militant"};

constexpr double kWindowSeconds = 45 * kSecondsPerDay;
constexpr std::int64_t kPerTheme = 60;
constexpr std::size_t kLines = 6;
constexpr std::size_t kBodyCharacters = 220;

struct Candidate {
  float score;
  FindingTag theme;
  Signal signal;
};

}  // namespace

bool touchesBelief(const Question& question) {
  // The space between the two parts keeps the end of the text and the start of the criteria from
  // forming a gate word together.
  const std::string q = text::lowercased(question.text + " " + text::prefixCharacters(question.criteria, 400));
  return std::ranges::any_of(kGateWords, [&](std::string_view word) { return q.find(word) != std::string::npos; });
}

std::string beliefSection(SignalStore& signals, const VectorIndex& index, const Question& question,
                          std::span<const float> queryVector, TimePoint now) {
  if (!touchesBelief(question)) return "";
  const TimePoint since = now - kWindowSeconds;
  std::unordered_set<std::int64_t> seen;
  std::vector<Candidate> rows;
  for (FindingTag theme : FindingTags::beliefThemes()) {
    for (Signal& signal : signals.signalsWithTag(FindingTags::rawValue(theme), since, kPerTheme)) {
      // A finding is listed once, under the first of its themes, also when skipped there.
      if (!seen.insert(signal.id).second) continue;
      // Without a node, or below without a vector for it, there is nothing to compare with the
      // question, so the finding is left out.
      if (!signal.nodeID) continue;
      const std::optional<std::vector<float>> vector = index.vector(*signal.nodeID);
      if (!vector) continue;
      const float score = Vector::dot(queryVector, *vector);
      // The signal is moved away here, so its id and node must be read before this line.
      rows.push_back({score, theme, std::move(signal)});
    }
  }
  if (rows.empty()) return "";
  // The stable sort keeps equal scores in the order they were gathered, by theme and then as the
  // store returned them.
  std::ranges::stable_sort(rows, [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  std::string block = "\nBELIEF AND WILL TO FIGHT (recent specialist findings by theme, nearest the question first)\n";
  for (std::size_t i = 0; i < rows.size() && i < kLines; ++i) {
    const Candidate& row = rows[i];
    block += "- [";
    block += FindingTags::title(row.theme);
    block += "] ";
    block += row.signal.title;
    const std::string_view body = row.signal.body;
    // Cuts the source note off the body: "Morale is falling. Source: radio" leaves "Morale is
    // falling.". Without the marker, find gives npos and substr keeps the whole body.
    const std::string_view beforeSource = body.substr(0, body.find(" Source:"));
    // The limit applies after the source note is gone, so the 220 characters are spent on the
    // finding itself. With nothing before the note, the line ends at the title.
    if (!beforeSource.empty()) block += ". " + text::prefixCharacters(beforeSource, kBodyCharacters);
    block += "\n";
  }
  return block;
}

}  // namespace drovi

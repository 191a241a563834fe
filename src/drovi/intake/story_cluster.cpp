/*
 * Groups search hits into stories by shared title words, then scores and ranks the stories. Each
 * title is cut into distinct lower-cased words, which are compared with the word sets of the
 * groups built so far, so the order of the hits affects the grouping. Once all hits are placed,
 * each group yields a score from its hosts, newest date and focus words, and its hits move into
 * the returned cluster.
 */
#include "drovi/intake/story_cluster.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "drovi/platform/text.h"

namespace drovi {

namespace {

constexpr double kFreshWindow = 172'800;  // 48 hours
constexpr double kJoinShare = 0.34;
constexpr std::size_t kJoinWords = 2;
constexpr double kFocusMost = 1.5;
constexpr std::size_t kFocusWords = 6;

bool isStopword(const std::string& word) {
  static const std::unordered_set<std::string> stopwords = {
      "the",   "and",  "for",  "with", "from",  "that", "this", "after", "over", "into", "amid",
      "says",  "said", "will", "have", "has",   "are",  "was",  "were",  "its",  "his",  "her",
      "their", "new",  "more", "than", "about", "what", "when", "how",   "why",  "who"};
  return stopwords.contains(word);
}

// One story while the hits are grouped: its hits and its growing word set (ordered by first
// appearance, with a set beside it for the look-ups).
struct Group {
  std::vector<SearchHit> hits;
  std::vector<std::string> words;
  std::unordered_set<std::string> lookup;

  void add(const std::vector<std::string>& more) {
    for (const std::string& word : more) {
      if (lookup.insert(word).second) words.push_back(word);
    }
  }
};

}  // namespace

const SearchHit& StoryCluster::lead() const {
  const SearchHit* best = &hits.front();
  std::size_t bestLength = text::characterCount(best->snippet);
  // The strict comparison keeps the earliest of equally long snippets. Starting from the front hit
  // is why an empty cluster must not get here; headline() checks for that first.
  for (const SearchHit& hit : hits) {
    const std::size_t length = text::characterCount(hit.snippet);
    if (length > bestLength) {
      best = &hit;
      bestLength = length;
    }
  }
  return *best;
}

std::string StoryCluster::headline() const { return hits.empty() ? std::string() : lead().title; }

std::vector<std::string> StoryCluster::outlets() const {
  std::set<std::string> hosts;
  for (const SearchHit& hit : hits) hosts.insert(hit.host());
  return {hosts.begin(), hosts.end()};
}

std::vector<std::string> StoryCluster::words(std::string_view text) {
  std::vector<std::string> found;
  std::unordered_set<std::string> seen;
  std::string piece;
  // Ends the current piece and clears it even when it is rejected, so nothing leaks into the next
  // one. "The Fed's rate-cut plan" yields fed, rate, cut, plan: "the" is a stop word and "s" is
  // too short.
  const auto finish = [&] {
    if (!piece.empty() && text::characterCount(piece) >= 3 && !isStopword(piece) && seen.insert(piece).second) {
      found.push_back(piece);
    }
    piece.clear();
  };
  for (char32_t c : text::toUTF32(text::lowercased(text))) {
    if (text::isLetter(c) || text::isNumber(c)) {
      text::appendUTF8(piece, c);
    } else {
      finish();
    }
  }
  // Text that ends in a letter or number has no separator after it, so the last piece is finished
  // here.
  finish();
  return found;
}

std::vector<StoryCluster> StoryCluster::rank(const std::vector<SearchHit>& hits, const std::vector<std::string>& focus,
                                             TimePoint now, std::size_t keep) {
  std::vector<Group> groups;
  std::unordered_set<std::string> seen;
  for (const SearchHit& hit : hits) {
    if (!seen.insert(hit.canonical()).second) continue;
    const std::vector<std::string> titleWords = words(hit.title);
    Group* home = nullptr;
    for (Group& group : groups) {
      std::size_t shared = 0;
      for (const std::string& word : titleWords) shared += group.lookup.contains(word) ? 1 : 0;
      // Neither list holds duplicates, so this is the size of the union. A group of 6 words and a
      // title of 5 sharing 3 give 3 / 8 = 0.375 and join; sharing 2 gives 2 / 9, about 0.22, and
      // does not.
      const std::size_t either = group.words.size() + titleWords.size() - shared;
      const double share = static_cast<double>(shared) / static_cast<double>(std::max<std::size_t>(either, 1));
      if (shared >= kJoinWords && share >= kJoinShare) {
        home = &group;
        break;
      }
    }
    // Adding a group may move the others in memory, so the pointer is used only for this hit and
    // looked up afresh for the next.
    if (home == nullptr) home = &groups.emplace_back();
    home->hits.push_back(hit);
    home->add(titleWords);
  }

  // The set drops repeated focus words, which would otherwise count twice. Words are compared as
  // given with lower-cased title words, so one with capitals never matches.
  std::unordered_set<std::string> focusWords(focus.begin(), focus.end());
  std::vector<StoryCluster> clusters;
  clusters.reserve(groups.size());
  for (Group& group : groups) {
    std::set<std::string> hosts;
    std::optional<TimePoint> latest;
    for (const SearchHit& hit : group.hits) {
      hosts.insert(hit.host());
      if (hit.published && (!latest || *hit.published > *latest)) latest = hit.published;
    }
    // A date after now (a service's bad date) counts as now, so no story can outrank the
    // others by a date in the future alone.
    const double freshness =
        latest ? std::max(0.0, 1 - std::max(0.0, now - std::min(*latest, now)) / kFreshWindow) : 0.5;
    double match = 0;
    if (!focusWords.empty()) {
      std::size_t matched = 0;
      for (const std::string& word : focusWords) matched += group.lookup.contains(word) ? 1 : 0;
      // With 8 focus words, 2 matches give 2 / 6 × 1.5 = 0.5, and 6 or more reach the cap of 1.5.
      match = std::min(kFocusMost, static_cast<double>(matched) /
                                       static_cast<double>(std::min(kFocusWords, focusWords.size())) * kFocusMost);
    }
    clusters.push_back({std::move(group.hits), 2.0 * static_cast<double>(hosts.size()) + freshness + match});
  }
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const StoryCluster& a, const StoryCluster& b) { return a.score > b.score; });
  if (clusters.size() > keep) clusters.resize(keep);
  return clusters;
}

}  // namespace drovi

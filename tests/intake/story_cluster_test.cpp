// Story clusters: the word sets of headlines, grouping hits into stories, scoring and
// ranking them, and a cluster's lead, headline and outlets.
#include "drovi/intake/story_cluster.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace drovi {
namespace {

// Handed to rank as the present time, so that the age of a hit does not depend on when the test
// runs.
constexpr TimePoint kNow = 1'741'176'000;
constexpr double kClusterHour = 3600;

// Defaults leave the snippet empty and the date unset, so a row names just what its case is about.
SearchHit hit(std::string title, std::string url, std::string snippet = "",
              std::optional<TimePoint> published = std::nullopt) {
  return SearchHit{std::move(title), std::move(url), std::move(snippet), published};
}

// The titles of each cluster, best first.
std::vector<std::vector<std::string>> titles(const std::vector<StoryCluster>& clusters) {
  std::vector<std::vector<std::string>> out;
  for (const StoryCluster& c : clusters) {
    out.emplace_back();
    for (const SearchHit& h : c.hits) out.back().push_back(h.title);
  }
  return out;
}

// Letters are made small, also outside ASCII, and a word is kept at its first appearance. Short
// pieces fall away: "U.S." and the "s" of "China's" leave nothing, and neither does "cd". "The",
// "and" and "new" are dropped despite their three letters, while "für" stays.
TEST(StoryClusterWords, InOrderOfFirstAppearance) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"The U.S. and China's new trade deal, 2025", {"china", "trade", "deal", "2025"}},
      {"Deal, deal; DEAL and trade-deal", {"deal", "trade"}},
      {"Zölle für Ölimporte", {"zölle", "für", "ölimporte"}},
      {"a b cd", {}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(StoryCluster::words(text), words) << text;
}

// A hit joins a story through shared title words, and the story's word set grows with each hit it
// takes. After "alpha bravo charlie" and "alpha bravo delta" the set has four words, and a title
// sharing two of them among six of its own stays out. Growth also helps: "strike talks port" finds
// its three words in the grown set, but just two in the first title.
TEST(StoryClusterRank, Grouping) {
  struct Case {
    const char* name;
    std::vector<SearchHit> hits;
    std::vector<std::vector<std::string>> expected;
  } cases[] = {
      {"one shared word never joins",
       {hit("Tanker seized strait", "https://a.com/1"), hit("Tanker prices", "https://b.com/2")},
       {{"Tanker seized strait"}, {"Tanker prices"}}},
      {"a title of fewer than two words stays alone",
       {hit("Ceasefire", "https://a.com/1"), hit("Ceasefire holds", "https://b.com/2"),
        hit("Ceasefire holds firm", "https://c.com/3")},
       {{"Ceasefire holds", "Ceasefire holds firm"}, {"Ceasefire"}}},
      {"the grown word set dilutes the share",
       {hit("alpha bravo charlie", "https://a.com/1"), hit("alpha bravo delta", "https://b.com/2"),
        hit("alpha bravo echo foxtrot golf hotel", "https://c.com/3")},
       {{"alpha bravo charlie", "alpha bravo delta"}, {"alpha bravo echo foxtrot golf hotel"}}},
      {"the same article counts once",
       {hit("Talks resume in Geneva", "https://www.reuters.com/world/talks/"),
        hit("Another title entirely", "http://Reuters.com/World/Talks", "other snippet")},
       {{"Talks resume in Geneva"}}},
      {"the grown set takes later hits",
       {hit("port strike spreads", "https://a.com/1"), hit("port strike talks", "https://b.com/2"),
        hit("strike talks port", "https://c.com/3")},
       {{"port strike spreads", "port strike talks", "strike talks port"}}},
  };
  for (const Case& c : cases) {
    // Best first: a story of two outlets before one of one; equal ones in creation order.
    EXPECT_EQ(titles(StoryCluster::rank(c.hits, {}, kNow, 10)), c.expected) << c.name;
  }
}

// The expected values fit a sum of 2 per outlet, a recency part from 0 to 1 and a focus part up to
// 1.5. Three outlets without a date give 6 + 0.5. Recency falls from 1 now to 0.5 at 24 hours and
// 0 from 48 hours on. Three of eight focus words give 1.5 * 3 / 6 = 0.75, and two of two give the
// full 1.5.
TEST(StoryClusterRank, Scoring) {
  // One story from three outlets in which the first hit has the newest date, the second has none
  // and the third is an hour older. The score of 7 for "just now" shows that the newest date
  // counts, not an average.
  const auto three = [](std::optional<TimePoint> newest, std::string title = "harbour blockade tightens") {
    return std::vector<SearchHit>{
        hit(title, "https://a.com/1", "", newest), hit(title, "https://b.com/1"),
        hit(title, "https://www.c.com/1", "", newest ? std::optional(*newest - kClusterHour) : std::nullopt)};
  };
  struct Case {
    const char* name;
    std::vector<SearchHit> hits;
    std::vector<std::string> focus;
    double score;
  } cases[] = {
      {"no dated hit", three(std::nullopt), {}, 6.5},
      {"24 hours old", three(kNow - 24 * kClusterHour), {}, 6.5},
      {"48 hours old", three(kNow - 48 * kClusterHour), {}, 6},
      {"a week old", three(kNow - 168 * kClusterHour), {}, 6},
      {"just now", three(kNow), {}, 7},
      {"dated years ahead counts as now", three(kNow + 3 * 365 * 24 * kClusterHour), {}, 7},
      {"3 of 8 focus words",
       three(std::nullopt),
       {"harbour", "blockade", "tightens", "w4", "w5", "w6", "w7", "w8"},
       6.5 + 0.75},
      {"two focus words both matched", three(std::nullopt), {"harbour", "blockade"}, 6.5 + 1.5},
      {"one outlet twice",
       {hit("harbour blockade", "https://www.a.com/1"), hit("harbour blockade", "https://a.com/2")},
       {},
       2.5},
  };
  for (const Case& c : cases) {
    const std::vector<StoryCluster> clusters = StoryCluster::rank(c.hits, c.focus, kNow, 5);
    // A row whose titles split into several stories would make the score at index 0 meaningless,
    // so the test stops here.
    ASSERT_EQ(clusters.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(clusters[0].score, c.score) << c.name;
  }
  // Six matching focus words give the most, however many focus words there are.
  const std::vector<SearchHit> wide = {hit("one two three four five six seven", "https://a.com/1")};
  EXPECT_DOUBLE_EQ(
      StoryCluster::rank(wide, StoryCluster::words("one two three four five six seven eight nine ten"), kNow, 1)[0]
          .score,
      2 + 0.5 + 1.5);
}

// The date five years ahead counts as now, which gives the single story 2 + 1 = 3. The two-outlet
// story has 4 plus nearly 1 for a date one hour old. If the future date were not capped, its
// recency could outgrow the part for outlets.
TEST(StoryClusterRank, AFutureDateDoesNotOutrankWiderStories) {
  const std::vector<SearchHit> hits = {
      hit("misdated single story", "https://one.com/1", "", kNow + 5 * 365 * 24 * kClusterHour),
      hit("harbour blockade tightens", "https://a.com/1", "", kNow - kClusterHour),
      hit("harbour blockade tightens", "https://b.com/1"),
  };
  const std::vector<StoryCluster> clusters = StoryCluster::rank(hits, {}, kNow, 2);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].headline(), "harbour blockade tightens");
  EXPECT_DOUBLE_EQ(clusters[1].score, 3);
}

// The charlie story comes last in the input but has two outlets, so it leads. Alpha and bravo
// share just "story", stay apart and score the same, so they keep the order of their first hits.
// Ranking comes before cutting to the wanted number.
TEST(StoryClusterRank, KeepAndTies) {
  const std::vector<SearchHit> hits = {
      hit("alpha story here", "https://a.com/1"), hit("bravo story there", "https://b.com/1"),
      hit("charlie thing", "https://c.com/1"), hit("charlie thing again", "https://d.com/1")};
  EXPECT_TRUE(StoryCluster::rank(hits, {}, kNow, 0).empty());
  EXPECT_EQ(titles(StoryCluster::rank(hits, {}, kNow, 10)),
            (std::vector<std::vector<std::string>>{
                {"charlie thing", "charlie thing again"}, {"alpha story here"}, {"bravo story there"}}));
  EXPECT_EQ(titles(StoryCluster::rank(hits, {}, kNow, 2)).size(), 2u);
}

// The headline is the title of the lead hit, which is the one with the longest snippet; among
// equal lengths the earliest wins. Length is counted in characters: three accented letters take
// six bytes but lose to the four of "abcd". A cluster without hits has an empty headline.
TEST(StoryClusterTest, LeadHeadlineAndOutlets) {
  struct Case {
    const char* name;
    std::vector<SearchHit> hits;
    std::string headline;
  } cases[] = {
      {"longest wins", {hit("a", "", "short"), hit("b", "", "much longer"), hit("c", "", "mid len")}, "b"},
      {"earliest of equal ones", {hit("a", "", "same"), hit("b", "", "four"), hit("c", "", "")}, "a"},
      {"characters, not bytes", {hit("bytes", "", "\xC3\xA9\xC3\xA9\xC3\xA9"), hit("chars", "", "abcd")}, "chars"},
      {"no snippets", {hit("first", "", ""), hit("second", "", "")}, "first"},
      {"no hits", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ((StoryCluster{c.hits, 0}.headline()), c.headline) << c.name;

  // An address without a host is its own outlet.
  const StoryCluster cluster{
      {hit("", "https://www.Reuters.com/a"), hit("", "https://reuters.com/b"), hit("", "http://apnews.com:8080/x?q=1"),
       hit("", "not an address"), hit("", "https://news.www.example.org/")},
      1};
  // Outlets are distinct and sorted by name, not in order of appearance: the two Reuters addresses
  // fall together, and five hits give four outlets.
  EXPECT_EQ(cluster.outlets(),
            (std::vector<std::string>{"apnews.com", "news.www.example.org", "not an address", "reuters.com"}));
  // Comparing addresses shows that lead() refers to the hit inside the cluster and does not return
  // a copy, so the result is valid just as long as the cluster's hits are. With equal empty
  // snippets the first hit is the lead.
  EXPECT_EQ(&cluster.lead(), &cluster.hits[0]);
}

}  // namespace
}  // namespace drovi

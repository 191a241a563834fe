// The records of the crowd mood and the pure steps: reading posts out of search replies,
// cleaning a batch, pooling scored posts into a reading.
#include "drovi/findings/crowd_mood.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "drovi/platform/regex.h"
#include "drovi/platform/sha256.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the reference date of the stored JSON forms.
constexpr double kReferenceDate = 978'307'200;
// Counted in characters, not bytes, so the limit is the same for every script. A post of exactly
// 20 passes.
constexpr std::size_t kShortestPost = 20;
// Posts that agree in this many leading letters count as copies of each other, whatever follows.
constexpr std::size_t kFingerprintLetters = 90;

// A stored time (seconds since the reference date) as seconds since 1970; none when it is
// missing or no date the calendar holds.
std::optional<TimePoint> storedTime(const JSONValue& value) {
  const std::optional<double> t = value.doubleValue();
  return t ? TimeUtil::usableTime(*t + kReferenceDate) : std::nullopt;
}

// ---- Regular expressions, compiled once ------------------------------------------------------

const Regex& tagPattern() {
  // At least one character must stand between the brackets, so "<>" stays, as does a "<" that no
  // ">" follows.
  static const Regex p("<[^>]+>");
  return p;
}
const Regex& spacePattern() {
  static const Regex p(R"(\s+)");
  return p;
}
const Regex& linkPattern() {
  // Matches lower-case schemes only; fingerprint lower-cases the text before using it. The match
  // runs to the next white space and takes punctuation stuck to the link with it.
  static const Regex p(R"(https?://\S+)");
  return p;
}
const Regex& mentionPattern() {
  static const Regex p(R"(@\S+)");
  return p;
}

// A count of a reply: a whole number, 0 when absent or unreadable.
std::int64_t count(const JSONValue& value) { return value.intValue().value_or(0); }

// Signed overflow is undefined in C++, so the sum is checked and stops at the limit. Two numbers
// overflow only when they have the same sign, which is why the sign of `b` alone tells which limit
// applies.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// A value of the wrong type gives none, just like null, so an unreadable optional field does not
// make the whole record fail.
std::optional<double> optionalNumber(const JSONValue& value) {
  if (value.isNull()) return std::nullopt;
  return value.doubleValue();
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------------

double CrowdPost::engagement() const {
  // 10 likes, 3 reposts and 4 replies give 10 + 6 + 4 = 20, so the result is 1 + ln 21, about
  // 4.04. The result is at least 1, so a post nobody reacted to still has weight. The floor at 0
  // keeps log1p away from arguments where it is undefined.
  const double reactions =
      static_cast<double>(likes) + 2.0 * static_cast<double>(reposts) + static_cast<double>(replies);
  return 1.0 + std::log1p(std::max(0.0, reactions));
}

JSONValue MoodReading::json() const {
  // The time is shifted to the reference date here and shifted back by storedTime; both must use
  // the same constant. A `t` of 978307260 is written as 60.
  return JSONValue::object({{"t", t - kReferenceDate},
                            {"yesShare", yesShare},
                            {"lean", lean},
                            {"split", split},
                            {"posts", posts},
                            {"sided", sided},
                            {"sources", sources}});
}

std::optional<MoodReading> MoodReading::fromJSON(const JSONValue& value) {
  if (!value.objectValue()) return std::nullopt;
  const std::optional<TimePoint> t = storedTime(value["t"]);
  const auto yesShare = value["yesShare"].doubleValue();
  const auto lean = value["lean"].doubleValue();
  const auto split = value["split"].doubleValue();
  const auto posts = value["posts"].intValue();
  const auto sided = value["sided"].intValue();
  const auto sources = value["sources"].stringValue();
  if (!t || !yesShare || !lean || !split || !posts || !sided || !sources) return std::nullopt;
  // Filled by position, so this must follow the order of the struct's fields. Swapping two of the
  // doubles there would still compile and mix up the values.
  return MoodReading{*t, *yesShare, *lean, *split, *posts, *sided, *sources};
}

JSONValue XMood::json() const {
  JSONValue value = JSONValue::object(
      {{"questionID", questionID}, {"summary", summary}, {"sphere", sphere}, {"at", at - kReferenceDate}});
  if (yesShare) value.set("yesShare", *yesShare);
  if (lean) value.set("lean", *lean);
  if (sample) value.set("sample", *sample);
  return value;
}

std::optional<XMood> XMood::fromJSON(const JSONValue& value) {
  if (!value.objectValue()) return std::nullopt;
  const auto questionID = value["questionID"].intValue();
  const auto summary = value["summary"].stringValue();
  const auto sphere = value["sphere"].stringValue();
  const std::optional<TimePoint> at = storedTime(value["at"]);
  // Only these four decide whether the record is accepted; the three optional fields are read
  // afterwards and may stay unset.
  if (!questionID || !summary || !sphere || !at) return std::nullopt;
  XMood mood;
  mood.questionID = *questionID;
  mood.yesShare = optionalNumber(value["yesShare"]);
  mood.lean = optionalNumber(value["lean"]);
  if (!value["sample"].isNull()) mood.sample = value["sample"].intValue();
  mood.summary = *summary;
  mood.sphere = *sphere;
  mood.at = *at;
  return mood;
}

namespace CrowdMood {

// ---- Search replies ------------------------------------------------------------------------------

std::vector<CrowdPost> parseBluesky(const JSONValue& reply, TimePoint now) {
  std::vector<CrowdPost> posts;
  if (!reply.objectValue()) return posts;
  for (const JSONValue& element : reply["posts"].arrayValue()) {
    if (!element.objectValue()) continue;
    const std::optional<std::string> uri = element["uri"].stringValue();
    const JSONValue& record = element["record"];
    if (!uri || !record.objectValue()) continue;
    std::optional<std::string> text = record["text"].stringValue();
    // Measured on the text as posted, with its links and mentions.
    if (!text || text::characterCount(*text) < kShortestPost) continue;

    CrowdPost post;
    // A "createdAt" that does not read is not replaced by "indexedAt".
    std::string when;
    if (auto created = record["createdAt"].stringValue()) {
      when = *created;
    } else if (auto indexed = element["indexedAt"].stringValue()) {
      when = *indexed;
    }
    // Covers both a reply without a date and a date that does not parse.
    post.at = TimeUtil::parseDate(when).value_or(now);
    post.id = hash(*uri);
    // The post's own URI stands in for a missing account. A shared placeholder would make clean
    // treat all such posts as one author's and cut them at `perAuthor`.
    post.author = element["author"]["did"].stringValue().value_or(*uri);
    post.likes = count(element["likeCount"]);
    // Quote posts count as reposts, so engagement weighs them double as well. This sum is made in
    // integers, hence the saturation.
    post.reposts = saturatingSum(count(element["repostCount"]), count(element["quoteCount"]));
    post.replies = count(element["replyCount"]);
    post.text = std::move(*text);
    post.source = "bluesky";
    posts.push_back(std::move(post));
  }
  return posts;
}

std::vector<CrowdPost> parseHackerNews(const JSONValue& reply, TimePoint now) {
  std::vector<CrowdPost> posts;
  if (!reply.objectValue()) return posts;
  for (const JSONValue& hit : reply["hits"].arrayValue()) {
    if (!hit.objectValue()) continue;
    const std::optional<std::string> objectID = hit["objectID"].stringValue();
    const std::optional<std::string> comment = hit["comment_text"].stringValue();
    if (!objectID || !comment) continue;
    // Cleaned before the length test, so a comment that consists mostly of markup does not pass on
    // the length of its tags.
    std::string cleaned = plain(*comment);
    if (text::characterCount(cleaned) < kShortestPost) continue;

    // No reaction counts are read for these comments, so they stay 0 and the engagement of each is
    // 1.
    CrowdPost post;
    post.at = TimeUtil::usableTime(hit["created_at_i"].doubleValue()).value_or(now);
    // The prefix keeps these ids apart from those of other sources, since clean compares all ids
    // in one set.
    post.id = hash("hn:" + *objectID);
    post.author = hit["author"].stringValue().value_or(*objectID);
    const std::string title = hit["story_title"].stringValue().value_or("");
    // The title tells a reader of the bare comment what it answers. It is added after the length
    // test, so it cannot carry a short comment over the limit.
    post.text = title.empty() ? std::move(cleaned) : "[On \"" + title + "\"] " + cleaned;
    post.source = "hn";
    posts.push_back(std::move(post));
  }
  return posts;
}

// ---- Cleaning ------------------------------------------------------------------------------------

std::vector<CrowdPost> clean(const std::vector<CrowdPost>& posts, std::int64_t perAuthor,
                             const std::set<std::string>& already) {
  // Computed once per post, because the sort would otherwise take the logarithm again in each
  // comparison.
  std::vector<double> engagement(posts.size());
  for (std::size_t i = 0; i < posts.size(); ++i) engagement[i] = posts[i].engagement();
  // Indices are sorted instead of posts, so the input stays untouched and only the kept posts are
  // copied.
  std::vector<std::size_t> order(posts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return engagement[a] > engagement[b]; });

  std::unordered_set<std::string> seenIDs(already.begin(), already.end());
  std::unordered_set<std::string> seenPrints;
  std::unordered_map<std::string, std::int64_t> perAuthorCount;
  std::vector<CrowdPost> kept;
  for (const std::size_t i : order) {
    const CrowdPost& post = posts[i];
    if (!seenIDs.insert(post.id).second) continue;
    // Must come before the author limit to have its effect. With `perAuthor` 1, an author's second
    // post is dropped but its text is claimed, so a less engaging copy by someone else is dropped
    // too.
    if (!seenPrints.insert(fingerprint(post.text)).second) continue;
    // Starts at 0 for a new author and counts kept posts only, so duplicates do not use up an
    // author's share. A limit of 0 or less keeps nothing.
    std::int64_t& n = perAuthorCount[post.author];
    if (n >= perAuthor) continue;
    ++n;
    kept.push_back(post);
  }
  return kept;
}

// ---- Reading -------------------------------------------------------------------------------------

std::optional<MoodReading> reading(const std::vector<ScoredPost>& posts, TimePoint at) {
  double total = 0, stanceSum = 0, yes = 0, no = 0;
  std::int64_t relevant = 0, sided = 0;
  // Counts per source, in order of first appearance (the order of equal counts).
  std::vector<std::pair<std::string, std::int64_t>> perSource;
  for (const ScoredPost& post : posts) {
    // Written as a negation so that a relevance that is not a number is left out too; `<` would
    // let it through.
    if (!(post.relevance >= kRelevanceFloor)) continue;
    ++relevant;
    const double weight = post.weight();
    total += weight;
    stanceSum += weight * post.stance;
    // A stance of exactly 0.15 takes no side. Such a post still counts in `posts` and pulls on
    // `lean`, but has no part in `yesShare`.
    if (post.stance > kSideThreshold) {
      yes += weight;
      ++sided;
    } else if (post.stance < -kSideThreshold) {
      no += weight;
      ++sided;
    }
    // A list searched in order, not a map, because the order of first appearance is needed for
    // ties below.
    auto it = std::find_if(perSource.begin(), perSource.end(), [&](const auto& s) { return s.first == post.source; });
    if (it == perSource.end()) {
      perSource.emplace_back(post.source, 1);
    } else {
      ++it->second;
    }
  }
  // Protects the division by `total`, which can be 0 even with relevant posts when their
  // engagement is 0.
  if (relevant == 0 || !(total > 0)) return std::nullopt;

  // Weights 4, 2 and 2 with stances 0.8, -0.5 and 0.1 give a lean of (3.2 - 1.0 + 0.2) / 8 = 0.3,
  // a yesShare of 4 / 6, about 0.67, and a split of 2 × 0.33, about 0.67.
  MoodReading result;
  result.t = at;
  result.lean = stanceSum / total;
  // Without sided posts the share is 0.5 by definition, which makes `split` 1; `sided` being 0
  // tells this apart from a real tie.
  result.yesShare = yes + no > 0 ? yes / (yes + no) : 0.5;
  result.split = 2 * std::min(result.yesShare, 1 - result.yesShare);
  result.posts = relevant;
  result.sided = sided;
  std::stable_sort(perSource.begin(), perSource.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [source, n] : perSource) {
    if (!result.sources.empty()) result.sources += " \u00b7 ";
    result.sources += label(source) + " " + std::to_string(n);
  }
  return result;
}

std::string label(std::string_view source) {
  if (source == "bluesky") return "Bluesky";
  if (source == "hn") return "Hacker News";
  if (source == "x") return "X";
  return std::string(source);
}

// ---- Text ----------------------------------------------------------------------------------------

std::string plain(std::string_view html) {
  // Done before the tags go, or the words around a paragraph break would run together: "one<p>two"
  // must become "one two".
  std::string s = text::replacedAll(html, "<p>", " ");
  // Tags go before the references are decoded, so that a "&lt;b&gt;" the writer typed as text
  // survives as "<b>".
  s = tagPattern().replaceAll(s, "");
  // The order matters: with "&amp;" last, "&amp;lt;" ends as "&lt;" and is not decoded a second
  // time into "<".
  static constexpr std::pair<std::string_view, std::string_view> kReferences[] = {
      {"&quot;", "\""}, {"&#x27;", "'"}, {"&#x2F;", "/"}, {"&gt;", ">"}, {"&lt;", "<"}, {"&#39;", "'"}, {"&amp;", "&"},
  };
  for (const auto& [from, to] : kReferences) s = text::replacedAll(s, from, to);
  s = spacePattern().replaceAll(s, " ");
  return std::string(text::trimmedSpacesAndTabs(s));
}

std::string hash(std::string_view text) { return sha256Hex(text).substr(0, 20); }

std::string fingerprint(std::string_view text) {
  std::string s = text::lowercased(text);
  s = linkPattern().replaceAll(s, "");
  s = mentionPattern().replaceAll(s, "");
  // Letters stay, with the marks that belong to them (so "é" written as "e" and a combining
  // accent is one letter, as it is one character).
  std::u32string letters;
  bool afterLetter = false;
  // Digits, spaces and punctuation are dropped, so "Rates up 5%! @bob" gives "ratesup" and posts
  // that differ only in such details share a key.
  for (const char32_t c : text::toUTF32(s)) {
    if (text::isLetter(c)) {
      letters.push_back(c);
      afterLetter = true;
    } else if (afterLetter && text::isMark(c)) {
      // The flag stays set, so several marks in a row can follow one letter. A mark after anything
      // that is not a letter is dropped.
      letters.push_back(c);
    } else {
      afterLetter = false;
    }
  }
  // Cut by characters, not by code points, so the last letter is not parted from its marks.
  return text::prefixCharacters(text::toUTF8(letters), kFingerprintLetters);
}

}  // namespace CrowdMood
}  // namespace drovi

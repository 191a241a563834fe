#pragma once
// CrowdMood: what people post in public about a question. The records of the crowd mood
// (a post as fetched, a post after a model scored it, one pooled reading of a question, the
// fleet's report of the mood on X), the two public post searches (Bluesky's post search and
// the Hacker News comment search) and the pure steps between them: cleaning a batch of posts
// and pooling scored posts into a reading.
//
// The searches keep a session of their own (HTTPOptions::separateSession: no cookies or
// connections shared with the rest of the program), send "User-Agent: Drovi/0.1" and
// "Accept: application/json", give up after 20 seconds without data and read at most 8 MiB
// of a reply. Their base addresses come from DROVI_BLUESKY_URL and DROVI_HACKERNEWS_URL when
// set (tests point them at loopback stubs), else the public services. They never throw and
// log nothing: every failure yields fewer posts.
//
// Thread safety: everything here may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"

namespace drovi {

// A public post as a search found it.
struct CrowdPost {
  std::string source;  // "bluesky" or "hn"
  std::string id;      // 20 lower-case hexadecimal digits (CrowdMood::hash of the site's own id)
  std::string author;  // the account's identifier or user name; the site's post id without one
  std::string text;    // as posted (Bluesky) or cleaned of markup (Hacker News)
  TimePoint at = 0;    // when it was posted; the time of the search when the site gives none
  std::int64_t likes = 0;
  std::int64_t reposts = 0;  // reposts plus quote posts
  std::int64_t replies = 0;

  // 1 + ln(1 + likes + 2 × reposts + replies), summed in floating point so that no count
  // can wrap; a sum below 0 (a site reporting negative counts) counts as 0.
  double engagement() const;

  bool operator==(const CrowdPost&) const = default;
};

// A post after a model judged it against one question.
struct ScoredPost {
  std::string source;
  std::string id;
  std::string text;
  TimePoint at = 0;
  double stance = 0;      // -1 leans NO, +1 leans YES, 0 takes no side
  double relevance = 0;   // 0 to 1: how much it is about the question at all
  double engagement = 0;  // the post's engagement when it was fetched

  double weight() const { return relevance * engagement; }

  bool operator==(const ScoredPost&) const = default;
};

// One pooled reading of a question's crowd mood.
struct MoodReading {
  TimePoint t = 0;
  double yesShare = 0.5;   // weighted share of the sided posts that lean YES; 0.5 when none takes a side
  double lean = 0;         // weighted mean stance of every post the reading rests on
  double split = 1;        // 1 evenly divided, 0 all on one side
  std::int64_t posts = 0;  // posts at or above the relevance floor
  std::int64_t sided = 0;  // how many of them take a side
  std::string sources;     // posts per source, most first: "Bluesky 12 · Hacker News 3"

  // Fewer than 8 posts.
  bool thin() const { return posts < 8; }

  // {"t", "yesShare", "lean", "split", "posts", "sided", "sources"}, "t" in seconds since
  // 2001-01-01 UTC; fromJSON needs every key and gives none otherwise ("t" must be a date
  // TimeUtil::usableTime takes).
  JSONValue json() const;
  static std::optional<MoodReading> fromJSON(const JSONValue& value);

  bool operator==(const MoodReading&) const = default;
};

// The fleet's report of the mood on X about one question.
struct XMood {
  std::int64_t questionID = 0;
  std::optional<double> yesShare;      // 0 to 1
  std::optional<double> lean;          // -1 to 1
  std::optional<std::int64_t> sample;  // about how many posts it rests on
  std::string summary;
  std::string sphere;
  TimePoint at = 0;  // when it was taken in

  // {"questionID", "yesShare", "lean", "sample", "summary", "sphere", "at"}, the three
  // optional keys written only when set and "at" in seconds since 2001-01-01 UTC. fromJSON
  // takes the optional keys as absent when missing or null and needs the other four ("at" a
  // date TimeUtil::usableTime takes).
  JSONValue json() const;
  static std::optional<XMood> fromJSON(const JSONValue& value);

  bool operator==(const XMood&) const = default;
};

namespace CrowdMood {

// A post takes a side when its stance is above this (YES) or below its negative (NO).
inline constexpr double kSideThreshold = 0.15;
// Posts less relevant than this are left out of a reading.
inline constexpr double kRelevanceFloor = 0.5;
// How far back the refresh searches and sums posts: seven days.
inline constexpr double kWindow = 604'800;

// Up to 2 × `limit` English posts matching `query` posted after `since`: the "top" search,
// then the "latest" one (a post both return comes twice; clean drops the second). Posts
// without a usable time are dated `clock.now()`.
std::vector<CrowdPost> bluesky(const std::string& query, TimePoint since, std::int64_t limit,
                               const Clock& clock = systemClock());
// Up to `limit` Hacker News comments matching `query` posted after `since`.
std::vector<CrowdPost> hackerNews(const std::string& query, TimePoint since, std::int64_t limit,
                                  const Clock& clock = systemClock());

// The posts of a Bluesky search reply (an object with a "posts" array), in reply order.
std::vector<CrowdPost> parseBluesky(const JSONValue& reply, TimePoint now);
// The comments of a Hacker News search reply (an object with a "hits" array), in reply order.
std::vector<CrowdPost> parseHackerNews(const JSONValue& reply, TimePoint now);

// The posts worth scoring, most engaging first (a stable sort): a post whose id is in
// `already` or was seen before, or whose fingerprint was seen before, is dropped, and so is
// an author's post past the first `perAuthor`. A dropped post still claims its id, and one
// dropped for its author its fingerprint too.
std::vector<CrowdPost> clean(const std::vector<CrowdPost>& posts, std::int64_t perAuthor,
                             const std::set<std::string>& already);

// The reading of `posts` at time `at`: none when no post reaches the relevance floor or the
// relevant posts weigh nothing.
std::optional<MoodReading> reading(const std::vector<ScoredPost>& posts, TimePoint at);

// "Bluesky", "Hacker News", "X" for "bluesky", "hn", "x" (exact comparison); any other source
// unchanged.
std::string label(std::string_view source);

// Markup to text: "<p>" becomes a space, tags go, seven character references are decoded
// once ("&amp;" last), white space runs become one space, spaces and tabs are trimmed.
std::string plain(std::string_view html);
// The first 10 bytes of the SHA-256 of `text`, as 20 lower-case hexadecimal digits.
std::string hash(std::string_view text);
// The near-duplicate key of a post: lower-cased, web links and mentions removed, letters
// (of any script) only, the first 90 characters.
std::string fingerprint(std::string_view text);

}  // namespace CrowdMood
}  // namespace drovi

// The pure half of the crowd mood: posts read out of search replies, cleaning, the reading,
// the text helpers and the JSON forms of the records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "drovi/findings/crowd_mood.h"
#include "drovi/json/json_value.h"

namespace drovi {
namespace {

// Feeds fixed inputs to the crowd mood functions and compares exact results, with no network,
// clock or state shared between tests, so the tests can run in any order. Time is passed in as an
// argument, and this constant is the date expected of a post whose own date is missing or
// unusable. Small builders make raw posts for the cleaning and already scored posts for the
// reading. Engagement ties the stages together: the cleaning ranks posts by it, and the reading
// multiplies it by relevance to weigh each stance.
constexpr TimePoint kSearchTime = 1'700'000'000;

// Likes are the one count a caller can set, so they alone decide how these posts rank against each
// other. Left at zero, posts tie on engagement and their input order decides.
CrowdPost post(const std::string& id, const std::string& author, const std::string& text, std::int64_t likes = 0) {
  CrowdPost p;
  p.source = "bluesky";
  p.id = id;
  p.author = author;
  p.text = text;
  p.likes = likes;
  return p;
}

// Keeps the order of the posts, so comparing with an expected list checks the ranking as well as
// which posts survived.
std::vector<std::string> ids(const std::vector<CrowdPost>& posts) {
  std::vector<std::string> out;
  for (const CrowdPost& p : posts) out.push_back(p.id);
  return out;
}

// Engagement is set directly here rather than derived from counts, which lets a test choose round
// weights: the weight of a post is relevance times engagement.
ScoredPost scored(const std::string& source, double relevance, double engagement, double stance) {
  ScoredPost p;
  p.source = source;
  p.relevance = relevance;
  p.engagement = engagement;
  p.stance = stance;
  return p;
}

// ---- Engagement ----------------------------------------------------------------------------------

TEST(CrowdPostEngagement, IsOnePlusTheLogOfWeightedReactionsAndNeverWraps) {
  CrowdPost quiet;
  EXPECT_DOUBLE_EQ(quiet.engagement(), 1.0);
  CrowdPost busy;
  busy.likes = 3;
  busy.reposts = 2;
  busy.replies = 1;
  // Reposts weigh double, likes and replies once: 3 + 2·2 + 1 = 8, so the result is 1 + ln 9,
  // about 3.2.
  EXPECT_DOUBLE_EQ(busy.engagement(), 1.0 + std::log(1.0 + 3 + 4 + 1));
  // Counts near the top of the 64-bit range: an integer sum would wrap to a negative number.
  CrowdPost huge;
  huge.likes = std::numeric_limits<std::int64_t>::max();
  huge.reposts = std::numeric_limits<std::int64_t>::max();
  // The weighted sum is about 2.8e19, which only floating point can hold; its logarithm is near
  // 44.8, giving about 45.8.
  EXPECT_GT(huge.engagement(), 44.0);
  EXPECT_TRUE(std::isfinite(huge.engagement()));
  // A site reporting negative counts gives no NaN.
  CrowdPost negative;
  negative.likes = -50;
  // Taken as it is, -50 would put -49 inside the logarithm. The result has to equal that of a post
  // with no reactions.
  EXPECT_DOUBLE_EQ(negative.engagement(), 1.0);
}

// ---- Bluesky replies -----------------------------------------------------------------------------

TEST(CrowdBlueskyReply, ElementsBecomePostsOrAreSkipped) {
  // Nine elements go in and five come out. The second falls one character short of the minimum of
  // 20, the sixth has no uri, the seventh has a record that is no object, and the eighth is plain
  // text. A bad element is passed over without ending the parse, so the ninth is still read.
  const JSONValue reply = JSONValue::parse(R"({"posts": [
    {"uri": "at://a/1", "author": {"did": "did:plc:a"}, "record": {"text": "exactly twenty chars", "createdAt": "2023-11-10T08:00:00Z"},
     "likeCount": 4, "repostCount": 2, "quoteCount": 1, "replyCount": "3"},
    {"uri": "at://a/2", "record": {"text": "nineteen characters"}},
    {"uri": "at://a/3", "record": {"text": "no author and no dates at all here"}, "likeCount": "many"},
    {"uri": "at://a/4", "record": {"text": "indexed time only, created missing"}, "indexedAt": "2023-11-12T00:00:00Z"},
    {"uri": "at://a/5", "record": {"text": "created time unreadable, indexed not used", "createdAt": "soon"},
     "indexedAt": "2023-11-12T00:00:00Z"},
    {"record": {"text": "a post without any uri is skipped"}},
    {"uri": "at://a/7", "record": "not an object"},
    "not an object",
    {"uri": "at://a/9", "record": {"text": "émigrés débattent ça ici"}}
  ]})");
  const std::vector<CrowdPost> posts = CrowdMood::parseBluesky(reply, kSearchTime);
  // An assertion that stops the test, because the checks below index up to posts[4].
  ASSERT_EQ(posts.size(), 5u);

  EXPECT_EQ(posts[0].source, "bluesky");
  // The id is a hash of the uri, not the uri itself, so stored ids have one fixed length whatever
  // the site sends.
  EXPECT_EQ(posts[0].id, CrowdMood::hash("at://a/1"));
  EXPECT_EQ(posts[0].author, "did:plc:a");
  EXPECT_EQ(posts[0].text, "exactly twenty chars");
  // 2023-11-10 08:00 UTC in Unix seconds, taken from createdAt.
  EXPECT_DOUBLE_EQ(posts[0].at, 1'699'603'200);
  EXPECT_EQ(posts[0].likes, 4);
  EXPECT_EQ(posts[0].reposts, 3);  // reposts plus quotes
  // The reply count arrives as the string "3" and is still read as a number; "many" in the third
  // element cannot be and becomes 0.
  EXPECT_EQ(posts[0].replies, 3);

  EXPECT_EQ(posts[1].author, "at://a/3");      // no author object: the uri
  EXPECT_DOUBLE_EQ(posts[1].at, kSearchTime);  // no time at all: the search's
  EXPECT_EQ(posts[1].likes, 0);
  EXPECT_DOUBLE_EQ(posts[2].at, 1'699'747'200);         // indexedAt when createdAt is missing
  EXPECT_DOUBLE_EQ(posts[3].at, kSearchTime);           // an unreadable createdAt is not replaced
  EXPECT_EQ(posts[4].id, CrowdMood::hash("at://a/9"));  // 24 characters, more bytes

  // A reply of the wrong shape, with posts as an object or an array at the top level, gives an
  // empty list and no exception.
  EXPECT_TRUE(CrowdMood::parseBluesky(JSONValue::parse(R"({"posts": {}})"), kSearchTime).empty());
  EXPECT_TRUE(CrowdMood::parseBluesky(JSONValue::parse("[]"), kSearchTime).empty());
}

// Each count fits in 64 bits alone, but reposts and quotes are added into one field: 9e18 + 9e18 =
// 1.8e19 is past the maximum of about 9.22e18, so the sum must stop there.
TEST(CrowdBlueskyReply, CountsWhoseSumLeavesTheRangeSaturate) {
  const JSONValue reply =
      JSONValue::parse(R"({"posts": [{"uri": "at://x", "record": {"text": "a post with huge counts"},
    "repostCount": 9000000000000000000, "quoteCount": 9000000000000000000}]})");
  const std::vector<CrowdPost> posts = CrowdMood::parseBluesky(reply, kSearchTime);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].reposts, std::numeric_limits<std::int64_t>::max());
}

// ---- Hacker News replies -------------------------------------------------------------------------

TEST(CrowdHackerNewsReply, CommentsAreCleanedTitledAndMeasuredWithoutTheTitle) {
  // The length rule looks at the cleaned comment before the story title is put in front. The
  // second comment has exactly 20 characters once its tags are gone and stays; the third has 19
  // and goes, although its title would have made it long enough. The last two fail for a numeric
  // objectID and a missing comment_text.
  const JSONValue reply = JSONValue::parse(R"({"hits": [
    {"objectID": "101", "author": "pg", "comment_text": "<p>The Fed will &quot;hold&quot; rates.</p>", "created_at_i": 1699990000,
     "story_title": "Fed meeting"},
    {"objectID": "102", "comment_text": "<i>short</i> but with tags!", "story_title": ""},
    {"objectID": "103", "comment_text": "<b>nineteen chars!!!!!</b>", "story_title": "A very long story title indeed"},
    {"objectID": 104, "comment_text": "an id that is not text is skipped"},
    {"objectID": "105"}
  ]})");
  const std::vector<CrowdPost> posts = CrowdMood::parseHackerNews(reply, kSearchTime);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].source, "hn");
  // The "hn:" prefix goes into the hash, so a bare number such as 101 gets an id tied to its site.
  EXPECT_EQ(posts[0].id, CrowdMood::hash("hn:101"));
  EXPECT_EQ(posts[0].author, "pg");
  EXPECT_EQ(posts[0].text, "[On \"Fed meeting\"] The Fed will \"hold\" rates.");
  EXPECT_DOUBLE_EQ(posts[0].at, 1'699'990'000);
  // These replies carry no reaction counts, so engagement stays at its floor of 1.
  EXPECT_DOUBLE_EQ(posts[0].engagement(), 1.0);
  EXPECT_EQ(posts[1].author, "102");                 // no author: the objectID
  EXPECT_EQ(posts[1].text, "short but with tags!");  // an empty story title adds nothing
  EXPECT_DOUBLE_EQ(posts[1].at, kSearchTime);
}

TEST(CrowdHackerNewsReply, ATimeThatIsNoDateCountsAsMissing) {
  // The third value is finite and would fit a 64-bit integer, yet lies some 54 million years
  // ahead. Testing for overflow alone would let it through; the range of the calendar has to be
  // checked.
  for (const char* created : {"1e300", "-1e300", "1.7e15"}) {
    SCOPED_TRACE(created);
    const JSONValue reply = JSONValue::parse(std::string(R"({"hits": [{"objectID": "101", "comment_text": )") +
                                             R"("a comment long enough to count", "created_at_i": )" + created + "}]}");
    const std::vector<CrowdPost> posts = CrowdMood::parseHackerNews(reply, kSearchTime);
    ASSERT_EQ(posts.size(), 1u);
    // The post itself is kept; only its date is replaced by the time of the search.
    EXPECT_DOUBLE_EQ(posts[0].at, kSearchTime);
  }
}

// ---- Text helpers --------------------------------------------------------------------------------

TEST(CrowdText, PlainRemovesMarkupBeforeDecodingReferences) {
  struct Case {
    const char* html;
    const char* text;
  };
  // A tag turns into a space and runs of white space then shrink to one, which is why
  // "paragraph.<p>Second" keeps its words apart. Decoding comes after tag removal, otherwise
  // "&lt;b&gt;" would become a tag and vanish. Anything between "<" and ">" counts as a tag, so "a
  // < b and c > d" shrinks to "a d", while an empty "<>" is left alone.
  const Case cases[] = {
      {"<p>First paragraph.<p>Second one.", "First paragraph. Second one."},
      {"a &lt;b&gt;visible tag&lt;/b&gt; stays", "a <b>visible tag</b> stays"},
      {"it&#x27;s &#39;quoted&#39; &amp; &quot;fine&quot; &#x2F; ok", "it's 'quoted' & \"fine\" / ok"},
      {"&amp;lt; is decoded once", "&lt; is decoded once"},
      {"  lots \n\n of\t\tspace  ", "lots of space"},
      {"<a href=\"x\">link</a> text", "link text"},
      {"a < b and c > d", "a d"},
      {"<>", "<>"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(CrowdMood::plain(c.html), c.text);
  }
}

TEST(CrowdText, HashIsTwentyHexDigitsOfSha256) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a3...
  EXPECT_EQ(CrowdMood::hash("abc"), "ba7816bf8f01cfea4141");
  // The same input must give the same id in every run, since ids from earlier searches are
  // compared with new ones to spot posts already stored.
  EXPECT_EQ(CrowdMood::hash("hn:1"), CrowdMood::hash("hn:1"));
  EXPECT_NE(CrowdMood::hash("hn:1"), CrowdMood::hash("hn:2"));
}

TEST(CrowdText, FingerprintKeepsLettersOnly) {
  // Links and mentions are removed whole, not just stripped of their punctuation; otherwise
  // "httpsxcom" or "fedwatch" would end up in the result and near copies would differ.
  EXPECT_EQ(CrowdMood::fingerprint("Rates UP! see https://x.com/a?b=1 @fed_watch 2024"), "ratesupsee");
  // Letters outside ASCII are kept and lowercased too, so texts in other scripts do not collapse
  // into an empty fingerprint.
  EXPECT_EQ(CrowdMood::fingerprint("Ça VA, Москва?"), "çavaмосква");
  EXPECT_EQ(CrowdMood::fingerprint("123 456 !!!"), "");
  const std::string longText(120, 'a');
  // The cut at 90 means that long texts which differ only after their first 90 letters count as
  // copies.
  EXPECT_EQ(CrowdMood::fingerprint(longText), std::string(90, 'a'));
}

// ---- Cleaning ------------------------------------------------------------------------------------

TEST(CrowdClean, DropsRepeatsNearCopiesAndAuthorsPastTheirCap) {
  // Input order matters only between posts of equal engagement. The ranking comes first, so the
  // copy that survives is the most engaging one, not the first one found.
  struct Case {
    const char* name;
    std::vector<CrowdPost> posts;
    // The most posts that one author may keep; zero keeps none.
    std::int64_t perAuthor;
    // Ids known from before this call; a post with one of them is dropped.
    std::set<std::string> already;
    // The expected ids in output order, most engaging first.
    std::vector<std::string> kept;
  };
  const std::string base = "Rates will rise again next month";
  // In the near-copy case both texts reduce to "rateswillriseagainnextmonth", and b wins with 5
  // likes against 0. In the last case b is refused because its author x already has a, but b has
  // claimed "secondtext" by then, so c from another author goes as well. That holds only while the
  // text is claimed before the author's cap is tested.
  const Case cases[] = {
      {"same id twice (both Bluesky sorts)", {post("a", "x", base), post("a", "x", base)}, 2, {}, {"a"}},
      {"an id already stored", {post("a", "x", base), post("b", "y", "something else entirely here")}, 2, {"a"}, {"b"}},
      {"near copies: links, mentions, case, digits, punctuation",
       {post("a", "x", base), post("b", "y", "RATES will rise again, next month!!! https://t.co/1 @bob 42", 5)},
       2,
       {},
       {"b"}},
      {"equal engagement keeps the earlier", {post("a", "x", base), post("b", "y", base)}, 2, {}, {"a"}},
      {"posts without letters share the empty fingerprint",
       {post("a", "x", "123"), post("b", "y", "456")},
       2,
       {},
       {"a"}},
      {"an author's two most engaging",
       {post("a", "x", "first distinct text", 1), post("b", "x", "second distinct text", 9),
        post("c", "x", "third distinct text", 5)},
       2,
       {},
       {"b", "c"}},
      {"no cap at zero", {post("a", "x", base)}, 0, {}, {}},
      {"a post dropped for its author still claims its text",
       {post("a", "x", "first text", 3), post("b", "x", "second text", 2), post("c", "y", "second text", 1)},
       1,
       {},
       {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(CrowdMood::clean(c.posts, c.perAuthor, c.already)), c.kept);
  }
}

// ---- The reading ---------------------------------------------------------------------------------

TEST(CrowdReading, WorkedExample) {
  // The weights are 1·2 = 2, 0.5·2 = 1 and 1·1 = 1. Relevance 0.5 is just enough, 0.49 is not; the
  // last post would otherwise weigh 24.5 and swamp the rest.
  const std::vector<ScoredPost> posts = {scored("bluesky", 1, 2, 0.8), scored("bluesky", 0.5, 2, -0.6),
                                         scored("hn", 1, 1, 0.1), scored("hn", 0.49, 50, 1)};
  const std::optional<MoodReading> r = CrowdMood::reading(posts, kSearchTime);
  ASSERT_TRUE(r.has_value());
  EXPECT_DOUBLE_EQ(r->t, kSearchTime);
  // (2·0.8 - 1·0.6 + 1·0.1) / 4 = 1.1 / 4.
  EXPECT_DOUBLE_EQ(r->lean, 0.275);
  // Shares are taken by weight among posts that take a side: 2 for yes against 1 for no. The
  // stance of 0.1 is too weak for a side, so its weight is left out here though it counts in the
  // lean.
  EXPECT_DOUBLE_EQ(r->yesShare, 2.0 / 3);
  // Works out as 1 - |2·(2/3) - 1|: 0 when one side has everything, 1 when the sides are even.
  EXPECT_DOUBLE_EQ(r->split, 2.0 / 3);
  EXPECT_EQ(r->posts, 3);  // the irrelevant post changes nothing
  EXPECT_EQ(r->sided, 2);
  EXPECT_EQ(r->sources, "Bluesky 2 \u00b7 Hacker News 1");
  EXPECT_TRUE(r->thin());
}

TEST(CrowdReading, Edges) {
  EXPECT_FALSE(CrowdMood::reading({}, kSearchTime));
  EXPECT_FALSE(CrowdMood::reading({scored("hn", 0.49, 1, 1)}, kSearchTime));
  // The post is relevant, but its weight is 1·0 = 0. The lean would be a division by zero, so no
  // reading is given.
  EXPECT_FALSE(CrowdMood::reading({scored("hn", 1, 0, 1)}, kSearchTime));  // weighs nothing

  // Stances of exactly ±0.15 take no side but count in posts and lean.
  std::optional<MoodReading> r =
      CrowdMood::reading({scored("hn", 1, 1, 0.15), scored("hn", 1, 1, -0.15), scored("x", 1, 2, 0.2)}, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->posts, 3);
  EXPECT_EQ(r->sided, 1);
  // The two weak stances cancel out, but their weights stay in the divisor: 2·0.2 / (1 + 1 + 2).
  EXPECT_DOUBLE_EQ(r->lean, 0.4 / 4);
  EXPECT_DOUBLE_EQ(r->yesShare, 1);
  EXPECT_DOUBLE_EQ(r->split, 0);
  EXPECT_EQ(r->sources, "Hacker News 2 \u00b7 X 1");

  // No side taken at all.
  r = CrowdMood::reading({scored("hn", 1, 1, 0)}, 0);
  ASSERT_TRUE(r);
  // With no weight on either side the share would be 0/0; an even 0.5 is used, and the split of 1
  // follows from it.
  EXPECT_DOUBLE_EQ(r->yesShare, 0.5);
  EXPECT_DOUBLE_EQ(r->split, 1);
  EXPECT_EQ(r->sided, 0);

  // A source in other capitals is its own label, counted apart.
  r = CrowdMood::reading({scored("Bluesky", 1, 1, 1), scored("bluesky", 1, 1, 1), scored("bluesky", 1, 1, 1)}, 0);
  ASSERT_TRUE(r);
  // The larger count comes first even though the other source appeared first in the input.
  EXPECT_EQ(r->sources, "Bluesky 2 \u00b7 Bluesky 1");

  // Eight posts are enough for a reading not to be thin; the three in the worked example were too
  // few.
  MoodReading eight;
  eight.posts = 8;
  EXPECT_FALSE(eight.thin());
}

TEST(CrowdReading, Labels) {
  EXPECT_EQ(CrowdMood::label("bluesky"), "Bluesky");
  EXPECT_EQ(CrowdMood::label("hn"), "Hacker News");
  EXPECT_EQ(CrowdMood::label("x"), "X");
  // Matching is exact, and a source without a label of its own is returned unchanged.
  EXPECT_EQ(CrowdMood::label("HN"), "HN");
  EXPECT_EQ(CrowdMood::label("mastodon"), "mastodon");
}

// ---- JSON forms ----------------------------------------------------------------------------------

TEST(CrowdRecordsJSON, XMoodOptionalKeysAndDates) {
  // Dates are written as seconds from 978'307'200, the Unix time of 2001-01-01 00:00 UTC, so this
  // one appears as 100. Fields are given by position; swapping yesShare and lean would still
  // compile.
  XMood full{7, 0.6, -0.2, 120, "mostly hopeful", "economy", 978'307'200 + 100};
  const JSONValue json = full.json();
  EXPECT_EQ(
      json.text(),
      R"({"at":100,"lean":-0.2,"questionID":7,"sample":120,"sphere":"economy","summary":"mostly hopeful","yesShare":0.6})");
  EXPECT_EQ(XMood::fromJSON(json), full);

  // A null lean and the absent yesShare and sample read alike, as no value. The summary may be
  // empty but its key must be there, as the last check shows.
  const std::optional<XMood> bare =
      XMood::fromJSON(JSONValue::parse(R"({"questionID": 3, "summary": "", "sphere": "s", "at": 0, "lean": null})"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->yesShare || bare->lean || bare->sample);
  EXPECT_DOUBLE_EQ(bare->at, 978'307'200);
  EXPECT_FALSE(XMood::fromJSON(JSONValue::parse(R"({"questionID": 3, "sphere": "s", "at": 0})")));  // no summary
}

TEST(CrowdRecordsJSON, MoodReadingNeedsEveryKey) {
  const MoodReading r{978'307'200 + 5, 0.25, -0.5, 0.5, 10, 4, "Bluesky 10"};
  EXPECT_EQ(MoodReading::fromJSON(r.json()), r);
  // Has the other six keys but no sources, which is enough for the record to be refused.
  JSONValue missing = JSONValue::parse(R"({"t": 1, "yesShare": 0.5, "lean": 0, "split": 1, "posts": 1, "sided": 0})");
  EXPECT_FALSE(MoodReading::fromJSON(missing));
}

// A stored time that is no date the calendar holds reads like a missing one: the record is
// not read.
TEST(CrowdRecordsJSON, TimesThatAreNoDatesDoNotRead) {
  // The values are spliced in as bare JSON numbers, so the parser accepts them and the refusal
  // comes from the date check. A parsed search post gets the search time in this case, but a
  // stored record has no such replacement.
  for (const char* t : {"1e300", "-1e300", "1.7e15"}) {
    SCOPED_TRACE(t);
    const std::string at(t);
    EXPECT_FALSE(MoodReading::fromJSON(JSONValue::parse(
        R"({"t": )" + at + R"(, "yesShare": 0.5, "lean": 0, "split": 1, "posts": 1, "sided": 0, "sources": "x"})")));
    EXPECT_FALSE(
        XMood::fromJSON(JSONValue::parse(R"({"questionID": 3, "summary": "", "sphere": "s", "at": )" + at + "}")));
  }
}

}  // namespace
}  // namespace drovi

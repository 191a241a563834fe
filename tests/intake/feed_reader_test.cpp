// The feed reader against feeds served by a loopback stub: RSS 2.0, RDF and Atom items
// into signals, what is passed over, broken and hostile documents, and failures.
#include "drovi/intake/feed_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drovi/llm/llm.h"
#include "drovi/seed/seed_data.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;

// 2024-03-05 10:00:00 UTC.
constexpr TimePoint kMarch5At10 = 1'709'632'800;
// Item times with an offset are checked in UTC: 10:00 at +01:00 is 09:00 UTC, so the expected
// value is kMarch5At10 minus this.
constexpr double kAnHour = 3600;

// The parts of a signal that differ from item to item. Source name and kind are the same for a
// whole feed, so expectSignals takes them once as arguments.
struct Expected {
  std::string url;
  std::string title;
  std::string body;
  // Empty both when the item gives no date and when its date cannot be read, as with "not a date"
  // in the RSS test.
  std::optional<TimePoint> publishedAt;
};

// Compares by position, so the order of the signals is part of what is tested. The ASSERT on the
// size ends only this helper, not the test that called it: statements after the call still run and
// must not count on the sizes having matched.
void expectSignals(const std::vector<NewSignal>& actual, const std::vector<Expected>& expected, const std::string& name,
                   const std::string& kind) {
  // Must come before the loop, which indexes `actual` by the length of `expected` and would read
  // past the end of a shorter result.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("signal " + std::to_string(i));
    EXPECT_EQ(actual[i].sourceKind, kind);
    EXPECT_EQ(actual[i].sourceName, name);
    EXPECT_EQ(actual[i].url, expected[i].url);
    EXPECT_EQ(actual[i].title, expected[i].title);
    EXPECT_EQ(actual[i].body, expected[i].body);
    EXPECT_EQ(actual[i].publishedAt, expected[i].publishedAt);
  }
}

// The count is of pieces, not bytes: 1,300 times the two-byte "é" is 2,600 bytes. Zero times gives
// an empty string.
std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The OutsideDocumentError text `call` fails with, or "" when it does not fail that way.
template <class F>
std::string outsideErrorOf(F&& call) {
  // Any other standard exception comes back as text with the prefix "other error: ", so a test
  // that compares messages fails showing what was really thrown. Only a call that throws nothing
  // gives "". The more specific handler has to stand first, because the first one that matches is
  // taken.
  try {
    call();
  } catch (const OutsideDocumentError& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("other error: ") + error.what();
  }
  return "";
}

// googletest builds a new fixture for each TEST_F, so served replies and recorded requests do not
// carry over between tests. Inside one test they do, which matters to the loops that fetch several
// documents.
class FeedReaderTest : public ::testing::Test {
 protected:
  // Serves `document` at /feed and reads it; `problem` receives why it was read only in part.
  std::vector<NewSignal> serveAndFetch(const std::string& document,
                                       const std::string& contentType = "application/rss+xml",
                                       std::string* problem = nullptr) {
    // Loops call this once per document on the same path, and rely on the fetch that follows
    // getting the document just registered. With `problem` left null a partial read still returns
    // its items, but the reason is not available to the test.
    StubReply reply;
    reply.body = document;
    reply.contentType = contentType;
    server_.on("GET", "/feed", {reply});
    return FeedReader::fetch("Example", server_.url("/feed"), "rss", options(), problem);
  }

  // Failure texts quote the address that was fetched, so expected messages are built from this and
  // not from a fixed string.
  std::string feedURL() const { return server_.url("/feed"); }

  // Hands waiting over to the fake sleeper instead of the real one. The options hold a plain
  // pointer to a member of the fixture, so they must not be used after the test has ended.
  HTTPOptions options() {
    HTTPOptions o;
    o.sleeper = &sleeper_;
    return o;
  }

  StubHttpServer server_;
  FakeSleeper sleeper_;
};

// Eight items go in and six signals come out: the item whose only address is a URN and the one
// whose title is nothing but markup are passed over. The first title is decoded twice: XML turns
// it into "Fish &amp; chips&#8230;", and the cleaning then gives "&" and three plain dots.
TEST_F(FeedReaderTest, RSSItemsBecomeSignals) {
  // The limit counts characters, not bytes. These 1,300 are over it, while the 1,200 of the
  // "Exact" item, already 2,400 bytes, must stay whole.
  const std::string longBody = repeated("\xc3\xa9", 1300);  // "é", two bytes each
  // Content comes before the description in the first item and after it in "Child elements", so
  // the description must win in either order; content is used only where no description exists.
  // Text before and inside a child element is dropped, so "Lost <b>bold</b> kept tail" leaves
  // "kept tail". The raw string is closed and reopened around the two long bodies to splice them
  // in.
  const std::string feed = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"
     xmlns:dc="http://purl.org/dc/elements/1.1/">
<channel>
  <title>Channel title is not an item</title>
  <link>https://example.org/</link>
  <description>Channel description</description>
  <item>
    <title>Fish &amp;amp; chips&amp;#8230;</title>
    <link>https://example.org/a</link>
    <content:encoded><![CDATA[<p>Full <b>content</b> loses</p>]]></content:encoded>
    <description>&lt;p&gt;Short &lt;i&gt;summary&lt;/i&gt;&lt;/p&gt;</description>
    <pubDate>Tue, 05 Mar 2024 10:00:00 GMT</pubDate>
  </item>
  <item>
    <title>  Guid fallback
    </title>
    <link></link>
    <guid isPermaLink="true">https://example.org/b</guid>
    <description>Two

      words</description>
    <dc:date>2024-03-05T10:00:00+01:00</dc:date>
  </item>
  <item>
    <title>URN only</title>
    <guid isPermaLink="false">urn:uuid:4f1b2c3d</guid>
  </item>
  <item>
    <title>&lt;b&gt;&lt;/b&gt;</title>
    <link>https://example.org/markup-only</link>
  </item>
  <item>
    <title>Child elements</title>
    <link>https://example.org/c</link>
    <description>Lost <b>bold</b> kept tail</description>
    <content:encoded>Content never replaces a description</content:encoded>
    <pubDate>not a date</pubDate>
  </item>
  <item>
    <title>Only content</title>
    <link>https://example.org/d</link>
    <content:encoded><![CDATA[<p>From the content</p>]]></content:encoded>
  </item>
  <item>
    <title>Long</title>
    <link>https://example.org/long</link>
    <description>)" + longBody +
                           R"(</description>
  </item>
  <item>
    <title>Exact</title>
    <link>https://example.org/exact</link>
    <description>)" + repeated("\xc3\xa9", 1200) +
                           R"(</description>
  </item>
</channel>
</rss>)";
  const std::vector<NewSignal> signals = serveAndFetch(feed);
  expectSignals(signals,
                {
                    {"https://example.org/a", "Fish & chips...", "Short summary", kMarch5At10},
                    {"https://example.org/b", "Guid fallback", "Two words", kMarch5At10 - kAnHour},
                    {"https://example.org/c", "Child elements", "kept tail", std::nullopt},
                    {"https://example.org/d", "Only content", "From the content", std::nullopt},
                    // Cut to 1,200 characters, the last of them the cut mark; exactly 1,200 stay.
                    {"https://example.org/long", "Long", repeated("\xc3\xa9", 1199) + "\u2026", std::nullopt},
                    {"https://example.org/exact", "Exact", repeated("\xc3\xa9", 1200), std::nullopt},
                },
                "Example", "rss");
  // One request for the whole feed: the links of its items are not followed.
  ASSERT_EQ(server_.requestsTo("GET", "/feed").size(), 1u);
}

// Items stand beside the channel here, not in it, and the date element is written in capitals yet
// must be read. The item r2 opens while r0 is still open: r0 is given up, r2 keeps its own title
// and link, and the leftover end tag of r0 must not add another signal.
TEST_F(FeedReaderTest, RDFItemsInTheirOwnEncoding) {
  // ISO-8859-1 bytes: "Caf\xe9" is "Café".
  const std::string feed =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" xmlns=\"http://purl.org/rss/1.0/\"\n"
      "         xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "<channel rdf:about=\"https://example.org/\"><title>Outlet</title><link>https://example.org/</link>\n"
      "  <items><rdf:Seq><rdf:li rdf:resource=\"https://example.org/r1\"/></rdf:Seq></items></channel>\n"
      "<item rdf:about=\"https://example.org/r1\"><title>Caf\xe9 news</title><link>https://example.org/r1</link>\n"
      "  <description>Body</description><DC:DATE>2024-03-05T10:00:00Z</DC:DATE></item>\n"
      "<item rdf:about=\"https://example.org/r0\"><title>Dropped unfinished</title>\n"
      "<item rdf:about=\"https://example.org/r2\"><title>Second</title><link>https://example.org/r2</link></item>\n"
      "</item>\n"
      "</rdf:RDF>";
  // The title is expected in UTF-8: the single byte E9 of the document becomes the two bytes C3
  // A9. An item without description or date gives an empty body and no time, and is still a
  // signal.
  expectSignals(serveAndFetch(feed),
                {
                    {"https://example.org/r1", "Caf\xc3\xa9 news", "Body", kMarch5At10},
                    {"https://example.org/r2", "Second", "", std::nullopt},
                },
                "Example", "rss");
}

// Five entries give four signals. Links marked "self" or "edit" and an empty href do not count as
// the address; an id stands in only if it is a web address, so the "tag:" id alone yields nothing.
// The summary wins although it follows the content. With both dates present "published" is taken:
// the second entry gives 5 March, not the 6 March of its update.
TEST_F(FeedReaderTest, AtomEntriesTakeTheirAlternateLink) {
  const std::string feed = R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <title>Feed</title>
  <link rel="self" href="https://example.org/feed"/>
  <entry>
    <title type="html">Self then alternate</title>
    <link rel="self" href="https://example.org/self"/>
    <link rel="alternate" type="text/html" href="https://example.org/e1?a=1&amp;b=2"/>
    <id>tag:example.org,2024:1</id>
    <content type="html">Content loses</content>
    <summary>Summary wins</summary>
    <updated>2024-03-05T10:00:00Z</updated>
  </entry>
  <entry>
    <title>No rel</title>
    <link href="https://example.org/e2"/>
    <content type="html">&lt;p&gt;Only content&lt;/p&gt;</content>
    <published>2024-03-05T10:00:00Z</published>
    <updated>2024-03-06T10:00:00Z</updated>
  </entry>
  <entry>
    <title>Empty href</title>
    <link href=""/>
    <link rel="alternate" href="https://example.org/e3"/>
  </entry>
  <entry>
    <title>Tag id only</title>
    <id>tag:example.org,2024:4</id>
  </entry>
  <entry>
    <title>Address id</title>
    <link rel="edit" href="https://example.org/edit5"/>
    <id>https://example.org/e5</id>
  </entry>
</feed>)";
  expectSignals(serveAndFetch(feed, "application/atom+xml"),
                {
                    {"https://example.org/e1?a=1&b=2", "Self then alternate", "Summary wins", kMarch5At10},
                    {"https://example.org/e2", "No rel", "Only content", kMarch5At10},
                    {"https://example.org/e3", "Empty href", "", std::nullopt},
                    {"https://example.org/e5", "Address id", "", std::nullopt},
                },
                "Example", "rss");
}

// The mismatch lies in the third item, where the description ends while <b> is still open. That
// item has not ended, so it is lost, and the well-formed fourth one is not reached. No `problem`
// is passed here, and the partial read must return the first two items without throwing.
TEST_F(FeedReaderTest, ItemsBeforeAMalformedPartAreKept) {
  const std::string feed = R"(<rss><channel>
<item><title>One</title><link>https://example.org/1</link></item>
<item><title>Two</title><link>https://example.org/2</link></item>
<item><title>Three</title><link>https://example.org/3</link><description>broken <b>tag</description></item>
<item><title>Four</title><link>https://example.org/4</link></item>
</channel></rss>)";
  expectSignals(
      serveAndFetch(feed),
      {{"https://example.org/1", "One", "", std::nullopt}, {"https://example.org/2", "Two", "", std::nullopt}},
      "Example", "rss");
}

// A document without items is the feed's failure, said in the feed's terms (not as a model's
// answer), with the parser's reason when it could not read the document.
TEST_F(FeedReaderTest, DocumentsWithoutItemsFail) {
  // All of these are served as text/html, yet only the pages whose markup is HTML are called HTML;
  // the empty RSS channel and the JSON text get their own messages. The verdict therefore has to
  // come from the document, not from its content type. An item that was opened but never ended
  // does not count as an item.
  const struct {
    std::string document;
    std::string after;  // the text after "the feed at URL"
  } cases[] = {
      {"<!DOCTYPE html><html><head><title>Not found</title></head><body><p>Gone<br></p></body></html>",
       " is not a feed (an HTML page)"},
      {"<html><head><title>Error</title></head><body><h1>503</h1></body></html>", " is not a feed (an HTML page)"},
      {"\n<!doctype html><HTML><body>Moved</body></HTML>", " is not a feed (an HTML page)"},
      {"<rss><channel><title>Empty</title></channel></rss>", " has no items"},
      {"<rss><channel><item><title>Never finished</title>",
       " has no items: Extra content at the end of the document (line 1)"},
      {"{\"items\": []}", " has no items: Document is empty (line 1)"},
      {"", " is empty"},
      {" \r\n", " is empty"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, so a parser reason that is added, missing or worded
    // differently fails the case. A call that does not throw shows up as an empty string.
    EXPECT_EQ(outsideErrorOf([&] { serveAndFetch(c.document, "text/html"); }), "the feed at " + feedURL() + c.after)
        << c.document;
  }
  // Read from memory, the feed has no address to name.
  EXPECT_EQ(outsideErrorOf([] { FeedReader::read("<rss/>", "Example", "rss"); }), "the feed has no items");
  // Items that are all passed over are not a failure.
  EXPECT_TRUE(serveAndFetch("<rss><item><title>No address</title></item></rss>").empty());
}

// The addresses fail for different reasons: empty, no scheme, a relative path, a space in the
// host, a scheme other than the web's, and a line break inside. The message repeats the address
// exactly as given, so for the empty one it ends right after the colon and space.
TEST_F(FeedReaderTest, BadAddressesAndErrorRepliesFail) {
  for (const std::string address : {"", "not an address", "/relative/feed.xml", "https://exa mple.org/feed",
                                    "file:///etc/passwd", "https://example.org/\nfeed"}) {
    EXPECT_EQ(outsideErrorOf([&] { FeedReader::fetch("Example", address, "rss", options()); }),
              "bad feed address: " + address);
  }
  // Has to be checked before the part below, which does send a request to the same server.
  EXPECT_EQ(server_.requestCount(), 0u);

  // An error reply is reported as an LLMError of kind Http that carries the status and the bare
  // host, not as a fault of the document. Its HTML body is not examined as a feed.
  server_.on("GET", "/broken", {StubReply::html(500, "<p>Internal trouble</p>")});
  try {
    FeedReader::fetch("Example", server_.url("/broken"), "rss", options());
    // Without this a fetch that returned normally would skip the handler and the test would pass.
    ADD_FAILURE() << "a 500 was accepted";
  } catch (const LLMError& error) {
    EXPECT_EQ(error.kind(), LLMError::Kind::Http);
    EXPECT_EQ(error.status(), 500);
    EXPECT_EQ(error.host(), "127.0.0.1");
  }
}

// Documents that try to make the parser read a file, reach the network or expand entities
// without end. Nothing outside the document is read and nothing is expanded: the reading
// stops at the first use of such an entity (or passes it over when the document names an
// external DTD, which is not loaded), keeping the items before it.
TEST_F(FeedReaderTest, HostileDocumentsReadNothingAndExpandNothing) {
  // The file and the network reply hold different texts that both contain "MARKER", so one search
  // further down detects a leak from either.
  test::TempDir dir;
  const std::string secretPath = dir.file("secret.txt").string();
  // The stream is a temporary: it is destroyed at the end of this statement, which writes and
  // closes the file before the first document is read.
  std::ofstream(secretPath) << "SECRET-MARKER";
  const std::string secret = "file://" + secretPath;
  const std::string net = server_.url("/outside");
  // Answers every address under /outside with a declaration of the entity "leak". If the remote
  // parameter entity were loaded, the "&leak;" in a later case would turn into the network marker.
  server_.onPrefix("GET", "/outside", {StubReply::html(200, "<!ENTITY leak \"NETWORK-MARKER\">")});

  // Each level names the one below ten times: lol1 is 30 bytes, lol2 is 300, and lol9 would be
  // 3,000,000,000. Expanding it even once would be noticed by time and memory alone.
  std::string laughs = "<!ENTITY lol0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    const std::string previous = "&lol" + std::to_string(i - 1) + ";";
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + repeated(previous, 10) + "\">";
  }
  // A complete item placed ahead of the harmful part. Whether it survives tells a reading that
  // stopped midway from one that failed as a whole.
  const std::string before = "<item><title>Before</title><link>https://example.org/before</link></item>";
  // The two last fields select the expected outcome together. No titles: the fetch fails and
  // `problem` is the reason in its message. Titles with a problem: a partial read. Titles with an
  // empty problem: the document counts as read whole, even where an entity was passed over, as in
  // "Laugh &lol9;" giving "Laugh".
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> titles;
    std::string problem;  // why the feed was read only in part, or why it failed
  } cases[] = {
      {"external entity naming a local file",
       "<!DOCTYPE rss [<!ENTITY xxe SYSTEM \"" + secret + "\">]><rss>" + before +
           "<item><title>Leak &xxe;</title><link>https://example.org/leak</link></item></rss>",
       {"Before"},
       "Entity 'xxe' not defined (line 1)"},
      {"external entity on the network",
       "<!DOCTYPE rss [<!ENTITY net SYSTEM \"" + net + "/entity\">]><rss>" + before +
           "<item><title>&net;</title><link>https://example.org/net</link></item></rss>",
       {"Before"},
       "Entity 'net' not defined (line 1)"},
      {"nested entities",
       "<!DOCTYPE rss [" + laughs + "]><rss>" + before +
           "<item><title>&lol9;</title><link>https://example.org/laugh</link></item></rss>",
       {"Before"},
       "Entity 'lol9' not defined (line 1)"},
      {"external DTD with nested entities",
       "<!DOCTYPE rss SYSTEM \"" + net + "/dtd\" [" + laughs + "]><rss>" + before +
           "<item><title>Laugh &lol9;</title><link>https://example.org/laugh</link></item></rss>",
       {"Before", "Laugh"},
       ""},
      {"parameter entities from a file and the network",
       "<!DOCTYPE rss [<!ENTITY % file SYSTEM \"" + secret + "\"><!ENTITY % remote SYSTEM \"" + net +
           "/pe\">%file;%remote;]><rss>" + before + "</rss>",
       {},
       "PEReference: %file; not found (line 1)"},
      {"parameter entities beside an external DTD",
       "<!DOCTYPE rss SYSTEM \"" + secret + "\" [<!ENTITY % file SYSTEM \"" + secret +
           "\"><!ENTITY % remote SYSTEM \"" + net + "/pe\">%file;%remote;]><rss>" + before +
           "<item><title>After &leak;</title><link>https://example.org/a</link></item></rss>",
       {"Before", "After"},
       ""},
      // An XHTML name is always XHTML's character, whatever the document declares under it.
      {"XHTML names declared as nested and external entities",
       "<!DOCTYPE rss [" + laughs + "<!ENTITY eacute \"&lol9;\"><!ENTITY copy SYSTEM \"" + secret + "\">]><rss>" +
           before + "<item><title>Caf&eacute; &copy;</title><link>https://example.org/cafe</link></item></rss>",
       {"Before", "Caf\u00e9 \u00a9"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of the cases before, so that the count at the end of the loop body
    // belongs to this document alone.
    server_.clearRequests();
    // Stays empty when the fetch fails, which makes the comparison of titles hold for those cases
    // too.
    std::vector<NewSignal> signals;
    // Starts with a value that matches no expectation, so the reader has to overwrite it, with an
    // empty text when nothing was lost.
    std::string problem = "unset";
    if (c.titles.empty()) {
      EXPECT_EQ(outsideErrorOf([&] { serveAndFetch(c.document); }),
                "the feed at " + feedURL() + " has no items: " + c.problem);
    } else {
      signals = serveAndFetch(c.document, "application/rss+xml", &problem);
      EXPECT_EQ(problem, c.problem.empty() ? "" : "the feed at " + feedURL() + " was read only in part: " + c.problem);
    }
    std::vector<std::string> titles;
    for (const NewSignal& signal : signals) {
      titles.push_back(signal.title);
      // No title or link in the documents contains "lol" in plain text, so a match means that an
      // entity was expanded or its reference left standing as text. New cases must keep to this.
      for (const std::string* field : {&signal.title, &signal.body, &signal.url}) {
        EXPECT_EQ(field->find("MARKER"), std::string::npos) << *field;
        EXPECT_EQ(field->find("lol"), std::string::npos) << *field;
      }
    }
    EXPECT_EQ(titles, c.titles);
    // A request for the DTD or an entity under /outside would go to this same server and raise the
    // count to two.
    EXPECT_EQ(server_.requestCount(), 1u) << "only the feed itself is fetched";
  }
}

// Feeds written for the web use XHTML's named entities without declaring them: they read as
// their characters, in text and in link attributes, however many there are.
TEST_F(FeedReaderTest, XHTMLEntitiesReadAsTheirCharacters) {
  std::string problem = "unset";
  // The third description is 400,000 bytes of entity references, 50,000 in number, and only 1,200
  // characters of the result are kept. The count is there to show that many harmless references do
  // not stop the reading, so `problem` must still come out empty.
  const std::string feed = R"(<?xml version="1.0"?><rss version="2.0"><channel>
<item><title>Markets open</title><link>https://example.org/1</link></item>
<item><title>Caf&eacute; opens&nbsp;today</title><link>https://example.org/2</link>
  <description>5&nbsp;&euro; &mdash; &Omega;&hellip;</description></item>
<item><title>Many</title><link>https://example.org/3</link><description>)" +
                           repeated("&eacute;", 50'000) + R"(</description></item>
</channel></rss>)";
  expectSignals(serveAndFetch(feed, "application/rss+xml", &problem),
                {{"https://example.org/1", "Markets open", "", std::nullopt},
                 // The no-break space reaches the cleaner, which makes every white space a space.
                 {"https://example.org/2", "Caf\u00e9 opens today", "5 \u20ac \u2014 \u03a9\u2026", std::nullopt},
                 {"https://example.org/3", "Many", repeated("\u00e9", 1199) + "\u2026", std::nullopt}},
                "Example", "rss");
  EXPECT_EQ(problem, "");

  // In an attribute an XHTML name is read too; an escaped ampersand stays an ampersand.
  const std::string atom = R"(<feed xmlns="http://www.w3.org/2005/Atom">
<entry><title>Z&uuml;rich</title><link href="https://example.org/z&uuml;rich?a=1&amp;eacute;=2&amp;b=&#233;"/></entry>
</feed>)";
  // The address is decoded once only: "&amp;eacute;" becomes the literal text "&eacute;" and must
  // not go on to become "é". A title differs, since it is cleaned as HTML after the XML has been
  // read.
  expectSignals(serveAndFetch(atom, "application/atom+xml", &problem),
                {{"https://example.org/z\u00fcrich?a=1&eacute;=2&b=\u00e9", "Z\u00fcrich", "", std::nullopt}},
                "Example", "rss");
  EXPECT_EQ(problem, "");
}

// A feed that breaks after some items keeps them and says that it was read only in part, and
// why; libxml2's own words never reach standard error.
TEST_F(FeedReaderTest, AFeedReadOnlyInPartSaysWhy) {
  const std::string first = "<item><title>Kept</title><link>https://example.org/kept</link></item>";
  // In the Shift_JIS case 400 further items stand before the bad bytes, so the reader has items in
  // hand when the conversion fails. There 0x81 opens a two-byte character that 0x20 cannot
  // complete. That message carries no line number, unlike the other two.
  const struct {
    const char* name;
    std::string document;
    std::string problem;
  } cases[] = {
      {"an entity neither XML nor XHTML knows", "<rss>" + first + "<item><title>A &bogus; b</title></item></rss>",
       "Entity 'bogus' not defined (line 1)"},
      {"a broken tag", "<rss>" + first + "\n<item><title>Two</b></item></rss>",
       "Opening and ending tag mismatch: title line 2 and b (line 2)"},
      {"bytes its declared encoding cannot read",
       "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><rss>" + first + repeated(first, 400) +
           "<item><title>\x81\x20\xff\xfe</title></item></rss>",
       "input conversion failed due to input error, bytes 0x81 0x20 0xFF 0xFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    // The capture covers just the fetch and is ended by GetCapturedStderr. An assertion that
    // returns must not be put between the two, or the capture would stay on.
    testing::internal::CaptureStderr();
    const std::vector<NewSignal> signals = serveAndFetch(c.document, "application/rss+xml", &problem);
    const std::string written = testing::internal::GetCapturedStderr();
    // Guards the call to front() below. Only the first signal is checked, not how many were read
    // before the break.
    ASSERT_FALSE(signals.empty());
    EXPECT_EQ(signals.front().title, "Kept");
    EXPECT_EQ(problem, "the feed at " + feedURL() + " was read only in part: " + c.problem);
    EXPECT_EQ(written, "");
  }
}

// "Read only in part" is said when items may have been lost, and only then: a problem after the
// feed's last element has ended lost nothing; one inside it may have.
TEST_F(FeedReaderTest, PartlyIsSaidOnlyWhenItemsMayHaveBeenLost) {
  // Both items are complete in all the cases, so two signals are expected whether or not something
  // after them was lost.
  const std::string items =
      "<item><title>One</title><link>https://example.org/1</link></item>"
      "<item><title>Two</title><link>https://example.org/2</link></item>";
  struct Case {
    const char* name;
    std::string document;
    bool partial;
  };
  // The first two cases break after the root element has closed, where no item of the feed can
  // follow. In the last two the root is still open, and a third item has begun that does not
  // arrive.
  const std::vector<Case> cases = {
      {"text after the end", "<rss><channel>" + items + "</channel></rss>\n<p>served by a proxy</p>", false},
      {"a second root element", "<rss><channel>" + items + "</channel></rss><rss/>", false},
      {"a break inside the channel",
       "<rss><channel>" + items + "<item><title>A &bogus; b</title></item></channel></rss>", true},
      {"cut short", "<rss><channel>" + items + "<item><title>Thr", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem = "unset";
    const std::vector<NewSignal> signals = FeedReader::read(c.document, "Example", "rss", &problem);
    EXPECT_EQ(signals.size(), 2u);
    EXPECT_EQ(problem.starts_with("the feed was read only in part: "), c.partial) << problem;
    // The prefix check above would also accept a problem worded in some other way. This makes sure
    // that there is none at all.
    if (!c.partial) {
      EXPECT_EQ(problem, "");
    }
  }
}

// A long feed read whole is all there: more than ten million bytes on one line (libxml2's own
// look-ahead bound, past which it stops unless told the input may be huge) is no problem.
TEST_F(FeedReaderTest, ALongFeedOnOneLineIsReadWhole) {
  const std::string description = repeated("Long report text. ", 400);  // 7,200 bytes
  std::string document = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title>";
  // 1,500 descriptions of 7,200 bytes are 10,800,000 bytes before any markup. Lowering either
  // number can bring the document under the bound this test is about.
  constexpr int kItems = 1500;
  for (int i = 0; i < kItems; ++i) {
    document += "<item><title>Story " + std::to_string(i) + "</title><link>https://example.org/" + std::to_string(i) +
                "</link><description>" + description + "</description></item>";
  }
  document += "</channel></rss>";
  // Keeps the premise true: a shorter document would be read without trouble and the test would
  // pass without testing the bound.
  ASSERT_GT(document.size(), 10'500'000u);
  std::string problem = "unset";
  const std::vector<NewSignal> signals = FeedReader::read(document, "Example", "rss", &problem);
  EXPECT_EQ(problem, "");
  ASSERT_EQ(signals.size(), static_cast<std::size_t>(kItems));
  // The last item, "Story 1499", shows that the end of the document was reached.
  EXPECT_EQ(signals.back().title, "Story " + std::to_string(kItems - 1));
}

// libxml2 words some problems over two lines ("Input is not proper UTF-8, indicate encoding !"
// and the bytes on the next): the problem is one line, as the "!" line of a pass and a
// source's stored error must be.
TEST_F(FeedReaderTest, AProblemIsOneLine) {
  // A finished item comes first so that the breaks below give a partial read with a reason. With
  // no item at all the read would throw instead.
  const std::string first = "<item><title>Kept</title><link>https://example.org/kept</link></item>";
  // The first piece holds bytes that are not UTF-8 in a document that declares no encoding. The
  // other two leave a comment and a CDATA section open, with a line break in their own text that
  // must not reach the message either.
  for (const std::string& broken :
       {std::string("<item><title>Caf\xe9 \xff\xfe</title></item></rss>"),
        std::string("<!-- a comment\nthat never ends"), std::string("<item><title><![CDATA[never\nclosed")}) {
    SCOPED_TRACE(broken);
    std::string problem;
    const std::vector<NewSignal> signals = FeedReader::read("<rss>" + first + broken, "Example", "rss", &problem);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_TRUE(problem.starts_with("the feed was read only in part: ")) << problem;
    EXPECT_EQ(problem.find_first_of("\r\n"), std::string::npos) << problem;
  }
}

TEST(FeedTables, DefaultsAndCommunityComeFromTheOneSourcesText) {
  // The sizes are asserted first because front(), back() and the indexing below need filled
  // tables. Adding or removing a feed means changing these numbers, and for the community table
  // the list of names and the loop bound as well.
  ASSERT_EQ(FeedReader::defaults().size(), 22u);
  ASSERT_EQ(FeedReader::community().size(), 14u);
  // The seed adds exactly the default feeds, in order.
  std::vector<FeedEntry> seeded;
  // Seed sources of other kinds are skipped, so they may stand between the feeds without upsetting
  // the comparison, which does depend on order.
  for (const SeedSource& source : seedSources()) {
    if (source.kind == "rss") seeded.push_back({source.name, source.url});
  }
  EXPECT_EQ(seeded, FeedReader::defaults());
  EXPECT_EQ(FeedReader::defaults().front().name, "BBC World");
  EXPECT_EQ(FeedReader::defaults().back().name, "Hacker News front page");
  const char* community[] = {"Reddit r/geopolitics",       "Reddit r/worldnews",
                             "Reddit r/economics",         "Reddit r/investing",
                             "Reddit r/wallstreetbets",    "Reddit r/CredibleDefense",
                             "Reddit r/RealEstate",        "Reddit r/energy",
                             "Reddit r/technology",        "Lobsters",
                             "Economics Stack Exchange",   "arXiv economics",
                             "arXiv quantitative finance", "Cryptography mailing list"};
  // Shared by both tables, so an address may not appear in the defaults and the community list at
  // once: all 36 have to differ.
  std::set<std::string> addresses;
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(FeedReader::community()[i].name, community[i]);
  for (const auto* table : {&FeedReader::defaults(), &FeedReader::community()}) {
    for (const FeedEntry& feed : *table) {
      EXPECT_TRUE(HTTP::isAddress(feed.url)) << feed.url;
      EXPECT_EQ(feed.url.rfind("https://", 0), 0u) << feed.url;
      // insert() reports false in `second` when the address is already in the set, which is how a
      // duplicate is found.
      EXPECT_TRUE(addresses.insert(feed.url).second) << "addresses are unique: " << feed.url;
    }
  }
}

}  // namespace
}  // namespace drovi

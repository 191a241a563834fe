// The detail documents of one event and one question.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/viewer/viewer_documents.h"
#include "support/test_sql.h"
#include "viewer/viewer_fixture.h"

namespace drovi {
namespace {

// Writes signal, question and forecast rows straight into the database, so that each test controls
// the exact values and times from which viewerEvent and viewerQuestion build their documents.
class ViewerDetail : public test::ViewerFixture {
 protected:
  // Ties the report to its event through node_id. Passing nullopt for `published` stores NULL,
  // which leaves only fetched_at, fixed at kNow, to date the report.
  void report(std::int64_t event, const std::string& url, const std::string& body,
              std::optional<double> published = kNow - 60, const std::string& title = "headline") {
    db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, body, published_at, fetched_at, status, node_id) "
        "VALUES('rss', 'Outlet', ?, ?, ?, ?, ?, 1, ?)",
        {url, title, body, published, kNow, event});
  }
  // The four probabilities differ from one another, so a document that mixed up two columns would
  // fail the comparison. Returns the new row's id.
  std::int64_t question(const std::string& status = "open") {
    return db().insert(
        "INSERT INTO question(text, criteria, status, prob, fast_prob, sim_prob, market_prob, deadline, attention, "
        "fast_note, created_at) VALUES('Will it?', 'When it does.', ?, 0.61234, 0.5, 0.4, 0.3, ?, 2.345, 'note', ?)",
        {status, kNow + 100.7, kNow});
  }
  // Every row shares one run id, so rows of the same source are told apart by `created`. `detail`
  // is stored as raw text, which lets a test pass something that is not a JSON object.
  void forecast(std::int64_t q, const std::string& source, double p, double created, const std::string& rationale = "",
                const std::string& detail = "") {
    db().execute(
        "INSERT INTO forecast(question_id, run_id, source, probability, rationale, detail, created_at) "
        "VALUES(?, 'run', ?, ?, ?, ?, ?)",
        {q, source, p, rationale, detail, created});
  }
};

// Zero, the id of a node that exists but is an entity, and an id no node was given here must all
// produce the same error object.
TEST_F(ViewerDetail, EventErrorsForNoEventNode) {
  const std::int64_t entity = addNode("entity", "state", "A state");
  for (const std::int64_t id : {std::int64_t{0}, entity, std::int64_t{99'999}}) {
    EXPECT_EQ(viewerEvent(engine().store(), engine().clock(), id), JSONValue::object({{"error", "no such event"}}))
        << id;
  }
}

TEST_F(ViewerDetail, EventDocument) {
  const std::int64_t event =
      addNode("event", "current", "Talks", 0.456, 0.9, kNow + 0.5, "politics", std::nullopt, "What was said.");
  // Numbers are rounded for display: a time of kNow + 0.5 comes out as kNow + 1, and 0.456 as
  // 0.46. Places and reports are empty arrays when the event has none.
  EXPECT_EQ(viewerEvent(engine().store(), engine().clock(), event),
            JSONValue::object({{"c", kNow + 1},
                               {"d", "politics"},
                               {"id", event},
                               {"p", JSONValue::Array{}},
                               {"reports", JSONValue::Array{}},
                               {"s", "What was said."},
                               {"t", "Talks"},
                               {"w", 0.46}}));  // the salience, though the event has a weight
  // The origin has the heavier "involves" edge (0.9 against 0.1) but also a "from" edge. It must
  // still come second, and once only despite its two edges, so being the news's origin outranks
  // edge weight in the ordering.
  const std::int64_t origin = addNode("entity", "place", "Where the news came from");
  const std::int64_t other = addNode("entity", "place", "Where it happened");
  addEdge(event, origin, "involves", 0.9);
  addEdge(event, other, "involves", 0.1);
  addEdge(event, origin, "from");
  EXPECT_EQ(viewerEvent(engine().store(), engine().clock(), event)["p"],
            JSONValue::array({"Where it happened", "Where the news came from"}));
}

TEST_F(ViewerDetail, ReportsLoseTheSourceMarkAndKeepALink) {
  struct Case {
    const char* name;
    std::string url;
    std::string body;
    std::string text;
    std::optional<std::string> link;
  };
  // The mark is "Source: " followed by a web address. The text is cut at the last such mark, along
  // with any words after the address, and the address becomes the link only when the report's own
  // url is not a web address. Without an address after it, "Source:" is ordinary text and stays.
  const Case cases[] = {
      {"local file, mark with a link and a word", "/tmp/harvest/finding.md",
       "The sentence. Source: https://a.example/x more", "The sentence.", "https://a.example/x"},
      {"two marks: the last one counts", "harvest://7",
       "One. Source: http://first.example Two. Source: http://second.example/y",
       "One. Source: http://first.example Two.", "http://second.example/y"},
      {"own web address kept", "https://own.example/story", "Body. Source: https://other.example", "Body.",
       "https://own.example/story"},
      {"no mark", "harvest://8", "Just a body with Source: nothing", "Just a body with Source: nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db().execute("DELETE FROM signal");
    const std::int64_t event = addEvent(c.name);
    report(event, c.url, c.body);
    const JSONValue reports = viewerEvent(engine().store(), engine().clock(), event)["reports"];
    // Stops the test on a wrong count, since the checks below index the first report.
    ASSERT_EQ(reports.arrayValue().size(), 1u);
    EXPECT_EQ(reports[0]["text"], JSONValue(c.text));
    EXPECT_EQ(reports[0]["url"].stringValue(), c.link);
    EXPECT_EQ(reports[0]["outlet"], JSONValue("Outlet"));
    EXPECT_EQ(reports[0]["at"], JSONValue(kNow - 60));
  }
}

// Eleven reports go in and six come out: the long one, then 9 down to 5.
TEST_F(ViewerDetail, SixNewestReportsCutByCharacters) {
  const std::int64_t event = addEvent("busy");
  for (int i = 0; i < 10; ++i)
    report(event, "harvest://" + std::to_string(i), "report " + std::to_string(i), kNow - 100 + i);
  std::string longBody;
  // Each repetition is one visible character made of two code points, eight bytes in all. The
  // expected cut at 1600 * 8 = 12,800 bytes therefore keeps 1,600 whole thumbs; counting code
  // points would keep only 800, and counting bytes 200.
  for (int i = 0; i < 2000; ++i) longBody += "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // a thumb with a skin tone
  report(event, "harvest://long", longBody, std::nullopt);  // unpublished: its fetch time (now) orders it
  const JSONValue reports = viewerEvent(engine().store(), engine().clock(), event)["reports"];
  EXPECT_EQ(test::textsOf(reports, "text").size(), 6u);
  // The fetch time serves for ordering only; the document does not present it as a publication
  // time.
  EXPECT_TRUE(reports[0]["at"].isNull());
  EXPECT_EQ(reports[0]["text"], JSONValue(longBody.substr(0, 1600 * 8)));
  EXPECT_EQ(reports[1]["text"], JSONValue("report 9"));
  EXPECT_EQ(reports[5]["text"], JSONValue("report 5"));
}

TEST_F(ViewerDetail, QuestionErrorAndWholeDocument) {
  EXPECT_EQ(viewerQuestion(engine(), 0), JSONValue::object({{"error", "no such question"}}));
  const std::int64_t q = question("yes");  // a resolved question is served too
  // Unlike the event document, this one passes numbers through unrounded, such as 0.61234 and the
  // fraction in the deadline.
  EXPECT_EQ(viewerQuestion(engine(), q), JSONValue::object({{"attention", 2.345},
                                                            {"criteria", "When it does."},
                                                            {"deadline", kNow + 100.7},
                                                            {"fast", 0.5},
                                                            {"id", q},
                                                            {"market", 0.3},
                                                            {"members", JSONValue::Array{}},
                                                            {"note", "note"},
                                                            {"p", 0.61234},
                                                            {"sim", 0.4},
                                                            {"t", "Will it?"}}));
  // Unset columns must read as null rather than zero, and criteria of 1,000 characters are cut to
  // 700.
  db().execute("UPDATE question SET prob = NULL, deadline = NULL, criteria = ? WHERE id = ?",
               {std::string(1000, 'c'), q});
  const JSONValue document = viewerQuestion(engine(), q);
  EXPECT_TRUE(document["p"].isNull());
  EXPECT_TRUE(document["deadline"].isNull());
  EXPECT_EQ(document["criteria"], JSONValue(std::string(700, 'c')));
}

TEST_F(ViewerDetail, MembersOnceNewestFirstWithNamesAndSeats) {
  const std::int64_t q = question();
  // Of these three rows only the newest, at kNow - 100, may represent its source. Its
  // 900-character rationale is cut to 600.
  forecast(q, "grok", 0.3, kNow - 300, "old run");
  forecast(q, "grok", 0.4, kNow - 200, "older run");
  forecast(q, "grok", 0.5, kNow - 100, std::string(900, 'w'), R"({"seat":"historian"})");
  // Detail that does not parse must not fail the document; the member simply has no seat.
  forecast(q, "sentrel", 0.7, kNow - 150, "relay", "not JSON");
  // The two newest rows of all, this one and "ensemble", are both left out of the members: the
  // first names a source with no configured provider, the second is the combined forecast.
  forecast(q, "retired", 0.9, kNow - 50, "no longer configured");
  forecast(q, "ensemble", 0.55, kNow - 10);
  // Valid JSON that is an array rather than an object also gives no seat, and an empty rationale
  // is kept as an empty "why".
  forecast(q, "claude", 0.2, kNow - 400, "", R"(["seat"])");
  EXPECT_EQ(viewerQuestion(engine(), q)["members"],
            JSONValue::array(
                {JSONValue::object({{"c", kNow - 100},
                                    {"name", "Grok"},
                                    {"p", 0.5},
                                    {"seat", "historian"},
                                    {"why", std::string(600, 'w')}}),
                 JSONValue::object({{"c", kNow - 150}, {"name", "Sentrel (relay)"}, {"p", 0.7}, {"why", "relay"}}),
                 JSONValue::object({{"c", kNow - 400}, {"name", "Claude"}, {"p", 0.2}, {"why", ""}})}));

  // A provider that has the relay's id keeps its own name.
  engine().registry().update([](std::vector<ProviderConfig>& list) {
    // Copying a configured provider fills the remaining fields, so only the id and name differ.
    // This relies on the list not being empty.
    ProviderConfig own = list.front();
    own.id = "sentrel";
    own.name = "Our own relay";
    list.push_back(own);
    return true;
  });
  // Index 1 still holds the relay's forecast because members are ordered by creation time, which
  // the new provider does not change.
  EXPECT_EQ(viewerQuestion(engine(), q)["members"][1]["name"], JSONValue("Our own relay"));
}

}  // namespace
}  // namespace drovi

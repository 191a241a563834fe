// End-to-end runs of the ingest command on a temporary database with the seeded sources
// switched off: feeds and one GDELT query on a loopback stub, the chart service on the same
// stub, two failing feeds (an error status, served from a stub of its own since a host that
// answers server errors twice is not asked again in the pass, and an HTML page).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/reference_case.h"
#include "drovi/records/signal.h"
#include "support/damaged_file.h"
#include "support/loopback_client.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubReply;

// The constructor leaves four sources switched on: a feed and a GDELT query that work, and two
// feeds that fail. Tests that need other sources switch these off and add their own to the same
// stub. The Store of the constructor is closed before a command runs on the database.
class IngestCommand : public test::CliSandbox {
 protected:
  IngestCommand() {
    useFirstRunDb();
    StubReply feed;
    feed.contentType = "application/rss+xml";
    feed.body = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title>)"
                R"(<item><title>Port reopens</title><link>https://n.example/port</link></item>)"
                R"(</channel></rss>)";
    server_.on("GET", "/good.rss", {feed});
    broken_.on("GET", "/broken.rss", {StubReply::json(500, R"({"error":"down"})")});
    // The status is 200, so only the content tells that this is not a feed.
    server_.on("GET", "/page.rss", {StubReply::html(200, "<html><body>Moved</body></html>")});
    server_.on("GET", "/api/v2/doc/doc",
               {StubReply::json(200, R"({"articles":[{"url":"https://w.example/a","title":"Talks resume",)"
                                     R"("seendate":"20240305T120000Z","domain":"w.example"}]})")});
    server_.onPrefix("GET", "/v8/finance/chart/", {StubReply::json(404, R"({"error":"unknown"})")});

    Store store(dbPath());
    // This has to come before the sources are added, since the update reaches every row and would
    // switch them off as well.
    store.db().execute("UPDATE source SET enabled = 0");
    // The finance refresh has tests of its own; here it would only wait out its spacing.
    EngineSettings settings = EngineSettings::fromText(SettingsStore(store.db()).get("settings").value_or("{}"));
    settings.yahooExtras = false;
    SettingsStore(store.db()).set("settings", settings.text());
    SignalStore(store.db(), systemClock()).addSource("rss", "Good wire", server_.url("/good.rss"), true);
    SignalStore(store.db(), systemClock()).addSource("rss", "Broken wire", broken_.url("/broken.rss"), true);
    SignalStore(store.db(), systemClock()).addSource("community", "Moved page", server_.url("/page.rss"), true);
    SignalStore(store.db(), systemClock()).addSource("gdelt", "GDELT: talks", "gdelt:talks", true);
  }

  // The feeds carry the stub's address in their source rows. The GDELT source holds only
  // "gdelt:talks", so its service is pointed at the stub through the environment, as is the chart
  // service.
  CliResult ingest() const {
    return runOnDb({"ingest"}, {{"DROVI_GDELT_URL", server_.baseURL()}, {"DROVI_YAHOO_URL", server_.baseURL()}});
  }

  // Gives the first summary line, or "" if the pass ended without one, which the test of the
  // damaged table relies on.
  static std::string fetchedLine(const std::string& out) {
    for (const std::string& line : logLines(out)) {
      if (line.starts_with("Fetched ")) return line;
    }
    return "";
  }

  test::StubHttpServer server_;
  test::StubHttpServer broken_;
};

TEST_F(IngestCommand, APassStoresTheSignalsNamesTheFailedSourcesAndExitsWithZero) {
  const CliResult first = ingest();
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  // One item comes from the good feed and one from GDELT. The failed sources count among the 4 as
  // well as in the 2.
  EXPECT_EQ(fetchedLine(first.out), "Fetched 2 items from 4 sources, 2 new, 2 sources failed");
  std::vector<std::string> printed = reportLines(first.out);
  // The lines are sorted because the order in which sources fail is not part of what is tested.
  std::sort(printed.begin(), printed.end());
  ASSERT_EQ(printed.size(), 2u) << first.out;
  EXPECT_TRUE(printed[0].starts_with("  ! Broken wire: ")) << printed[0];
  EXPECT_TRUE(printed[1].starts_with("  ! Moved page: ")) << printed[1];
  EXPECT_EQ(printed[1], "  ! Moved page: the feed at " + server_.url("/page.rss") + " is not a feed (an HTML page)");

  Store store(dbPath());
  // The limit of 10 is well above the two signals expected, so a surplus one would show in the
  // size.
  std::vector<Signal> signals = SignalStore(store.db(), systemClock()).pendingSignals(10);
  std::sort(signals.begin(), signals.end(), [](const Signal& a, const Signal& b) { return a.url < b.url; });
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].sourceKind, "rss");
  EXPECT_EQ(signals[0].sourceName, "Good wire");
  EXPECT_EQ(signals[0].url, "https://n.example/port");
  EXPECT_EQ(signals[1].sourceKind, "gdelt");
  // A GDELT signal is named after the article's domain, not after the source that asked for it.
  EXPECT_EQ(signals[1].sourceName, "w.example");
  // The seendate 20240305T120000Z in seconds since 1970: 19,787 days of 86,400 s give
  // 1,709,596,800, and twelve hours add 43,200.
  EXPECT_EQ(signals[1].publishedAt, 1'709'640'000.0);
  for (const FeedSource& source : SignalStore(store.db(), systemClock()).sources()) {
    if (!source.enabled) continue;
    EXPECT_TRUE(source.lastFetch) << source.name;
    // Comparing the two truth values tests both directions: the working sources have no error, and
    // the failed ones must have one. The fetch time is set for both kinds.
    EXPECT_EQ(source.lastError.empty(), source.name == "Good wire" || source.name == "GDELT: talks") << source.name;
  }
  // The stored number goes up by one with each pass, to "2" after the second.
  EXPECT_EQ(SettingsStore(store.db()).get("gdelt.feed.next"), "1");

  // A second pass finds the same items: nothing new.
  const CliResult second = ingest();
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  // The first figure counts what was read and the second what was stored, so known items still
  // show as 2 fetched.
  EXPECT_EQ(fetchedLine(second.out), "Fetched 2 items from 4 sources, 0 new, 2 sources failed");
  EXPECT_EQ(SettingsStore(store.db()).get("gdelt.feed.next"), "2");
}

// Feeds as the web writes them: XHTML entities read as their characters; a feed that breaks
// after an item keeps it and says so in its "!" line and its source's error; libxml2 writes
// nothing to standard error.
TEST_F(IngestCommand, EntitiesAreReadAndAFeedReadInPartSaysSo) {
  Store store(dbPath());
  // The four sources of the constructor go off again, which leaves the three added below as the
  // whole pass.
  store.db().execute("UPDATE source SET enabled = 0");
  // The declaration text goes inside the XML declaration, so a feed can state its encoding. The
  // items are wrapped in the same channel each time.
  const auto serve = [&](const std::string& path, const std::string& items, const std::string& declaration = "") {
    StubReply reply;
    reply.contentType = "application/rss+xml";
    reply.body = "<?xml version=\"1.0\"" + declaration + "?><rss version=\"2.0\"><channel><title>T</title>" + items +
                 "</channel></rss>";
    server_.on("GET", path, {reply});
  };
  // XML itself defines just five entities, and neither eacute nor nbsp is among them, so a feed
  // like this is readable only if the XHTML names are known to the reader.
  serve("/cafe.rss",
        "<item><title>Port reopens</title><link>https://n.example/port</link></item>\n"
        "<item><title>Caf&eacute; opens&nbsp;today</title><link>https://n.example/cafe</link></item>");
  serve("/partial.rss",
        "<item><title>Talks go on</title><link>https://n.example/talks</link></item>\n"
        "<item><title>Broken &bogus; item</title><link>https://n.example/broken</link></item>");
  // In Shift_JIS 0x81 opens a two-byte character and 0x20 cannot be its second byte, so the
  // conversion fails there. The 8000 spaces keep those bytes far behind the first item, which is
  // expected to be stored.
  serve("/sjis.rss",
        "<item><title>Rates hold</title><link>https://n.example/rates</link></item>" + std::string(8000, ' ') +
            "<item><title>\x81\x20\xff\xfe</title></item>",
        " encoding=\"Shift_JIS\"");
  SignalStore(store.db(), systemClock()).addSource("rss", "Cafe wire", server_.url("/cafe.rss"), true);
  SignalStore(store.db(), systemClock()).addSource("rss", "Partial wire", server_.url("/partial.rss"), true);
  SignalStore(store.db(), systemClock()).addSource("rss", "Encoded wire", server_.url("/sjis.rss"), true);

  const CliResult result = runOnDb({"ingest"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Two items come from the cafe feed and one from each of the others. A feed read in part counts
  // as failed although its item is stored; the cafe feed keeps the exit status at 0.
  EXPECT_EQ(fetchedLine(result.out), "Fetched 4 items from 3 sources, 4 new, 2 sources failed");
  std::vector<std::string> printed = reportLines(result.out);
  std::sort(printed.begin(), printed.end());
  const std::string partial =
      "the feed at " + server_.url("/partial.rss") + " was read only in part: Entity 'bogus' not defined (line 2)";
  const std::string encoded =
      "the feed at " + server_.url("/sjis.rss") +
      " was read only in part: input conversion failed due to input error, bytes 0x81 0x20 0xFF 0xFE";
  EXPECT_EQ(printed, (std::vector<std::string>{"  ! Encoded wire: " + encoded, "  ! Partial wire: " + partial}));

  std::vector<std::string> titles;
  for (const Signal& signal : SignalStore(store.db(), systemClock()).pendingSignals(10)) titles.push_back(signal.title);
  std::sort(titles.begin(), titles.end());
  // The no-break space reaches the text cleaner, which makes every white space a space.
  EXPECT_EQ(titles, (std::vector<std::string>{"Caf\u00e9 opens today", "Port reopens", "Rates hold", "Talks go on"}));
  for (const FeedSource& source : SignalStore(store.db(), systemClock()).sources()) {
    if (!source.enabled) continue;
    // The stored error is the printed line without its "  ! name: " lead, and the feed that was
    // read whole has an empty one.
    const std::string expected = source.name == "Partial wire" ? partial : source.name == "Encoded wire" ? encoded : "";
    EXPECT_EQ(source.lastError, expected) << source.name;
  }
}

// libxml2 words a feed's bytes that are no UTF-8 over two lines: its "!" line stays one line,
// and so does the error stored with its source.
TEST_F(IngestCommand, AFeedsProblemIsOneLineInThePassAndInItsSource) {
  Store store(dbPath());
  store.db().execute("UPDATE source SET enabled = 0");
  StubReply reply;
  reply.contentType = "application/rss+xml";
  // Without an XML declaration the bytes are taken as UTF-8, where 0xE9 followed by a space is no
  // valid sequence.
  reply.body =
      "<rss><channel><item><title>Kept</title><link>https://n.example/kept</link></item>"
      "<item><title>Caf\xe9 \xff\xfe</title></item></channel></rss>";
  server_.on("GET", "/latin.rss", {reply});
  SignalStore(store.db(), systemClock()).addSource("rss", "Latin wire", server_.url("/latin.rss"), true);
  // A feed read in part counts as failed, so a source that works is needed for the pass to end
  // with status 0.
  store.db().execute("UPDATE source SET enabled = 1 WHERE name = 'Good wire'");

  const CliResult result = runOnDb({"ingest"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> printed = reportLines(result.out);
  ASSERT_EQ(printed.size(), 1u) << result.out;
  const std::string prefix = "  ! Latin wire: the feed at " + server_.url("/latin.rss") + " was read only in part: ";
  // Only the start of libxml2's wording is compared, up to the first of the listed bytes.
  EXPECT_TRUE(printed[0].starts_with(prefix + "Input is not proper UTF-8, indicate encoding ! Bytes: 0x"))
      << printed[0];
  for (const FeedSource& source : SignalStore(store.db(), systemClock()).sources()) {
    if (source.name != "Latin wire") continue;
    EXPECT_EQ("  ! Latin wire: " + source.lastError, printed[0]);
    EXPECT_EQ(source.lastError.find_first_of("\r\n"), std::string::npos) << source.lastError;
  }
}

// A pass whose every source failed fails (status 1, after its "!" lines); one with a source
// that worked, or with no source at all, does not. A pass that finds the network unreachable
// (three hosts refuse, none answers) says how many sources it tried and how many it skipped,
// which add up to the sources switched on.
TEST_F(IngestCommand, APassWhoseEverySourceFailedExitsWithOne) {
  // The failed lines are the "!" lines of the report, which leave out skipped sources. The error
  // text is compared whole and is empty when the pass succeeds.
  struct Case {
    std::vector<std::string> enabled;  // the sources switched on, by name
    int status;
    std::size_t failedLines;
    std::string err;
  };
  // In the last case three sources are tried and one is skipped, four in all, so three "!" lines
  // are due. Which of the four is skipped is not checked.
  const std::vector<Case> cases = {
      {{"Broken wire", "Moved page"}, 1, 2, "Failed: all 2 sources failed\n"},
      {{"Broken wire"}, 1, 1, "Failed: the one source failed\n"},
      {{"Broken wire", "Good wire"}, 0, 1, ""},
      {{}, 0, 0, ""},
      {{"Refused wire", "Refused agency", "Refused paper", "Refused forum"},
       1,
       3,
       "Failed: all 3 sources tried failed (1 skipped)\n"},
  };
  {
    // Called once for each source instead of once for the test, as it takes several refusing hosts
    // before the pass gives up on the network.
    const auto refusing = [] { return "http://127.0.0.1:" + std::to_string(test::refusingLoopbackPort()); };
    Store store(dbPath());
    SignalStore sources(store.db(), systemClock());
    for (const char* name : {"Refused wire", "Refused agency", "Refused paper"}) {
      sources.addSource("rss", name, refusing() + "/news.rss", true);
    }
    sources.addSource("community", "Refused forum", refusing() + "/reddit.com/r/news.rss", true);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.enabled));
    {
      Store store(dbPath());
      // The cases share one database, so each first clears what the case before it switched on.
      store.db().execute("UPDATE source SET enabled = 0");
      for (const std::string& name : c.enabled) {
        // A name that matches no source changes no row and raises no error, so the names in the
        // cases must be spelled as they were added.
        store.db().execute("UPDATE source SET enabled = 1 WHERE name = ?", {name});
      }
    }
    const CliResult result = ingest();
    EXPECT_EQ(result.exitStatus, c.status) << result.err << result.out;
    EXPECT_EQ(result.err, c.err);
    const std::vector<std::string> printed = reportLines(result.out);
    EXPECT_EQ(printed.size(), c.failedLines) << result.out;
    for (const std::string& line : printed) EXPECT_TRUE(line.starts_with("  ! ")) << line;
  }
}

TEST_F(IngestCommand, FetchesResolvedMarketsOnceADayAndStillEmbedsAndFills) {
  // The stub gives this same market to every search. The first pass sends 33 of them and still
  // must store a single case, so repeated finds have to fall together.
  server_.on(
      "GET", "/v0/search-markets",
      {StubReply::json(200, R"([{"id":"m1","question":"Will the truce hold?","resolution":"NO",)"
                            R"("uniqueBettorCount":30,"createdTime":1700000000000,"resolutionTime":1701000000000}])")});
  server_.on("GET", "/events", {StubReply::json(200, "[]")});
  // The only price lies at 1,600,000,000, the opening time of the case added below, and its 0.4 is
  // the crowd value expected at the end.
  server_.on("GET", "/prices-history", {StubReply::json(200, R"({"history":[{"t":1600000000,"p":0.4}]})")});
  // The ingest() helper redirects only GDELT and the charts. This test also needs the market
  // services on the stub, so it passes a map of its own.
  const std::map<std::string, std::string> env = {{"DROVI_GDELT_URL", server_.baseURL()},
                                                  {"DROVI_YAHOO_URL", server_.baseURL()},
                                                  {"DROVI_MANIFOLD_URL", server_.baseURL()},
                                                  {"DROVI_POLYMARKET_URL", server_.baseURL()},
                                                  {"DROVI_POLYMARKET_PRICES_URL", server_.baseURL()}};
  ASSERT_EQ(runOnDb({"ingest"}, env).exitStatus, 0);
  EXPECT_EQ(server_.requestsTo("GET", "/v0/search-markets").size(), 33u);
  {
    Store store(dbPath());
    EXPECT_EQ(ReferenceCaseStore(store.db()).referenceCaseCount().cases, 1);
    // A case stored since, without a vector or a crowd path.
    ResolvedQuestion later;
    later.source = "polymarket";
    later.externalID = "p9";
    later.text = "Will the port reopen?";
    later.openedAt = 1'600'000'000;
    later.resolvedAt = 1'601'000'000;
    later.group = "polymarket:p9";
    later.priceRef = "tok9";
    ReferenceCaseStore(store.db()).insertReferenceCases({later});
  }

  // Forgets the 33 searches of the first pass, so that the empty lists below speak for the second
  // pass alone.
  server_.clearRequests();
  ASSERT_EQ(runOnDb({"ingest"}, env).exitStatus, 0);
  EXPECT_TRUE(server_.requestsTo("GET", "/v0/search-markets").empty());
  EXPECT_TRUE(server_.requestsTo("GET", "/events").empty());
  Store store(dbPath());
  // The query asks only whether a vector is there, not what it holds. The case was stored after
  // the first pass, so the vector and the crowd value can only come from the second, which fetched
  // no markets.
  const Rows rows = store.db().query(
      "SELECT embedding IS NOT NULL AS embedded, crowd_mid, crowd_checked FROM reference_case WHERE external_id = "
      "'p9'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].int64("embedded"), 1);
  EXPECT_EQ(rows[0].optReal("crowd_mid"), 0.4);
  EXPECT_EQ(rows[0].int64("crowd_checked"), 1);
}

TEST_F(IngestCommand, ADamagedSignalTableFailsThePassInsteadOfReportingNothingNew) {
  // The pass must not read the damage as "no new items" and end with status 0.
  test::damagePage(dbPath(), "signal");
  const CliResult result = ingest();
  EXPECT_EQ(result.exitStatus, 1) << result.out;
  EXPECT_EQ(result.err, "Failed: the database at " + dbPath() +
                            " is damaged (SQLite error 11: database disk image is malformed)\n");
  // The pass must stop before its summary: a "Fetched" line here would report a result the damaged
  // table cannot support.
  EXPECT_EQ(fetchedLine(result.out), "");
}

}  // namespace
}  // namespace drovi

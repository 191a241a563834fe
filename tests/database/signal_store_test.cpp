/*
 * Runs the signal store against a SQLite database file and checks the outcome through the store's
 * own readers or with plain SQL on the same connection. A signal enters through insertSignals with
 * status 0 and no node, waits in pendingSignals, and leaves that list once markSignals gives it
 * another status. Feed sources live in a table of their own and outlast or precede their signals
 * freely. Tests that need chosen fetching times, nodes or very many rows write them straight into
 * the tables. The readers tried on dropped tables answer with empty results, while the writers
 * throw SQLiteError.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "support/fake_clock.h"
#include "support/stored_signals.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// In seconds, the unit in which plain numbers are added to and taken from a TimePoint below.
constexpr double kDay = 86400;

// The order of the members matters: the store opens its file in the folder, db refers into the
// store, and signals is built from db and the clock. Destruction runs the other way, so the store
// goes before the folder. GoogleTest builds a new fixture for each test, so no rows carry over.
class SignalStoreTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  Store store{folder.file("drovi.sqlite").string()};
  SQLiteDB& db = store.db();
  // No test here advances it, so times stamped by the store can be compared with clock.now() for
  // exact equality.
  test::FakeClock clock;
  SignalStore signals{db, clock};

  // The defaults make an item that insertSignals accepts. The URL comes first because it is what
  // tells signals apart; without a published time the item is ordered by its fetching time.
  static NewSignal item(std::string url, std::string title = "title", std::string kind = "rss",
                        std::optional<TimePoint> published = std::nullopt) {
    return {kind, "Outlet", std::move(url), std::move(title), "body", published};
  }
  // Keeps the order of the signals, so comparing the result with a list checks the ordering as
  // well as the choice of rows. The parameter hides the fixture's store of the same name.
  std::vector<std::string> urls(const std::vector<Signal>& signals) {
    std::vector<std::string> result;
    for (const Signal& s : signals) result.push_back(s.url);
    return result;
  }
  std::int64_t count(const char* sql) { return db.scalarInt(sql); }
};

// ---------------------------------------------------------------------------------------------
// Batch insert

TEST_F(SignalStoreTest, ASignalIsKnownByItsURL) {
  // Stored by a call of its own, so the next batch meets a URL that is already in the table as
  // well as one repeated within the batch.
  ASSERT_EQ(signals.insertSignals({item("https://a/old", "first")}), 1);
  const std::int64_t stored = signals.insertSignals({
      item("https://a/old", "again"),    // stored before: dropped
      item("https://a/new", "new one"),  // new
      item("https://a/new", "repeat"),   // same URL later in the batch: dropped
      item("https://a/untitled", ""),    // no title: passed over
      item("", "no address"),            // no URL: passed over
  });
  // The result counts rows added, not items handed in: one of five here.
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(count("SELECT count(*) FROM signal"), 2);
  const std::vector<Signal> all = test::storedSignals(db);
  ASSERT_EQ(all.size(), 2u);
  // The expected title is picked by URL, so the test doesn't depend on the order in which the rows
  // come back.
  for (const Signal& s : all) {
    EXPECT_EQ(s.title, s.url == "https://a/old" ? "first" : "new one");  // the first item of a URL wins
    EXPECT_EQ(s.status, 0);
    // A signal belongs to no node until markSignals gives it one.
    EXPECT_EQ(s.nodeID, std::nullopt);
    EXPECT_EQ(s.fetchedAt, clock.now());
  }
}

// The limit counts characters as a reader sees them, not bytes or code points, and the mark is one
// of the 4000. A longer body therefore keeps 3999 characters plus the mark, and the cut never
// splits a cluster.
TEST_F(SignalStoreTest, TheBodyIsCutTo4000CharactersWithTheCutMark) {
  const std::string accented = "e\xCC\x81";  // e + combining acute: one character, three bytes
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman: one character
  auto repeat = [](const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string stored;
  };
  // In "mixed tail" 3998 letters, one accented character and "bcd" make 4002 characters, so the
  // first 3999 end with the whole accented one and the mark follows. "clusters exact" holds 12000
  // bytes but just 4000 characters, so it stays whole. The controls case starts with 8000
  // characters and is not cut, because only 4000 are left once the escapes are gone.
  const Case cases[] = {
      {"ascii over", repeat("a", 5000), repeat("a", 3999) + "\u2026"},
      {"ascii exact", repeat("a", 4000), repeat("a", 4000)},
      {"clusters over", repeat(accented, 4100), repeat(accented, 3999) + "\u2026"},
      {"clusters exact, bytes over", repeat(accented, 4000), repeat(accented, 4000)},
      {"joined emoji over", repeat(family, 4001), repeat(family, 3999) + "\u2026"},
      {"mixed tail", repeat("a", 3998) + accented + "bcd", repeat("a", 3998) + accented + "\u2026"},
      {"controls dropped before counting", repeat("a\x1b", 4000), repeat("a", 4000)},
      {"empty", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs its own URL; with a shared one the second insert would be dropped as a
    // repeat and return 0.
    NewSignal s = item("https://b/" + std::to_string(n++));
    s.body = c.body;
    ASSERT_EQ(signals.insertSignals({s}), 1) << c.name;
    const std::string stored = db.query("SELECT body FROM signal WHERE url = ?", {s.url}).at(0).text("body");
    EXPECT_EQ(stored, c.stored) << c.name;
    // Counts the stored text with the mark included, so a cut that kept 4000 characters and then
    // added the mark would fail.
    EXPECT_LE(text::characterCount(stored), 4000u) << c.name;
  }
  // The title is capped by its own size, with the mark.
  NewSignal longTitle = item("https://b/title", repeat("t", 5000));
  signals.insertSignals({longTitle});
  const std::string title = db.query("SELECT title FROM signal WHERE url = ?", {longTitle.url}).at(0).text("title");
  // Unlike the body, the title is measured in bytes. The mark takes three bytes in UTF-8, hence
  // the 3 taken off: letters and mark together fill kTitleBytes exactly.
  EXPECT_EQ(title, repeat("t", static_cast<int>(outside_text::kTitleBytes - 3)) + "\u2026");
}

// Outside texts reach the table without control characters: a feed title with BEL and an
// escape sequence, a source name with a C1 control, a body with CR LF line ends. A title made
// only of controls is no title.
TEST_F(SignalStoreTest, ControlCharactersNeverReachTheTable) {
  NewSignal s{"rss",       "Out\xC2\x9Blet", "https://c/1", "Alert\x07 \x1b[31mred\x1b[0m", "one\r\ntwo\tthree\x00",
              std::nullopt};
  // A std::string made from a literal ends at the first NUL, so the one written above never gets
  // into the body. It has to be pushed separately, with text after it to show that the body isn't
  // cut short there.
  s.body.push_back('\0');
  s.body += "four";
  // The second item has a title only until it is cleaned. A count of 1 shows that the check for an
  // empty title looks at the cleaned text.
  ASSERT_EQ(signals.insertSignals({s, NewSignal{"rss", "Outlet", "https://c/2", "\x1b\x07", "body", std::nullopt}}), 1);
  const Row row = db.query("SELECT source_name, title, body FROM signal WHERE url = 'https://c/1'").at(0);
  EXPECT_EQ(row.text("source_name"), "Outlet");
  // Only the escape character itself goes; the printable rest of the sequence, such as "[31m",
  // stays as ordinary text.
  EXPECT_EQ(row.text("title"), "Alert [31mred[0m");
  // CR LF comes out as a single LF, the tab stays, and the NUL vanishes without leaving a gap.
  EXPECT_EQ(row.text("body"), "one\ntwo\tthreefour");
}

TEST_F(SignalStoreTest, AFailingInsertEndsTheBatchAndIsThrown) {
  // RAISE(ABORT) undoes the failing statement alone and leaves the transaction open with its
  // earlier rows. Whether those rows stay is then up to whoever owns the transaction, which is
  // what the two halves of this test compare.
  db.executeScript(
      "CREATE TRIGGER refuse BEFORE INSERT ON signal WHEN NEW.url = 'https://bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The refused item stands third, so there are rows before it that may be kept or undone and one
  // after it that must not be reached.
  const std::vector<NewSignal> batch = {item("https://1"), item("https://2"), item("https://bad"), item("https://3")};

  // As the outermost transaction: nothing stays, and the failure is the caller's.
  try {
    signals.insertSignals(batch);
    FAIL() << "expected the store's error";
  } catch (const SQLiteError& error) {
    // The trigger's own text arrives unchanged, which also shows that this refusal and no other
    // error ended the batch.
    EXPECT_EQ(error.message(), "refused");
  }
  EXPECT_EQ(count("SELECT count(*) FROM signal"), 0);
  // A transaction left open would turn the next one into a nested one, and its rows would not be
  // committed.
  EXPECT_EQ(db.transactionDepth(), 0);

  // Inside a caller's transaction the failure reaches the caller, which decides: one that
  // catches it keeps the rows before the failure and commits them.
  const std::int64_t stored = db.transaction([&]() -> std::int64_t {
    try {
      return signals.insertSignals(batch);
    } catch (const SQLiteError&) {
      return -1;
    }
  });
  EXPECT_EQ(stored, -1);
  EXPECT_EQ(count("SELECT count(*) FROM signal"), 2);

  // Without the failing row it stores and counts the new ones, repeats not counted.
  db.executeScript("DELETE FROM signal;");
  EXPECT_EQ(signals.insertSignals({item("https://1"), item("https://1"), item("https://3")}), 2);
  EXPECT_EQ(signals.insertSignals({item("https://3")}), 0);
}

// ---------------------------------------------------------------------------------------------
// Orderings and filters

TEST_F(SignalStoreTest, PendingSignalsComeByClassThenNewestFirst) {
  const TimePoint now = clock.now();
  // Class outranks age: market-old is 30 days old and still comes before gdelt-future, which is
  // dated tomorrow. Dates decide only within a class, as between market-today and market-old. The
  // items are given out of order so that the order of insertion can't pass for the right answer.
  signals.insertSignals({
      item("rss-yesterday", "t", "rss", now - kDay),
      item("market-today", "t", "market", now - 60),
      item("scan-last-week", "t", "scan", now - 7 * kDay),
      item("harvest-two-days", "t", "harvest", now - 2 * kDay),
      item("rss-undated", "t", "rss"),  // sorts by its fetching time: now
      item("gdelt-future", "t", "gdelt", now + kDay),
      item("market-old", "t", "market", now - 30 * kDay),
      item("rss-read", "t", "rss", now),
  });
  // insertSignals returns a count and not ids, so the id is looked up by URL. Status 2 takes the
  // signal off the pending list although its date is among the newest.
  signals.markSignals({db.scalarInt("SELECT id FROM signal WHERE url = 'rss-read'")}, 2, std::nullopt);
  EXPECT_EQ(urls(signals.pendingSignals(100)),
            (std::vector<std::string>{"harvest-two-days", "scan-last-week", "market-today", "market-old",
                                      "gdelt-future", "rss-undated", "rss-yesterday"}));
  // The limit cuts the list after it is ordered, so the most urgent classes fill it first.
  EXPECT_EQ(urls(signals.pendingSignals(2)), (std::vector<std::string>{"harvest-two-days", "scan-last-week"}));
}

TEST_F(SignalStoreTest, SignalsWithATagAreThoseFetchedAfterTheTime) {
  signals.insertSignals({item("a"), item("b"), item("c")});
  // A missing signal_tag table counts as no tagged signals, not as an error for the caller.
  EXPECT_TRUE(signals.signalsWithTag("belief", 0, 10).empty());  // no tag table yet
  db.executeScript(
      "CREATE TABLE IF NOT EXISTS signal_tag(\n"
      "  signal_id INTEGER NOT NULL REFERENCES signal(id) ON DELETE CASCADE,\n"
      "  tag TEXT NOT NULL, PRIMARY KEY(signal_id, tag));");
  // insertSignals stamps all three with the same clock time, so distinct fetching times are
  // written by hand. Publishing times are cleared to leave the fetching time as the only date.
  db.execute("UPDATE signal SET fetched_at = 100, published_at = NULL WHERE url = 'a'");
  db.execute("UPDATE signal SET fetched_at = 200, published_at = NULL WHERE url = 'b'");
  db.execute("UPDATE signal SET fetched_at = 300, published_at = NULL WHERE url = 'c'");
  db.execute("INSERT INTO signal_tag(signal_id, tag) SELECT id, 'belief' FROM signal");
  db.execute("INSERT INTO signal_tag(signal_id, tag) SELECT id, 'will' FROM signal WHERE url = 'a'");
  EXPECT_EQ(urls(signals.signalsWithTag("belief", 100, 10)), (std::vector<std::string>{"c", "b"}));  // not at 100
  // From 99 on all three qualify, a at 100 included, and the limit of 1 keeps the newest, c.
  EXPECT_EQ(urls(signals.signalsWithTag("belief", 99, 1)), (std::vector<std::string>{"c"}));
  EXPECT_EQ(urls(signals.signalsWithTag("will", 0, 10)), (std::vector<std::string>{"a"}));
}

TEST_F(SignalStoreTest, TheSignalListFiltersByStatusAndTitleOrSourceNameNewestFirst) {
  const TimePoint now = clock.now();
  // Each item has its search word in a different place: "riot" is in a title, in a source name, or
  // only in a body. Their ages rise from one day to four, apart from the undated one, which counts
  // as newest.
  signals.insertSignals({
      {"rss", "Reuters", "u/riots", "Riots in the capital", "riot body", now - kDay},
      {"rss", "Riot Watch", "u/watch", "Weekly digest", "", now - 2 * kDay},
      {"rss", "AP", "u/markets", "Markets calm", "riots are in the body only", now - 3 * kDay},
      {"harvest", "AP", "u/percent", "Rates up 5% today", "", std::nullopt},  // by its fetching time: now
      {"rss", "AP", "u/read", "Riot police read", "", now - 4 * kDay},
  });
  signals.markSignals({db.scalarInt("SELECT id FROM signal WHERE url = 'u/read'")}, 1, std::nullopt);
  struct Case {
    const char* name;
    std::optional<int> status;
    const char* search;
    std::int64_t limit;
    std::vector<std::string> urls;
  };
  // The search is trimmed before use, so one of blanks only filters nothing and " RIOT\t" works as
  // "riot". Status and search must both match when both are given. In "up%today" the wildcard
  // spans the " 5% " of "Rates up 5% today", so the percent sign isn't matched literally.
  const Case cases[] = {
      {"everything", std::nullopt, "", 10, {"u/percent", "u/riots", "u/watch", "u/markets", "u/read"}},
      {"a blank search is none", std::nullopt, " \t", 10, {"u/percent", "u/riots", "u/watch", "u/markets", "u/read"}},
      {"title or source name, any case, not the body", std::nullopt, " RIOT\t", 10, {"u/riots", "u/watch", "u/read"}},
      {"one status", 0, "", 10, {"u/percent", "u/riots", "u/watch", "u/markets"}},
      {"status and text", 1, "riot", 10, {"u/read"}},
      {"a status nobody has", 2, "", 10, {}},
      {"the limit", std::nullopt, "riot", 2, {"u/riots", "u/watch"}},
      {"a negative limit is none", 0, "", -1, {"u/percent", "u/riots", "u/watch", "u/markets"}},
      {"% in the search is a wildcard", std::nullopt, "up%today", 10, {"u/percent"}},
      {"_ in the search is a wildcard", std::nullopt, "m_rkets", 10, {"u/markets"}},
  };
  for (const Case& c : cases) EXPECT_EQ(urls(signals.signals(c.status, c.search, c.limit)), c.urls) << c.name;
}

TEST_F(SignalStoreTest, ASpheresFindingsAreTheFleetsFilingsAndWhatWasReadIntoItsEvents) {
  // Adds a node directly and returns its id. The domain is what ties a node to a sphere.
  const auto node = [&](const char* kind, const char* title, const char* domain) {
    return db.insert(
        "INSERT INTO node(kind, subkind, title, domain, key, created_at, updated_at) VALUES(?, 'current', ?, ?, ?, 0, "
        "0)",
        {kind, title, domain, std::string(kind) + ":" + title});
  };
  const std::int64_t war = node("event", "war", "conflict");
  const std::int64_t cut = node("event", "cut", "energy");
  // Shares the domain of war but is an entity, so a signal read into it must stay out of the
  // sphere's findings.
  const std::int64_t army = node("entity", "army", "conflict");
  const TimePoint now = clock.now();
  // Writes the row itself because insertSignals takes neither a fetching time nor a node. A signal
  // with a node gets status 1, one without stays at 0.
  const auto add = [&](const char* source, const char* url, TimePoint fetched, std::optional<TimePoint> published,
                       std::optional<std::int64_t> nodeID) {
    db.execute(
        "INSERT INTO signal(source_kind, source_name, url, title, published_at, fetched_at, status, node_id) "
        "VALUES('rss', ?, ?, 't', ?, ?, ?, ?)",
        {source, url, published, fetched, nodeID ? 1 : 0, nodeID});
  };
  add("Sentrel: Conflict", "harvest://conflict/a.md", now - 10, std::nullopt, std::nullopt);  // not read yet
  add("Reuters", "https://news/war", now - 500, now - 5, war);                                // read into the sphere
  add("Sentrel: Conflict (community)", "harvest://conflict/b.md", now - 30, std::nullopt, std::nullopt);
  add("Reuters", "https://news/cut", now - 1, std::nullopt, cut);  // another sphere's event
  add("Sentrel: Energy and commodities", "harvest://energy/c.md", now - 2, std::nullopt, std::nullopt);
  add("Sentrel: Energy", "harvest://energy/not-a-title.md", now - 2, std::nullopt, std::nullopt);  // no title
  add("Reuters", "https://news/army", now - 3, std::nullopt, army);       // read into an entity, not an event
  add("Sentrel", "harvest://d.md", now - 4, std::nullopt, std::nullopt);  // no sphere
  add("Sentrel: Money and currency", "harvest://monetary/e.md", now, std::nullopt, std::nullopt);

  struct Case {
    const char* sphere;
    std::int64_t limit;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"conflict", 10, {"https://news/war", "harvest://conflict/a.md", "harvest://conflict/b.md"}},
      {"conflict", 1, {"https://news/war"}},
      {"energy", -1, {"https://news/cut", "harvest://energy/c.md"}},
      {"monetary", 10, {"harvest://monetary/e.md"}},  // filed under the sphere's title, not its id
      // The domain is compared exactly; the filing is sought under the title of the id as given.
      {"Conflict", 10, {"harvest://conflict/a.md", "harvest://conflict/b.md"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(urls(signals.sphereFindings(c.sphere, c.limit)), c.urls) << c.sphere << " " << c.limit;
  }
}

// ---------------------------------------------------------------------------------------------
// Marking

TEST_F(SignalStoreTest, MarkSignalsSetsStatusAndNode) {
  signals.insertSignals({item("a"), item("b"), item("c")});
  const auto id = [&](const char* url) { return db.scalarInt("SELECT id FROM signal WHERE url = ?", {url}); };
  // An empty list of ids must touch no row; a statement that lost its condition would mark them
  // all.
  signals.markSignals({}, 1, 5);
  EXPECT_EQ(count("SELECT count(*) FROM signal WHERE status <> 0 OR node_id IS NOT NULL"), 0);

  // There is no signal 999; unknown ids are passed over and the others are still marked.
  signals.markSignals({id("a"), id("b"), 999}, 1, 42);
  signals.markSignals({id("b")}, 2, std::nullopt);  // read without a node: node_id back to NULL
  EXPECT_EQ(count("SELECT count(*) FROM signal WHERE url = 'a' AND status = 1 AND node_id = 42"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM signal WHERE url = 'b' AND status = 2 AND node_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM signal WHERE url = 'c' AND status = 0"), 1);
  // b was given node 42 first and lost it with the second marking, so only a is found.
  EXPECT_EQ(urls(signals.signalsForNode(42, 10)), (std::vector<std::string>{"a"}));
  // Only c still has status 0.
  EXPECT_EQ(signals.pendingSignals(10).size(), 1u);
}

TEST_F(SignalStoreTest, MarkSignalsTakesMoreIdsThanOneStatementMayBind) {
  constexpr int kCount = 40000;  // above SQLite's default limit of 32766 bound parameters
  // One recursive statement counts i from 1 to 40000 and adds a row for each, which spares
  // building 40000 items.
  db.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
      "INSERT INTO signal(source_kind, source_name, url, title, fetched_at) "
      "SELECT 'rss', 'Outlet', 'https://many/' || i, 't', 0 FROM n",
      {kCount});
  std::vector<std::int64_t> ids;
  for (const Row& row : db.query("SELECT id FROM signal")) ids.push_back(row.int64("id"));
  signals.markSignals(ids, 1, 7);
  // Checks the whole number, so a group of ids left out when the list is split would show.
  EXPECT_EQ(count("SELECT count(*) FROM signal WHERE status = 1 AND node_id = 7"), kCount);
}

TEST_F(SignalStoreTest, StoredURLsAreFoundAmongMoreThanOneStatementBinds) {
  ASSERT_EQ(signals.insertSignals({item("https://a/1"), item("https://a/2"), item("https://a/3")}), 3);
  std::vector<std::string> asked;
  for (int i = 0; i < 40'000; ++i) asked.push_back("https://other/" + std::to_string(i));
  asked[10] = "https://a/1";
  asked[20'000] = "https://a/2";
  asked[39'999] = "https://a/2";
  EXPECT_EQ(signals.storedSignalURLs(asked), (std::unordered_set<std::string>{"https://a/1", "https://a/2"}));
  EXPECT_TRUE(signals.storedSignalURLs({}).empty());
}

// ---------------------------------------------------------------------------------------------
// Sources

TEST_F(SignalStoreTest, SourcesKeepTheirFirstSettings) {
  signals.addSource("rss", "Zeta News", "https://z/feed", true);
  signals.addSource("gdelt", "GDELT: Unrest", "gdelt:(riot OR protest)", false);
  signals.addSource("rss", "Alpha Wire", "https://a/feed", true);
  signals.addSource("community", "Changed", "https://z/feed", false);  // URL stored: nothing changes
  // The list follows neither the order of adding nor the name alone: the gdelt source comes before
  // the rss ones, and Alpha Wire comes before Zeta News.
  std::vector<FeedSource> sources = signals.sources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].name, "GDELT: Unrest");
  EXPECT_FALSE(sources[0].enabled);
  EXPECT_EQ(sources[1].name, "Alpha Wire");
  // Compares the whole source with its first settings, so the later call with the same URL changed
  // neither kind, name nor the enabled flag. A source not fetched yet has no fetching time and an
  // empty error.
  EXPECT_EQ(sources[2], (FeedSource{sources[2].id, "rss", "Zeta News", "https://z/feed", true, std::nullopt, ""}));

  const std::int64_t zeta = sources[2].id;
  // The text is the outcome of the fetch: a message is kept as the last error, and an empty one
  // clears it after a success.
  signals.markSourceFetched(zeta, "HTTP 500");
  EXPECT_EQ(signals.sources()[2].lastError, "HTTP 500");
  signals.markSourceFetched(zeta, "");
  signals.setSource(zeta, false);
  const FeedSource after = signals.sources()[2];
  EXPECT_EQ(after.lastError, "");
  EXPECT_FALSE(after.enabled);
  ASSERT_TRUE(after.lastFetch.has_value());
  EXPECT_EQ(*after.lastFetch, clock.now());
}

TEST_F(SignalStoreTest, DeletingASourceKeepsItsSignalsAndARefusalIsThrown) {
  signals.addSource("rss", "Alpha Wire", "https://a/feed", true);
  signals.addSource("rss", "Zeta News", "https://z/feed", true);
  // The signal names its source only by text, which is why it can outlive the source's row.
  signals.insertSignals({{"rss", "Alpha Wire", "https://a/1", "t", "", std::nullopt}});
  const std::int64_t alpha = signals.sources()[0].id;

  signals.deleteSource(alpha);
  ASSERT_EQ(signals.sources().size(), 1u);
  EXPECT_EQ(signals.sources()[0].name, "Zeta News");
  EXPECT_EQ(count("SELECT count(*) FROM signal WHERE source_name = 'Alpha Wire'"), 1);
  EXPECT_NO_THROW(signals.deleteSource(alpha));  // no such source: nothing happens

  // The trigger makes the deletion fail on a source that does exist, unlike the call above, which
  // finds no row and is no error.
  db.executeScript("CREATE TRIGGER keep_sources BEFORE DELETE ON source BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(signals.deleteSource(signals.sources()[0].id), SQLiteError);
  EXPECT_EQ(signals.sources().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Database errors

TEST_F(SignalStoreTest, DatabaseErrorsGiveEmptyResults) {
  // With a row in each table beforehand, the empty results below can only come from the failed
  // reads.
  signals.insertSignals({item("a")});
  signals.addSource("rss", "A", "https://a", true);
  db.executeScript("DROP TABLE signal; DROP TABLE source;");
  EXPECT_NO_THROW({
    EXPECT_TRUE(signals.pendingSignals(10).empty());
    EXPECT_TRUE(signals.signalsForNode(1, 10).empty());
    EXPECT_TRUE(signals.sources().empty());
    EXPECT_TRUE(signals.signals(std::nullopt, "", 10).empty());
    EXPECT_TRUE(signals.sphereFindings("conflict", 10).empty());
  });
  // Writers hand the error to their caller.
  EXPECT_THROW(signals.insertSignals({item("b")}), SQLiteError);
  EXPECT_THROW(signals.markSignals({1}, 1, 1), SQLiteError);
  EXPECT_THROW(signals.addSource("rss", "B", "https://b", true), SQLiteError);
  EXPECT_THROW(signals.markSourceFetched(1, ""), SQLiteError);
  // Each failed write must also have closed its own transaction, or later writes on this
  // connection would end up inside it.
  EXPECT_EQ(db.transactionDepth(), 0);
}

}  // namespace
}  // namespace drovi

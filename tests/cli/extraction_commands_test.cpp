// End-to-end runs of extract and grow against a loopback Ollama stub, and of neighbours, on
// temporary databases.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/records/engine_settings.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"
#include "support/text_search.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

using test::occurrences;

// Drives the command-line program against a scripted model server, then opens the same database to
// check what the run stored. The stub picks its reply from the wording of the request, so the
// titles of the seeded signals, the item numbers in the replies and the expected counts depend on
// one another and must change together. The stub's request list grows across the runs within one
// test, which is how a test shows that a later run asked nothing. The neighbours tests use no stub
// and read a first-run database.
StubReply chatAnswer(const JSONValue& answer) { return test::ollamaChatReply(answer.text(), 300, 60); }

// A story of the items `items`; each story's summary borrows other words of a seeded historical
// event (the first industrial revolution), so that it finds analogues but no other story.
JSONValue storyOf(const std::string& title, std::vector<int> items) {
  // The titles double as keys: at() below throws for a title that is not listed, so a new story
  // needs its summary here first.
  const std::map<std::string, std::string> summaries = {
      {"Mills reopen in the north", "Coal and steam return to textiles."},
      {"Ironworks expand output", "Iron output grows in British workshops."},
      {"Steam engines sold abroad", "Machines began lasting growth overseas."},
      {"Textile exports climb", "Workers drawn into factory towns."}};
  // Item numbers count from 1 within one batch and are not signal ids: in the second batch, item 1
  // is the signal titled "Pending 13".
  JSONValue::Array numbers(items.begin(), items.end());
  // Every story names the same two entities and the same factor, so the entity nodes are shared
  // and the edge counts in the tests grow with the number of distinct events.
  return JSONValue::object(
      {{"items", JSONValue(numbers)},
       {"title", title},
       {"summary", summaries.at(title)},
       {"domain", "technology"},
       {"salience", 0.6},
       {"nature", "action"},
       {"entities",
        JSONValue::array({JSONValue::object({{"name", "Northland"}, {"type", "state"}, {"role", "origin"}}),
                          JSONValue::object({{"name", "Southland"}, {"type", "state"}, {"role", "affected"}})})},
       {"factors", JSONValue::array({JSONValue::object({{"key", "greed"}, {"weight", 0.7}})})},
       {"patterns", JSONValue::array({})}});
}

// The stub answers by content and keeps no step counter, so a test may run the commands in
// whatever order it likes. Each test gets its own fixture, hence its own stub with an empty
// request list.
class ExtractCommand : public test::CliSandbox {
 protected:
  ExtractCommand() {
    // The one model offered here is also the name the tests expect in the provenance of stored
    // edges, "ollama/llama3.1:8b".
    ollama_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
    ollama_.onRequest("POST", "/api/chat", [](const StubRequest& request) {
      const std::string text = test::ollamaChatText(request);
      // Requests for historical notes and for new cases are recognised first and return at once,
      // because whatever is left falls through to the extraction replies below.
      if (text.find("SPECIALIST NOTES") != std::string::npos) {
        // Only item 1 becomes a case. The batch holds two notes, so the other one ends up among
        // the signals set aside.
        return chatAnswer(JSONValue::parse(
            R"({"cases":[{"item":1,"title":"Fall of the Varn dynasty","start_year":1911,"end_year":1912,)"
            R"("summary":"Provincial revolts ended imperial rule.","lesson":"Dynasties fall at the edges first.",)"
            R"("domain":"power","patterns":[],"factors":[]}]})"));
      }
      // The number is part of the match: grow must be run with 3, since another count would fall
      // through and get stories instead of cases.
      if (text.find("Add 3 new historical cases") != std::string::npos) {
        JSONValue::Array cases;
        // The three cases differ in title alone, and share year and summary. The pattern and the
        // factor are what the grow test later looks for as 'instance_of' and 'expresses' edges.
        for (const char* title : {"Embargo of 1807", "Continental System", "Oil embargo of 1973"}) {
          cases.push_back(JSONValue::object(
              {{"title", title},
               {"start_year", 1807},
               {"summary", "Trade was cut to force a change of policy."},
               {"patterns", JSONValue::array({JSONValue::object({{"key", "debt-cycle"}, {"weight", 0.6}})})},
               {"factors", JSONValue::array({JSONValue::object({{"key", "greed"}, {"weight", 0.5}})})}}));
        }
        return chatAnswer(JSONValue::object({{"cases", JSONValue(cases)}}));
      }
      // Extraction: the first batch makes two stories, the second repeats one and adds one,
      // the third makes one.
      JSONValue::Array stories;
      // The bracket before and the " (" after the title pin the number exactly: a plain "Pending
      // 1" would also be found in "Pending 13". Each check names the first signal of a batch, so
      // it relies on batches of twelve taken newest first.
      if (text.find("] Pending 1 (") != std::string::npos) {
        stories = {storyOf("Mills reopen in the north", {1, 2}), storyOf("Ironworks expand output", {3})};
      } else if (text.find("] Pending 13 (") != std::string::npos) {
        // The repeated title carries "Pending 13" into the event made from signals 1 and 2, which
        // gives the one merge; signals 14 and 15 make the new event.
        stories = {storyOf("Mills reopen in the north", {1}), storyOf("Steam engines sold abroad", {2, 3})};
      } else {
        // The last batch, 25 to 28, lands here, and so does a signal with some other title, such
        // as the "One" of the count test.
        stories = {storyOf("Textile exports climb", {1})};
      }
      return chatAnswer(JSONValue::object({{"stories", JSONValue(stories)}}));
    });
  }

  // A new database (not yet started) holding 28 pending rss and scan signals and two
  // community findings titled "Historical: ...", which the first start tags.
  void addPendingSignals() const {
    // The store closes when this function returns, before the program opens the same file.
    Store store(dbPath());
    // Fetch times fall as i rises, and the three scan signals are newer than the rss ones, so
    // newest first gives exactly the order 1 to 28.
    for (int i = 1; i <= 28; ++i) {
      store.db().execute(
          "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) VALUES(?,?,?,?,?,?)",
          {i <= 3 ? "scan" : "rss", "Wire", "https://example.com/p" + std::to_string(i), "Pending " + std::to_string(i),
           "Body.", i <= 3 ? 2000000000.0 - i : 1900000000.0 - i});
    }
    // These two are older than all the pending signals above. Their coming first in the run
    // therefore shows that historical notes have priority, not that they are recent.
    for (int i = 1; i <= 2; ++i) {
      store.db().execute(
          "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) VALUES('community',?,?,?,?,?)",
          {"Forum", "https://example.com/h" + std::to_string(i), "Historical: note " + std::to_string(i),
           "How an old order ended.", 1800000000.0 - i});
    }
  }

  // The stub's address is passed through the environment of the child run, so the program talks to
  // the loopback stub instead of its usual local server.
  CliResult runWithStub(const std::vector<std::string>& args) const {
    return runOnDb(args, {{"DROVI_OLLAMA_URL", ollama_.baseURL()}});
  }

  // Lives as long as the test, so requestsTo() returns the requests of all its runs so far, not
  // just those of the last one.
  StubHttpServer ollama_;
};

// The limit of 30 is exactly the 2 historical notes plus the 28 pending signals, so one run can
// empty the queue.
TEST_F(ExtractCommand, ReadsHistoricalNotesFirstThenBatchesOfTwelve) {
  addPendingSignals();
  CliResult result = runWithStub({"extract", "30"});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  // New events: 1 historical case, 2 from the first batch, 1 from the second and 1 from the third,
  // 5 in all. Set aside: 1 of 2 notes, then 9 of 12, 9 of 12 and 3 of 4, which makes 22.
  EXPECT_EQ(reportLines(result.out),
            (std::vector<std::string>{"  30 signals read, 5 new events, 1 merged, 22 set aside, 0 batches failed"}))
      << result.out;
  const std::vector<std::string> logged = logLines(result.out);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "Graph updated: 5 new events, 1 merged into existing ones, 22 signals set aside"),
            logged.end());

  // One request for the notes, then three for the 28 pending signals, split 12, 12 and 4.
  const std::vector<StubRequest> requests = ollama_.requestsTo("POST", "/api/chat");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(occurrences(test::ollamaChatText(requests[0]), "] Historical: note "), 2);
  EXPECT_EQ(occurrences(test::ollamaChatText(requests[1]), "] Pending "), 12);
  EXPECT_EQ(occurrences(test::ollamaChatText(requests[2]), "] Pending "), 12);
  EXPECT_EQ(occurrences(test::ollamaChatText(requests[3]), "] Pending "), 4);

  {
    // The inner scope closes this store before the second run starts on the same database.
    Store store(dbPath());
    auto count = [&](const std::string& sql) { return store.db().scalarInt(sql); };
    // Status 0 is a signal still waiting, 1 one tied to a node, and 2 one set aside. The 8 tied
    // signals are 1 note, 3 from the first batch, 3 from the second and 1 from the third; with the
    // 22 set aside they account for all 30.
    EXPECT_EQ(count("SELECT count(*) FROM signal WHERE status = 0"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM signal WHERE status = 1 AND node_id IS NOT NULL"), 8);
    EXPECT_EQ(count("SELECT count(*) FROM signal WHERE status = 2 AND node_id IS NULL"), 22);
    // Four new current events, one of them met twice, and one historical case.
    const std::string stories =
        "('Mills reopen in the north', 'Ironworks expand output', 'Steam engines sold abroad', 'Textile exports "
        "climb')";
    EXPECT_EQ(count("SELECT count(*) FROM node WHERE kind = 'event' AND subkind = 'current' AND title IN " + stories),
              4);
    // Signals 1, 2 and 13: the merge ties the later signal to the event that already exists.
    EXPECT_EQ(count("SELECT count(*) FROM signal s JOIN node n ON n.id = s.node_id WHERE n.title = "
                    "'Mills reopen in the north'"),
              3);
    // The lesson has no column of its own in this check: it is looked for at the end of the
    // summary, after the word "Lesson:".
    EXPECT_EQ(count("SELECT count(*) FROM node WHERE subkind = 'historical' AND title = 'Fall of the Varn dynasty' "
                    "AND summary LIKE '% Lesson: Dynasties fall at the edges first.'"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM weight w JOIN node n ON n.id = w.node_id WHERE n.title IN " + stories), 4);
    // Entities with their role edges, co-occurrence and factors.
    EXPECT_EQ(count("SELECT count(*) FROM node WHERE key IN ('entity:northland', 'entity:southland')"), 2);
    // Two edges for each of the four events: the origin role is stored as 'from', beside an
    // 'involves' edge. The merged story adds none, or the count would pass 8.
    EXPECT_EQ(count("SELECT count(*) FROM edge e JOIN node n ON n.id = e.dst WHERE n.key = 'entity:northland' AND "
                    "e.relation IN ('involves', 'from')"),
              8);
    EXPECT_EQ(count("SELECT count(*) FROM edge e JOIN node n ON n.id = e.dst WHERE n.key = 'entity:southland' AND "
                    "e.relation = 'affects'"),
              4);
    // All four events name the same pair, yet the pair has a single edge.
    EXPECT_EQ(count("SELECT count(*) FROM edge WHERE relation = 'co_occurs' AND provenance = 'ollama/llama3.1:8b'"), 1);
    // The provenance test keeps factor edges of other origin out of the count, since the seeded
    // past may point at the same factor.
    EXPECT_EQ(count("SELECT count(*) FROM edge e JOIN node n ON n.id = e.dst WHERE n.key = 'factor:greed' AND "
                    "e.relation = 'expresses' AND e.provenance = 'ollama/llama3.1:8b'"),
              4);
    // Cross-references to the seeded past and among the new events.
    EXPECT_GT(count("SELECT count(*) FROM edge e JOIN node n ON n.id = e.src WHERE e.relation = 'analogue_of' AND "
                    "n.title IN " +
                    stories),
              0);
    EXPECT_GT(count("SELECT count(*) FROM edge WHERE relation = 'related' AND provenance = 'embedding'"), 0);
  }

  // Nothing is left: a second run asks nothing.
  result = runWithStub({"extract", "30"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(reportLines(result.out),
            (std::vector<std::string>{"  0 signals read, 0 new events, 0 merged, 0 set aside, 0 batches failed"}));
  // Still the four requests of the first run, so the second one sent none.
  EXPECT_EQ(ollama_.requestsTo("POST", "/api/chat").size(), 4u);
}

// A count of 0 reads nothing; a count below 0, or no count at all, is a usage error.
// A count of 0 or below is passed on and reads nothing; a count that is no whole number takes
// the default (24), never an error.
TEST_F(ExtractCommand, ACountOfZeroOrBelowReadsNothingAndOneThatIsNoNumberTakesTheDefault) {
  useFirstRunDb();
  {
    Store store(dbPath());
    // The only signal waiting in this database, which is why the default count below reads exactly
    // 1.
    store.db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, fetched_at) "
        "VALUES('rss','Wire','https://e.x/1','One',0)");
  }
  for (const char* count : {"0", "-1"}) {
    const CliResult result = runWithStub({"extract", count});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(reportLines(result.out),
              (std::vector<std::string>{"  0 signals read, 0 new events, 0 merged, 0 set aside, 0 batches failed"}));
  }
  // Has to be checked before the next run, which does send a request to the same stub.
  EXPECT_TRUE(ollama_.requestsTo("POST", "/api/chat").empty());
  const CliResult unread = runWithStub({"extract", "1.5"});
  ASSERT_EQ(unread.exitStatus, 0) << unread.err;
  // The unreadable count is replaced without a word on standard error.
  EXPECT_EQ(unread.err, "");
  const std::vector<std::string> lines = reportLines(unread.out);
  ASSERT_EQ(lines.size(), 1u) << unread.out;
  // Only the start is compared; what becomes of the signal depends on the stub's story and is not
  // the point here.
  EXPECT_TRUE(lines[0].starts_with("  1 signals read, ")) << lines[0];
  EXPECT_EQ(ollama_.requestsTo("POST", "/api/chat").size(), 1u);
}

TEST_F(ExtractCommand, GrowAddsCasesOnATheme) {
  useFirstRunDb();
  CliResult result = runWithStub({"grow", "sanctions", "3"});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  // The outcome of grow is told in a log line alone, with no report lines.
  EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
  const std::vector<std::string> logged = logLines(result.out);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "Added 3 historical cases"), logged.end()) << result.out;
  {
    Store store(dbPath());
    // Both EXISTS clauses must hold for the same case, so a case that lost either its pattern or
    // its factor would bring the count below 3.
    EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM node n WHERE subkind = 'historical' AND title IN "
                                   "('Embargo of 1807', 'Continental System', 'Oil embargo of 1973') AND "
                                   "EXISTS(SELECT 1 FROM edge WHERE src = n.id AND relation = 'instance_of') AND "
                                   "EXISTS(SELECT 1 FROM edge WHERE src = n.id AND relation = 'expresses')"),
              3);
  }

  result = runWithStub({"grow"});
  // A missing theme ends with status 1, not with the 2 that startup's usageError gives.
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "grow needs a theme\nusage: drovi-cli grow THEME [N]\n");
}

class NeighboursCommand : public test::CliSandbox {
 protected:
  NeighboursCommand() { useFirstRunDb(); }
};

TEST_F(NeighboursCommand, PrintsTheNearestNodesOfEachKind) {
  // The first form passes a subject of several words as separate operands, the second passes none;
  // both must print the same layout.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"neighbours", "strait", "of", "hormuz"}, std::vector<std::string>{"neighbours"}}) {
    SCOPED_TRACE(args.size());
    const CliResult result = runOnDb(args);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = reportLines(result.out);
    ASSERT_EQ(lines.size(), 24u) << result.out;  // four labels, five nodes under each
    const char* labels[] = {"  Events", "  Entities", "  Human factors", "  Patterns"};
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(lines[k * 6], labels[k]);
      for (std::size_t i = 1; i <= 5; ++i) EXPECT_EQ(lines[k * 6 + i].rfind("    ", 0), 0u) << lines[k * 6 + i];
    }
    // Events carry their years.
    EXPECT_NE(lines[1].find(" ("), std::string::npos) << lines[1];
  }
}

TEST_F(NeighboursCommand, AFailingEmbedderFailsTheCommand) {
  {
    // The vectors were made by an embedding model on the local server, which has stopped
    // answering (in the sandbox it refuses connections).
    Store store(dbPath());
    EngineSettings settings;
    // The stored settings are read first so that only the embedding model changes; default
    // settings serve if none are stored.
    if (auto text = SettingsStore(store.db()).get("settings")) settings = EngineSettings::fromText(*text);
    settings.embeddingModel = "nomic-embed-text";
    SettingsStore(store.db()).set("settings", settings.text());
    SettingsStore(store.db()).set("embedding.backend", "server:nomic-embed-text");
  }
  const CliResult result = runOnDb({"neighbours", "strait"});
  EXPECT_EQ(result.exitStatus, 1);
  // Only the beginning is fixed, because the rest is the network error's own text.
  EXPECT_EQ(result.err.rfind("Failed: Network error talking to 127.0.0.1: ", 0), 0u) << result.err;
  // The failure must come before any node is listed, so no partial listing is left on standard
  // output.
  EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
}

}  // namespace
}  // namespace drovi

// Applying an extraction answer to the graph: item numbers, finding the story's event (by
// vector at the backend's threshold, else by key), salience, entities with their roles and
// co-occurrences, weighted keys, the placing steps, the new entities' vectors and the
// cross-references.
#include "drovi/extraction/graph_apply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/lexicon.h"
#include "drovi/graph/vector_index.h"
#include "drovi/records/time_util.h"
#include "extraction/extraction_fixture.h"
#include "support/lexicon_scores.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// A unit vector whose dot product with the unit vector `h` is `score`: `h` turned toward the
// axis `axis`, which `h` must not touch.
std::vector<float> atScore(const std::vector<float>& h, double score, std::size_t axis) {
  std::vector<float> v(h.size());
  const double rest = std::sqrt(std::max(0.0, 1 - score * score));
  for (std::size_t i = 0; i < h.size(); ++i) v[i] = static_cast<float>(score * h[i]);
  v[axis] += static_cast<float>(rest);
  return v;
}

// The first `count` axes that `h` does not touch.
std::vector<std::size_t> freeAxes(const std::vector<float>& h, std::size_t count) {
  std::vector<std::size_t> axes;
  for (std::size_t i = 0; i < h.size() && axes.size() < count; ++i) {
    if (h[i] == 0) axes.push_back(i);
  }
  return axes;
}

// Titles whose hashed vectors lie far apart, so that no story merges into another by vector.
const char* const kDistinctWords[] = {"amber", "basalt", "cedar",  "delta", "ember",
                                      "fjord", "garnet", "harbor", "indigo"};

class ApplyTest : public test::ExtractionFixture {
 protected:
  void applyAnswer(const std::string& json, const std::vector<Signal>& batch,
                   const PlacingSteps& placing = PlacingSteps::standard()) {
    apply(engine(), JSONValue::parse(json), batch, "ollama/small:1", report_, placing);
  }
  double salienceOf(std::int64_t id) {
    return store().db().scalarDouble("SELECT salience FROM node WHERE id = ?", {id});
  }
  std::int64_t insertNode(const std::string& kind, const std::string& subkind, const std::string& title,
                          const std::string& summary = "") {
    return store().db().insert(
        "INSERT INTO node(kind, subkind, title, summary, key, salience, created_at, updated_at) "
        "VALUES(?,?,?,?,?,0.5,0,0)",
        {kind, subkind, title, summary, kind + ":" + Store::slug(title)});
  }

  ExtractReport report_;
};

TEST_F(ApplyTest, ItemNumbersAreReadLenientlyAndCheckedAgainstTheBatch) {
  struct Case {
    const char* items;
    int position;  // 1-based signal the story is read into; 0: the story is skipped
  };
  const Case cases[] = {
      {R"(["2"])", 2},  {"[2.9]", 2},       {"[0]", 0}, {"[-1, 5]", 0}, {"[1e30]", 0},
      {R"(["3%"])", 0}, {R"(["x", 3])", 3}, {"[]", 0},  {R"("1")", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    const std::vector<Signal> batch = newBatch(4);
    report_ = {};
    const std::string title = std::string("Numbered ") + kDistinctWords[n++];
    applyAnswer(std::string(R"({"stories":[{"title":")") + title + R"(","items":)" + c.items + "}]}", batch);
    const std::optional<Node> event = nodeByKey("event:" + Store::slug(title));
    EXPECT_EQ(event.has_value(), c.position > 0);
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(status(batch[i - 1].id), i == c.position ? 1 : 2) << i;
      if (event && i == c.position) {
        EXPECT_EQ(nodeOf(batch[i - 1].id), event->id);
      }
    }
    EXPECT_EQ(report_, (ExtractReport{4, c.position > 0 ? 1 : 0, 0, c.position > 0 ? 3 : 4, 0}));
  }
}

TEST_F(ApplyTest, AnswersWithoutStoriesSetTheBatchAside) {
  for (const char* json :
       {"null", "[]", R"({"stories":{}})", R"({"stories":["text", {"items":[1]}, {"title":"","items":[1]}]})"}) {
    SCOPED_TRACE(json);
    const std::vector<Signal> batch = newBatch(2);
    report_ = {};
    applyAnswer(json, batch);
    EXPECT_EQ(report_, (ExtractReport{2, 0, 0, 2, 0}));
    EXPECT_EQ(status(batch[0].id), 2);
  }
}

TEST_F(ApplyTest, EqualStoriesMakeOneEventAndOneMerge) {
  const std::vector<Signal> batch = newBatch(2);
  applyAnswer(R"({"stories":[
      {"title":"Dam breaks upstream","summary":"Floods follow.","items":[1],"domain":"climate","nature":"action"},
      {"title":"Dam breaks upstream","summary":"Floods follow.","items":[2],"nature":"rumour"}]})",
              batch);
  EXPECT_EQ(report_, (ExtractReport{2, 1, 1, 0, 0}));
  const std::optional<Node> event = nodeByKey("event:dam-breaks-upstream");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->subkind, "current");
  EXPECT_EQ(event->domain, "climate");
  EXPECT_NEAR(event->salience, 0.55 + 0.1 * 0.45, 1e-9);  // made at 0.55, bumped by the merge
  // Made at the engine's time, which is also its start.
  EXPECT_EQ(event->createdAt, kNow);
  EXPECT_NEAR(event->tStart.value_or(0), TimeUtil::decimalYear(kNow), 1e-9);
  EXPECT_EQ(nodeOf(batch[1].id), event->id);
  // The first kind of evidence stays.
  EXPECT_EQ(store().db().query("SELECT nature FROM node WHERE id = ?", {event->id}).at(0).text("nature"), "action");
  EXPECT_TRUE(engine().index().vector(event->id).has_value());
  EXPECT_TRUE(test::scoreOf(engine().lexicon().scores("dam breaks floods"), event->id));
}

TEST_F(ApplyTest, AStoryWithTheKeyOfAHistoricalEventMergesIntoIt) {
  const std::int64_t past = insertNode("event", "historical", "Fall of Varnhold", "Short.");
  const std::vector<Signal> batch = newBatch(1);
  applyAnswer(R"({"stories":[{"title":"Fall of Varnhold","summary":"A much longer summary.","items":[1]}]})", batch);
  EXPECT_EQ(report_, (ExtractReport{1, 0, 1, 0, 0}));
  const std::optional<Node> node = GraphStore(store().db()).node(past);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->subkind, "historical");
  EXPECT_EQ(node->summary, "A much longer summary.");
  EXPECT_NEAR(node->salience, 0.55, 1e-9);
  EXPECT_EQ(nodeOf(batch[0].id), past);
  // A shorter summary leaves the stored one.
  applyAnswer(R"({"stories":[{"title":"Fall of Varnhold","summary":"Brief.","items":[1]}]})", newBatch(1));
  EXPECT_EQ(GraphStore(store().db()).node(past)->summary, "A much longer summary.");
}

TEST_F(ApplyTest, SalienceOfANewEventAndItsBumps) {
  struct Case {
    const char* salience;  // JSON, or empty for none
    const char* items;
    double expected;
  };
  const Case cases[] = {
      {"", "[1]", 0.55},          {"2", "[1]", 0.8}, {"-1", "[1]", 0.3},
      {R"("0.5")", "[1]", 0.55},  {"0", "[1]", 0.3}, {"", "[1,2,2]", 0.55 + 0.12 * 0.45},
      {R"("high")", "[1]", 0.55},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.salience) + " " + c.items);
    const std::string title = std::string("Salient ") + kDistinctWords[n++];
    const std::string salience = *c.salience ? std::string(R"(,"salience":)") + c.salience : "";
    applyAnswer(R"({"stories":[{"title":")" + title + R"(","items":)" + c.items + salience + "}]}", newBatch(2));
    const std::optional<Node> event = nodeByKey("event:" + Store::slug(title));
    ASSERT_TRUE(event.has_value());
    EXPECT_NEAR(event->salience, c.expected, 1e-9);
  }
}

TEST_F(ApplyTest, EntitiesTheirRolesAndCoOccurrence) {
  const std::vector<Signal> batch = newBatch(1);
  applyAnswer(R"({"stories":[{"title":"Pipeline deal signed","items":[1],"entities":[
      {"name":"X","type":"state","role":"origin"},
      {"name":"Northland","type":"state","role":"origin"},
      {"name":"Southland","type":"state","role":"affected"},
      {"name":"Gas Board","type":"organisation","role":"party"},
      {"name":"Ana Reyes"},
      "not an entity",
      {"name":"Northland","role":"party"},
      {"name":"Eastland","role":"witness"},
      {"name":"Ninth Entity","type":"state"},
      {"name":"Tenth Entity","type":"state"}]}]})",
              batch);
  const std::int64_t event = nodeByKey("event:pipeline-deal-signed")->id;
  EXPECT_FALSE(nodeByKey("entity:x").has_value());
  EXPECT_FALSE(nodeByKey("entity:ninth-entity").has_value());
  EXPECT_FALSE(nodeByKey("entity:tenth-entity").has_value());
  const std::optional<Node> north = nodeByKey("entity:northland");
  const std::optional<Node> south = nodeByKey("entity:southland");
  const std::optional<Node> board = nodeByKey("entity:gas-board");
  const std::optional<Node> ana = nodeByKey("entity:ana-reyes");
  const std::optional<Node> east = nodeByKey("entity:eastland");
  ASSERT_TRUE(north && south && board && ana && east);
  EXPECT_EQ(north->subkind, "state");
  EXPECT_EQ(board->subkind, "organisation");
  EXPECT_EQ(ana->subkind, "other");  // no type given
  EXPECT_EQ(board->salience, 0.4);
  EXPECT_EQ(board->createdAt, kNow);  // made at the engine's time
  EXPECT_EQ(board->updatedAt, kNow);
  EXPECT_NEAR(north->salience, 0.4 + 0.05 * 0.6, 1e-9);  // named twice

  // Roles: origin 0.6 plus "from"; affected 1.0 plus "affects"; any other role "involves" only.
  // Northland named again as a party keeps the stronger edge.
  EXPECT_EQ(edge(event, north->id, "involves"), 1.0);
  EXPECT_EQ(edge(event, north->id, "from"), 1.0);
  EXPECT_EQ(edge(event, south->id, "involves"), 1.0);
  EXPECT_EQ(edge(event, south->id, "affects"), 1.0);
  EXPECT_FALSE(edge(event, south->id, "from").has_value());
  EXPECT_EQ(edge(event, east->id, "involves"), 1.0);
  EXPECT_FALSE(edge(event, east->id, "affects").has_value());
  EXPECT_FALSE(edge(event, board->id, "from").has_value());

  // Five distinct entities, Northland twice: the ten pairs of distinct ones, and the pairs
  // with Northland counted twice accumulate.
  EXPECT_EQ(countOf("SELECT count(*) FROM edge WHERE relation = 'co_occurs' AND provenance = 'ollama/small:1'"), 10);
  EXPECT_NEAR(*edge(std::min(south->id, board->id), std::max(south->id, board->id), "co_occurs"), 0.2, 1e-9);
  EXPECT_NEAR(*edge(std::min(north->id, south->id), std::max(north->id, south->id), "co_occurs"), 0.36, 1e-9);

  // Named again in a later story: the salience is bumped and the pair accumulates again.
  applyAnswer(R"({"stories":[{"title":"Pipeline opens","items":[1],"entities":[
      {"name":"Southland"},{"name":"Gas Board"}]}]})",
              newBatch(1));
  EXPECT_NEAR(salienceOf(south->id), 0.4 + 0.05 * 0.6, 1e-9);
  EXPECT_NEAR(*edge(std::min(south->id, board->id), std::max(south->id, board->id), "co_occurs"), 0.36, 1e-9);
  // The new entities got vectors and keyword entries in the one call after the stories.
  EXPECT_TRUE(engine().index().vector(ana->id).has_value());
  EXPECT_TRUE(test::scoreOf(engine().lexicon().scores("reyes"), ana->id));
}

// The vectors of a new event and its new entities are stored only under the backend that made
// them: with another backend stored (another process switched), both are written without a
// vector, and neither joins the vector index, for the next start's embedding to make.
TEST_F(ApplyTest, NewNodesGetNoVectorOfABackendThatIsNoLongerTheStoredOne) {
  SettingsStore(store().db()).set("embedding.backend", "apple-sentence-512");
  applyAnswer(R"({"stories":[{"title":"Ferry line suspended","items":[1],"entities":[{"name":"Strait Ferries"}]}]})",
              newBatch(1));
  const std::optional<Node> event = nodeByKey("event:ferry-line-suspended");
  ASSERT_TRUE(event.has_value());
  const std::int64_t entity =
      store().db().scalarInt("SELECT id FROM node WHERE kind = 'entity' AND title = 'Strait Ferries'");
  ASSERT_GT(entity, 0);
  for (const std::int64_t id : {event->id, entity}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(
        store().db().scalarInt("SELECT count(*) FROM node_vector WHERE node_id = ? AND embedding IS NOT NULL", {id}),
        0);
    EXPECT_FALSE(engine().index().vector(id).has_value());
  }
}

TEST_F(ApplyTest, WeightedKeysLinkFactorsAndPatterns) {
  const std::vector<Signal> batch = newBatch(1);
  applyAnswer(R"({"stories":[{"title":"Arms race quickens","items":[1],
      "factors":[{"key":"fear","weight":"80%"},{"key":"status","weight":3},{"key":"greed"},
                 {"key":"belonging","weight":0.05},{"key":"Grievance","weight":0.9},{"key":"no-such","weight":0.9},
                 {"weight":0.9},"fear"],
      "patterns":[{"key":"security-dilemma","weight":-0.4},{"key":"debt-cycle","weight":" 0.7 "}]}]})",
              batch);
  const std::int64_t event = nodeByKey("event:arms-race-quickens")->id;
  EXPECT_NEAR(*edge(event, nodeByKey("factor:fear")->id, "expresses"), 0.8, 1e-9);
  EXPECT_EQ(edge(event, nodeByKey("factor:status")->id, "expresses"), 1.0);
  EXPECT_EQ(edge(event, nodeByKey("factor:greed")->id, "expresses"), 0.5);
  EXPECT_FALSE(edge(event, nodeByKey("factor:belonging")->id, "expresses").has_value());
  EXPECT_FALSE(edge(event, nodeByKey("factor:grievance")->id, "expresses").has_value());  // keys as spelled
  EXPECT_FALSE(edge(event, nodeByKey("pattern:security-dilemma")->id, "instance_of").has_value());
  EXPECT_NEAR(*edge(event, nodeByKey("pattern:debt-cycle")->id, "instance_of"), 0.7, 1e-9);
  EXPECT_EQ(countOf("SELECT count(*) FROM edge WHERE src = ? AND relation IN ('expresses', 'instance_of')", {event}),
            4);
  EXPECT_EQ(
      store()
          .db()
          .query("SELECT confidence, provenance FROM edge WHERE src = ? AND relation = 'expresses' LIMIT 1", {event})
          .at(0)
          .real("confidence"),
      0.6);
}

TEST_F(ApplyTest, PlacingStepsGetTheStoryAndTheirEntitiesAreEmbedded) {
  StrategicPlace strait;
  strait.name = "Strait of Hormuz";
  strait.kind = "strait";
  StrategicPlace capital;
  capital.name = "Tehran";
  capital.kind = "capital";
  std::vector<test::PlacingCall> placed;
  std::vector<std::pair<std::string, std::int64_t>> parties;
  std::int64_t madeByPlacing = 0;
  PlacingSteps steps = PlacingSteps::standard();
  steps.canonicalPlace = [](const std::string& name, const std::string& type) {
    return name == "Hormuz" ? CanonicalPlace{"Strait of Hormuz", "place"} : CanonicalPlace{name, type};
  };
  steps.lookup = [&](const std::string& name) -> const StrategicPlace* {
    if (name == "Strait of Hormuz") return &strait;
    if (name == "Tehran") return &capital;
    return nullptr;
  };
  steps.ensureInterestedParties = [&](Engine&, const StrategicPlace& place, std::int64_t node) {
    parties.emplace_back(place.name, node);
  };
  steps.placeEvent = [&](Engine&, std::int64_t event, const std::string& headline,
                         const std::vector<std::string>& reports, const std::string& provenance) {
    placed.push_back({event, headline, reports, provenance});
    madeByPlacing = insertNode("entity", "place", "Bandar Abbas");
    return std::vector<PlacedEntity>{{madeByPlacing, "Bandar Abbas", "place"}};
  };

  const std::int64_t first = addSignal("Tanker seized", std::string(2000, 'a'));
  const std::int64_t second = addSignal("Navy responds", "Short body.");
  const std::vector<Signal> batch = signalsByID({first, second});
  applyAnswer(R"({"stories":[{"title":"Tanker seized in the strait","summary":"Shipping slows.","items":[2,1,2],
      "entities":[{"name":"Hormuz","type":"other"},{"name":"Tehran","type":"place","role":"origin"}]}]})",
              batch, steps);

  const std::int64_t event = nodeByKey("event:tanker-seized-in-the-strait")->id;
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].eventID, event);
  EXPECT_EQ(placed[0].headline, "Tanker seized in the strait. Shipping slows.");
  EXPECT_EQ(placed[0].provenance, "map search");
  // Each signal once, in batch order, its body cut to 1,500 characters.
  EXPECT_EQ(placed[0].reports,
            (std::vector<std::string>{"Tanker seized. " + std::string(1500, 'a'), "Navy responds. Short body."}));
  const std::optional<Node> place = nodeByKey("entity:strait-of-hormuz");
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->subkind, "place");
  // Interested parties for a strategic place that is neither a capital nor a seat.
  EXPECT_EQ(parties, (std::vector<std::pair<std::string, std::int64_t>>{{"Strait of Hormuz", place->id}}));
  EXPECT_TRUE(engine().index().vector(madeByPlacing).has_value());
  // Three signals named (a repeat counts): bumped by 0.12.
  EXPECT_NEAR(salienceOf(event), 0.55 + 0.12 * 0.45, 1e-9);
}

TEST_F(ApplyTest, BestThreeAnaloguesAndRelatedEventsWithFewEventsIndexed) {
  const std::string text = "Border skirmish escalates. Troops mass.";
  const std::vector<float> h = Embedder::hashed(text, 512);
  const std::vector<std::size_t> axes = freeAxes(h, 8);
  ASSERT_EQ(axes.size(), 8u);
  const double scores[] = {0.6, -0.2, -0.5, -0.7, -0.9};
  std::vector<std::int64_t> past;
  for (std::size_t i = 0; i < 5; ++i) {
    past.push_back(insertNode("event", "historical", "Past case " + std::to_string(i)));
    engine().index().add(past.back(), NodeKind::Event, "historical", atScore(h, scores[i], axes[i]));
  }
  std::vector<std::int64_t> present;
  for (std::size_t i = 0; i < 2; ++i) {
    present.push_back(insertNode("event", "current", "Current case " + std::to_string(i)));
    engine().index().add(present.back(), NodeKind::Event, "current", atScore(h, 0.5 - 0.3 * double(i), axes[5 + i]));
  }
  applyAnswer(R"({"stories":[{"title":"Border skirmish escalates","summary":"Troops mass.","items":[1]}]})",
              newBatch(1));
  const std::int64_t event = nodeByKey("event:border-skirmish-escalates")->id;
  EXPECT_NEAR(*edge(event, past[0], "analogue_of"), 0.6, 1e-5);
  EXPECT_EQ(edge(event, past[1], "analogue_of"), 0.0);  // a negative score gives weight 0
  EXPECT_EQ(edge(event, past[2], "analogue_of"), 0.0);
  EXPECT_FALSE(edge(event, past[3], "analogue_of").has_value());
  // Related edges go from the lower id to the higher.
  EXPECT_NEAR(*edge(present[0], event, "related"), 0.5, 1e-5);
  EXPECT_NEAR(*edge(present[1], event, "related"), 0.2, 1e-5);
  const Row row =
      store()
          .db()
          .query("SELECT confidence, provenance FROM edge WHERE src = ? AND relation = 'analogue_of'", {event})
          .at(0);
  EXPECT_EQ(row.real("confidence"), 0.35);
  EXPECT_EQ(row.text("provenance"), "embedding");
}

// With a local embedding server a current event at dot product 0.92 is another event
// (threshold 0.93); with feature hashing it is the same one (threshold 0.90).
class DuplicateThresholdTest : public ApplyTest {
 protected:
  // Adds a current event at 0.92 from the story's vector `story`, applies the story, and
  // says whether it merged.
  bool mergesAtPoint92(const std::vector<float>& story) {
    const std::vector<std::size_t> axes = freeAxes(story, 1);
    const std::int64_t existing = insertNode("event", "current", "Existing neighbour");
    engine().index().add(existing, NodeKind::Event, "current", atScore(story, 0.92, axes.at(0)));
    const std::vector<Signal> batch = newBatch(1);
    applyAnswer(R"({"stories":[{"title":"Ceasefire talks resume","summary":"","items":[1]}]})", batch);
    return nodeOf(batch[0].id) == existing;
  }
};

TEST_F(DuplicateThresholdTest, FeatureHashingMergesAtPoint92) {
  EXPECT_DOUBLE_EQ(duplicateThreshold(engine()), 0.90);
  EXPECT_TRUE(mergesAtPoint92(Embedder::hashed("Ceasefire talks resume. ", 512)));
  EXPECT_EQ(report_.merged, 1);
}

TEST_F(DuplicateThresholdTest, ALocalServerKeepsPoint92Apart) {
  StubHttpServer server;
  std::vector<float> story(8, 0.0F);
  story[0] = 1;
  server.onRequest("POST", "/api/embed", [](const StubRequest& request) {
    const std::size_t texts = JSONValue::parse(request.body)["input"].arrayValue().size();
    JSONValue::Array list;
    for (std::size_t i = 0; i < texts; ++i) list.push_back(JSONValue::array({1, 0, 0, 0, 0, 0, 0, 0}));
    return StubReply::json(200, JSONValue::object({{"embeddings", JSONValue(list)}}).text());
  });
  engine().embedder().setServer(Embedder::LocalServer{server.baseURL(), "embed-model", true});
  EXPECT_DOUBLE_EQ(duplicateThreshold(engine()), 0.93);
  EXPECT_FALSE(mergesAtPoint92(story));
  EXPECT_EQ(report_.stories, 1);
}

TEST_F(ApplyTest, FailedEntityEmbeddingStillCompletesTheBatch) {
  StubHttpServer server;
  std::atomic<int> asked{0};
  server.onRequest("POST", "/api/embed", [&](const StubRequest& request) {
    if (asked++ > 0) return StubReply::json(400, R"({"error":"out of memory"})");
    const std::size_t texts = JSONValue::parse(request.body)["input"].arrayValue().size();
    JSONValue::Array list;
    for (std::size_t i = 0; i < texts; ++i) list.push_back(JSONValue::array({0, 1, 0}));
    return StubReply::json(200, JSONValue::object({{"embeddings", JSONValue(list)}}).text());
  });
  engine().embedder().setServer(Embedder::LocalServer{server.baseURL(), "embed-model", true});
  const std::vector<Signal> batch = newBatch(2);
  applyAnswer(R"({"stories":[{"title":"Strike closes port","items":[1],"entities":[{"name":"Dock Union"}]}]})", batch);
  EXPECT_EQ(report_, (ExtractReport{2, 1, 0, 1, 0}));
  const std::optional<Node> union_ = nodeByKey("entity:dock-union");
  ASSERT_TRUE(union_.has_value());
  EXPECT_FALSE(engine().index().vector(union_->id).has_value());
  // The keyword index is written with the node, vector or not.
  EXPECT_TRUE(test::scoreOf(engine().lexicon().scores("dock union"), union_->id));
  EXPECT_EQ(countOf("SELECT count(*) FROM node_vector WHERE node_id = ? AND embedding IS NULL", {union_->id}), 1);
  EXPECT_EQ(status(batch[1].id), 2);

  // A story whose own text cannot be embedded ends the batch with the error: nothing set aside.
  report_ = {};
  const std::vector<Signal> next = newBatch(2);
  EXPECT_ANY_THROW(applyAnswer(R"({"stories":[{"title":"Port reopens","items":[1]}]})", next));
  EXPECT_EQ(report_, ExtractReport{});
  EXPECT_EQ(status(next[1].id), 0);
}

TEST_F(ApplyTest, AStoryThatFailsPartWayLeavesNothingOfItselfInTheFileOrTheIndexes) {
  // The second story's new entity cannot be written: by then that story has made its event,
  // bumped a known entity and linked the two.
  store().db().execute(
      "CREATE TEMP TRIGGER refuse_entity BEFORE INSERT ON node WHEN NEW.key = 'entity:cinder-works' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<Signal> batch = newBatch(3);
  EXPECT_ANY_THROW(
      applyAnswer(R"({"stories":[{"title":"Amber strike closes port","items":[1],"entities":[{"name":"Dock Union"}]},)"
                  R"({"title":"Basalt harbor fire spreads","items":[2],"factors":[{"key":"fear","weight":0.8}],)"
                  R"("entities":[{"name":"Dock Union"},{"name":"Cinder Works"}]}]})",
                  batch));

  // The first story stands whole.
  const std::optional<Node> first = nodeByKey("event:amber-strike-closes-port");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(status(batch[0].id), 1);
  EXPECT_EQ(nodeOf(batch[0].id), first->id);
  const std::optional<Node> union_ = nodeByKey("entity:dock-union");
  ASSERT_TRUE(union_.has_value());
  EXPECT_DOUBLE_EQ(salienceOf(union_->id), 0.4);  // made by the first story, not bumped by the second

  // Of the second nothing: no event, no edges, its signal pending, and neither index knows it.
  EXPECT_FALSE(nodeByKey("event:basalt-harbor-fire-spreads").has_value());
  EXPECT_EQ(countOf("SELECT count(*) FROM edge WHERE src = ? OR dst = ?", {union_->id, union_->id}), 1);
  EXPECT_EQ(status(batch[1].id), 0);
  EXPECT_FALSE(nodeOf(batch[1].id).has_value());
  VectorIndex::SearchOptions events;
  events.kind = NodeKind::Event;
  events.minScore = 0.99;
  EXPECT_TRUE(engine().index().search(engine().embedder().embed("Basalt harbor fire spreads. "), events).empty());
  // Only the second story's event would hold all four keywords.
  for (const auto& [id, score] : engine().lexicon().scores("basalt harbor fire spreads")) EXPECT_LT(score, 1.0) << id;
  EXPECT_EQ(report_, (ExtractReport{0, 1, 0, 0, 0}));  // the first story only; the batch unfinished
}

}  // namespace
}  // namespace drovi

// The historical corpus with a scripted model: cases on a theme (growHistory) and cases from
// specialists' notes (readHistorical): which answer cases are stored, known cases, links,
// marks of the notes, vectors and analogue edges.
#include "drovi/extraction/historical_corpus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/lexicon.h"
#include "drovi/graph/vector_index.h"
#include "extraction/extraction_fixture.h"
#include "support/lexicon_scores.h"
#include "support/provider_lists.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Runs growHistory and readHistorical against a scripted model and checks what they leave behind:
// nodes, edges, note statuses, vectors, log lines and counts. A test queues the model's answer or
// failure with script_ before the call, then reads the store, the indexes and the recorded
// requests. The two paths share the rule that a title's key decides whether a case is known, but
// differ afterwards: a known case named by growHistory gets no links, while one named by a note is
// linked and counted as merged.
class HistoricalCorpusTest : public test::ExtractionFixture {
 protected:
  std::int64_t knownCase(const std::string& title, const std::string& summary,
                         const std::string& subkind = "historical") {
    // The key is built from the slug of the title, so an answer case with the same title resolves
    // to this row instead of making a second one. The row is written by plain SQL and gets no
    // entry in the in-memory vector index; a test that needs one must call index().add itself.
    // Every row starts in 1648, whatever its title.
    return store().db().insert(
        "INSERT INTO node(kind, subkind, title, summary, key, t_start, salience, created_at, updated_at) "
        "VALUES('event',?,?,?,?,1648,0.5,0,0)",
        {subkind, title, summary, "event:" + Store::slug(title)});
  }
  // The result is dereferenced unchecked, so a provider for the reading task must be configured
  // when this is called. readHistorical is handed its provider and model, whereas growHistory is
  // given neither.
  ProviderConfig ollama() { return *engine().registry().providerFor(ModelTask::reading); }
};

TEST_F(HistoricalCorpusTest, GrowStoresAndLinksOnlyNewCases) {
  const std::int64_t westphalia = knownCase("Peace of Westphalia", "A stored summary longer than the answer's.");
  script_.answer(answerWith(R"({"cases":[
      {"title":"Congress of Vienna","start_year":1814,"end_year":1815,"summary":"A balance of power.","domain":"power",
       "patterns":[{"key":"power-transition","weight":0.8}],"factors":[{"key":"status","weight":0.6}]},
      {"title":"Marlow Canal Crisis","start_year":"1956","summary":"Short."},
      {"title":"Peace of Westphalia","start_year":1648,"summary":"Short.","patterns":[{"key":"power-transition"}]},
      {"title":"","start_year":1900},
      {"title":"No year given"},
      "not a case"]})"));

  // Of the six entries only Vienna and the canal count. Westphalia is already stored, and the
  // entries with an empty title, with no year and with plain text instead of an object are
  // dropped. The start year "1956", given as a string, is still accepted.
  EXPECT_EQ(growHistory(engine(), "sanctions", 3), 2);

  const auto calls = script_.calls();
  // Asserted rather than expected, because the lines below index into the list and a missing call
  // would read past its end.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.purpose, "history");
  EXPECT_EQ(calls[0].model, "small:1");
  EXPECT_NE(calls[0].request.prompt.find("THEME\nsanctions\n"), std::string::npos);
  EXPECT_NE(calls[0].request.prompt.find("Peace of Westphalia"), std::string::npos);  // the corpus so far
  EXPECT_NE(calls[0].request.prompt.find("Add 3 new historical cases"), std::string::npos);
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Asking Ollama (on this computer) (small:1) for 3 historical cases on: sanctions");
  EXPECT_EQ(lines[1], "Added 2 historical cases");

  const std::optional<Node> vienna = nodeByKey("event:congress-of-vienna");
  const std::optional<Node> canal = nodeByKey("event:marlow-canal-crisis");
  ASSERT_TRUE(vienna && canal);
  EXPECT_EQ(vienna->subkind, "historical");
  EXPECT_EQ(vienna->tStart, 1814);
  EXPECT_EQ(vienna->tEnd, 1815);
  EXPECT_EQ(vienna->salience, 0.5);
  EXPECT_EQ(vienna->domain, "power");
  EXPECT_EQ(vienna->createdAt, kNow);  // made at the engine's time
  EXPECT_EQ(vienna->updatedAt, kNow);
  EXPECT_EQ(canal->tEnd, 1956);  // no end year: the start year
  EXPECT_EQ(canal->domain, "");
  EXPECT_EQ(edge(vienna->id, nodeByKey("pattern:power-transition")->id, "instance_of"), 0.8);
  EXPECT_EQ(edge(vienna->id, nodeByKey("factor:status")->id, "expresses"), 0.6);
  EXPECT_EQ(store().db().query("SELECT provenance FROM edge WHERE src = ?", {vienna->id}).at(0).text("provenance"),
            "ollama/small:1");
  // The known case is neither linked nor changed by a shorter summary.
  EXPECT_EQ(countOf("SELECT count(*) FROM edge WHERE src = ?", {westphalia}), 0);
  EXPECT_EQ(GraphStore(store().db()).node(westphalia)->summary, "A stored summary longer than the answer's.");
  EXPECT_EQ(countOf("SELECT count(*) FROM node WHERE title IN ('', 'No year given')"), 0);
  // New cases are embedded and indexed as historical events.
  EXPECT_TRUE(engine().index().vector(vienna->id).has_value());
  // The vector must be in the node_vector table as well as in the in-memory index checked above;
  // the two are separate stores.
  EXPECT_EQ(countOf("SELECT count(*) FROM node_vector WHERE node_id IN (?, ?) AND embedding IS NOT NULL",
                    {vienna->id, canal->id}),
            2);
  // One word comes from the title and the other from the summary.
  EXPECT_TRUE(test::scoreOf(engine().lexicon().scores("vienna balance"), vienna->id));
}

TEST_F(HistoricalCorpusTest, GrowWithoutAProviderOrWithoutEmbeddings) {
  test::saveProviders(engine().registry(), test::noProviders());
  const std::optional<LLMError> error = llmErrorOf([&] { growHistory(engine(), "coups", 12); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description(), "No model is available. Start Ollama or add an API key in Settings.");
  // The missing provider is noticed before the "Asking ..." line is logged, so a failed start
  // leaves no trace in the log.
  EXPECT_TRUE(logLines().empty());

  // An unreachable embedding server leaves the cases stored and counted, without vectors.
  test::saveProviders(engine().registry(), test::onlyOllama("big:1", ""));
  test::StubHttpServer server;
  // The stub does answer, but with a 400, so the embedding call fails while the model call, which
  // is scripted, still succeeds.
  server.on("POST", "/api/embed", {test::StubReply::json(400, R"({"error":"no such model"})")});
  engine().embedder().setServer(Embedder::LocalServer{server.baseURL(), "embed-model", true});
  script_.answer(answerWith(R"({"cases":[{"title":"Carnation Revolution","start_year":1974}]})"));
  EXPECT_EQ(growHistory(engine(), "coups", 1), 1);
  const std::optional<Node> carnation = nodeByKey("event:carnation-revolution");
  ASSERT_TRUE(carnation.has_value());
  EXPECT_FALSE(engine().index().vector(carnation->id).has_value());
}

TEST_F(HistoricalCorpusTest, NotesBecomeCasesOnePerNote) {
  const std::int64_t westphalia = knownCase("Peace of Westphalia", "Short.");
  const std::vector<Signal> notes = newBatch(5);
  // Two current events near the first new case's text, one of them facing away.
  const std::string velvetText = "Velvet Revolution.  Lesson: Peaceful transitions need elite defection.";
  // This must be the text readHistorical embeds for the case: title, ". " and the stored summary.
  // The answer's summary is empty and the lesson is appended with a leading space, hence the two
  // spaces in velvetText.
  const std::vector<float> h = Embedder::hashed(velvetText, 512);
  // Axes where h is zero: a component added there leaves the dot product with h unchanged. Each
  // current event gets its own.
  std::vector<std::size_t> axes;
  for (std::size_t i = 0; i < h.size() && axes.size() < 2; ++i) {
    if (h[i] == 0) axes.push_back(i);
  }
  std::vector<std::int64_t> current;
  for (std::size_t i = 0; i < 2; ++i) {
    const double score = i == 0 ? 0.7 : -0.4;
    std::vector<float> v(h.size());
    for (std::size_t k = 0; k < h.size(); ++k) v[k] = static_cast<float>(score * h[k]);
    // Brings v back to unit length, given that h has it: for 0.7 the added part is sqrt(0.51),
    // about 0.714, and for -0.4 it is sqrt(0.84), about 0.917. The dot product with h stays at the
    // chosen score.
    v[axes[i]] += static_cast<float>(std::sqrt(1 - score * score));
    current.push_back(knownCase("Current event " + std::string(i == 0 ? "one" : "two"), "", "current"));
    engine().index().add(current.back(), NodeKind::Event, "current", v);
  }

  // Item numbers are 1-based and the batch holds five notes, so 0, 6 and 1e30 match no note and
  // their cases are dropped.
  script_.answer(answerWith(R"({"cases":[
      {"item":1,"title":"Velvet Revolution","start_year":1989,"summary":"","lesson":"Peaceful transitions need elite defection."},
      {"item":2,"title":"February Revolution","start_year":1917,"summary":"The tsar falls."},
      {"item":2,"title":"October Revolution","start_year":1917,"domain":"conflict"},
      {"item":0,"title":"Item zero","start_year":1900},
      {"item":6,"title":"Beyond the batch","start_year":1900},
      {"item":1e30,"title":"Far beyond the batch","start_year":1900},
      {"item":3,"title":"No start year"},
      {"item":4,"title":"Peace of Westphalia","start_year":1648,"summary":"A longer summary of the peace.",
       "patterns":[{"key":"power-transition","weight":0.9}]},
      {"item":5,"title":"Tamsk Restoration","start_year":1868,"end_year":1869,"summary":"Power returns to the emperor.",
       "lesson":"Modernisers can borrow legitimacy."}]})"));
  ExtractReport report;
  readHistorical(engine(), notes, ollama(), "small:1", report);

  const auto calls = script_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.schemaName, "historical_cases");
  // Five notes read; four new cases (Velvet, February, October, Tamsk); one merged (Westphalia);
  // one note set aside (the third, whose case has no start year). Note 2 yields two cases, so
  // cases and notes need not match in number.
  EXPECT_EQ(report, (ExtractReport{5, 4, 1, 1, 0}));

  const std::optional<Node> velvet = nodeByKey("event:velvet-revolution");
  const std::optional<Node> february = nodeByKey("event:february-revolution");
  const std::optional<Node> october = nodeByKey("event:october-revolution");
  const std::optional<Node> tamsk = nodeByKey("event:tamsk-restoration");
  ASSERT_TRUE(velvet && february && october && tamsk);
  EXPECT_EQ(velvet->summary, " Lesson: Peaceful transitions need elite defection.");
  // A case from notes without a domain falls back to "power", whereas growHistory leaves the
  // domain empty.
  EXPECT_EQ(velvet->domain, "power");
  EXPECT_EQ(october->domain, "conflict");
  EXPECT_EQ(tamsk->summary, "Power returns to the emperor. Lesson: Modernisers can borrow legitimacy.");
  EXPECT_EQ(tamsk->tEnd, 1869);
  // The note named twice points at the later case.
  EXPECT_EQ(nodeOf(notes[0].id), velvet->id);
  EXPECT_EQ(nodeOf(notes[1].id), october->id);
  EXPECT_EQ(status(notes[2].id), 2);
  EXPECT_EQ(nodeOf(notes[3].id), westphalia);
  // A known case from notes is linked and gains the longer summary.
  EXPECT_EQ(edge(westphalia, nodeByKey("pattern:power-transition")->id, "instance_of"), 0.9);
  EXPECT_EQ(GraphStore(store().db()).node(westphalia)->summary, "A longer summary of the peace.");
  EXPECT_EQ(
      countOf("SELECT count(*) FROM node WHERE title IN ('Item zero', 'Beyond the batch', 'Far beyond the batch', "
              "'No start year')"),
      0);
  // Analogue edges from the current events to the new case, never below 0.
  EXPECT_NEAR(*edge(current[0], velvet->id, "analogue_of"), 0.7, 1e-5);
  // The score of -0.4 is raised to 0, yet the edge is still written.
  EXPECT_EQ(edge(current[1], velvet->id, "analogue_of"), 0.0);
  // The logged number covers the new cases and leaves out the merged one.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"Historical corpus: 4 cases from the specialists"}));
}

TEST_F(HistoricalCorpusTest, NotesWithoutCasesAreSetAsideAndAFailedCallMarksNothing) {
  const std::vector<Signal> notes = newBatch(3);
  script_.fail(LLMError::http("localhost", 500, "busy"));
  ExtractReport report;
  EXPECT_THROW(readHistorical(engine(), notes, ollama(), "small:1", report), LLMError);
  EXPECT_EQ(report, ExtractReport{});
  // Status 0 means still pending, so the same notes can be read again, as happens below.
  EXPECT_EQ(status(notes[0].id), 0);

  // Valid JSON without a "cases" list counts as an answer with no cases, not as a failure: all
  // three notes go to status 2.
  script_.answer(answerWith(R"({"stories":[]})"));
  readHistorical(engine(), notes, ollama(), "small:1", report);
  EXPECT_EQ(report, (ExtractReport{3, 0, 0, 3, 0}));
  for (const Signal& note : notes) EXPECT_EQ(status(note.id), 2);
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace drovi

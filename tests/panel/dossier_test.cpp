// Dossier assembly on an engine over a temporary database (the seed graph removed, graphs
// built by hand): the query text, the lines of each section, the order of the blocks, the
// trace, a golden dossier, and the failures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/vector_index.h"
#include "drovi/panel/dossier.h"
#include "engine/engine_fixture.h"
#include "graph_builder.h"
#include "support/comma_locale.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Seconds, the unit of the clock and of the signal times, so kMarch1 + 3 * kDay is midnight UTC on
// 2024-03-04.
constexpr double kDay = 86'400;
// 2024-03-01 00:00:00 UTC.
constexpr TimePoint kMarch1 = 1'709'251'200;

// The headings are spelt out in full because the tests compare whole text: a change of wording in
// the assembler has to be repeated here. This one has no leading line break, since it opens the
// dossier when no earlier block has text; the headings below each bring their own blank line.
const std::string kRecentHeading =
    "RECENT DEVELOPMENTS FROM THE DATABASE (relevance to the question; weight from kind of evidence, freshness, "
    "source record and corroboration; each outlet tagged official, mainstream, alternative or community)\n";
const std::string kNoneOnFile =
    "None on file that relate to this question. Rely on your own knowledge and say that you did.\n";
const std::string kAnaloguesHeading = "\nHISTORICAL ANALOGUES (ranked by shared patterns, then wording)\n";
const std::string kPatternsHeading = "\nRECURRING PATTERNS THE GRAPH LINKS TO THIS (activation)\n";
const std::string kFactorsHeading =
    "\nHUMAN FACTORS THE GRAPH LINKS TO THIS (activation; drive, class, culture or archetype)\n";
const std::string kBodiesHeading = "\nBODIES AND POWER STRUCTURES INVOLVED (with where their aims align or collide)\n";

// Base of the dossier tests: an engine whose graph starts empty, a clock at a known time, and
// helpers that store a question and read it back. GoogleTest builds a new fixture object for each
// test, so nodes and questions added by one test are not in the object the next one gets.
class DossierTest : public test::EngineFixture {
 protected:
  // Runs after the engine fixture is built and before a derived fixture's constructor body, so
  // what DossierLinesTest adds is not wiped by the DELETE.
  DossierTest() {
    // The seed graph goes; each test builds its own.
    store().db().execute("DELETE FROM node");
    // Months after the graph's events were made, so that no sphere shows a tempo.
    clock_.set(kMarch1 + 30 * kDay);
  }

  // Gives back only the id. Profile, embedding, probability and outcome are set on the stored row
  // afterwards, so a test calls question(id) once the row is complete.
  std::int64_t addQuestion(const std::string& text, const std::string& criteria = "",
                           std::optional<double> marketProb = std::nullopt) {
    return QuestionStore(store().db(), engine().clock())
        .upsertQuestion({text, criteria, std::nullopt, "", "user", "", "", marketProb})
        .id;
  }
  // Reads the row afresh on each call, which is how a later change, such as a resolution, reaches
  // the assembler. The result is dereferenced unchecked, so the id must belong to a stored
  // question.
  Question question(std::int64_t id) { return *QuestionStore(store().db(), engine().clock()).question(id); }

  // `count` lines of `text` that begin with `prefix`.
  static std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // A search backwards from position 0 can match only at position 0, so a prefix in the middle
      // of a line does not count. getline has already dropped the line break, and the expected
      // strings carry none.
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Members are initialised before the constructor bodies run, so derived fixtures can build nodes
  // in their own constructors.
  test::GraphBuilder graph{store()};
};

TEST_F(DossierTest, TheQueryTextIsTheQuestionAndTheStartOfItsCriteria) {
  Question q;
  q.text = "Will it hold?";
  // The separating space stays even when there are no criteria; queryVector() and the ranking
  // depend on the same text, so the space is part of the contract.
  EXPECT_EQ(dossierQueryText(q), "Will it hold? ");
  // 300 characters, each "é" spelt with a combining accent, so a cut by bytes would show.
  std::string criteria;
  // Each round adds three bytes but one visible character: "e" plus the two bytes of U+0301. Of
  // 310 such characters 300 must stay, which is 900 bytes. A limit of 300 bytes would keep 100 of
  // them, and a limit of 300 code points 150.
  for (int i = 0; i < 310; ++i) criteria += "e\xCC\x81";
  q.criteria = criteria;
  std::string expected = "Will it hold? ";
  for (int i = 0; i < 300; ++i) expected += "e\xCC\x81";
  EXPECT_EQ(dossierQueryText(q), expected);
}

// No sources are passed and the question has neither profile nor embedding, so the blocks of the
// other subsystems, the bodies and the related questions leave no heading behind. The four
// sections that remain are printed even when empty, and only the first says that nothing was
// found.
TEST_F(DossierTest, AnEmptyGraphGivesTheFixedSectionsAndAnEmptyTrace) {
  const Dossier dossier = assembleDossier(engine(), question(addQuestion("Will anything happen?")));
  EXPECT_EQ(dossier.text, kRecentHeading + kNoneOnFile + kAnaloguesHeading + kPatternsHeading + kFactorsHeading);
  EXPECT_TRUE(dossier.trace.empty());
}

// Events ranked through the profile's bodies, so that every number is known.
class DossierLinesTest : public DossierTest {
 protected:
  // Builds four events whose relevance can be worked out by hand. The expected numbers fit 0.6 for
  // each profile body the event involves, times 0.5 plus its weight: Alpha has two bodies and
  // weight 1.0, so 1.2 × 1.5 = 1.80; Delta has one body and falls back on the salience 0.5, so 0.6
  // × 1.0 = 0.60.
  DossierLinesTest() {
    // One body without a summary and one with, because the line for a body has two forms: the bare
    // name, or the name, a colon and the summary.
    blocOne = graph.node(NodeKind::Entity, "", "Bloc One");
    blocTwo = graph.node(NodeKind::Entity, "", "Bloc Two", "Alliance");
    const std::int64_t rival = graph.node(NodeKind::Entity, "", "Rival");
    const std::int64_t partner = graph.node(NodeKind::Entity, "", "Partner");
    // Covers the cases of a body's relations: a negative edge going out, a positive edge coming
    // in, and a relation that stays out of the text although its weight, 0.9, is the largest.
    graph.edge(blocOne, rival, "contests", -0.8, "Border dispute");
    graph.edge(partner, blocOne, "aligned_with", 0.6, "Treaty");
    graph.edge(blocTwo, partner, "trades_with", 0.9, "not shown");

    const std::int64_t alpha = event("Alpha event", "Summary A", {blocOne, blocTwo});
    graph.weigh(alpha, 1.0, "action", 2);  // 1.2 × 1.5
    for (int i = 0; i < 6; ++i) {
      graph.signal(alpha, "rss", "Example", "https://www.example.com/" + std::to_string(i), kMarch1 + i * kDay);
    }
    const std::int64_t beta = event("Beta event", "Summary B", {blocOne, blocTwo});
    graph.weigh(beta, 0.9, "rumour", 1);                                          // 1.2 × 1.4
    // The missing date makes this signal the first outlet, but it does not supply the event's
    // date: the line shows 2024-03-03, from the newest signal that has one. Its URL names no host,
    // so the signal's name is printed instead. With four signals here, the oldest outlet,
    // c.example.net, falls outside the three that are shown.
    graph.signal(beta, "harvest", "Field note", "harvest:note-1", std::nullopt);  // newest: no date, fetched now
    graph.signal(beta, "rss", "News", "https://news.example.org/1", kMarch1 + 2 * kDay);
    graph.signal(beta, "rss", "B", "https://b.example.net/x", kMarch1 + kDay);
    graph.signal(beta, "rss", "C", "https://c.example.net/y", kMarch1);
    // No signal is attached, so the line falls back on the node's creation date, 2024-01-15, and
    // the place for the outlets stays empty.
    const std::int64_t gamma = event("Gamma event", "Summary C", {blocOne, blocTwo});
    graph.weigh(gamma, 0.8, "data", 0);            // 1.2 × 1.3
    event("Delta event", "Summary D", {blocOne});  // 0.6, no weight row: its salience shows

    // An event found by its vector whose node is gone by the time the lines are written:
    // relevance about 0.88, so it stands fourth.
    gone = graph.current("Gone event");
    store().db().execute("DELETE FROM node WHERE id = ?", {gone});
    engine().index().add(gone, NodeKind::Event, "current", queryVector());
    // These ids have no node either. The trace is expected to hold exactly five events, so none of
    // the fillers may be ranked. The length 512 is the one the engine's embedder produces in these
    // tests; the golden test sees it as "reference 512".
    for (int i = 0; i < 7; ++i) {
      engine().index().add(900'000 + i, NodeKind::Event, "current",
                           Embedder::hashed("unrelated filler text number " + std::to_string(i), 512));
    }

    questionID = addQuestion("Will the blocs settle their dispute?");
    // "Bloc One" is named twice on purpose: the bodies section follows the profile entry by entry
    // and does not merge repeats.
    QuestionStore(store().db(), engine().clock())
        .setQuestionProfile(questionID, R"({"entities": ["Bloc One", "Bloc Two", "Bloc One"]})");
  }

  // Links the event to each body with a full-weight "involves" edge. Those edges are what lift it
  // in the ranking, so the number of bodies sets its relevance before the weight is applied.
  std::int64_t event(const std::string& title, const std::string& summary, const std::vector<std::int64_t>& bodies) {
    const std::int64_t id = graph.current(title, summary);
    for (std::int64_t body : bodies) graph.edge(id, body, "involves", 1);
    return id;
  }

  // Builds the question by hand because the constructor calls this before questionID is set. The
  // text must stay identical to the one passed to addQuestion there, or the gone event would no
  // longer match the query exactly and could lose its rank.
  std::vector<float> queryVector() {
    Question q;
    q.text = "Will the blocs settle their dispute?";
    return engine().embedder().embed(dossierQueryText(q));
  }

  std::int64_t blocOne = 0, blocTwo = 0, gone = 0, questionID = 0;
};

TEST_F(DossierLinesTest, EventLinesShowRelevanceWeightDateAndOutlets) {
  const Dossier dossier = assembleDossier(engine(), question(questionID));
  const std::vector<std::string> expected = {
      "1. [relevance 1.80, weight 1.00; action, 2 independent origins] Alpha event: Summary A (2024-03-06; "
      "example.com [other])",
      "2. [relevance 1.68, weight 0.90; rumour, 1 independent origin] Beta event: Summary B (2024-03-03; "
      "Field note [unsourced], news.example.org [other], b.example.net [other])",
      "3. [relevance 1.56, weight 0.80; data, 0 independent origins] Gamma event: Summary C (2024-01-15; )",
      "5. [relevance 0.60, weight 0.50; unweighted] Delta event: Summary D (2024-01-15; )",
  };
  std::vector<std::string> lines;
  // "4. " is searched for as well, so that a line written for the deleted event would turn up here
  // and fail the comparison.
  for (const char* number : {"1. ", "2. ", "3. ", "4. ", "5. "}) {
    for (const std::string& line : linesStarting(dossier.text, number)) lines.push_back(line);
  }
  EXPECT_EQ(lines, expected);
  // The gone event keeps its place in the trace.
  std::vector<std::int64_t> events;
  for (const TraceItem& item : dossier.trace) {
    if (item.kind == "event") events.push_back(item.id);
  }
  // An assertion that stops the test, because the next line reads index 3.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3], gone);
}

TEST_F(DossierLinesTest, NumbersIgnoreTheProcessLocale) {
  // Has to be in place before the assembly, since the numbers are formatted while it runs.
  // Formatting that followed the locale would write "1,80" and the search below would fail.
  test::CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
  const Dossier dossier = assembleDossier(engine(), question(questionID));
  EXPECT_NE(dossier.text.find("[relevance 1.80, weight 1.00;"), std::string::npos);
}

TEST_F(DossierLinesTest, BodiesAreShownInProfileOrderWithTheirContestsAndAlliances) {
  const Dossier dossier = assembleDossier(engine(), question(questionID));
  // The contest comes before the alliance, and the incoming edge keeps its direction: Partner
  // stays the subject although the lines stand under Bloc One. Relation names turn into phrases,
  // "aligned_with" into "is aligned with".
  const std::string blocOneLines =
      "- Bloc One\n"
      "    [-0.8] Bloc One contests Rival. Border dispute\n"
      "    [0.6] Partner is aligned with Bloc One. Treaty\n";
  const std::string expected = kBodiesHeading + blocOneLines + "- Bloc Two: Alliance\n" + blocOneLines;
  const size_t at = dossier.text.find(kBodiesHeading);
  ASSERT_NE(at, std::string::npos) << dossier.text;
  // Compares to the end of the text, so it also checks that nothing follows the bodies for a
  // question without an embedding.
  EXPECT_EQ(dossier.text.substr(at), expected);
}

TEST_F(DossierTest, OnlyTheFirstEightBodiesOfTheProfileAreShown) {
  std::string names;
  for (int i = 1; i <= 10; ++i) {
    graph.node(NodeKind::Entity, "", "Body " + std::to_string(i));
    // Builds the inside of a JSON array, with a comma before each name but the first. Bodies 9 and
    // 10 would match the prefix "- Body " too, so the count of 8 below shows that they were left
    // out.
    names += std::string(names.empty() ? "" : ", ") + "\"Body " + std::to_string(i) + "\"";
  }
  const std::int64_t id = addQuestion("Which bodies?");
  // "Nobody" has no node, so it takes no place among the eight.
  QuestionStore(store().db(), engine().clock()).setQuestionProfile(id, "{\"entities\": [\"Nobody\", " + names + "]}");
  const std::vector<std::string> lines = linesStarting(assembleDossier(engine(), question(id)).text, "- Body ");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines.front(), "- Body 1");
  EXPECT_EQ(lines.back(), "- Body 8");
}

TEST_F(DossierTest, RelatedOpenQuestionsAreTheFiveNearestWithAProbability) {
  const std::int64_t main = addQuestion("Main question");
  // Embeddings are set by hand with four components, so that the similarity to each other question
  // can be read off its first number.
  QuestionStore(store().db(), engine().clock()).setQuestionEmbedding(main, std::vector<float>{1, 0, 0, 0});
  struct Other {
    const char* text;
    std::vector<float> vector;
    std::optional<double> prob;
    std::optional<double> market;
    bool open = true;
  };
  // Similarities to the main question are 1, 0.8, 0.6, 0, 0 and -1, leaving out the resolved one.
  // The cut to five comes before the check for a probability: "Near" takes the third place and is
  // then dropped, which leaves four lines instead of letting "Opposite" move up. Where both
  // numbers exist, the panel's 0.3 wins over the market's 0.9.
  const Other others[] = {
      {"Same direction, panel probability", {1, 0, 0, 0}, 0.3, 0.9},
      {"Close, market price only", {0.8f, 0.6f, 0, 0}, std::nullopt, 0.62},
      {"Closer still but resolved", {1, 0, 0, 0}, 0.4, std::nullopt, false},
      {"Near, no probability at all", {0.6f, 0.8f, 0, 0}, std::nullopt, std::nullopt},
      {"Other length counts as 0", {1, 0, 0}, 0.1, std::nullopt},
      {"Orthogonal", {0, 1, 0, 0}, 0.2, std::nullopt},
      {"Opposite, sixth", {-1, 0, 0, 0}, 0.9, std::nullopt},
  };
  for (const Other& o : others) {
    const std::int64_t id = addQuestion(o.text, "", o.market);
    QuestionStore(store().db(), engine().clock()).setQuestionEmbedding(id, o.vector);
    if (o.prob) QuestionStore(store().db(), engine().clock()).setQuestionProbability(id, *o.prob);
    // Resolved only after its vector and probability are stored, so its status is the one thing
    // that keeps it out; by similarity it would tie for first place.
    if (!o.open) {
      EXPECT_TRUE(QuestionStore(store().db(), engine().clock()).resolveQuestion(id, QuestionStatus::No));
    }
  }
  const std::string section =
      "\nRELATED OPEN QUESTIONS (current probability)\n"
      "- 30%: Same direction, panel probability\n"
      "- 62%: Close, market price only\n"
      "- 10%: Other length counts as 0\n"
      "- 20%: Orthogonal\n";
  const std::string text = assembleDossier(engine(), question(main)).text;
  // Guards the subtraction below: the sizes are unsigned, and a shorter text would wrap round to a
  // huge offset.
  ASSERT_GE(text.size(), section.size());
  EXPECT_EQ(text.substr(text.size() - section.size()), section);

  // A question that is not open, or has no vector, gets no such section.
  EXPECT_TRUE(QuestionStore(store().db(), engine().clock()).resolveQuestion(main, QuestionStatus::Yes));
  EXPECT_EQ(assembleDossier(engine(), question(main)).text.find("RELATED OPEN"), std::string::npos);
  const std::int64_t bare = addQuestion("No vector");
  EXPECT_EQ(assembleDossier(engine(), question(bare)).text.find("RELATED OPEN"), std::string::npos);
}

// Every block of the other subsystems, stood in for, with what each one reports using.
DossierSources standInSources(std::vector<std::string>& calls) {
  // The lambdas hold `calls` by reference, so the caller's vector must outlive the returned
  // sources. Only the blocks whose arguments or order matter write to it.
  DossierSources sources;
  // The age is cast to an integer so that it is logged without decimals. The golden test expects
  // 1814400, which is 21 days in seconds.
  sources.keyFacts = [&calls](Engine&, std::int64_t id, double maxAge) {
    calls.push_back("keyFacts " + std::to_string(id) + " " + std::to_string(static_cast<long long>(maxAge)));
    return std::string("KEY FACTS, CHECKED BY SEARCH\n- A fact.\n");
  };
  sources.tempo = [](Engine&) { return std::string("\nTEMPO\n- Politics runs ahead.\n"); };
  sources.research = [](Engine&, std::int64_t) { return std::string("\nCOMMISSIONED RESEARCH\n- A finding.\n"); };
  sources.reference = [&calls](Engine&, const Question&, std::span<const float> v, std::vector<TraceItem>& used) {
    calls.push_back("reference " + std::to_string(v.size()));
    used.push_back({"case", 11});
    used.push_back({"base_rate", 12});
    return std::string("\nREFERENCE CLASS\n- 3 of 10 resolved YES.\n");
  };
  // Modules and canon append to the same list of rules. Rule 6 is given by both, to show that the
  // trace keeps repeats.
  sources.modules = [](Engine&, const Question&, std::span<const float>, std::vector<std::int64_t>& rules) {
    rules.insert(rules.end(), {5, 6});
    return std::string("\nMODULE READINGS\n- A reading.\n");
  };
  sources.canon = [&calls](Engine&, const Question&, std::span<const float>, std::vector<std::int64_t>& rules) {
    calls.push_back("canon after " + std::to_string(rules.size()) + " rules");
    rules.insert(rules.end(), {6, 9});
    return std::string("\nPRINCIPLES FROM THE CANON\n- A principle.\n");
  };
  sources.belief = [](Engine&, const Question&, std::span<const float>) {
    return std::string("\nBELIEF AND WILL TO FIGHT\n- Resolve holds.\n");
  };
  // Unlike the other blocks, this one returns numbers, and the assembler writes the lines itself.
  // The values have more digits than a reader needs and both signs, so the golden text also pins
  // down rounding and signs.
  sources.marketSnapshots = [](Engine&) {
    SeriesSnapshot brent{"BZ=F", "Brent crude", 82.456, 0, 0.0123, -0.05, 0.001, 2.345, {}};
    SeriesSnapshot gold{"GC=F", "Gold", 2010.0, 0, -0.004, 0, -0.1, -0.96, {}};
    return std::vector<SeriesSnapshot>{brent, gold};
  };
  sources.yahoo = [](Engine&, const Question&) { return std::string("\nOPTIONS MARKET\n- Implied move 4%.\n"); };
  sources.mood = [](Engine&, const Question&) { return std::string("\nCROWD MOOD\n- Leaning NO.\n"); };
  sources.classifyOutlet = [](std::string_view kind, std::string_view url, std::string_view) {
    OutletClass outlet;
    if (kind == "official") outlet.lean = Lean::Official;
    if (kind == "rss") outlet.lean = Lean::Mainstream;
    if (kind == "community") outlet.lean = Lean::Community;
    if (url.starts_with("https://")) outlet.host = std::string(url.substr(8, url.find('/', 8) - 8));
    return outlet;
  };
  return sources;
}

// The golden dossier: a small graph embedded and indexed as at start-up, a stored profile,
// every block of the other subsystems stood in for. Set DROVI_WRITE_GOLDEN=1 to rewrite the
// file after a deliberate change.
TEST_F(DossierTest, GoldenDossier) {
  const std::int64_t nato = graph.node(NodeKind::Entity, "", "NATO", "Western military alliance");
  const std::int64_t russia = graph.node(NodeKind::Entity, "", "Russia");
  const std::int64_t belarus = graph.node(NodeKind::Entity, "", "Belarus");
  graph.edge(nato, russia, "contests", -0.8, "Deterrence on the Baltic flank");
  graph.edge(russia, belarus, "aligned_with", 0.7, "Union State");

  const std::int64_t erosion =
      graph.node(NodeKind::Pattern, "", "Ceasefire erosion", "Truces decay through small violations");
  const std::int64_t frozen =
      graph.node(NodeKind::Pattern, "", "Frozen conflict", "Fighting stops without a settlement");
  const std::int64_t fear =
      graph.node(NodeKind::Factor, "drive", "Fear of escalation", "Leaders avoid steps that invite war");
  // Not named in the profile and not linked to any event: its one edge comes from the erosion
  // pattern, so activation can reach it only by way of that pattern.
  const std::int64_t honour =
      graph.node(NodeKind::Factor, "culture", "National honour", "Concessions read as humiliation");
  graph.edge(erosion, honour, "driven_by", 0.8);

  const std::int64_t narva =
      graph.current("Ceasefire violations near Narva", "Border guards report shots across the river");
  graph.edge(narva, nato, "involves", 1);
  graph.edge(narva, russia, "involves", 1);
  graph.edge(narva, erosion, "instance_of", 0.9);
  graph.edge(narva, fear, "expresses", 0.7);
  graph.signal(narva, "rss", "Reuters", "https://www.reuters.com/world/narva", kMarch1 + 3 * kDay);
  graph.signal(narva, "community", "Forum", "https://forum.example.org/t/1", kMarch1 + kDay);
  graph.signal(narva, "official", "Ministry", "ministry:statement-7", kMarch1);
  const std::int64_t talks = graph.current("Ceasefire talks resume in Helsinki", "Envoys meet for a second round");
  graph.edge(talks, nato, "involves", 1);
  graph.current("Grain prices fall", "Harvest estimates rise");

  // Start and end are plain years here, not times in seconds. Minsk has both and Korea only a
  // start, which covers both forms of a historical date.
  const std::int64_t minsk = graph.node(NodeKind::Event, "historical", "Minsk II collapse",
                                        "The 2015 ceasefire in Donbas eroded over seven years", 2015, 2022);
  graph.edge(minsk, erosion, "instance_of", 1.0);
  const std::int64_t korea = graph.node(NodeKind::Event, "historical", "Korean Armistice",
                                        "Fighting stopped in 1953 without a peace treaty", 1953);
  graph.edge(korea, frozen, "instance_of", 0.9);
  graph.edge(korea, erosion, "instance_of", 0.3);

  const std::int64_t id = addQuestion("Will the Baltic ceasefire hold through June 2027?",
                                      "Resolves YES if no party formally ends the ceasefire before 2027-06-30.");
  // The weights come once as the text "80%" and once as the number 0.6, and NATO is listed twice,
  // so the golden text covers these readings too. Patterns and factors are named by key, the title
  // in lower case with hyphens.
  QuestionStore(store().db(), engine().clock())
      .setQuestionProfile(id, R"({"patterns": [{"key": "ceasefire-erosion", "weight": "80%"}], )"
                              R"("factors": [{"key": "fear-of-escalation", "weight": 0.6}], )"
                              R"("entities": ["NATO", "Russia", "NATO"], "keywords": ["ceasefire", "baltic"]})");
  const std::int64_t related = addQuestion("Will NATO deploy more troops to the Baltic ceasefire line?");
  QuestionStore(store().db(), engine().clock()).setQuestionProbability(related, 0.41);
  addQuestion("Will the Baltic ceasefire talks produce a treaty?", "", 0.12);
  engine().reindex();  // embeds nodes and questions with feature hashing, loads both indexes
  // Re-indexing weighs every event; the hand-set weight replaces what it wrote, so that this
  // text follows the dossier's assembly alone.
  store().db().execute("DELETE FROM weight");
  store().db().execute("UPDATE node SET weight = NULL");
  graph.weigh(narva, 0.85, "action", 2);

  std::vector<std::string> calls;
  const Dossier dossier = assembleDossier(engine(), question(id), standInSources(calls));

  const std::string path = std::string(DROVI_FIXTURES_DIR) + "/dossier_golden.txt";
  // Any value of the variable counts, even an empty one. The temporary stream is closed at the end
  // of the statement, so the read below sees the complete file and the comparison then passes; the
  // new text has to be checked by eye. Binary mode keeps the line breaks byte for byte.
  if (std::getenv("DROVI_WRITE_GOLDEN")) std::ofstream(path, std::ios::binary) << dossier.text;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path;
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(dossier.text, golden);

  // The blocks were given what they need, the canon after the modules.
  EXPECT_EQ(calls, (std::vector<std::string>{"keyFacts " + std::to_string(id) + " 1814400", "reference 512",
                                             "canon after 2 rules"}));
  // The trace: rules (repeats kept), the reference items, then the four rankings.
  const std::vector<TraceItem> head = {{"rule", 5}, {"rule", 6},  {"rule", 6},
                                       {"rule", 9}, {"case", 11}, {"base_rate", 12}};
  ASSERT_GE(dossier.trace.size(), head.size());
  EXPECT_EQ(std::vector<TraceItem>(dossier.trace.begin(), dossier.trace.begin() + 6), head);
  std::vector<std::string> kinds;
  for (size_t i = head.size(); i < dossier.trace.size(); ++i) {
    // Notes a kind only when it changes, so each unbroken run counts once. Rankings mixed together
    // would list a kind twice and fail the comparison.
    if (kinds.empty() || kinds.back() != dossier.trace[i].kind) kinds.push_back(dossier.trace[i].kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"event", "analogue", "pattern", "factor"}));
}

TEST_F(DossierTest, AFailingEmbedderFailsTheAssemblyAndEmptiesTheDossierText) {
  const std::int64_t id = addQuestion("Will it embed?");
  engine().embedder().setServer(Embedder::LocalServer{"http://127.0.0.1:9", "embedder", true});
  EXPECT_ANY_THROW(assembleDossier(engine(), question(id)));
  // The same failure seen through the two entry points: assembleDossier() lets the exception out,
  // while dossier() turns it into an empty text, which its callers must take as "no dossier".
  EXPECT_EQ(dossier(engine(), id), "");
  // No question: the empty text as well.
  engine().embedder().setServer(std::nullopt);
  EXPECT_EQ(dossier(engine(), 999), "");
  EXPECT_NE(dossier(engine(), id), "");
}

}  // namespace
}  // namespace drovi

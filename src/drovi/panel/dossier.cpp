// Dossier assembly: the profile, the query vector, the rankings, then the blocks in order.
#include "drovi/panel/dossier.h"
#include "drovi/database/weighing_store.h"

#include <fmt/printf.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

#include "drovi/database/graph_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/tempo.h"
#include "drovi/findings/mood_block.h"
#include "drovi/graph/belief_section.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/vector_index.h"
#include "drovi/markets/finance_block.h"
#include "drovi/markets/market_tape.h"
#include "drovi/modules/module_sections.h"
#include "drovi/modules/reference_class.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/dossier_retrieval.h"
#include "drovi/panel/question_profile.h"
#include "drovi/panel/research_context.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

// How much of the criteria enters the query text, in characters.
constexpr std::size_t kQueryCriteria = 300;
// The age limit of the research behind the key facts: 21 days.
constexpr double kKeyFactsMaxAge = 1'814'400;
// Signals read per event, outlets shown per event.
constexpr std::int64_t kEventSignals = 6;
// Counts different labels, so two signals with the same host and class take one place.
constexpr std::size_t kOutletsShown = 3;
// Bodies shown, and the links read per body.
constexpr std::size_t kBodiesShown = 8;
// The limit applies before bodiesSection filters by relation, so links it does not print use up
// places too.
constexpr std::int64_t kBodyLinks = 60;
// Related open questions shown.
constexpr std::size_t kRelatedQuestions = 5;

// ---- Recent developments ----------------------------------------------------------------------

// "host [class]" for one signal, the source name standing in for a missing host.
std::string outletLabel(const Signal& signal, const DossierSources& sources) {
  const OutletClass outlet = sources.classifyOutlet(signal.sourceKind, signal.url, signal.body);
  return outlet.host.value_or(signal.sourceName) + " [" + std::string(tag(outlet.lean)) + "]";
}

// Gives the numbered line of one event, or an empty string when its node is gone. The weight is
// the stored significance when there is one, else the node's salience, and the note "unweighted"
// marks the second case.
std::string eventLine(Store& store, GraphStore& graph, SignalStore& reports, const RankedNode& event,
                      std::size_t position, const DossierSources& sources) {
  const std::optional<Node> node = graph.node(event.id);
  if (!node) return {};
  const std::vector<Signal> signals = reports.signalsForNode(event.id, kEventSignals);
  const std::optional<Significance> weight = WeighingStore(store.db()).significance(event.id);

  std::string note = "unweighted";
  if (weight) {
    note = std::string(toText(weight->nature)) + ", " + std::to_string(weight->origins) + " independent origin" +
           (weight->origins == 1 ? "" : "s");
  }
  std::optional<TimePoint> latest;
  std::vector<std::string> outlets;
  for (const Signal& signal : signals) {
    // Signals without a publication date are passed over here. If none has one, the line below
    // shows the day the node was created.
    if (signal.publishedAt && (!latest || *signal.publishedAt > *latest)) latest = signal.publishedAt;
    std::string label = outletLabel(signal, sources);
    // The loop runs on after three outlets are found, because a later signal may still carry the
    // newest date.
    if (outlets.size() < kOutletsShown && std::find(outlets.begin(), outlets.end(), label) == outlets.end()) {
      outlets.push_back(std::move(label));
    }
  }
  std::string outletText;
  for (const std::string& outlet : outlets) outletText += (outletText.empty() ? "" : ", ") + outlet;

  // fmt's sprintf formats by the real type of each argument, which is why a std::size_t may go to
  // %d and a std::string to %s. C's sprintf would not allow either.
  return fmt::sprintf("%d. [relevance %.2f, weight %.2f; %s] %s: %s (%s; %s)\n", position, event.score,
                      weight ? weight->effective() : node->salience, note, node->title, node->summary,
                      TimeUtil::isoDay(latest.value_or(node->createdAt)), outletText);
}

std::string recentDevelopments(Store& store, const Clock& clock, const std::vector<RankedNode>& events,
                               const DossierSources& sources) {
  std::string text =
      "RECENT DEVELOPMENTS FROM THE DATABASE (relevance to the question; weight from kind of evidence, freshness, "
      "source record and corroboration; each outlet tagged official, mainstream, alternative or community)\n";
  // The heading is kept even without events, so the reader of the dossier is told that nothing was
  // found and what to do instead.
  if (events.empty()) {
    return text + "None on file that relate to this question. Rely on your own knowledge and say that you did.\n";
  }
  GraphStore graph(store.db());
  SignalStore reports(store.db(), clock);
  // A missing node leaves its number unused.
  for (std::size_t i = 0; i < events.size(); ++i) text += eventLine(store, graph, reports, events[i], i + 1, sources);
  return text;
}

// ---- Analogues, patterns, factors, bodies ----------------------------------------------------

// The nodes of a ranking in its order (missing nodes left out), each with its score.
std::vector<std::pair<Node, double>> rankedNodes(Store& store, const std::vector<RankedNode>& ranking) {
  // Scores are joined to nodes by id, not by position, since a missing node shortens the list.
  // With ids 4, 9 and 12 and node 9 missing, 12 keeps its own score; by position it would get the
  // score of 9.
  std::vector<std::int64_t> ids;
  std::unordered_map<std::int64_t, double> scores;
  for (const RankedNode& item : ranking) {
    ids.push_back(item.id);
    scores.emplace(item.id, item.score);
  }
  std::vector<std::pair<Node, double>> result;
  for (Node& node : GraphStore(store.db()).nodes(ids)) {
    // The score is looked up before the node is moved into the result, while its id is still
    // certain to be readable.
    const double score = scores[node.id];
    result.emplace_back(std::move(node), score);
  }
  return result;
}

// The heading is written even when the ranking is empty, as in the next two sections. The market
// tape and the related questions instead vanish when they have nothing to show.
std::string analoguesSection(Store& store, const std::vector<RankedNode>& analogues) {
  std::string text = "\nHISTORICAL ANALOGUES (ranked by shared patterns, then wording)\n";
  for (const auto& [node, score] : rankedNodes(store, analogues)) {
    text += fmt::sprintf("- [%.2f] %s (%s): %s\n", score, node.title, node.yearLabel(), node.summary);
  }
  return text;
}

std::string patternsSection(Store& store, const std::vector<RankedNode>& patterns) {
  std::string text = "\nRECURRING PATTERNS THE GRAPH LINKS TO THIS (activation)\n";
  for (const auto& [node, score] : rankedNodes(store, patterns)) {
    text += fmt::sprintf("- [%.2f] %s: %s\n", score, node.title, node.summary);
  }
  return text;
}

std::string factorsSection(Store& store, const std::vector<RankedNode>& factors) {
  std::string text = "\nHUMAN FACTORS THE GRAPH LINKS TO THIS (activation; drive, class, culture or archetype)\n";
  for (const auto& [node, score] : rankedNodes(store, factors)) {
    text += fmt::sprintf("- [%.2f] %s (%s): %s\n", score, node.title, node.subkind, node.summary);
  }
  return text;
}

std::string bodiesSection(Store& store, const std::vector<std::int64_t>& entities) {
  std::string text = "\nBODIES AND POWER STRUCTURES INVOLVED (with where their aims align or collide)\n";
  // The minimum keeps the end iterator inside the list: 11 entities give 8, and 3 give 3. The cut
  // comes before the nodes are read, so a missing node is not replaced by the ninth entity.
  const std::vector<std::int64_t> shown(
      entities.begin(), entities.begin() + static_cast<std::ptrdiff_t>(std::min(entities.size(), kBodiesShown)));
  GraphStore graph(store.db());
  for (const Node& node : graph.nodes(shown)) {
    text += "- " + node.title + (node.summary.empty() ? "" : ": " + node.summary) + "\n";
    for (const NodeLink& link : graph.links(node.id, kBodyLinks)) {
      // Only these two relations make a line; a null verb marks the others, which are skipped.
      const char* verb = link.relation == "contests"       ? "contests"
                         : link.relation == "aligned_with" ? "is aligned with"
                                                           : nullptr;
      if (!verb) continue;
      // The subject is the side the link starts from. For body A and a "contests" link to B, an
      // outgoing link reads "A contests B" and an incoming one "B contests A".
      const std::string sentence = link.outgoing ? node.title + " " + verb + " " + link.otherTitle
                                                 : link.otherTitle + " " + verb + " " + node.title;
      text += fmt::sprintf("    [%.1f] %s. %s\n", link.weight, sentence, link.rationale);
    }
  }
  return text;
}

// ---- Related open questions ------------------------------------------------------------------

std::string relatedQuestions(Store& store, const Question& question) {
  const std::unordered_map<std::int64_t, std::vector<float>> vectors =
      QuestionStore(store.db(), systemClock()).questionEmbeddings(true);
  // Similarity is measured from the stored vector of the question, not from the query vector of
  // the dossier. A question without a stored vector therefore gets no such section, even though
  // the rest of the dossier is built.
  const auto own = vectors.find(question.id);
  if (own == vectors.end()) return {};
  std::vector<RankedNode> similar;
  for (const auto& [id, vector] : vectors) {
    // Left in, the question would be compared with itself and could take one of the five places.
    if (id == question.id) continue;
    // Vector::dot gives 0 for vectors of different lengths.
    similar.push_back({id, Vector::dot(own->second, vector)});
  }
  // Only the best few need to be in order, hence the partial sort. Equal scores go to the lower
  // id, because the map is walked in no fixed order and ties could otherwise fall differently from
  // run to run. With only 3 other questions, keep is 3.
  const std::size_t keep = std::min(kRelatedQuestions, similar.size());
  std::partial_sort(
      similar.begin(), similar.begin() + static_cast<std::ptrdiff_t>(keep), similar.end(),
      [](const RankedNode& a, const RankedNode& b) { return a.score != b.score ? a.score > b.score : a.id < b.id; });
  similar.resize(keep);
  std::vector<std::int64_t> ids;
  ids.reserve(similar.size());
  for (const RankedNode& item : similar) ids.push_back(item.id);

  std::string lines;
  for (const Question& related : QuestionStore(store.db(), systemClock()).questions(ids)) {
    // The question's own probability goes before the market's. One with neither is dropped after
    // the cut to five and not replaced, so fewer than five lines may appear. A value of 0.374 is
    // shown as "37%".
    const std::optional<double> probability = related.prob ? related.prob : related.marketProb;
    if (!probability) continue;
    if (!lines.empty()) lines += "\n";
    // A question a model proposed is stored as it wrote it: its item stays one line.
    lines += fmt::sprintf("- %.0f%%: %s", *probability * 100, outside_text::inOneLine(related.text));
  }
  // The heading is added last, so it does not stand alone when no question was kept.
  if (lines.empty()) return {};
  return "\nRELATED OPEN QUESTIONS (current probability)\n" + lines + "\n";
}

// Takes the ranking as it is, so an id whose node was missing, and which made no line in the text,
// is still in the trace.
void appendTrace(std::vector<TraceItem>& trace, const char* kind, const std::vector<RankedNode>& ranking) {
  for (const RankedNode& item : ranking) trace.push_back({kind, item.id});
}

}  // namespace

// This one text serves both the embedding and the rankings, so a change here moves both. The
// criteria are cut so that long ones do not outweigh the question itself.
std::string dossierQueryText(const Question& question) {
  return question.text + " " + text::prefixCharacters(question.criteria, kQueryCriteria);
}

std::string marketTapeSection(const std::vector<SeriesSnapshot>& snapshots) {
  if (snapshots.empty()) return {};
  std::string text = "\nMARKET TAPE (last close; 1-day, 5-day, 20-day change; size of latest move in sigmas)\n";
  for (const SeriesSnapshot& s : snapshots) {
    // The changes are fractions and are multiplied by 100, while the z-score is printed as it
    // stands: 0.034 becomes "+3.4%" and -1.5 stays "-1.5". The plus flag gives rises a sign too.
    text += fmt::sprintf("- %s: %.2f; %+.1f%%, %+.1f%%, %+.1f%%; %+.1f\u03c3\n", s.name, s.last, s.change1d * 100,
                         s.change5d * 100, s.change20d * 100, s.zScore);
  }
  return text;
}

// Wires each outside section to its real implementation. The lambdas capture nothing and get the
// engine with the call, so one set is not tied to an engine. The assembly calls the members
// without testing whether they are set, so a caller passing its own set has to fill in all of
// them.
DossierSources DossierSources::standard() {
  DossierSources sources;
  sources.keyFacts = [](Engine& engine, std::int64_t questionID, double maxAgeSeconds) {
    return drovi::keyFactsSection(engine.store(), engine.clock(), questionID, maxAgeSeconds);
  };
  sources.tempo = [](Engine& engine) { return drovi::tempoSection(engine.store(), engine.clock()); };
  sources.research = [](Engine& engine, std::int64_t questionID) {
    return drovi::researchSection(engine.store(), questionID);
  };
  // Besides returning its text, this source reports through the last argument which items it used;
  // the assembly copies them into the trace.
  sources.reference = [](Engine& engine, const Question& question, std::span<const float> queryVector,
                         std::vector<TraceItem>& used) {
    return drovi::referenceSection(engine, question, queryVector, used);
  };
  sources.modules = [](Engine& engine, const Question& question, std::span<const float> queryVector,
                       std::vector<std::int64_t>& rules) {
    return drovi::moduleSection(engine, question, queryVector, rules);
  };
  sources.canon = [](Engine& engine, const Question& question, std::span<const float> queryVector,
                     std::vector<std::int64_t>& rules) {
    return drovi::canonSection(engine, question, queryVector, rules);
  };
  sources.belief = [](Engine& engine, const Question& question, std::span<const float> queryVector) {
    SignalStore signals(engine.store().db(), engine.clock());
    return drovi::beliefSection(signals, engine.index(), question, queryVector, engine.clock().now());
  };
  sources.marketSnapshots = [](Engine& engine) { return drovi::marketSnapshots(engine.store()); };
  sources.yahoo = [](Engine& engine, const Question& question) {
    return drovi::yahooSection(engine.store(), question, engine.clock().now());
  };
  sources.mood = [](Engine& engine, const Question& question) {
    return drovi::moodSection(engine.store(), engine.clock(), question);
  };
  // Unlike the others this one takes no engine. It is called once per signal read for an event,
  // not once per dossier.
  sources.classifyOutlet = [](std::string_view kind, std::string_view url, std::string_view body) {
    return SourceLean::classify(kind, url, body);
  };
  return sources;
}

namespace {

// How many times a dossier is built when the stored backend changes while it is built.
constexpr int kDossierTries = 3;

// The dossier of `question` with the query `vector`, made by the stored vectors' backend.
Dossier assembleDossierIn(Engine& engine, const Question& question, const DossierSources& sources,
                          const std::optional<QuestionProfile>& questionProfile, const std::string& queryText,
                          const std::vector<float>& vector);

}  // namespace

Dossier assembleDossier(Engine& engine, const Question& question) {
  return assembleDossier(engine, question, DossierSources::standard());
}

Dossier assembleDossier(Engine& engine, const Question& question, const DossierSources& sources) {
  // The profile and the query text do not depend on the embedding backend, so they are made once,
  // and only the embedding and the assembly are repeated.
  const std::optional<QuestionProfile> questionProfile = profile(engine, question);
  const std::string queryText = dossierQueryText(question);
  // One model space: the query is made by the stored vectors' backend (made again when another
  // process switched while it was out), and the dossier is built again when the stored
  // backend changed while its sections searched.
  for (int tries = 1;; ++tries) {
    Embedder::Embedded embedded = engine.embedQuery(queryText);
    // When the embedder gave no vector an empty one is passed on. With stored vectors in the index
    // that is refused as a length mismatch; with an empty index the dossier is still built.
    Dossier dossier =
        assembleDossierIn(engine, question, sources, questionProfile, queryText,
                          embedded.vectors.empty() ? std::vector<float>() : std::move(embedded.vectors.front()));
    // The stored backend is read after the assembly, since a switch during the searches would go
    // unseen if it were read before. Without a stored backend there is nothing to disagree with,
    // and the dossier is accepted.
    const std::optional<std::string> stored = engine.storedBackend();
    if (!stored || *stored == embedded.backend) return dossier;
    // A mismatch on tries 1 and 2 goes round again with a fresh query vector. On try 3 it throws,
    // and the dossier just built is dropped.
    if (tries == kDossierTries) {
      throw EmbeddingSpaceError("another process switched embedding to " + *stored +
                                " while this one built the dossier, " + std::to_string(kDossierTries) +
                                " times over; ask again once the switch has finished");
    }
  }
}

namespace {

// Builds one dossier in a single pass: length check, rankings, text, then trace. It does not look
// for a backend switch itself; its caller does that with the finished result.
Dossier assembleDossierIn(Engine& engine, const Question& question, const DossierSources& sources,
                          const std::optional<QuestionProfile>& questionProfile, const std::string& queryText,
                          const std::vector<float>& vector) {
  Store& store = engine.store();
  // A query of another length than the stored vectors' is near none of them: the dossier
  // would hold nothing from the graph, so it is refused, saying why.
  const VectorIndex& index = engine.index();
  // An empty index accepts a query of whatever length, as there are no stored vectors for it to
  // differ from.
  if (index.count() > 0 && vector.size() != index.dimension()) {
    throw EmbeddingLengthError(engine.embedder().lengthMismatch(vector.size(), index.dimension()));
  }
  // A missing profile is passed as a null pointer. The pointer refers to the caller's object,
  // which outlives this call.
  const DossierRankings rankings =
      dossierRankings(engine, vector, queryText, questionProfile ? &*questionProfile : nullptr);

  Dossier dossier;
  std::string& text = dossier.text;
  // This assignment starts the text and the lines below append to it, so their order is the order
  // of the sections in the dossier.
  text = sources.keyFacts(engine, question.id, kKeyFactsMaxAge);
  text += recentDevelopments(store, engine.clock(), rankings.topEvents, sources);
  text += analoguesSection(store, rankings.analogues);
  text += patternsSection(store, rankings.patterns);
  text += factorsSection(store, rankings.factors);
  // The bodies come from the profile, not from a ranking, so without a profile or its entities
  // even the heading is left out.
  if (questionProfile && !questionProfile->entities.empty()) text += bodiesSection(store, questionProfile->entities);
  text += sources.tempo(engine);
  text += sources.research(engine, question.id);
  std::vector<TraceItem> referenceItems;
  text += sources.reference(engine, question, vector, referenceItems);
  // The modules and the canon share this list, so their ids appear in the trace under the one kind
  // "rule", modules first as long as both only append.
  std::vector<std::int64_t> rules;
  text += sources.modules(engine, question, vector, rules);
  text += sources.canon(engine, question, vector, rules);
  text += sources.belief(engine, question, vector);
  text += marketTapeSection(sources.marketSnapshots(engine));
  text += sources.yahoo(engine, question);
  text += sources.mood(engine, question);
  text += relatedQuestions(store, question);

  // The trace has its own order: rules, reference items, then the four rankings. It differs from
  // the order of the text, where the events come before the reference and module sections.
  std::vector<TraceItem>& trace = dossier.trace;
  for (std::int64_t rule : rules) trace.push_back({"rule", rule});
  trace.insert(trace.end(), referenceItems.begin(), referenceItems.end());
  appendTrace(trace, "event", rankings.topEvents);
  appendTrace(trace, "analogue", rankings.analogues);
  appendTrace(trace, "pattern", rankings.patterns);
  appendTrace(trace, "factor", rankings.factors);
  return dossier;
}

}  // namespace

// Gives only the text and drops the trace. An empty string stands for an unknown question as well
// as for a ServiceError during the assembly; exceptions of other types reach the caller.
std::string dossier(Engine& engine, std::int64_t questionID) {
  const std::optional<Question> question = QuestionStore(engine.store().db(), engine.clock()).question(questionID);
  if (!question) return {};
  try {
    return assembleDossier(engine, *question).text;
  } catch (const ServiceError&) {
    return {};
  }
}

}  // namespace drovi

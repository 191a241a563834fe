// The compiled-in seed texts and default sources, and the readers of their formats.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/seed/seed_data.h"

namespace drovi {
namespace {

// Keys are made with the store's own slug, so a clash the database would see shows here.
std::string slug(std::string_view text) { return Store::slug(text); }

// Cuts at each line feed and keeps empty lines: a text that ends in a line feed yields an extra
// empty view, and an empty text yields one. The views point into the argument, whose characters
// must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find('\n', start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Keeps empty parts and trims nothing, so "a||b" gives three parts. The tests compare this raw
// count with what the seed readers keep, which reveals anything a reader dropped silently.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// What one seed text must look like. The tests walk over these rows instead of naming each text,
// so a new record or field in a text has to be matched by its numbers here.
struct SeedText {
  const char* name;
  std::string_view text;
  char letter;
  size_t fields;   // exact number of fields of every record
  size_t records;  // records in the text
  int linkField;   // field holding a link list, or -1
};

// Field 0 is the record letter, so a link field of 4 is the fifth field. Factors and relations
// hold no link list. The first four counts add up to the 266 nodes of the graph, since relations
// make links only.
std::vector<SeedText> seedTexts() {
  return {
      {"factors", SeedData::factors(), 'F', 5, 49, -1},     {"patterns", SeedData::patterns(), 'P', 5, 68, 4},
      {"events", SeedData::events(), 'E', 7, 117, 6},       {"actors", SeedData::actors(), 'A', 6, 32, 5},
      {"relations", SeedData::relations(), 'R', 6, 26, -1},
  };
}

TEST(SeedTexts, EveryLineIsOneWellFormedRecord) {
  for (const SeedText& t : seedTexts()) {
    SCOPED_TRACE(t.name);
    // Fatal, because back() on an empty text is undefined.
    ASSERT_FALSE(t.text.empty());
    EXPECT_NE(t.text.back(), '\n') << "no line feed after the last line";
    EXPECT_EQ(t.text.find('\r'), std::string_view::npos) << "line feeds only";
    std::vector<std::string_view> raw = lines(t.text);
    // A blank or extra line would raise this count even though the reader would drop it.
    EXPECT_EQ(raw.size(), t.records);
    for (std::string_view line : raw) {
      // A stray "|" in a summary would shift every later field; blanks at the ends would be
      // trimmed away by the reader and so differ from the text as written.
      EXPECT_EQ(split(line, '|').size(), t.fields) << line;
      EXPECT_FALSE(line.empty());
      EXPECT_NE(line.front(), ' ');
      EXPECT_NE(line.back(), ' ');
    }
    // Parses the same text with the real reader. It discards short lines without an error, so its
    // count must equal the expected one too.
    auto records = seedFields(t.text);
    ASSERT_EQ(records.size(), t.records);
    for (const auto& r : records) {
      // Fatal, since the checks below index the fields.
      ASSERT_EQ(r.size(), t.fields);
      EXPECT_EQ(r[0], std::string(1, t.letter));
      for (size_t i = 1; i < r.size(); ++i) EXPECT_FALSE(r[i].empty()) << r[2];
    }
  }
}

TEST(SeedTexts, EveryLinkItemIsUsableAndNamesAKeyOfTheRightKind) {
  // The key sits in field 2 of factors and actors, after the subkind, but in field 1 of patterns,
  // which have no subkind.
  std::set<std::string> factorKeys, patternKeys, actorKeys;
  for (const auto& r : seedFields(SeedData::factors())) factorKeys.insert(r[2]);
  for (const auto& r : seedFields(SeedData::patterns())) patternKeys.insert(r[1]);
  for (const auto& r : seedFields(SeedData::actors())) actorKeys.insert(r[2]);

  std::map<std::string, int> targets;  // "<text> -> <kind>" counts
  for (const SeedText& t : seedTexts()) {
    if (t.linkField < 0) continue;
    for (const auto& r : seedFields(t.text)) {
      const std::string& list = r[static_cast<size_t>(t.linkField)];
      std::vector<std::string> raw = split(list, ',');
      std::vector<SeedLinkItem> items = parseSeedLinks(list);
      // parseSeedLinks leaves out items it can't use, so equal sizes prove that the list holds no
      // bad or empty item.
      EXPECT_EQ(items.size(), raw.size()) << "an unusable item in " << list;
      EXPECT_GE(items.size(), 1u);
      EXPECT_LE(items.size(), 5u);
      std::set<std::string> seen;
      for (const SeedLinkItem& item : items) {
        EXPECT_TRUE(seen.insert(item.key).second) << "repeated link " << item.key << " in " << list;
        EXPECT_LE(item.weight, 1.0) << list;
        // A key is looked up as a factor first, then as a pattern, then as an actor. A key present
        // in two sets would be counted under the earlier kind.
        std::string kind = factorKeys.count(item.key)    ? "factor"
                           : patternKeys.count(item.key) ? "pattern"
                           : actorKeys.count(item.key)   ? "actor"
                                                         : "unknown";
        EXPECT_NE(kind, "unknown") << item.key << " in " << list;
        ++targets[std::string(t.name) + " -> " + kind];
      }
    }
  }
  // These sum to 680. With the 26 relation rows that makes the 706 links that the graph test
  // expects. The total changes whenever a link is added to or removed from a seed text.
  std::map<std::string, int> expected = {
      {"patterns -> factor", 243}, {"events -> pattern", 361}, {"events -> factor", 1},
      {"actors -> pattern", 62},   {"actors -> factor", 13},
  };
  EXPECT_EQ(targets, expected);

  // Relations name two actors directly instead of holding a list. Their weights lie above 0 and up
  // to 1, so the clamp in the graph reader leaves them as written.
  for (const auto& r : seedFields(SeedData::relations())) {
    EXPECT_TRUE(actorKeys.count(r[1])) << r[1];
    EXPECT_TRUE(actorKeys.count(r[2])) << r[2];
    auto weight = parseSeedNumber(r[4]);
    ASSERT_TRUE(weight) << r[4];
    EXPECT_GT(*weight, 0);
    EXPECT_LE(*weight, 1);
  }
}

TEST(SeedTexts, EventYearsAreNumbersInOrder) {
  for (const auto& r : seedFields(SeedData::events())) {
    auto start = parseSeedNumber(r[1]);
    auto end = parseSeedNumber(r[2]);
    // Both must have a value before they are dereferenced below. Negative years are valid, and an
    // event may start and end in the same year.
    ASSERT_TRUE(start && end) << r[3];
    EXPECT_LE(*start, *end) << r[3];
    EXPECT_GE(*start, -1200) << r[3];
    EXPECT_LE(*end, 2026) << r[3];
  }
}

// Exact totals catch what the reader skips without an error, such as a link to an unknown key or a
// record with too few fields.
TEST(SeedTexts, GraphHasTheExactNodeAndEdgeCounts) {
  SeedGraph graph = readSeedGraph();
  std::map<std::string, int> nodesByKind;
  for (const SeedNode& n : graph.nodes) ++nodesByKind[n.kind];
  EXPECT_EQ(graph.nodes.size(), 266u);
  // Actors appear in the graph under the kind "entity". The four counts are the record counts of
  // the four texts that make nodes.
  EXPECT_EQ(nodesByKind, (std::map<std::string, int>{{"factor", 49}, {"pattern", 68}, {"event", 117}, {"entity", 32}}));

  std::map<std::string, int> linksByRelation;
  for (const SeedLink& l : graph.links) ++linksByRelation[l.relation];
  EXPECT_EQ(graph.links.size(), 706u);
  // The actor links to patterns and to factors (62 + 13) share one relation, operates_through,
  // which gives 75. The 17 aligned_with and 9 contests links are the 26 relation rows.
  EXPECT_EQ(linksByRelation, (std::map<std::string, int>{{"instance_of", 361},
                                                         {"driven_by", 243},
                                                         {"operates_through", 75},
                                                         {"aligned_with", 17},
                                                         {"contests", 9},
                                                         {"expresses", 1}}));

  // Every counted link becomes its own edge: none from a node to itself and no two with the
  // same ends and relation (the store would merge those into one).
  std::set<std::tuple<size_t, size_t, std::string>> edges;
  // The ends of a link are indexes into graph.nodes, not keys. The relation is part of the edge,
  // so one pair of nodes may be joined by two different relations.
  for (const SeedLink& l : graph.links) {
    EXPECT_NE(l.from, l.to) << graph.nodes[l.from].title;
    EXPECT_TRUE(edges.emplace(l.from, l.to, l.relation).second)
        << graph.nodes[l.from].title << " -> " << graph.nodes[l.to].title << " " << l.relation;
  }
}

TEST(SeedTexts, NodesCarryTheFieldsOfTheirRecords) {
  SeedGraph graph = readSeedGraph();
  // Only factor subkinds and event domains vary by record. For the other kinds both values are
  // fixed and are checked directly in the loop.
  std::map<std::string, int> subkinds, domains;
  for (const SeedNode& n : graph.nodes) {
    if (n.kind == "factor") {
      ++subkinds[n.subkind];
      EXPECT_EQ(n.domain, "human");
      EXPECT_EQ(n.salience, 0.6);
    } else if (n.kind == "pattern") {
      EXPECT_EQ(n.subkind, "");
      EXPECT_EQ(n.domain, "history");
      EXPECT_EQ(n.salience, 0.7);
    } else if (n.kind == "event") {
      ++domains[n.domain];
      EXPECT_EQ(n.subkind, "historical");
      EXPECT_EQ(n.salience, 0.6);
      EXPECT_TRUE(n.tStart && n.tEnd) << n.title;
    } else {
      // Every node that is not a factor, pattern or event lands here, so an unexpected kind would
      // fail on these values.
      EXPECT_EQ(n.subkind, "organisation");
      EXPECT_EQ(n.domain, "power");
      EXPECT_EQ(n.salience, 0.5);
    }
    // Only events carry years; neither end may be set on another kind.
    if (n.kind != "event") {
      EXPECT_FALSE(n.tStart || n.tEnd) << n.title;
    }
  }
  // The tallies add up to the 49 factors and, below, to the 117 events, so no record has a subkind
  // or domain outside these lists.
  EXPECT_EQ(subkinds, (std::map<std::string, int>{{"drive", 14}, {"class", 11}, {"culture", 12}, {"archetype", 12}}));
  EXPECT_EQ(domains, (std::map<std::string, int>{{"geopolitics", 33},
                                                 {"politics", 24},
                                                 {"markets", 20},
                                                 {"monetary", 18},
                                                 {"society", 10},
                                                 {"business", 5},
                                                 {"power", 3},
                                                 {"technology", 2},
                                                 {"belief", 1},
                                                 {"energy", 1}}));
}

TEST(SeedTexts, KeysAreDistinctAfterSlugging) {
  SeedGraph graph = readSeedGraph();
  std::set<std::string> keys, shortKeys;
  for (const SeedNode& n : graph.nodes) {
    std::string key = n.key(slug);
    EXPECT_TRUE(keys.insert(key).second) << key;
    // A key is the kind, a colon and a slug. A title with nothing the slug can keep would leave
    // just "event:", six characters, which is not longer than the kind plus one.
    if (n.keyFromTitle()) {
      EXPECT_GT(key.size(), n.kind.size() + 1) << n.title;
    }
    // Events have no short key and are left out here. The other kinds give 49 + 68 + 32 = 149
    // short keys, distinct across kinds because link lists name them without a kind.
    if (!n.shortKey.empty()) {
      EXPECT_TRUE(shortKeys.insert(n.shortKey).second) << n.shortKey;
    }
  }
  EXPECT_EQ(keys.size(), 266u);
  EXPECT_EQ(shortKeys.size(), 149u);
  EXPECT_TRUE(keys.count("event:great-depression"));
  EXPECT_TRUE(keys.count("event:us-china-trade-war"));
  // The key of an entity comes from its title, while its short key for links is "fed". The pattern
  // key further down is built from the short key instead.
  EXPECT_TRUE(keys.count("entity:federal-reserve"));
  EXPECT_TRUE(keys.count("factor:loss-aversion"));
  EXPECT_TRUE(keys.count("pattern:power-transition"));
}

TEST(SeedTexts, QuotedRowsAreVerbatim) {
  struct Row {
    std::string_view text;
    std::string_view line;
  };
  // One row from each text. They are compared with raw lines rather than parsed fields, so a
  // change in punctuation, spacing or link order also fails.
  const Row rows[] = {
      {SeedData::factors(),
       "F|drive|loss-aversion|Loss aversion|Losses weigh about twice as much as equal gains, so actors gamble "
       "to avoid a loss they would not gamble to win."},
      {SeedData::patterns(),
       "P|power-transition|Rising power meets ruling power|A fast-rising state and an established one "
       "misread each other until a crisis forces the issue.|fear:0.9,status:0.9,ruling-elite:0.6,nationalism:0.6"},
      {SeedData::events(),
       "E|1775|1783|American Revolution|Taxes to pay for the last war provoked colonial elites into a "
       "successful war of independence.|politics|secession:0.9,reactance:0.8,elite-overproduction:0.5,"
       "imperial-overstretch:0.7"},
      {SeedData::actors(),
       "A|organisation|fed|Federal Reserve|Central bank of the United States; its interest rate sets the "
       "price of dollars for the world.|reserve-succession:0.7,monetary-regime-change:0.6,financial-elite:0.8"},
      {SeedData::relations(),
       "R|brics|g7|contests|0.8|Seeks a larger say in institutions the G7 states built and still lead."},
  };
  for (const Row& row : rows) {
    std::vector<std::string_view> all = lines(row.text);
    EXPECT_NE(std::find(all.begin(), all.end(), row.line), all.end()) << row.line;
  }
}

TEST(SeedTexts, TheOneEventLinkToAFactorExpressesIt) {
  SeedGraph graph = readSeedGraph();
  std::vector<std::string> expresses;
  for (const SeedLink& l : graph.links) {
    // The event's other three links go to patterns and become instance_of. Only reactance is a
    // factor, so it alone gets this relation.
    if (l.relation == "expresses") {
      expresses.push_back(graph.nodes[l.from].title + " -> " + graph.nodes[l.to].shortKey);
    }
    if (l.relation == "instance_of") {
      EXPECT_EQ(graph.nodes[l.to].kind, "pattern");
    }
  }
  EXPECT_EQ(expresses, std::vector<std::string>{"American Revolution -> reactance"});
}

TEST(SeedTexts, RelationRowsMatchTheirTable) {
  // Source, target, relation and weight of all 26 rows, in order.
  const char* expected[] = {
      "brics|g7|contests|0.8",
      "brics|imf|contests|0.6",
      "brics|swift|contests|0.6",
      "pboc|fed|contests|0.6",
      "sco|nato|contests|0.8",
      "opec-plus|iea|contests|0.8",
      "ccp|g7|contests|0.7",
      "fatf|brics|contests|0.3",
      "g7|imf|aligned_with|0.8",
      "g7|nato|aligned_with|0.8",
      "g7|swift|aligned_with|0.6",
      "five-eyes|nato|aligned_with|0.7",
      "fed|bis|aligned_with|0.7",
      "ecb|bis|aligned_with|0.7",
      "imf|world-bank|aligned_with|0.8",
      "brics|sco|aligned_with|0.7",
      "ccp|pboc|aligned_with|0.95",
      "ccp|brics|aligned_with|0.7",
      "wef|bilderberg|aligned_with|0.4",
      "bilderberg|trilateral|aligned_with|0.4",
      "trilateral|cfr|aligned_with|0.5",
      "holy-see|jesuits|aligned_with|0.7",
      "holy-see|opus-dei|aligned_with|0.6",
      "holy-see|freemasonry|contests|0.6",
      "sovereign-funds|asset-managers|aligned_with|0.4",
      "opec-plus|sovereign-funds|aligned_with|0.6",
  };
  auto records = seedFields(SeedData::relations());
  // Fatal, because the loop indexes expected by record number.
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    // The weight is compared as text, so writing 0.80 for 0.8 would fail although the number is
    // the same. The rationale in field 5 is left out.
    EXPECT_EQ(r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4], expected[i]);
  }
}

// --- The readers on small texts -------------------------------------------------------

TEST(SeedFields, SplitsTrimsAndDropsShortLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::vector<std::string>> records;
  };
  // The no-break space is written as a separate literal because a hex escape takes in every hex
  // digit that follows, and the F of the record is one. The last byte of the accented letter must
  // stay, so trimming has to work on whole characters.
  const Case cases[] = {
      {"empty text", "", {}},
      {"empty lines dropped", "\n\nF|a|b|c|d\n\n", {{"F", "a", "b", "c", "d"}}},
      {"spaces and tabs trimmed at the line's ends only", " \t F| a |b|c|d \t", {{"F", " a ", "b", "c", "d"}}},
      {"no-break and ideographic spaces trimmed too",
       "\xC2\xA0"
       "F|a|b|c|d"
       "\xE3\x80\x80",
       {{"F", "a", "b", "c", "d"}}},
      {"a trailing letter that is not a space stays", "F|a|b|c|d\xC3\xA9", {{"F", "a", "b", "c", "d\xC3\xA9"}}},
      {"empty fields stay", "F||||", {{"F", "", "", "", ""}}},
      {"fewer than five fields dropped", "F|a|b|c\nP|a|b|c|d|e", {{"P", "a", "b", "c", "d", "e"}}},
      {"blank-only line dropped", " \t ", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seedFields(c.text), c.records) << c.name;
  }
}

// The whole text must be a decimal number, with no blanks or leftovers.
TEST(SeedNumbers, ReadsDecimalsOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // One leading sign is allowed, plus or minus, but not two. Hex, inf and nan are refused although
  // the C library's strtod would read them, and 1e400 is refused because it overflows a double.
  const Case cases[] = {
      {"1775", 1775},
      {"-431", -431},
      {"+5", 5},
      {"0.95", 0.95},
      {".5", 0.5},
      {"1e3", 1000},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5.2", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"-nan", std::nullopt},
      {"1e400", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseSeedNumber(c.text), c.value) << "\"" << c.text << "\"";
  }
}

TEST(SeedLinks, KeepsOnlyUsableItems) {
  // An item needs exactly two non-empty parts and a weight above 0. So c and d fail on the weight,
  // e on the number, f on its third part, and h and i on the missing weight. The weight 1.5
  // passes, because clamping to 1 is left to the graph reader.
  auto items = parseSeedLinks("a:0.5,,b:1.5,c:0,d:-1,e:x,f:1:2,:0.5,g::0.25,h:,i");
  std::vector<std::pair<std::string, double>> got;
  for (const auto& item : items) got.emplace_back(item.key, item.weight);
  // "g::0.25" splits into two non-empty parts once empty parts are dropped.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"a", 0.5}, {"b", 1.5}, {"g", 0.25}}));
  EXPECT_TRUE(parseSeedLinks("").empty());
}

// Small texts that make the order of reading visible: a link resolves only to keys already known
// when its list is read.
TEST(SeedGraphReading, FollowsTheKeyTableOfTheRun) {
  const std::string factors = "F|drive|fear|Fear|Afraid.\nF|drive|greed|Greed|Wants more.";
  // The key p2 is given twice. Both records become nodes, but the key then names the second one,
  // so links to and from p2 use "Two again". The unknown key nobody gives no link.
  const std::string patterns =
      "P|p1|One|First.|fear:0.5,p2:0.4,nobody:0.9\n"
      "P|p2|Two|Second.|greed:2\n"
      "P|p2|Two again|Second again.|fear:0.3";
  // The end year x is not a number, so War keeps its start and gets no end. The second record has
  // six fields: enough for seedFields, too few for an event, so it makes no node.
  const std::string events =
      "E|-431|x|War|A war.|geopolitics|p1:0.9,fear:0.8,actor1:0.5\n"
      "E|1|2|Too short|Six fields.|politics";
  // actor1 can link to itself but not to actor2, whose record comes later. actor2 can link back to
  // actor1.
  const std::string actors =
      "A|organisation|actor1|Actor One|First.|p1:0.5,actor1:0.3,actor2:0.2\n"
      "A|organisation|actor2|Actor Two|Second.|actor1:0.4";
  // By now all actors are known. The weights 1.5 and -3 are clamped to 1 and -1, while an unknown
  // target or a weight that is no number drops the row.
  const std::string relations =
      "R|actor1|actor2|contests|1.5|Why.\n"
      "R|actor1|ghost|contests|0.5|Unknown target.\n"
      "R|actor2|actor1|aligned_with|heavy|Not a number.\n"
      "R|actor2|actor1|aligned_with|-3|Clamped.";
  SeedGraph graph = readSeedGraph(factors, patterns, events, actors, relations);

  std::vector<std::string> titles;
  for (const auto& n : graph.nodes) titles.push_back(n.title);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Fear", "Greed", "One", "Two", "Two again", "War", "Actor One", "Actor Two"}));
  // Nodes stand in reading order: two factors, three patterns, then War at index 5 and the actors
  // at 6 and 7.
  const SeedNode& war = graph.nodes[5];
  EXPECT_EQ(war.tStart, -431);
  EXPECT_EQ(war.tEnd, std::nullopt);
  EXPECT_EQ(war.key(slug), "event:war");
  // The pattern's key uses its short key p1, not its title One, while the actor's key uses the
  // title.
  EXPECT_EQ(graph.nodes[2].key(slug), "pattern:p1");
  EXPECT_EQ(graph.nodes[6].key(slug), "entity:actor-one");

  std::vector<std::string> links;
  for (const auto& l : graph.links) {
    char weight[32];
    // %g prints 0.5 and 1 without trailing zeros, which keeps the expected strings short. The
    // rationale is added only when there is one, and here only relation links have it.
    std::snprintf(weight, sizeof weight, "%g", l.weight);
    links.push_back(graph.nodes[l.from].title + ">" + graph.nodes[l.to].title + " " + l.relation + " " + weight +
                    (l.rationale.empty() ? "" : " " + l.rationale));
  }
  EXPECT_EQ(links, (std::vector<std::string>{
                       // A pattern may link to a later pattern; both "p2" records link from the
                       // node the key names last; a weight above 1 is clamped.
                       "One>Fear driven_by 0.5",
                       "One>Two again driven_by 0.4",
                       "Two again>Greed driven_by 1",
                       "Two again>Fear driven_by 0.3",
                       // An event's link to a factor expresses it; actors are not known yet.
                       "War>One instance_of 0.9",
                       "War>Fear expresses 0.8",
                       // An actor sees itself and earlier actors only; its self-link is counted.
                       "Actor One>One operates_through 0.5",
                       "Actor One>Actor One operates_through 0.3",
                       "Actor Two>Actor One operates_through 0.4",
                       // Relations: clamped to [-1, 1]; unknown keys and non-numbers skipped.
                       "Actor One>Actor Two contests 1 Why.",
                       "Actor Two>Actor One aligned_with -1 Clamped.",
                   }));
}

// --- Default sources ------------------------------------------------------------------

TEST(DefaultSources, FeedsAndQueriesInOrder) {
  std::vector<SeedSource> sources = seedSources();
  const char* feedNames[] = {
      "BBC World",
      "BBC Business",
      "The Guardian World",
      "Al Jazeera",
      "NPR World",
      "Deutsche Welle",
      "France 24",
      "Nikkei Asia",
      "South China Morning Post",
      "The Hindu International",
      "Dawn",
      "The Moscow Times",
      "Kyiv Independent",
      "Times of Israel",
      "Middle East Eye",
      "MercoPress",
      "UN News",
      "Federal Reserve",
      "ECB",
      "War on the Rocks",
      "Foreign Policy",
      "Hacker News front page",
  };
  // Fatal, because the loops below index 22 feeds and then 5 queries after them.
  ASSERT_EQ(sources.size(), 27u);
  std::set<std::string> urls;
  for (size_t i = 0; i < 22; ++i) {
    EXPECT_EQ(sources[i].kind, "rss");
    EXPECT_EQ(sources[i].name, feedNames[i]);
    EXPECT_TRUE(sources[i].enabled);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(sources[i].url.rfind("https://", 0), 0u) << sources[i].url;
    EXPECT_EQ(sources[i].url.find_first_of(" \t"), std::string::npos) << sources[i].url;
  }
  const std::pair<const char*, const char*> queries[] = {
      {"GDELT: Conflict and force",
       "gdelt:(military OR missile OR airstrike OR troops OR ceasefire) sourcelang:english"},
      {"GDELT: Economic statecraft",
       "gdelt:(sanctions OR tariff OR \"export controls\" OR embargo) sourcelang:english"},
      {"GDELT: Unrest", "gdelt:(protest OR riot OR \"general strike\" OR coup) sourcelang:english"},
      {"GDELT: Money and credit",
       "gdelt:(\"central bank\" OR inflation OR default OR \"bank run\") sourcelang:english"},
      {"GDELT: Power and succession", "gdelt:(election OR coalition OR resigns OR impeachment) sourcelang:english"},
  };
  // The queries follow the feeds, hence the offset of 22. Unlike the feeds they are seeded
  // switched off.
  for (size_t i = 0; i < 5; ++i) {
    const SeedSource& s = sources[22 + i];
    EXPECT_EQ(s.kind, "gdelt");
    EXPECT_EQ(s.name, queries[i].first);
    EXPECT_EQ(s.url, queries[i].second);
    EXPECT_FALSE(s.enabled);
  }
  // Runs over feeds and queries together, so no address may occur twice even across the two kinds.
  for (const auto& s : sources) EXPECT_TRUE(urls.insert(s.url).second) << "addresses are unique: " << s.url;
  EXPECT_NE(SeedData::defaultSources().back(), '\n');
  EXPECT_EQ(SeedData::defaultSources().find('\r'), std::string_view::npos);
}

TEST(DefaultSources, MalformedLinesAreRejectedWithTheirLineNumber) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"rss|Name", "line 1"},
      {"rss|Name|https://a|extra", "line 1"},
      {"rss|Name|https://a\natom|Name|https://b", "line 2"},
      {"rss||https://a", "line 1"},
      {"rss|Name|https://a\n\ngdelt|Label|", "line 3"},
  };
  // Only std::invalid_argument is caught; an exception of another type would escape and fail the
  // test.
  for (const Case& c : cases) {
    try {
      parseDefaultSources(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(parseDefaultSources("").empty());
  // A final line feed is accepted and adds no entry.
  EXPECT_EQ(parseDefaultSources("rss|A|https://a\n").size(), 1u);
}

TEST(DefaultSources, CommunityFeedsAreListedButNotSeeded) {
  // The file lists 22 + 14 + 5 = 41 entries. Without the 14 community ones, 27 sources are seeded,
  // the number the order test expects.
  EXPECT_EQ(defaultSourceEntries("rss").size(), 22u);
  EXPECT_EQ(defaultSourceEntries("community").size(), 14u);
  EXPECT_EQ(defaultSourceEntries("gdelt").size(), 5u);
  EXPECT_TRUE(defaultSourceEntries("atom").empty());
  // The community entry comes first in this text, so the feed moves up to index 0 once it is left
  // out. A query's label gets the prefix "GDELT: ".
  const std::vector<SeedSource> seeded =
      seedSources(parseDefaultSources("community|Forum|https://a\nrss|News|https://b\ngdelt|Q|x"));
  ASSERT_EQ(seeded.size(), 2u);
  EXPECT_EQ(seeded[0].name, "News");
  EXPECT_EQ(seeded[1].name, "GDELT: Q");
}

// The version is text, not a number, and this check has to change along with it.
TEST(SeedDataVersion, IsTwo) { EXPECT_EQ(SeedData::version, "2"); }

}  // namespace
}  // namespace drovi

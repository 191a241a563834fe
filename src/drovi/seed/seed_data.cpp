/*
 * Turns the compiled-in texts, with fields separated by "|", into a graph of nodes and links and
 * into lists of default sources. readSeedGraph takes the graph texts in a fixed order and fills
 * one KeyTable, which maps a short key to a position in graph.nodes; addLinks looks targets up
 * there, so a link resolves only when its target has already been entered. Unusable graph records
 * are dropped silently, while parseDefaultSources throws at the first bad line. Nothing here
 * touches the database: the seeder writes what these functions return.
 */
#include "drovi/seed/seed_data.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "drovi/embedded/seed_data.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"

namespace drovi {

std::string_view SeedData::factors() { return embedded::data_seed_factors(); }
std::string_view SeedData::patterns() { return embedded::data_seed_patterns(); }
std::string_view SeedData::events() { return embedded::data_seed_events(); }
std::string_view SeedData::actors() { return embedded::data_seed_actors(); }
std::string_view SeedData::relations() { return embedded::data_seed_relations(); }
std::string_view SeedData::defaultSources() { return embedded::data_default_sources(); }

namespace {

// Splits at every `sep`; empty pieces stay.
std::vector<std::string_view> splitKeepingEmpty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The piece after the last separator is pushed even when empty, so n separators give n + 1
  // pieces: "a|" gives "a" and "", and an empty text gives one empty piece. The pieces are views
  // into `s` and must not outlive its characters.
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Splits at every `sep`, dropping empty pieces.
std::vector<std::string_view> splitDroppingEmpty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::string_view piece : splitKeepingEmpty(s, sep)) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// Each count includes field 0, the record's letter, so the highest index a reader may use is the
// count less one.
constexpr size_t kFactorFields = 5;
constexpr size_t kPatternFields = 5;
constexpr size_t kEventFields = 7;
constexpr size_t kActorFields = 6;
constexpr size_t kRelationFields = 6;

// The seed's key table and factor set, as they stand at each step of the run.
struct KeyTable {
  std::unordered_map<std::string, size_t> nodeOf;
  std::set<std::string> factors;
};

// Appends one link per usable item of `list`, from node `from` to the node its key names at this
// moment. Items with an unknown key are skipped, so callers must enter the nodes a list may name
// before calling.
void addLinks(SeedGraph& graph, const KeyTable& table, size_t from, std::string_view list,
              const std::string& relation) {
  for (const SeedLinkItem& item : parseSeedLinks(list)) {
    auto found = table.nodeOf.find(item.key);
    if (found == table.nodeOf.end()) continue;
    SeedLink link;
    link.from = from;
    link.to = found->second;
    link.relation = (relation == "instance_of" && table.factors.count(item.key) != 0) ? "expresses" : relation;
    // Only the upper bound needs clamping, because parseSeedLinks has already dropped weights that
    // are not above 0; 1.5 becomes 1.
    link.weight = std::min(item.weight, 1.0);
    graph.links.push_back(std::move(link));
  }
}

}  // namespace

std::vector<std::vector<std::string>> seedFields(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  for (std::string_view line : splitDroppingEmpty(text, '\n')) {
    std::vector<std::string_view> parts = splitKeepingEmpty(text::trimmedHorizontalSpace(line), '|');
    // Five is the smallest field count of the record kinds; readers of longer records check again
    // for their own. A line of blanks ends here too, as it trims to a single empty field.
    if (parts.size() < 5) continue;
    records.emplace_back(parts.begin(), parts.end());
  }
  return records;
}

std::optional<double> parseSeedNumber(std::string_view text) { return parseNumber<double>(text, {.plus = true}); }

std::vector<SeedLinkItem> parseSeedLinks(std::string_view list) {
  std::vector<SeedLinkItem> items;
  for (std::string_view item : splitDroppingEmpty(list, ',')) {
    std::vector<std::string_view> parts = splitDroppingEmpty(item, ':');
    // Empty parts are already gone, so "fear::0.9" still gives two parts and is kept, while ":0.9"
    // gives one and "fear:0.9:1" gives three, and both are dropped.
    if (parts.size() != 2) continue;
    std::optional<double> weight = parseSeedNumber(parts[1]);
    if (!weight || !(*weight > 0)) continue;
    items.push_back(SeedLinkItem{std::string(parts[0]), *weight});
  }
  return items;
}

std::string SeedNode::key(const std::function<std::string(std::string_view)>& slug) const {
  // A factor with short key "fear" gets "factor:fear". The kind prefix keeps a factor and a
  // pattern with the same short key apart in the database, though they share one entry in the
  // reader's KeyTable.
  return kind + ":" + (keyFromTitle() ? slug(title) : shortKey);
}

SeedGraph readSeedGraph(std::string_view factors, std::string_view patterns, std::string_view events,
                        std::string_view actors, std::string_view relations) {
  SeedGraph graph;
  KeyTable table;

  for (const auto& f : seedFields(factors)) {
    if (f.size() < kFactorFields) continue;
    SeedNode node;
    node.kind = "factor";
    node.subkind = f[1];
    node.shortKey = f[2];
    node.title = f[3];
    node.summary = f[4];
    node.domain = "human";
    node.salience = 0.6;
    // The size before the push is the position the node is about to take. The key must also be
    // read before the node is moved into the graph.
    table.nodeOf[node.shortKey] = graph.nodes.size();
    table.factors.insert(node.shortKey);
    graph.nodes.push_back(std::move(node));
  }

  // Patterns in two passes, so that a pattern's links may name any pattern or factor.
  std::vector<std::pair<size_t, std::string>> patternLinks;
  for (const auto& f : seedFields(patterns)) {
    if (f.size() < kPatternFields) continue;
    SeedNode node;
    node.kind = "pattern";
    node.shortKey = f[1];
    node.title = f[2];
    node.summary = f[3];
    node.domain = "history";
    node.salience = 0.7;
    table.nodeOf[node.shortKey] = graph.nodes.size();
    // The list is only stored here with its pattern's position; it is resolved once the last
    // pattern is in the table.
    patternLinks.emplace_back(graph.nodes.size(), f[4]);
    graph.nodes.push_back(std::move(node));
  }
  for (const auto& [index, list] : patternLinks) {
    // Links go from the node the short key names now: when two records share a short key,
    // both lists link from the later record (one node in the database).
    addLinks(graph, table, table.nodeOf.at(graph.nodes[index].shortKey), list, "driven_by");
  }

  for (const auto& f : seedFields(events)) {
    if (f.size() < kEventFields) continue;
    SeedNode node;
    node.kind = "event";
    node.subkind = "historical";
    // A year that does not parse leaves the time absent but keeps the event.
    node.tStart = parseSeedNumber(f[1]);
    node.tEnd = parseSeedNumber(f[2]);
    node.title = f[3];
    node.summary = f[4];
    node.domain = f[5];
    node.salience = 0.6;
    size_t index = graph.nodes.size();
    graph.nodes.push_back(std::move(node));
    // Events are not entered in the table, so no link or relation row can point at one. The links
    // can be resolved at once because factors and patterns are complete by now.
    addLinks(graph, table, index, f[6], "instance_of");
  }

  for (const auto& f : seedFields(actors)) {
    if (f.size() < kActorFields) continue;
    SeedNode node;
    node.kind = "entity";
    node.subkind = f[1];
    node.shortKey = f[2];
    node.title = f[3];
    node.summary = f[4];
    node.domain = "power";
    node.salience = 0.5;
    size_t index = graph.nodes.size();
    // Entered before addLinks runs, so an actor's list can name the actor itself and earlier
    // actors, but not later ones.
    table.nodeOf[node.shortKey] = index;
    graph.nodes.push_back(std::move(node));
    addLinks(graph, table, index, f[5], "operates_through");
  }

  for (const auto& f : seedFields(relations)) {
    if (f.size() < kRelationFields) continue;
    auto source = table.nodeOf.find(f[1]);
    auto target = table.nodeOf.find(f[2]);
    std::optional<double> weight = parseSeedNumber(f[4]);
    // A weight of 0 passes here, unlike in a link list, where it drops the item.
    if (source == table.nodeOf.end() || target == table.nodeOf.end() || !weight) continue;
    SeedLink link;
    link.from = source->second;
    link.to = target->second;
    link.relation = f[3];
    // Relations may be negative, so both ends are clamped: -1.5 becomes -1.
    link.weight = std::clamp(*weight, -1.0, 1.0);
    link.rationale = f[5];
    graph.links.push_back(std::move(link));
  }
  return graph;
}

SeedGraph readSeedGraph() {
  return readSeedGraph(SeedData::factors(), SeedData::patterns(), SeedData::events(), SeedData::actors(),
                       SeedData::relations());
}

std::vector<DefaultSourceEntry> parseDefaultSources(std::string_view text) {
  std::vector<DefaultSourceEntry> entries;
  size_t lineNumber = 0;
  for (std::string_view line : splitKeepingEmpty(text, '\n')) {
    ++lineNumber;
    if (line.empty()) continue;
    std::vector<std::string_view> parts = splitKeepingEmpty(line, '|');
    // Lines are not trimmed here, so one holding only spaces throws, and so does a value
    // containing "|", which makes a fourth field.
    bool wellFormed = parts.size() == 3 && (parts[0] == "rss" || parts[0] == "community" || parts[0] == "gdelt") &&
                      std::none_of(parts.begin(), parts.end(), [](std::string_view p) { return p.empty(); });
    if (!wellFormed) {
      throw std::invalid_argument("default sources, line " + std::to_string(lineNumber) +
                                  ": expected \"rss|name|address\", \"community|name|address\" or "
                                  "\"gdelt|label|query\"");
    }
    entries.push_back(DefaultSourceEntry{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])});
  }
  return entries;
}

std::vector<SeedSource> seedSources(const std::vector<DefaultSourceEntry>& entries) {
  std::vector<SeedSource> sources;
  sources.reserve(entries.size());
  for (const DefaultSourceEntry& entry : entries) {
    if (entry.kind == "gdelt") {
      sources.push_back(SeedSource{"gdelt", "GDELT: " + entry.name, "gdelt:" + entry.value, false});
    } else if (entry.kind == "rss") {
      // There is no branch for "community", so those entries add nothing, and the sources keep the
      // order of the remaining entries.
      sources.push_back(SeedSource{entry.kind, entry.name, entry.value, true});
    }
  }
  return sources;
}

const std::vector<DefaultSourceEntry>& defaultSourceEntries(std::string_view kind) {
  struct ByKind {
    std::vector<DefaultSourceEntry> rss, community, gdelt, none;
  };
  // Built on the first call, and the language makes concurrent first calls wait for it. If parsing
  // throws, the exception reaches the caller and the next call tries again. The returned
  // references stay valid until the statics are destroyed at exit.
  static const ByKind tables = [] {
    ByKind t;
    // The last choice needs no test for "gdelt", because parseDefaultSources lets only the three
    // kinds through.
    for (DefaultSourceEntry& entry : parseDefaultSources(SeedData::defaultSources())) {
      (entry.kind == "rss" ? t.rss : entry.kind == "community" ? t.community : t.gdelt).push_back(std::move(entry));
    }
    return t;
  }();
  if (kind == "rss") return tables.rss;
  if (kind == "community") return tables.community;
  if (kind == "gdelt") return tables.gdelt;
  // An unknown kind gets a table that stays empty, so callers have a valid reference in every
  // case.
  return tables.none;
}

std::vector<SeedSource> seedSources() { return seedSources(parseDefaultSources(SeedData::defaultSources())); }

}  // namespace drovi

#pragma once
// The seed of the knowledge graph and the default sources: the texts compiled into the
// program, the readers of their formats, and the pure reading of the five graph texts into
// the nodes and links the seeder writes.
//
// Seed texts. Five UTF-8 texts (data/seed_factors.txt, seed_patterns.txt, seed_events.txt,
// seed_actors.txt, seed_relations.txt), one record per line, lines separated by a line feed.
// Fields are separated by "|" (no escape, so no field holds "|"); field 0 is the record's
// letter and is ignored. Record layouts, fields counted from 0:
//   F  1 subkind, 2 short key, 3 title, 4 summary
//   P  1 short key, 2 title, 3 summary, 4 link list to factors
//   E  1 start year, 2 end year, 3 title, 4 summary, 5 domain, 6 link list to patterns
//   A  1 subkind, 2 short key, 3 title, 4 summary, 5 link list to patterns and factors
//   R  1 source short key, 2 target short key, 3 relation, 4 weight, 5 rationale
// A link list is items separated by ",", each a short key, ":" and a decimal weight, for
// example "fear:0.9,status:0.9". Years are decimal numbers, negative before the Common Era.
//
// Default sources text (data/default_sources.txt), the one home of the built-in source
// tables: one source per line, three fields separated by "|": the kind, then for "rss" (a
// news feed) and "community" (a forum, aggregator or preprint feed) the feed's display name
// and its address, for "gdelt" the query's label and the query text. Lines of a kind are in
// table order. The seed adds the "rss" and "gdelt" lines; the "community" lines are added by
// a later one-time start-up step; the feed reader and the GDELT reader list their tables
// from here.
//
// Thread safety: the texts are immutable and every function here is pure; any thread may
// call them at any time.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

// The compiled-in seed texts and the seed version. A holder of static members only.
struct SeedData {
  SeedData() = delete;

  // The version the settings key "seed.version" holds once this seed has been written.
  static constexpr std::string_view version = "2";

  // The five graph texts and the default sources text, exactly as compiled (valid for the
  // life of the program).
  static std::string_view factors();
  static std::string_view patterns();
  static std::string_view events();
  static std::string_view actors();
  static std::string_view relations();
  static std::string_view defaultSources();
};

// The records of a seed text as lists of fields: the text is split at line feeds (empty
// lines dropped), each line is trimmed of spaces and tabs (white space other than line
// breaks) at both ends, split at every "|" (fields are not trimmed, empty fields stay), and
// lines with fewer than five fields are dropped. Never fails.
std::vector<std::vector<std::string>> seedFields(std::string_view text);

// A decimal number as the seed texts write it: an optional sign, digits with an optional
// fraction and exponent, nothing else. Absent for anything else, including texts with
// blanks, hexadecimal forms and infinities or NaN.
std::optional<double> parseSeedNumber(std::string_view text);

// One item of a link list: the short key it names and its weight (greater than 0; not yet
// clamped).
struct SeedLinkItem {
  std::string key;
  double weight = 0;
};

// The usable items of a link list, in order. Empty items are dropped; an item is kept only
// when splitting it at ":" (empty parts dropped) gives exactly two parts and the second
// reads as a number greater than 0. Never fails: unusable items are left out.
std::vector<SeedLinkItem> parseSeedLinks(std::string_view list);

// One node the seed writes.
struct SeedNode {
  std::string kind;      // "factor", "pattern", "event" or "entity"
  std::string subkind;   // F and A: field 1; P: empty; E: "historical"
  std::string shortKey;  // the name links use inside the seed; empty for events
  std::string title;
  std::string summary;
  std::string domain;            // F "human", P "history", E field 5, A "power"
  std::optional<double> tStart;  // events only, absent when the year is not a number
  std::optional<double> tEnd;
  double salience = 0;  // F 0.6, P 0.7, E 0.6, A 0.5

  // True for events and actors, whose key is made from the slug of the title; factors and
  // patterns are keyed by their short key as written.
  bool keyFromTitle() const { return kind == "event" || kind == "entity"; }

  // The node's unique key: kind, ":" and the short key (factors, patterns) or `slug` of the
  // title (events, actors). `slug` is the store's title normaliser.
  std::string key(const std::function<std::string(std::string_view)>& slug) const;
};

// One edge the seed writes: from and to are positions in `SeedGraph::nodes`.
struct SeedLink {
  size_t from = 0;
  size_t to = 0;
  std::string relation;   // "driven_by", "instance_of", "expresses", "operates_through", or a relation row's own
  double weight = 0;      // final: link weights clamped to at most 1, relation weights to [-1, 1]
  std::string rationale;  // relation rows only; empty for links
};

// What the seed writes: the nodes in writing order (factors, patterns, events, actors, each
// in text order) and every link it counts. `links` holds, in writing order, the patterns'
// links (all pattern nodes come first), each event's links, each actor's links and then the
// relation rows. A link whose two ends are the same record is kept, because the seed counts
// it, though no edge can be written for it.
//
// Resolution follows the seed's key table: factors, patterns and actors enter it by short
// key (a later record under the same key replaces an earlier one), events never do. Pattern
// links see every factor and pattern; an event's links see factors and patterns; an actor's
// links see factors, patterns, earlier actors and itself; relation rows see all. A link to a
// factor from an event is "expresses" instead of "instance_of". Records with too few fields
// (events fewer than 7, actors and relations fewer than 6), link items whose key is unknown
// and relation rows with an unknown key or a weight that is not a number are left out.
struct SeedGraph {
  std::vector<SeedNode> nodes;
  std::vector<SeedLink> links;
};

// Reads the five graph texts. Never fails.
SeedGraph readSeedGraph(std::string_view factors, std::string_view patterns, std::string_view events,
                        std::string_view actors, std::string_view relations);

// Reads the compiled-in texts.
SeedGraph readSeedGraph();

// One row of the default sources text: kind "rss" or "community" with a feed's display name
// and address, or kind "gdelt" with a query's label and query text.
struct DefaultSourceEntry {
  std::string kind;
  std::string name;
  std::string value;
};

// Reads the default sources text; empty lines are skipped. Throws std::invalid_argument,
// naming the line, when a line does not have exactly three fields, has an empty one, or has
// a kind other than "rss", "community" and "gdelt"; nothing is returned then.
std::vector<DefaultSourceEntry> parseDefaultSources(std::string_view text);

// The rows of the compiled-in default sources text of one kind ("rss", "community",
// "gdelt"), in order; read once per process.
const std::vector<DefaultSourceEntry>& defaultSourceEntries(std::string_view kind);

// The forum site whose feeds are read one at a time, spaced apart, by the ingest cycle, and
// whose older sources the start-up switches off once; a source belongs to it when its
// address contains this host name.
inline constexpr std::string_view kForumDomain = "reddit.com";

// One source the seed adds.
struct SeedSource {
  std::string kind;
  std::string name;
  std::string url;
  bool enabled = false;
};

// The sources the seed adds, in order: every "rss" entry as an enabled source with its name
// and address; every "gdelt" entry as a disabled source named "GDELT: " + label with the
// address "gdelt:" + query. "community" entries are not the seed's and are passed over.
std::vector<SeedSource> seedSources(const std::vector<DefaultSourceEntry>& entries);

// seedSources of the compiled-in default sources text.
std::vector<SeedSource> seedSources();

}  // namespace drovi

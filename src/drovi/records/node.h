#pragma once
// The records of the knowledge graph: node kinds, nodes, a node's links and the rule for
// merging a repeated edge. The graph's stores fill them (database/graph_store.h) and write
// them (database/node_store.h).
//
// Thread safety: plain values without shared state; copy them freely between threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/platform/clock.h"

namespace drovi {

// The four kinds of graph node, in case order.
enum class NodeKind { Event, Entity, Factor, Pattern };

// Every NodeKind in case order.
inline constexpr std::array<NodeKind, 4> kAllNodeKinds = {NodeKind::Event, NodeKind::Entity, NodeKind::Factor,
                                                          NodeKind::Pattern};

// "event", "entity", "factor" or "pattern": the raw value, which is also the kind's id, its
// stored text, its JSON form and the first part of a node key.
std::string_view toText(NodeKind kind);
// The kind whose raw value is exactly `text` (case-sensitive, no trimming); nothing otherwise.
std::optional<NodeKind> nodeKindFromText(std::string_view text);
// "Events", "Entities", "Human factors" or "Patterns".
std::string_view label(NodeKind kind);

// One node of the knowledge graph (table node). Equal when every field is equal.
struct Node {
  std::int64_t id = 0;
  NodeKind kind = NodeKind::Entity;
  // Finer kind, free text, empty when none (for example "current", "historical", "state").
  std::string subkind;
  std::string title;
  // One or a few sentences, may be empty.
  std::string summary;
  // Topic area; for an event, the id of the sphere it belongs to.
  std::string domain;
  // Unique key: the kind's raw value, ":" and the slug of the title (or a key a writer gave).
  std::string key;
  // The node's time span in decimal years, negative before the common era.
  std::optional<double> tStart;
  std::optional<double> tEnd;
  // How prominent the node is, 0 to 1.
  double salience = 0.5;
  TimePoint createdAt = 0;
  TimePoint updatedAt = 0;

  bool operator==(const Node&) const = default;

  // The time span for reports: empty without tStart; "<start> – <end>" (en dash) when tEnd
  // is present and the two cut toward zero to different whole numbers; else "<start>". A
  // year is written from its floor: "1914", or "490 BCE" for a negative one. A start that is
  // not finite gives the empty text; an end that is not finite is left out.
  std::string yearLabel() const;
};

// An edge seen from one of its two nodes. Equal when every field is equal.
struct NodeLink {
  // The edge's row id.
  std::int64_t id = 0;
  // The node at the other end.
  std::int64_t otherID = 0;
  std::string otherTitle;
  NodeKind otherKind = NodeKind::Entity;
  std::string otherSubkind;
  std::string relation;
  // Signed weight, -1 to 1.
  double weight = 0;
  // 0 to 1.
  double confidence = 0;
  // True when the node the link is seen from is the edge's source.
  bool outgoing = false;
  // Who made the edge, and why (may be empty).
  std::string provenance;
  std::string rationale;

  bool operator==(const NodeLink&) const = default;
};

// How an edge that exists for the same source, target and relation takes a new weight.
enum class EdgeMerge {
  Replace,     // the new weight
  Accumulate,  // min(1, old + new × (1 − old))
  Strongest,   // the new weight when its magnitude is larger than the old one's, else the old
};

}  // namespace drovi

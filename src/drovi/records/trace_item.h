#pragma once
// One item a forecast drew on: its kind ("event", "analogue", "pattern", "factor", "rule" or
// a kind of reference item) and its id. A dossier returns the items it used beside its text,
// and a panel run stores them as trace rows, so that credits can go to what helped.
//
// Thread safety: a plain value without shared state.

#include <cstdint>
#include <string>

namespace drovi {

struct TraceItem {
  std::string kind;
  std::int64_t id = 0;
  bool operator==(const TraceItem&) const = default;
};

}  // namespace drovi

#pragma once
// ModuleReading: one reading of an expert module, computed from stored data (market series,
// futures positioning, fund filings, indicators, question prices): what it is about, one
// line of text, and which way it leans.

#include <cstddef>
#include <functional>
#include <string>

namespace drovi {

struct ModuleReading {
  std::string module;   // the module's id ("smart-money", "technical-analysis", ...)
  std::string subject;  // what the reading is about
  std::string text;     // the reading in one line
  double tone = 0;      // positive: rising, supportive, risk-seeking; negative: the opposite

  // module + "/" + subject; two readings of one call may share it.
  std::string id() const { return module + "/" + subject; }

  // Equal when all four fields are (a tone of -0 equals one of 0).
  bool operator==(const ModuleReading&) const = default;
};

}  // namespace drovi

// Hashed over all four fields, a tone of -0 like one of 0, so that equal readings hash alike.
template <>
struct std::hash<drovi::ModuleReading> {
  std::size_t operator()(const drovi::ModuleReading& r) const noexcept {
    const std::hash<std::string> text;
    std::size_t h = text(r.module);
    for (const std::string* part : {&r.subject, &r.text}) h = h * 1'000'003 ^ text(*part);
    return h * 1'000'003 ^ std::hash<double>{}(r.tone == 0 ? 0.0 : r.tone);
  }
};

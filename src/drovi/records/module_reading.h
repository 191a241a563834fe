#pragma once
// ModuleReading: one reading of an expert module, computed from stored data (market series,
// futures positioning, fund filings, indicators, question prices): what it is about, one
// line of text, and which way it leans.

#include <string>

namespace drovi {

struct ModuleReading {
  std::string module;   // the module's id ("smart-money", "technical-analysis", ...)
  std::string subject;  // what the reading is about
  std::string text;     // the reading in one line
  double tone = 0;      // positive: rising, supportive, risk-seeking; negative: the opposite

  // module + "/" + subject; two readings of one call may share it.
  std::string id() const { return module + "/" + subject; }

  bool operator==(const ModuleReading&) const = default;
};

}  // namespace drovi

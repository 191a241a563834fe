#pragma once
// Shared inputs of the request-builder tests: a fixed "now" and small record makers.

#include <optional>
#include <string>

#include "drovi/panel/prompts.h"
#include "support/fake_clock.h"

namespace drovi::test {

// 2024-03-10 12:00:00 UTC.
inline constexpr TimePoint kNow = 1'710'072'000;
inline constexpr double kDay = 86'400;

inline Node graphNode(NodeKind kind, std::string key, std::string title, std::string subkind = "") {
  Node n;
  n.kind = kind;
  n.key = std::move(key);
  n.title = std::move(title);
  n.subkind = std::move(subkind);
  return n;
}

inline Question makeQuestion(std::string text, std::string criteria = "",
                             std::optional<TimePoint> deadline = std::nullopt) {
  Question q;
  q.id = 7;
  q.text = std::move(text);
  q.criteria = std::move(criteria);
  q.deadline = deadline;
  q.origin = "polymarket";
  q.createdAt = kNow - 20 * kDay;  // 2024-02-19
  return q;
}

// `n` characters, each "é" written as "e" and a combining acute accent (three bytes, one
// character), so a cut that counts bytes or code points shows.
inline std::string accented(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "e\xCC\x81";
  return s;
}

}  // namespace drovi::test

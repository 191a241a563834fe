#pragma once
// An engine on a copy of a seeded database whose reading task goes to the local Ollama
// provider (bulk model "small:1") answering from a script, with helpers to add pending
// signals, tag notes historical, build answers and read back nodes and edges. The engine's
// vector index starts empty here (no start-up ran), so a test holds exactly the rows it adds.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"
#include "drovi/extraction/graph_apply.h"
#include "drovi/graph/finding_tags.h"
#include "drovi/json/json_value.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "support/provider_lists.h"
#include "support/stored_signals.h"
#include "support/test_sql.h"

namespace drovi::test {

// What the placing steps were asked, for tests that put a recorder in.
struct PlacingCall {
  std::int64_t eventID = 0;
  std::string headline;
  std::vector<std::string> reports;
  std::string provenance;
};

class ExtractionFixture : public EngineFixture {
 protected:
  ExtractionFixture() {
    test::saveProviders(engine().registry(), test::onlyOllama());
    FindingTags::prepare(store());
  }

  // A pending signal; `fetchedAt` orders the ordinary signals newest first.
  std::int64_t addSignal(const std::string& title, const std::string& body = "", const std::string& kind = "rss",
                         TimePoint fetchedAt = kNow) {
    return store().db().insert(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at, status) VALUES(?,?,?,?,?,?,0)",
        {kind, "Wire", "https://example.com/" + std::to_string(++signalNumber_), title, body, fetchedAt});
  }
  void tagHistorical(std::int64_t signalID) {
    store().db().execute("INSERT INTO signal_tag(signal_id, tag) VALUES(?, 'historical')", {signalID});
  }
  std::vector<Signal> signalsByID(const std::vector<std::int64_t>& ids) {
    std::vector<Signal> batch;
    for (std::int64_t id : ids) {
      for (const Signal& s : storedSignals(store().db())) {
        if (s.id == id) batch.push_back(s);
      }
    }
    return batch;
  }
  // A batch of `count` new signals titled "Item 1" ... in that order.
  std::vector<Signal> newBatch(int count) {
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= count; ++i) ids.push_back(addSignal("Item " + std::to_string(i), "Body " + std::to_string(i)));
    return signalsByID(ids);
  }

  static LLMResponse answerWith(const std::string& json, const std::string& model = "small:1") {
    LLMResponse r;
    r.json = JSONValue::parse(json);
    r.text = json;
    r.model = model;
    return r;
  }

  int status(std::int64_t signalID) {
    return static_cast<int>(store().db().scalarInt("SELECT status FROM signal WHERE id = ?", {signalID}));
  }
  std::optional<std::int64_t> nodeOf(std::int64_t signalID) {
    const Rows rows = store().db().query("SELECT node_id FROM signal WHERE id = ? AND node_id IS NOT NULL", {signalID});
    if (rows.empty()) return std::nullopt;
    return rows[0].int64("node_id");
  }
  std::optional<Node> nodeByKey(const std::string& key) { return GraphStore(store().db()).node(key); }
  std::int64_t countOf(const std::string& sql, SQLArgs args = {}) {
    return store().db().scalarInt(sql, std::move(args));
  }
  // The weight of the edge, or none.
  std::optional<double> edge(std::int64_t src, std::int64_t dst, const std::string& relation) {
    const Rows rows =
        store().db().query("SELECT weight FROM edge WHERE src = ? AND dst = ? AND relation = ?", {src, dst, relation});
    if (rows.empty()) return std::nullopt;
    return rows[0].real("weight");
  }
  int logged(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : logLines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  int signalNumber_ = 0;
};

}  // namespace drovi::test

// The node vectors across processes (graph/vector_index.h): a vector the program writes in a
// process of its own is seen by the next search of this process, whose index was attached
// before it, and what this process writes, changes and deletes is seen by the program's next
// search, which reads the copy another process made.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/vector_index.h"
#include "drovi/records/vector.h"

namespace drovi {
namespace {

using test::CliResult;

class VectorsAcrossProcesses : public test::CliSandbox {
 protected:
  VectorsAcrossProcesses() { useFirstRunDb(); }

  // The first node the program's `neighbours` lists under each kind's label for `words`.
  std::vector<std::string> nearest(const std::vector<std::string>& words) {
    const CliResult result = runOnDb(this->words("neighbours", words));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = reportLines(result.out);
    std::vector<std::string> firsts;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind("    ", 0) != 0 && lines[i + 1].rfind("    ", 0) == 0) firsts.push_back(lines[i + 1]);
    }
    EXPECT_EQ(firsts.size(), 4u) << result.out;
    return firsts;
  }
  static bool names(const std::string& line, const std::string& title) {
    return line.find("  " + title) != std::string::npos;
  }
};

TEST_F(VectorsAcrossProcesses, EachSeesTheVectorsTheOtherWrote) {
  const std::string title = "Saffron caravans";
  const std::vector<std::string> query = {"Saffron", "caravans"};
  Store store(dbPath());
  VectorIndex index;
  index.load(store);
  const Embedder embedder;  // feature hashing, as the program's own without an embedding server
  const std::vector<float> vector = embedder.embed(title);
  const VectorIndex::SearchOptions events{.kind = NodeKind::Event, .limit = 1};

  // A node without a vector: the program's next start embeds it, in a process of its own.
  const std::int64_t id =
      store.upsertNode(NodeKind::Event, "current", title, "", "", std::nullopt, std::nullopt, std::nullopt, 0.5).id;
  ASSERT_FALSE(index.vector(id).has_value());
  ASSERT_EQ(runOnDb({"stats"}).exitStatus, 0);
  const std::vector<VectorIndex::Hit> hits = index.search(vector, events);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, id);
  EXPECT_EQ(index.vector(id), vector);

  // This process's writes, seen by the program's next search.
  std::vector<std::string> firsts = nearest(query);
  ASSERT_EQ(firsts.size(), 4u);
  EXPECT_TRUE(names(firsts[0], title)) << firsts[0];
  store.db().execute("UPDATE node SET kind = 'pattern' WHERE id = ?", {id});
  firsts = nearest(query);
  ASSERT_EQ(firsts.size(), 4u);
  EXPECT_FALSE(names(firsts[0], title)) << firsts[0];
  EXPECT_TRUE(names(firsts[3], title)) << firsts[3];
  store.setEmbedding(id, embedder.embed(std::string("Tin mines of Cornwall")));
  firsts = nearest(query);
  ASSERT_EQ(firsts.size(), 4u);
  EXPECT_FALSE(names(firsts[3], title)) << firsts[3];
  EXPECT_TRUE(names(nearest({"Tin", "mines", "of", "Cornwall"}).at(3), title));
  store.deleteNode(id);
  for (const std::string& first : nearest({"Tin", "mines", "of", "Cornwall"}))
    EXPECT_FALSE(names(first, title)) << first;
  EXPECT_FALSE(index.vector(id).has_value());
}

}  // namespace
}  // namespace drovi

// The node vectors across processes (graph/vector_index.h): a vector the program writes in a
// process of its own is seen by the next search of this process, whose index was attached
// before it, and what this process writes, changes and deletes is seen by the program's next
// search, which reads the copy another process made.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/node_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/vector_index.h"
#include "drovi/platform/clock.h"
#include "drovi/records/vector.h"
#include "support/test_sql.h"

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
      NodeStore(store.db(), systemClock())
          .upsert(NodeKind::Event, "current", title, "", "", std::nullopt, std::nullopt, std::nullopt, 0.5)
          .id;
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
  NodeStore(store.db(), systemClock()).setEmbedding(id, embedder.embed(std::string("Tin mines of Cornwall")));
  firsts = nearest(query);
  ASSERT_EQ(firsts.size(), 4u);
  EXPECT_FALSE(names(firsts[3], title)) << firsts[3];
  EXPECT_TRUE(names(nearest({"Tin", "mines", "of", "Cornwall"}).at(3), title));
  store.db().execute("DELETE FROM node WHERE id = ?", {id});
  for (const std::string& first : nearest({"Tin", "mines", "of", "Cornwall"}))
    EXPECT_FALSE(names(first, title)) << first;
  EXPECT_FALSE(index.vector(id).has_value());
}

TEST_F(VectorsAcrossProcesses, WhatStandsBesideTheDatabaseInPlaceOfTheCopyIsNeitherFollowedNorWaitedOn) {
  const std::vector<std::string> query = {"Strait", "of", "Hormuz", "closure"};
  const std::vector<std::string> expected = nearest(query);  // makes the copy
  const std::string copy = dbPath() + "-vectors";
  const std::string lock = copy + ".lock";
  const std::filesystem::path away = temp_.file("away");
  std::filesystem::create_directory(away);
  std::filesystem::copy_file(copy, away / "copy");  // a whole copy, elsewhere
  struct Case {
    const char* what;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"a pipe in place of the copy", [&] { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); }},
      {"a link to a copy elsewhere", [&] { std::filesystem::create_symlink(away / "copy", copy); }},
      {"a link in place of the lock",
       [&] {
         std::filesystem::remove(copy);
         std::filesystem::create_symlink(away / "made-through-the-lock", lock);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& path : {copy, lock}) std::filesystem::remove(path);
    c.place();
    test::CliOptions o = options();
    o.timeoutSeconds = 60;  // a safety net: a search that waits on the pipe is ended here
    std::vector<std::string> arguments = words("neighbours", query);
    arguments.insert(arguments.end(), {"--db", dbPath()});
    const test::CliResult result = test::runCli(arguments, o);
    ASSERT_FALSE(result.timedOut) << "the search waits on what stands beside the database";
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out.find("Failed:"), std::string::npos) << result.out;
    EXPECT_EQ(nearest(query), expected);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(copy)));
  }
  EXPECT_FALSE(std::filesystem::exists(away / "made-through-the-lock"));
}

}  // namespace
}  // namespace drovi

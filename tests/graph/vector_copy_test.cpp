// The vector index attached to a store (graph/vector_index.h) over the shared copy of the
// vectors (graph/vector_file.h): searches equal an exact scan of what the database holds, the
// writes of another connection are seen by the next read, and a copy that is torn, stale,
// foreign or missing is never searched but made anew. Each Store is one connection, as each
// process has its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"
#include "drovi/database/vector_store.h"
#include "drovi/graph/vector_file.h"
#include "drovi/graph/vector_index.h"
#include "drovi/records/vector.h"
#include "support/pipe_waits.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;
using Hit = VectorIndex::Hit;
using Options = VectorIndex::SearchOptions;

// One row as a load takes it.
struct ExactRow {
  std::int64_t id;
  NodeKind kind;
  std::string subkind;
  std::vector<float> vector;
};

// The rows a load takes from the database now: nodes of the four kinds with a blob, in id
// order, the first fixing the dimension, other lengths left out.
std::vector<ExactRow> exactRows(Store& store) {
  std::vector<ExactRow> rows;
  std::optional<std::size_t> dimension;
  for (const Row& row : store.db().query(
           "SELECT n.id AS id, n.kind AS kind, n.subkind AS subkind, v.embedding AS embedding FROM node AS n "
           "JOIN node_vector AS v ON v.node_id = n.id ORDER BY n.id")) {
    const std::optional<NodeKind> kind = nodeKindFromText(row.textView("kind"));
    const auto blob = row.blobView("embedding");
    if (!kind || !blob) continue;
    if (!dimension) dimension = blob->size() / 4;
    if (*dimension == 0 || blob->size() / 4 != *dimension) continue;
    rows.push_back({row.int64("id"), *kind, row.text("subkind"), Vector::floats(*blob)});
  }
  return rows;
}

// The search as its contract defines it, by brute force over `rows` in their order.
std::vector<Hit> exactSearch(const std::vector<ExactRow>& rows, const std::vector<float>& query, const Options& o) {
  if (rows.empty() || query.size() != rows.front().vector.size()) return {};
  std::vector<std::pair<double, std::int64_t>> candidates;  // score, place
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExactRow& r = rows[i];
    if ((o.kind && r.kind != *o.kind) || (o.subkind && r.subkind != *o.subkind) || o.excluding.count(r.id)) continue;
    double score = static_cast<double>(Vector::dot(r.vector, query));
    std::optional<double> boost;  // of an id given twice, the later value
    for (const auto& [id, value] : o.boost) {
      if (id == r.id) boost = value;
    }
    if (boost) score = *boost + score;
    if (std::isfinite(score)) candidates.emplace_back(score, static_cast<std::int64_t>(i));
  }
  const std::size_t n = candidates.size();
  double threshold = o.minScore, mean = 0, sd = 0;
  if (n >= 8) {
    const double shift = candidates.front().first;
    double sum = 0, squares = 0;
    for (const auto& [score, place] : candidates) {
      sum += score - shift;
      squares += (score - shift) * (score - shift);
    }
    const double meanShift = sum / static_cast<double>(n);
    mean = shift + meanShift;
    sd = std::sqrt(std::max(0.0, squares / static_cast<double>(n) - meanShift * meanShift));
    if (o.minZ && mean + *o.minZ * sd >= o.minScore) threshold = mean + *o.minZ * sd;
  }
  std::erase_if(candidates, [&](const auto& c) { return c.first < threshold; });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < candidates.size() && i < o.limit; ++i) {
    const ExactRow& r = rows[static_cast<std::size_t>(candidates[i].second)];
    hits.push_back(
        {r.id, r.kind, r.subkind, candidates[i].first, n >= 8 && sd > 0 ? (candidates[i].first - mean) / sd : 0.0});
  }
  return hits;
}

// The same hits in the same order with the same scores. The z-scores may differ in their
// last bits: the index sums the statistics in its rows' order (a row added after the copy
// was written comes last), the exact scan in ids' order, and sums of boosted scores round.
void expectSameHits(const std::vector<Hit>& got, const std::vector<Hit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << "hit " << i;
    EXPECT_EQ(got[i].kind, want[i].kind) << "hit " << i;
    EXPECT_EQ(got[i].subkind, want[i].subkind) << "hit " << i;
    EXPECT_EQ(got[i].score, want[i].score) << "hit " << i;
    EXPECT_NEAR(got[i].z, want[i].z, 1e-9) << "hit " << i;
  }
}

class VectorCopyTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kDim = 48;

  std::vector<float> randomVector(std::size_t dimension = kDim) {
    std::normal_distribution<float> component;
    std::vector<float> v(dimension);
    for (float& x : v) x = component(random_);
    return Vector::normalized(v);
  }
  // A node written through `store`; a null vector leaves it without one.
  std::int64_t addNode(Store& store, const std::string& kind, const std::string& subkind,
                       const std::optional<std::vector<float>>& vector) {
    const std::string key = kind + ":n" + std::to_string(++nodes_);
    const std::int64_t id =
        store.db().insert("INSERT INTO node(kind, subkind, title, key, created_at, updated_at) VALUES(?,?,?,?,0,0)",
                          {kind, subkind, key, key});
    if (vector) setVector(store, id, *vector);
    return id;
  }
  void setVector(Store& store, std::int64_t id, const std::vector<float>& vector) {
    store.db().execute("UPDATE node_vector SET embedding = ? WHERE node_id = ?", {SQLBlob(Vector::data(vector)), id});
  }
  // A graph of mixed kinds and subkinds, with ties (repeated vectors), nodes without vectors,
  // one of another kind and some of another length.
  std::vector<std::int64_t> addGraph(Store& store, int count) {
    static const char* const kKinds[] = {"event", "event", "entity", "factor", "pattern", "oddity"};
    static const char* const kSubkinds[] = {"current", "historical", "", "state", "place"};
    std::vector<std::int64_t> ids;
    std::vector<std::vector<float>> made;
    store.db().transaction([&] {
      for (int i = 0; i < count; ++i) {
        std::optional<std::vector<float>> v = randomVector();
        if (i % 7 == 3 && !made.empty()) v = made[static_cast<std::size_t>(i) % made.size()];
        if (i % 13 == 5) v = std::nullopt;
        if (i % 29 == 11) v = randomVector(kDim + 3);
        if (v) made.push_back(*v);
        ids.push_back(addNode(store, kKinds[i % 6], kSubkinds[(i / 6) % 5], v));
      }
    });
    return ids;
  }
  // Options drawn at random over `ids`, among them every filter and statistic.
  Options randomOptions(const std::vector<std::int64_t>& ids) {
    std::uniform_int_distribution<int> pick(0, 99);
    Options o;
    static const NodeKind kKinds[] = {NodeKind::Event, NodeKind::Entity, NodeKind::Factor, NodeKind::Pattern};
    if (pick(random_) < 60) o.kind = kKinds[pick(random_) % 4];
    static const char* const kSubkinds[] = {"current", "historical", "", "state", "place", "none such"};
    if (pick(random_) < 50) o.subkind = kSubkinds[pick(random_) % 6];
    static const std::size_t kLimits[] = {1, 5, 40, 100000};
    o.limit = kLimits[pick(random_) % 4];
    for (int i = pick(random_) % 6; i > 0; --i)
      o.excluding.insert(ids[static_cast<std::size_t>(pick(random_)) % ids.size()]);
    if (pick(random_) < 25) {
      // Many ids, ascending and each once, as keyword scores give them: most rows boosted.
      std::vector<std::int64_t> ascending = ids;
      std::sort(ascending.begin(), ascending.end());
      ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
      for (std::int64_t id : ascending) {
        if (pick(random_) < 70) o.boost.emplace_back(id, (pick(random_) - 50) / 40.0);
      }
    } else {
      for (int i = pick(random_) % 6; i > 0; --i) {
        const double value = (pick(random_) - 50) / 40.0;
        o.boost.emplace_back(ids[static_cast<std::size_t>(pick(random_)) % ids.size()], value);
      }
    }
    if (pick(random_) < 30) o.minScore = (pick(random_) - 50) / 100.0;
    if (pick(random_) < 50) o.minZ = pick(random_) / 40.0;
    return o;
  }
  std::vector<float> randomQuery(Store& store) {
    const std::vector<ExactRow> rows = exactRows(store);
    std::uniform_int_distribution<int> pick(0, 99);
    if (!rows.empty() && pick(random_) < 50) return rows[static_cast<std::size_t>(pick(random_)) % rows.size()].vector;
    return randomVector();
  }
  // Every read of `index` against the database as `store` sees it.
  void expectExact(const VectorIndex& index, Store& store, const std::vector<std::int64_t>& ids, int searches = 20) {
    const std::vector<ExactRow> rows = exactRows(store);
    EXPECT_EQ(index.count(), rows.size());
    EXPECT_EQ(index.dimension(), rows.empty() ? index.dimension() : rows.front().vector.size());
    for (const ExactRow& row : rows) {
      ASSERT_EQ(index.vector(row.id), row.vector) << "node " << row.id;
    }
    for (int i = 0; i < searches; ++i) {
      const std::vector<float> query = randomQuery(store);
      const Options options = randomOptions(ids);
      SCOPED_TRACE("search " + std::to_string(i));
      expectSameHits(index.search(query, options), exactSearch(rows, query, options));
      if (HasFailure()) return;
    }
  }
  std::int64_t generation(Store& store) { return VectorStore(store.db()).state().generation.value(); }
  // The generation of the copy on disk; absent when there is no usable one.
  std::optional<std::int64_t> copyGeneration() {
    const std::shared_ptr<const VectorFile> copy = VectorFile::open(copyPath_);
    return copy ? std::optional<std::int64_t>(copy->generation()) : std::nullopt;
  }
  // Bytes [at, at + 1) of the copy changed in place.
  void flipByte(std::uintmax_t at) {
    std::fstream file(copyPath_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(at));
    const char byte = static_cast<char>(file.get() ^ 0x5A);
    file.seekp(static_cast<std::streamoff>(at));
    file.put(byte);
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("graph.sqlite-vectors.") && name != "graph.sqlite-vectors.lock") names.push_back(name);
    }
    return names;
  }

  test::TempDir dir_;
  const std::string path_ = dir_.file("graph.sqlite").string();
  const std::string copyPath_ = VectorFile::pathFor(path_);
  Store writer_{path_};  // another process's connection
  Store reader_{path_};
  std::mt19937 random_{20260101};
  int nodes_ = 0;
};

TEST_F(VectorCopyTest, SearchesEqualAnExactScanBeforeAndAfterChanges) {
  std::vector<std::int64_t> ids = addGraph(writer_, 700);
  VectorIndex index;
  index.load(reader_);
  ASSERT_EQ(copyGeneration(), generation(reader_));
  expectExact(index, reader_, ids, 60);
  // The same results as the index every row of which the process holds itself.
  VectorIndex held;
  held.load(GraphStore(reader_.db()).allEmbeddings());
  for (int i = 0; i < 20; ++i) {
    const std::vector<float> query = randomQuery(reader_);
    const Options options = randomOptions(ids);
    EXPECT_EQ(index.search(query, options), held.search(query, options));
  }

  // Changes of every sort by the other connection, a few at a time: read from the log.
  std::uniform_int_distribution<std::size_t> anyNode(0, ids.size() - 1);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    writer_.db().transaction([&] {
      setVector(writer_, ids[anyNode(random_)], randomVector());
      writer_.db().execute("UPDATE node SET subkind = 'state' WHERE id = ?", {ids[anyNode(random_)]});
      writer_.db().execute("UPDATE node_vector SET embedding = NULL WHERE node_id = ?", {ids[anyNode(random_)]});
      writer_.db().execute("DELETE FROM node WHERE id = ?", {ids[anyNode(random_)]});
      ids.push_back(addNode(writer_, "event", "current", randomVector()));
      ids.push_back(addNode(writer_, "pattern", "", randomVector(kDim + 3)));  // another length
    });
    expectExact(index, reader_, ids);
  }
}

TEST_F(VectorCopyTest, AWriteOfAnotherConnectionIsSeenByTheNextRead) {
  std::vector<std::int64_t> ids = addGraph(writer_, 300);
  VectorIndex index;
  index.load(reader_);
  const std::int64_t node = ids[40];
  struct Case {
    const char* what;
    std::function<void()> write;
    bool newCopy;  // more changes than a process reads from the log: the copy is made anew
  };
  const Case cases[] = {
      {"a new node with a vector", [&] { ids.push_back(addNode(writer_, "event", "current", randomVector())); }, false},
      {"a vector given to a node without one", [&] { setVector(writer_, ids[5], randomVector()); }, false},
      {"a vector changed", [&] { setVector(writer_, node, randomVector()); }, false},
      {"a subkind changed", [&] { writer_.db().execute("UPDATE node SET subkind = 'place' WHERE id = ?", {node}); },
       false},
      {"a kind changed", [&] { writer_.db().execute("UPDATE node SET kind = 'factor' WHERE id = ?", {node}); }, false},
      {"a vector removed",
       [&] { writer_.db().execute("UPDATE node_vector SET embedding = NULL WHERE node_id = ?", {node}); }, false},
      {"a node deleted", [&] { writer_.db().execute("DELETE FROM node WHERE id = ?", {ids[41]}); }, false},
      {"many changes at once",
       [&] {
         const std::vector<std::int64_t> more = addGraph(writer_, 1500);
         ids.insert(ids.end(), more.begin(), more.end());
       },
       true},
      {"every vector removed", [&] { writer_.db().execute("UPDATE node_vector SET embedding = NULL"); }, true},
  };
  const std::optional<std::int64_t> first = copyGeneration();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    expectExact(index, reader_, ids, 8);
    EXPECT_EQ(copyGeneration(), c.newCopy ? std::optional<std::int64_t>(generation(reader_)) : first);
  }
  EXPECT_EQ(index.count(), 0u);
}

TEST_F(VectorCopyTest, TornStaleForeignOrMissingCopiesAreNeverSearchedButMadeAnew) {
  const std::vector<std::int64_t> ids = addGraph(writer_, 400);
  {
    VectorIndex first;
    first.load(writer_);
  }
  const std::uintmax_t size = fs::file_size(copyPath_);
  std::string saved;  // the copy as it was, for the stale cases
  {
    std::ifstream in(copyPath_, std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto putBack = [&] {
    std::ofstream out(copyPath_ + ".old", std::ios::binary);
    out << saved;
    out.close();
    fs::rename(copyPath_ + ".old", copyPath_);
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
    bool madeAnew;  // false: the old copy and the changes logged since it serve
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove(copyPath_); }, true},
      {"cut short", [&] { fs::resize_file(copyPath_, size - 100); }, true},
      {"empty", [&] { fs::resize_file(copyPath_, 0); }, true},
      {"a header byte changed", [&] { flipByte(20); }, true},
      {"a table byte changed", [&] { flipByte(size - 40); }, true},
      {"a vector byte changed", [&] { flipByte(4096 + 4 * kDim * 10 + 3); }, true},
      {"another file", [&] { std::ofstream(copyPath_, std::ios::binary | std::ios::trunc) << "not vectors"; }, true},
      {"stale, the log since it kept",
       [&] {
         putBack();
         setVector(writer_, ids[3], randomVector());
       },
       false},
      {"stale, the log since it pruned",
       [&] {
         setVector(writer_, ids[4], randomVector());
         fs::remove(copyPath_);
         {
           VectorIndex other;
           other.load(writer_);
         }  // a new copy, the log pruned up to it
         putBack();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::int64_t> before = copyGeneration();
    c.damage();
    VectorIndex index;  // a process starting now
    index.load(reader_);
    expectExact(index, reader_, ids, 6);
    ASSERT_EQ(copyGeneration(), c.madeAnew ? std::optional<std::int64_t>(generation(reader_)) : before);
  }
}

TEST_F(VectorCopyTest, ACopyTornUnderAnAttachedIndexIsMadeAnewByTheReadThatMeetsIt) {
  const std::vector<std::int64_t> ids = addGraph(writer_, 400);
  VectorIndex index;
  index.load(reader_);
  const std::vector<ExactRow> rows = exactRows(reader_);
  // A row changed in place in the copy the index reads: the read fails the row's digest,
  // takes a new copy and reads again.
  const std::size_t middle = rows.size() / 2;
  flipByte(4096 + 4 * kDim * middle + 1);
  EXPECT_EQ(index.vector(rows[middle].id), rows[middle].vector);
  ASSERT_EQ(copyGeneration(), generation(reader_));  // made anew, whole
  // The same in the new copy, met by a search.
  flipByte(4096 + 4 * kDim * 7);
  const Options everything{.limit = 100000};
  const std::vector<float> query = rows[7].vector;
  EXPECT_EQ(index.search(query, everything), exactSearch(rows, query, everything));
  expectExact(index, reader_, ids, 6);
}

TEST_F(VectorCopyTest, ThisProcessesOwnWritesAndAddsAreSeenAndARolledBackOneIsNot) {
  std::vector<std::int64_t> ids = addGraph(reader_, 200);
  VectorIndex index;
  index.load(reader_);
  // Written and added, as the extraction does.
  const std::vector<float> v = randomVector();
  const std::int64_t added = addNode(reader_, "event", "current", v);
  ids.push_back(added);
  index.add(added, NodeKind::Event, "current", v);
  expectExact(index, reader_, ids, 6);
  // Inside a transaction that is rolled back: seen while it lasts, gone after.
  const std::vector<float> w = randomVector();
  EXPECT_THROW(reader_.db().transaction([&] {
    const std::int64_t id = addNode(reader_, "event", "current", w);
    const auto hits = index.search(w, {.limit = 1});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, id);
    throw std::runtime_error("rolled back");
  }),
               std::runtime_error);
  expectExact(index, reader_, ids, 6);
  // Added but never stored: searched until the next copy is taken, as the header says.
  index.add(99'999, NodeKind::Event, "current", randomVector());
  EXPECT_EQ(index.count(), exactRows(reader_).size() + 1);
}

TEST_F(VectorCopyTest, AWriteRolledBackAndOvertakenByOthersIsNotKept) {
  const std::vector<std::int64_t> ids = addGraph(reader_, 200);
  VectorIndex index;
  index.load(reader_);
  const std::int64_t node = ids[10];
  const std::vector<float> was = index.vector(node).value();
  const std::vector<float> w = randomVector();
  std::int64_t rolledBack = 0;
  EXPECT_THROW(reader_.db().transaction([&] {
    setVector(reader_, node, w);
    EXPECT_EQ(index.vector(node), w);  // read at the generation of the write
    rolledBack = generation(reader_);
    throw std::runtime_error("rolled back");
  }),
               std::runtime_error);
  // Before any read, the other connection's writes move the generation past the rolled-back
  // one: the changes logged after it do not undo the write that never was.
  writer_.db().transaction([&] {
    for (std::size_t i = 0; generation(writer_) <= rolledBack; ++i)
      setVector(writer_, ids[20 + i % 50], randomVector());
  });
  EXPECT_EQ(index.vector(node), was);
  expectExact(index, reader_, ids, 6);
}

TEST_F(VectorCopyTest, ACopyOfAnotherDatabaseAtTheSamePlaceIsMadeAnew) {
  const std::string path = dir_.file("other.sqlite").string();
  const std::string older = dir_.file("older.sqlite").string();
  const auto removeDatabase = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  };
  struct Case {
    const char* what;
    // Leaves the database at `path` in place of the one the copy beside it was made of, and
    // returns its nodes.
    std::function<std::vector<std::int64_t>(std::int64_t copied)> replace;
  };
  const Case cases[] = {
      {"put back from an older copy of itself, then written past the copy's generation",
       [&](std::int64_t copied) {
         removeDatabase();
         fs::rename(older, path);
         Store store(path);
         std::vector<std::int64_t> ids;
         for (const ExactRow& row : exactRows(store)) ids.push_back(row.id);
         store.db().transaction([&] {
           for (std::size_t i = 0; generation(store) <= copied; ++i)
             setVector(store, ids[i % ids.size()], randomVector());
         });
         return ids;
       }},
      {"removed and made anew",
       [&](std::int64_t) {
         removeDatabase();
         Store store(path);
         return addGraph(store, 250);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t copied = 0;
    {
      Store store(path);
      addGraph(store, 300);
      {
        VectorIndex first;
        first.load(store);
      }
      store.db().execute("VACUUM INTO ?", {older});
      // Enough new nodes that the older state's log cannot bring the copy up to date.
      addGraph(store, 1500);
      {
        VectorIndex second;
        second.load(store);
      }
      copied = VectorFile::open(VectorFile::pathFor(path))->generation();
    }
    const std::vector<std::int64_t> ids = c.replace(copied);
    Store store(path);
    VectorIndex index;
    index.load(store);
    expectExact(index, store, ids, 6);
    fs::remove(older);
    removeDatabase();
  }
}

TEST_F(VectorCopyTest, ConcurrentBuildersLeaveOneWholeCopyAndNoTemporaryFiles) {
  const std::vector<std::int64_t> ids = addGraph(writer_, 500);
  const std::vector<ExactRow> rows = exactRows(writer_);
  const std::vector<float> query = rows[11].vector;
  const Options options{.kind = NodeKind::Event, .limit = 25, .minZ = 0.5};
  const std::vector<Hit> expected = exactSearch(rows, query, options);
  // What a builder that crashed left behind.
  std::ofstream(copyPath_ + ".Xq3z9A") << "partial";
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Store store(path_);  // a process of its own
      for (int round = 0; round < 5; ++round) {
        // Each round throws the copy away (replacing it with another file, as a rename does),
        // so that every process builds at once.
        const std::string junk = copyPath_ + ".junk" + std::to_string(t);
        std::ofstream(junk) << "junk";
        fs::rename(junk, copyPath_);
        VectorIndex index;
        index.load(store);
        wrong[t] += index.search(query, options) != expected;
        wrong[t] += index.count() != rows.size();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  VectorIndex last;
  last.load(reader_);
  EXPECT_EQ(last.search(query, options), expected);
  EXPECT_EQ(copyGeneration(), generation(reader_));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(VectorCopyTest, WithoutAPlaceForTheCopyTheProcessHoldsItInMemory) {
  const std::vector<std::int64_t> ids = addGraph(writer_, 300);
  fs::create_directory(copyPath_);  // the copy's name is taken by a folder
  VectorIndex index;
  index.load(reader_);
  expectExact(index, reader_, ids, 10);
  setVector(writer_, ids[8], randomVector());
  expectExact(index, reader_, ids, 4);
  EXPECT_TRUE(fs::is_directory(copyPath_));
  EXPECT_TRUE(fs::is_empty(copyPath_));
}

TEST_F(VectorCopyTest, WhatStandsInPlaceOfTheCopyOrItsLockIsNeitherFollowedNorWaitedOn) {
  const std::vector<std::int64_t> ids = addGraph(writer_, 300);
  const std::string lockPath = copyPath_ + ".lock";
  const fs::path away = dir_.file("away");  // a folder that is not the database's
  fs::create_directory(away);
  {
    VectorIndex first;
    first.load(writer_);
  }
  const std::string whole = test::readText(copyPath_);  // a whole copy at the current generation
  std::ofstream(away / "kept") << "untouched";
  const auto makeFifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  struct Case {
    const char* what;
    std::function<void()> place;  // puts something in place of the copy or its lock
    bool inMemory;                // the copy cannot be written beside the database
  };
  const Case cases[] = {
      {"a pipe in place of the copy", [&] { makeFifo(copyPath_); }, false},
      {"a link to a whole copy elsewhere",
       [&] {
         std::ofstream(away / "copy", std::ios::binary) << whole;
         fs::create_symlink(away / "copy", copyPath_);
       },
       false},
      {"a link in place of the copy to where nothing is",
       [&] { fs::create_symlink(away / "made-through-the-copy", copyPath_); }, false},
      {"a link in place of the lock to where nothing is",
       [&] { fs::create_symlink(away / "made-through-the-lock", lockPath); }, false},
      {"a link in place of the lock to a file elsewhere", [&] { fs::create_symlink(away / "kept", lockPath); }, false},
      {"a pipe in place of the lock", [&] { makeFifo(lockPath); }, false},
      {"a folder in place of the lock", [&] { fs::create_directory(lockPath); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& path : {copyPath_, lockPath}) fs::remove(path);
    c.place();
    VectorIndex index;  // a process starting now
    EXPECT_TRUE(test::returnsWithoutWaitingOnPipes([&] { index.load(reader_); }, {copyPath_, lockPath}))
        << "the load waits on what stands beside the database";
    expectExact(index, reader_, ids, 4);
    const fs::file_status copy = fs::symlink_status(copyPath_);
    if (c.inMemory) {
      EXPECT_FALSE(fs::exists(copy));
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(lockPath)));
      fs::remove(lockPath);
    } else {
      EXPECT_TRUE(fs::is_regular_file(copy));  // a new copy renamed over what stood there
      EXPECT_EQ(copyGeneration(), generation(reader_));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockPath)));
    }
    EXPECT_FALSE(fs::exists(away / "made-through-the-copy"));
    EXPECT_FALSE(fs::exists(away / "made-through-the-lock"));
    EXPECT_EQ(test::readText(away / "kept"), "untouched");
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(VectorCopyTest, ALargeCopyScoredOnSeveralThreadsFindsWhatOneThreadFinds) {
  // Enough floats for two scoring threads over every row; every third vector repeats one, so
  // scores tie across the threads' chunks.
  std::vector<std::int64_t> ids;
  std::vector<float> v;
  writer_.db().transaction([&] {
    for (int i = 0; i < 9000; ++i) {
      if (i % 3 != 2) v = randomVector(512);
      ids.push_back(addNode(writer_, i % 4 == 0 ? "entity" : "event", "", v));
    }
  });
  VectorIndex one(1), many(4);
  one.load(reader_);
  many.load(writer_);
  const std::vector<ExactRow> rows = exactRows(reader_);
  const std::vector<float> query = rows[4242].vector;
  for (const Options& options : {Options{.limit = 50}, Options{.kind = NodeKind::Event, .limit = 3000, .minZ = 0.5}}) {
    const std::vector<Hit> expected = exactSearch(rows, query, options);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(one.search(query, options), expected);
    EXPECT_EQ(many.search(query, options), expected);
  }
}

}  // namespace
}  // namespace drovi

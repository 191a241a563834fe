// Blocked dot products of two matrices of vectors.
#include "drovi/graph/vector_product.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "drovi/platform/parallel_for.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

// Rows of the first matrix per unit of work and columns per tile: a tile's columns (128 of
// 512 floats: 256 KiB) stay in the core's own cache while the block's rows pass over them.
constexpr std::size_t kRowBlock = 64;
constexpr std::size_t kColumnBlock = 128;
// Below this many multiplications per thread, a thread costs more than it saves.
constexpr std::size_t kWorkPerThread = std::size_t{1} << 24;
constexpr std::size_t kMaxThreads = 4;

// One thread's scratch and its walk over one block of rows.
class BlockWorker {
 public:
  BlockWorker(const VectorRows& a, const VectorRows& b) : a_(a), b_(b) { tile_.resize(kRowBlock * kColumnBlock); }

  void run(std::size_t rowBegin, const std::function<void(const ProductTile&)>& visit) {
    const std::size_t rowEnd = std::min(a_.rows, rowBegin + kRowBlock);
    const std::size_t d = a_.dimension;
    for (std::size_t columnBegin = 0; columnBegin < b_.rows; columnBegin += kColumnBlock) {
      const std::size_t columnEnd = std::min(b_.rows, columnBegin + kColumnBlock);
      float* out = tile_.data();
      for (std::size_t r = rowBegin; r < rowEnd; ++r) {
        const float* row = a_.row(r);
        for (std::size_t c = columnBegin; c < columnEnd; ++c) *out++ = Vector::dot(row, b_.row(c), d);
      }
      visit(ProductTile{rowBegin, rowEnd, columnBegin, columnEnd, tile_.data()});
    }
  }

 private:
  const VectorRows& a_;
  const VectorRows& b_;
  std::vector<float> tile_;
};

}  // namespace

void dotProductTiles(const VectorRows& a, const VectorRows& b, std::size_t threads,
                     const std::function<void(const ProductTile&)>& visit) {
  if (a.rows == 0 || b.rows == 0 || a.dimension == 0 || a.dimension != b.dimension) return;
  const std::size_t blocks = (a.rows + kRowBlock - 1) / kRowBlock;
  if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
  const std::size_t work = a.rows * b.rows * a.dimension;
  threads = std::min({threads, blocks, std::max<std::size_t>(1, work / kWorkPerThread)});

  // One walker per thread, each with its own scratch, takes the next block until none is
  // left; a walker that fails stops the others at their next block, and parallelFor
  // rethrows its exception once all are joined.
  std::atomic<std::size_t> nextBlock{0};
  std::atomic<bool> stop{false};
  parallelFor(
      threads,
      [&](std::size_t) {
        try {
          BlockWorker worker(a, b);
          while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t block = nextBlock.fetch_add(1, std::memory_order_relaxed);
            if (block >= blocks) return;
            worker.run(block * kRowBlock, visit);
          }
        } catch (...) {
          stop.store(true, std::memory_order_relaxed);
          throw;
        }
      },
      threads);
}

}  // namespace drovi

// Blocked dot products of two matrices of vectors.
#include "drovi/graph/vector_product.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace drovi {

namespace {

// Rows of the first matrix per unit of work, columns per tile, and columns per packed panel
// (the panel's components are interleaved so that the inner loop runs over its columns).
constexpr std::size_t kRowBlock = 64;
constexpr std::size_t kColumnBlock = 256;
constexpr std::size_t kPanel = 8;
// Below this many multiplications per thread, a thread costs more than it saves.
constexpr std::size_t kWorkPerThread = std::size_t{1} << 24;
constexpr std::size_t kMaxThreads = 4;

// Copies columns [first, first + kPanel) of `b` (those below `end`; zeros for the rest) into
// `panel` as panel[k * kPanel + j] = b[first + j][k].
void pack(const VectorRows& b, std::size_t first, std::size_t end, float* panel) {
  const std::size_t d = b.dimension;
  for (std::size_t j = 0; j < kPanel; ++j) {
    const std::size_t column = first + j;
    if (column < end) {
      const float* source = b.row(column);
      for (std::size_t k = 0; k < d; ++k) panel[k * kPanel + j] = source[k];
    } else {
      for (std::size_t k = 0; k < d; ++k) panel[k * kPanel + j] = 0.0f;
    }
  }
}

// Four rows against one panel: 32 running sums, each over the components in order.
void kernel4(const float* __restrict a0, const float* __restrict a1, const float* __restrict a2,
             const float* __restrict a3, const float* __restrict panel, std::size_t d, float* __restrict out) {
  float s0[kPanel] = {}, s1[kPanel] = {}, s2[kPanel] = {}, s3[kPanel] = {};
  for (std::size_t k = 0; k < d; ++k) {
    const float* __restrict p = panel + k * kPanel;
    const float x0 = a0[k], x1 = a1[k], x2 = a2[k], x3 = a3[k];
    for (std::size_t j = 0; j < kPanel; ++j) {
      s0[j] += x0 * p[j];
      s1[j] += x1 * p[j];
      s2[j] += x2 * p[j];
      s3[j] += x3 * p[j];
    }
  }
  for (std::size_t j = 0; j < kPanel; ++j) {
    out[j] = s0[j];
    out[kPanel + j] = s1[j];
    out[2 * kPanel + j] = s2[j];
    out[3 * kPanel + j] = s3[j];
  }
}

void kernel1(const float* __restrict a0, const float* __restrict panel, std::size_t d, float* __restrict out) {
  float s0[kPanel] = {};
  for (std::size_t k = 0; k < d; ++k) {
    const float* __restrict p = panel + k * kPanel;
    const float x0 = a0[k];
    for (std::size_t j = 0; j < kPanel; ++j) s0[j] += x0 * p[j];
  }
  for (std::size_t j = 0; j < kPanel; ++j) out[j] = s0[j];
}

// One thread's scratch and its walk over one block of rows.
class BlockWorker {
 public:
  BlockWorker(const VectorRows& a, const VectorRows& b) : a_(a), b_(b) {
    panel_.resize(kPanel * a.dimension);
    tile_.resize(kRowBlock * kColumnBlock);
  }

  void run(std::size_t rowBegin, const std::function<void(const ProductTile&)>& visit) {
    const std::size_t rowEnd = std::min(a_.rows, rowBegin + kRowBlock);
    const std::size_t d = a_.dimension;
    float out[4 * kPanel];
    for (std::size_t columnBegin = 0; columnBegin < b_.rows; columnBegin += kColumnBlock) {
      const std::size_t columnEnd = std::min(b_.rows, columnBegin + kColumnBlock);
      const std::size_t width = columnEnd - columnBegin;
      for (std::size_t first = columnBegin; first < columnEnd; first += kPanel) {
        pack(b_, first, columnEnd, panel_.data());
        const std::size_t used = std::min(kPanel, columnEnd - first);
        const auto store = [&](std::size_t row, const float* values) {
          float* target = tile_.data() + (row - rowBegin) * width + (first - columnBegin);
          std::copy(values, values + used, target);
        };
        std::size_t r = rowBegin;
        for (; r + 4 <= rowEnd; r += 4) {
          kernel4(a_.row(r), a_.row(r + 1), a_.row(r + 2), a_.row(r + 3), panel_.data(), d, out);
          for (std::size_t i = 0; i < 4; ++i) store(r + i, out + i * kPanel);
        }
        for (; r < rowEnd; ++r) {
          kernel1(a_.row(r), panel_.data(), d, out);
          store(r, out);
        }
      }
      visit(ProductTile{rowBegin, rowEnd, columnBegin, columnEnd, tile_.data()});
    }
  }

 private:
  const VectorRows& a_;
  const VectorRows& b_;
  std::vector<float> panel_;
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

  std::atomic<std::size_t> nextBlock{0};
  std::atomic<bool> stop{false};
  std::mutex errorLock;
  std::exception_ptr error;
  const auto walk = [&] {
    try {
      BlockWorker worker(a, b);
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const std::size_t block = nextBlock.fetch_add(1, std::memory_order_relaxed);
        if (block >= blocks) return;
        worker.run(block * kRowBlock, visit);
      }
    } catch (...) {
      stop.store(true, std::memory_order_relaxed);
      std::lock_guard<std::mutex> guard(errorLock);
      if (!error) error = std::current_exception();
    }
  };

  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(walk);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones running and this one share the blocks
    }
  }
  walk();
  for (std::thread& helper : helpers) helper.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace drovi

/*
 * Spreads indexed work over threads through one shared atomic counter, so a worker with short
 * iterations simply takes more of them. parallelForRanges turns index ranges into iterations of
 * parallelFor. The helpers must be joined before the stored error is read, since that read takes
 * no lock.
 */
#include "drovi/platform/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "drovi/platform/system_info.h"

namespace drovi {

void parallelFor(std::size_t iterations, const std::function<void(std::size_t)>& body, std::size_t threads) {
  if (iterations == 0) return;
  if (threads == 0) threads = activeProcessorCount();
  threads = std::clamp<std::size_t>(threads, 1, iterations);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex errorLock;
  std::exception_ptr error;
  const auto work = [&] {
    while (!stopped.load(std::memory_order_relaxed)) {
      // Relaxed order is enough: fetch_add alone gives each index to one worker, and the joins
      // make the bodies' writes visible to the caller.
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= iterations) return;
      try {
        body(i);
      } catch (...) {
        // catch-all: thread: the first error stops the loop and reaches the caller, which rethrows it
        std::lock_guard<std::mutex> guard(errorLock);
        if (!error) error = std::current_exception();
        stopped.store(true, std::memory_order_relaxed);
      }
    }
  };

  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the workers already running share the rest
      }
    }
    work();
  }  // the helpers are joined here
  if (error) std::rethrow_exception(error);
}

void parallelForRanges(std::size_t count, std::size_t ranges,
                       const std::function<void(std::size_t begin, std::size_t end)>& body) {
  if (count == 0) return;
  // Rounding up can leave fewer ranges than asked for: count 5 with ranges 4 gives length 2 and
  // used 3, cut as 0-2, 2-4, 4-5.
  const std::size_t length = (count + std::max<std::size_t>(ranges, 1) - 1) / std::max<std::size_t>(ranges, 1);
  const std::size_t used = (count + length - 1) / length;
  if (used == 1) {
    body(0, count);
    return;
  }
  parallelFor(
      used, [&](std::size_t r) { body(r * length, std::min(count, (r + 1) * length)); }, used);
}

}  // namespace drovi

#pragma once
// parallelFor: runs body(0), body(1), ..., body(iterations - 1) on up to `threads` threads
// and returns once every call has returned. The stand-in for the platform's
// concurrent-perform loop. parallelForRanges: the same over consecutive ranges of indexes,
// one per thread, for work that streams through its own part of an array.
//
// Threads: the calling thread is one of the workers; the others are started for the call
// and joined before it returns, so no thread outlives it. Each worker takes the next
// iteration not yet taken until none is left; which thread runs which iteration, and in what
// order, is not defined, so a body that must give the same result on any thread count writes
// only to what its own iteration owns (a slot per iteration) and leaves combining to the
// caller, after the loop.
//
// Errors: when a body throws, no further iteration is started, the iterations already
// running finish, and the first exception caught is rethrown once every worker has been
// joined. A worker thread that cannot be started leaves its share to the others.
//
// Thread safety: the body is called from several threads at once and must be safe to call
// so; never call parallelFor while holding a lock the body needs.

#include <cstddef>
#include <functional>

namespace drovi {

// `threads` 0 means activeProcessorCount(); the loop never starts more threads than there
// are iterations. Nothing happens for 0 iterations.
void parallelFor(std::size_t iterations, const std::function<void(std::size_t)>& body, std::size_t threads = 0);

// Runs body(begin, end) over [0, count) cut into at most `ranges` consecutive ranges of
// ceil(count / ranges) indexes (the last one shorter, none empty), each range one iteration
// of parallelFor on as many threads as there are ranges; errors as parallelFor's. With one
// range (`ranges` 0 or 1, or a count that fills only one) the body runs on the calling thread
// alone, with no thread started. Nothing happens for a count of 0.
void parallelForRanges(std::size_t count, std::size_t ranges,
                       const std::function<void(std::size_t begin, std::size_t end)>& body);

}  // namespace drovi

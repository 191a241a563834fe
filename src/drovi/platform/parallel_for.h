#pragma once
// parallelFor: runs body(0), body(1), ..., body(iterations - 1) on up to `threads` threads
// and returns once every call has returned. The stand-in for the platform's
// concurrent-perform loop.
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

}  // namespace drovi

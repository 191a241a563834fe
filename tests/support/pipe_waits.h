#pragma once
// A guard for tests of code that must never wait on a pipe (a FIFO with no writer) put in
// place of one of its files: the code runs on a thread of its own, and when it has not
// returned after a safety margin it is let go, so that the test fails instead of hanging.

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace drovi::test {

// Runs `call` on a thread of its own and waits up to `patience` for it to return: true when
// it did. Otherwise (it waits on one of `pipes`), writers that come and go on each pipe give
// a reader waiting there the pipe's end, again and again until `call` returns; then false.
// An exception of `call` is rethrown here.
bool returnsWithoutWaitingOnPipes(const std::function<void()>& call, const std::vector<std::filesystem::path>& pipes,
                                  std::chrono::seconds patience = std::chrono::seconds(60));

}  // namespace drovi::test

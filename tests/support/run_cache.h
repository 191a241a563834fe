#pragma once
// Things that tests make once and share with every other test process of the same CTest run
// (template databases, a compiled locale): CTest runs each test as a process of its own, so
// a process-wide cache would make them again for every test.
//
// They live in the folder named by DROVI_TEST_RUN_CACHE, which CTest makes empty before the
// first test of a run and removes after the last, so no run sees what an earlier one made;
// without the variable (a test program run by hand), in a folder of this process, removed
// when the process ends.

#include <filesystem>
#include <functional>
#include <string>

namespace drovi::test {

// Fills the empty folder it is given.
using RunCacheMaker = std::function<void(const std::filesystem::path& folder)>;

// The run cache's folder `name` (a plain file name), made first by `make` when this run has
// none. Processes that ask at once make it once: `make` runs under a file lock, in a folder
// of its own that takes the name only when `make` has returned, so a reader never sees a
// half-made folder. Whatever `make` throws propagates and leaves nothing behind.
std::filesystem::path runCacheFolder(const std::string& name, const RunCacheMaker& make);

}  // namespace drovi::test

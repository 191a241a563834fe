#include "support/run_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "drovi/platform/file_descriptor.h"
#include "support/temp_dir.h"

namespace drovi::test {

namespace {

namespace fs = std::filesystem;

std::runtime_error failure(const std::string& what) { return std::runtime_error("test run cache: " + what); }

fs::path cacheRoot() {
  if (const char* shared = std::getenv("DROVI_TEST_RUN_CACHE"); shared != nullptr && *shared != '\0') {
    fs::create_directories(shared);
    return shared;
  }
  static const TempDir own;
  return own.path();
}

// Holds an exclusive lock on a file for its lifetime (across processes and within one).
class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (!fd_.isOpen()) throw failure("cannot open the lock " + path.string() + ": " + std::strerror(errno));
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int error = errno;
        throw failure("cannot lock " + path.string() + ": " + std::strerror(error));
      }
    }
  }

 private:
  FileDescriptor fd_;  // closing it releases the lock
};

// A fresh folder named from `pattern` (ending in XXXXXX), removed with its contents at the
// end of the scope unless it was kept.
class WorkFolder {
 public:
  explicit WorkFolder(std::string pattern) {
    if (::mkdtemp(pattern.data()) == nullptr) throw failure("cannot make " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const fs::path& path() const { return path_; }
  // Renames the folder to `to` and stops owning it.
  void keepAs(const fs::path& to) {
    fs::rename(path_, to);
    path_.clear();
  }

 private:
  fs::path path_;
};

}  // namespace

fs::path runCacheFolder(const std::string& name, const RunCacheMaker& make) {
  const fs::path root = cacheRoot();
  const fs::path folder = root / name;
  if (fs::is_directory(folder)) return folder;
  const FileLock lock(root / (name + ".lock"));
  if (fs::is_directory(folder)) return folder;  // made by another process while this one waited
  WorkFolder work((root / (name + ".making-XXXXXX")).string());
  make(work.path());
  work.keepAs(folder);
  return folder;
}

}  // namespace drovi::test

#pragma once
// A fresh folder for one test, under $TMPDIR (or /tmp), removed with everything in it when
// the object is destroyed. Not thread-safe to destroy while other threads still use it.

#include <filesystem>
#include <string>

namespace drovi::test {

class TempDir {
 public:
  // Creates the folder; throws std::runtime_error when it cannot.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name (nothing is created).
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path`, byte for byte; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);

}  // namespace drovi::test

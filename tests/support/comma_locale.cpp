#include "support/comma_locale.h"

#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace drovi::test {

namespace {

constexpr const char* kLocaleName = "de_DE.UTF-8";

bool trySet() { return setlocale(LC_NUMERIC, kLocaleName) != nullptr; }

// Removes the compiled locale's folder when the test program ends.
struct CompiledFolder {
  std::filesystem::path path;
  ~CompiledFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};
CompiledFolder compiledFolder;

// Compiles the locale into a fresh temporary folder and points LOCPATH at it.
bool compileLocale() {
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec) /
                   ("drovi-locale-" + std::to_string(getpid()));
  if (ec) return false;
  compiledFolder.path = dir;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  const std::string out = (dir / kLocaleName).string();
  std::vector<std::string> args = {"localedef", "-i", "de_DE", "-f", "UTF-8", out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "localedef", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  setenv("LOCPATH", dir.c_str(), 1);
  return true;
}

}  // namespace

CommaLocale::CommaLocale() {
  const char* current = setlocale(LC_NUMERIC, nullptr);
  saved_ = current ? current : "C";
  static const bool compiled = [] { return trySet() || compileLocale(); }();
  active_ = compiled && trySet() && localeconv()->decimal_point[0] == ',';
  if (!active_) setlocale(LC_NUMERIC, saved_.c_str());
}

CommaLocale::~CommaLocale() { setlocale(LC_NUMERIC, saved_.c_str()); }

}  // namespace drovi::test

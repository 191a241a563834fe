/*
 * Switches the numeric locale for the life of one object and puts the saved one back at its end.
 * The constructor tries the locale as installed, and when that fails compiles it into the run
 * cache and tries again. The compile attempt runs at most once per process, and later objects
 * share its outcome.
 */
#include "support/comma_locale.h"

#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_cache.h"

extern char** environ;

namespace drovi::test {

namespace {

constexpr const char* kLocaleName = "de_DE.UTF-8";

bool trySet() { return setlocale(LC_NUMERIC, kLocaleName) != nullptr; }

// Compiles the locale into the test run cache, once per run, and points LOCPATH at it.
bool compileLocale() {
  std::filesystem::path folder;
  try {
    folder = runCacheFolder("locale-de_DE.UTF-8", [](const std::filesystem::path& into) {
      const std::string out = (into / kLocaleName).string();
      std::vector<std::string> args = {"localedef", "-i", "de_DE", "-f", "UTF-8", out};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (posix_spawnp(&pid, "localedef", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start localedef");
      }
      int status = 0;
      // A non-zero exit is accepted as long as the output exists, since localedef also exits with
      // 1 when it only had warnings.
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || !std::filesystem::exists(out)) {
        throw std::runtime_error("localedef did not make " + out);
      }
    });
  } catch (const std::exception&) {
    return false;
  }
  // The C library looks for a folder named after the locale inside LOCPATH, so this names the
  // parent of the compiled output. It stays set after the object ends.
  setenv("LOCPATH", folder.c_str(), 1);
  return true;
}

}  // namespace

CommaLocale::CommaLocale() {
  const char* current = setlocale(LC_NUMERIC, nullptr);
  // Copied, because a later setlocale call may overwrite the string returned here.
  saved_ = current ? current : "C";
  static const bool compiled = [] { return trySet() || compileLocale(); }();
  active_ = compiled && trySet() && localeconv()->decimal_point[0] == ',';
  if (!active_) setlocale(LC_NUMERIC, saved_.c_str());
}

CommaLocale::~CommaLocale() { setlocale(LC_NUMERIC, saved_.c_str()); }

}  // namespace drovi::test

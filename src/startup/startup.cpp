#include "startup/startup.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/modules/rule_base.h"
#include "drovi/platform/outside_text.h"

namespace drovi::startup {

namespace {

// The errno of the first failed write to standard output; 0 while none failed.
std::atomic<int> firstOutputError{0};

void noteOutputError(int error) {
  int none = 0;
  firstOutputError.compare_exchange_strong(none, error != 0 ? error : EIO);
}

// What reaches the terminal: stored rows (a model's question is stored as it wrote it), log
// lines and error texts carry outside text, and an escape sequence in them would act on the
// terminal (clear it, set its title), a bidirectional control would turn the rest of its line
// around. Every line and message leaves without either.
std::string forTerminal(std::string_view text) { return outside_text::forTerminal(text); }

void writeError(std::string_view text) {
  const std::string clean = forTerminal(text);
  std::fwrite(clean.data(), 1, clean.size(), stderr);
  std::fflush(stderr);
}

// How a failure's line begins. One failure is one line: the error text it quotes (a server's
// answer, a path) may hold line feeds, which are folded as the listings fold them.
constexpr std::string_view kFailureStart = "Failed:";

void writeFailure(std::string_view line) { writeError(outside_text::inOneLine(line) + '\n'); }

}  // namespace

void fail(std::string_view message) {
  if (message.starts_with(kFailureStart)) {
    writeFailure(message);
  } else {
    writeError(std::string(message) + '\n');
  }
  throw ExitRequest{1};
}

void warn(std::string_view message) { writeError(std::string(message) + '\n'); }

void usageError(std::string_view problem, std::string_view usage) {
  std::string text(problem);
  if (!text.empty()) text += '\n';
  text += usage;
  text += '\n';
  writeError(text);
  throw ExitRequest{2};
}

void printLine(std::string_view line) {
  std::string text = forTerminal(line);
  text += '\n';
  // One fwrite holds the stream's lock for the whole line; standard output is line-buffered.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::ferror(stdout)) {
    noteOutputError(errno);
  }
}

std::optional<std::string> outputFailure() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) noteOutputError(errno);
  const int error = firstOutputError.load();
  if (error == 0) return std::nullopt;
  return std::string(std::strerror(error));
}

// A log line is one line, whatever the outside text it quotes holds.
void printLogLine(const std::string& line) { printLine("  \u00b7 " + outside_text::inOneLine(line)); }

int runMain(const std::function<int()>& work) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader that goes away (`drovi-cli forecast 1 | head -1`) must not end the process in
  // the middle of its work: writes to the closed pipe fail instead, and the program finishes
  // what it stores, then ends with status 1 (below).
  std::signal(SIGPIPE, SIG_IGN);
  // A wait of some seconds for another process's write is said, on standard error so that it
  // mixes into no report, in the form of a log line.
  setLockWaitNotice([](std::string_view line) { writeError("  \u00b7 " + std::string(line) + "\n"); });
  int status = 0;
  try {
    status = work();
  } catch (const ExitRequest& request) {
    status = request.status;
  } catch (const std::exception& error) {
    // catch-all: top: start-up errors outside the engine (no home folder for the default path).
    writeFailure(std::string(kFailureStart) + " " + error.what());
    status = 1;
  }
  if (const std::optional<std::string> failure = outputFailure(); failure && status == 0) {
    writeFailure(std::string(kFailureStart) + " standard output could not be written (" + *failure + ")");
    status = 1;
  }
  return status;
}

DatabaseChoice takeDatabasePath(std::vector<std::string>& words, std::string defaultPath) {
  // The option every program reads, and a row of each program's own table of options.
  constexpr std::string_view kDatabaseOption = "--db";
  DatabaseChoice choice;
  choice.path = std::move(defaultPath);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != kDatabaseOption) continue;
    if (i + 1 < words.size()) {
      choice.path = words[i + 1];
      choice.given = true;
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    }
    break;
  }
  return choice;
}

void requireFolder(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return;  // the current folder
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return;
  fail("Failed: Cannot open the database at " + path + ": there is no folder " + folder.string());
}

namespace {

// What `open` makes on the database at `path`; a file that cannot be opened fails as
// openEngine says. Anything else (a fault of the program, such as a statement read for a
// column it lacks) is no trouble with the file: it reaches runMain, which prints "Failed: "
// and its text.
template <typename Open>
auto opened(const std::string& path, const Open& open) -> decltype(open()) {
  try {
    return open();
  } catch (const DatabaseDamagedError& error) {
    fail(std::string("Failed: ") + error.what());
  } catch (const SQLiteError& error) {
    fail("Failed: Cannot open the database at " + path + ": " + error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    fail("Failed: Cannot open the database at " + path + ": " + error.what());
  }
}

}  // namespace

std::unique_ptr<Engine> openEngine(const std::string& path) {
  std::unique_ptr<Engine> engine = opened(path, [&path] {
    EngineOptions options;
    options.ruleBase = ruleBaseSteps();
    return std::make_unique<Engine>(path, std::move(options));
  });
  engine->onLog(printLogLine);
  return engine;
}

std::unique_ptr<Store> openDatabase(const std::string& path) {
  return opened(path, [&path] { return std::make_unique<Store>(path); });
}

std::string listenFailure(const std::system_error& error, std::uint16_t port, std::string_view freePortHint) {
  const std::string number = std::to_string(port);
  // The listener's errors carry the system's errno under a category of their own.
  if (error.code().value() == EADDRINUSE) {
    return "Failed: port " + number + " is in use (" + error.what() + "); " + std::string(freePortHint);
  }
  return "Failed: cannot listen on port " + number + " (" + error.what() + ")";
}

}  // namespace drovi::startup

#include "support/seeded_database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/engine/engine.h"
#include "support/run_cache.h"

namespace drovi::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTemplateName = "template.sqlite";

std::runtime_error failure(const std::string& what) { return std::runtime_error("test database template: " + what); }

// What identifies the build of a file: its inode, size and modification time.
std::string fileIdentity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw failure("cannot read " + path.string() + ": " + std::strerror(errno));
  return std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) +
         "." + std::to_string(info.st_mtim.tv_nsec);
}

// FNV-1a, as sixteen hexadecimal digits: a short stable name for a key.
std::string digest(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// Folds the write-ahead log of the database at `path` into the file and removes the log.
void checkpoint(const fs::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw failure("cannot checkpoint " + path.string() + ": " + message);
}

// Throws unless `database` (with its folders) is all that `folder` holds, and the database
// nowhere names `folder`: a copy placed elsewhere reproduces neither other files nor paths.
void requireSelfContained(const fs::path& folder, const fs::path& database) {
  std::vector<std::string> others;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const fs::path& path = entry.path();
    const bool holdsDatabase =
        entry.is_directory() && !entry.is_symlink() && database.string().rfind(path.string() + "/", 0) == 0;
    if (path != database && !holdsDatabase) others.push_back(path.lexically_relative(folder).string());
  }
  if (!others.empty()) {
    std::sort(others.begin(), others.end());
    std::string list;
    for (const std::string& other : others) list += (list.empty() ? "" : ", ") + other;
    throw failure("the start left more than the database beside it (" + list +
                  "); a copy of the database alone would not reproduce it");
  }
  std::ifstream in(database, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw failure("cannot read " + database.string());
  if (bytes.find(folder.string()) != std::string::npos) {
    throw failure("the start stored the path of its folder " + folder.string() +
                  " in the database; a copy placed elsewhere would carry it");
  }
}

// The template named `name` for `key`, made with `make` when this run has none yet.
fs::path templateFile(const std::string& name, const std::string& key, const TemplateMaker& make) {
  const fs::path folder = runCacheFolder(name + "-" + digest(key), [&make](const fs::path& work) {
    const fs::path made = make(work);
    checkpoint(made);
    requireSelfContained(work, made);
    fs::rename(made, work / kTemplateName);
    // What else is there are the database's own folders, empty now.
    for (const fs::directory_entry& entry : fs::directory_iterator(work)) {
      if (entry.path().filename() != kTemplateName) fs::remove_all(entry.path());
    }
  });
  return folder / kTemplateName;
}

void copyTemplate(const fs::path& from, const fs::path& to) {
  if (to.has_parent_path()) fs::create_directories(to.parent_path());
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(to.string() + suffix);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The environment as text, for a key.
std::string optionsText(const CliOptions& options) {
  std::string text;
  for (const auto& [name, value] : options.env) text += name + "=" + value + "\n";
  for (const std::string& name : options.unsetEnv) text += "-" + name + "\n";
  return text;
}

}  // namespace

void copyTemplateDatabase(const std::string& name, const std::string& key, const TemplateMaker& make,
                          const fs::path& path) {
  copyTemplate(templateFile(name, key, make), path);
}

void copyFirstRunDatabase(const fs::path& path, const SandboxOptions& sandbox) {
  const std::vector<std::string> command = {"stats"};
  std::string key = std::string("cli ") + DROVI_CLI_PATH + " " + fileIdentity(DROVI_CLI_PATH) + "\n";
  for (const std::string& word : command) key += word + "\n";
  key += optionsText(sandbox("/sandbox-root"));
  copyTemplateDatabase(
      "cli-first-run", key,
      [&](const fs::path& root) {
        // The program opens a database named by "--db" only in a folder that exists.
        fs::create_directories(root / "work");
        const fs::path database = root / "work" / "test.sqlite";
        std::vector<std::string> args = command;
        args.insert(args.end(), {"--db", database.string()});
        const CliResult run = runCli(args, sandbox(root));
        if (run.exitStatus != 0) {
          throw failure("the first run \"stats\" ended with status " + std::to_string(run.exitStatus) + ": " + run.err);
        }
        return database;
      },
      path);
}

void copyNewEngineDatabase(const fs::path& path) {
  const std::string key = "engine " + fileIdentity("/proc/self/exe");
  copyTemplateDatabase(
      "engine-new", key,
      [](const fs::path& root) {
        const fs::path database = root / "drovi.sqlite";
        { Engine engine(database.string()); }
        return database;
      },
      path);
}

}  // namespace drovi::test

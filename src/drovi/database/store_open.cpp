// Store: opening, migration and the default location of the database file.
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "drovi/database/schema.h"
#include "drovi/database/sql_profile.h"
#include "drovi/database/store.h"
#include "drovi/platform/files.h"

namespace drovi {

namespace fs = std::filesystem;

Store::Store(const std::string& path) : Store(path, SQLProfile::shared()) {}

Store::Store(const std::string& path, SQLProfile* profile) {
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) fs::create_directories(folder);
  db_ = std::make_shared<SQLiteDB>(path, profile);
  schema::migrate(*db_);
}

Store::~Store() = default;

namespace {

bool isPresent(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Moves the legacy database and its companions into `folder` under their new names, all or
// none: the companions go first and the database itself last, so a database present under
// the new name means the move finished. When a move fails, the moves already made are undone.
void adoptLegacyDatabase(const fs::path& legacyFolder, const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const char* suffix : {"-wal", "-shm", ""}) {
    const fs::path from = legacyFolder / (std::string("velmo.sqlite") + suffix);
    const fs::path to = folder / (std::string("drovi.sqlite") + suffix);
    if (!isPresent(from)) continue;
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) std::rename(it->second.c_str(), it->first.c_str());
      return;
    }
    moved.emplace_back(from, to);
  }
}

}  // namespace

std::string Store::defaultPath() {
  const fs::path base = files::dataHome();
  const fs::path folder = base / "Drovi";
  const fs::path path = folder / "drovi.sqlite";
  const fs::path legacyFolder = base / "Velmo";
  if (!isPresent(path) && isPresent(legacyFolder / "velmo.sqlite")) adoptLegacyDatabase(legacyFolder, folder);
  return path.string();
}

}  // namespace drovi

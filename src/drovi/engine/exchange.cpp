/*
 * Turns the harvest-folder setting into paths and, at start, can move a default setting to the
 * legacy folder. The decision is a pure function over settings and an existence test, so
 * adoptLegacyExchange can run it twice: first on the settings as read, then on those handed to the
 * update callback.
 */
#include "drovi/engine/exchange.h"

#include <exception>
#include <system_error>

#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/files.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace fs = std::filesystem;

namespace {

// The settings key of the settings document: an engine that never stored one adopts nothing.
constexpr std::string_view kSettingsKey = "settings";

const std::string& defaultHarvestFolder() {
  // Taken from a default-constructed EngineSettings, so the comparison follows the default if it
  // changes there.
  static const std::string value = EngineSettings{}.harvestFolder;
  return value;
}

}  // namespace

Exchange::Exchange(std::string_view harvestFolder) : harvest(files::expandTilde(harvestFolder)) {
  // "exchange/harvest/" names the same folder as "exchange/harvest".
  if (!harvest.has_filename() && harvest.has_relative_path()) harvest = harvest.parent_path();
  // For "/home/u/x/harvest/" the trimming above leaves "/home/u/x/harvest" and root "/home/u/x";
  // untrimmed, parent_path() would make root the harvest folder itself.
  root = harvest.parent_path();
}

bool Exchange::exists() const { return anythingAt(harvest); }

bool Exchange::anythingAt(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (!error) return status.type() != fs::file_type::not_found;
  // A missing name can also arrive as an error code; not_a_directory means a parent in the path is
  // a plain file, so nothing can exist below it.
  return error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
}

std::optional<EngineSettings> Exchange::settingsAdoptingLegacy(const EngineSettings& settings,
                                                               const std::function<bool(const fs::path&)>& exists) {
  // Compares the unexpanded text, so the same folder spelled as an absolute path or with a
  // trailing "/" counts as a chosen setting and is left alone.
  if (settings.harvestFolder != defaultHarvestFolder()) return std::nullopt;
  if (exists(fs::path(files::expandTilde(settings.harvestFolder)))) return std::nullopt;
  if (!exists(fs::path(files::expandTilde(kLegacyHarvestFolder)))) return std::nullopt;
  EngineSettings adopted = settings;
  adopted.harvestFolder = std::string(kLegacyHarvestFolder);
  return adopted;
}

Exchange exchange(Engine& engine) { return Exchange(engine.registry().settings().harvestFolder); }

void adoptLegacyExchange(Engine& engine) {
  try {
    if (!SettingsStore(engine.store().db()).get(kSettingsKey)) return;
    if (!Exchange::settingsAdoptingLegacy(engine.registry().settings(), Exchange::anythingAt)) return;
    // Decided again inside the write, so that a setting changed meanwhile by another process
    // is kept.
    bool adopted = false;
    engine.registry().updateSettings([&adopted](EngineSettings& settings) {
      // With no adoption the settings stay untouched and the flag stays false, which also
      // suppresses the log line.
      if (auto legacy = Exchange::settingsAdoptingLegacy(settings, Exchange::anythingAt)) {
        settings = std::move(*legacy);
        adopted = true;
      }
    });
    if (adopted) engine.log("Exchange folder: using the earlier " + std::string(Exchange::kLegacyHarvestFolder));
  } catch (const SQLiteError& error) {
    engine.log(std::string("Exchange folder: the earlier one could not be adopted: ") + error.what());
  } catch (const files::HomeFolderError& error) {
    engine.log(std::string("Exchange folder: the earlier one could not be adopted: ") + error.what());
  }
}

}  // namespace drovi

#pragma once
// The exchange folder: a plain folder through which the engine works with outside agents (the
// Sentrel fleet) and through which they and the person talk. The engine drops request files
// into `requests/`, the fleet drops answers into `responses/` and findings into the harvest
// folder, and both sides read the documents the engine writes at the root. Nothing in it is a
// credential.
//
// Layout below `root` (the harvest folder keeps whatever name the setting gives it):
//   harvest folder            findings, one file per run; one folder per sphere id
//   responses/                the fleet's answers, "<action id>.json"
//   requests/                 item lists too long for a webhook request
//   messages/                 the mailbox of agents and the person
//   README.md, ...            the five documents (exchange_documents.cpp)
//
// `Exchange` only names paths; it is derived afresh from the harvest-folder setting at every
// use, so a changed setting takes effect at once. Nothing here moves, edits or deletes
// anything inside the folder.
//
// Thread safety: `Exchange` is a plain value; every function may be called from any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/records/engine_settings.h"

namespace drovi {

class Engine;

struct Exchange {
  // The exchange folder: the harvest folder's parent.
  std::filesystem::path root;
  // The harvest folder: the setting with a leading "~" expanded to the home folder.
  std::filesystem::path harvest;

  // The paths of the setting value `harvestFolder` ("~/drovi-exchange/harvest"). A trailing
  // "/" names the same folder. Throws only when "~" must be expanded and there is no home
  // folder.
  explicit Exchange(std::string_view harvestFolder);

  std::filesystem::path responses() const { return root / "responses"; }
  std::filesystem::path requests() const { return root / "requests"; }
  std::filesystem::path messages() const { return root / "messages"; }
  // `root` joined with `name`.
  std::filesystem::path path(std::string_view name) const { return root / name; }
  // Something (a file, a folder or a link, even a dangling one) exists at `harvest`.
  bool exists() const;

  // Something exists at `path` itself: a symbolic link counts, whatever it points at. Never
  // throws (an error reading it counts as something there, so nothing is put in its place).
  static bool anythingAt(const std::filesystem::path& path);

  // The harvest folder of the fleet's earlier exchange, with its "~".
  static constexpr std::string_view kLegacyHarvestFolder = "~/sentrel-exchange/harvest";

  // The legacy decision as a pure function: when `settings` keeps the default harvest folder
  // (exactly "~/drovi-exchange/harvest"), `exists` finds nothing at its expanded path and
  // something at the expanded legacy path, a copy of `settings` pointing at the legacy folder
  // (with its "~"); otherwise none. Looks at no settings table and stores nothing.
  static std::optional<EngineSettings> settingsAdoptingLegacy(
      const EngineSettings& settings, const std::function<bool(const std::filesystem::path&)>& exists);

  // ---- Documents and the tree (exchange_documents.cpp) ------------------------------------------

  // The five documents as (file name, text), in this order: README.md, HARVEST-FORMAT.md,
  // HARVEST-PACING.md, WEBHOOK.md, SENTREL-SETUP.md. Texts end without a line feed.
  static std::vector<std::pair<std::string, std::string>> documents();
  // The texts of HARVEST-FORMAT.md, HARVEST-PACING.md and WEBHOOK.md.
  static std::string harvestFormat();
  static std::string pacing();
  static std::string webhook();

  // Creates the folder tree (root, harvest, responses, requests, messages, then one folder
  // per sphere id inside harvest, each with any missing parents) and writes each document
  // that is missing. A document is written only where nothing at all exists (a link counts,
  // and is never written through), as a new file, so an edited or older copy stays. Returns
  // the names written, in document order (empty when all five were there). The first folder
  // that cannot be made or document that cannot be written throws its
  // std::filesystem::filesystem_error, naming that path; what was made before stays, and a
  // document that failed part-way is removed.
  std::vector<std::string> bootstrap() const;
};

// The exchange folder of the engine's current settings (an unreadable settings record gives
// the default folder). Throws only when "~" must be expanded and there is no home folder.
Exchange exchange(Engine& engine);

// Run once at every start, after the seed: when settings are stored, keep the default
// harvest folder, nothing exists there and something exists at the legacy folder, the stored
// harvest-folder setting becomes the legacy one. Acts at most once, since the setting then
// no longer equals the default. A database error or a missing home folder is logged, not
// thrown.
void adoptLegacyExchange(Engine& engine);

}  // namespace drovi

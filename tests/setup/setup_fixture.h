#pragma once
// An engine for the setup scan, role plan and apply tests: the provider fixture's in-memory
// secret store, cleared key and switch variables and fake clock, plus a temporary HOME (so
// the exchange folder and the tool folders lie in the test's own folder), no fleet address
// and an executable stand-in for a login shell.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drovi/engine/engine.h"
#include "drovi/providers/provider_registry.h"
#include "providers/provider_test_fixture.h"
#include "support/provider_lists.h"
#include "support/seeded_database.h"

namespace drovi::test {

class SetupFixture : public ProviderFixture {
 protected:
  SetupFixture() {
    std::filesystem::create_directories(home());
    env.set("HOME", home().string());
    env.set("TZ", "UTC");
    env.unset("DROVI_SENTREL_URL");
    env.unset("SHELL");
    EngineOptions options;
    options.clock = &clock;
    // The engine opens a copy of a database another engine already created and seeded.
    copyNewEngineDatabase(dir.file("engine.sqlite"));
    engine = std::make_unique<Engine>(dir.file("engine.sqlite").string(), options);
  }

  std::filesystem::path home() const { return dir.file("home"); }

  // Makes `list` the engine's provider list. A local server left at the built-in address
  // is moved to the loopback discard port, where connections are refused at once, so that
  // no test asks a real server on this machine.
  void use(std::vector<ProviderConfig> list) {
    for (ProviderConfig& c : list) {
      if (c.baseURL == "http://localhost:11434") c.baseURL = "http://127.0.0.1:9";
    }
    test::saveProviders(engine->registry(), list);
  }

  // The built-ins with only `ids` enabled and ready (see ProviderFixture::builtInsReady).
  void useReady(const std::set<std::string>& ids) { use(builtInsReady(ids)); }

  // A copy of the built-in `id` from `list`.
  static ProviderConfig& find(std::vector<ProviderConfig>& list, const std::string& id) {
    for (ProviderConfig& c : list) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no provider " << id;
    return list.front();
  }

  // Writes an executable /bin/sh script at `path` with `body`, making its folder.
  static std::string script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  std::unique_ptr<Engine> engine;
};

}  // namespace drovi::test

/*
 * Tests the provider registry against a real database, a fake secret store, a settable clock and
 * small local HTTP servers. The registry merges the stored provider list with the built-ins,
 * caches the result, and writes edits back by reading the stored text afresh. Around that list the
 * tests cover keys, readiness, settings, client creation and the discovery of local models. Many
 * tests write the table directly and then call reopen(), because a registry that has read the list
 * goes on using its cache. The stored text is then read back to tell what was saved from what is
 * merely in memory.
 */
#include "drovi/providers/provider_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <latch>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/claude_client.h"
#include "drovi/llm/cli_client.h"
#include "drovi/llm/gemini_client.h"
#include "drovi/llm/grok_client.h"
#include "drovi/llm/llm.h"
#include "drovi/llm/ollama_client.h"
#include "drovi/llm/on_device_client.h"
#include "drovi/llm/openai_client.h"
#include "drovi/providers/keychain.h"
#include "provider_test_fixture.h"
#include "support/provider_lists.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::ProviderFixture;

// The order matters: the tests pick built-ins from this list and from ProviderConfig::defaults()
// by position, for example 1 for claude, 3 for gemini, 6 for chatgpt-sub and 7 for ollama.
const std::vector<std::string> kBuiltInIDs = {"grok",     "claude",      "openai", "gemini", "claude-sub",
                                              "grok-sub", "chatgpt-sub", "ollama", "apple"};

// ---- The merged list ---------------------------------------------------------------------------

using ProviderListMergeTest = ProviderFixture;

TEST_F(ProviderListMergeTest, EmptyTableGivesTheBuiltInsAndMarksTheCapMigration) {
  const auto list = registry->providers();
  EXPECT_EQ(ids(list), kBuiltInIDs);
  EXPECT_EQ(list[6].dailyCap, 15);
  // Reading leaves the marker of the cap migration behind, but not a stored list, so an owner who
  // changed nothing goes on getting the built-ins of the build in use.
  EXPECT_EQ(SettingsStore(store->db()).get("migrate.chatgpt-cap"), "1");
  EXPECT_EQ(SettingsStore(store->db()).get("providers"), std::nullopt);
}

TEST_F(ProviderListMergeTest, StoredEntriesComeFirstAndKeepTheirValues) {
  ProviderConfig claude = ProviderConfig::defaults()[1];
  claude.model = "claude-custom";
  SettingsStore(store->db()).set("providers", encodeProviderList({claude}));
  // A new registry has no cached list, so it has to read what was just written. The built-ins
  // missing from the table are appended in their usual order.
  const auto list = reopen().providers();
  std::vector<std::string> expected = {"claude",   "grok",        "openai", "gemini", "claude-sub",
                                       "grok-sub", "chatgpt-sub", "ollama", "apple"};
  EXPECT_EQ(ids(list), expected);
  EXPECT_EQ(list[0].model, "claude-custom");
}

TEST_F(ProviderListMergeTest, CapMigrationRunsOnceAndKeepsAChosenCap) {
  struct Case {
    std::optional<int64_t> stored;
    std::optional<int64_t> read;
  };
  for (const Case& c : {Case{std::nullopt, 15}, Case{5, 5}}) {
    // The marker is removed in each round, because the read in the round before set it and the
    // migration would not run again.
    store->db().execute("DELETE FROM kv WHERE key = 'migrate.chatgpt-cap'");
    ProviderConfig chatgpt = ProviderConfig::defaults()[6];
    chatgpt.dailyCap = c.stored;
    SettingsStore(store->db()).set("providers", encodeProviderList({chatgpt}));
    EXPECT_EQ(reopen().providers()[0].dailyCap, c.read);
    // The filled-in cap has to reach the table too, not just the cached list: with the marker now
    // set, no later start would add it.
    EXPECT_EQ(test::decodeProviderList(*SettingsStore(store->db()).get("providers"))[0].dailyCap, c.read);
  }
  // Once the marker is set, a removed cap stays removed.
  ProviderConfig chatgpt = ProviderConfig::defaults()[6];
  chatgpt.dailyCap = std::nullopt;
  SettingsStore(store->db()).set("providers", encodeProviderList({chatgpt}));
  // The rounds above left the marker set, so an absent cap is now taken as the owner's choice.
  EXPECT_EQ(reopen().providers()[0].dailyCap, std::nullopt);
}

TEST_F(ProviderListMergeTest, AnUnreadableStoredListCountsAsNoneAndIsNotOverwritten) {
  // The kind is spelled with a capital letter, which this build does not know. The id is not that
  // of a built-in, so all nine built-ins still appear.
  const std::string bad = R"([{"id":"x","kind":"Grok"}])";
  SettingsStore(store->db()).set("providers", bad);
  EXPECT_EQ(ids(reopen().providers()), kBuiltInIDs);
  EXPECT_EQ(SettingsStore(store->db()).get("providers"), bad);
}

TEST_F(ProviderListMergeTest, OllamaAddressOverrideIsUsedButNeverSaved) {
  env.set("DROVI_OLLAMA_URL", "");
  // An empty variable counts as not set and leaves the default address.
  EXPECT_EQ(reopen().provider("ollama")->baseURL, "http://localhost:11434");

  env.set("DROVI_OLLAMA_URL", "http://10.0.0.9:11434");
  ProviderRegistry& r = reopen();
  EXPECT_EQ(r.provider("ollama")->baseURL, "http://10.0.0.9:11434");
  // Saves of every kind write the stored address back.
  r.save(r.providers());
  // add and remove also write the whole list, each from its own code path, so each could let the
  // temporary address slip into the table.
  r.add(test::preset("lmstudio"));
  r.remove("lmstudio");
  for (const ProviderConfig& c : test::decodeProviderList(*SettingsStore(store->db()).get("providers"))) {
    EXPECT_NE(c.baseURL, "http://10.0.0.9:11434") << c.id;
  }
  // The override outlives the saves: the table holds the stored address while the registry goes on
  // giving the one from the environment.
  EXPECT_EQ(r.provider("ollama")->baseURL, "http://10.0.0.9:11434");
  // An address the owner sets while the variable is in force is saved as set.
  auto list = r.providers();
  // The list came from the registry and so carries the override at this position. An address that
  // differs from the override is a real edit and has to be stored.
  list[7].baseURL = "http://192.168.1.2:11434";
  r.save(list);
  EXPECT_EQ(test::decodeProviderList(*SettingsStore(store->db()).get("providers"))[7].baseURL,
            "http://192.168.1.2:11434");
}

TEST_F(ProviderListMergeTest, OverrideGoesToTheFirstProviderOfKindOllama) {
  ProviderConfig first = test::preset("ollama-extra").config;
  first.baseURL = "http://192.168.1.4:11434";
  // Stored records come before the built-ins, so ollama-extra is the first provider of its kind
  // and takes the address. The built-in one keeps its default.
  SettingsStore(store->db()).set("providers", encodeProviderList({first}));
  env.set("DROVI_OLLAMA_URL", "http://127.0.0.1:9");
  ProviderRegistry& r = reopen();
  EXPECT_EQ(r.provider("ollama-extra")->baseURL, "http://127.0.0.1:9");
  EXPECT_EQ(r.provider("ollama")->baseURL, "http://localhost:11434");
}

// ---- Records this build cannot read ------------------------------------------------------------

// A record of a newer build for the built-in id "grok", with a kind this build does not know,
// written with the spacing and number forms such a build may use.
const std::string kNewerGrok = R"({"id": "grok", "kind": "Grok", "model": "grok-9", "priceIn": 2.50})";

// Starts each test from a stored list whose middle record this build cannot parse, and offers
// checks that the record survives. Its text is compared as stored, so even the spaces and the
// trailing zero of 2.50 must come through a write unchanged.
class UnreadableProviderTest : public ProviderFixture {
 protected:
  // Stored: groq (readable), the newer grok record, the built-in claude with a change.
  void SetUp() override {
    ProviderConfig groq = test::preset("groq").config;
    ProviderConfig claude = ProviderConfig::defaults()[1];
    claude.enabled = false;
    const std::string first = encodeProviderList({groq});
    const std::string last = encodeProviderList({claude});
    // Joins three records into one array by hand: the first list loses its closing bracket and the
    // last its opening one. Encoding the unknown record through this build is not possible.
    SettingsStore(store->db())
        .set("providers", first.substr(0, first.size() - 1) + "," + kNewerGrok + "," + last.substr(1));
    // With the marker set, reading the list does not start the cap migration, so the first write
    // in a test is the test's own.
    SettingsStore(store->db()).set("migrate.chatgpt-cap", "1");
    reopen();
  }

  // The stored readable record of this id.
  ProviderConfig storedReadable(const std::string& id) {
    for (const StoredProvider& e : readStoredProviders(SettingsStore(store->db()).get("providers").value_or("[]"))) {
      if (e.readable() && e.config->id == id) return *e.config;
    }
    // A fatal assertion can be used only in a function that returns void, so the failure is
    // recorded and an empty config returned.
    ADD_FAILURE() << "no stored record " << id;
    return {};
  }

  // The kept record must sit right after groq, exactly as stored.
  void expectKept() {
    const auto text = SettingsStore(store->db()).get("providers");
    ASSERT_TRUE(text);
    const std::vector<StoredProvider> stored = readStoredProviders(*text);
    // Stops before the two positions below are read from a list that is too short.
    ASSERT_GE(stored.size(), 2u) << *text;
    EXPECT_EQ(stored[0].id, "groq") << *text;
    EXPECT_EQ(stored[1].json, kNewerGrok) << *text;
    // Counting guards against a write that keeps the record in its place but also appends it a
    // second time.
    int unreadable = 0;
    for (const StoredProvider& e : stored) unreadable += e.readable() ? 0 : 1;
    EXPECT_EQ(unreadable, 1) << *text;
  }
};

TEST_F(UnreadableProviderTest, TheRestIsReadTheRecordIsShownAndLoggedOnce) {
  const std::vector<ProviderConfig> list = registry->providers();
  // No built-in with its defaults stands in for the owner's own "grok" record.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"groq", "claude", "openai", "gemini", "claude-sub", "grok-sub",
                                                 "chatgpt-sub", "ollama", "apple"}));
  // The stored claude was switched off. Still seeing that shows that one bad record does not send
  // its neighbours back to their defaults.
  EXPECT_FALSE(list[1].enabled);
  const std::vector<StoredProvider> unreadable = registry->unreadableProviders();
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].id, "grok");
  EXPECT_EQ(unreadable[0].problem, "unknown kind \"Grok\"");
  // A record that cannot be read is not a problem of the list as a whole, so edits stay possible.
  EXPECT_EQ(registry->storedListProblem(), std::nullopt);
  // Another read and a save follow, and the log must still hold a single line.
  registry->providers();
  registry->save(registry->providers());
  const std::string line = "Provider grok cannot be read by this build (unknown kind \"Grok\"); it is kept as stored";
  EXPECT_EQ(logLines(), std::vector<std::string>{line});
}

TEST_F(UnreadableProviderTest, EveryWriteKeepsTheRecordInItsPlace) {
  test::StubHttpServer server;
  server.on("GET", "/api/tags", {test::StubReply::json(200, R"({"models":[{"name":"qwen2.5"}]})")});
  struct Write {
    const char* what;
    std::function<void(ProviderRegistry&)> run;
  };
  // The writes run one after another on the same table, so their order counts: "remove" takes away
  // the provider that "add" put there, and the later ones work on the list as the earlier ones
  // left it.
  const std::vector<Write> writes = {
      {"save", [](ProviderRegistry& r) { r.save(r.providers()); }},
      {"add", [](ProviderRegistry& r) { EXPECT_EQ(r.add(test::preset("lmstudio")).id, "lmstudio"); }},
      {"remove", [](ProviderRegistry& r) { r.remove("lmstudio"); }},
      {"update",
       [](ProviderRegistry& r) {
         r.update([](std::vector<ProviderConfig>& list) {
           list.back().inPanel = true;
           return true;
         });
       }},
      {"discovery",
       [&](ProviderRegistry& r) {
         r.update([&](std::vector<ProviderConfig>& list) {
           for (ProviderConfig& c : list) {
             // Points ollama at the stub while it still has no model, since discovery asks only
             // providers without one.
             if (c.id == "ollama") c.baseURL = server.baseURL();
           }
           return true;
         });
         r.discoverLocalModels();
         EXPECT_EQ(storedReadable("ollama").model, "qwen2.5");
       }},
      {"cap migration",
       [&](ProviderRegistry& r) {
         r.update([](std::vector<ProviderConfig>& list) {
           for (ProviderConfig& c : list) {
             // Both steps are needed to make the migration write: the cap has to be absent, and
             // its marker has to be gone. The next read by a new registry then fills in 15.
             if (c.id == "chatgpt-sub") c.dailyCap.reset();
           }
           return true;
         });
         store->db().execute("DELETE FROM kv WHERE key = 'migrate.chatgpt-cap'");
         reopen().providers();
         EXPECT_EQ(storedReadable("chatgpt-sub").dailyCap, 15);
       }},
      {"default prices",
       [&](ProviderRegistry& r) {
         r.update([](std::vector<ProviderConfig>& list) {
           for (ProviderConfig& c : list) {
             if (c.id == "gemini") c.priceIn = c.priceOut = 0;
           }
           return true;
         });
         // A marker of "0" counts as not yet done, so the prices set to zero above are filled in
         // again.
         SettingsStore(store->db()).set("providers.priced", "0");
         reopen().fillDefaultPricesOnce();
         EXPECT_EQ(storedReadable("gemini").priceIn, 1.5);
       }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    w.run(*registry);
    // Checked after each write and not once at the end, so a failure names the kind of write that
    // lost the record.
    expectKept();
  }
}

TEST_F(UnreadableProviderTest, AnIdHeldByAnUnreadableRecordIsTaken) {
  SettingsStore(store->db()).set("providers", "[" + std::string(R"({"id":"lmstudio","kind":"mlxServer"})") + "]");
  ProviderRegistry& r = reopen();
  // The record is hidden from the provider list, but its id still counts when a free one is
  // sought. Otherwise two stored records would share an id.
  EXPECT_EQ(r.add(test::preset("lmstudio")).id, "lmstudio-2");
  EXPECT_EQ(r.provider("lmstudio"), std::nullopt);
}

TEST_F(UnreadableProviderTest, AValueThatIsNotAListIsNeverOverwritten) {
  // The first value is not JSON at all; the second is valid JSON but an object where an array is
  // expected.
  for (const std::string value : {"garbage", R"({"providers":[]})"}) {
    SCOPED_TRACE(value);
    SettingsStore(store->db()).set("providers", value);
    ProviderRegistry& r = reopen();
    // Reading still works and gives the built-ins, so the program stays usable while edits are
    // refused.
    EXPECT_EQ(ids(r.providers()), kBuiltInIDs);
    ASSERT_TRUE(r.storedListProblem());
    // Each edit throws instead of replacing the stored text, which may hold providers that this
    // build cannot see.
    EXPECT_THROW(r.add(test::preset("groq")), ProviderListError);
    EXPECT_THROW(r.save(r.providers()), ProviderListError);
    EXPECT_THROW(r.remove("groq"), ProviderListError);
    EXPECT_EQ(SettingsStore(store->db()).get("providers"), value);
    EXPECT_EQ(ids(r.providers()), kBuiltInIDs);  // the cache kept as it was
  }
  try {
    // The table still holds the object from the last round, so the message has to speak of a value
    // that is not an array.
    registry->add(test::preset("groq"));
    ADD_FAILURE() << "expected an error";
  } catch (const ProviderListError& e) {
    EXPECT_STREQ(e.what(),
                 "The stored provider list cannot be read (the provider list is not a JSON array), "
                 "so it was left as it is");
  }
}

// ---- Concurrent edits ---------------------------------------------------------------------------

// Writes of the list. Two registries on two connections to one file stand for two processes.
class ProviderListWriteTest : public ProviderFixture {
 protected:
  // Opens the same database file as the fixture's own store. The store is declared before the
  // registry that refers to it, so it is built first and destroyed last.
  ProviderListWriteTest() : otherStore((dir.path() / "drovi.sqlite").string()), other(otherStore, registryOptions()) {}
  Store otherStore;
  ProviderRegistry other;
};

TEST_F(ProviderListWriteTest, AnEditReadsTheStoredListAfreshAndLosesNothing) {
  // Both have read (and cached) the list before either edits.
  ASSERT_EQ(registry->providers().size(), 9u);
  // This read fills the second cache. Without it the edits below would read the table anyway and
  // prove nothing about a stale cache.
  ASSERT_EQ(other.providers().size(), 9u);
  other.add(test::preset("groq"));
  registry->add(test::preset("jan"));
  // Position 7 is still ollama, because the two added providers went to the end of the list.
  registry->update([](std::vector<ProviderConfig>& list) {
    list[7].model = list[7].cheapModel = "gemma";
    return true;
  });
  // This registry's cache has never held jan. The removal works only if the edit starts from the
  // stored list, and it must also keep the model set by the other registry.
  other.remove("jan");
  const std::vector<ProviderConfig> stored = test::decodeProviderList(*SettingsStore(store->db()).get("providers"));
  EXPECT_EQ(ids(stored), (std::vector<std::string>{"grok", "claude", "openai", "gemini", "claude-sub", "grok-sub",
                                                   "chatgpt-sub", "ollama", "apple", "groq"}));
  EXPECT_EQ(stored[7].model, "gemma");
}

// An editor saves only what it changed: a member another process changed after the editor
// read the settings stays as that process left it, unless the editor changed the same one.
TEST_F(ProviderListWriteTest, AnEditorsSaveKeepsWhatAnotherProcessChangedMeanwhile) {
  // The settings as the editor first saw them. The save compares the edited copy with this one to
  // find which members were really changed.
  const EngineSettings edit = registry->settings();
  other.updateSettings([](EngineSettings& s) {
    s.relayForecasts = true;
    s.extremize = 1.3;
  });
  EngineSettings to = edit;
  to.sentrelHeader = "X-Fleet-Key";
  to.extremize = 1.2;
  // Between the two arguments sentrelHeader and extremize differ, so those are written over the
  // stored settings. relayForecasts is equal in both and stays as the other registry set it.
  const EngineSettings saved = registry->saveEditedSettings(edit, to);
  const EngineSettings stored = other.settings();
  // The returned settings are the merged ones, so the caller can go on with them without another
  // read.
  EXPECT_EQ(stored, saved);
  EXPECT_TRUE(stored.relayForecasts);
  EXPECT_EQ(stored.sentrelHeader, "X-Fleet-Key");
  EXPECT_EQ(stored.extremize, 1.2);  // both changed it: the editor's save is the later one
}

TEST_F(ProviderListWriteTest, DiscoveryWritesOnlyWhatItFoundOnTheListAsItIsThen) {
  // While this registry asks the server, "another process" adds a provider.
  test::StubHttpServer server;
  // The handler runs between the registry's request and its write, which makes the overlap happen
  // each time instead of by chance. The other registry can write here only if no write lock is
  // held while the server is being asked.
  server.onRequest("GET", "/api/tags", [&](const test::StubRequest&) {
    other.add(test::preset("groq"));
    return test::StubReply::json(200, R"({"models":[{"name":"qwen2.5"}]})");
  });
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  list[7].baseURL = server.baseURL();
  storeList(list);
  registry->discoverLocalModels();
  const std::vector<ProviderConfig> stored = test::decodeProviderList(*SettingsStore(store->db()).get("providers"));
  // Nine built-ins and groq. Writing back the list as it was before the request would have given
  // nine.
  ASSERT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored[7].model, "qwen2.5");
  EXPECT_EQ(stored[9].id, "groq");

  // A provider given a model meanwhile keeps it.
  server.onRequest("GET", "/api/tags", [&](const test::StubRequest&) {
    other.update([](std::vector<ProviderConfig>& l) {
      // Gives ollama a model while discovery is still waiting for the answer.
      for (ProviderConfig& c : l) {
        if (c.id == "ollama") c.model = c.cheapModel = "chosen-elsewhere";
      }
      return true;
    });
    return test::StubReply::json(200, R"({"models":[{"name":"qwen2.5"}]})");
  });
  registry->update([](std::vector<ProviderConfig>& l) {
    // Without an empty model the second discovery would have nothing to ask.
    l[7].model = l[7].cheapModel = "";
    return true;
  });
  registry->discoverLocalModels();
  // Discovery looks at the stored record again before it writes, and "qwen2.5" is dropped because
  // the model is no longer empty.
  EXPECT_EQ(test::decodeProviderList(*SettingsStore(store->db()).get("providers"))[7].model, "chosen-elsewhere");
  // The cache has to follow the table here, although the value came from the other registry.
  EXPECT_EQ(registry->provider("ollama")->model, "chosen-elsewhere");
}

TEST_F(ProviderListWriteTest, DiscoveryThatFindsNothingWritesNothing) {
  ProviderConfig extra = test::preset("lmstudio").config;
  extra.baseURL = "http://127.0.0.1:1/v1";  // nothing listens there
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  // The built-in ollama gets a dead address as well, so that a server running on the machine
  // cannot answer.
  list[7].baseURL = "http://127.0.0.1:1";
  list.push_back(extra);
  storeList(list);
  const auto before = SettingsStore(store->db()).get("providers");
  registry->discoverLocalModels();
  // Comparing the text shows that no write took place or that it changed nothing, not even the
  // formatting.
  EXPECT_EQ(SettingsStore(store->db()).get("providers"), before);
  // Nor does a first start on an empty table.
  store->db().execute("DELETE FROM kv WHERE key = 'providers'");
  // Here the list is not stored, so the dead address has to come from the environment.
  env.set("DROVI_OLLAMA_URL", "http://127.0.0.1:1");
  reopen().discoverLocalModels();
  EXPECT_EQ(SettingsStore(store->db()).get("providers"), std::nullopt);
}

TEST_F(ProviderListWriteTest, ADatabaseThatRefusesTheWriteFailsTheEditAndChangesNothing) {
  // Stores the list first, so that there is a text to compare with afterwards.
  registry->save(registry->providers());
  const auto before = SettingsStore(store->db()).get("providers");
  // The other connection holds the write lock for as long as the edits run; this one gives
  // up at once instead of after its busy time-out.
  store->db().execute("PRAGMA busy_timeout = 0");
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without a write of its own. Until the
  // rollback, the other connection can be refused as a writer.
  otherStore.db().execute("BEGIN IMMEDIATE");
  EXPECT_THROW(registry->add(test::preset("groq")), SQLiteError);
  EXPECT_THROW(registry->remove("lmstudio"), SQLiteError);
  std::vector<ProviderConfig> changed = registry->providers();
  // Changes a copy, so the registry's own list can differ from it after the failed save.
  changed[0].enabled = false;
  EXPECT_THROW(registry->save(changed), SQLiteError);
  EXPECT_THROW(registry->updateSettings([](EngineSettings& s) { s.scanProviderID = "grok"; }), SQLiteError);
  otherStore.db().execute("ROLLBACK");
  EXPECT_EQ(SettingsStore(store->db()).get("providers"), before);
  // A refused add must not leave its provider in the cache, where it would vanish at the next
  // start.
  EXPECT_EQ(registry->provider("groq"), std::nullopt);
  EXPECT_TRUE(registry->provider("grok")->enabled);  // the failed save left the cache alone
  // The settings had not been stored before, and the refused update leaves them that way.
  EXPECT_EQ(SettingsStore(store->db()).get("settings"), std::nullopt);
}

// ---- Keys and readiness ---------------------------------------------------------------------------------

using ProviderReadinessTest = ProviderFixture;

TEST_F(ProviderReadinessTest, KeyComesFromTheEnvironmentThenTheSecretStore) {
  const ProviderConfig grok = ProviderConfig::defaults()[0];
  EXPECT_EQ(ProviderRegistry::apiKey(grok), std::nullopt);
  // The secret store has a current and a legacy service. The legacy item is used as long as the
  // current one is missing, and the write below covers it.
  secrets.write(Keychain::kLegacyService, "grok", "legacy");
  EXPECT_EQ(ProviderRegistry::apiKey(grok), "legacy");
  secrets.write(Keychain::kService, "grok", "stored");
  EXPECT_EQ(ProviderRegistry::apiKey(grok), "stored");
  // An empty variable is passed over and the stored key still counts.
  env.set("XAI_API_KEY", "");
  EXPECT_EQ(ProviderRegistry::apiKey(grok), "stored");
  // The presence of the variable is what counts; even an empty value switches the keychain off.
  env.set("DROVI_NO_KEYCHAIN", "");
  EXPECT_EQ(ProviderRegistry::apiKey(grok), std::nullopt);
  EXPECT_FALSE(ProviderRegistry::hasKey(grok));
  env.set("XAI_API_KEY", "from-env");
  EXPECT_EQ(ProviderRegistry::apiKey(grok), "from-env");
  // Position 7 is ollama, which needs no key and so always counts as having one.
  EXPECT_TRUE(ProviderRegistry::hasKey(ProviderConfig::defaults()[7]));
}

TEST_F(ProviderReadinessTest, ReadinessLadder) {
  ProviderConfig claude = ProviderConfig::defaults()[1];
  ProviderConfig sub = ProviderConfig::defaults()[4];
  // For a subscription tool the base URL field holds the path of the program to run.
  sub.baseURL = tool("claude");
  ProviderConfig ollama = ProviderConfig::defaults()[7];
  const ProviderConfig apple = ProviderConfig::defaults()[8];
  const double now = clock.now();

  EXPECT_FALSE(registry->isReady(claude));  // no key
  secrets.write(Keychain::kService, "claude", "k");
  EXPECT_TRUE(registry->isReady(claude));
  claude.enabled = false;
  EXPECT_FALSE(registry->isReady(claude));
  claude.enabled = true;

  struct Rest {
    std::string value;
    bool ready;
  };
  // The rest ends at the stored moment itself: with the clock at exactly that time the provider is
  // ready, one second earlier it is not. Text that is not a number means no rest. "1e12" is read
  // as a number and lies far in the future, so the provider rests.
  const Rest rests[] = {{std::to_string(now + 1), false},
                        {std::to_string(now), true},
                        {"0", true},
                        {"soon", true},
                        {"", true},
                        {"1e12", false}};
  for (const Rest& r : rests) {
    SettingsStore(store->db()).set("rest.claude", r.value);
    EXPECT_EQ(registry->isReady(claude), r.ready) << r.value;
  }
  // Clears the last value, which would otherwise keep claude at rest.
  SettingsStore(store->db()).set("rest.claude", "0");

  EXPECT_FALSE(registry->isReady(ollama));  // no model yet
  ollama.model = "llama3.1:8b";
  EXPECT_TRUE(registry->isReady(ollama));

  EXPECT_TRUE(registry->isReady(sub));
  env.set("DROVI_NO_SUBSCRIPTION", "");
  EXPECT_FALSE(registry->isReady(sub));
  // Taken away again, so that the two failures below come from the path alone.
  env.unset("DROVI_NO_SUBSCRIPTION");
  sub.baseURL = dir.file("missing").string();
  EXPECT_FALSE(registry->isReady(sub));
  sub.baseURL = dir.path().string();  // a folder is not a tool
  EXPECT_FALSE(registry->isReady(sub));

  EXPECT_TRUE(registry->isReady(apple));
  onDevice = false;
  EXPECT_FALSE(registry->isReady(apple));
}

TEST_F(ProviderReadinessTest, AKeyHoldingAControlCharacterIsNoKeyAndItsSourceIsNamed) {
  const ProviderConfig grok = ProviderConfig::defaults()[0];
  struct Case {
    std::string key;
    bool usable;
  };
  // The control characters cover the low range, the delete character and U+0085, which takes two
  // bytes in UTF-8. The last key has letters whose bytes also lie above 0x7F, and it must stay
  // usable, so the check cannot simply reject such bytes.
  const std::vector<Case> keys = {
      {"xai-abc\n", false}, {"xai-abc\r\n", false},  {"xai\tabc", false}, {"\x1bxai", false},
      {"xai\x7f", false},   {"xai\u0085abc", false}, {"xai-abc", true},   {"xai-\u00e9\u4e2d", true},
  };
  for (const Case& c : keys) {
    SCOPED_TRACE(c.key);
    // Each key is tried from both sources. Both are cleared first, so the key under test is the
    // only one that can be found.
    for (const bool fromEnvironment : {true, false}) {
      env.unset("XAI_API_KEY");
      secrets.remove(Keychain::kService, "grok");
      if (fromEnvironment) {
        env.set("XAI_API_KEY", c.key);
      } else {
        secrets.write(Keychain::kService, "grok", c.key);
      }
      EXPECT_EQ(ProviderRegistry::hasKey(grok), c.usable);
      EXPECT_EQ(registry->isReady(grok), c.usable);
      if (c.usable) {
        EXPECT_EQ(ProviderRegistry::apiKey(grok), c.key);
        EXPECT_EQ(ProviderRegistry::keyProblem(grok), std::nullopt);
        // A usable key has no error to check, so the rest of the loop body is for broken ones.
        continue;
      }
      const std::string source = fromEnvironment ? "XAI_API_KEY" : "the keychain item \"grok\"";
      EXPECT_EQ(ProviderRegistry::apiKey(grok), std::nullopt);
      EXPECT_EQ(ProviderRegistry::keyProblem(grok), source + " holds a control character");
      try {
        // Asking for a client fails before any request is made, with a message that names the
        // source, so the owner knows which of the two to replace.
        registry->client(grok);
        ADD_FAILURE() << "expected an error";
      } catch (const LLMError& e) {
        EXPECT_EQ(e.kind(), LLMError::Kind::NotConfigured);
        EXPECT_EQ(std::string(e.what()),
                  "Grok has no usable API key: " + source + " holds a control character. Replace it in Settings.");
      }
    }
  }
  // A broken key in the variable is not passed over for the keychain's: the owner set the
  // variable to be used, and is told it cannot be.
  env.set("XAI_API_KEY", "xai-abc\n");
  secrets.write(Keychain::kService, "grok", "stored");
  // The good key in the keychain does not help: a variable that is set and not empty decides, even
  // if its value is unusable.
  EXPECT_FALSE(registry->isReady(grok));
  EXPECT_EQ(ProviderRegistry::keyProblem(grok), "XAI_API_KEY holds a control character");
  // A provider that needs no key does not care.
  ProviderConfig lan = test::preset("lmstudio").config;
  lan.model = "m";
  // Points at the variable that still holds the broken key, to show that it is not consulted when
  // no key is needed.
  lan.keyEnvironmentVariable = "XAI_API_KEY";
  EXPECT_TRUE(registry->isReady(lan));
}

TEST_F(ProviderReadinessTest, ARestTimeBeyondTheCalendarIsNoRestAndIsLoggedOnce) {
  ProviderConfig ollama = ProviderConfig::defaults()[7];
  ollama.model = "llama3.1:8b";
  struct Case {
    std::string value;
    bool ready;
    bool logged;
  };
  // The limit lies between 1e14, which is accepted as a rest, and 1e15, which is not. "1e400" is
  // too large for a double. "never" is no number at all and is ignored without a log line, unlike
  // numbers that are out of range.
  const std::vector<Case> cases = {
      {"inf", true, true},    {"-inf", true, true},   {"nan", true, true},
      {"1e15", true, true},   {"1e308", true, true},  {"1e400", true, true},
      {"1e14", false, false}, {"never", true, false}, {"0", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SettingsStore(store->db()).set("rest.ollama", c.value);
    // The log grows over the whole test, so each case counts from where the one before ended.
    const std::size_t before = logLines().size();
    // Three checks of the same value may add one line at most, since readiness is asked for often.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(registry->isReady(ollama), c.ready);
    // An end is given for 1e14 and for "0": a rest that is over still has an end. The ignored
    // values have none.
    EXPECT_EQ(registry->restEnd(ollama).has_value(), !c.ready || c.value == "0");
    const std::vector<std::string> lines = logLines();
    ASSERT_EQ(lines.size(), before + (c.logged ? 1 : 0));
    if (c.logged) {
      EXPECT_EQ(lines.back(),
                "The time stored under rest.ollama (" + c.value + ") is not a date this build can use; ignored");
    }
  }
}

TEST_F(ProviderReadinessTest, ReadyAndPanelListsKeepListOrder) {
  storeList(builtInsReady({"apple", "gemini", "ollama", "grok"}));
  EXPECT_EQ(ids(registry->readyProviders()), (std::vector<std::string>{"grok", "gemini", "ollama", "apple"}));
  // apple is ready but is not a member of the panel.
  EXPECT_EQ(ids(registry->panel()), (std::vector<std::string>{"grok", "gemini", "ollama"}));
}

TEST_F(ProviderReadinessTest, APanelMemberAtRestLeavesThePanelButNotThePanelIgnoringRest) {
  storeList(builtInsReady({"apple", "gemini", "ollama", "grok"}));
  // One hour ahead of the fixture's clock, so gemini is at rest for the whole test.
  SettingsStore(store->db()).set("rest.gemini", std::to_string(clock.now() + 3600));
  EXPECT_EQ(ids(registry->panel()), (std::vector<std::string>{"grok", "ollama"}));
  EXPECT_EQ(ids(registry->panelIgnoringRest()), (std::vector<std::string>{"grok", "gemini", "ollama"}));
  // Resting is the only test it leaves out: a disabled member stays out.
  std::vector<ProviderConfig> list = registry->providers();
  for (ProviderConfig& c : list) {
    if (c.id == "grok") c.enabled = false;
  }
  registry->save(list);
  EXPECT_EQ(ids(registry->panelIgnoringRest()), (std::vector<std::string>{"gemini", "ollama"}));
}

// ---- Keychain -----------------------------------------------------------------------------------------------

using KeychainTest = ProviderFixture;

TEST_F(KeychainTest, SetReplacesOnlyOnceTheNewValueIsStored) {
  // The value comes first and the account second; both are strings, so swapped arguments would
  // compile.
  EXPECT_TRUE(Keychain::set("old", "grok"));
  EXPECT_EQ(Keychain::get("grok"), "old");
  secrets.refuseChanges(true);
  // A failed replacement must leave the old key readable, so the old item cannot be removed before
  // the new one is stored.
  EXPECT_FALSE(Keychain::set("new", "grok"));
  EXPECT_EQ(Keychain::get("grok"), "old");
  // An empty value asks for removal. When that is refused, the call reports it and the key stays.
  EXPECT_FALSE(Keychain::set("", "grok"));
  EXPECT_EQ(Keychain::get("grok"), "old");
  secrets.refuseChanges(false);
  EXPECT_TRUE(Keychain::set("new", "grok"));
  EXPECT_EQ(Keychain::get("grok"), "new");
  // set() writes to the current service and creates nothing under the legacy one.
  EXPECT_FALSE(secrets.contains(Keychain::kLegacyService, "grok"));
}

TEST_F(KeychainTest, EmptyValueRemovesAndUncoversTheLegacyItem) {
  secrets.write(Keychain::kLegacyService, "fred-key", "legacy");
  // The current item now hides the legacy one, which stays in the store.
  EXPECT_TRUE(Keychain::set("current", "fred-key"));
  EXPECT_EQ(Keychain::get("fred-key"), "current");
  EXPECT_TRUE(Keychain::set("", "fred-key"));
  // Only the current item was removed, so the older value shows through again. An account with
  // both items is not without a key after one removal.
  EXPECT_EQ(Keychain::get("fred-key"), "legacy");
  EXPECT_TRUE(secrets.contains(Keychain::kLegacyService, "fred-key"));
  // Removing what is not there counts as success, since the wanted state is already reached.
  EXPECT_TRUE(Keychain::set("", "never-stored"));
}

TEST_F(KeychainTest, BytesThatAreNotTextReadAsNoneAndReadingCanBeSwitchedOff) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. Such an item is treated as absent, and the
  // lookup goes on to the legacy service.
  secrets.putBytes(Keychain::kService, "a", std::string("\xff\xfe", 2));
  EXPECT_EQ(Keychain::get("a"), std::nullopt);
  secrets.write(Keychain::kLegacyService, "a", "legacy");
  EXPECT_EQ(Keychain::get("a"), "legacy");
  env.set("DROVI_NO_KEYCHAIN", "1");
  EXPECT_EQ(Keychain::get("a"), std::nullopt);
  // Writing is not switched off.
  EXPECT_TRUE(Keychain::set("x", "b"));
  // Read straight from the fake store, because Keychain::get gives nothing while the variable is
  // set.
  EXPECT_EQ(secrets.read(Keychain::kService, "b"), "x");
}

// ---- Editing -----------------------------------------------------------------------------------------------

using ProviderEditTest = ProviderFixture;

TEST_F(ProviderEditTest, AddingNumbersCopiesWithTheFirstFreeNumber) {
  const ProviderPreset& lm = test::preset("lmstudio");
  EXPECT_EQ(registry->add(lm).id, "lmstudio");
  const ProviderConfig second = registry->add(lm);
  EXPECT_EQ(second.id, "lmstudio-2");
  // The display name gets the same number as the id, so the two copies can be told apart on
  // screen.
  EXPECT_EQ(second.name, "LM Studio 2");
  EXPECT_EQ(registry->add(lm).id, "lmstudio-3");
  registry->remove("lmstudio-2");
  // The number freed by the removal is used again, although a copy with number 3 exists.
  EXPECT_EQ(registry->add(lm).id, "lmstudio-2");
  // Stored and visible to a new registry, appended after the built-ins.
  const auto stored = reopen().providers();
  // Nine built-ins and three copies. The last one added is at the end, whatever its number.
  EXPECT_EQ(stored.size(), 12u);
  EXPECT_EQ(stored.back().id, "lmstudio-2");
  EXPECT_EQ(stored.back().model, "");
}

TEST_F(ProviderEditTest, PastNinetyNineNumberingGoesOnFromTheListLengthAndNeverRepeatsAnId) {
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  ProviderConfig lm = test::preset("lmstudio").config;
  list.push_back(lm);
  // Together with the unnumbered record this takes every number up to 99, the range searched
  // first.
  for (int n = 2; n <= 99; ++n) {
    ProviderConfig copy = lm;
    copy.id = "lmstudio-" + std::to_string(n);
    list.push_back(copy);
  }
  ProviderConfig filler = test::preset("jan").config;
  // The list has 108 records here, so the fillers are jan-108 to jan-119 and bring it to 120. That
  // keeps the list length apart from the number of copies.
  while (list.size() < 120) {
    filler.id = "jan-" + std::to_string(list.size());
    list.push_back(filler);
  }
  storeList(list);
  const ProviderConfig added = registry->add(test::preset("lmstudio"));
  // With no number up to 99 free, the count goes on from the list length, 120.
  EXPECT_EQ(added.id, "lmstudio-120");
  EXPECT_EQ(added.name, "LM Studio 120");

  // When the list's length names a taken id, the next free number is used.
  list.push_back(added);
  list.back().id = "lmstudio-121";  // 121 records, one of them lmstudio-121
  list.back().name = "LM Studio 121";
  // Renames the last filler, so that 120 and 121 are both taken. The list now has 121 records,
  // which makes 121 the first number tried and 122 the first free one.
  list[list.size() - 2].id = "lmstudio-120";
  storeList(list);
  ASSERT_EQ(registry->providers().size(), 121u);
  const ProviderConfig next = registry->add(test::preset("lmstudio"));
  std::set<std::string> seen;
  for (const ProviderConfig& c : registry->providers()) {
    EXPECT_TRUE(seen.insert(c.id).second) << "repeated id " << c.id;
  }
  EXPECT_EQ(next.id, "lmstudio-122");
}

TEST_F(ProviderEditTest, AddedOllamaTakesTheStoredOllamaAddress) {
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  list[7].baseURL = "http://192.168.1.50:11434";
  storeList(list);
  // The new provider starts from the address that the owner gave the existing Ollama record, not
  // from the one in the preset.
  EXPECT_EQ(registry->add(test::preset("ollama-extra")).baseURL, "http://192.168.1.50:11434");
}

TEST_F(ProviderEditTest, RemovingABuiltInWritesNothingAndAnUnknownIdWritesTheList) {
  registry->remove("grok");
  // A built-in cannot be removed, so the call returns without a write.
  EXPECT_EQ(SettingsStore(store->db()).get("providers"), std::nullopt);
  EXPECT_EQ(registry->providers().size(), 9u);
  registry->remove("nothing-here");
  ASSERT_TRUE(SettingsStore(store->db()).get("providers"));
  // An id that matches nothing still goes through the write. No list was stored before, so the
  // merged one, which is the nine built-ins, is now in the table.
  EXPECT_EQ(ids(test::decodeProviderList(*SettingsStore(store->db()).get("providers"))), kBuiltInIDs);
}

TEST_F(ProviderEditTest, SaveMakesTheGivenListCurrentAndStoresItAsGiven) {
  std::vector<ProviderConfig> list = registry->providers();
  ProviderConfig lm = test::preset("lmstudio").config;
  lm.model = "qwen2.5";
  list.insert(list.begin(), lm);
  // The new record is at 0, so this puts claude before grok, and the line below disables openai.
  // Order, content and a new record all have to survive the save.
  std::swap(list[1], list[2]);
  list[3].enabled = false;
  registry->save(list);
  EXPECT_EQ(registry->providers(), list);
  EXPECT_EQ(test::decodeProviderList(*SettingsStore(store->db()).get("providers")), list);
  EXPECT_EQ(reopen().providers(), list);  // the next process reads the same
  // Saving without a record that is not built in drops it; a built-in one comes back.
  list.erase(list.begin(), list.begin() + 2);
  registry->save(list);
  // The two erased records were lmstudio and claude. The first is gone for good.
  EXPECT_EQ(registry->provider("lmstudio"), std::nullopt);
  EXPECT_EQ(ids(reopen().providers()).back(), "claude");  // appended after the stored records
}

TEST_F(ProviderEditTest, AListThatCannotBeEncodedLivesInMemoryOnly) {
  registry->save(registry->providers());
  const auto before = SettingsStore(store->db()).get("providers");
  auto list = registry->providers();
  // JSON has no form for infinity, so the list cannot be encoded.
  list[0].priceIn = std::numeric_limits<double>::infinity();
  registry->save(list);
  EXPECT_EQ(SettingsStore(store->db()).get("providers"), before);
  // The registry goes on with the given list although the table keeps the old one; a new registry
  // would see the old values again.
  EXPECT_TRUE(std::isinf(registry->providers()[0].priceIn));
}

TEST_F(ProviderEditTest, SettingsReadAfreshAndFallBackToDefaults) {
  EXPECT_EQ(registry->settings(), EngineSettings{});
  registry->updateSettings([](EngineSettings& s) { s.scanProviderID = "grok"; });
  EXPECT_EQ(registry->settings().scanProviderID, "grok");
  // Valid JSON, but an array where the settings are an object. It reads as the defaults, even
  // though this registry has just given the earlier settings, so nothing is served from a cache.
  SettingsStore(store->db()).set("settings", "[1,2]");
  EXPECT_EQ(registry->settings(), EngineSettings{});
  EngineSettings bad;
  bad.extremize = std::nan("");
  registry->setSettings(bad);
  // A NaN cannot be encoded either. The write is dropped, and even the unreadable text stays.
  EXPECT_EQ(SettingsStore(store->db()).get("settings"), "[1,2]");
}

// ---- Default prices --------------------------------------------------------------------------------------------

using ProviderPricesTest = ProviderFixture;

TEST_F(ProviderPricesTest, FillsOnceAndRewritesOnlyWhenSomethingChanged) {
  ProviderConfig gemini = ProviderConfig::defaults()[3];
  gemini.priceIn = gemini.priceOut = 0;
  SettingsStore(store->db()).set("providers", encodeProviderList({gemini}));
  ProviderRegistry& r = reopen();
  // This read is here to fill the cache; without it the check after the fill could not show that
  // the cache is dropped.
  EXPECT_EQ(r.provider("gemini")->priceIn, 0);  // cached before the fill
  r.fillDefaultPricesOnce();
  EXPECT_EQ(SettingsStore(store->db()).get("providers.priced"), "1");
  EXPECT_EQ(r.provider("gemini")->priceIn, 1.5);  // the cache was emptied
  EXPECT_EQ(test::decodeProviderList(*SettingsStore(store->db()).get("providers"))[0].priceOut, 7.5);

  // Marked: a later zero price stays.
  SettingsStore(store->db()).set("providers", encodeProviderList({gemini}));
  // A zero price set after the fill is the owner's own, and the marker keeps a new start from
  // undoing it.
  reopen().fillDefaultPricesOnce();
  EXPECT_EQ(test::decodeProviderList(*SettingsStore(store->db()).get("providers"))[0].priceIn, 0);

  // Unreadable or absent lists are left alone, and the marker is set all the same.
  SettingsStore(store->db()).set("providers.priced", "0");
  SettingsStore(store->db()).set("providers", "garbage");
  // A list that cannot be read is no reason to try again at each start, so the marker is set
  // although no price was filled in.
  reopen().fillDefaultPricesOnce();
  EXPECT_EQ(SettingsStore(store->db()).get("providers"), "garbage");
  EXPECT_EQ(SettingsStore(store->db()).get("providers.priced"), "1");
}

// ---- Clients and discovery --------------------------------------------------------------------------------------

using ProviderClientTest = ProviderFixture;

TEST_F(ProviderClientTest, AProviderWithoutItsKeyGetsNoClientAndListsNothing) {
  const ProviderConfig openai = ProviderConfig::defaults()[2];
  try {
    registry->client(openai);
    FAIL() << "expected an error";
  } catch (const LLMError& e) {
    EXPECT_EQ(e.kind(), LLMError::Kind::NotConfigured);
    // A missing key has its own message, apart from the one for a key that is there but holds a
    // control character.
    EXPECT_STREQ(e.what(), "OpenAI has no API key. Add one in Settings.");
  }
  // Listing the models does not throw for the same provider: a missing key gives an empty list.
  EXPECT_TRUE(registry->models(openai).empty());
  secrets.write(Keychain::kService, "openai", "k");
  EXPECT_NE(registry->client(openai), nullptr);
}

TEST_F(ProviderClientTest, EachKindGetsItsClient) {
  for (const ProviderConfig& c : ProviderConfig::defaults()) {
    if (c.needsKey) secrets.write(Keychain::kService, c.id, "k");
  }
  const auto& d = ProviderConfig::defaults();
  // The cast gives null for any other class, so each line checks the real type behind the common
  // interface.
  EXPECT_NE(dynamic_cast<GrokClient*>(registry->client(d[0]).get()), nullptr);
  EXPECT_NE(dynamic_cast<ClaudeClient*>(registry->client(d[1]).get()), nullptr);
  EXPECT_NE(dynamic_cast<OpenAICompatibleClient*>(registry->client(d[2]).get()), nullptr);
  EXPECT_NE(dynamic_cast<GeminiClient*>(registry->client(d[3]).get()), nullptr);
  EXPECT_NE(dynamic_cast<OllamaClient*>(registry->client(d[7]).get()), nullptr);
  EXPECT_NE(dynamic_cast<AppleOnDeviceClient*>(registry->client(d[8]).get()), nullptr);
  const struct {
    size_t index;
    CLIClient::Tool tool;
  } tools[] = {{4, CLIClient::Tool::ClaudeCode}, {5, CLIClient::Tool::Grok}, {6, CLIClient::Tool::Codex}};
  for (const auto& t : tools) {
    // Kept in a variable because the pointer from the cast is used for several checks and must not
    // outlive the client.
    const auto client = registry->client(d[t.index]);
    const auto* cli = dynamic_cast<CLIClient*>(client.get());
    ASSERT_NE(cli, nullptr) << d[t.index].id;
    EXPECT_EQ(cli->tool(), t.tool);
    // "~" is expanded to the home folder.
    EXPECT_EQ(cli->executable().find('~'), std::string::npos) << cli->executable();
  }
}

TEST_F(ProviderClientTest, ToolsRunWithoutTheKeyVariableOfAnyProvider) {
  // A stored record may name any variable as its key, and keeps naming it while disabled:
  // the registry reads it as that provider's key, so no tool may see it.
  ProviderConfig gateway = test::preset("openrouter").config;
  gateway.id = "gateway";
  gateway.keyEnvironmentVariable = "MY_GATEWAY_TOKEN";
  gateway.enabled = false;
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  // The built-in grok now names another variable for its key, so a fixed list of known names would
  // miss it.
  list[0].keyEnvironmentVariable = "XAI_TOKEN_FOR_WORK";
  list.push_back(gateway);
  registry->save(list);
  // Position 5 is grok-sub, a command-line tool. It gets the variables of the other providers too,
  // gateway included, although that one is disabled.
  const auto client = registry->client(ProviderConfig::defaults()[5]);
  const auto* cli = dynamic_cast<CLIClient*>(client.get());
  ASSERT_NE(cli, nullptr);
  const std::vector<std::string>& names = cli->keyVariables();
  for (const char* name : {"MY_GATEWAY_TOKEN", "XAI_TOKEN_FOR_WORK", "ANTHROPIC_API_KEY", "GEMINI_API_KEY"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // Providers without a key have an empty variable name, which must not end up among the names.
  EXPECT_EQ(std::find(names.begin(), names.end(), ""), names.end());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST_F(ProviderClientTest, ModelsOfAnOpenAICompatibleServerComeFromItsListing) {
  test::StubHttpServer server;
  server.on("GET", "/v1/models", {test::StubReply::json(200, R"({"data":[{"id":"qwen2.5"},{"id":"gemma3"}]})")});
  ProviderConfig lm = test::preset("lmstudio").config;
  lm.baseURL = server.url("/v1");
  const auto models = registry->models(lm);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[1].id, "gemma3");
  // The new reply takes the place of the first. An error status gives an empty list and no
  // exception.
  server.on("GET", "/v1/models", {test::StubReply::json(404, "{}")});
  EXPECT_TRUE(registry->models(lm).empty());
}

// Gives each test a server that lists an embedding model first and two chat models after it.
// Discovery has to skip the first entry, since such a model cannot answer prompts.
class ProviderDiscoveryTest : public ProviderFixture {
 protected:
  ProviderDiscoveryTest() {
    server.on("GET", "/api/tags",
              {test::StubReply::json(
                  200, R"({"models":[{"name":"nomic-embed-text"},{"name":"llama3.1:8b"},{"name":"qwen2.5"}]})")});
    onDevice = false;
  }
  test::StubHttpServer server;
};

TEST_F(ProviderDiscoveryTest, TwoServersAtOneAddressGetDifferentChatModels) {
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  list[7].baseURL = server.baseURL();
  ProviderConfig extra = test::preset("ollama-extra").config;
  extra.baseURL = server.baseURL();
  list.push_back(extra);
  storeList(list);
  registry->discoverLocalModels();
  // The two providers share an address, but each asks for itself.
  EXPECT_EQ(server.requestsTo("GET", "/api/tags").size(), 2u);
  EXPECT_EQ(registry->provider("ollama")->model, "llama3.1:8b");
  EXPECT_EQ(registry->provider("ollama")->cheapModel, "llama3.1:8b");
  // The first chat model is already in use by ollama at this address, so the second provider gets
  // the next one.
  EXPECT_EQ(registry->provider("ollama-extra")->model, "qwen2.5");
  const auto stored = test::decodeProviderList(*SettingsStore(store->db()).get("providers"));
  EXPECT_EQ(stored[9].model, "qwen2.5");
  // Providers with a model are not asked again.
  server.clearRequests();
  registry->discoverLocalModels();
  // Both providers have a model now, so a repeated discovery costs no request.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ProviderDiscoveryTest, OverrideAddressIsAskedButNeverSaved) {
  env.set("DROVI_OLLAMA_URL", server.baseURL());
  ProviderRegistry& r = reopen();
  r.discoverLocalModels();
  EXPECT_EQ(server.requestsTo("GET", "/api/tags").size(), 1u);
  EXPECT_EQ(r.provider("ollama")->model, "llama3.1:8b");
  EXPECT_EQ(r.provider("ollama")->baseURL, server.baseURL());
  const auto stored = test::decodeProviderList(*SettingsStore(store->db()).get("providers"));
  EXPECT_EQ(stored[7].id, "ollama");
  // The model found at the override address is stored, but next to the original address. The
  // cached record above shows the override.
  EXPECT_EQ(stored[7].baseURL, "http://localhost:11434");
  EXPECT_EQ(stored[7].model, "llama3.1:8b");
}

TEST_F(ProviderDiscoveryTest, AServerWithoutChatModelsOrNotAnsweringLeavesTheProviderWithoutAModel) {
  // Replaces the fixture's reply with one that holds no chat model.
  server.on("GET", "/api/tags", {test::StubReply::json(200, R"({"models":[{"name":"nomic-embed-text"}]})")});
  std::vector<ProviderConfig> list = ProviderConfig::defaults();
  list[7].baseURL = server.baseURL();
  ProviderConfig dead = test::preset("lmstudio").config;
  dead.baseURL = "http://127.0.0.1:1/v1";  // nothing listens there
  list.push_back(dead);
  storeList(list);
  registry->discoverLocalModels();
  EXPECT_EQ(registry->provider("ollama")->model, "");
  EXPECT_EQ(registry->provider("lmstudio")->model, "");
  // Without a model the provider is not ready, so no task is sent to a server that cannot answer
  // it.
  EXPECT_FALSE(registry->isReady(*registry->provider("ollama")));
}

// The start-up leaves its discovery for the first use of the list: a process that never
// reads the list asks no server; every reader and edit sees the list as discovered.
TEST_F(ProviderDiscoveryTest, TheStartUpsDiscoveryRunsOnceAtTheFirstReadOrEditOfTheList) {
  env.set("DROVI_OLLAMA_URL", server.baseURL());
  struct Case {
    const char* firstUse;
    std::function<std::string(ProviderRegistry&)> use;  // the Ollama provider's model it sees
  };
  const Case cases[] = {
      {"a read", [](ProviderRegistry& r) { return r.provider("ollama")->model; }},
      {"an edit",
       [](ProviderRegistry& r) {
         std::string seen;
         r.update([&](std::vector<ProviderConfig>& list) {
           for (const ProviderConfig& c : list) {
             if (c.id == "ollama") seen = c.model;
           }
           // Returning false says that the edit changed nothing. The model checked in the table
           // below therefore comes from the discovery.
           return false;
         });
         return seen;
       }},
  };
  for (const Case& c : cases) {
    // Removes the model found in the round before; with it there would be nothing left to
    // discover.
    store->db().execute("DELETE FROM kv WHERE key = 'providers'");
    server.clearRequests();
    ProviderRegistry& r = reopen();
    // This call only notes that a discovery is due. The request count below is still zero after
    // it.
    r.discoverLocalModelsOnFirstUse();
    // The settings are not the list.
    r.settings();
    // Reading the settings must not start the discovery, or a command that needs no provider would
    // wait for a server.
    EXPECT_EQ(server.requestCount(), 0u) << c.firstUse;
    EXPECT_EQ(c.use(r), "llama3.1:8b") << c.firstUse;
    EXPECT_EQ(server.requestsTo("GET", "/api/tags").size(), 1u) << c.firstUse;
    EXPECT_EQ(test::decodeProviderList(*SettingsStore(store->db()).get("providers"))[7].model, "llama3.1:8b")
        << c.firstUse;
    // Later uses find it done.
    r.providers();
    // The count is still the one request of the first use.
    EXPECT_EQ(server.requestCount(), 1u) << c.firstUse;
  }
}

TEST_F(ProviderDiscoveryTest, ThreadsReadingTheListFirstTogetherAllSeeTheDiscoveredModel) {
  env.set("DROVI_OLLAMA_URL", server.baseURL());
  ProviderRegistry& r = reopen();
  r.discoverLocalModelsOnFirstUse();
  constexpr int kReaders = 4;
  // Holds the threads until all four have started, so that their first reads overlap.
  std::latch ready(kReaders);
  std::vector<std::string> seen(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      ready.arrive_and_wait();
      // Each thread writes to its own element of a vector that does not change size, so no lock is
      // needed.
      seen[static_cast<size_t>(i)] = r.provider("ollama")->model;
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(seen, std::vector<std::string>(kReaders, "llama3.1:8b"));
  // One thread runs the discovery and the others wait for its result. A reader that did not wait
  // would have seen an empty model above.
  EXPECT_EQ(server.requestsTo("GET", "/api/tags").size(), 1u);
}

TEST_F(ProviderDiscoveryTest, ADiscoveryLeftForLaterRunsBeforeAnExplicitOne) {
  env.set("DROVI_OLLAMA_URL", server.baseURL());
  ProviderRegistry& r = reopen();
  r.discoverLocalModelsOnFirstUse();
  // A command that asks again (add-provider, scan): the start's discovery first, then its
  // own, which finds the provider with a model and asks nobody.
  r.discoverLocalModels();
  // One request in total: the deferred discovery made it, and the explicit one found the model
  // already set.
  EXPECT_EQ(server.requestsTo("GET", "/api/tags").size(), 1u);
  EXPECT_EQ(r.provider("ollama")->model, "llama3.1:8b");
}

}  // namespace
}  // namespace drovi

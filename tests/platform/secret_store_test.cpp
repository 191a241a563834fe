#include "drovi/platform/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "drovi/providers/keychain.h"
#include "support/cli_runner.h"
#include "support/env_guard.h"

namespace drovi {
namespace {

TEST(MemorySecretStoreTest, KeepsItemsPerServiceAndAccount) {
  MemorySecretStore store;
  EXPECT_EQ(store.read("s", "a"), std::nullopt);
  store.write("s", "a", "one");
  store.write("t", "a", "two");
  EXPECT_EQ(store.read("s", "a"), "one");
  EXPECT_EQ(store.read("t", "a"), "two");
  store.write("s", "a", "three");
  EXPECT_EQ(store.read("s", "a"), "three");
  store.remove("s", "a");
  store.remove("s", "never");
  EXPECT_EQ(store.read("s", "a"), std::nullopt);
  EXPECT_EQ(store.read("t", "a"), "two");
  store.refuseChanges(true);
  EXPECT_THROW(store.write("t", "a", "x"), SecretStoreError);
  EXPECT_THROW(store.remove("t", "a"), SecretStoreError);
  EXPECT_EQ(store.read("t", "a"), "two");
}

TEST(SecretStoreSelectionTest, UseSecretStoreSwapsTheProcessStore) {
  MemorySecretStore store;
  SecretStore* before = useSecretStore(&store);
  EXPECT_EQ(&secretStore(), &store);
  EXPECT_EQ(useSecretStore(before), &store);
  EXPECT_EQ(&secretStore(), before != nullptr ? before : &systemSecretStore());
}

// Without a session bus the system store is absent: reads find nothing at once and
// changes fail with a clear message. Each case runs in a fresh process, since the store
// decides once per process.
TEST(SystemSecretStoreTest, WithoutASessionBusReadsFindNothingAndWritesFailClearly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* address : {"", "unix:path=/nonexistent/drovi-test-bus"}) {
    SCOPED_TRACE(address);
    test::EnvGuard env;
    env.unset("XDG_RUNTIME_DIR");
    env.unset("DROVI_NO_KEYCHAIN");
    if (*address == '\0') {
      env.unset("DBUS_SESSION_BUS_ADDRESS");
    } else {
      env.set("DBUS_SESSION_BUS_ADDRESS", address);
    }
    EXPECT_EXIT(
        {
          SecretStore& store = systemSecretStore();
          if (store.read("local.drovi.app", "grok")) std::exit(2);
          try {
            store.write("local.drovi.app", "grok", "value");
            std::exit(3);
          } catch (const SecretStoreError& e) {
            if (std::string(e.what()).find("No Secret Service is available") != 0) std::exit(4);
          }
          try {
            store.remove("local.drovi.app", "grok");
            std::exit(5);
          } catch (const SecretStoreError&) {
          }
          std::exit(Keychain::set("value", "grok") ? 6 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// ---- Against a real Secret Service -----------------------------------------------------------
//
// These run only inside tests/secret_service_session.sh, which starts a private D-Bus
// session with its own unlocked keyring and sets DROVI_SECRET_SERVICE_TEST; they never
// touch the keyring of the person running the tests.

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DROVI_SECRET_SERVICE_TEST") == nullptr) {
      GTEST_SKIP() << "runs only inside the private Secret Service session";
    }
    env.unset("DROVI_NO_KEYCHAIN");
    previous = useSecretStore(nullptr);
  }
  void TearDown() override { useSecretStore(previous); }

  SecretStore& store() { return systemSecretStore(); }

  test::EnvGuard env;
  SecretStore* previous = nullptr;
};

TEST_F(SecretServiceTest, StoresReadsReplacesAndDeletesUnderBothServices) {
  for (const char* service : {"local.drovi.app", "local.velmo.app"}) {
    SCOPED_TRACE(service);
    const std::string account = std::string("acct-") + service;
    EXPECT_EQ(store().read(service, account), std::nullopt);
    ASSERT_NO_THROW(store().write(service, account, "first-key"));
    EXPECT_EQ(store().read(service, account), "first-key");
    ASSERT_NO_THROW(store().write(service, account, "second-kéy ✓"));
    EXPECT_EQ(store().read(service, account), "second-kéy ✓");
    EXPECT_NO_THROW(store().remove(service, account));
    EXPECT_EQ(store().read(service, account), std::nullopt);
    EXPECT_NO_THROW(store().remove(service, account));  // nothing left to remove
  }
}

TEST_F(SecretServiceTest, ServicesAndAccountsAreKeptApart) {
  store().write("local.drovi.app", "shared", "current");
  store().write("local.velmo.app", "shared", "legacy");
  store().write("local.drovi.app", "other", "other");
  EXPECT_EQ(store().read("local.drovi.app", "shared"), "current");
  EXPECT_EQ(store().read("local.velmo.app", "shared"), "legacy");
  EXPECT_EQ(store().read("local.drovi.app", "other"), "other");

  // The Keychain over the real store: an empty value removes the current item only.
  EXPECT_EQ(Keychain::get("shared"), "current");
  EXPECT_TRUE(Keychain::set("", "shared"));
  EXPECT_EQ(Keychain::get("shared"), "legacy");
  EXPECT_TRUE(Keychain::set("renewed", "shared"));
  EXPECT_EQ(Keychain::get("shared"), "renewed");
  store().remove("local.drovi.app", "shared");
  store().remove("local.velmo.app", "shared");
  store().remove("local.drovi.app", "other");
}

// libsecret is loaded on first use: when it cannot be loaded (not installed, or a build
// without one of its functions), the store is absent exactly as without a session bus, even
// though a Secret Service answers, and a working store in the same process is unaffected.
TEST_F(SecretServiceTest, AStoreWhoseLibraryCannotBeLoadedCountsAsAbsent) {
  store().write("local.drovi.app", "unloadable", "held");
  for (const char* library : {"libdrovi-no-such-library.so.0", "libc.so.6"}) {
    SCOPED_TRACE(library);
    const std::unique_ptr<SecretStore> missing = secretServiceStore(library);
    EXPECT_EQ(missing->read("local.drovi.app", "unloadable"), std::nullopt);
    try {
      missing->write("local.drovi.app", "unloadable", "other");
      ADD_FAILURE() << "the write did not fail";
    } catch (const SecretStoreError& e) {
      EXPECT_EQ(std::string(e.what()).find("No Secret Service is available"), 0u) << e.what();
    }
    EXPECT_THROW(missing->remove("local.drovi.app", "unloadable"), SecretStoreError);
  }
  const std::unique_ptr<SecretStore> loaded = secretServiceStore("libsecret-1.so.0");
  EXPECT_EQ(loaded->read("local.drovi.app", "unloadable"), "held");
  EXPECT_EQ(store().read("local.drovi.app", "unloadable"), "held");
  store().remove("local.drovi.app", "unloadable");
}

TEST_F(SecretServiceTest, AnItemStoredByAnotherProgramIsReadAtTheNextCall) {
  EXPECT_EQ(store().read("local.drovi.app", "by-hand"), std::nullopt);
  const auto stored = test::runProgram(
      "/bin/sh", {"-c", "printf %s hand-made | secret-tool store --label=x service local.drovi.app account by-hand"});
  ASSERT_EQ(stored.exitStatus, 0) << stored.err;
  EXPECT_EQ(store().read("local.drovi.app", "by-hand"), "hand-made");
  store().write("local.drovi.app", "by-hand", "replaced");
  const auto looked =
      test::runProgram("/usr/bin/secret-tool", {"lookup", "service", "local.drovi.app", "account", "by-hand"});
  EXPECT_EQ(looked.out, "replaced");
  store().remove("local.drovi.app", "by-hand");
  EXPECT_EQ(store().read("local.drovi.app", "by-hand"), std::nullopt);
}

}  // namespace
}  // namespace drovi

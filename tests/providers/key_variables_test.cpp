// The registry of key variables is the one list of the program's secrets: every built-in and
// preset provider's variable is in it under the provider's id, each service's key is looked up
// through its own entry (its variable, then its keychain account), and a command-line tool's
// environment loses every variable the registry holds.
#include "drovi/records/key_variables.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drovi/intake/indicators.h"
#include "drovi/intake/search.h"
#include "drovi/llm/cli_client.h"
#include "drovi/metaculus/metaculus_client.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/providers/sentrel_link.h"
#include "provider_test_fixture.h"

namespace drovi {
namespace {

TEST(KeyVariablesTest, EveryProvidersAndServicesKeyIsInTheRegistryOnce) {
  std::set<std::string_view> variables, accounts;
  for (const KeyVariable& key : KeyVariables::all) {
    EXPECT_TRUE(variables.insert(key.variable).second) << key.variable;
    EXPECT_TRUE(accounts.insert(key.account).second) << key.account;
    EXPECT_FALSE(key.purpose.empty()) << key.variable;
    EXPECT_EQ(KeyVariables::find(key.variable), &key);
  }
  std::vector<ProviderConfig> providers = ProviderConfig::defaults();
  for (const ProviderPreset& preset : ProviderPreset::catalog()) providers.push_back(preset.config);
  for (const ProviderConfig& provider : providers) {
    if (provider.keyEnvironmentVariable.empty()) continue;
    SCOPED_TRACE(provider.id);
    const KeyVariable* key = KeyVariables::find(provider.keyEnvironmentVariable);
    ASSERT_NE(key, nullptr) << provider.keyEnvironmentVariable << " is not in the registry";
    EXPECT_EQ(key->account, provider.id);
  }
  for (const SearchService::Value value : SearchService::allCases) {
    const SearchService service(value);
    SCOPED_TRACE(service.id());
    if (!service.needsKey()) {
      EXPECT_EQ(service.keyVariable(), nullptr);
      continue;
    }
    ASSERT_NE(service.keyVariable(), nullptr);
    const KeyVariable* listed = KeyVariables::find(service.keyEnvironmentVariable());
    ASSERT_NE(listed, nullptr);
    EXPECT_TRUE(*listed == *service.keyVariable());
    EXPECT_EQ(service.keyVariable()->account, service.account());
  }
  EXPECT_EQ(KeyVariables::find("METACULUS_TOKEN")->account, Metaculus::tokenAccount);
  for (const char* variable : {"FRED_API_KEY", "DROVI_SENTREL_KEY", "DROVI_SENTREL_URL"}) {
    EXPECT_NE(KeyVariables::find(variable), nullptr) << variable;
  }
}

// Each service's lookup, run with the registry's variable set, then with only the keychain item
// under the registry's account: a service that named another variable or account would miss.
using KeyLookupTest = test::ProviderFixture;

TEST_F(KeyLookupTest, EachServiceReadsItsKeyThroughItsRegistryEntry) {
  const auto search = [](SearchService::Value value) {
    return [value] { return SearchService(value).key().value_or(""); };
  };
  const ProviderConfig grok = ProviderConfig::defaults()[0];
  const std::vector<std::pair<std::string, std::function<std::string()>>> lookups = {
      {"XAI_API_KEY", [grok] { return ProviderRegistry::apiKey(grok).value_or(""); }},
      {"PERPLEXITY_API_KEY", search(SearchService::perplexity)},
      {"BRAVE_API_KEY", search(SearchService::brave)},
      {"EXA_API_KEY", search(SearchService::exa)},
      {"FRED_API_KEY", [] { return Indicators::key(); }},
      {"METACULUS_TOKEN", [] { return Metaculus::token().value_or(""); }},
      {"DROVI_SENTREL_KEY", [] { return SentrelLink::key(); }},
      {"DROVI_SENTREL_URL", [] { return SentrelLink::url(); }},
  };
  for (const KeyVariable& key : KeyVariables::all) env.unset(std::string(key.variable));
  for (const auto& [variable, lookUp] : lookups) {
    SCOPED_TRACE(variable);
    const KeyVariable& key = *KeyVariables::find(variable);
    EXPECT_EQ(lookUp(), "");
    secrets.write(Keychain::kService, key.account, "from the keychain");
    EXPECT_EQ(lookUp(), "from the keychain");
    env.set(variable, "from the environment");
    EXPECT_EQ(lookUp(), "from the environment");
    env.unset(variable);
    secrets.remove(Keychain::kService, key.account);
  }
}

// The one lookup: the variable first, an empty one counting or not as the service's rule
// says; the keychain unless switched off; an empty item is none; where it came from.
TEST_F(KeyLookupTest, TheVariableThenTheKeychainWithTheSourceNamed) {
  using Keychain::EmptyVariable;
  env.unset("FRED_API_KEY");
  const KeyVariable& fred = KeyVariables::fred;
  EXPECT_EQ(Keychain::lookUp(fred), std::nullopt);
  secrets.write(Keychain::kService, "fred-key", "");
  EXPECT_EQ(Keychain::lookUp(fred), std::nullopt);
  secrets.write(Keychain::kService, "fred-key", "stored");
  std::optional<Keychain::FoundKey> found = Keychain::lookUp(fred);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, "stored");
  EXPECT_EQ(found->source, "the keychain item \"fred-key\"");
  env.set("FRED_API_KEY", "");
  EXPECT_EQ(Keychain::lookUp(fred)->value, "stored");
  EXPECT_EQ(Keychain::lookUp(fred, EmptyVariable::counts)->value, "");
  EXPECT_EQ(Keychain::lookUp(fred, EmptyVariable::counts)->source, "FRED_API_KEY");
  env.set("DROVI_NO_KEYCHAIN", "");
  EXPECT_EQ(Keychain::lookUp(fred), std::nullopt);
  env.set("FRED_API_KEY", "fred\r\n");
  found = Keychain::lookUp(fred);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->holdsControlCharacter());
  // No variable at all: the keychain alone (a stored provider whose record names none).
  env.unset("DROVI_NO_KEYCHAIN");
  EXPECT_EQ(Keychain::lookUp("", "fred-key")->value, "stored");
}

TEST(KeyVariablesTest, AToolsEnvironmentLosesEveryVariableOfTheRegistry) {
  std::vector<std::string> inherited = {"HOME=/home/u", "LANG=C"};
  for (const KeyVariable& key : KeyVariables::all) inherited.push_back(std::string(key.variable) + "=secret");
  EXPECT_EQ(CLIClient::withoutKeys(inherited), (std::vector<std::string>{"HOME=/home/u", "LANG=C"}));
}

}  // namespace
}  // namespace drovi

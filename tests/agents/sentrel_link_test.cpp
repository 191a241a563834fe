// The fleet link: where its address and key come from, the key header, the saving of an edited
// address and key, and the order of a request body's members.
#include "drovi/providers/sentrel_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/platform/secret_store.h"
#include "support/env_guard.h"

namespace drovi {
namespace {

// The link reads its items under this service name. With another name here, the values a test
// stores would not be found.
constexpr std::string_view kLinkService = "local.drovi.app";

// Puts a secret store in memory in place of the current one while a test runs, so the real
// keychain is neither read nor changed.
class SentrelLinkSources : public ::testing::Test {
 protected:
  SentrelLinkSources() {
    previous_ = useSecretStore(&secrets_);
    // Variables set on the machine that runs the tests would win over the keychain values, so all
    // three are cleared first.
    for (const char* name : {"DROVI_SENTREL_URL", "DROVI_SENTREL_KEY", "DROVI_NO_KEYCHAIN"}) env_.unset(name);
  }
  // This body runs before the members are destroyed, so the previous store is back in place before
  // secrets_ goes away.
  ~SentrelLinkSources() override { useSecretStore(previous_); }

  // Writes past the checks of SentrelLink::save, which lets a test store a value as it likes, such
  // as a key with a line break.
  void keychain(const std::string& account, const std::string& value) { secrets_.write(kLinkService, account, value); }
  std::optional<std::string> stored(const std::string& account) { return secrets_.read(kLinkService, account); }

  test::EnvGuard env_;
  MemorySecretStore secrets_;
  SecretStore* previous_ = nullptr;
};

TEST_F(SentrelLinkSources, EnvironmentFirstEvenWhenEmptyThenKeychain) {
  keychain("sentrel-url", "https://stored.example/hook");
  keychain("sentrel-key", "stored-key");
  EXPECT_EQ(SentrelLink::url(), "https://stored.example/hook");
  EXPECT_EQ(SentrelLink::key(), "stored-key");
  EXPECT_TRUE(SentrelLink::isConfigured());

  // An empty variable is an answer: the fleet is unset, whatever the keychain holds.
  env_.set("DROVI_SENTREL_URL", "");
  env_.set("DROVI_SENTREL_KEY", "");
  EXPECT_EQ(SentrelLink::url(), "");
  EXPECT_EQ(SentrelLink::key(), "");
  EXPECT_FALSE(SentrelLink::isConfigured());

  // url() returns what is set, even if it cannot be used; whether the fleet counts as configured
  // is a separate check of the kind of address.
  env_.set("DROVI_SENTREL_URL", "ftp://fleet.example/hook");
  EXPECT_FALSE(SentrelLink::isConfigured());

  env_.unset("DROVI_SENTREL_URL");
  env_.unset("DROVI_SENTREL_KEY");
  // The keychain still holds both items from the start of the test, so the empty results show that
  // this variable shuts it out.
  env_.set("DROVI_NO_KEYCHAIN", "1");
  EXPECT_EQ(SentrelLink::url(), "");
  EXPECT_EQ(SentrelLink::key(), "");
}

TEST_F(SentrelLinkSources, AKeyWithAControlCharacterIsNoKeyAndItsProblemHidesIt) {
  EXPECT_EQ(SentrelLink::keyProblem(), std::nullopt);
  keychain("sentrel-key", "sec\nret");
  EXPECT_EQ(SentrelLink::key(), "");
  // The message names the place to look and not the value, so a key cannot end up in a log or on
  // the screen.
  EXPECT_EQ(SentrelLink::keyProblem(), "the keychain item \"sentrel-key\" holds a control character");

  // A tab, a carriage return, the delete character, and U+0085, a control character that takes two
  // bytes in UTF-8.
  for (const std::string& bad :
       {std::string("k\tey"), std::string("key\r"), std::string("k\x7f"), std::string("k\xc2\x85y")}) {
    // The bad keychain key is still stored, but the environment comes first, so the problem named
    // is now that of the variable.
    env_.set("DROVI_SENTREL_KEY", bad);
    EXPECT_EQ(SentrelLink::key(), "");
    const std::optional<std::string> problem = SentrelLink::keyProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "DROVI_SENTREL_KEY holds a control character");
  }
  // Both bytes of this letter lie above 0x7f, so a check that refused all bytes beyond ASCII would
  // fail here.
  env_.set("DROVI_SENTREL_KEY", "k\xc3\xa9y");  // é is no control character
  EXPECT_EQ(SentrelLink::key(), "k\xc3\xa9y");
  EXPECT_EQ(SentrelLink::keyProblem(), std::nullopt);
}

// save returns nothing when it succeeds and the message when it refuses. The address is checked
// before anything is written, so a bad address also keeps a good key from being stored.
TEST_F(SentrelLinkSources, SaveChecksTheAddressAndCutsAPastedHeaderLine) {
  const std::string addressMessage =
      "The address must be a web address starting with https://. What was entered looks like something else, "
      "perhaps the key.";
  struct Case {
    const char* name;
    std::string address;
    std::string key;
    std::optional<std::string> message;
    std::optional<std::string> url;  // stored afterwards
    std::optional<std::string> storedKey;
  } cases[] = {
      {"both trimmed", "  https://fleet.example/hook\n", " k1 ", std::nullopt, "https://fleet.example/hook", "k1"},
      {"not a web address: nothing stored", "fleet.example/hook", "k2", addressMessage, std::nullopt, std::nullopt},
      {"a key pasted as the address", "Bearer abc", "", addressMessage, std::nullopt, std::nullopt},
      {"a space inside", "https://fleet.example/a b", "k3", addressMessage, std::nullopt, std::nullopt},
      {"header line, empty address", "", "Authorization: Bearer  k4\t", std::nullopt, std::nullopt, "k4"},
      {"any case", "", "authorization:bearer k5", std::nullopt, std::nullopt, "k5"},
      {"bearer alone", "", "BEARER k6", std::nullopt, std::nullopt, "k6"},
      {"plain http", "http://127.0.0.1:9/hook", "", std::nullopt, "http://127.0.0.1:9/hook", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both items are removed before each case, so an absent value afterwards means that this case
    // stored nothing.
    secrets_.remove(kLinkService, "sentrel-url");
    secrets_.remove(kLinkService, "sentrel-key");
    EXPECT_EQ(SentrelLink::save(c.address, c.key), c.message);
    EXPECT_EQ(stored("sentrel-url"), c.url);
    EXPECT_EQ(stored("sentrel-key"), c.storedKey);
  }
  // Empty values leave the stored ones alone.
  keychain("sentrel-url", "https://old.example");
  keychain("sentrel-key", "old");
  EXPECT_EQ(SentrelLink::save("", ""), std::nullopt);
  EXPECT_EQ(stored("sentrel-url"), "https://old.example");
  EXPECT_EQ(stored("sentrel-key"), "old");
}

TEST(SentrelLinkHeader, BearerOnlyForAuthorizationAndNothingWithoutAKey) {
  using Header = std::optional<std::pair<std::string, std::string>>;
  // The name is compared without regard to case but sent as written. A key that already starts
  // with "Bearer " in any case is left alone; "Bearerk" lacks the space, so it is a plain key and
  // gets the prefix. Under another header name the key goes out unchanged.
  const struct {
    std::string name;
    std::string key;
    Header expected;
  } cases[] = {
      {"Authorization", "k", Header({"Authorization", "Bearer k"})},
      {"authorization", "k", Header({"authorization", "Bearer k"})},
      {"Authorization", "Bearer k", Header({"Authorization", "Bearer k"})},
      {"Authorization", "bEaReR k", Header({"Authorization", "bEaReR k"})},
      {"Authorization", "Bearerk", Header({"Authorization", "Bearer Bearerk"})},
      {"X-Sentrel-Key", "k", Header({"X-Sentrel-Key", "k"})},
      {"X-Sentrel-Key", "Bearer k", Header({"X-Sentrel-Key", "Bearer k"})},
      {"Authorization", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SentrelLink::keyHeader(c.name, c.key), c.expected) << c.name << " " << c.key;

  for (const char* good : {"Authorization", "X-Key_1", "a.b~c"}) EXPECT_TRUE(SentrelLink::isHeaderName(good)) << good;
  // A colon or a line break would end the name early and change the meaning of what follows, and a
  // space or a letter beyond ASCII is not allowed in a header name.
  for (const char* bad : {"", "X Key", "X:Key", "X-Key\r\nHost", "Key\xc3\xa9"}) {
    EXPECT_FALSE(SentrelLink::isHeaderName(bad)) << bad;
  }
}

TEST(SentrelLinkBody, IdentityFirstDossierLastTheRestInByteOrder) {
  // Seven keys come first in a fixed order, from action to seat, and those that are absent are
  // left out. The others follow by byte value, which puts capitals before the underscore and the
  // underscore before small letters: Zed, _x, answer_format. The dossier closes the body.
  const struct {
    const char* name;
    JSONValue::Object fields;
    std::string expected;
  } cases[] = {
      {"the example",
       {{"dossier", "D"}, {"zeta", 1}, {"action", "research"}, {"alpha", true}, {"question", "Q?"}, {"id", "drv-1"}},
       R"({"action":"research","id":"drv-1","question":"Q?","alpha":true,"zeta":1,"dossier":"D"})"},
      {"every fixed key",
       {{"seat", "s"},
        {"horizon", "by 2027-01-01"},
        {"context", "c"},
        {"question_id", 7},
        {"answer_format", "f"},
        {"Zed", 0},
        {"_x", 0},
        {"dossier", "d"},
        {"question", "q"},
        {"id", "i"},
        {"action", "a"}},
       R"({"action":"a","id":"i","question_id":7,"question":"q","context":"c","horizon":"by 2027-01-01","seat":"s",)"
       R"("Zed":0,"_x":0,"answer_format":"f","dossier":"d"})"},
      {"nested values compact, keys sorted, slashes plain",
       {{"url", "https://a.example/b"}, {"extra", JSONValue::object({{"z", 1}, {"a", JSONValue::array({1.5, "x"})}})}},
       R"({"extra":{"a":[1.5,"x"],"z":1},"url":"https://a.example/b"})"},
      {"keys that need escaping", {{"a\"b", "line\nbreak"}}, R"({"a\"b":"line\nbreak"})"},
      {"nothing", {}, "{}"},
  };
  for (const auto& c : cases) {
    // Compared as text, because the order of members would not show in a comparison of parsed
    // objects.
    EXPECT_EQ(SentrelLink::body(c.fields), c.expected) << c.name;
    // The body is one JSON object holding the fields unchanged.
    EXPECT_EQ(JSONValue::parse(SentrelLink::body(c.fields)), JSONValue(c.fields)) << c.name;
  }
}

TEST(SentrelLinkRequest, PostsTheBodyToTheAddressExactly) {
  // The address carries a query, which must arrive unchanged.
  const HTTPRequest request =
      SentrelLink::request("https://fleet.example/hook?x=1", {{"id", "drv-1"}}, "Authorization", "k");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://fleet.example/hook?x=1");
  EXPECT_EQ(request.timeoutSeconds, 60);
  EXPECT_EQ(request.body, R"({"id":"drv-1"})");
  // The whole list is compared, so an additional header would fail the test as well as a missing
  // one.
  EXPECT_EQ(request.headers, (HTTPHeaders{{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}}));
  // Without a key the header is left out altogether and not sent with an empty value.
  EXPECT_EQ(SentrelLink::request("https://f", {}, "Authorization", "").headers,
            (HTTPHeaders{{"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace drovi

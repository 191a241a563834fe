#include "drovi/records/settings_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "drovi/records/engine_settings.h"

namespace drovi {
namespace {

// A setting added to the record and not to the table would be out of every editor's reach;
// one whose default its own range refuses could never be set back by hand.
TEST(SettingsTable, HoldsEveryMemberOfTheDocumentOnceAndTakesEachDefault) {
  const EngineSettings defaults;
  const JSONValue document = defaults.toJSON();
  std::set<std::string> members;
  for (const auto& [name, value] : *document.objectValue()) members.insert(name);

  std::set<std::string> keys;
  for (const SettingInfo& setting : settingsTable()) {
    SCOPED_TRACE(std::string(setting.key));
    EXPECT_TRUE(keys.insert(std::string(setting.key)).second) << "listed twice";
    EXPECT_EQ(setting.screen.rfind("Settings > ", 0), 0u);
    EXPECT_FALSE(setting.meaning.empty());
    EXPECT_EQ(findSetting(setting.key), &setting);
    const JSONValue fallback = document[setting.key];
    EXPECT_EQ(settingValue(setting, settingText(setting, fallback)), fallback);
  }
  EXPECT_EQ(keys, members);
}

TEST(SettingsTable, EntriesOfOneScreenStandTogether) {
  std::set<std::string_view> closed;
  std::string_view current;
  for (const SettingInfo& setting : settingsTable()) {
    if (setting.screen == current) continue;
    EXPECT_TRUE(closed.insert(current).second) << setting.screen;
    EXPECT_FALSE(closed.count(setting.screen)) << setting.key << " stands apart from its screen";
    current = setting.screen;
  }
}

struct ValueCase {
  const char* key;
  const char* text;
  const char* stored;  // the member as JSON text; null when refused
};

TEST(SettingsTable, ValuesAreCheckedAgainstTheFormAndRange) {
  const std::vector<ValueCase> cases = {
      {"relayForecasts", "on", "true"},
      {"relayForecasts", "OFF", "false"},
      {"relayForecasts", "1", nullptr},
      {"webhookPort", "9797", "9797"},
      {"webhookPort", "0", nullptr},
      {"webhookPort", "65536", nullptr},
      {"webhookPort", "80.5", nullptr},
      {"webhookPort", "", nullptr},
      {"autoDeliberate", "-1", "-1"},
      {"sphereCursor", "12", nullptr},
      {"extremize", "1.25", "1.25"},
      {"extremize", "nan", nullptr},
      {"extremize", "1,25", nullptr},
      {"marketWeight", "11", nullptr},
      {"forecastEffort", "medium", "\"medium\""},
      {"forecastEffort", "Medium", nullptr},
      {"scanMethod", "model", "\"model\""},
      {"scanMethod", "web", nullptr},
      {"harvestFolder", "/srv/exchange/harvest", "\"/srv/exchange/harvest\""},
      {"secContact", "", "\"\""},
      {"sentrelHeader", "X-Fleet-Key", "\"X-Fleet-Key\""},
      {"sentrelHeader", "X Fleet", nullptr},
      {"sentrelHeader", "", nullptr},
      {"searchOrder", "exa, gdelt,brave", R"(["exa","gdelt","brave"])"},
      {"searchOff", "", "[]"},
      {"searchOff", "bing", nullptr},
      {"searchOff", "exa,,brave", nullptr},
      {"metaculusTournaments", "fall-aib-2025,minibench", R"(["fall-aib-2025","minibench"])"},
      {"taskModels", R"({"forecast":["grok","sentrel"]})", R"({"forecast":["grok","sentrel"]})"},
      {"taskModels", "{forecast}", nullptr},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.text);
    const SettingInfo* setting = findSetting(c.key);
    ASSERT_NE(setting, nullptr);
    if (c.stored == nullptr) {
      try {
        (void)settingValue(*setting, c.text);
        ADD_FAILURE() << "accepted";
      } catch (const SettingValueError& error) {
        // The message names the setting and the form it takes.
        EXPECT_EQ(std::string(error.what()), std::string(c.key) + " takes " + setting->allowedForm());
      }
      continue;
    }
    const JSONValue value = settingValue(*setting, c.text);
    EXPECT_EQ(value, JSONValue::parse(c.stored));
    EXPECT_EQ(settingMember(withSetting(EngineSettings{}, *setting, value), c.key), value);
  }
}

// The record reads its document tolerantly: a member it cannot read would quietly become the
// default, so an editor must refuse it instead of storing something else than was asked.
TEST(SettingsTable, AMemberTheRecordCannotReadIsRefused) {
  const std::vector<ValueCase> cases = {
      {"watchlist", R"([{"symbol":"SPY"}])", nullptr},
      {"watchlist", R"([{"symbol":"SPY","name":"S&P 500 fund","note":"x"}])", nullptr},
      {"watchlist", R"([{"symbol":"SPY","name":"S&P 500 fund"}])", "ok"},
      {"taskModels", R"({"forecast":"grok"})", nullptr},
      {"claudeShare", R"({"shared5h":"four"})", nullptr},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.text);
    const SettingInfo& setting = *findSetting(c.key);
    const JSONValue value = settingValue(setting, c.text);
    if (c.stored == nullptr) {
      EXPECT_THROW((void)withSetting(EngineSettings{}, setting, value), SettingValueError);
    } else {
      EXPECT_EQ(settingMember(withSetting(EngineSettings{}, setting, value), c.key), value);
    }
  }
}

TEST(SettingsTable, KeysAndTokensAreNoSettings) {
  for (const char* word : {"XAI_API_KEY", "apiKey", "METACULUS_TOKEN", "sentrel-key", "secret", "Password"}) {
    EXPECT_TRUE(isKeyName(word)) << word;
  }
  for (const SettingInfo& setting : settingsTable()) EXPECT_FALSE(isKeyName(setting.key)) << setting.key;
}

}  // namespace
}  // namespace drovi

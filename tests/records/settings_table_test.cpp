#include "drovi/records/settings_table.h"

#include <gtest/gtest.h>

#include <map>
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

// Whether `setting` takes a text of its own (as opposed to a number or a switch).
bool takesText(const SettingInfo& setting) {
  return setting.form == SettingForm::text || setting.form == SettingForm::headerName ||
         setting.form == SettingForm::textList || setting.form == SettingForm::json;
}

// The texts settings take go into request headers and addresses (secContact, sentrelHeader,
// the model names), file names (harvestFolder) and report lines: a control character in one
// breaks every request it goes into, so none is taken, by any text setting, raw or escaped in
// JSON; and each has a bound that fits its use.
TEST(SettingsTable, EveryTextSettingRefusesControlCharactersAndAnOverlongValue) {
  // A value each takes once "@" is replaced by `filler` (repeated to pad it); where the
  // characters under test go in.
  struct Sample {
    std::string text;
    char filler;
  };
  const std::map<std::string, Sample> samples = {
      {"extractionProviderID", {"gr@ok", 'a'}},
      {"scanProviderID", {"gr@ok", 'a'}},
      {"taskModels", {R"({"forecast":["gr@ok"]})", 'a'}},
      {"forecastEffort", {"high@", ' '}},
      {"embeddingModel", {"nomic-embed-text@", 'a'}},
      {"lightLocalModel", {"qwen3:8b@", 'a'}},
      {"claudeShare", {R"({"shared5h":4,"sharedWeek":40,"fable5h":4,"fableWeek":40,"n@te":0})", 'a'}},
      {"metaculusTournaments", {"fall-aib-2025,mini@bench", 'a'}},
      {"memberSearch", {"all@", ' '}},
      {"scanMethod", {"model@", ' '}},
      {"searchOrder", {"exa,@gdelt", ' '}},
      {"searchOff", {"exa,@brave", ' '}},
      {"watchlist", {R"([{"symbol":"SPY","name":"S&P 500 f@und"}])", 'a'}},
      {"secContact", {"analyst@@example.org", 'a'}},
      {"harvestFolder", {"/srv/exchange/har@vest", 'a'}},
      {"sentrelHeader", {"X-Fleet-@Key", 'a'}},
      {"autoDeepDiveTarget", {"sen@trel", 'a'}},
  };
  // Raw bytes, and the JSON escape that stands for each.
  const std::vector<std::pair<std::string, std::string>> controls = {
      {"\r\n", "\\r\\n"},        {"\n", "\\n"},     {"\r", "\\r"},       {"\t", "\\t"},
      {"\x1b[2J", "\\u001b[2J"}, {"\a", "\\u0007"}, {"\x7f", "\\u007f"}, {"\xc2\x85", "\\u0085"},
  };
  const auto with = [](const Sample& sample, const std::string& in) {
    std::string text = sample.text;
    const std::size_t at = text.rfind('@');
    return text.replace(at, 1, in);
  };
  const auto refused = [](const SettingInfo& setting, const std::string& text) {
    try {
      (void)settingValue(setting, text);
      return false;
    } catch (const SettingValueError& error) {
      EXPECT_EQ(std::string(error.what()), std::string(setting.key) + " takes " + setting.allowedForm());
      return true;
    }
  };
  for (const SettingInfo& setting : settingsTable()) {
    if (!takesText(setting)) continue;
    SCOPED_TRACE(std::string(setting.key));
    const auto sample = samples.find(std::string(setting.key));
    ASSERT_NE(sample, samples.end()) << "a text setting without a sample here";
    EXPECT_NO_THROW((void)settingValue(setting, with(sample->second, "")));
    for (const auto& [raw, escaped] : controls) {
      SCOPED_TRACE(::testing::PrintToString(raw));
      EXPECT_TRUE(refused(setting, with(sample->second, setting.form == SettingForm::json ? escaped : raw)));
    }
    if (setting.form == SettingForm::text && !setting.choices.empty()) continue;  // bounded by its choices
    ASSERT_GT(setting.maxCharacters, 0u);
    EXPECT_LE(setting.maxCharacters, 20'000u);
    const std::size_t rest = with(sample->second, "").size();
    ASSERT_LT(rest, setting.maxCharacters);
    const std::string longest = with(sample->second, std::string(setting.maxCharacters - rest, sample->second.filler));
    EXPECT_NO_THROW((void)settingValue(setting, longest));
    EXPECT_TRUE(
        refused(setting, with(sample->second, std::string(setting.maxCharacters - rest + 1, sample->second.filler))));
    // A hundred kilobytes is no setting's value.
    EXPECT_TRUE(refused(setting, with(sample->second, std::string(100 * 1024, sample->second.filler))));
  }
}

// "-0" is 0 wherever a number is taken, so the list and the stored document never show "-0".
TEST(SettingsTable, MinusZeroIsZero) {
  for (const char* key : {"monthlyBudgetUSD", "marketWeight", "autoDeepDiveMove", "sphereCursor"}) {
    SCOPED_TRACE(key);
    const SettingInfo& setting = *findSetting(key);
    const JSONValue value = settingValue(setting, "-0");
    EXPECT_EQ(value.text(), "0");
    EXPECT_EQ(settingText(setting, value), "0");
  }
}

TEST(SettingsTable, KeysAndTokensAreNoSettings) {
  for (const char* word : {"XAI_API_KEY", "apiKey", "METACULUS_TOKEN", "sentrel-key", "secret", "Password",
                           "sentrelKey", "fredKey", "grokApiKey", "xai_key", "GROQ_API_KEY", "MY_SERVICE_TOKEN"}) {
    EXPECT_TRUE(isKeyName(word)) << word;
  }
  // A word that merely contains "key" names no key: it is an unknown setting.
  for (const char* word : {"unknownKey", "keyboard", "monkeyBusiness", "My_Key", "tokenizer"}) {
    EXPECT_FALSE(isKeyName(word)) << word;
  }
  for (const SettingInfo& setting : settingsTable()) EXPECT_FALSE(isKeyName(setting.key)) << setting.key;
}

}  // namespace
}  // namespace drovi

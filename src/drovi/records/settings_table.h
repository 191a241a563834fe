#pragma once
// The settings table: for every member of the settings document (EngineSettings), the screen
// of a settings editor it belongs to, the form of value it takes, its range or its choices
// and one line of meaning. A settings editor (drovi-settings) lists, shows, checks and sets
// every setting through this one table, so that no setting needs code of its own.
//
// Defaults are not kept here: they are read from a default EngineSettings, so they cannot
// drift from the record. Keys and tokens are no settings (they live in the environment and
// the keychain): isKeyName tells such a word apart.
//
// Thread safety: the table is built once in a thread-safe way and never changes; the
// functions are pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/records/engine_settings.h"

namespace drovi {

// A value given for a setting is not of the form the setting takes. what() names the
// setting and the allowed form, such as "forecastEffort takes one of low, medium, high".
class SettingValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a setting's value is written on a command line. No text of any form may hold a control
// character (a line break, a tab, an escape, DEL, a C1 control), nor, inside the JSON of the
// json form, a text that does: the texts go into request headers, addresses, file names and
// report lines, which one of them would break.
enum class SettingForm {
  onOff,       // "on" or "off" (also "true"/"false", "yes"/"no")
  integer,     // a whole number from `min` to `max`
  number,      // a decimal number from `min` to `max` ("-0" is 0)
  text,        // any text; `choices` when not empty lists the only texts allowed
  headerName,  // a request header's name: letters, digits and !#$%&'*+-.^_`|~, not empty
  textList,    // texts separated by commas ("" for none); `choices` when not empty limits them
  json,        // the document member itself as JSON text (watchlist, taskModels, claudeShare)
};

struct SettingInfo {
  std::string_view key;     // the member of the settings document, the field's name
  std::string_view screen;  // "Settings > Models", "Settings > Sweep", ...
  SettingForm form = SettingForm::text;
  double min = 0;  // integer and number only
  double max = 0;
  std::vector<std::string_view> choices = {};
  std::string_view meaning = {};  // one line
  // The most characters the value's text may have, a bound that fits the setting's use: for
  // the text (unless choices bound it), headerName, textList and json forms; 0 for the others.
  std::size_t maxCharacters = 0;

  // The allowed form in words: "on or off", "a whole number from 1 to 65535",
  // "one of low, medium, high", "names separated by commas from perplexity, brave, ...",
  // "any text of at most 200 characters without control characters (\"\" for none)".
  std::string allowedForm() const;
};

// Every setting, grouped by screen in the order the screens are listed, and within a
// screen in a reading order. Holds each member of the settings document exactly once.
const std::vector<SettingInfo>& settingsTable();

// The entry of `key` (exact, case-sensitive); null when the table has none.
const SettingInfo* findSetting(std::string_view key);

// Why nothing on this build reads the setting `key`, for the members kept for a desktop host
// application (its automatic cycle and sweeps, whether it runs the webhook or the dashboard
// server, whether the dashboard is open to other computers): "nothing runs on its own here:
// run drovi-cli ingest yourself or on a schedule". None for a setting something reads.
std::optional<std::string_view> unreadHere(std::string_view key);

// The JSON member `text` stands for, checked against the entry's form, range, choices, length
// bound and the rule on control characters. Throws SettingValueError naming the setting and
// its allowed form when it is not one.
JSONValue settingValue(const SettingInfo& setting, std::string_view text);

// The member as a command line writes it: on/off, numbers in the shortest form, texts as
// they are, lists joined by commas, the json form as compact JSON.
std::string settingText(const SettingInfo& setting, const JSONValue& member);

// `settings` with the member `key` replaced by `member`. Throws SettingValueError when the
// record cannot take it (the member does not decode into the field).
EngineSettings withSetting(const EngineSettings& settings, const SettingInfo& setting, const JSONValue& member);

// The member `key` of `settings`' document.
JSONValue settingMember(const EngineSettings& settings, std::string_view key);

// Whether `word` names a key or token rather than a setting. Compared without case, "_", "-"
// and ".": a word for any key ("key", "apiKey", "token", "secret", "password"); a variable or
// an account of the registry of key variables (records/key_variables.h: "XAI_API_KEY",
// "sentrel-key"), or an account or a variable's stem followed by "key", "apikey" or "token"
// ("sentrelKey", "grokKey", "xaiKey"); or, written as an environment variable is (capitals,
// digits and "_"), a name ending in "_KEY", "_TOKEN", "_SECRET" or "_PASSWORD" ("MY_API_KEY").
// Other words are not, even when they contain "key" ("unknownKey").
bool isKeyName(std::string_view word);

}  // namespace drovi

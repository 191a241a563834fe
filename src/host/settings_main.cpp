// drovi-settings: the host of the settings editor. It opens the database as drovi-cli does
// (the start-up code in src/startup/), then lists, shows, sets or resets the settings of the
// settings document through the settings table (drovi/records/settings_table.h), or changes
// one field of a provider record.
//
// Every value is checked before anything is opened: a value of the wrong form is refused with
// status 2, naming the allowed form, and nothing is stored. A setting is saved through the
// settings record's three-way merge (the settings as read, as edited, as they are at the
// moment of writing), so a member another process changed meanwhile is kept. A provider's
// field is changed in one write transaction of the provider list, as add-provider's are.
// Keys and tokens are no settings: asked for one, it says where keys go and stores nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/net/service_address.h"
#include "drovi/net/url_host.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/providers/keychain.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/key_variables.h"
#include "drovi/records/settings_table.h"
#include "startup/startup.h"

namespace {

using namespace drovi;

constexpr const char* kSettingUsage = "usage: drovi-settings [--db PATH] [KEY [VALUE|--default]]";
constexpr const char* kProviderUsage = "usage: drovi-settings [--db PATH] provider ID FIELD VALUE";
constexpr const char* kSourceUsage = "usage: drovi-settings [--db PATH] sources | source ID on|off";

// The longest provider address (a server's address or a tool's path) and model name taken.
constexpr std::size_t kAddressBytes = 2048;
constexpr std::size_t kModelBytes = 200;

const std::string& usageText() {
  static const std::string text =
      std::string(kSettingUsage) +
      "\n       drovi-settings [--db PATH] provider ID FIELD VALUE\n"
      "       drovi-settings [--db PATH] sources | source ID on|off\n"
      "\n"
      "With no words, lists every setting with its value, its default and its meaning, by screen.\n"
      "  KEY                    shows one setting and the values it takes\n"
      "  KEY VALUE              sets it (checked first; a value of the wrong form stores nothing)\n"
      "  KEY --default          puts it back to its default\n"
      "  provider ID FIELD VALUE\n"
      "                         changes a provider: address URL, model NAME, cheap-model NAME\n"
      "                         (\"\" for the main model), switch on|off, panel on|off, daily-cap N|none\n"
      "  sources                lists the news feeds and GDELT queries ingest reads, on or off\n"
      "  source ID on|off       switches one of them on or off\n"
      "  --db PATH              the database (default: the one drovi-cli uses)\n"
      "\n"
      "Keys and tokens are not settings: they are read from their environment variables, then\n"
      "from the Secret Service (service local.drovi.app).";
  return text;
}

// ---- Provider fields ----------------------------------------------------------------------

enum class ProviderField { address, model, cheapModel, enabled, inPanel, dailyCap };

struct ProviderFieldName {
  const char* word;
  ProviderField field;
};
constexpr ProviderFieldName kProviderFields[] = {
    {"address", ProviderField::address}, {"model", ProviderField::model},   {"cheap-model", ProviderField::cheapModel},
    {"switch", ProviderField::enabled},  {"panel", ProviderField::inPanel}, {"daily-cap", ProviderField::dailyCap},
};

// A provider change, read and checked before anything is opened.
struct ProviderChange {
  std::string id;
  std::string fieldWord;
  ProviderField field = ProviderField::address;
  std::string text;                 // address, model, cheap model
  bool on = false;                  // switch, panel
  std::optional<std::int64_t> cap;  // daily cap; none for no cap
};

// A source switched on or off: `source ID on|off`.
struct SourceSwitch {
  std::int64_t id = 0;
  bool on = false;
};

// ---- The command line ------------------------------------------------------------------------

// The words and options drovi-settings reads, each a row here (and a line of its usage text);
// any other first word is a setting's key (settingsTable). A word is compared with these rows
// through wordOf and optionOf, never with a text of its own (scripts/check-words).
enum class Word { provider, sources, source };
struct WordRow {
  std::string_view word;
  Word meaning;
};
constexpr WordRow kWords[] = {{"provider", Word::provider}, {"sources", Word::sources}, {"source", Word::source}};

enum class Option { help, database, reset };
struct OptionRow {
  std::string_view word;
  Option option;
};
constexpr OptionRow kOptions[] = {
    {"--help", Option::help}, {"-h", Option::help}, {"--db", Option::database}, {"--default", Option::reset}};
// How every option begins: a word that begins so and is no option is refused.
constexpr std::string_view kOptionStart = "--";

// What the first of `words` is among kWords, none when there is no word or it is none of them.
std::optional<Word> wordOf(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  for (const WordRow& row : kWords) {
    if (row.word == words.front()) return row.meaning;
  }
  return std::nullopt;
}

// The option `word` is, none for any other word.
std::optional<Option> optionOf(std::string_view word) {
  for (const OptionRow& row : kOptions) {
    if (row.word == word) return row.option;
  }
  return std::nullopt;
}

// The values a switch takes (any case): on, then off.
constexpr std::string_view kOnValues[] = {"on", "true", "yes"};
constexpr std::string_view kOffValues[] = {"off", "false", "no"};
// The daily cap's value for no cap.
constexpr std::string_view kNoCap = "none";

struct Arguments {
  std::string databasePath;
  std::vector<std::string> words;  // the words less "--db PATH"
  const SettingInfo* setting = nullptr;
  std::optional<JSONValue> value;  // KEY VALUE
  bool reset = false;              // KEY --default
  std::optional<ProviderChange> provider;
  bool listSources = false;                  // sources
  std::optional<SourceSwitch> sourceSwitch;  // source ID on|off
};

[[noreturn]] void refuse(const std::string& problem, const char* usage) { startup::usageError(problem, usage); }

// Where keys go instead: the program stores none. `account` is the Secret Service account of
// the example line: the provider's id when one was named.
[[noreturn]] void refuseKey(const std::string& word, const std::string& account) {
  const std::string service(Keychain::kService);
  const std::string problem = word + " is a key, not a setting: drovi-settings stores no keys.";
  const std::string where =
      "Keys and tokens are read from their environment variables (XAI_API_KEY, ANTHROPIC_API_KEY,\n"
      "OPENAI_API_KEY, GEMINI_API_KEY, PERPLEXITY_API_KEY, METACULUS_TOKEN, DROVI_SENTREL_KEY, ...),\n"
      "else from the Secret Service under service " +
      service +
      " (a provider's key under its id\n"
      "as account). Store one with\n"
      "  secret-tool store --label=\"Drovi " +
      account + "\" service " + service + " account " + account;
  // Through the one writer to standard error, which drops control characters from the word.
  startup::usageError(problem, where);
}

// The Secret Service account of a key named by its environment variable, from the registry of
// key variables; "grok" as the example for any other word.
std::string accountFor(const std::string& variable) {
  const KeyVariable* key = KeyVariables::find(variable);
  return key != nullptr ? std::string(key->account) : "grok";
}

bool onOff(const std::string& word, bool& on) {
  const std::string lower = text::lowercased(word);
  if (std::ranges::find(kOnValues, lower) != std::end(kOnValues)) return on = true, true;
  if (std::ranges::find(kOffValues, lower) != std::end(kOffValues)) return on = false, true;
  return false;
}

ProviderChange readProviderChange(const std::vector<std::string>& words) {
  if (words.size() >= 3 && isKeyName(words[2])) refuseKey("A provider's " + words[2], words[1]);
  if (words.size() != 4) refuse("provider needs a provider id, a field and its value.", kProviderUsage);
  ProviderChange change;
  change.id = words[1];
  change.fieldWord = words[2];
  const ProviderFieldName* found = nullptr;
  for (const ProviderFieldName& candidate : kProviderFields) {
    if (change.fieldWord == candidate.word) found = &candidate;
  }
  if (!found) {
    refuse(
        "Unknown provider field: " + change.fieldWord + " (address, model, cheap-model, switch, panel or daily-cap).",
        kProviderUsage);
  }
  change.field = found->field;
  const std::string& value = words[3];
  // A text that goes into requests: one line, of a length that fits its use.
  const auto fits = [&value](std::size_t maxBytes) {
    return value.size() <= maxBytes && !outside_text::holdsControl(value) && !outside_text::holdsLayoutControl(value) &&
           text::isValidUTF8(value);
  };
  switch (change.field) {
    case ProviderField::address:
      if (value.empty() || value.find(' ') != std::string::npos || !fits(kAddressBytes)) {
        refuse("address takes the server's address without spaces or control characters, at most " +
                   std::to_string(kAddressBytes) + " bytes, such as http://127.0.0.1:8000/v1.",
               kProviderUsage);
      }
      change.text = value;
      break;
    case ProviderField::model:
    case ProviderField::cheapModel:
      if (!fits(kModelBytes)) {
        refuse(change.fieldWord + " takes a model name without control characters, at most " +
                   std::to_string(kModelBytes) + " bytes.",
               kProviderUsage);
      }
      change.text = value;
      break;
    case ProviderField::enabled:
    case ProviderField::inPanel:
      if (!onOff(value, change.on)) refuse(change.fieldWord + " takes on or off.", kProviderUsage);
      break;
    case ProviderField::dailyCap: {
      if (value == kNoCap) break;
      // At most nine digits, no sign.
      const std::optional<std::uint32_t> cap = value.size() <= 9 ? parseNumber<std::uint32_t>(value) : std::nullopt;
      if (!cap) refuse("daily-cap takes a whole number from 0 to 999999999, or none.", kProviderUsage);
      change.cap = *cap;
      break;
    }
  }
  return change;
}

// The command line, read and checked before anything is opened. None when it asks for the
// usage text (printed on standard output, status 0).
std::optional<Arguments> readArguments(int argc, char** argv) {
  Arguments arguments;
  arguments.words.assign(argv + 1, argv + argc);
  // Worked out first and always: this also moves a legacy database into its place.
  const std::string defaultPath = Store::defaultPath();
  for (const std::string& word : arguments.words) {
    if (optionOf(word) == Option::help) {
      startup::printLine(usageText());
      return std::nullopt;
    }
  }
  const startup::DatabaseChoice database = startup::takeDatabasePath(arguments.words, defaultPath);
  arguments.databasePath = database.path;
  std::vector<std::string>& words = arguments.words;
  const std::optional<Word> first = wordOf(words);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool option = words[i].starts_with(kOptionStart);
    if (optionOf(words[i]) == Option::database) {
      refuse("--db must be followed by the path of the database, and given once.", kSettingUsage);
    }
    // "--default" is read only after a setting's key; a value may begin with "-" ("-1").
    if (option && !(i == 1 && optionOf(words[i]) == Option::reset && first != Word::provider)) {
      refuse("Unknown option: " + words[i], first == Word::provider ? kProviderUsage : kSettingUsage);
    }
  }
  if (first == Word::provider) {
    arguments.provider = readProviderChange(words);
  } else if (first == Word::sources) {
    if (words.size() != 1) refuse("sources takes no value.", kSourceUsage);
    arguments.listSources = true;
  } else if (first == Word::source) {
    SourceSwitch change;
    const std::optional<std::int64_t> id =
        words.size() == 3 ? parseNumber<std::int64_t>(words[1]) : std::optional<std::int64_t>();
    if (!id || *id <= 0 || !onOff(words[2], change.on)) {
      refuse("source needs a source's id (drovi-settings sources lists them) and on or off.", kSourceUsage);
    }
    change.id = *id;
    arguments.sourceSwitch = change;
  } else if (!words.empty()) {
    arguments.setting = findSetting(words[0]);
    if (!arguments.setting) {
      if (isKeyName(words[0])) refuseKey(words[0], accountFor(words[0]));
      std::string problem = "No such setting: " + words[0];
      for (const SettingInfo& setting : settingsTable()) {
        if (text::lowercased(setting.key) == text::lowercased(words[0])) {
          problem += " (did you mean " + std::string(setting.key) + "?)";
        }
      }
      refuse(problem + "; drovi-settings with no words lists them.", kSettingUsage);
    }
    if (words.size() > 2) refuse(words[0] + " takes one value (quote a value that has spaces).", kSettingUsage);
    if (words.size() == 2 && optionOf(words[1]) == Option::reset) {
      arguments.reset = true;
    } else if (words.size() == 2) {
      try {
        const JSONValue value = settingValue(*arguments.setting, words[1]);
        // Whether the record takes it at all does not depend on the other settings.
        (void)withSetting(EngineSettings{}, *arguments.setting, value);
        arguments.value = value;
      } catch (const SettingValueError& error) {
        refuse(std::string(error.what()) + "; nothing was stored.", kSettingUsage);
      }
    }
  }
  if (database.given) startup::requireFolder(arguments.databasePath);
  return arguments;
}

// ---- The work ----------------------------------------------------------------------------------

std::string shown(const SettingInfo& setting, const JSONValue& member, bool whole) {
  std::string text = settingText(setting, member);
  if (text.empty()) return "\"\"";
  if (!whole && text::characterCount(text) > 60) text = text::prefixCharacters(text, 59) + "\u2026";
  return text;
}

void listSettings(const EngineSettings& settings, ProviderRegistry& registry) {
  const EngineSettings defaults;
  std::string_view screen;
  for (const SettingInfo& setting : settingsTable()) {
    if (setting.screen != screen) {
      if (!screen.empty()) startup::printLine("");
      screen = setting.screen;
      startup::printLine(std::string(screen));
    }
    const JSONValue value = settingMember(settings, setting.key);
    const JSONValue fallback = settingMember(defaults, setting.key);
    startup::printLine("  " + std::string(setting.key) + " = " + shown(setting, value, false) +
                       (value == fallback ? "  (the default)" : "  (default " + shown(setting, fallback, false) + ")"));
    startup::printLine("      " + std::string(setting.meaning));
  }
  startup::printLine("");
  startup::printLine("Settings > Models > Providers (drovi-settings provider ID FIELD VALUE)");
  for (const ProviderConfig& provider : registry.providers()) {
    const auto orDash = [](const std::string& text) { return text.empty() ? std::string("\u2014") : text; };
    std::string line = "  " + provider.id + ": address " + orDash(shownAddress(provider.baseURL));
    line += ", model " + orDash(provider.model);
    if (!provider.cheapModel.empty() && provider.cheapModel != provider.model) {
      line += ", cheap model " + provider.cheapModel;
    }
    line += std::string(", switch ") + (provider.enabled ? "on" : "off");
    line += std::string(", panel ") + (provider.inPanel ? "on" : "off");
    line += ", daily cap " + (provider.dailyCap ? std::to_string(*provider.dailyCap) : std::string("none"));
    // The variable replaces the first Ollama provider's address for this run only.
    const std::string ollamaOverride = serviceAddress("DROVI_OLLAMA_URL", "");
    if (provider.kind == ProviderKind::ollama && !ollamaOverride.empty() && provider.baseURL == ollamaOverride) {
      line += " (address from DROVI_OLLAMA_URL)";
    }
    startup::printLine(line);
  }
}

// The line that marks a setting nothing on this build reads, none for the others.
std::optional<std::string> unreadNote(const SettingInfo& setting) {
  const std::optional<std::string_view> why = unreadHere(setting.key);
  if (!why) return std::nullopt;
  return "  note: nothing reads " + std::string(setting.key) + " on Linux; " + std::string(*why) + ".";
}

void showSetting(const SettingInfo& setting, const EngineSettings& settings) {
  startup::printLine(std::string(setting.key) + " = " + shown(setting, settingMember(settings, setting.key), true));
  startup::printLine("  default: " + shown(setting, settingMember(EngineSettings{}, setting.key), true));
  startup::printLine("  takes:   " + setting.allowedForm());
  startup::printLine("  screen:  " + std::string(setting.screen));
  startup::printLine("  " + std::string(setting.meaning));
  if (const std::optional<std::string> note = unreadNote(setting)) startup::printLine(*note);
}

// A new embedding model is stored only when it answers one short embedding, as use-embedding
// asks first; the next start rebuilds the vectors with it. Fails (status 1) otherwise.
void requireAnsweringEmbeddingModel(Engine& engine, const JSONValue& value) {
  const std::string model = value.stringValue().value_or("");
  if (model == engine.registry().settings().embeddingModel) return;
  if (const std::optional<std::string> problem = engine.checkEmbeddingModel(model)) {
    startup::fail("Failed: " + *problem);
  }
}

void saveSetting(ProviderRegistry& registry, const SettingInfo& setting, const JSONValue& value) {
  const EngineSettings edit = registry.settings();
  const JSONValue before = settingMember(edit, setting.key);
  const EngineSettings saved = registry.saveEditedSettings(edit, withSetting(edit, setting, value));
  const JSONValue after = settingMember(saved, setting.key);
  const std::string note = after == before ? "unchanged" : "was " + shown(setting, before, false);
  startup::printLine("  " + std::string(setting.key) + " = " + shown(setting, after, false) + "  (" + note + ")");
  if (const std::optional<std::string> unread = unreadNote(setting)) startup::printLine(*unread);
}

// Whether `address` is an absolute http or https address with a host.
bool isServerAddress(const std::string& address) {
  const std::optional<AddressParts> parts = splitAddress(address);
  if (!parts || parts->host.empty()) return false;
  constexpr std::string_view kServerSchemes[] = {"http", "https"};
  return std::ranges::find(kServerSchemes, text::lowercased(parts->scheme)) != std::end(kServerSchemes);
}

void changeProvider(ProviderRegistry& registry, const ProviderChange& change) {
  std::vector<std::string> ids;
  for (const ProviderConfig& provider : registry.providers()) ids.push_back(provider.id);
  const std::optional<ProviderConfig> current = registry.provider(change.id);
  if (!current) {
    refuse("No provider " + change.id + "; the providers are " + text::joined(ids, ", ") + ".", kProviderUsage);
  }
  // A server is reached at an absolute http or https address; a command-line tool's address is
  // its path.
  if (change.field == ProviderField::address && !isSubscription(current->kind) && !isServerAddress(change.text)) {
    refuse("address takes the server's absolute http or https address, such as http://127.0.0.1:8000/v1; " + change.id +
               " is a server.",
           kProviderUsage);
  }
  std::optional<ProviderConfig> changed;
  registry.update([&](std::vector<ProviderConfig>& list) {
    for (ProviderConfig& provider : list) {
      if (provider.id != change.id) continue;
      switch (change.field) {
        case ProviderField::address:
          provider.baseURL = change.text;
          break;
        case ProviderField::model:
          provider.model = change.text;
          break;
        case ProviderField::cheapModel:
          provider.cheapModel = change.text;
          break;
        case ProviderField::enabled:
          provider.enabled = change.on;
          break;
        case ProviderField::inPanel:
          provider.inPanel = change.on;
          break;
        case ProviderField::dailyCap:
          provider.dailyCap = change.cap;
          break;
      }
      changed = provider;
      return true;
    }
    return false;  // removed meanwhile
  });
  if (!changed) startup::fail("Failed: the provider " + change.id + " was removed meanwhile; nothing was changed.");
  std::string value;
  switch (change.field) {
    case ProviderField::address:
      value = shownAddress(changed->baseURL);
      break;
    case ProviderField::model:
      value = changed->model;
      break;
    case ProviderField::cheapModel:
      value = changed->cheapModel;
      break;
    case ProviderField::enabled:
      value = changed->enabled ? "on" : "off";
      break;
    case ProviderField::inPanel:
      value = changed->inPanel ? "on" : "off";
      break;
    case ProviderField::dailyCap:
      value = changed->dailyCap ? std::to_string(*changed->dailyCap) : "none";
      break;
  }
  startup::printLine("  " + change.id + " " + change.fieldWord + " = " + (value.empty() ? "\"\"" : value));
}

void listSources(SignalStore& store) {
  for (const FeedSource& source : store.sources()) {
    std::string line = "  " + std::to_string(source.id) + "  " + (source.enabled ? "on " : "off") + "  " + source.kind +
                       "  " + source.name;
    if (!source.lastError.empty()) line += "  (last error: " + source.lastError + ")";
    startup::printLine(line);
  }
}

void switchSource(SignalStore& store, const SourceSwitch& change) {
  for (const FeedSource& source : store.sources()) {
    if (source.id != change.id) continue;
    store.setSource(source.id, change.on);
    startup::printLine("  source " + std::to_string(source.id) + " (" + source.name +
                       ") = " + (change.on ? "on" : "off") + (source.enabled == change.on ? "  (unchanged)" : ""));
    return;
  }
  startup::fail("No source " + std::to_string(change.id) + "; drovi-settings sources lists them.");
}

int run(int argc, char** argv) {
  const std::optional<Arguments> arguments = readArguments(argc, argv);
  if (!arguments) return 0;

  std::unique_ptr<Engine> engine = startup::openEngine(arguments->databasePath);
  ProviderRegistry& registry = engine->registry();
  try {
    if (arguments->provider) {
      changeProvider(registry, *arguments->provider);
    } else if (arguments->listSources) {
      SignalStore sources(engine->store().db(), engine->clock());
      listSources(sources);
    } else if (arguments->sourceSwitch) {
      SignalStore sources(engine->store().db(), engine->clock());
      switchSource(sources, *arguments->sourceSwitch);
    } else if (!arguments->setting) {
      listSettings(registry.settings(), registry);
    } else if (arguments->reset) {
      saveSetting(registry, *arguments->setting, settingMember(EngineSettings{}, arguments->setting->key));
    } else if (arguments->value) {
      if (arguments->setting == findSetting("embeddingModel"))
        requireAnsweringEmbeddingModel(*engine, *arguments->value);
      saveSetting(registry, *arguments->setting, *arguments->value);
    } else {
      showSetting(*arguments->setting, registry.settings());
    }
  } catch (const std::exception& error) {
    // catch-all: top: the settings program ends with "Failed: ..." and the error's text
    startup::fail(std::string("Failed: ") + error.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return startup::runMain([&] { return run(argc, argv); });
}

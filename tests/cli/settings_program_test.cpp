// drovi-settings as a process on a temporary database: the list by screen with values and
// defaults, one setting shown, set, refused (status 2, nothing stored, nothing opened) and
// reset, keys refused with where they go, a provider's address changed and used by the next
// forecast, and two processes writing different settings at once both kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/settings_table.h"
#include "support/model_replies.h"
#include "support/provider_lists.h"
#include "support/stub_http_server.h"
#include "support/text_search.h"

namespace drovi {
namespace {

using test::CliProcess;
using test::CliResult;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

using test::contains;

class SettingsProgram : public test::CliSandbox {
 protected:
  test::CliOptions settingsOptions() const {
    test::CliOptions result = options();
    result.program = DROVI_SETTINGS_PATH;
    return result;
  }
  // drovi-settings on the test database.
  CliResult settings(std::vector<std::string> args) const {
    args.push_back("--db");
    args.push_back(dbPath());
    return test::runProgram(DROVI_SETTINGS_PATH, args, settingsOptions());
  }
  // The settings document as stored; none when nothing is.
  std::optional<std::string> storedDocument() const {
    Store store(dbPath());
    return SettingsStore(store.db()).get("settings");
  }
  EngineSettings stored() const { return EngineSettings::fromText(storedDocument().value_or("{}")); }
};

TEST_F(SettingsProgram, ListsEverySettingByScreenWithItsValueAndDefault) {
  useFirstRunDb();
  {
    Store store(dbPath());
    EngineSettings changed;
    changed.extremize = 1.3;
    changed.searchOff = {"exa"};
    SettingsStore(store.db()).set("settings", changed.text());
  }
  const CliResult r = settings({});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::vector<std::string> lines = reportLines(r.out);
  // Each screen once, in the table's order, and every setting under it.
  std::vector<std::string> screens;
  for (const std::string& line : lines) {
    if (line.rfind("Settings > ", 0) == 0) screens.push_back(line);
  }
  EXPECT_EQ(screens,
            (std::vector<std::string>{"Settings > Models", "Settings > Sweep", "Settings > Search",
                                      "Settings > Harvest", "Settings > Webhook", "Settings > Display",
                                      "Settings > Models > Providers (drovi-settings provider ID FIELD VALUE)"}));
  for (const SettingInfo& setting : settingsTable()) {
    EXPECT_TRUE(contains(r.out, "\n  " + std::string(setting.key) + " = ")) << setting.key;
  }
  EXPECT_TRUE(contains(r.out, "\n  extremize = 1.3  (default 1.1)\n      extremizing factor of")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n  searchOff = exa  (default \"\")\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n  relayForecasts = off  (the default)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n  harvestFolder = ~/drovi-exchange/harvest  (the default)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n  grok: address https://")) << r.out;
}

TEST_F(SettingsProgram, SetsShowsAndResetsASetting) {
  useFirstRunDb();
  const CliResult on = settings({"relayForecasts", "on"});
  ASSERT_EQ(on.exitStatus, 0) << on.err;
  EXPECT_EQ(reportLines(on.out), (std::vector<std::string>{"  relayForecasts = on  (was off)"}));
  EXPECT_TRUE(stored().relayForecasts);

  const CliResult folder = settings({"harvestFolder", "/srv/exchange/harvest"});
  ASSERT_EQ(folder.exitStatus, 0) << folder.err;
  EXPECT_EQ(stored().harvestFolder, "/srv/exchange/harvest");
  ASSERT_EQ(settings({"metaculusTournaments", "fall-aib-2025,minibench"}).exitStatus, 0);
  EXPECT_EQ(stored().metaculusTournaments, (std::vector<std::string>{"fall-aib-2025", "minibench"}));
  ASSERT_EQ(settings({"autoDeliberate", "-1"}).exitStatus, 0);  // a value may begin with "-"
  EXPECT_EQ(stored().autoDeliberate, -1);

  const CliResult shown = settings({"relayForecasts"});
  ASSERT_EQ(shown.exitStatus, 0) << shown.err;
  const std::vector<std::string> lines = reportLines(shown.out);
  ASSERT_GE(lines.size(), 4u) << shown.out;
  EXPECT_EQ(lines[0], "relayForecasts = on");
  EXPECT_EQ(lines[1], "  default: off");
  EXPECT_EQ(lines[2], "  takes:   on or off");
  EXPECT_EQ(lines[3], "  screen:  Settings > Webhook");

  const CliResult reset = settings({"relayForecasts", "--default"});
  ASSERT_EQ(reset.exitStatus, 0) << reset.err;
  EXPECT_EQ(reportLines(reset.out), (std::vector<std::string>{"  relayForecasts = off  (was on)"}));
  EXPECT_FALSE(stored().relayForecasts);
  EXPECT_EQ(stored().harvestFolder, "/srv/exchange/harvest");  // the others stay
}

// The settings nothing on Linux reads say so when they are set or shown; the others do not.
TEST_F(SettingsProgram, ASettingNothingReadsHereIsMarkedWhenSetOrShown) {
  useFirstRunDb();
  struct Case {
    std::vector<std::string> words;
    std::string note;  // empty: none
  };
  const std::string nothing = "  note: nothing reads ";
  const Case cases[] = {
      {{"autoCycleMinutes", "30"},
       nothing + "autoCycleMinutes on Linux; nothing runs on its own here: run drovi-cli ingest yourself or on a "
                 "schedule."},
      {{"autoCycleMinutes"},
       nothing + "autoCycleMinutes on Linux; nothing runs on its own here: run drovi-cli ingest yourself or on a "
                 "schedule."},
      {{"viewerEnabled", "on"}, nothing + "viewerEnabled on Linux; drovi-dashboard serves the page while it runs."},
      {{"webhookEnabled", "--default"},
       nothing + "webhookEnabled on Linux; drovi-cli serve runs the webhook server while it runs."},
      {{"viewerNetwork", "on"},
       nothing + "viewerNetwork on Linux; drovi-dashboard --network lets other computers reach the page."},
      {{"sweepScansAllSpheres", "off"},
       nothing + "sweepScansAllSpheres on Linux; the sweeps are a desktop host application's, and nothing runs on "
                 "its own here."},
      {{"monthlyBudgetUSD", "25"}, ""},
      {{"viewerPort", "8790"}, ""},
      {{"webhookPort"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    const CliResult r = settings(c.words);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::vector<std::string> lines = reportLines(r.out);
    ASSERT_FALSE(lines.empty());
    if (c.note.empty()) {
      EXPECT_FALSE(contains(r.out, "nothing reads")) << r.out;
    } else {
      EXPECT_EQ(lines.back(), c.note) << r.out;
    }
  }
  EXPECT_EQ(stored().autoCycleMinutes, 30);  // stored all the same
}

// A new embedding model is stored only when it answers one small embedding; a start whose
// rebuild with it fails keeps the stored vectors, which go on serving, and says how to go back.
TEST_F(SettingsProgram, AnEmbeddingModelIsStoredOnlyWhenItAnswersAndAFailedRebuildKeepsTheVectors) {
  useFirstRunDb();
  StubHttpServer missing;
  missing.on("POST", "/api/embed", {StubReply::json(404, R"({"error":"model not found"})")});
  StubHttpServer embedding;
  embedding.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"nomic-embed-text"}]})")});
  embedding.onRequest("POST", "/api/embed", [](const StubRequest& request) {
    JSONValue::Array vectors;
    for (size_t i = 0; i < JSONValue::parse(request.body)["input"].arrayValue().size(); ++i) {
      vectors.push_back(JSONValue::array({1.0, 0.5, 0.25}));
    }
    return StubReply::json(200, JSONValue::object({{"embeddings", JSONValue(vectors)}}).text());
  });
  const auto withOllama = [this](const std::string& address) {
    test::CliOptions changed = settingsOptions();
    changed.env["DROVI_OLLAMA_URL"] = address;
    return changed;
  };
  const auto settingsAt = [&](const std::string& address, const std::vector<std::string>& words) {
    std::vector<std::string> args = words;
    args.push_back("--db");
    args.push_back(dbPath());
    return test::runProgram(DROVI_SETTINGS_PATH, args, withOllama(address));
  };
  const auto hashedEverywhere = [this] {
    Store store(dbPath());
    EXPECT_EQ(SettingsStore(store.db()).get("embedding.backend"), "hash-512");
    EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM node_vector WHERE length(embedding) = 512 * 4"),
              store.db().scalarInt("SELECT count(*) FROM node"));
  };
  const std::optional<std::string> before = storedDocument();

  struct Refusal {
    const char* name;
    std::string address;
    const char* why;
  };
  const Refusal refusals[] = {{"refused", "http://127.0.0.1:9", "does not answer (Network error talking to 127.0.0.1"},
                              {"404", missing.baseURL(), "does not answer (127.0.0.1 returned HTTP 404"}};
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    const CliResult r = settingsAt(c.address, {"embeddingModel", "nomic-embed-text"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(reportLines(r.out), std::vector<std::string>{});
    EXPECT_TRUE(r.err.starts_with("Failed: embeddingModel was not changed: the embedding model nomic-embed-text " +
                                  std::string(c.why)))
        << r.err;
    EXPECT_TRUE(contains(r.err, "drovi-settings embeddingModel --default chooses the built-in embedding.")) << r.err;
    EXPECT_EQ(storedDocument(), before);
    hashedEverywhere();
  }

  const CliResult set = settingsAt(embedding.baseURL(), {"embeddingModel", "nomic-embed-text"});
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  EXPECT_EQ(reportLines(set.out), std::vector<std::string>{"  embeddingModel = nomic-embed-text  (was \"\")"});
  EXPECT_EQ(stored().embeddingModel, "nomic-embed-text");
  hashedEverywhere();  // the next start rebuilds

  // That start finds the server gone: the vectors and their backend stay and serve.
  const CliResult start = runOnDb({"neighbours", "oil", "supply"});
  ASSERT_EQ(start.exitStatus, 0) << start.err;
  EXPECT_TRUE(contains(start.out,
                       "  \u00b7 Embedding stays on feature hashing, 512 dimensions (CPU): the embedding "
                       "model nomic-embed-text of the setting embeddingModel does not answer ("))
      << start.out;
  EXPECT_TRUE(contains(start.out,
                       "so the stored vectors are kept. drovi-settings embeddingModel --default goes back "
                       "to the built-in embedding they were made with.\n"))
      << start.out;
  EXPECT_FALSE(reportLines(start.out).empty()) << start.out;  // the neighbours, found by the kept vectors
  hashedEverywhere();

  // The way back the line names: nothing to ask, and the next start finds nothing to rebuild.
  const CliResult back = settings({"embeddingModel", "--default"});
  ASSERT_EQ(back.exitStatus, 0) << back.err;
  EXPECT_EQ(stored().embeddingModel, "");
  const CliResult after = runOnDb({"stats"});
  ASSERT_EQ(after.exitStatus, 0) << after.err;
  EXPECT_EQ(logLines(after.out), std::vector<std::string>{}) << after.out;
  hashedEverywhere();
}

// A value of the wrong form, an unknown setting or a stray word stores nothing: the words are
// refused before the database is opened, with the allowed form and the usage line.
TEST_F(SettingsProgram, RefusesWhatItCannotReadWithStatusTwoAndStoresNothing) {
  useFirstRunDb();
  ASSERT_EQ(settings({"webhookPort", "9797"}).exitStatus, 0);
  const std::optional<std::string> before = storedDocument();
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {{"webhookPort", "99999"}, "webhookPort takes a whole number from 1 to 65535; nothing was stored."},
      {{"webhookPort", "x"}, "webhookPort takes a whole number from 1 to 65535; nothing was stored."},
      {{"forecastEffort", "max"}, "forecastEffort takes one of low, medium, high; nothing was stored."},
      {{"relayForecasts", "maybe"}, "relayForecasts takes on or off; nothing was stored."},
      {{"searchOff", "bing"},
       "searchOff takes names separated by commas (\"\" for none) from perplexity, brave, exa, gdelt; nothing was "
       "stored."},
      {{"watchlist", "[{\"symbol\":\"SPY\"}]"},
       "watchlist takes its value as JSON, in the form the list shows, at most 20000 characters without control "
       "characters; nothing was stored."},
      {{"relayforecasts", "on"},
       "No such setting: relayforecasts (did you mean relayForecasts?); drovi-settings with no words lists them."},
      // A word with "key" in it that names no key is an unknown setting, not a key.
      {{"unknownKey", "x"}, "No such setting: unknownKey; drovi-settings with no words lists them."},
      // Its words are rows of its table alone (provider, sources, source): any other first word
      // is a setting's key.
      {{"version"}, "No such setting: version; drovi-settings with no words lists them."},
      {{"Provider", "grok", "model", "x"}, "No such setting: Provider; drovi-settings with no words lists them."},
      // A line break in the contact would break every fund-filing request's header; so would
      // any other control character, in any text setting; and no setting takes 100 KB.
      {{"secContact", "a@b.c\r\nX: y"},
       "secContact takes any text of at most 200 characters without control characters (\"\" for none); nothing "
       "was stored."},
      {{"harvestFolder", "/srv/\x1b[2Jharvest"},
       "harvestFolder takes any text of at most 1024 characters without control characters (\"\" for none); "
       "nothing was stored."},
      {{"metaculusTournaments", "fall-aib-2025,\aminibench"},
       "metaculusTournaments takes names separated by commas, at most 2000 characters without control characters "
       "(\"\" for none); nothing was stored."},
      // The line and paragraph separators and the bidirectional controls split or reorder the
      // lines a text is shown in, as a control character does: each end of each range.
      {{"secContact", "a@b.c\u2028X: y"},
       "secContact takes any text of at most 200 characters without control characters (\"\" for none); nothing "
       "was stored."},
      {{"secContact", "a@b.c\u2029"},
       "secContact takes any text of at most 200 characters without control characters (\"\" for none); nothing "
       "was stored."},
      {{"harvestFolder", "/srv/\u202Aharvest"},
       "harvestFolder takes any text of at most 1024 characters without control characters (\"\" for none); "
       "nothing was stored."},
      {{"harvestFolder", "/srv/\u202Etsevrah"},
       "harvestFolder takes any text of at most 1024 characters without control characters (\"\" for none); "
       "nothing was stored."},
      {{"metaculusTournaments", "fall-aib-2025,\u2066minibench"},
       "metaculusTournaments takes names separated by commas, at most 2000 characters without control characters "
       "(\"\" for none); nothing was stored."},
      {{"secContact", "\u2069a@b.c"},
       "secContact takes any text of at most 200 characters without control characters (\"\" for none); nothing "
       "was stored."},
      {{"watchlist", "[{\"symbol\":\"SPY\\u202e\",\"name\":\"S&P\"}]"},
       "watchlist takes its value as JSON, in the form the list shows, at most 20000 characters without control "
       "characters; nothing was stored."},
      {{"secContact", std::string(100 * 1024, 'a') + "@b.c"},
       "secContact takes any text of at most 200 characters without control characters (\"\" for none); nothing "
       "was stored."},
      {{"webhookPort", "9797", "8787"}, "webhookPort takes one value (quote a value that has spaces)."},
      {{"webhookPort", "--force"}, "Unknown option: --force"},
  };
  const std::string fresh = temp_.file("work/fresh.sqlite").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CliResult r = settings(c.args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.problem + "\nusage: drovi-settings [--db PATH] [KEY [VALUE|--default]]\n");
    EXPECT_EQ(storedDocument(), before);
    // Nothing is opened: a database named but not there is not created.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--db", fresh});
    EXPECT_EQ(test::runProgram(DROVI_SETTINGS_PATH, args, settingsOptions()).exitStatus, 2);
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
  const CliResult provider = settings({"provider", "grok", "switch"});
  EXPECT_EQ(provider.exitStatus, 2);
  EXPECT_EQ(provider.err,
            "provider needs a provider id, a field and its value.\n"
            "usage: drovi-settings [--db PATH] provider ID FIELD VALUE\n");
  const CliResult nobody = settings({"provider", "grokk", "switch", "off"});
  EXPECT_EQ(nobody.exitStatus, 2);
  EXPECT_EQ(nobody.err.rfind("No provider grokk; the providers are grok, claude, ", 0), 0u) << nobody.err;

  // A provider's model and address go into every request it is sent: one line, bounded.
  const std::string providers = SettingsStore(Store(dbPath()).db()).get("providers").value_or("");
  const std::vector<std::pair<std::vector<std::string>, std::string>> fields = {
      {{"provider", "grok", "model", "grok-4\x1b[2J"},
       "model takes a model name without control characters, at most 200 bytes."},
      {{"provider", "grok", "cheap-model", "mini\r\nX: y"},
       "cheap-model takes a model name without control characters, at most 200 bytes."},
      {{"provider", "grok", "model", std::string(100 * 1024, 'm')},
       "model takes a model name without control characters, at most 200 bytes."},
      {{"provider", "grok", "address", "https://api.x.ai/v1\a"},
       "address takes the server's address without spaces or control characters, at most 2048 bytes, such as "
       "http://127.0.0.1:8000/v1."},
      {{"provider", "grok", "address", "https://api.x.ai/v1\u202E"},
       "address takes the server's address without spaces or control characters, at most 2048 bytes, such as "
       "http://127.0.0.1:8000/v1."},
      {{"provider", "grok", "model", "grok-4\u2028"},
       "model takes a model name without control characters, at most 200 bytes."},
  };
  for (const auto& [args, problem] : fields) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CliResult r = settings(args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err, problem + "\nusage: drovi-settings [--db PATH] provider ID FIELD VALUE\n");
  }
  EXPECT_EQ(SettingsStore(Store(dbPath()).db()).get("providers").value_or(""), providers);

  // A server's address is an absolute http or https address; a command-line tool's is its path.
  for (const std::string& address :
       {std::string("notaurl"), std::string("ftp://192.168.1.20/v1"), std::string("javascript:alert(1)"),
        std::string("file:///etc/passwd"), std::string("http://"), std::string("/usr/bin/ollama")}) {
    SCOPED_TRACE(address);
    const CliResult r = settings({"provider", "ollama", "address", address});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "address takes the server's absolute http or https address, such as http://127.0.0.1:8000/v1; ollama is "
              "a server.\nusage: drovi-settings [--db PATH] provider ID FIELD VALUE\n");
  }
  EXPECT_EQ(SettingsStore(Store(dbPath()).db()).get("providers").value_or(""), providers);
  for (const std::vector<std::string>& accepted :
       {std::vector<std::string>{"provider", "ollama", "address", "HTTPS://gpu.lan:8000/v1"},
        std::vector<std::string>{"provider", "claude-sub", "address", "/opt/tools/claude"}}) {
    SCOPED_TRACE(accepted[3]);
    const CliResult r = settings(accepted);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  }
}

// "-0" is stored, and shown, as 0.
TEST_F(SettingsProgram, MinusZeroIsStoredAsZero) {
  useFirstRunDb();
  const CliResult r = settings({"marketWeight", "-0"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(reportLines(r.out), (std::vector<std::string>{"  marketWeight = 0  (was 1.5)"}));
  const JSONValue document = JSONValue::parse(storedDocument().value_or("{}"));
  EXPECT_EQ(document["marketWeight"].text(), "0");
}

TEST_F(SettingsProgram, KeysAreNoSettingsAndItSaysWhereTheyGo) {
  const std::vector<std::vector<std::string>> cases = {{"XAI_API_KEY"},
                                                       {"XAI_API_KEY", "xai-secret"},
                                                       {"sentrelKey", "xai-secret"},
                                                       {"provider", "grok", "key", "xai-secret"},
                                                       {"provider", "grok", "apiKey", "xai-secret"},
                                                       {"provider", "grok", "key"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CliResult r = settings(args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, " is a key, not a setting: drovi-settings stores no keys.\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "secret-tool store --label=")) << r.err;
    EXPECT_FALSE(contains(r.err, "xai-secret")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dbPath()));  // nothing opened, nothing stored
  }
  // The example stores the key named under its own account.
  const std::vector<std::pair<std::vector<std::string>, std::string>> accounts = {
      {{"provider", "grok", "key", "x"}, "grok"},
      {{"GROQ_API_KEY"}, "groq"},
      {{"METACULUS_TOKEN"}, "metaculus-token"},
      {{"BRAVE_API_KEY"}, "search-brave"},
  };
  for (const auto& [args, account] : accounts) {
    EXPECT_TRUE(contains(settings(args).err, "service local.drovi.app account " + account + "\n")) << account;
  }
}

// A forecast answer (the request's schema names "pathways"), else a question profile.
std::string modelAnswer(const StubRequest& request) {
  const JSONValue forecast = JSONValue::object(
      {{"probability", 0.35},
       {"base_rate", 0.4},
       {"quality", 0.8},
       {"judgement", "Stub judgement"},
       {"drivers",
        JSONValue::array({JSONValue::object({{"direction", "up"}, {"factor", "fear"}, {"note", "drills"}})})}});
  return test::openAIChatBody(test::forecastOrProfile(request.body, forecast), 900, 120);
}

// The sources ingest reads: listed with their switch, one switched on and off by its id, and
// what names nothing or cannot be read refused without a change.
TEST_F(SettingsProgram, SourcesAreListedAndSwitchedByTheirId) {
  useFirstRunDb();
  std::int64_t gdelt = 0;
  {
    Store store(dbPath());
    for (const FeedSource& source : SignalStore(store.db(), systemClock()).sources()) {
      if (source.kind == "gdelt" && gdelt == 0) gdelt = source.id;
    }
  }
  ASSERT_NE(gdelt, 0) << "a new database has no GDELT source";
  const auto enabled = [&] {
    Store store(dbPath());
    for (const FeedSource& source : SignalStore(store.db(), systemClock()).sources()) {
      if (source.id == gdelt) return source.enabled;
    }
    return false;
  };

  const CliResult list = settings({"sources"});
  ASSERT_EQ(list.exitStatus, 0) << list.err;
  EXPECT_TRUE(contains(list.out, "  " + std::to_string(gdelt) + "  off  gdelt  GDELT: ")) << list.out;

  const CliResult on = settings({"source", std::to_string(gdelt), "on"});
  ASSERT_EQ(on.exitStatus, 0) << on.err;
  EXPECT_TRUE(contains(on.out, "source " + std::to_string(gdelt) + " (GDELT: ")) << on.out;
  EXPECT_TRUE(enabled());
  ASSERT_EQ(settings({"source", std::to_string(gdelt), "off"}).exitStatus, 0);
  EXPECT_FALSE(enabled());

  struct Case {
    std::vector<std::string> words;
    int status;
  };
  const Case cases[] = {
      {{"source", "999999", "on"}, 1},  // names no source
      {{"source", std::to_string(gdelt), "maybe"}, 2},
      {{"source", "abc", "on"}, 2},
      {{"source", std::to_string(gdelt)}, 2},
      {{"sources", "extra"}, 2},
  };
  for (const Case& c : cases) {
    const CliResult r = settings(c.words);
    EXPECT_EQ(r.exitStatus, c.status) << testing::PrintToString(c.words) << r.err;
    EXPECT_FALSE(enabled());
  }
}

TEST_F(SettingsProgram, AProvidersNewAddressIsUsedByTheNextForecast) {
  useFirstRunDb();
  {
    // A vLLM server added as add-provider adds it, at its preset's address.
    Store store(dbPath());
    ProviderRegistry registry(store);
    registry.add(test::preset("vllm"));
  }
  StubHttpServer server;
  server.onRequest("POST", "/v1/chat/completions",
                   [](const StubRequest& request) { return StubReply::json(200, modelAnswer(request)); });

  const CliResult address = settings({"provider", "vllm", "address", server.url("/v1")});
  ASSERT_EQ(address.exitStatus, 0) << address.err;
  EXPECT_EQ(reportLines(address.out), (std::vector<std::string>{"  vllm address = " + server.url("/v1")}));
  const CliResult model = settings({"provider", "vllm", "model", "stub-model"});
  ASSERT_EQ(model.exitStatus, 0) << model.err;
  const CliResult cap = settings({"provider", "vllm", "daily-cap", "40"});
  ASSERT_EQ(cap.exitStatus, 0) << cap.err;
  {
    Store store(dbPath());
    ProviderRegistry registry(store);
    const std::optional<ProviderConfig> vllm = registry.provider("vllm");
    ASSERT_TRUE(vllm);
    EXPECT_EQ(vllm->baseURL, server.url("/v1"));
    EXPECT_EQ(vllm->model, "stub-model");
    EXPECT_EQ(vllm->dailyCap, 40);
    EXPECT_EQ(registry.providers().size(), 10u);  // the built-ins are all still there
  }

  const std::int64_t id = addQuestion("Will the strait close before July?", 0.5);
  const CliResult forecast = runOnDb(words("forecast", {std::to_string(id)}));
  ASSERT_EQ(forecast.exitStatus, 0) << forecast.out << forecast.err;
  const std::vector<StubRequest> asked = server.requestsTo("POST", "/v1/chat/completions");
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(contains(asked.back().body, "\"stub-model\"")) << asked.back().body;
  Store store(dbPath());
  bool answered = false;
  for (const Forecast& row : ForecastStore(store.db(), systemClock()).forecasts(id, 50))
    answered = answered || row.source == "vllm";
  EXPECT_TRUE(answered) << forecast.out;
}

// A provider's address with a password in it ("http://user:password@host/"): the settings
// program shows it as "***" wherever it prints the address, and a service that quotes back
// the Basic authorization curl makes of it has that taken out of the forecast's lines.
TEST_F(SettingsProgram, APasswordInAProvidersAddressIsNeverShown) {
  useFirstRunDb();
  {
    Store store(dbPath());
    ProviderRegistry registry(store);
    registry.add(test::preset("vllm"));
  }
  StubHttpServer server;
  server.onRequest("POST", "/v1/chat/completions", [](const StubRequest& request) {
    return StubReply::json(
        401, JSONValue::object(
                 {{"error",
                   JSONValue::object({{"message", "refused " + request.header("Authorization").value_or("(none)")}})}})
                 .text());
  });
  const std::string password = "s3cret-pass";
  const std::string basic = "ZHJvdmk6czNjcmV0LXBhc3M=";  // base64 of "drovi:s3cret-pass"
  const std::string address = "http://drovi:" + password + "@127.0.0.1:" + std::to_string(server.port()) + "/v1";
  const std::string shown = "http://***@127.0.0.1:" + std::to_string(server.port()) + "/v1";

  const CliResult set = settings({"provider", "vllm", "address", address});
  ASSERT_EQ(set.exitStatus, 0) << set.err;
  EXPECT_EQ(reportLines(set.out), (std::vector<std::string>{"  vllm address = " + shown}));
  ASSERT_EQ(settings({"provider", "vllm", "model", "stub-model"}).exitStatus, 0);
  const CliResult list = settings({});
  ASSERT_EQ(list.exitStatus, 0) << list.err;
  EXPECT_TRUE(contains(list.out, "  vllm: address " + shown + ",")) << list.out;

  const std::int64_t id = addQuestion("Will the strait close before July?", 0.5);
  const CliResult forecast = runOnDb(words("forecast", {std::to_string(id)}));
  ASSERT_FALSE(server.requestsTo("POST", "/v1/chat/completions").empty());
  EXPECT_EQ(server.requestsTo("POST", "/v1/chat/completions").front().header("Authorization"), "Basic " + basic);
  EXPECT_TRUE(contains(forecast.out + forecast.err, "refused Basic [redacted]")) << forecast.out << forecast.err;
  for (const CliResult* r : {&set, &list, &forecast}) {
    EXPECT_FALSE(contains(r->out + r->err, password)) << r->out << r->err;
    EXPECT_FALSE(contains(r->out + r->err, basic)) << r->out << r->err;
  }
}

// Each writer reads the settings, then saves only what it changed: two processes that set
// different settings at the same moment both find their value stored.
TEST_F(SettingsProgram, TwoWritersOfDifferentSettingsAreBothKept) {
  useFirstRunDb();
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    const std::string cap = std::to_string(20 + round);
    const std::string header = "X-Fleet-" + std::to_string(round);
    CliProcess first({"relayDailyCap", cap, "--db", dbPath()}, settingsOptions());
    CliProcess second({"sentrelHeader", header, "--db", dbPath()}, settingsOptions());
    const CliResult a = first.wait();
    const CliResult b = second.wait();
    ASSERT_EQ(a.exitStatus, 0) << a.err;
    ASSERT_EQ(b.exitStatus, 0) << b.err;
    const EngineSettings now = stored();
    EXPECT_EQ(now.relayDailyCap, 20 + round);
    EXPECT_EQ(now.sentrelHeader, header);
  }
}

}  // namespace
}  // namespace drovi

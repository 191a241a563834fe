/*
 * Exercises the setup scan, the search for command-line tools and the fix steps shown to the user,
 * all against a temporary home folder and an in-memory key store. Scan tests build a provider
 * list, save it to the engine with use() and only then call scan(), which hands the scan a
 * recording tool search and a fake on-device model. Tool search tests run real processes: small
 * scripts stand in for the login shell and leave files in the test folder, and those files show
 * whether and how a shell was started. The remaining tests call pure functions with tables of
 * inputs.
 */
#include "drovi/setup/setup_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/files.h"
#include "drovi/providers/keychain.h"
#include "setup_fixture.h"
#include "support/fake_on_device_model.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;
using test::FakeOnDeviceModel;
using test::StubHttpServer;
using test::StubReply;

// The result refers into `scan`, so the caller must keep the scan in a variable while using it. An
// unknown id records a failure and falls back to the first participant, which lets the caller
// carry on but needs a list that is not empty.
const SetupScan::Participant& participant(const SetupScan& scan, const std::string& id) {
  for (const SetupScan::Participant& p : scan.participants) {
    if (p.id == id) return p;
  }
  ADD_FAILURE() << "no participant " << id;
  return scan.participants.front();
}

// Sets only the modification time; UTIME_OMIT leaves the access time as it is, and a symbolic link
// would be changed itself rather than its target. Fractions of a second are dropped by the cast. A
// failed assertion leaves this helper only, not the test that called it.
void setTime(const fs::path& path, TimePoint t) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Adds to the fixture the two things a scan takes from outside the engine: where a tool is found
// and what the on-device model says. Tests set these members before scan() and read `located`
// after it.
class SetupScanTest : public test::SetupFixture {
 protected:
  SetupScan scan() {
    SetupScanOptions options;
    // Replaces the real search, so no scan here starts a shell or depends on the tools of this
    // machine. It gives the same answer for whichever tool is asked for and notes the name.
    options.locate = [this](std::string_view tool) -> std::optional<std::string> {
      located.emplace_back(tool);
      return foundTool;
    };
    options.onDeviceModel = &onDeviceModel;
    return scanSetup(*engine, options);
  }

  // Makes a provider rest until one hour after the fake clock's present time, stored as text under
  // its id. The setting outlives a scan, so a test that scans again must overwrite it.
  void rest(const std::string& id) {
    SettingsStore(engine->store().db()).set("rest." + id, std::to_string(clock.now() + 3600));
  }

  // Empty means that the search finds nothing, which is also the state a new test starts in.
  std::optional<std::string> foundTool;
  // Grows with each search and is not emptied by scan(); a test that scans more than once clears
  // it in between.
  std::vector<std::string> located;
  FakeOnDeviceModel onDeviceModel;
};

// ---- The status ladder ---------------------------------------------------------------------------

struct LadderCase {
  const char* name;
  const char* id;  // the participant looked at
  // Runs on the list before it is saved. Some cases change the list, others ignore it and change
  // the key store, the environment, a rest or the fake model instead.
  std::function<void(std::vector<ProviderConfig>&)> arrange;
  std::optional<std::string> found;  // what the tool search finds
  std::string status;
  std::vector<std::string> fixStart;  // the first steps expected (all of them when `fixCount` is 0)
  // A count is given where only the first steps are spelled out: with 3 here and one text in
  // `fixStart`, the scan must give three steps of which the first matches.
  size_t fixCount = 0;
  // Left empty, it demands that no search was made at all, which is how the cases show that a tool
  // at its own path is not looked for.
  std::vector<std::string> located = {};  // the tool searches made
};

// One engine serves all cases, so the loop below has to undo what a case may leave behind. Each
// case looks at one participant only; the state of the others does not matter to it.
TEST_F(SetupScanTest, StatusLadder) {
  const std::string grokStep =
      "Create an API key at https://console.x.ai and add it in Settings > Models (kept in the keychain).";
  const std::string claudeCodeFirst = "Install Claude Code (https://docs.anthropic.com/en/docs/claude-code/setup).";
  // For cases that need no change to the ready list.
  const auto unset = [](std::vector<ProviderConfig>&) {};
  const std::vector<LadderCase> cases = {
      {"a switched-off provider is never tested further",
       "grok",
       [](auto& list) { find(list, "grok").enabled = false; },
       std::nullopt,
       "switched off",
       {"Switch Grok on in Settings > Models."}},
      {"a switched-off tool is not searched for",
       "chatgpt-sub",
       [](auto& list) {
         // The path is broken and the search would succeed, so without the switch this would read
         // "found elsewhere". The case proves that being switched off is decided first and that no
         // search is made.
         auto& c = find(list, "chatgpt-sub");
         c.enabled = false;
         c.baseURL = "/nowhere/codex";
       },
       "/found/codex",
       "switched off",
       {"Switch ChatGPT (subscription) on in Settings > Models."}},
      {"a keyed provider with its key", "grok", unset, std::nullopt, "ready", {}},
      {"a keyed provider without its key",
       "grok",
       [this](auto&) { secrets.write(Keychain::kService, "grok", ""); },
       std::nullopt,
       "no key",
       {grokStep}},
      {"a keyed provider resting",
       "grok",
       [this](auto&) { rest("grok"); },
       std::nullopt,
       "resting",
       {"Nothing to do: it rejoins when its allowance resets."}},
      {"a key but no model chosen",
       "openai",
       [](auto& list) { find(list, "openai").model = ""; },
       std::nullopt,
       "not ready",
       {"Add an API key for OpenAI in Settings > Models, or switch it off if unused."}},
      {"Gemini without a key has two steps",
       "gemini",
       [this](auto&) { secrets.write(Keychain::kService, "gemini", ""); },
       std::nullopt,
       "no key",
       {"Create an API key at https://aistudio.google.com/apikey and add it in Settings > Models (kept in the "
        "keychain).",
        "Gemini searches with Google, so it can do the live scans and research without Grok."}},
      {"a tool at its path", "claude-sub", unset, std::nullopt, "ready", {}},
      {"a tool at its path, resting",
       "claude-sub",
       [this](auto&) { rest("claude-sub"); },
       std::nullopt,
       "resting",
       {"Nothing to do: it rejoins when its allowance resets."}},
      {"a tool at its path with subscriptions refused",
       "claude-sub",
       [this](auto&) { env.set("DROVI_NO_SUBSCRIPTION", ""); },
       std::nullopt,
       "not ready",
       {claudeCodeFirst},
       3},
      {"a tool found elsewhere",
       "claude-sub",
       [](auto& list) { find(list, "claude-sub").baseURL = "~/missing/claude"; },
       "/opt/tools/claude",
       "found elsewhere",
       {"Drovi will point at /opt/tools/claude (Apply)."},
       0,
       {"claude"}},
      {"a tool found nowhere",
       "grok-sub",
       [](auto& list) { find(list, "grok-sub").baseURL = "/nowhere/grok"; },
       std::nullopt,
       "not installed",
       {"Install the Grok CLI from xAI.", "Run `grok login` and sign in with your SuperGrok subscription.",
        "It bills the Grok Build allowance, which is separate from Sentrel's.",
        "Already installed somewhere Drovi did not find? Press Choose\u2026 beside it in Settings \u203a Setup, or "
        "paste what `command -v grok` prints into Path to the tool in Settings \u203a Models."},
       0,
       {"grok"}},
      {"Codex is searched for by its command name",
       "chatgpt-sub",
       [](auto& list) { find(list, "chatgpt-sub").baseURL = "/nowhere/codex"; },
       std::nullopt,
       "not installed",
       {"Install Codex: `brew install codex` (or `npm install -g @openai/codex`)."},
       3,
       {"codex"}},
      {"a local server without a model",
       "ollama",
       [](auto& list) { find(list, "ollama").model = ""; },
       std::nullopt,
       "no model",
       {"Install Ollama from https://ollama.com and start it.", "Run `ollama pull embeddinggemma` for embeddings.",
        "Pull a chat model sized for this machine (see Local models)."}},
      {"a local server with a model", "ollama", unset, std::nullopt, "ready", {}},
      {"the on-device model unavailable gives its reason",
       "apple",
       [this](auto&) { onDeviceModel.availability_ = OnDeviceAvailability::intelligenceDisabled; },
       std::nullopt,
       "Apple Intelligence is turned off",
       {"Needs a Mac with Apple silicon on macOS 26 or later."},
       3},
      {"the on-device model available to the scan but not to the registry",
       "apple",
       unset,
       std::nullopt,
       "not ready",
       {"Needs a Mac with Apple silicon on macOS 26 or later."},
       3},
  };
  for (const LadderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier case may have set this variable, and even an empty value refuses subscriptions,
    // so it has to be removed rather than blanked.
    env.unset("DROVI_NO_SUBSCRIPTION");
    onDeviceModel.availability_ = OnDeviceAvailability::available;
    // Ends a rest left by an earlier case with the same id: the "claude-sub" case after the
    // resting one would otherwise still read "resting". A rest left on another provider is
    // harmless, because only this participant is checked.
    SettingsStore(engine->store().db()).set("rest." + std::string(c.id), "0");
    // Built anew for each case, so edits such as an empty model or a broken path do not reach the
    // next one.
    std::vector<ProviderConfig> list =
        builtInsReady({"grok", "openai", "gemini", "claude-sub", "grok-sub", "chatgpt-sub", "ollama", "apple"});
    // Has to come before use(), which takes its own copy of the list; an edit made later would
    // never reach the engine.
    c.arrange(list);
    use(list);
    foundTool = c.found;
    located.clear();

    const SetupScan result = scan();
    // Switched-off providers are reported too, so the count equals the whole list, not the ready
    // part of it.
    ASSERT_EQ(result.participants.size(), list.size());
    const SetupScan::Participant& p = participant(result, c.id);
    EXPECT_EQ(p.status, c.status);
    // Only the status "ready" counts as ready; a resting provider has its key or tool but must
    // still report false.
    EXPECT_EQ(p.ready, c.status == "ready");
    // The path is given only when it differs from the configured one and is of use. In the
    // switched-off case `found` is "/found/codex", yet the participant must carry no path.
    EXPECT_EQ(p.foundAt, c.status == "found elsewhere" ? c.found : std::nullopt);
    EXPECT_EQ(p.capabilities, find(list, c.id).capabilities());
    // A count of 0 compares the whole list, so an empty `fixStart` demands that there are no
    // steps.
    if (c.fixCount == 0) {
      EXPECT_EQ(p.fix, c.fixStart);
    } else {
      // Stops here on a mismatch, because the comparison below reads as many steps from `p.fix` as
      // `fixStart` holds and does not check where `p.fix` ends.
      ASSERT_EQ(p.fix.size(), c.fixCount);
      EXPECT_TRUE(std::equal(c.fixStart.begin(), c.fixStart.end(), p.fix.begin()));
    }
    // Compares names, order and number of searches, so asking twice for the same tool would fail
    // as well.
    EXPECT_EQ(located, c.located);
  }
}

TEST_F(SetupScanTest, ParticipantsFollowTheListWithNamesKindsAndLastAnswers) {
  useReady({"grok", "ollama"});
  // Grok gets two rows so that the later one has to win: 1699990000 is stored first and
  // 1699999999.5 is the expected answer. Claude gets none, which must give no date rather than
  // zero.
  engine->store().db().execute(
      "INSERT INTO usage(provider, model, purpose, input_tokens, output_tokens, cost_usd, "
      "created_at) VALUES('grok','m','p',1,1,0,1699990000),('grok','m','p',1,1,0,1699999999.5),"
      "('ollama','m','p',1,1,0,1699000000)");
  const SetupScan result = scan();
  std::vector<std::string> ids;
  for (const auto& p : result.participants) ids.push_back(p.id);
  // Only two providers were made ready, yet all nine appear, in the order of the list and not
  // sorted by status.
  EXPECT_EQ(ids, (std::vector<std::string>{"grok", "claude", "openai", "gemini", "claude-sub", "grok-sub",
                                           "chatgpt-sub", "ollama", "apple"}));
  EXPECT_EQ(participant(result, "grok").name, "Grok");
  EXPECT_EQ(participant(result, "grok").kind, ProviderKind::grok);
  // Times stored as fractions and as whole numbers both read back; no rows give no date.
  EXPECT_EQ(participant(result, "grok").lastWorked, 1699999999.5);
  EXPECT_EQ(participant(result, "ollama").lastWorked, 1699000000.0);
  EXPECT_EQ(participant(result, "claude").lastWorked, std::nullopt);
}

// ---- The local model server ------------------------------------------------------------------------

TEST_F(SetupScanTest, LocalServerAnswers) {
  struct Case {
    const char* name;
    StubReply reply;
    // Running means a 200 answer that parses as JSON, whatever its shape: "[1,2]" counts as
    // running with no models, while valid JSON under status 503 does not.
    bool running;
    std::vector<std::string> models;
    // True when a model name contains "embed" in lower case: "nomic-embed-text" sets it,
    // "Big-EMBED" does not.
    bool embedding;
  };
  const std::vector<Case> cases = {
      {"names in order, entries without a text name skipped",
       StubReply::json(200,
                       R"({"models":[{"name":"gemma3:12b"},{"x":1},"bare",{"name":5},{"name":"nomic-embed-text"}]})"),
       true,
       {"gemma3:12b", "nomic-embed-text"},
       true},
      {"the embedding test is case-sensitive",
       StubReply::json(200, R"({"models":[{"name":"Big-EMBED"}]})"),
       true,
       {"Big-EMBED"},
       false},
      {"an empty object", StubReply::json(200, "{}"), true, {}, false},
      {"models that is no array", StubReply::json(200, R"({"models":{"name":"a"}})"), true, {}, false},
      {"an answer that is no object", StubReply::json(200, "[1,2]"), true, {}, false},
      {"an error status", StubReply::json(503, R"({"error":"busy"})"), false, {}, false},
      {"an answer that is not JSON", StubReply::html(200, "<html>"), false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that the request count checked at the end starts from zero.
    StubHttpServer server;
    server.on("GET", "/api/tags", {c.reply});
    std::vector<ProviderConfig> list = builtInsReady({"ollama"});
    // find() returns a reference into `list`, so this edits the list itself. The stub's address is
    // not the built-in one, so use() leaves it alone.
    find(list, "ollama").baseURL = server.baseURL();
    use(list);
    const SetupScan result = scan();
    EXPECT_EQ(result.local.running, c.running);
    EXPECT_EQ(result.local.models, c.models);
    EXPECT_EQ(result.local.hasEmbedding, c.embedding);
    EXPECT_EQ(server.requestCount(), 1u);  // one request, never retried
  }
}

// The second server is switched on and the first is off, so a scan that preferred enabled servers
// would return "second" and fail here.
TEST_F(SetupScanTest, OnlyTheFirstLocalServerIsAskedEvenWhenSwitchedOff) {
  StubHttpServer first;
  StubHttpServer second;
  first.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"first"}]})")});
  second.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"second"}]})")});
  std::vector<ProviderConfig> list = builtInsReady({});
  find(list, "ollama").baseURL = first.baseURL();
  // A copy, not a reference: the edits that follow must not touch the first entry, and push_back
  // may move the list's elements.
  ProviderConfig other = find(list, "ollama");
  other.id = "ollama-2";
  other.enabled = true;
  other.baseURL = second.baseURL();
  list.push_back(other);
  use(list);
  const SetupScan result = scan();
  EXPECT_EQ(result.local.models, std::vector<std::string>{"first"});
  // Checking the models alone would not notice a second server that is asked and then ignored; the
  // request count does.
  EXPECT_EQ(second.requestCount(), 0u);
}

// The local part of the scan must still describe this machine when no server can be asked, so
// memory and suggested size are checked along with the empty model list.
TEST_F(SetupScanTest, NoLocalServerMeansNotRunning) {
  std::vector<ProviderConfig> list = builtInsReady({"grok"});
  std::vector<ProviderConfig> withoutOllama;
  for (const ProviderConfig& c : list) {
    if (c.kind != ProviderKind::ollama) withoutOllama.push_back(c);
  }
  // The built-in Ollama provider is always merged back in, so give it an address that is no address.
  ProviderConfig ollama = find(list, "ollama");
  ollama.baseURL = "not an address";
  withoutOllama.push_back(ollama);
  use(withoutOllama);
  const SetupScan result = scan();
  EXPECT_FALSE(result.local.running);
  EXPECT_TRUE(result.local.models.empty());
  EXPECT_GT(result.local.memoryGB, 0);
  // The memory differs between machines, so the expected text is worked out from the reported
  // amount instead of being written down.
  EXPECT_EQ(result.local.suggestedSize, suggestedModelSize(result.local.memoryGB));
}

TEST(SetupScanSizes, SuggestedSizeByMemory) {
  struct Case {
    double gigabytes;
    const char* size;
  };
  // A limit belongs to the larger size: 11.99 still gives "about 3 to 4 billion" and 12 gives
  // "about 7 to 9 billion". The limits at 12, 20 and 80 are tried from both sides, the one at 40
  // only from above.
  const Case cases[] = {{0, "about 3 to 4 billion"},
                        {11.99, "about 3 to 4 billion"},
                        {12, "about 7 to 9 billion"},
                        {19.99, "about 7 to 9 billion"},
                        {20, "about 12 billion (27 billion fits only if little else runs)"},
                        {40, "about 27 to 32 billion"},
                        {79.99, "about 27 to 32 billion"},
                        {80, "70 billion or more"},
                        {512, "70 billion or more"}};
  for (const Case& c : cases) EXPECT_EQ(suggestedModelSize(c.gigabytes), c.size) << c.gigabytes;
}

TEST(SetupScanSizes, MemoryRoundsHalvesAwayFromZero) {
  struct Case {
    double gigabytes;
    std::int64_t rounded;
  };
  // 15.5 goes up to 16 and 15.49 down to 15. Not-a-number and 1e300 must give 0, since converting
  // a double that does not fit a 64-bit integer is undefined in C++; that type ends near 9.2e18.
  const Case cases[] = {{15.5, 16}, {15.49, 15}, {0.4, 0}, {23.47, 23}, {std::nan(""), 0}, {1e300, 0}};
  for (const Case& c : cases) {
    SetupScan::LocalModels local;
    local.memoryGB = c.gigabytes;
    EXPECT_EQ(local.roundedMemoryGB(), c.rounded) << c.gigabytes;
  }
}

// ---- Fleet, relay, exchange folder, embedder --------------------------------------------------------

TEST_F(SetupScanTest, FleetRelayAndEmbedder) {
  useReady({});
  SetupScan result = scan();
  EXPECT_FALSE(result.sentrelConfigured);
  EXPECT_FALSE(result.relayOn);
  EXPECT_EQ(result.embedder, "feature hashing, 512 dimensions (CPU)");

  // The address and the relay switch are separate settings, changed together here after both were
  // seen to be off with nothing set up.
  env.set("DROVI_SENTREL_URL", "https://fleet.example/hook");
  engine->registry().updateSettings([](EngineSettings& s) { s.relayForecasts = true; });
  result = scan();
  EXPECT_TRUE(result.sentrelConfigured);
  EXPECT_TRUE(result.relayOn);

  // A set variable is not enough: the scheme counts too, so an ftp address leaves the fleet
  // unconfigured. The keychain has no entry at this point that could answer instead.
  env.set("DROVI_SENTREL_URL", "ftp://fleet.example/hook");
  EXPECT_FALSE(scan().sentrelConfigured);
  // Without the variable the keychain's entry counts.
  env.unset("DROVI_SENTREL_URL");
  secrets.write(Keychain::kService, "sentrel-url", "http://10.0.0.5:9000");
  EXPECT_TRUE(scan().sentrelConfigured);
}

TEST_F(SetupScanTest, ExchangeFolderAndLastHarvest) {
  useReady({});
  // The default harvest folder lies in the (temporary) home folder and does not exist yet.
  SetupScan result = scan();
  // The exchange folder is the parent of the harvest folder, and it is reported even while it does
  // not exist.
  EXPECT_EQ(result.exchangePath, (home() / "drovi-exchange").string());
  EXPECT_FALSE(result.exchangeExists);
  EXPECT_EQ(result.lastHarvest, std::nullopt);

  const fs::path harvest = dir.file("exchange/harvest");
  // The trailing slash is deliberate: taking the parent of the raw text would yield
  // ".../exchange/harvest" instead of ".../exchange".
  engine->registry().updateSettings([&](EngineSettings& s) { s.harvestFolder = harvest.string() + "/"; });
  fs::create_directories(harvest);
  // Gives the harvest folder a known time to show that its own time does not count: the folder is
  // empty, so there is still no last harvest.
  setTime(harvest, 1'600'000'000);
  result = scan();
  EXPECT_EQ(result.exchangePath, dir.file("exchange").string());
  EXPECT_TRUE(result.exchangeExists);
  EXPECT_EQ(result.lastHarvest, std::nullopt);  // an empty folder

  const fs::path conflict = harvest / "conflict";
  fs::create_directories(conflict);
  std::ofstream(conflict / "finding.json") << "{}";
  setTime(conflict / "finding.json", 1'650'000'000);
  const fs::path fresh = conflict / "new-folder";
  fs::create_directory(fresh);
  setTime(fresh, 1'690'000'000);
  // Has to come after the folder inside it is created, because adding an entry sets the parent's
  // time to the present. That would be later than 1'690'000'000 and would win. Of the three
  // entries at 1.64, 1.65 and 1.69 billion seconds the newest must be reported.
  setTime(conflict, 1'640'000'000);
  EXPECT_EQ(scan().lastHarvest, 1'690'000'000.0);  // a new sub-folder, at any depth
}

// ---- Finding tools --------------------------------------------------------------------------------

class ToolSearchTest : public test::SetupFixture {
 protected:
  // A login-shell stand-in that records its arguments and prints `output`.
  void fakeShell(const std::string& output) {
    // The script writes its arguments one to a line and its environment to files, then prints
    // `output` without adding a line feed. `output` stands between single quotes in the script, so
    // it may hold line feeds but no single quote.
    const std::string body = "printf '%s\\n' \"$@\" > '" + dir.file("shell-args").string() + "'\n" + "env > '" +
                             dir.file("shell-env").string() + "'\n" + "printf '%s' '" + output + "'";
    env.set("SHELL", script(dir.file("bin/fake-shell"), body));
  }
  // The file stays after a run, so a test has to remove it before asking whether a later call
  // started a shell.
  bool shellStarted() const { return fs::exists(dir.file("shell-args")); }
  std::string shellArguments() const { return files::readFile(dir.file("shell-args")); }
  // Takes a path relative to the test folder, so a path that begins with "home/" lands in the
  // temporary HOME.
  std::string executable(const std::string& relative) { return script(dir.file(relative), "exit 0"); }
};

TEST_F(ToolSearchTest, TheLoginShellsLastPathLineCounts) {
  const std::string tool = executable("tools/drovi-fake-tool");
  const std::string other = executable("tools/other");
  struct Case {
    const char* name;
    std::string output;
    // The last line that starts with a slash decides alone. In the second case the working path
    // stands before one that does not exist, and the answer is nothing, not the earlier path.
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"the last line that begins with a slash", "Welcome!\n" + other + "\n\n" + tool + "\nbye\n", tool},
      {"a last path that is not executable", tool + "\n" + dir.file("tools/absent").string() + "\n", std::nullopt},
      {"no path at all", "drovi-fake-tool: not found\n", std::nullopt},
      {"the line is taken untrimmed", tool + " \n", std::nullopt},
      {"no line feed at the end", tool, tool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeShell(c.output);
    EXPECT_EQ(shellLocate("drovi-fake-tool"), c.answer);
    // Two arguments reach the shell: the flags for an interactive login shell that runs a command,
    // and the command as a single text.
    EXPECT_EQ(shellArguments(), "-ilc\ncommand -v drovi-fake-tool\n");
  }
}

TEST_F(ToolSearchTest, OnlyPlainToolNamesStartAShell) {
  struct Case {
    const char* tool;
    bool started;
  };
  // The name becomes part of a command line, so only letters, digits and hyphens are shown to
  // pass, with letters beyond ASCII included. Spaces, slashes, shell signs, a line feed, an empty
  // name and a byte that is not valid UTF-8 are turned down before a process exists.
  const Case cases[] = {{"claude", true},   {"codex-2", true}, {"\u00e9clair9", true}, {"a b", false},
                        {"a/b", false},     {"x;rm", false},   {"$(id)", false},       {"", false},
                        {"bad\xff", false}, {"a\nb", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    fs::remove(dir.file("shell-args"));
    fakeShell("");
    // The fake shell prints nothing, so the answer is empty in both groups; only the arguments
    // file tells a refused name from a failed search.
    EXPECT_EQ(shellLocate(c.tool), std::nullopt);
    EXPECT_EQ(shellStarted(), c.started);
  }
}

TEST_F(ToolSearchTest, TheShellGetsNoKeysAndAHungShellGivesNoAnswer) {
  env.set("XAI_API_KEY", "secret-key");
  env.set("DROVI_TEST_KEPT", "kept");
  const std::string tool = executable("tools/drovi-fake-tool");
  fakeShell(tool + "\n");
  EXPECT_EQ(shellLocate("drovi-fake-tool"), tool);
  const std::string environment = files::readFile(dir.file("shell-env"));
  EXPECT_EQ(environment.find("secret-key"), std::string::npos);
  // Shows that the environment was passed on with the key taken out, and not simply left empty.
  EXPECT_NE(environment.find("DROVI_TEST_KEPT=kept"), std::string::npos);

  // The right path is printed at once and the shell then hangs, so a search that used partial
  // output at the deadline would wrongly find the tool. `exec` turns the script into the sleep
  // itself, leaving one process to stop.
  env.set("SHELL", script(dir.file("bin/slow-shell"), "echo " + tool + "; exec sleep 30"));
  EXPECT_EQ(shellLocate("drovi-fake-tool", 0.2), std::nullopt);
  env.set("SHELL", dir.file("bin/absent-shell").string());
  EXPECT_EQ(shellLocate("drovi-fake-tool"), std::nullopt);
}

// An empty SHELL must behave like a missing one. The place of `sh` differs between systems, so
// only its name and that it can be executed are checked.
TEST_F(ToolSearchTest, WithoutShellTheSystemShellIsAsked) {
  for (const char* value : {"unset", ""}) {
    SCOPED_TRACE(value);
    if (std::string(value) == "unset") {
      env.unset("SHELL");
    } else {
      env.set("SHELL", value);
    }
    const auto found = shellLocate("sh");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(fs::path(*found).filename(), "sh");
    EXPECT_TRUE(files::isExecutableFile(*found));
  }
}

TEST_F(ToolSearchTest, FixedFoldersInOrderThenNodeVersionsNewestNameFirstThenTheShell) {
  // Places are filled from the last one searched to the first, so each newly added tool has to
  // displace the previous answer. The shell comes last in the search and therefore first in this
  // test.
  fakeShell(dir.file("from-shell/drovi-fake-tool").string() + "\n");
  executable("from-shell/drovi-fake-tool");
  EXPECT_EQ(locate("drovi-fake-tool"), dir.file("from-shell/drovi-fake-tool").string());
  EXPECT_TRUE(shellStarted());

  // Node versions: compared as plain text, so "v9" comes before "v20" and "v18".
  for (const char* version : {"v18.0.0", "v20.1.0", "v9.0.0"}) {
    executable("home/.nvm/versions/node/" + std::string(version) + "/bin/drovi-fake-tool");
  }
  EXPECT_EQ(locate("drovi-fake-tool"), (home() / ".nvm/versions/node/v9.0.0/bin/drovi-fake-tool").string());

  // The fixed folders come before the node versions, in their order; a file that is not
  // executable does not count.
  executable("home/bin/drovi-fake-tool");
  EXPECT_EQ(locate("drovi-fake-tool"), (home() / "bin/drovi-fake-tool").string());
  executable("home/.bun/bin/drovi-fake-tool");
  EXPECT_EQ(locate("drovi-fake-tool"), (home() / ".bun/bin/drovi-fake-tool").string());
  fs::create_directories(home() / ".local/bin");
  std::ofstream(home() / ".local/bin/drovi-fake-tool") << "not executable";
  EXPECT_EQ(locate("drovi-fake-tool"), (home() / ".bun/bin/drovi-fake-tool").string());

  // Removes the trace of the shell run at the start of the test, which would otherwise make the
  // last check fail.
  fs::remove(dir.file("shell-args"));
  locate("drovi-fake-tool");
  EXPECT_FALSE(shellStarted());  // found in a folder: no process
}

// ---- Fix steps ------------------------------------------------------------------------------------

TEST(SetupFixSteps, ByStatusThenByKind) {
  struct Case {
    const char* id;
    const char* status;
    // With a count of 0 the text in `first` is not looked at.
    size_t count;
    const char* first;
  };
  // Statuses such as "ready" and "resting" settle the steps alone; other texts fall through to the
  // provider's kind. The match is exact: "Resting" with a capital gives OpenAI's key advice
  // instead of the resting message.
  const Case cases[] = {
      {"grok", "ready", 0, ""},
      {"ollama", "switched off", 1, "Switch Ollama (on this computer) on in Settings > Models."},
      {"claude-sub", "resting", 1, "Nothing to do: it rejoins when its allowance resets."},
      {"claude", "no key", 1,
       "Create an API key at https://console.anthropic.com/settings/keys and add it in Settings > Models (kept in the "
       "keychain)."},
      {"claude", "not ready", 1,
       "Create an API key at https://console.anthropic.com/settings/keys and add it in Settings > Models (kept in the "
       "keychain)."},
      {"openai", "Resting", 1, "Add an API key for OpenAI in Settings > Models, or switch it off if unused."},
      {"gemini", "no key", 2,
       "Create an API key at https://aistudio.google.com/apikey and add it in Settings > Models "
       "(kept in the keychain)."},
      {"ollama", "no model", 3, "Install Ollama from https://ollama.com and start it."},
      {"claude-sub", "not installed", 3, "Install Claude Code (https://docs.anthropic.com/en/docs/claude-code/setup)."},
      {"grok-sub", "not ready", 3, "Install the Grok CLI from xAI."},
      {"chatgpt-sub", "not installed", 2, "Install Codex: `brew install codex` (or `npm install -g @openai/codex`)."},
      {"apple", "needs macOS 26 or later", 3, "Needs a Mac with Apple silicon on macOS 26 or later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.status);
    ProviderConfig provider;
    for (const ProviderConfig& p : ProviderConfig::defaults()) {
      if (p.id == c.id) provider = p;
    }
    const std::vector<std::string> steps = fixSteps(provider, c.status);
    ASSERT_EQ(steps.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(steps.front(), c.first);
    }
  }
  EXPECT_EQ(toolCommand(ProviderKind::claudeCode), "claude");
  EXPECT_EQ(toolCommand(ProviderKind::grokCLI), "grok");
  EXPECT_EQ(toolCommand(ProviderKind::codexCLI), "codex");
  // Kinds that are not run through a command-line tool have an empty command.
  EXPECT_EQ(toolCommand(ProviderKind::ollama), "");
}

}  // namespace
}  // namespace drovi

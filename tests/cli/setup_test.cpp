// End-to-end runs of "drovi-cli setup": the scan, the role plan, the safe fixes and the brief,
// with a stand-in login shell that knows where one tool lives, a stub local model server and
// a temporary home folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/exchange.h"
#include "drovi/platform/files.h"
#include "drovi/platform/system_info.h"
#include "drovi/platform/time.h"
#include "drovi/providers/provider_config.h"
#include "drovi/setup/setup_scan.h"
#include "support/env_guard.h"
#include "support/provider_lists.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;
using test::CliResult;
using test::StubHttpServer;
using test::StubReply;

const std::string kPanelNote = "Pooling works best with three or more families, because they make different mistakes.";

class CliSetup : public test::CliSandbox {
 protected:
  CliSetup() {
    useFirstRunDb();
    // The tool the login shell reports, and the shell that reports it (after some noise of
    // the owner's profile); every other tool it does not know.
    tool_ = temp_.file("elsewhere/bin/claude");
    writeScript(tool_, "exit 0");
    shell_ = temp_.file("fake-shell");
    writeScript(shell_,
                "case \"$2\" in\n  \"command -v claude\") echo 'Welcome back'; echo '" + tool_.string() + "' ;;\nesac");
    server_.on("GET", "/api/tags", {StubReply::json(200, tags_)});
  }

  void SetUp() override {
    for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"}) {
      if (files::isExecutableFile(fs::path(folder) / "claude")) GTEST_SKIP() << "claude is installed in " << folder;
    }
  }

  static void writeScript(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  test::CliOptions setupOptions() const {
    test::CliOptions options = CliSandbox::options();
    options.env["SHELL"] = shell_.string();
    options.env["DROVI_OLLAMA_URL"] = server_.baseURL();
    options.env["TZ"] = "UTC";
    for (const auto& [name, value] : keys_) options.env[name] = value;
    options.unsetEnv.push_back("DROVI_SENTREL_URL");
    return options;
  }

  CliResult setup(std::vector<std::string> args) const {
    args.insert(args.begin(), "setup");
    args.push_back("--db");
    args.push_back(dbPath());
    return test::runCli(args, setupOptions());
  }

  // The stored provider record `id` and a settings value, read after a run.
  ProviderConfig stored(const std::string& id) const {
    Store store(dbPath());
    for (const ProviderConfig& c :
         test::decodeProviderList(SettingsStore(store.db()).get("providers").value_or("[]"))) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no stored provider " << id;
    return {};
  }
  std::optional<std::string> setting(const std::string& key) const {
    return SettingsStore(Store(dbPath()).db()).get(key);
  }

  // The local line's memory and size, as the program works them out on this machine.
  static SetupScan::LocalModels localMemory() {
    SetupScan::LocalModels local;
    local.memoryGB = static_cast<double>(physicalMemoryBytes()) / 1073741824.0;
    local.suggestedSize = suggestedModelSize(local.memoryGB);
    return local;
  }
  std::string memoryLine(const std::string& models) const {
    const SetupScan::LocalModels local = localMemory();
    return "  local: " + models + "; " + std::to_string(local.roundedMemoryGB()) + " GB, fits " + local.suggestedSize;
  }
  std::string home() const { return temp_.path().string(); }

  // The report: every line from the first one the command printed (its first word after the
  // two blanks is `first`). The start-up's log lines come before it; the filter of
  // reportLines cannot be used, since optional roles are marked with the log's middle dot.
  static std::vector<std::string> report(const std::string& out, const std::string& first) {
    std::vector<std::string> lines;
    bool started = false;
    for (size_t start = 0; start < out.size();) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(start, end - start);
      started = started || line.rfind("  " + first, 0) == 0;
      if (started) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  fs::path tool_;
  fs::path shell_;
  std::string tags_ = R"({"models":[{"name":"gemma3:12b"},{"name":"embeddinggemma:latest"}]})";
  std::map<std::string, std::string> keys_ = {{"XAI_API_KEY", "test-key"}};
  StubHttpServer server_;
};

TEST_F(CliSetup, ReportsParticipantsLocalModelsAndTheTenRolesAndChangesNothing) {
  const CliResult result = setup({});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> expected = {
      "  \u25cf Grok: ready [web search, X search, strong reasoning, per token]",
      "  \u25cb Claude: no key [web search, strong reasoning, per token]",
      "  \u25cb OpenAI: no key [strong reasoning, per token]",
      "  \u25cb Gemini: no key [web search, strong reasoning, per token]",
      "  \u25cb Claude (subscription): found elsewhere [web search, strong reasoning, subscription]",
      "  \u25cb Grok (subscription): not installed [web search, X search, strong reasoning, subscription]",
      "  \u25cb ChatGPT (subscription): not installed [web search, strong reasoning, subscription]",
      "  \u25cf Ollama (on this computer): ready [local]",
      "  \u25cb Apple (on a Mac): needs macOS 26 or later [local]",
      memoryLine("gemma3:12b, embeddinggemma:latest"),
      "  \u2713 Reading news into the graph: Ollama (on this computer). Free and private on this machine.",
      "  \u2713 Live scans of the spheres: Grok. Searches the web and X.",
      "  \u00b7 Sphere harvests: live scans by Grok. No Sentrel fleet: scheduled scans by a searching model stand in, "
      "one sphere at a time.",
      "      \u2192 Optional: build a Sentrel fleet (SENTREL-SETUP.md in the exchange folder).",
      "  \u2713 Research, deep dives and checks: Grok. Background, base rates and checks for questions.",
      "  ~ Forecast panel: Grok, Ollama (on this computer). 2 members from 2 model families. " + kPanelNote,
      "      \u2192 Add members from other families: Claude, ChatGPT (Codex), Gemini, Grok, or a local open model.",
      "  \u2713 Writing questions, cross-impact, merging rules: Grok. A frontier model writes questions, cross-impacts "
      "and merges rules.",
      "  \u2713 Distilling expert rules: Grok, Ollama (on this computer). A rule or principle two models give "
      "independently "
      "counts twice.",
      "  ~ Matching by meaning (embeddings): feature hashing, 512 dimensions (CPU). Word hashing stands in, which "
      "matches by words, not meaning.",
      "      \u2192 Optional: choose the installed embedding model with `drovi-settings embeddingModel NAME` (the "
      "graph is re-embedded once).",
      "  \u00b7 Sentrel relay seat on the panel: nobody. Optional: needs a Sentrel relay bot (SENTREL-SETUP.md).",
      "  \u00b7 Exchange folder: " + home() + "/drovi-exchange. Not created yet; needed only for outside agents.",
      "      \u2192 Create it (Apply, or `drovi-cli setup --exchange`).",
  };
  EXPECT_EQ(report(result.out, "\u25cf Grok:"), expected);

  // Only reads: the tool stays where it was configured and the setup is not marked reviewed.
  EXPECT_EQ(stored("claude-sub").baseURL, "~/.local/bin/claude");
  EXPECT_EQ(setting("setup.reviewed"), std::nullopt);
  EXPECT_FALSE(fs::exists(temp_.file("drovi-exchange")));
}

TEST_F(CliSetup, ApplyAdoptsTheToolFoundElsewhereAndReportsTheFreshScan) {
  const CliResult result = setup({"--apply"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> lines = report(result.out, "done:");
  ASSERT_FALSE(lines.empty()) << result.out;
  EXPECT_EQ(lines.front(), "  done: Claude (subscription) now uses " + tool_.string());
  const auto has = [&lines](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("  \u25cf Claude (subscription): ready [web search, strong reasoning, subscription]"));
  // A third family: the panel is covered and prints no fix step.
  EXPECT_TRUE(
      has("  \u2713 Forecast panel: Grok, Claude (subscription), Ollama (on this computer). 3 members from 3 model "
          "families. " +
          kPanelNote));
  EXPECT_FALSE(
      has("      \u2192 Add members from other families: Claude, ChatGPT (Codex), Gemini, Grok, or a local "
          "open model."));
  EXPECT_TRUE(
      has("  \u2713 Distilling expert rules: Grok, Claude (subscription), Ollama (on this computer). A rule or "
          "principle two models give independently counts twice."));

  EXPECT_EQ(stored("claude-sub").baseURL, tool_.string());
  EXPECT_EQ(stored("ollama").baseURL, "http://localhost:11434");  // the override is never stored
  EXPECT_TRUE(setting("setup.reviewed").has_value());

  // A later plain run finds the tool where it now points and adopts nothing more.
  const CliResult again = setup({});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(again.out.find("done:"), std::string::npos);
  EXPECT_NE(again.out.find("\n  \u25cf Claude (subscription): ready ["), std::string::npos);
}

// The brief against its golden text: a paid model that cannot search is the only one ready,
// so three roles are missing and rank before the earlier degraded reading role.
TEST_F(CliSetup, BriefMatchesTheGoldenText) {
  keys_ = {{"OPENAI_API_KEY", "test-key"}};
  tags_ = R"({"models":[]})";
  server_.on("GET", "/api/tags", {StubReply::json(200, tags_)});
  {
    Store store(dbPath());
    store.db().execute(
        "INSERT INTO usage(provider, model, purpose, input_tokens, output_tokens, cost_usd, created_at) "
        "VALUES('openai', 'gpt-6.1-sol', 'forecast', 10, 10, 0.01, 1700000000)");
  }
  const CliResult result = setup({"--brief", "~/brief.md"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> lines = report(result.out, "brief written");
  ASSERT_FALSE(lines.empty()) << result.out;
  EXPECT_EQ(lines.front(), "  brief written to ~/brief.md");
  EXPECT_EQ(lines.at(1), "  \u25cb Grok: no key [web search, X search, strong reasoning, per token]");
  EXPECT_EQ(setting("setup.reviewed"), std::nullopt);

  std::string golden = files::readFile(fs::path(DROVI_FIXTURES_DIR) / "setup_brief.md");
  const SetupScan::LocalModels local = localMemory();
  test::EnvGuard zone;
  zone.set("TZ", "UTC");
  zone.set("LANG", "C");
  zone.set("LC_ALL", "C");
  const std::vector<std::pair<std::string, std::string>> values = {
      {"{{HOME}}", home()},
      {"{{TOOL}}", tool_.string()},
      {"{{MEMORY_GB}}", std::to_string(local.roundedMemoryGB())},
      {"{{MODEL_SIZE}}", local.suggestedSize},
      {"{{LAST_WORKED}}", dates::shortDateTime(1'700'000'000.0)},
  };
  for (const auto& [placeholder, value] : values) {
    for (size_t at = golden.find(placeholder); at != std::string::npos; at = golden.find(placeholder, at)) {
      golden.replace(at, placeholder.size(), value);
      at += value.size();
    }
  }
  EXPECT_EQ(files::readFile(temp_.file("brief.md")), golden);
}

TEST_F(CliSetup, ABriefThatCannotBeWrittenFailsBeforeTheReportNamingThePathGiven) {
  // The failure names the path as given (with its "~"), not the temporary file beside it.
  for (const std::string& path :
       {temp_.file("no-such-folder/brief.md").string(), std::string("~/no-such-folder/b.md")}) {
    SCOPED_TRACE(path);
    const CliResult result = setup({"--brief", path});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "Failed: cannot write the brief to " + path + " (No such file or directory)\n");
    EXPECT_EQ(result.out.find("Grok: "), std::string::npos) << result.out;  // no participant printed
  }
}

// ---- The exchange folder ----------------------------------------------------------------------

class CliSetupExchange : public CliSetup {
 protected:
  fs::path root() const { return temp_.file("drovi-exchange"); }
  static std::string golden(const std::string& name) {
    return files::readFile(fs::path(DROVI_FIXTURES_DIR) / "exchange" / name);
  }
  // The names directly inside `folder`.
  static std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> out;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
    return out;
  }
  // The apply step's line on the exchange folder, or "" when it printed none.
  static std::string exchangeLine(const std::string& out) {
    for (const std::string& line : report(out, "done:")) {
      if (line.rfind("  done: Exchange folder", 0) == 0) return line;
    }
    return "";
  }
  CliResult exchangeSetup() const {
    CliResult result = setup({"--exchange"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result;
  }
};

const std::string kAllFiveDocuments = "README.md, HARVEST-FORMAT.md, HARVEST-PACING.md, WEBHOOK.md, SENTREL-SETUP.md";

TEST_F(CliSetupExchange, MakesTheTreeAndWritesOnlyTheDocumentsThatAreMissing) {
  const CliResult first = exchangeSetup();
  EXPECT_EQ(exchangeLine(first.out),
            "  done: Exchange folder ready at " + root().string() + " (wrote " + kAllFiveDocuments + ")");
  // The report is the fresh scan's, which finds the folder; the other fixes ran too.
  const std::vector<std::string> lines = report(first.out, "done:");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "  \u2713 Exchange folder: " + root().string() + ". Where outside agents leave findings and answers."),
      lines.end())
      << first.out;
  EXPECT_TRUE(setting("setup.reviewed").has_value());

  EXPECT_EQ(names(root()),
            (std::set<std::string>{"HARVEST-FORMAT.md", "HARVEST-PACING.md", "README.md", "SENTREL-SETUP.md",
                                   "WEBHOOK.md", "harvest", "messages", "models.json", "requests", "responses"}));
  EXPECT_EQ(names(root() / "harvest"),
            (std::set<std::string>{"belief", "business", "conflict", "energy", "environment", "geopolitics", "markets",
                                   "monetary", "politics", "power", "society", "technology"}));
  for (const char* folder : {"harvest", "harvest/monetary", "responses", "requests", "messages"}) {
    EXPECT_TRUE(fs::is_directory(root() / folder)) << folder;
  }
  for (const auto& [name, text] : Exchange::documents()) {
    EXPECT_EQ(files::readFile(root() / name), golden(name)) << name;
  }

  // Run again on the complete folder: nothing is written.
  EXPECT_EQ(exchangeLine(exchangeSetup().out), "  done: Exchange folder ready at " + root().string());

  // The person edits README.md and removes WEBHOOK.md: only WEBHOOK.md comes back.
  files::writeAtomically(root() / "README.md", "# Our exchange\n\nNotes of our own.");
  fs::remove(root() / "WEBHOOK.md");
  EXPECT_EQ(exchangeLine(exchangeSetup().out),
            "  done: Exchange folder ready at " + root().string() + " (wrote WEBHOOK.md)");
  EXPECT_EQ(files::readFile(root() / "README.md"), "# Our exchange\n\nNotes of our own.");
  EXPECT_EQ(files::readFile(root() / "WEBHOOK.md"), golden("WEBHOOK.md"));
}

TEST_F(CliSetupExchange, ALinkAtADocumentsNameIsSomethingThereAndNeverWrittenThrough) {
  fs::create_directories(root());
  const fs::path outside = temp_.file("outside/notes.md");
  fs::create_directories(outside.parent_path());
  files::writeAtomically(outside, "mine");
  fs::create_symlink(outside, root() / "README.md");
  fs::create_symlink(temp_.file("outside/nowhere.md"), root() / "WEBHOOK.md");  // points at nothing

  EXPECT_EQ(exchangeLine(exchangeSetup().out), "  done: Exchange folder ready at " + root().string() +
                                                   " (wrote HARVEST-FORMAT.md, HARVEST-PACING.md, SENTREL-SETUP.md)");
  EXPECT_EQ(files::readFile(outside), "mine");
  EXPECT_FALSE(fs::exists(temp_.file("outside/nowhere.md")));
  EXPECT_TRUE(fs::is_symlink(root() / "WEBHOOK.md"));
}

TEST_F(CliSetupExchange, AFolderThatCannotBeMadeIsNamedAfterTheReportWithStatusOne) {
  fs::create_directories(root());
  files::writeAtomically(root() / "requests", "a file where a folder belongs");

  const CliResult result = setup({"--exchange"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Failed: cannot make the exchange folder at " + root().string() + " (" +
                            (root() / "requests").string() + ": Not a directory)\n");
  EXPECT_EQ(exchangeLine(result.out), "");
  // The other fixes, the mark and the report still came.
  const std::vector<std::string> lines = report(result.out, "done:");
  ASSERT_FALSE(lines.empty()) << result.out;
  EXPECT_EQ(lines.front(), "  done: Claude (subscription) now uses " + tool_.string());
  EXPECT_NE(result.out.find("\n  \u25cf Grok: ready ["), std::string::npos) << result.out;
  EXPECT_TRUE(setting("setup.reviewed").has_value());
  // What was made before the failure stays; no document was written.
  EXPECT_TRUE(fs::is_directory(root() / "responses"));
  EXPECT_FALSE(fs::exists(root() / "README.md"));
}

// An earlier fleet's folder is taken over at start-up when the stored settings keep the
// default and only that folder exists; the documents then go there.
TEST_F(CliSetupExchange, AnEarlierFolderIsAdoptedAndFilled) {
  SettingsStore(Store(dbPath()).db()).set("settings", EngineSettings{}.text());
  const fs::path legacy = temp_.file("sentrel-exchange");
  fs::create_directories(legacy / "harvest");

  EXPECT_EQ(exchangeLine(exchangeSetup().out),
            "  done: Exchange folder ready at " + legacy.string() + " (wrote " + kAllFiveDocuments + ")");
  EXPECT_EQ(EngineSettings::fromText(setting("settings").value_or("")).harvestFolder, "~/sentrel-exchange/harvest");
  EXPECT_TRUE(fs::is_directory(legacy / "harvest/environment"));
  EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
}  // namespace drovi

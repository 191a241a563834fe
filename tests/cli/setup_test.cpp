// End-to-end runs of "drovi-cli setup": the scan, the role plan, the safe fixes and the brief,
// with a stand-in login shell that knows where one tool lives, a stub local model server and
// a temporary home folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "drovi/engine/provider_config.h"
#include "drovi/engine/setup_scan.h"
#include "drovi/platform/files.h"
#include "drovi/platform/system_info.h"
#include "drovi/platform/time.h"
#include "support/env_guard.h"
#include "support/stub_http_server.h"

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
    writeScript(shell_, "case \"$2\" in\n  \"command -v claude\") echo 'Welcome back'; echo '" + tool_.string() +
                            "' ;;\nesac");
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
    for (const ProviderConfig& c : decodeProviderList(store.get("providers").value_or("[]"))) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no stored provider " << id;
    return {};
  }
  std::optional<std::string> setting(const std::string& key) const { return Store(dbPath()).get(key); }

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
      "  \u25cf Ollama (on this Mac): ready [local]",
      "  \u25cb Apple (on this Mac): needs macOS 26 or later [local]",
      memoryLine("gemma3:12b, embeddinggemma:latest"),
      "  \u2713 Reading news into the graph: Ollama (on this Mac). Free and private on this machine.",
      "  \u2713 Live scans of the spheres: Grok. Searches the web and X.",
      "  \u00b7 Sphere harvests: live scans by Grok. No Sentrel fleet: scheduled scans by a searching model stand in, "
      "one sphere at a time.",
      "      \u2192 Optional: build a Sentrel fleet (SENTREL-SETUP.md in the exchange folder).",
      "  \u2713 Research, deep dives and checks: Grok. Background, base rates and checks for questions.",
      "  ~ Forecast panel: Grok, Ollama (on this Mac). 2 members from 2 model families. " + kPanelNote,
      "      \u2192 Add members from other families: Claude, ChatGPT (Codex), Gemini, Grok, or a local open model.",
      "  \u2713 Writing questions, cross-impact, merging rules: Grok. A frontier model writes questions, cross-impacts "
      "and merges rules.",
      "  \u2713 Distilling expert rules: Grok, Ollama (on this Mac). A rule or principle two models give independently "
      "counts twice.",
      "  ~ Matching by meaning (embeddings): feature hashing, 512 dimensions (CPU). Word hashing stands in, which "
      "matches by words, not meaning.",
      "      \u2192 Optional: choose the installed embedding model in Settings > Models (the graph is re-embedded once).",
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
  EXPECT_TRUE(has("  \u2713 Forecast panel: Grok, Claude (subscription), Ollama (on this Mac). 3 members from 3 model "
                  "families. " + kPanelNote));
  EXPECT_FALSE(has("      \u2192 Add members from other families: Claude, ChatGPT (Codex), Gemini, Grok, or a local "
                   "open model."));
  EXPECT_TRUE(has("  \u2713 Distilling expert rules: Grok, Claude (subscription), Ollama (on this Mac). A rule or "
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
  for (const std::string& path : {temp_.file("no-such-folder/brief.md").string(), std::string("~/no-such-folder/b.md")}) {
    SCOPED_TRACE(path);
    const CliResult result = setup({"--brief", path});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "Failed: cannot write the brief to " + path + " (No such file or directory)\n");
    EXPECT_EQ(result.out.find("Grok: "), std::string::npos) << result.out;  // no participant printed
  }
}

TEST_F(CliSetup, TheExchangeOptionSaysThisBuildCannotCreateTheFolder) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--exchange"},
                                               std::vector<std::string>{"--apply", "--exchange"}}) {
    SCOPED_TRACE(args.back());
    const CliResult result = setup(args);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err,
              "Failed: setup --exchange is not available in this build: it cannot create the exchange folder yet\n");
    EXPECT_EQ(result.out.find("Grok: "), std::string::npos) << result.out;  // no participant printed
    EXPECT_EQ(setting("setup.reviewed"), std::nullopt);  // nothing applied
    EXPECT_EQ(stored("claude-sub").baseURL, "~/.local/bin/claude");
  }
}

}  // namespace
}  // namespace drovi

/*
 * Checks what happens when a setup is applied, when the app opens on its setup page, and where the
 * written brief goes and what it says. The apply tests use an engine on a database in a temporary
 * folder and read the results back from its settings table: found tools become provider paths,
 * local models are discovered, the exchange folder is made on request, and a reviewed mark is
 * stored. That mark is what later keeps the app from opening on setup. The brief tests need no
 * engine; they build scans and plans by hand and look for exact pieces of the text.
 */
#include "drovi/setup/setup_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/claude_routing.h"
#include "drovi/platform/files.h"
#include "drovi/platform/time.h"
#include "drovi/setup/role_plan.h"
#include "drovi/setup/setup_scan.h"
#include "setup_fixture.h"
#include "support/provider_lists.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;
using test::StubHttpServer;
using test::StubReply;

// A participant as the scan reports it when the tool lies at another path than the configured one.
// applySetup matches it to a provider by id, takes foundAt as the new path and uses the name in
// its message.
SetupScan::Participant found(const std::string& id, const std::string& name, const std::string& path) {
  SetupScan::Participant p;
  p.id = id;
  p.name = name;
  p.status = "found elsewhere";
  p.foundAt = path;
  return p;
}

class SetupApplyTest : public test::SetupFixture {
 protected:
  // The fallback word keeps a missing mark apart from one stored with empty text, which counts as
  // reviewed.
  std::string reviewed() { return SettingsStore(engine->store().db()).get("setup.reviewed").value_or("absent"); }
  // Decodes the text in the database instead of asking the registry, so a change that was made in
  // memory but not saved would not pass.
  std::optional<ProviderConfig> stored(const std::string& id) {
    for (const ProviderConfig& c :
         test::decodeProviderList(SettingsStore(engine->store().db()).get("providers").value_or("[]"))) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }
};

TEST_F(SetupApplyTest, WithoutFoundToolsTheListIsNotWritten) {
  // The stored text has a form the registry never writes, so any rewrite would show.
  std::vector<ProviderConfig> list = builtInsReady({"grok"});
  for (ProviderConfig& c : list) {
    // Points away from the usual server address, so an Ollama running on the test machine cannot
    // bring its own models into the result.
    if (c.kind == ProviderKind::ollama) c.baseURL = "http://127.0.0.1:9";
  }
  const std::string text = " " + encodeProviderList(list) + "\n";
  // Closed first, so the text is written with no engine holding the file, and the engine made
  // below loads it as it starts.
  engine.reset();
  {
    Store store(dir.file("engine.sqlite").string());
    SettingsStore(store.db()).set("providers", text);
    SettingsStore(store.db()).set("migrate.chatgpt-cap", "1");  // the one-time cap step would write the list too
  }
  EngineOptions options;
  // The same clock the test reads, so the stored time can be compared exactly.
  options.clock = &clock;
  engine = std::make_unique<Engine>(dir.file("engine.sqlite").string(), options);

  EXPECT_EQ(reviewed(), "absent");
  EXPECT_FALSE(setupReviewed(*engine));
  SetupScan scan;
  scan.participants.push_back(SetupScan::Participant{});  // nothing found for it
  const AppliedSetup applied = applySetup(*engine, scan, false);
  EXPECT_TRUE(applied.messages.empty());
  EXPECT_EQ(applied.exchangeFailure, std::nullopt);
  // Compared as text, with the leading space and the trailing newline. Equal lists in a new
  // encoding would not be enough.
  EXPECT_EQ(SettingsStore(engine->store().db()).get("providers"), text);
  // The mark is written even when there was nothing to apply.
  EXPECT_EQ(reviewed(), storedTimeText(clock.now()));
  EXPECT_TRUE(setupReviewed(*engine));
}

TEST_F(SetupApplyTest, FoundToolsAreAdoptedInScanOrderAndLocalModelsDiscovered) {
  StubHttpServer server;
  // The embedding model is listed first, yet the chat model is the one expected, so simply taking
  // the first name would fail.
  server.on("GET", "/api/tags",
            {StubReply::json(200, R"({"models":[{"name":"nomic-embed-text"},{"name":"qwen3:8b"}]})")});
  std::vector<ProviderConfig> list = builtInsReady({"ollama"});
  // With both names blank, the model found in the store at the end must have come from the stub's
  // answer.
  find(list, "ollama").model = "";
  find(list, "ollama").cheapModel = "";
  find(list, "ollama").baseURL = server.baseURL();
  find(list, "claude-sub").baseURL = "/nowhere/claude";
  find(list, "grok-sub").baseURL = "/nowhere/grok";
  use(list);
  const std::string claude = script(dir.file("elsewhere/claude"), "exit 0");
  const std::string grok = script(dir.file("elsewhere/grok"), "exit 0");

  SetupScan scan;
  // The middle entry matches no provider. It must give no message and no new provider, and must
  // not stop the entry after it.
  scan.participants = {found("grok-sub", "Grok (subscription)", grok), found("gone", "Gone", "/x/gone"),
                       found("claude-sub", "Claude (subscription)", claude)};
  EXPECT_EQ(
      applySetup(*engine, scan, false).messages,
      (std::vector<std::string>{"Grok (subscription) now uses " + grok, "Claude (subscription) now uses " + claude}));
  EXPECT_EQ(stored("grok-sub")->baseURL, grok);
  EXPECT_EQ(stored("claude-sub")->baseURL, claude);
  EXPECT_EQ(stored("gone"), std::nullopt);
  EXPECT_EQ(stored("ollama")->model, "qwen3:8b");  // discovery ran
  EXPECT_EQ(reviewed(), storedTimeText(clock.now()));

  // A new scan finds both tools at their new paths. They are switched off here, so turn
  // them on first: then nothing else stops them.
  list = engine->registry().providers();
  find(list, "grok-sub").enabled = true;
  find(list, "claude-sub").enabled = true;
  use(list);
  SetupScanOptions options;
  // Fails the test if the scan has to search for a tool, which would mean a stored path was not
  // accepted.
  options.locate = [](std::string_view) -> std::optional<std::string> {
    ADD_FAILURE() << "no tool should be missing";
    return std::nullopt;
  };
  for (const SetupScan::Participant& p : scanSetup(*engine, options).participants) {
    if (p.id == "grok-sub" || p.id == "claude-sub") {
      EXPECT_EQ(p.status, "ready") << p.id;
    }
  }
}

TEST_F(SetupApplyTest, AFailedExchangeIsReportedAndTheOtherStepsStillRun) {
  useReady({"grok"});
  const fs::path root = dir.file("exchange");
  fs::create_directories(root);
  // A plain file with a folder's name makes creating that folder fail on any account, including
  // one that ignores permissions.
  std::ofstream(root / "responses") << "a file where a folder belongs";
  // The exchange folder is the parent of this setting, which is why the failure below names root
  // and not root/harvest.
  engine->registry().updateSettings([&](EngineSettings& s) { s.harvestFolder = (root / "harvest").string(); });
  const AppliedSetup applied = applySetup(*engine, SetupScan{}, true);
  EXPECT_TRUE(applied.messages.empty());
  // The system's part of the message is built at run time, as its wording differs between
  // platforms.
  EXPECT_EQ(applied.exchangeFailure, "cannot make the exchange folder at " + root.string() + " (" +
                                         (root / "responses").string() + ": " +
                                         std::make_error_code(std::errc::not_a_directory).message() + ")");
  EXPECT_TRUE(fs::is_directory(root / "harvest"));  // made before the failure, and kept
  EXPECT_TRUE(fs::exists(root / "models.json"));
  // A failed exchange folder does not hold back the reviewed mark.
  EXPECT_TRUE(setupReviewed(*engine));

  // Without the option nothing is made and nothing fails.
  fs::remove(root / "responses");
  // The blocking file is gone by now, so a folder made by mistake would succeed and be seen by the
  // next check.
  EXPECT_EQ(applySetup(*engine, SetupScan{}, false).exchangeFailure, std::nullopt);
  EXPECT_FALSE(fs::exists(root / "responses"));
}

TEST_F(SetupApplyTest, OpensOnSetupUntilReviewedUnlessAskedElsewhere) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool opens;
  };
  // Presence decides, not the value: DROVI_TAB set to empty text still keeps setup closed, while
  // DROVI_TABS and drovi_tab in lower case change nothing.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"HOME", "/h"}}, true},
      {{{"DROVI_TABS", "x"}, {"drovi_tab", "x"}}, true},  // only the three exact names
      {{{"DROVI_TAB", ""}}, false},
      {{{"DROVI_SECTION", "models"}}, false},
      {{{"DROVI_QUESTION", "12"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(opensOnSetup(*engine, c.environment), c.opens);
  // Any stored mark counts, whatever its text.
  SettingsStore(engine->store().db()).set("setup.reviewed", "");
  EXPECT_TRUE(setupReviewed(*engine));
  EXPECT_FALSE(opensOnSetup(*engine, {}));
  // The row has to be deleted to get back to the unreviewed state, since any text left in it would
  // still count.
  engine->store().db().execute("DELETE FROM kv WHERE key = 'setup.reviewed'");
  EXPECT_TRUE(opensOnSetup(*engine, {}));
  applySetup(*engine, SetupScan{}, false);
  // Once the mark is there, even the environments that opened on setup before no longer do.
  for (const Case& c : cases) EXPECT_FALSE(opensOnSetup(*engine, c.environment));
}

TEST(SetupBriefPath, WhereTheBriefGoes) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> folder;
    std::optional<std::string> path;
  };
  // The word after the first --brief is the path, kept as typed, so "~/b.md" is not expanded and
  // "other" is ignored. If that word is absent or starts with a dash, the default name is used,
  // inside the folder if there is one: "/ex" and "/ex/" both give "/ex/SETUP-BRIEF.md".
  const std::vector<Case> cases = {
      {{"--apply"}, "/ex", std::nullopt},
      {{"notes/brief.md"}, "/ex", std::nullopt},
      {{"--brief", "notes/brief.md"}, "/ex", "notes/brief.md"},
      {{"--apply", "--brief", "~/b.md", "--brief", "other"}, std::nullopt, "~/b.md"},
      {{"--brief", "--apply"}, "/ex", "/ex/SETUP-BRIEF.md"},
      {{"--brief"}, "/ex/", "/ex/SETUP-BRIEF.md"},
      {{"--brief"}, std::nullopt, "SETUP-BRIEF.md"},
      {{"--brief", "-"}, std::nullopt, "SETUP-BRIEF.md"},
  };
  // A failure shows the number of arguments, not their text.
  for (const Case& c : cases) EXPECT_EQ(briefPath(c.arguments, c.folder), c.path) << c.arguments.size();
}

// ---- The brief ---------------------------------------------------------------------------------

class SetupBriefTest : public ::testing::Test {
 protected:
  // The brief prints local times, so the zone is fixed to keep them the same on every machine.
  SetupBriefTest() { env_.set("TZ", "UTC"); }

  static SetupScan::Participant participant(const std::string& name, const std::string& status,
                                            std::vector<std::string> fix) {
    SetupScan::Participant p;
    p.name = name;
    p.status = status;
    // Derived from the text, so the two cannot disagree in these tests.
    p.ready = status == "ready";
    p.fix = std::move(fix);
    return p;
  }
  // One name is filled in by default; pass an empty list to get "nobody" in the table.
  static RolePlan::Role role(const std::string& title, RolePlan::Status status, std::vector<std::string> fix,
                             std::vector<std::string> who = {"Someone"}) {
    RolePlan::Role r;
    r.id = title;
    r.title = title;
    r.who = std::move(who);
    r.status = status;
    r.note = "Note of " + title + ".";
    r.fix = std::move(fix);
    return r;
  }
  static SetupScan scan() {
    SetupScan s;
    // Shown in whole gigabytes: 15.5 is printed as 16, and the 15.49 set later as 15, which pins
    // the rounding on both sides of the half.
    s.local.memoryGB = 15.5;
    s.local.suggestedSize = "about 7 to 9 billion";
    s.embedder = "feature hashing, 512 dimensions (CPU)";
    s.exchangePath = "/x/drovi-exchange";
    return s;
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  test::EnvGuard env_;
};

TEST_F(SetupBriefTest, ParticipantsTableAndSummary) {
  SetupScan s = scan();
  SetupScan::Participant grok = participant("Grok", "ready", {});
  // Each flag becomes words in the capabilities cell, and metered reads "per token".
  grok.capabilities.raw = Capabilities::webSearch | Capabilities::xSearch | Capabilities::metered;
  grok.lastWorked = 1'700'000'000.0;
  s.participants = {grok, participant("Local | pipe", "no model", {})};
  RolePlan plan;
  plan.roles = {role("Reading", RolePlan::Status::missing, {}, {})};

  std::string text = setupBrief(s, plan);
  // Searching backwards from position 0 can match at the start alone, so this checks that the text
  // begins this way.
  EXPECT_EQ(text.rfind("# Drovi setup brief\n\nDrovi is a forecasting app on this machine.", 0), 0u);
  EXPECT_TRUE(has(text, "|---|---|---|---|\n| Grok | ready | web search, X search, per token | " +
                            dates::shortDateTime(1'700'000'000.0) + " |\n| Local | pipe | no model |  | never |\n\n"));
  EXPECT_TRUE(has(text,
                  "\nLocal models: no local model server is running.\nThis machine has 16 GB of memory; a local chat "
                  "model of about 7 to 9 billion parameters fits.\nEmbeddings: feature hashing, 512 dimensions "
                  "(CPU).\nSentrel webhook: not set up. Exchange folder: not created.\n\n## Who does what\n\n"));
  EXPECT_TRUE(has(text,
                  "| Job | Who | Status | Note |\n|---|---|---|---|\n| Reading | nobody | missing | Note of "
                  "Reading. |\n\n## What to do"));

  // Running with an empty model list has a wording of its own, "with no models", apart from no
  // server running at all.
  s.local.running = true;
  s.local.memoryGB = 15.49;
  s.sentrelConfigured = true;
  s.exchangeExists = true;
  text = setupBrief(s, plan);
  EXPECT_TRUE(has(text, "Local models: Ollama is running with no models.\nThis machine has 15 GB of memory;"));
  EXPECT_TRUE(has(text, "Sentrel webhook: set up. Exchange folder: /x/drovi-exchange.\n"));
  s.local.models = {"gemma3:12b", "embeddinggemma"};
  EXPECT_TRUE(has(setupBrief(s, plan), "Ollama is running with gemma3:12b, embeddinggemma.\n"));
}

TEST_F(SetupBriefTest, ToDoListRanksGaps) {
  using S = RolePlan::Status;
  RolePlan plan;
  // Missing roles come first, then degraded, then optional, keeping plan order within each: "Late
  // missing" moves from third place to first, and the two degraded roles with steps stay in order.
  // An ok role is left out even with a step, and a role without steps gets no heading.
  plan.roles = {role("Early degraded", S::degraded, {"step a"}),
                role("Fine", S::ok, {"optional step"}),
                role("Late missing", S::missing, {"step b1", "step b2"}),
                role("Extra", S::optional, {"step c"}),
                role("Second degraded", S::degraded, {"step d"}),
                role("Degraded without steps", S::degraded, {}),
                role("Relay", S::optional, {})};
  const std::string text = setupBrief(scan(), plan);
  // One unbroken string, so an extra heading or a wrong order anywhere in the list fails. The scan
  // has no participants, so the next section follows directly.
  const std::string expected =
      "\n## What to do, most useful first\n\n"
      "### Late missing (missing)\n\n- step b1\n- step b2\n\n"
      "### Early degraded (degraded)\n\n- step a\n\n"
      "### Second degraded (degraded)\n\n- step d\n\n"
      "### Extra (optional)\n\n- step c\n\n"
      "## Without Grok\n\n";
  EXPECT_TRUE(has(text, expected)) << text;
}

TEST_F(SetupBriefTest, NothingMissingAndWhoIsNotReady) {
  RolePlan plan;
  // The step of an ok role does not count, so the list gives way to the sentence that nothing
  // essential is missing.
  plan.roles = {role("Fine", RolePlan::Status::ok, {"optional step"})};
  SetupScan s = scan();
  std::string text = setupBrief(s, plan);
  EXPECT_TRUE(has(text, "\n## What to do, most useful first\n\nNothing essential is missing.\n## Without Grok\n"));
  const std::string closing = "role plan should show no missing jobs.";
  // Compares the very end of the text, so even a newline after the last sentence would fail.
  EXPECT_EQ(text.substr(text.size() - closing.size()), closing);

  // Two of the five get a section. The ready one, the one switched off (although it has a step)
  // and the one without steps are left out, and the rest keep the scan's order.
  s.participants = {participant("Ready one", "ready", {}), participant("Off", "switched off", {"Switch Off on."}),
                    participant("No steps", "not ready", {}),
                    participant("Keyless", "no key", {"Create a key.", "Add it."}),
                    participant("Tool", "found elsewhere", {"Drovi will point at /t (Apply)."})};
  text = setupBrief(s, plan);
  EXPECT_TRUE(has(text,
                  "Nothing essential is missing.\n## Participants not ready\n\n"
                  "### Keyless (no key)\n\n- Create a key.\n- Add it.\n\n"
                  "### Tool (found elsewhere)\n\n- Drovi will point at /t (Apply).\n\n## Without Grok\n"))
      << text;
  EXPECT_TRUE(has(text, "| Off | switched off |  | never |\n"));  // in the table all the same
}

}  // namespace
}  // namespace drovi

/*
 * Checks the role plan, which maps ten setup jobs to a status, the names doing the job, a note and
 * steps to improve it. Most checks come from one table: each row picks which built-in providers
 * are ready, adjusts providers, settings, scan or environment, and names the roles, notes, steps
 * and gaps to compare. The fixture's plan() turns a row into a stored provider list, settings, an
 * environment variable and a scan, then calls rolePlan on the shared engine. The last two tests
 * need no engine: they build plans by hand to check how gaps are picked, and check the status
 * texts both ways.
 */
#include "drovi/setup/role_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drovi/platform/text.h"
#include "drovi/providers/keychain.h"
#include "drovi/setup/setup_scan.h"
#include "setup_fixture.h"

namespace drovi {
namespace {

// The order matters as well as the names: the Roles test compares position by position, and
// TitlesAreFixed lists the titles in this same order. A role added or moved in the plan needs both
// lists changed.
const std::vector<std::string> kRoleIDs = {"reading",   "scan",   "harvest",    "research", "panel",
                                           "reasoning", "distil", "embeddings", "relay",    "exchange"};

// A role as "status|who, who".
std::string brief(const RolePlan::Role& role) {
  // With nobody in the role the text ends at the bar, so "missing|" also checks that the name list
  // is empty.
  return std::string(toText(role.status)) + "|" + text::joined(role.who, ", ");
}

// The caller writes out the counts, singular or plural, as in "1 member from 1 model family". The
// sentence after them is expected whatever the count, even with no members.
std::string panelNote(const std::string& counts) {
  return counts + ". Pooling works best with three or more families, because they make different mistakes.";
}

// Rows fill these fields by position, so a field put in the middle shifts the values of every row
// that reaches it. The three maps are partial: an id left out is not checked, while an id with an
// empty step list demands that the role has no steps.
struct PlanCase {
  const char* name;
  std::set<std::string> ready;  // built-ins made ready; the others are switched off
  // Changes the list before it is stored, so the engine sees the built-ins and the changes
  // together.
  std::function<void(std::vector<ProviderConfig>&)> arrange = nullptr;
  // Starts from default settings, not from what the previous row left.
  std::function<void(EngineSettings&)> settings = nullptr;
  // Edits a fresh baseScan(), so a row sets just the facts that differ from it.
  std::function<void(SetupScan&)> scan = nullptr;
  // Null removes the variable instead of leaving it alone, because an earlier row may have set it.
  const char* fleet = nullptr;                                 // DROVI_SENTREL_URL
  std::map<std::string, std::string> roles;                    // id -> "status|who"
  std::map<std::string, std::string> notes = {};               // id -> note
  std::map<std::string, std::vector<std::string>> fixes = {};  // id -> steps
  // Unset means the gaps are not compared. An empty list would be a real check that there are
  // none.
  std::optional<std::vector<std::string>> gaps = std::nullopt;
};

class RolePlanTest : public test::SetupFixture {
 protected:
  // In seconds, the unit of the scan's harvest time.
  static constexpr TimePoint kHour = 3600;

  // A scan as the plan reads it: hashing embeddings, no fleet, no exchange folder.
  static SetupScan baseScan() {
    SetupScan scan;
    scan.embedder = "feature hashing, 512 dimensions (CPU)";
    // The path is filled in although the folder is not marked as existing. The exchange role shows
    // it in either state: "optional|/x/drovi-exchange" without the folder, "ok|/x/drovi-exchange"
    // with it.
    scan.exchangePath = "/x/drovi-exchange";
    // This text comes back in the reading step, "pull a chat model of about 7 to 9 billion
    // parameters", so changing it here breaks that row.
    scan.local.suggestedSize = "about 7 to 9 billion";
    return scan;
  }

  // An extra provider copied from built-in `id` under `newID`, `name` and `baseURL`, ready.
  void addCopy(std::vector<ProviderConfig>& list, const std::string& id, const std::string& newID,
               const std::string& name, const std::string& baseURL) {
    // Taken by value before the list grows: push_back below may move the elements, which would
    // leave a reference into the list dangling.
    ProviderConfig copy = find(list, id);
    copy.id = newID;
    copy.name = name;
    copy.baseURL = baseURL;
    copy.enabled = true;
    copy.model = "some-model";
    // The key is filed under the copy's own id, apart from the key of the provider it was copied
    // from.
    if (copy.needsKey) secrets.write(Keychain::kService, newID, "key-" + newID);
    list.push_back(copy);
  }

  // Every input is set anew on each call, since all rows of the table run against the same engine
  // and environment. Anything a row can change must be reset here, or it leaks into the rows after
  // it.
  RolePlan plan(const PlanCase& c) {
    std::vector<ProviderConfig> list = builtInsReady(c.ready);
    if (c.arrange) c.arrange(list);
    use(list);
    EngineSettings settings;
    if (c.settings) c.settings(settings);
    // Replaces the settings as a whole, so a scan model or a research address chosen by one row is
    // gone in the next.
    engine->registry().setSettings(settings);
    if (c.fleet != nullptr) {
      env.set("DROVI_SENTREL_URL", c.fleet);
    } else {
      // Without this, the rows after a fleet row would still see its webhook address.
      env.unset("DROVI_SENTREL_URL");
    }
    SetupScan scan = baseScan();
    if (c.scan) c.scan(scan);
    return rolePlan(*engine, scan);
  }
};

// Runs every row through plan() and compares what the row names. The number and order of the roles
// are checked for each row, even where it names few of them.
TEST_F(RolePlanTest, Roles) {
  // Both flags are needed: the first concerns the harvest fleet, the second the relay seat. Rows
  // using this also give a webhook address, and a later row with the first flag alone still
  // expects the relay to be "optional|".
  const auto fleetAndRelay = [](SetupScan& s) {
    s.sentrelConfigured = true;
    s.relayOn = true;
  };
  const std::string now = std::to_string(1'700'000'000);
  const std::vector<PlanCase> cases = {
      {"nothing ready",
       {},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {{"reading", "missing|"},
        {"scan", "missing|"},
        {"harvest", "missing|"},
        {"research", "missing|"},
        {"panel", "missing|"},
        {"reasoning", "missing|"},
        {"distil", "missing|"},
        {"embeddings", "degraded|feature hashing, 512 dimensions (CPU)"},
        {"relay", "optional|"},
        {"exchange", "optional|/x/drovi-exchange"}},
       {{"reading", "Nothing can read the news into the graph."},
        {"harvest", "No Sentrel fleet: scheduled scans by a searching model stand in, one sphere at a time."},
        {"panel", panelNote("0 members from 0 model families")},
        {"distil", "A rule or principle two models give independently counts twice."},
        {"embeddings", "Word hashing stands in, which matches by words, not meaning."},
        {"relay", "Optional: needs a Sentrel relay bot (SENTREL-SETUP.md)."},
        {"exchange", "Not created yet; needed only for outside agents."}},
       {{"reading", {"Install Ollama (free), or add any model."}},
        {"scan", {"Add Gemini (Google search), Claude Code, Codex or Grok."}},
        {"research", {"Add a model that can search."}},
        {"reasoning", {"Add a frontier model (a subscription CLI or an API key), or any model at all."}},
        {"distil", {"Add a second model so rules can be cross-checked."}},
        {"embeddings",
         {"Optional: install Ollama and run `ollama pull embeddinggemma`, then choose it with `drovi-settings "
          "embeddingModel embeddinggemma`."}},
        {"relay", {}},
        {"exchange", {"Create it (Apply, or `drovi-cli setup --exchange`)."}}},
       std::vector<std::string>{"reading", "scan", "harvest", "research", "panel", "reasoning", "distil",
                                "embeddings"}},
      {"nothing ready, with the fleet and the relay seat",
       {},
       nullptr,
       nullptr,
       fleetAndRelay,
       "https://fleet.example/hook",
       {{"research", "ok|Sentrel"},
        {"harvest", "degraded|Sentrel fleet"},
        {"panel", "missing|Sentrel (relay)"},
        {"relay", "ok|Sentrel (relay)"}},
       {{"harvest", "The webhook is set but no findings have arrived in two days."},
        {"panel", panelNote("1 member from 1 model family")},
        {"relay", "Forecasts from the Sentrel allowance join the panel."}},
       {{"harvest", {"Check the sphere bots' routines (SENTREL-SETUP.md in the exchange folder)."}}}},
      {"only a local server",
       {"ollama"},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {{"reading", "ok|Ollama (on this computer)"},
        {"scan", "missing|"},
        {"harvest", "missing|"},
        {"panel", "degraded|Ollama (on this computer)"},
        {"reasoning", "degraded|Ollama (on this computer)"},
        {"distil", "degraded|Ollama (on this computer)"}},
       {{"reading", "Free and private on this machine."},
        {"panel", panelNote("1 member from 1 model family")},
        {"reasoning", "Only a local model is available for careful jobs."}},
       {{"reading", {}}, {"reasoning", {"Add a frontier model (a subscription CLI or an API key)."}}}},
      {"three families cover the panel",
       {"grok", "claude", "ollama"},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {{"reading", "ok|Ollama (on this computer)"},
        {"scan", "ok|Grok"},
        {"harvest", "optional|live scans by Grok"},
        {"research", "ok|Grok"},
        {"panel", "ok|Grok, Claude, Ollama (on this computer)"},
        {"reasoning", "ok|Grok"},
        {"distil", "ok|Grok, Claude, Ollama (on this computer)"}},
       {{"scan", "Searches the web and X."},
        {"research", "Background, base rates and checks for questions."},
        {"panel", panelNote("3 members from 3 model families")},
        {"reasoning", "A frontier model writes questions, cross-impacts and merges rules."}},
       {{"scan", {}},
        {"panel", {}},
        {"distil", {}},
        {"harvest", {"Optional: build a Sentrel fleet (SENTREL-SETUP.md in the exchange folder)."}}},
       std::vector<std::string>{"embeddings"}},
      {"a subscription reads the news and searches without X",
       {"claude-sub"},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {{"reading", "degraded|Claude (subscription)"}, {"scan", "degraded|Claude (subscription)"}},
       {{"reading", "Every story is read by a subscription, which spends its allowance."},
        {"scan", "Searches the web, not X: news that breaks on X arrives later."}},
       {{"reading",
         {"Install Ollama and pull a chat model of about 7 to 9 billion parameters; Drovi uses it for reading "
          "automatically."}},
        {"scan", {"Optional: add Grok (an xAI API key, or the Grok CLI) for X search."}}}},
      {"a paid model reads the news and cannot search",
       {"openai"},
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {{"reading", "degraded|OpenAI"}, {"scan", "missing|"}, {"harvest", "missing|"}, {"reasoning", "ok|OpenAI"}},
       {{"reading", "Every story is read by a paid model, which costs per story."}},
       {}},
      {"X search is judged over every searcher, not the scan provider alone",
       {"grok-sub", "claude"},
       nullptr,
       [](EngineSettings& s) { s.taskModels["scan"] = {"claude"}; },
       nullptr,
       nullptr,
       {{"scan", "ok|Claude"}, {"harvest", "optional|live scans by Claude"}},
       {{"scan", "Searches the web and X."}},
       {}},
      {"hosted compatible servers at different addresses are families of their own",
       {"openai", "claude"},
       [this](std::vector<ProviderConfig>& list) {
         // The same kind of server at another hosted address counts as a new family. Claude,
         // OpenAI and Other host make 3 members from 3 families, enough for an ok panel with no
         // steps.
         addCopy(list, "openai", "other", "Other host", "https://api.other.example/v1");
       },
       nullptr,
       nullptr,
       nullptr,
       {{"panel", "ok|Claude, OpenAI, Other host"}},
       {{"panel", panelNote("3 members from 3 model families")}},
       {{"panel", {}}}},
      {"two local servers are one family",
       {"ollama", "claude"},
       [this](std::vector<ProviderConfig>& list) {
         // An address on this computer puts the copy in the same family as Ollama, although it was
         // copied from a hosted provider. The result is 3 members but 2 families, Claude and
         // local, so the panel is degraded.
         addCopy(list, "openai", "lmstudio", "LM Studio", "http://localhost:1234/v1");
         // Cleared after the copy is made, so addCopy still acts on the flag of the provider it
         // copied.
         find(list, "lmstudio").needsKey = false;
       },
       nullptr,
       nullptr,
       nullptr,
       {{"panel", "degraded|Claude, Ollama (on this computer), LM Studio"}},
       {{"panel", panelNote("3 members from 2 model families")}},
       {{"panel", {"Add members from other families: Claude, ChatGPT (Codex), Gemini, Grok, or a local open model."}}}},
      {"the relay seat counts as a family only without an xAI member, and never lifts the status",
       {"claude", "ollama"},
       nullptr,
       nullptr,
       fleetAndRelay,
       "https://fleet.example/hook",
       {{"panel", "degraded|Claude, Ollama (on this computer), Sentrel (relay)"}},
       {{"panel", panelNote("3 members from 3 model families")}},
       {{"panel", {"Add members from other families: Claude, ChatGPT (Codex), Gemini, Grok, or a local open model."}}}},
      {"with an xAI member the relay seat adds no family",
       {"grok", "claude"},
       nullptr,
       nullptr,
       fleetAndRelay,
       "https://fleet.example/hook",
       {{"panel", "degraded|Grok, Claude, Sentrel (relay)"}},
       {{"panel", panelNote("3 members from 2 model families")}},
       {}},
      {"a harvest 47 hours old is fresh",
       {},
       nullptr,
       nullptr,
       [](SetupScan& s) {
         // The relay flag stays off, so this row also shows that a configured webhook does not
         // fill the relay seat by itself.
         s.sentrelConfigured = true;
         // 47 * 3600 is 169,200 seconds back, less than the two days (172,800 seconds) after which
         // the note says no findings have arrived.
         s.lastHarvest = 1'700'000'000.0 - 47 * kHour;
       },
       "https://fleet.example/hook",
       {{"harvest", "ok|Sentrel fleet"}, {"relay", "optional|"}},
       {{"harvest", "Twelve specialists write findings to the exchange."}},
       {{"harvest", {}}}},
      {"a harvest 48 hours old is not",
       {},
       nullptr,
       nullptr,
       [](SetupScan& s) {
         s.sentrelConfigured = true;
         // Exactly 172,800 seconds back. The limit itself already counts as stale, so a comparison
         // that let 48 hours pass as fresh would fail here while the 47-hour row still passed.
         s.lastHarvest = 1'700'000'000.0 - 48 * kHour;
       },
       "https://fleet.example/hook",
       {{"harvest", "degraded|Sentrel fleet"}},
       {},
       {}},
      {"research at an address",
       {},
       nullptr,
       [](EngineSettings& s) { s.autoDeepDiveTarget = "https://agent.example/hook"; },
       nullptr,
       nullptr,
       {{"research", "ok|https://agent.example/hook"}},
       {},
       {}},
      {"embeddings on a local server",
       {},
       nullptr,
       nullptr,
       [](SetupScan& s) {
         // The embedder in use is the server's own model, so although one is installed there is
         // nothing left to suggest and the step list must be empty.
         s.embedder = "embeddinggemma on the local model server (GPU)";
         s.local.hasEmbedding = true;
       },
       nullptr,
       {{"embeddings", "ok|embeddinggemma on the local model server (GPU)"}},
       {{"embeddings", "A neural embedding model on the GPU."}},
       {{"embeddings", {}}}},
      {"the on-device embedding with a server model installed",
       {},
       nullptr,
       nullptr,
       [](SetupScan& s) {
         s.embedder = "Apple sentence embedding, 512 dimensions, 4 parallel workers (CPU)";
         // An installed model that is not in use adds a second sentence to the note and an
         // optional step, yet the status stays ok. A role can therefore have steps without being a
         // gap.
         s.local.hasEmbedding = true;
       },
       nullptr,
       {{"embeddings", "ok|Apple sentence embedding, 512 dimensions, 4 parallel workers (CPU)"}},
       {{"embeddings",
         "Apple's sentence embedding, on the CPU: matches by meaning. A GPU embedding model is installed "
         "and could be used instead."}},
       {{"embeddings",
         {"Optional: choose the installed embedding model with `drovi-settings embeddingModel NAME` (the graph is "
          "re-embedded once)."}}}},
      {"hashing with a server model installed",
       {},
       nullptr,
       nullptr,
       [](SetupScan& s) { s.local.hasEmbedding = true; },
       nullptr,
       {{"embeddings", "degraded|feature hashing, 512 dimensions (CPU)"}},
       {{"embeddings", "Word hashing stands in, which matches by words, not meaning."}},
       {{"embeddings",
         {"Optional: choose the installed embedding model with `drovi-settings embeddingModel NAME` (the graph is "
          "re-embedded once)."}}}},
      {"an exchange folder that exists",
       {},
       nullptr,
       nullptr,
       [](SetupScan& s) { s.exchangeExists = true; },
       nullptr,
       {{"exchange", "ok|/x/drovi-exchange"}},
       {{"exchange", "Where outside agents leave findings and answers."}},
       {{"exchange", {}}}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RolePlan result = plan(c);
    // Stops the whole test on a mismatch, because the loop below indexes kRoleIDs by the result's
    // positions and a longer plan would read past its end.
    ASSERT_EQ(result.roles.size(), kRoleIDs.size());
    // Points into result, which is const and outlives the map within each pass.
    std::map<std::string, const RolePlan::Role*> byID;
    for (size_t i = 0; i < result.roles.size(); ++i) {
      EXPECT_EQ(result.roles[i].id, kRoleIDs[i]);
      byID[result.roles[i].id] = &result.roles[i];
    }
    // Ids in the table must come from kRoleIDs: for an unknown one, operator[] inserts a null
    // pointer, which brief would then dereference.
    for (const auto& [id, expected] : c.roles) EXPECT_EQ(brief(*byID[id]), expected) << id;
    for (const auto& [id, note] : c.notes) EXPECT_EQ(byID[id]->note, note) << id;
    for (const auto& [id, fix] : c.fixes) EXPECT_EQ(byID[id]->fix, fix) << id;
    // With nothing ready the gaps are eight of the ten roles, as relay and exchange are merely
    // optional. With Grok, Claude and Ollama just embeddings is left.
    if (c.gaps) {
      std::vector<std::string> gaps;
      for (const RolePlan::Role& r : result.gaps()) gaps.push_back(r.id);
      EXPECT_EQ(gaps, *c.gaps);
    }
  }
}

TEST_F(RolePlanTest, TitlesAreFixed) {
  // The setup does not matter for the titles, so the row is left at its defaults with no provider
  // ready.
  const RolePlan result = plan({"titles", {}});
  std::vector<std::string> titles;
  for (const RolePlan::Role& r : result.roles) titles.push_back(r.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Reading news into the graph", "Live scans of the spheres",
                                              "Sphere harvests", "Research, deep dives and checks", "Forecast panel",
                                              "Writing questions, cross-impact, merging rules",
                                              "Distilling expert rules", "Matching by meaning (embeddings)",
                                              "Sentrel relay seat on the panel", "Exchange folder"}));
}

TEST(RolePlanGaps, MissingAndDegradedRolesInPlanOrder) {
  using S = RolePlan::Status;
  // Builds a plan with one role per status, bypassing rolePlan, so the gap rule is tested apart
  // from how statuses are decided.
  const auto plan = [](std::vector<S> statuses) {
    RolePlan p;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      RolePlan::Role r;
      // The id records the position, so the expected ids show both which roles were kept and in
      // what order.
      r.id = "r" + std::to_string(i);
      r.status = statuses[i];
      r.fix = {"a step"};  // steps do not make a gap
      p.roles.push_back(r);
    }
    return p;
  };
  const auto ids = [](const std::vector<RolePlan::Role>& roles) {
    std::vector<std::string> out;
    for (const RolePlan::Role& r : roles) out.push_back(r.id);
    return out;
  };
  // Positions 0, 2 and 4 are degraded, missing and degraded. They come back in that order: a
  // missing role is not moved ahead of a degraded one here, unlike in the setup brief's to-do
  // list.
  EXPECT_EQ(ids(plan({S::degraded, S::ok, S::missing, S::optional, S::degraded}).gaps()),
            (std::vector<std::string>{"r0", "r2", "r4"}));
  // Each of these roles carries a step, so this fails if gaps are chosen by steps rather than by
  // status.
  EXPECT_TRUE(plan({S::ok, S::optional, S::ok}).gaps().empty());
  EXPECT_TRUE(plan({}).gaps().empty());
  const RolePlan one = plan({S::ok, S::missing});
  // Must hold before the element is read by index below.
  ASSERT_EQ(one.gaps().size(), 1u);
  // A gap is the whole role, with its status and steps intact, not just its id.
  EXPECT_EQ(one.gaps()[0].id, "r1");
  EXPECT_EQ(one.gaps()[0].status, S::missing);
  EXPECT_EQ(one.gaps()[0].fix, std::vector<std::string>{"a step"});
}

TEST(RolePlanStatus, RawValuesRoundTripExactly) {
  using S = RolePlan::Status;
  const std::pair<S, const char*> raw[] = {
      {S::ok, "ok"}, {S::degraded, "degraded"}, {S::missing, "missing"}, {S::optional, "optional"}};
  for (const auto& [status, text] : raw) {
    EXPECT_EQ(toText(status), text);
    EXPECT_EQ(rolePlanStatusFromText(text), status);
  }
  // Matching is exact: another case, empty text, an unknown word and a trailing space all give no
  // status rather than a default.
  for (const char* other : {"OK", "", "gap", "optional "}) EXPECT_EQ(rolePlanStatusFromText(other), std::nullopt);
  // Statuses can be compared with <, so the order of the enumerators is part of what callers may
  // use, and reordering them can fail here.
  EXPECT_LT(S::ok, S::degraded);
  EXPECT_LT(S::missing, S::optional);
}

}  // namespace
}  // namespace drovi

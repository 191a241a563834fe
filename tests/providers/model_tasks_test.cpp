/*
 * Checks how a model task is matched to a provider: first the task's own flags, then the automatic
 * choice, then the owner's assignments, and last the reports made from them. Each test stores a
 * provider list with a chosen set of ready built-ins, changes the engine settings and asks the
 * registry or the free functions who does the work. Settings and list live in the fixture's
 * database, so within one test later steps build on earlier ones. The address of the Sentrel fleet
 * is passed in as a function, so it can change between calls.
 */
#include "drovi/providers/model_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"
#include "drovi/providers/provider_registry.h"
#include "provider_test_fixture.h"
#include "support/provider_lists.h"

namespace drovi {
namespace {

using test::ProviderFixture;

// Turns "no provider" into an empty string, so that a table can state the absence of a choice as
// "".
std::string idOf(const std::optional<ProviderConfig>& c) { return c ? c->id : ""; }

TEST(ModelTaskTest, IdsRoundTripExactlyAndFlagsMarkTheRightTasks) {
  std::vector<std::string> ids;
  for (ModelTask task : kAllModelTasks) {
    ids.emplace_back(toText(task));
    EXPECT_EQ(modelTaskFromText(toText(task)), task);
    EXPECT_FALSE(title(task).empty());
    EXPECT_FALSE(automaticText(task).empty());
  }
  // The order counts as well as the names: the tests of modelAssignments and writeModelsFile read
  // their results by position, with reading at 0 and scan at 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"reading", "triage", "scan", "digest", "harvest", "research", "panel",
                                           "reasoning", "distil", "resolution", "geocode"}));
  // Matching is exact, so a capital letter is enough to make an id unknown.
  EXPECT_EQ(modelTaskFromText("Panel"), std::nullopt);
  EXPECT_EQ(modelTaskFromText(""), std::nullopt);
  std::set<std::string> search;
  for (ModelTask task : kAllModelTasks) {
    if (needsSearch(task)) search.emplace(toText(task));
  }
  EXPECT_EQ(search, (std::set<std::string>{"scan", "harvest", "research", "resolution"}));
  EXPECT_TRUE(sentrelCan(ModelTask::harvest) && sentrelCan(ModelTask::research) && !sentrelCan(ModelTask::scan));
  EXPECT_TRUE(takesMany(ModelTask::panel) && takesMany(ModelTask::distil) && !takesMany(ModelTask::reading));
  EXPECT_TRUE(needsLocal(ModelTask::triage) && !needsLocal(ModelTask::reading));
}

// ---- The automatic choice ----------------------------------------------------------------------

using AutomaticChoiceTest = ProviderFixture;

TEST_F(AutomaticChoiceTest, SearchRanksOfTheBuiltIns) {
  struct Case {
    const char* id;
    int scan;
    int resolution;
  };
  // A higher rank wins. The numbers break down as 300 for a per-token API or 100 for a
  // subscription tool, less the provider's position in the built-in list, plus 400 on a scan for X
  // search. So grok-sub, at position 5, has 100 - 5 + 400 = 495 for a scan and 95 for a
  // resolution, which puts it above claude in one and below it in the other.
  const Case cases[] = {{"grok", 700, 300},    {"claude", 299, 299},   {"gemini", 297, 297},
                        {"grok-sub", 495, 95}, {"claude-sub", 96, 96}, {"chatgpt-sub", 94, 94}};
  for (const Case& c : cases) {
    const ProviderConfig config = *registry->provider(c.id);
    EXPECT_EQ(registry->searchRank(config, ModelTask::scan), c.scan) << c.id;
    EXPECT_EQ(registry->searchRank(config, ModelTask::resolution), c.resolution) << c.id;
  }
}

// One row of the table below: which built-ins are ready, the task, and the provider expected. The
// two preferences default to empty, so a row names them just where they matter; the fifth value is
// the preferred reader and the sixth the preferred searcher.
struct Scenario {
  const char* name;
  std::set<std::string> ready;
  ModelTask task;
  const char* expected;  // "" for none
  std::string extractionProviderID = "";
  std::string scanProviderID = "";
};

TEST_F(AutomaticChoiceTest, Scenarios) {
  using T = ModelTask;
  // Rows that differ in one detail show which rule decides. With gemini and openai ready, openai
  // reads because its bulk price is lower. With apple and claude ready, reading goes to claude but
  // triage stays on apple, since triage has to run locally. A preference gives way when its
  // provider is not ready, or when it cannot search and the task needs that.
  const std::vector<Scenario> scenarios = {
      {"local first for reading", {"ollama", "apple"}, T::reading, "ollama"},
      {"local first for digest", {"ollama", "apple"}, T::digest, "ollama"},
      {"ollama before apple for triage", {"ollama", "apple"}, T::triage, "ollama"},
      {"local first for geocode", {"ollama", "apple"}, T::geocode, "ollama"},
      {"panel member", {"ollama", "apple"}, T::panel, "ollama"},
      {"reasoning from the panel", {"ollama", "apple"}, T::reasoning, "ollama"},
      {"distil takes the first", {"ollama", "apple"}, T::distil, "ollama"},
      {"no searcher for scan", {"ollama", "apple"}, T::scan, ""},
      {"no searcher for harvest", {"ollama", "apple"}, T::harvest, ""},
      {"no searcher for research", {"ollama", "apple"}, T::research, ""},
      {"no searcher for resolution", {"ollama", "apple"}, T::resolution, ""},
      {"cheapest bulk price", {"gemini", "openai"}, T::reading, "openai"},
      {"triage never goes to the cloud", {"grok", "claude", "openai"}, T::triage, ""},
      {"triage takes apple", {"apple", "claude"}, T::triage, "apple"},
      {"geocode takes apple", {"apple", "claude"}, T::geocode, "apple"},
      {"reading skips apple", {"apple", "claude"}, T::reading, "claude"},
      {"digest skips apple", {"apple", "claude"}, T::digest, "claude"},
      {"apple alone does the reading", {"apple"}, T::reading, "apple"},
      {"subscriptions only", {"grok-sub", "chatgpt-sub", "claude-sub"}, T::reading, "claude-sub"},
      {"geocode prefers a paid one", {"claude-sub", "gemini"}, T::geocode, "gemini"},
      {"geocode falls back to a tool", {"grok-sub", "claude-sub"}, T::geocode, "claude-sub"},
      {"preferred reader wins", {"ollama", "gemini"}, T::reading, "gemini", "gemini"},
      {"preferred reader not ready", {"ollama", "gemini"}, T::reading, "ollama", "claude"},
      {"preferred ollama does not search", {"ollama", "claude"}, T::scan, "claude", "", "ollama"},
      {"preferred searcher wins", {"grok", "claude"}, T::scan, "claude", "", "claude"},
      {"X search first", {"grok", "claude", "grok-sub"}, T::scan, "grok"},
      {"resolution: per token first", {"grok", "claude"}, T::resolution, "grok"},
      {"resolution: API over tool", {"grok-sub", "claude"}, T::resolution, "claude"},
      {"scan: tool with X search", {"grok-sub", "claude"}, T::scan, "grok-sub"},
      {"scan: grok tool over claude tool", {"grok-sub", "claude-sub"}, T::scan, "grok-sub"},
      {"resolution: claude tool", {"grok-sub", "claude-sub"}, T::resolution, "claude-sub"},
      {"harvest: best searcher", {"gemini", "chatgpt-sub"}, T::harvest, "gemini"},
      {"panel prefers the cloud", {"ollama", "gemini", "claude"}, T::reasoning, "claude"},
      {"nothing ready", {}, T::distil, ""},
      {"nothing ready for geocode", {}, T::geocode, ""},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    storeList(builtInsReady(s.ready));
    // Both preferences are written for every row, empty or not, because the registry is shared by
    // the whole loop and a value from the row before would otherwise still apply.
    registry->updateSettings([&](EngineSettings& settings) {
      settings.extractionProviderID = s.extractionProviderID;
      settings.scanProviderID = s.scanProviderID;
    });
    EXPECT_EQ(idOf(registry->automaticProvider(s.task)), s.expected);
    // With no assignments, the task's provider is the automatic one.
    EXPECT_EQ(idOf(registry->providerFor(s.task)), s.expected);
  }
}

TEST_F(AutomaticChoiceTest, AnUnpricedProviderNeverBeatsAPricedOne) {
  std::vector<ProviderConfig> list = builtInsReady({"openai", "gemini"});
  // Position 2 is openai, which wins the reading against gemini at its normal price. A price of
  // zero means that the price is unknown, not that the work is free, so with it gemini takes over.
  list[2].cheapPriceIn = list[2].cheapPriceOut = 0;
  storeList(list);
  EXPECT_EQ(idOf(registry->automaticProvider(ModelTask::reading)), "gemini");
}

TEST_F(AutomaticChoiceTest, APanelOfLocalServersGivesTheEarlierOne) {
  std::vector<ProviderConfig> list = builtInsReady({"ollama"});
  ProviderConfig lan = test::preset("vllm").config;
  lan.baseURL = "http://192.168.1.9:8000/v1";
  lan.model = "qwen2.5";
  // Putting the server in front of the built-ins makes it the earlier of two local panel members.
  // No cloud provider is ready, so list order alone decides.
  list.insert(list.begin(), lan);
  storeList(list);
  EXPECT_EQ(idOf(registry->automaticProvider(ModelTask::panel)), "vllm");
  EXPECT_EQ(idOf(registry->automaticProvider(ModelTask::reasoning)), "vllm");
}

// ---- Assignment ---------------------------------------------------------------------------------------

class AssignmentTest : public ProviderFixture {
 protected:
  // Replaces the whole entry list of one task. The entries of other tasks stay as earlier calls in
  // the same test left them.
  void assign(const std::string& task, std::vector<std::string> entries) {
    registry->updateSettings([&](EngineSettings& s) { s.taskModels[task] = std::move(entries); });
  }
  std::string fleet;
  // Reads the member at the time of the call, so a test changes the fleet by assigning to it. An
  // empty string stands for no fleet.
  FleetAddress fleetAddress = [this] { return fleet; };
};

TEST_F(AssignmentTest, EntriesPickTheFirstFittingReadyProvider) {
  storeList(builtInsReady({"ollama", "claude", "grok"}));
  assign("scan", {"ollama", "claude"});
  assign("reading", {"ollama", "claude"});
  // ollama is the first entry and is ready, but a scan needs search, so the entry is passed over.
  // The same entries give ollama for reading, which has no such need.
  EXPECT_EQ(idOf(registry->providerFor(ModelTask::scan)), "claude");
  EXPECT_EQ(idOf(registry->scanProvider()), "claude");
  EXPECT_EQ(idOf(registry->extractionProvider()), "ollama");
  // Entries in the opposite order of the list: the first entry wins.
  assign("reasoning", {"grok-sub", "claude", "grok"});
  // grok-sub is not ready, which leaves claude as the first usable entry. By list order it would
  // have been grok.
  EXPECT_EQ(idOf(registry->providerFor(ModelTask::reasoning)), "claude");
  // Stale entries fall through to the automatic choice.
  assign("geocode", {"sentrel", "removed", "gemini"});
  // None of the three entries can serve: the fleet does not geocode, "removed" names no provider
  // and gemini is not ready.
  EXPECT_EQ(idOf(registry->providerFor(ModelTask::geocode)), "ollama");
  // The chain is what was stored, with stale entries still in it; filtering happens when a
  // provider is picked.
  EXPECT_EQ(registry->chain(ModelTask::geocode), (std::vector<std::string>{"sentrel", "removed", "gemini"}));
  EXPECT_TRUE(registry->chain(ModelTask::triage).empty());
}

TEST_F(AssignmentTest, DistillersFollowTheListOrderAndLeaveAppleOutWhenOthersAreReady) {
  storeList(builtInsReady({"claude", "grok", "apple"}));
  assign("distil", {"claude", "grok"});
  // The entries say who takes part, not in which order. grok stands before claude in the provider
  // list and so comes first.
  EXPECT_EQ(ids(registry->distillers()), (std::vector<std::string>{"grok", "claude"}));
  assign("distil", {});
  // An empty entry list counts as no assignment: the ready providers are used, and apple drops out
  // because others are there.
  EXPECT_EQ(ids(registry->distillers()), (std::vector<std::string>{"grok", "claude"}));
  storeList(builtInsReady({"apple"}));
  EXPECT_EQ(ids(registry->distillers()), (std::vector<std::string>{"apple"}));
  storeList(builtInsReady({"ollama", "apple"}));
  EXPECT_EQ(ids(registry->distillers()), (std::vector<std::string>{"ollama"}));
  storeList(builtInsReady({}));
  EXPECT_TRUE(registry->distillers().empty());
}

TEST_F(AssignmentTest, TargetsOfCommissionedWork) {
  storeList(builtInsReady({"grok"}));
  assign("research", {"sentrel"});
  // The fleet address is still empty, so the "sentrel" entry is skipped and the work goes to a
  // ready searcher.
  EXPECT_EQ(modelTarget(*registry, ModelTask::research, fleetAddress), "grok");
  fleet = "https://fleet.example/hook";
  EXPECT_EQ(modelTarget(*registry, ModelTask::research, fleetAddress), "sentrel");
  fleet = "ftp://fleet";
  // An address that is neither http nor https does not count as a fleet.
  EXPECT_EQ(modelTarget(*registry, ModelTask::research, fleetAddress), "grok");

  // autoDeepDiveTarget is taken unchecked, except "sentrel" without a fleet.
  assign("research", {});
  registry->updateSettings([](EngineSettings& s) { s.autoDeepDiveTarget = "openai"; });
  // openai is not ready in this list and is still returned.
  EXPECT_EQ(modelTarget(*registry, ModelTask::research, fleetAddress), "openai");
  registry->updateSettings([](EngineSettings& s) { s.autoDeepDiveTarget = "sentrel"; });
  fleet = "";
  EXPECT_EQ(modelTarget(*registry, ModelTask::research, fleetAddress), "grok");
  EXPECT_EQ(modelTarget(*registry, ModelTask::harvest, fleetAddress), "grok");

  // Only harvest and research go to the fleet.
  fleet = "http://fleet";
  assign("scan", {"sentrel"});
  EXPECT_EQ(modelTarget(*registry, ModelTask::scan, fleetAddress), "grok");
  // harvest has no entry of its own. Its target comes from autoDeepDiveTarget, still "sentrel"
  // from above, which works again now that a fleet address is set.
  EXPECT_EQ(modelTarget(*registry, ModelTask::harvest, fleetAddress), "sentrel");

  // An entry must search, whatever the task.
  storeList(builtInsReady({"ollama", "claude"}));
  assign("reading", {"ollama", "claude"});
  // providerFor would give ollama here; modelTarget passes it over because it cannot search.
  EXPECT_EQ(modelTarget(*registry, ModelTask::reading, fleetAddress), "claude");
  storeList(builtInsReady({}));
  // autoDeepDiveTarget is still "sentrel" and the fleet still has an address, but neither applies
  // to geocode, so nobody is left.
  EXPECT_EQ(modelTarget(*registry, ModelTask::geocode, fleetAddress), std::nullopt);
}

TEST_F(AssignmentTest, AssignmentsNameWhoDoesEachTask) {
  storeList(builtInsReady({"claude", "ollama"}));
  fleet = "https://fleet.example";
  registry->updateSettings([](EngineSettings& s) { s.autoDeepDiveTarget = "http://analyst.example/ask"; });
  assign("harvest", {"sentrel"});
  const auto lines = modelAssignments(*registry, fleetAddress);
  ASSERT_EQ(lines.size(), 11u);
  std::map<std::string, std::vector<std::string>> now;
  for (const TaskAssignment& line : lines) now[std::string(toText(line.task))] = line.now;
  EXPECT_EQ(lines[0].task, ModelTask::reading);
  EXPECT_EQ(now["harvest"], (std::vector<std::string>{"Sentrel"}));
  // A target that is an address is shown as it stands, while providers appear under their display
  // names.
  EXPECT_EQ(now["research"], (std::vector<std::string>{"http://analyst.example/ask"}));
  EXPECT_EQ(now["reading"], (std::vector<std::string>{"Ollama (on this computer)"}));
  EXPECT_EQ(now["scan"], (std::vector<std::string>{"Claude"}));
  // Tasks that take many providers list each of them in list order; scan and reading above name
  // one.
  EXPECT_EQ(now["panel"], (std::vector<std::string>{"Claude", "Ollama (on this computer)"}));
  EXPECT_EQ(now["distil"], (std::vector<std::string>{"Claude", "Ollama (on this computer)"}));

  storeList(builtInsReady({}));
  fleet = "";
  registry->updateSettings([](EngineSettings& s) { s.autoDeepDiveTarget = ""; });
  // harvest is still assigned to "sentrel", but without a fleet address that entry names nobody.
  for (const TaskAssignment& line : modelAssignments(*registry, fleetAddress)) {
    EXPECT_TRUE(line.now.empty()) << toText(line.task);
  }
}

TEST_F(AssignmentTest, ModelsFileHoldsElevenTasksAndTheTwoOutsideLines) {
  const auto missing = dir.path() / "exchange";
  // A missing folder is reported by the return value and is not created.
  EXPECT_FALSE(writeModelsFile(*registry, fleetAddress, missing, clock));
  EXPECT_FALSE(std::filesystem::exists(missing));

  std::filesystem::create_directory(missing);
  storeList(builtInsReady({"grok"}));
  assign("scan", {"grok", "sentrel"});
  // The time has a fraction of 0.75 seconds, which must be cut off, not rounded up: the file has
  // to say 22:13:20.
  clock.set(1'700'000'000.75);
  ASSERT_TRUE(writeModelsFile(*registry, fleetAddress, missing, clock));
  const std::string text = files::readFile(missing / "models.json");
  const JSONValue doc = JSONValue::parse(text);
  // Parsing the file and writing it again gives the same text, so the file is in the serializer's
  // own form.
  EXPECT_EQ(doc.text(true), text);
  EXPECT_EQ(doc["written_by"].stringValue(), "Drovi");
  EXPECT_EQ(doc["updated"].stringValue(), "2023-11-14T22:13:20Z");
  const auto& tasks = doc["tasks"].arrayValue();
  ASSERT_EQ(tasks.size(), 11u);
  for (size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i]["task"].stringValue(), std::string(toText(kAllModelTasks[i])));
    // The five members are task, title, automatic, chosen and now.
    EXPECT_EQ(tasks[i].objectValue()->size(), 5u);
  }
  // "chosen" repeats the entries as stored, including "sentrel", which cannot do a scan. "now"
  // names who would really do the work.
  EXPECT_EQ(tasks[2]["chosen"], JSONValue::array({"grok", "sentrel"}));
  EXPECT_EQ(tasks[2]["now"], JSONValue::array({"Grok"}));
  EXPECT_EQ(tasks[2]["automatic"].stringValue(), "the best searcher: X search first, then a per-token API, then any");
  // A task without an assignment gets an empty array, so a reader finds the member in either case.
  EXPECT_EQ(tasks[0]["chosen"], JSONValue(JSONValue::Array{}));
  EXPECT_EQ(tasks[0]["title"].stringValue(), "Reading news into the graph");
  const auto& outside = doc["outside_drovi"].arrayValue();
  ASSERT_EQ(outside.size(), 2u);
  EXPECT_EQ(outside[0]["who"].stringValue(), "Sentrel (schedule set in Drovi, Settings > Harvest)");
  EXPECT_EQ(outside[1]["task"].stringValue(), "building and maintaining Drovi");
  EXPECT_EQ(outside[1]["who"].stringValue(), "Claude Code");
}

}  // namespace
}  // namespace drovi

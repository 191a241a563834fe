/*
 * Pins how the settings record travels to and from its JSON document, and how an editor's changes
 * are merged into settings that moved on meanwhile. One table pairs each member's JSON text with
 * the same change made to the field, and the document tests run over it for names, single changes
 * and a full round trip. Reading is lenient about single members but strict about the document
 * itself, while writing refuses numbers that are not finite. The merge tests share a fixture with
 * the current settings and compare two editor records, before and after, to find what to take
 * over.
 */
#include "drovi/records/engine_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace drovi {
namespace {

// Every member of the settings document with a value other than its default, and the
// same change made to the record's field.
struct MemberCase {
  const char* name;
  const char* value;  // JSON text
  void (*change)(EngineSettings&);
};

// A new settings member needs a row here, since the table's size is compared with the number of
// members written. Each value must differ from the default: a row repeating it would prove nothing
// about reading that member, and the single-member test stops on such a row.
const std::vector<MemberCase> kNonDefaultMembers = {
    {"monthlyBudgetUSD", "25.5", [](EngineSettings& s) { s.monthlyBudgetUSD = 25.5; }},
    {"extractionProviderID", R"("grok")", [](EngineSettings& s) { s.extractionProviderID = "grok"; }},
    {"scanProviderID", R"("claude-sub")", [](EngineSettings& s) { s.scanProviderID = "claude-sub"; }},
    {"extremize", "1.3", [](EngineSettings& s) { s.extremize = 1.3; }},
    {"marketWeight", "2", [](EngineSettings& s) { s.marketWeight = 2; }},
    {"showMarketToModels", "true", [](EngineSettings& s) { s.showMarketToModels = true; }},
    {"simulationRuns", "5000", [](EngineSettings& s) { s.simulationRuns = 5000; }},
    {"forecastEffort", R"("medium")", [](EngineSettings& s) { s.forecastEffort = Effort::Medium; }},
    {"grokCodeInterpreter", "true", [](EngineSettings& s) { s.grokCodeInterpreter = true; }},
    {"embeddingModel", R"("nomic-embed-text")", [](EngineSettings& s) { s.embeddingModel = "nomic-embed-text"; }},
    {"localContextLength", "32768", [](EngineSettings& s) { s.localContextLength = 32768; }},
    {"lightLocalModel", R"("llama3.2:3b")", [](EngineSettings& s) { s.lightLocalModel = "llama3.2:3b"; }},
    {"metaculusTournaments", R"(["32506","minibench"])",
     [](EngineSettings& s) {
       s.metaculusTournaments = {"32506", "minibench"};
     }},
    {"memberSearch", R"("all")", [](EngineSettings& s) { s.memberSearch = "all"; }},
    {"scanMethod", R"("model")", [](EngineSettings& s) { s.scanMethod = "model"; }},
    {"searchOrder", R"(["exa","gdelt"])",
     [](EngineSettings& s) {
       s.searchOrder = {"exa", "gdelt"};
     }},
    {"searchOff", R"(["brave"])", [](EngineSettings& s) { s.searchOff = {"brave"}; }},
    {"gdeltMinutesBetween", "0", [](EngineSettings& s) { s.gdeltMinutesBetween = 0; }},
    {"harvestFolder", R"("/srv/exchange/harvest")",
     [](EngineSettings& s) { s.harvestFolder = "/srv/exchange/harvest"; }},
    {"autoCycleMinutes", "30", [](EngineSettings& s) { s.autoCycleMinutes = 30; }},
    {"idleToDailyHours", "4", [](EngineSettings& s) { s.idleToDailyHours = 4; }},
    {"idleToWeeklyDays", "7", [](EngineSettings& s) { s.idleToWeeklyDays = 7; }},
    {"sweepScansAllSpheres", "false", [](EngineSettings& s) { s.sweepScansAllSpheres = false; }},
    {"webhookEnabled", "true", [](EngineSettings& s) { s.webhookEnabled = true; }},
    {"webhookPort", "9000", [](EngineSettings& s) { s.webhookPort = 9000; }},
    {"viewerEnabled", "true", [](EngineSettings& s) { s.viewerEnabled = true; }},
    {"viewerPort", "9001", [](EngineSettings& s) { s.viewerPort = 9001; }},
    {"viewerNetwork", "true", [](EngineSettings& s) { s.viewerNetwork = true; }},
    {"sentrelHeader", R"("X-Api-Key")", [](EngineSettings& s) { s.sentrelHeader = "X-Api-Key"; }},
    {"autoDeepDiveMove", "0.15", [](EngineSettings& s) { s.autoDeepDiveMove = 0.15; }},
    {"autoDeepDiveTarget", R"("sentrel")", [](EngineSettings& s) { s.autoDeepDiveTarget = "sentrel"; }},
    {"secContact", R"("me@example.org")", [](EngineSettings& s) { s.secContact = "me@example.org"; }},
    {"watchlist", R"([{"name":"Gold fund","symbol":"GLD"}])",
     [](EngineSettings& s) {
       // WatchItem takes the symbol before the name, whereas the JSON text has its members sorted,
       // so the two orders differ.
       s.watchlist = {{"GLD", "Gold fund"}};
     }},
    {"deliberationRounds", "1", [](EngineSettings& s) { s.deliberationRounds = 1; }},
    {"panelSeats", "false", [](EngineSettings& s) { s.panelSeats = false; }},
    {"autoDeliberate", "-1", [](EngineSettings& s) { s.autoDeliberate = -1; }},
    {"autoDeliberateHours", "6", [](EngineSettings& s) { s.autoDeliberateHours = 6; }},
    {"opusForecasts", "true", [](EngineSettings& s) { s.opusForecasts = true; }},
    {"sphereCursor", "7", [](EngineSettings& s) { s.sphereCursor = 7; }},
    {"taskModels", R"({"panel":["grok","claude-sub"],"scan":[]})",
     [](EngineSettings& s) {
       s.taskModels = {{"panel", {"grok", "claude-sub"}}, {"scan", {}}};
     }},
    {"yahooExtras", "false", [](EngineSettings& s) { s.yahooExtras = false; }},
    {"crowdMood", "false", [](EngineSettings& s) { s.crowdMood = false; }},
    {"claudeRouting", "false", [](EngineSettings& s) { s.claudeRouting = false; }},
    {"claudeShare", R"({"fable5h":1,"fableWeek":2,"shared5h":3,"sharedWeek":4.5})",
     [](EngineSettings& s) {
       // The positional order is shared5h, sharedWeek, fable5h, fableWeek, so 3, 4.5, 1, 2 agrees
       // with the name-sorted JSON above.
       s.claudeShare = {3, 4.5, 1, 2};
     }},
    {"relayForecasts", "true", [](EngineSettings& s) { s.relayForecasts = true; }},
    {"relayDailyCap", "24", [](EngineSettings& s) { s.relayDailyCap = 24; }},
    {"relayWaitMinutes", "10", [](EngineSettings& s) { s.relayWaitMinutes = 10; }},
};

TEST(EngineSettingsDefaults, MakeANewInstallationWork) {
  const EngineSettings s;
  EXPECT_EQ(s.monthlyBudgetUSD, 10.0);
  EXPECT_EQ(s.extremize, 1.1);
  EXPECT_EQ(s.simulationRuns, 20000);
  EXPECT_EQ(s.forecastEffort, Effort::High);
  EXPECT_EQ(s.searchOrder, (std::vector<std::string>{"perplexity", "brave", "exa", "gdelt"}));
  EXPECT_EQ(s.harvestFolder, "~/drovi-exchange/harvest");
  EXPECT_EQ(s.sentrelHeader, "Authorization");
  EXPECT_EQ(s.claudeShare, (ClaudeShare{4, 30, 8, 40}));
  EXPECT_TRUE(s.taskModels.empty());

  const auto& group = WatchItem::broadGroup();
  // Stops here on a wrong size, because front, back and index 24 below would read outside a
  // shorter list.
  ASSERT_EQ(group.size(), 48u);
  EXPECT_EQ(s.watchlist, group);
  EXPECT_EQ(group.front(), (WatchItem{"SPY", "S&P 500 fund"}));
  EXPECT_EQ(group[24], (WatchItem{"BRK-B", "Alder Holdings"}));
  EXPECT_EQ(group.back(), (WatchItem{"EWG", "Germany"}));
  // The set drops equal items, so 48 left over means the group has no duplicates.
  std::unordered_set<WatchItem> distinct(group.begin(), group.end());
  EXPECT_EQ(distinct.size(), 48u);

  EXPECT_EQ(EngineSettings::fromText("{}"), s);
}

TEST(EngineSettingsDocument, WritesEveryFieldUnderItsOwnNameAndReadsItBack) {
  const JSONValue written = EngineSettings().toJSON();
  ASSERT_NE(written.objectValue(), nullptr);
  // Equal counts plus a lookup of each row's name catch both a member written without a row and a
  // row whose member is not written.
  EXPECT_EQ(written.objectValue()->size(), kNonDefaultMembers.size());
  for (const MemberCase& c : kNonDefaultMembers) EXPECT_FALSE(written[c.name].isNull()) << c.name;
  EXPECT_EQ(EngineSettings::fromText(EngineSettings().text()), EngineSettings());
  EXPECT_EQ(EngineSettings().text().find('\n'), std::string::npos);  // compact

  // Each member on its own moves exactly its own field, and a write gives it back under
  // its name.
  const JSONValue defaults = EngineSettings().toJSON();
  for (const MemberCase& c : kNonDefaultMembers) {
    const JSONValue value = JSONValue::parse(c.value);
    EngineSettings expected;
    c.change(expected);
    // Ends the test if a row changes nothing, as the checks after it would then hold without that
    // member being read or written.
    ASSERT_NE(expected, EngineSettings()) << c.name;
    EXPECT_EQ(EngineSettings::fromJSON(JSONValue::object({{c.name, value}})), expected) << c.name;
    const JSONValue written = expected.toJSON();
    // Walks the entire written document, so a value that lands in another field shows up: with
    // webhookPort at 9000, the other members must still equal their defaults.
    for (const auto& [name, member] : *written.objectValue()) {
      EXPECT_EQ(member, name == c.name ? value : defaults[name]) << "changing " << c.name << ", member " << name;
    }
  }

  // All of them at once survive a write and a read.
  JSONValue all;
  for (const MemberCase& c : kNonDefaultMembers) all.set(c.name, JSONValue::parse(c.value));
  const EngineSettings changed = EngineSettings::fromJSON(all);
  EXPECT_EQ(changed.toJSON(), all);
  EXPECT_EQ(EngineSettings::fromText(changed.text()), changed);
}

// Each bad member is paired with a good webhookPort, so a pass shows two things: the bad one fell
// back to its default, and the reader went on past it. Types are not converted: the text "1.3" is
// no number, 1 is no boolean, and neither 20000.5 nor 1e300 is a run count. A list or map with one
// bad entry is dropped whole, so ["exa", 1] leaves the default search order and not just exa.
TEST(EngineSettingsDocument, AMemberThatDoesNotReadKeepsItsDefaultAndTheOthersStillCount) {
  struct Case {
    const char* member;  // "name": value, joined to "webhookPort": 9000
  } cases[] = {
      {R"("extremize": "1.3")"},
      {R"("extremize": true)"},
      {R"("simulationRuns": 20000.5)"},
      {R"("simulationRuns": 1e300)"},
      {R"("simulationRuns": "5000")"},
      {R"("forecastEffort": "extreme")"},
      {R"("forecastEffort": "High")"},
      {R"("forecastEffort": 2)"},
      {R"("showMarketToModels": 1)"},
      {R"("showMarketToModels": "true")"},
      {R"("scanMethod": 3)"},
      {R"("searchOrder": null)"},
      {R"("searchOrder": "exa")"},
      {R"("searchOrder": ["exa", 1])"},
      {R"("watchlist": [{"symbol": "GLD"}])"},
      {R"("watchlist": [{"symbol": "GLD", "name": "Gold fund"}, "SPY"])"},
      {R"("watchlist": {"symbol": "GLD", "name": "Gold fund"})"},
      {R"("taskModels": {"panel": "grok"})"},
      {R"("taskModels": {"panel": ["grok"], "scan": [null]})"},
      {R"("taskModels": [])"},
      {R"("claudeShare": {"shared5h": 1, "sharedWeek": 2, "fable5h": 3})"},
      {R"("claudeShare": {"shared5h": 1, "sharedWeek": 2, "fable5h": 3, "fableWeek": "4"})"},
      {R"("claudeShare": null)"},
  };
  EngineSettings expected;
  expected.webhookPort = 9000;
  for (const Case& c : cases) {
    const std::string text = std::string("{") + c.member + R"(, "webhookPort": 9000})";
    EXPECT_EQ(EngineSettings::fromText(text), expected) << text;
  }
}

TEST(EngineSettingsDocument, EmptyListsAreValuesAndForeignMembersAreDropped) {
  // An empty list replaces the default, unlike a null, which keeps it.
  const EngineSettings s = EngineSettings::fromText(
      R"({"watchlist": [], "searchOrder": [], "taskModels": {}, "notASetting": 1, "webhookPort": 9000})");
  EXPECT_TRUE(s.watchlist.empty());
  EXPECT_TRUE(s.searchOrder.empty());
  EXPECT_EQ(s.webhookPort, 9000);
  const JSONValue written = s.toJSON();
  EXPECT_TRUE(written["notASetting"].isNull());
  // The count is full although the text read had only five members: writing puts out the defaults
  // too, and the foreign member adds none.
  EXPECT_EQ(written.objectValue()->size(), kNonDefaultMembers.size());

  // Extra members of a watchlist item are ignored.
  EXPECT_EQ(EngineSettings::fromText(R"({"watchlist": [{"symbol": "V", "name": "Visa", "note": 1}]})").watchlist,
            (std::vector<WatchItem>{{"V", "Visa"}}));
}

TEST(EngineSettingsDocument, ADocumentThatIsNotAnObjectDoesNotRead) {
  // These are complete JSON of the wrong type, hence SettingsError; the two texts after the loop
  // already fail in the parser and give JSONParseError.
  for (const char* text : {"[]", "3", R"("settings")", "null"}) {
    EXPECT_THROW(EngineSettings::fromText(text), SettingsError) << text;
  }
  EXPECT_THROW(EngineSettings::fromText("{\"extremize\": 1.3"), JSONParseError);
  EXPECT_THROW(EngineSettings::fromText(""), JSONParseError);
}

TEST(EngineSettingsDocument, ARealThatIsNotFiniteCannotBeWritten) {
  EngineSettings s;
  // JSON has no notation for NaN or infinity, so writing throws instead of producing a document
  // that could not be read back.
  s.extremize = std::nan("");
  EXPECT_THROW(s.toJSON(), SettingsError);
  EXPECT_THROW(s.text(), SettingsError);
  EXPECT_NE(s, s);  // a NaN is never equal

  EngineSettings share;
  share.claudeShare.fableWeek = std::numeric_limits<double>::infinity();
  // A try block, unlike EXPECT_THROW, gives access to the message, which names the top-level
  // member claudeShare and not fableWeek inside it. If nothing is thrown, ADD_FAILURE fails the
  // test.
  try {
    share.text();
    ADD_FAILURE() << "an infinite ceiling was written";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "The settings cannot be written: claudeShare is not a finite number.");
  }
}

// The offered ports are 8787, 8789, 8790 and 9797, less the viewer's, plus the webhook's own, in
// ascending order. With webhook 9000 and viewer 8789, 8789 goes and 9000 joins, giving 8787, 8790,
// 9000, 9797. When both are 8790 the port stays listed as the webhook's current one, and the clash
// is reported separately.
TEST(EngineSettings, WebhookPortChoicesLeaveOutTheViewersPort) {
  struct Case {
    int64_t webhook, viewer;
    std::vector<int64_t> choices;
    bool clash;
  } cases[] = {
      {8787, 8788, {8787, 8789, 8790, 9797}, false},
      {9000, 8789, {8787, 8790, 9000, 9797}, false},
      {8790, 8790, {8787, 8789, 8790, 9797}, true},
  };
  for (const Case& c : cases) {
    EngineSettings s;
    s.webhookPort = c.webhook;
    s.viewerPort = c.viewer;
    EXPECT_EQ(s.webhookPortChoices(), c.choices) << c.webhook << "/" << c.viewer;
    EXPECT_EQ(s.webhookClashesWithViewer(), c.clash);
  }
}

// ---- The editor's merge -------------------------------------------------------------------

class EngineSettingsMerge : public ::testing::Test {
 protected:
  // Leaves edit at the defaults, so current differs from it in four members, and a merge that
  // copied the editor's record whole would lose them.
  EngineSettingsMerge() {
    // Changed elsewhere while the editor was open.
    current.sphereCursor = 5;
    current.claudeShare.fableWeek = 27;
    current.monthlyBudgetUSD = 20;
    current.taskModels = {{"panel", {"grok"}}, {"reading", {"ollama"}}};
  }
  EngineSettings current;
  EngineSettings edit;  // as the editor showed them
};

TEST_F(EngineSettingsMerge, WithoutEditsTheCurrentSettingsStay) { EXPECT_EQ(current.applying(edit, edit), current); }

TEST_F(EngineSettingsMerge, TakesOnlyTheMembersTheEditorChanged) {
  // The budget is 10 both before and after, so the stored 20 must survive: what counts is a change
  // between the two editor records, not a difference from current.
  edit.monthlyBudgetUSD = 10;
  EngineSettings to = edit;
  to.extremize = 1.3;
  to.forecastEffort = Effort::Low;

  const EngineSettings merged = current.applying(edit, to);
  EngineSettings expected = current;
  expected.extremize = 1.3;
  expected.forecastEffort = Effort::Low;
  EXPECT_EQ(merged, expected);
  EXPECT_EQ(merged.monthlyBudgetUSD, 20);
  EXPECT_EQ(merged.sphereCursor, 5);
  EXPECT_EQ(merged.claudeShare.fableWeek, 27);
}

TEST_F(EngineSettingsMerge, TheEditorWinsAMemberBothChangedAndWholeMembersMove) {
  edit.taskModels = {{"panel", {"grok", "claude-sub"}}};
  EngineSettings to = edit;
  to.taskModels["panel"][1] = "gemini";  // one assignee of one task
  to.sphereCursor = 2;
  to.watchlist.pop_back();

  const EngineSettings merged = current.applying(edit, to);
  EXPECT_EQ(merged.taskModels, to.taskModels);  // the editor's whole map: "reading" is gone
  EXPECT_EQ(merged.sphereCursor, 2);
  EXPECT_EQ(merged.watchlist.size(), 47u);
  EXPECT_EQ(merged.monthlyBudgetUSD, 20);
}

TEST_F(EngineSettingsMerge, ARecordThatCannotBeWrittenGivesTheEditorsRecord) {
  EngineSettings to = edit;
  to.extremize = 1.4;
  EngineSettings broken = current;
  // An infinite weight makes current unwritable. The result is then the editor's record as a
  // whole, and current's own changes, such as the budget of 20, are not carried over.
  broken.marketWeight = std::numeric_limits<double>::infinity();
  EXPECT_EQ(broken.applying(edit, to), to);

  EngineSettings brokenEdit = edit;
  // The same fallback applies when the before record is the one that cannot be written.
  brokenEdit.autoDeepDiveMove = std::nan("");
  EXPECT_EQ(current.applying(brokenEdit, to), to);
}

}  // namespace
}  // namespace drovi

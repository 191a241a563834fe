// The positioning refresh on an engine with a fake clock: the day keys (an unforced call
// skips what ran today, a forced one runs), the fund-filing contact, the problem texts, the
// stored indicator series and the order of the log lines. The services are scripted.
#include "drovi/markets/positioning_refresh.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/net/http.h"
#include "drovi/records/time_util.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// What the scripted services were asked and what they answer.
struct ScriptedPositioning {
  std::vector<std::string> futuresAsked;
  std::vector<std::string> contactsSent;
  std::vector<std::string> indicatorsAsked;
  bool futuresFail = false;
  std::vector<std::string> filingErrors;  // by manager, in order; "" answers rows
  bool indicatorsFail = false;
  // An empty key stands for no key: the refresh then skips the indicators.
  std::string key = "fred-key";

  // The returned functions hold `this`, so the script must outlive them. They read its fields at
  // call time, so a field set after this call still counts.
  PositioningServices services() {
    PositioningServices s;
    s.futures = [this](const FuturesMarket& market, int weeks) {
      // Recorded before the throw, so that failed requests are counted as well.
      futuresAsked.push_back(market.code + "/" + std::to_string(weeks));
      if (futuresFail) throw TransportError(TransportError::Kind::cannotConnect, "cftc.gov", "futures down");
      return std::vector<PositionRow>{{"cot", "speculators", market.name, 1'699'000'000, 10, 5, 100}};
    };
    s.filings = [this](const FundManager& manager, const std::string& contact) {
      // Taken before the contact is added, so it is the zero-based number of this call and picks
      // the error for it. Managers past the end of `filingErrors` answer rows.
      const std::size_t i = contactsSent.size();
      contactsSent.push_back(contact);
      if (i < filingErrors.size() && !filingErrors[i].empty()) throw OutsideDocumentError(filingErrors[i]);
      return std::vector<PositionRow>{{"13f", manager.name, "ACME CORP", 1'699'000'000, 1000, 0, 5000}};
    };
    s.indicatorKey = [this] { return key; };
    s.indicator = [this](const Indicator& indicator, const std::string&) {
      indicatorsAsked.push_back(indicator.id);
      if (indicatorsFail) throw LLMError::http("api.stlouisfed.org", 400, "refused");
      return std::vector<SeriesPoint>{{1'690'000'000, 3.25}, {1'699'000'000, 3.5}};
    };
    return s;
  }
};

class PositioningRefreshTest : public test::EngineFixture {
 protected:
  void contact(const std::string& text) {
    editSettings([&](EngineSettings& s) { s.secContact = text; });
  }
  std::string today() { return TimeUtil::isoDay(kNow); }
  // The refresh's own log lines, in order.
  std::vector<std::string> refreshLog() {
    // Other parts of the engine may log too, so only lines with the two prefixes of the refresh
    // are compared.
    std::vector<std::string> lines;
    for (const std::string& line : logLines()) {
      if (line.starts_with("Economic indicators:") || line.starts_with("Positioning:")) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(PositioningRefreshTest, AForcedRunFetchesEverythingStoresItAndLogsIndicatorsFirst) {
  contact("analyst@example.org");
  ScriptedPositioning script;
  const PositioningRefresh result = refreshPositioning(engine(), true, script.services());
  // In order: markets read, filings read, problems, sources tried, sources failed.
  EXPECT_EQ(result, (PositioningRefresh{17, 10, {}, 3, 0}));
  ASSERT_EQ(script.futuresAsked.size(), 17u);
  EXPECT_EQ(script.futuresAsked.front(), "13874A/160");
  EXPECT_EQ(script.indicatorsAsked.size(), 11u);
  EXPECT_EQ(refreshLog(), (std::vector<std::string>{"Economic indicators: 11 series refreshed",
                                                    "Positioning: 17 futures markets, 10 fund filings refreshed"}));
  for (const char* key : {"positioning.cot", "positioning.13f", "indicators.fetched"}) {
    EXPECT_EQ(SettingsStore(store().db()).get(key), today()) << key;
  }
  // Series are stored under the indicator's id with a FRED: prefix. The limit of 10 is above the
  // two points that the script answers, so both come back, the older one first.
  const std::vector<SeriesPoint> stored = SeriesStore(store().db()).seriesPoints("FRED:DRCCLACBS", 10);
  EXPECT_EQ(stored, (std::vector<SeriesPoint>{{1'690'000'000, 3.25}, {1'699'000'000, 3.5}}));
  // The scripted rows differ only in the manager's name, so ten rows show that managers are kept
  // apart.
  EXPECT_EQ(store().db().scalarInt("SELECT COUNT(*) FROM position WHERE kind = '13f'"), 10);
}

TEST_F(PositioningRefreshTest, AnUnforcedRunSkipsWhatRanTodayAndRunsWhatDidNot) {
  contact("analyst@example.org");
  for (const char* key : {"positioning.cot", "positioning.13f", "indicators.fetched"})
    SettingsStore(store().db()).set(key, today());
  ScriptedPositioning script;
  // A step skipped for its day key is not a source tried, hence 0 sources rather than 3.
  EXPECT_EQ(refreshPositioning(engine(), false, script.services()), (PositioningRefresh{0, 0, {}, 0, 0}));
  EXPECT_TRUE(script.futuresAsked.empty());
  EXPECT_TRUE(script.contactsSent.empty());
  EXPECT_TRUE(script.indicatorsAsked.empty());
  EXPECT_TRUE(refreshLog().empty());

  // Yesterday's day under one key: only that step runs.
  SettingsStore(store().db()).set("positioning.13f", TimeUtil::isoDay(kNow - 86'400));
  EXPECT_EQ(refreshPositioning(engine(), false, script.services()), (PositioningRefresh{0, 10, {}, 1, 0}));
  EXPECT_TRUE(script.futuresAsked.empty());
  // The positioning line covers two steps and gives 0 for the one skipped; the skipped indicators
  // leave no line at all.
  EXPECT_EQ(refreshLog(), (std::vector<std::string>{"Positioning: 0 futures markets, 10 fund filings refreshed"}));
}

TEST_F(PositioningRefreshTest, TheContactIsTrimmedAndWithoutAnAtSignSkipsTheFilings) {
  ScriptedPositioning script;
  script.key = "";
  contact(" \tanalyst@example.org\t ");
  refreshPositioning(engine(), true, script.services());
  ASSERT_EQ(script.contactsSent.size(), 10u);
  EXPECT_EQ(script.contactsSent.front(), "analyst@example.org");

  // A contact stored with a line break in it is never sent: it would end the header there.
  contact("analyst@example.org\r\nX-Injected: 1");
  ScriptedPositioning broken;
  broken.key = "";
  const PositioningRefresh refused = refreshPositioning(engine(), true, broken.services());
  EXPECT_TRUE(broken.contactsSent.empty());
  EXPECT_EQ(refused.problems, (std::vector<std::string>{kContactUnusable}));
  // The futures and the filings count as tried. The unusable contact makes the filings a failed
  // source although no manager was asked.
  EXPECT_EQ(refused.sources, 2);
  EXPECT_EQ(refused.failedSources, 1);

  // No "@", even forced; no key: the futures markets only.
  contact("analyst at example.org");
  ScriptedPositioning other;
  other.key = "";
  // Unlike the line break above, a contact without the at sign is a skip and no problem: one
  // source, none failed.
  EXPECT_EQ(refreshPositioning(engine(), true, other.services()), (PositioningRefresh{17, 0, {}, 1, 0}));
  EXPECT_TRUE(other.contactsSent.empty());
  EXPECT_TRUE(other.indicatorsAsked.empty());
}

TEST_F(PositioningRefreshTest, FailuresLeaveTheirDayKeysAndNameTheProblemOfEachStep) {
  struct ProblemCase {
    const char* name;
    bool futuresFail;
    std::vector<std::string> filingErrors;
    bool indicatorsFail;
    std::vector<std::string> problems;
    int failedSources;
  };
  // Problems come in the order futures, filings, indicators, whereas the log puts the indicators
  // first. The filings add one text at most, the last error. A source fails only when nothing of
  // it was read: two refusals among ten managers leave failedSources at 0, ten refusals raise it.
  const std::vector<ProblemCase> cases = {
      {"the last filing error wins; a later success does not clear it",
       false,
       {"", "first refusal", "", "second refusal"},
       false,
       {"second refusal"},
       0},
      {"indicators that store nothing name the key, after a filing error",
       false,
       {"first refusal"},
       true,
       {"first refusal", kIndicatorsFailed},
       1},
      {"futures that all fail say so, first of all",
       true,
       {},
       true,
       {"no futures market could be read: Network error talking to cftc.gov: futures down", kIndicatorsFailed},
       2},
      {"every manager failing fails the filings",
       true,
       std::vector<std::string>(10, "refused"),
       true,
       {"no futures market could be read: Network error talking to cftc.gov: futures down", "refused",
        kIndicatorsFailed},
       3},
  };
  contact("analyst@example.org");
  for (const ProblemCase& c : cases) {
    // The first case succeeds and stores today's day. Without this reset the later cases, whose
    // indicators fail, would find that day and not the empty value checked below.
    SettingsStore(store().db()).set("indicators.fetched", "");
    ScriptedPositioning script;
    script.futuresFail = c.futuresFail;
    script.filingErrors = c.filingErrors;
    script.indicatorsFail = c.indicatorsFail;
    const PositioningRefresh result = refreshPositioning(engine(), true, script.services());
    EXPECT_EQ(result.problems, c.problems) << c.name;
    EXPECT_EQ(result.sources, 3) << c.name;
    EXPECT_EQ(result.failedSources, c.failedSources) << c.name;
    // A failed step must not write today's day, or the next unforced call would skip it for the
    // rest of the day.
    EXPECT_EQ(SettingsStore(store().db()).get("indicators.fetched").value_or(""), c.indicatorsFail ? "" : today())
        << c.name;
  }

  // Some futures markets failing: counted, and named with the first error.
  ScriptedPositioning some;
  some.key = "";
  int asked = 0;
  PositioningServices services = some.services();
  services.futures = [&asked](const FuturesMarket& market, int) {
    // The count is raised first, so calls 2, 4 and so on up to 16 throw: 8 of the 17 fail, 9
    // answer, and the first error comes from the second market, markets()[1].
    if (++asked % 2 == 0) throw OutsideDocumentError("busy " + market.code);
    return std::vector<PositionRow>{{"cot", "speculators", market.name, 1'699'000'000, 10, 5, 100}};
  };
  // The empty contact and the empty key leave the futures as the one step, so the single problem
  // checked below can only be theirs.
  contact("");
  const PositioningRefresh partial = refreshPositioning(engine(), true, services);
  EXPECT_EQ(partial.markets, 9);
  ASSERT_EQ(partial.problems.size(), 1u);
  EXPECT_EQ(partial.problems[0],
            "8 of 17 futures markets could not be read: busy " + FuturesPositioning::markets()[1].code);
  // Nine markets were read, so the source as a whole did not fail.
  EXPECT_EQ(partial.failedSources, 0);

  // Every futures fetch fails: no day key, so the next unforced call of the day tries again.
  SettingsStore(store().db()).set("positioning.cot", "");
  ScriptedPositioning failing;
  failing.futuresFail = true;
  EXPECT_EQ(refreshPositioning(engine(), false, failing.services()).markets, 0);
  EXPECT_EQ(SettingsStore(store().db()).get("positioning.cot").value_or(""), "");
  EXPECT_EQ(failing.futuresAsked.size(), 17u);
  refreshPositioning(engine(), false, failing.services());
  // The first call left no day key, so the second asks all 17 markets again: 17 + 17 = 34.
  EXPECT_EQ(failing.futuresAsked.size(), 34u);
}

}  // namespace
}  // namespace drovi

// The smart-money readings of stored positioning and filings: markets ordered by how far
// their percentile lies from the middle (ties in table order), the limit, the tone, and one
// filing reading per manager with a change, in table order.
#include "drovi/markets/positioning_readings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/database/position_store.h"
#include "drovi/database/store.h"
#include "drovi/markets/fund_filings.h"
#include "drovi/markets/futures_positioning.h"
#include "engine/engine_fixture.h"

namespace drovi {
namespace {

constexpr double kReadingsWeek = 7 * 86'400;

class PositioningReadingsTest : public test::EngineFixture {
 protected:
  // Nine weekly speculator reports of `market`: nets 0.1 to 0.8, then `newest`.
  void storeMarket(const std::string& market, double newest) {
    // Rows run from nine weeks before kNow to one week before it, so the last one, i = 8, is the
    // newest and carries `newest`. The two sides are built back from the net: 0.45 gives 725
    // against 275, and (725 - 275) / 1000 is 0.45 again.
    std::vector<PositionRow> rows;
    for (int i = 0; i < 9; ++i) {
      const double net = i < 8 ? 0.1 * (i + 1) : newest;
      rows.push_back(
          {"cot", "speculators", market, kNow - (9 - i) * kReadingsWeek, 500 + net * 500, 500 - net * 500, 1000});
      // A second holder on the same dates, with a constant net of -0.8: mixed into the
      // speculators' history, these rows would shift the percentiles.
      rows.push_back({"cot", "hedgers", market, kNow - (9 - i) * kReadingsWeek, 100, 900, 1000});
    }
    PositionStore(store().db()).savePositions(rows);
  }
};

// The percentile is the share of the eight earlier nets below the newest one: four lie below 0.45,
// so 4 / 8 = 0.5. VIX and Gold are both 0.25 from the middle, so their order rests on the table.
TEST_F(PositioningReadingsTest, PutsTheMostExtremeMarketsFirst) {
  storeMarket("S&P 500 futures", 0.45);  // percentile 0.5
  storeMarket("VIX futures", 0.65);      // 0.75
  storeMarket("Gold futures", 0.25);     // 0.25
  storeMarket("Unknown futures", 0.95);  // not in the table

  EXPECT_TRUE(positioningReadings(engine().store(), 0).empty());
  // The unknown market would come first if it were kept, as all eight earlier nets lie below 0.95.
  const std::vector<ModuleReading> readings = positioningReadings(engine().store(), 17);
  std::vector<std::string> subjects;
  for (const ModuleReading& reading : readings) subjects.push_back(reading.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"VIX futures positioning", "Gold futures positioning",
                                                "S&P 500 futures positioning"}));
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(readings[0].module, "smart-money");
  // 1.95 is three times the newest VIX net of 0.65.
  EXPECT_NEAR(readings[0].tone, 1.95, 1e-9);
  const auto summary = FuturesPositioning::summarise(
      "VIX futures", PositionStore(store().db()).positions("cot", std::string("VIX futures"), std::nullopt));
  EXPECT_EQ(readings[0].text, FuturesPositioning::describe(*summary));
  EXPECT_EQ(positioningReadings(engine().store(), 2).size(), 2u);
}

TEST_F(PositioningReadingsTest, GivesOneFilingReadingPerManagerWithAChange) {
  PositionStore(store().db())
      .savePositions({{"13f", "Tiger Global", "ACME", kNow - 90 * 86'400, 100, 0, 1e9},
                      {"13f", "Tiger Global", "ACME", kNow, 200, 0, 2e9},
                      {"13f", "Appaloosa", "GLOBEX", kNow, 10, 0, 5e8},
                      {"13f", "Tiger Global", "EMPTY", kNow - 180 * 86'400, 0, 0, 0},
                      {"13f", "Somebody Else", "ACME", kNow, 10, 0, 5e8}});
  // Appaloosa was stored after Tiger Global yet must come first, and a single filing is enough for
  // it to have a change. The manager outside the table gets no reading.
  const std::vector<ModuleReading> readings = filingReadings(engine().store());
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].subject, "Appaloosa filing");
  EXPECT_EQ(readings[1].subject, "Tiger Global filing");
  EXPECT_EQ(readings[1].tone, 0);
  EXPECT_EQ(
      readings[1].text,
      FundFilings::describe(*FundFilings::changes(
          "Tiger Global", PositionStore(store().db()).positions("13f", std::nullopt, std::string("Tiger Global")))));
  // The holding went from 100 to 200, and the stored ACME is written Acme in the text.
  EXPECT_NE(readings[1].text.find("added to Acme"), std::string::npos) << readings[1].text;
}

}  // namespace
}  // namespace drovi

// The expert modules' readings of stored data: the technical and volume readings of the
// tracked instruments (newest points only), the smart money's order and its four gauges at
// their bounds, the prediction-market readings (open, priced, furthest apart first), the
// field modules' indicators and proxies against the wider market, and the dispatch by
// module id.
#include "drovi/modules/module_readings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/position_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/store.h"
#include "drovi/intake/indicators.h"
#include "drovi/markets/market_data.h"
#include "drovi/markets/positioning_readings.h"
#include "drovi/modules/technicals.h"
#include "drovi/platform/text.h"
#include "drovi/records/expert_modules.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// One day in seconds, the unit of `kNow` and of the stored times.
constexpr double kReadingDay = 86'400;

// The subjects of readings, in order.
std::vector<std::string> subjectsOf(const std::vector<ModuleReading>& readings) {
  // Comparing whole lists of subjects checks order, missing readings and unexpected ones in one
  // step.
  std::vector<std::string> subjects;
  for (const ModuleReading& reading : readings) subjects.push_back(reading.subject);
  return subjects;
}

// `count` values from `start`, each `step` above the one before.
std::vector<double> steppedValues(std::size_t count, double start, double step) {
  // Each value is worked out from `start` and not from the one before, so rounding errors do not
  // add up. steppedValues(300, 100, 0.5) runs from 100 to 249.5, and a step of 0 gives a flat
  // series.
  std::vector<double> values;
  for (std::size_t i = 0; i < count; ++i) values.push_back(start + step * static_cast<double>(i));
  return values;
}

// `values` with the newest one replaced by `newest`.
std::vector<double> endingAt(std::vector<double> values, double newest) {
  // `values` is a copy, so the caller's series stays as it was and can be reused with another
  // ending. It must not be empty.
  values.back() = newest;
  return values;
}

// Tests of stored data fill the engine's store through these helpers and then call the reading
// functions on the same store. The gauges are tested without the fixture, on plain vectors.
class ModuleReadingsTest : public test::EngineFixture {
 protected:
  // Stores `values` as the series `symbol`, one day apart and ending today, each with
  // `volume` when it is above 0.
  void storeSeries(const std::string& symbol, const std::string& name, const std::vector<double>& values,
                   double volume = 0) {
    std::vector<SeriesPoint> points;
    std::vector<VolumePoint> volumes;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The last value falls on `kNow` and earlier ones step back a day each: three values land
      // two days ago, yesterday and now.
      const double t = kNow - static_cast<double>(values.size() - 1 - i) * kReadingDay;
      points.push_back({t, values[i]});
      // Volumes alternate between `volume` and twice that, so 1000 gives 1000, 2000, 1000 and so
      // on, and the series is not flat.
      if (volume > 0) volumes.push_back({t, volume * (i % 2 == 0 ? 1 : 2)});
    }
    SeriesStore(store().db()).saveSeries(symbol, name, points);
    if (!volumes.empty()) SeriesStore(store().db()).saveVolumes(symbol, volumes);
  }

  // Without `prob` the question is stored but gets no probability, and without `marketProb` it has
  // no market price. Both kinds are needed to show which questions are left out.
  std::int64_t addPricedQuestion(const std::string& text, std::optional<double> prob, std::optional<double> marketProb,
                                 const std::string& origin = "polymarket") {
    NewQuestion q;
    q.text = text;
    q.origin = origin;
    q.marketProb = marketProb;
    const std::int64_t id = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
    if (prob) QuestionStore(store().db(), systemClock()).setQuestionProbability(id, *prob);
    // Each question updated a second after the one before, so the store's order is known.
    store().db().execute("UPDATE question SET prob_updated = ?, created_at = ? WHERE id = ?",
                         {kNow + static_cast<double>(id), kNow + static_cast<double>(id), id});
    return id;
  }
};

TEST_F(ModuleReadingsTest, ReadTheTechnicalsOfTheNewest260ClosesThenTheVolume) {
  // 300 closes, the oldest 40 far above the rest: only the newest 260 are read.
  std::vector<double> gold = steppedValues(300, 100, 0.5);
  // Were these closes read, 10,000 would be the high and the newest close would lie far below it.
  // With the newest 260 alone, the last close of 249.5 is itself the high, which the check on
  // `fromHigh` relies on.
  for (std::size_t i = 0; i < 40; ++i) gold[i] = 10'000;
  storeSeries("GC=F", "Gold futures (stored name)", gold, 1000);
  storeSeries("^VIX", "VIX", steppedValues(29, 20, 0.1));  // too short
  storeSeries("HG=F", "Copper", std::vector<double>(40, 4), 500);

  const std::vector<ModuleReading> readings = technicalReadings(engine());
  // Tracked names, in tracked order; the volume readings after every technical reading.
  EXPECT_EQ(subjectsOf(readings), (std::vector<std::string>{"Gold", "Copper", "Gold volume", "Copper volume"}));
  // The checks below index the list, so a wrong length has to stop the test here; the EXPECT above
  // would let it run on.
  ASSERT_EQ(readings.size(), 4u);
  // Indexes 40 to 299, which is precisely the part after the raised closes.
  const std::vector<double> newest(gold.end() - 260, gold.end());
  const Technicals t = *Technicals::of(newest);
  EXPECT_EQ(readings[0].module, "technical-analysis");
  // "Gold" is the tracked name; the longer name stored with the series is not used.
  EXPECT_EQ(readings[0].text, t.describe("Gold", 260));
  EXPECT_EQ(readings[0].tone, 1);
  EXPECT_DOUBLE_EQ(t.fromHigh, 0);
  EXPECT_EQ(readings[1].tone, -1);  // flat: every average equals the close

  const std::vector<ModuleReading> volume = volumeReadings(engine());
  ASSERT_EQ(volume.size(), 2u);
  // The technical readings end with the same volume readings that volumeReadings() gives on its
  // own, hence index 2 after the two technical ones.
  EXPECT_EQ(volume[0], readings[2]);
  // The volume reading covers the newest 130 sessions, not the 260 of the technicals. Reading the
  // same window here lets the expected text be worked out separately.
  const SeriesWithVolume stored = SeriesStore(store().db()).seriesWithVolume("GC=F", 130);
  ASSERT_EQ(stored.prices.size(), 130u);
  const auto summary = VolumeAnalysis::summarise(stored.prices, stored.volumes);
  EXPECT_EQ(volume[0].text, VolumeAnalysis::describe("Gold", *summary));
  EXPECT_EQ(volume[0].tone, summary->flow);
  EXPECT_EQ(volume[0].module, "technical-analysis");
}

// With nothing stored, each of these functions returns an empty list instead of failing or giving
// a reading that says there is no data.
TEST_F(ModuleReadingsTest, GiveNoTechnicalOrSmartMoneyReadingsWithoutData) {
  EXPECT_TRUE(technicalReadings(engine()).empty());
  EXPECT_TRUE(volumeReadings(engine()).empty());
  EXPECT_TRUE(smartMoneyReadings(engine().store()).empty());
  EXPECT_TRUE(marketReadings(engine().store(), 8).empty());
}

TEST_F(ModuleReadingsTest, PutPositioningThenFilingsThenTheGaugesThatHaveData) {
  for (int i = 0; i < 9; ++i) {
    // The net share climbs from 0.1 to 0.8 over eight reports and then falls back to 0.65 in the
    // newest.
    const double net = i < 8 ? 0.1 * (i + 1) : 0.65;
    // Weekly reports, from nine weeks ago for the first to one week ago for the last.
    const double t = kNow - (9 - i) * 7 * kReadingDay;
    // For speculators the two sides add up to 1000 and differ by `net` times 1000: at 0.65 they
    // are 825 and 175. Hedgers are saved for the same contract, yet a single positioning reading
    // is expected for it.
    PositionStore(store().db())
        .savePositions({{"cot", "speculators", "Gold futures", t, 500 + net * 500, 500 - net * 500, 1000},
                        {"cot", "hedgers", "Gold futures", t, 100, 900, 1000}});
  }
  PositionStore(store().db()).savePositions({{"13f", "Appaloosa", "GLOBEX", kNow, 10, 0, 5e8}});
  // One point of each is enough for the yield curve, as it looks at the newest level and not at a
  // change.
  storeSeries("^TNX", "10-year", {4.0});
  storeSeries("^IRX", "3-month", {4.5});
  storeSeries("^VIX", "VIX", {20, 21, 22, 23, 24});            // no 5-session change
  storeSeries("HYG", "High-yield", steppedValues(25, 80, 0));  // one value too few
  // LQD has plenty of values, so the credit gauge is missing only because HYG is one short. Copper
  // against gold is missing because neither series is stored.
  storeSeries("LQD", "Investment-grade", steppedValues(260, 100, 0));

  const std::vector<ModuleReading> readings = smartMoneyReadings(engine().store());
  EXPECT_EQ(subjectsOf(readings),
            (std::vector<std::string>{"Gold futures positioning", "Appaloosa filing", "Yield curve"}));
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(readings[0], positioningReadings(engine().store(), 1)[0]);
  EXPECT_EQ(readings[2].text,
            "Yield curve (10-year minus 3-month): -0.50 points, inverted, which has preceded recessions");
  // The tone is the difference in points, 4.0 - 4.5 = -0.5.
  EXPECT_EQ(readings[2].tone, -0.5);
  for (const ModuleReading& reading : readings) EXPECT_EQ(reading.module, "smart-money");

  // With a sixth VIX value and 26 high-yield values, both gauges join at the end.
  storeSeries("^VIX", "VIX", {20, 21, 22, 23, 24, 25});
  // 26 values are the fewest that give a credit reading.
  storeSeries("HYG", "High-yield", endingAt(steppedValues(26, 80, 0), 82));
  // The order of the gauges is fixed and does not follow the order of storing: credit comes before
  // equity fear, though the VIX was stored first.
  EXPECT_EQ(subjectsOf(smartMoneyReadings(engine().store())),
            (std::vector<std::string>{"Gold futures positioning", "Appaloosa filing", "Yield curve", "Credit appetite",
                                      "Equity fear"}));
}

TEST(ModuleGaugesTest, ChangeNeedsMoreValuesThanItsSpanAndANonZeroBase) {
  // A change over 3 steps needs 4 values, the newest and the one three places before it.
  EXPECT_FALSE(ModuleGauges::change({1, 2, 3}, 3));
  // 3 / 2 - 1 = 0.5; the values in between play no part.
  EXPECT_DOUBLE_EQ(*ModuleGauges::change({2, 9, 9, 3}, 3), 0.5);
  // A base of 0 gives no change, as there is nothing to divide by.
  EXPECT_FALSE(ModuleGauges::change({0, 9, 9, 3}, 3));
  EXPECT_FALSE(ModuleGauges::change({}, 0));
}

TEST(ModuleGaugesTest, ReadTheYieldCurveFromOnePointOfEach) {
  struct Case {
    double tenYear, threeMonth;
    std::string text;
    double tone;
  };
  // The tone is the difference held between -1 and 1: 6.0 - 4.0 = 2 becomes 1, and 3.0 - 4.5 =
  // -1.5 becomes -1. The wording has its own bounds: +0.25 still reads as flat, while +0.50 is
  // upward sloping.
  const Case cases[] = {
      {4.0, 4.0, "Yield curve (10-year minus 3-month): +0.00 points, flat", 0},
      {4.5, 4.0, "Yield curve (10-year minus 3-month): +0.50 points, upward sloping", 0.5},
      {4.25, 4.0, "Yield curve (10-year minus 3-month): +0.25 points, flat", 0.25},
      {6.0, 4.0, "Yield curve (10-year minus 3-month): +2.00 points, upward sloping", 1},
      {3.0, 4.5, "Yield curve (10-year minus 3-month): -1.50 points, inverted, which has preceded recessions", -1},
  };
  for (const Case& c : cases) {
    // The older ten-year value of 9.0 would turn every case steeply upward if it were read, so
    // only the newest point may count.
    const std::optional<ModuleReading> reading = ModuleGauges::yieldCurve({9.0, c.tenYear}, {c.threeMonth});
    ASSERT_TRUE(reading) << c.text;
    EXPECT_EQ(reading->text, c.text);
    // Exact comparison works here because these differences have no rounding error in binary.
    EXPECT_EQ(reading->tone, c.tone) << c.text;
    EXPECT_EQ(reading->id(), "smart-money/Yield curve");
  }
  // Either side missing gives no reading.
  EXPECT_FALSE(ModuleGauges::yieldCurve({4.0}, {}));
  EXPECT_FALSE(ModuleGauges::yieldCurve({}, {4.0}));
}

TEST(ModuleGaugesTest, ReadRatioChangesOverTwentySessionsAlignedAtTheNewestEnd) {
  // The second series is longer, and its older values differ: only the newest 30 pair up.
  std::vector<double> base(260, 1);
  // The first 230 values are made large so that a wrong pairing shows. Matched from the oldest
  // end, the 30 values of the other series would be divided by 1000 and more instead of by 1.
  for (std::size_t i = 0; i < 230; ++i) base[i] = 1000 + static_cast<double>(i);
  const std::vector<double> flat(30, 100);
  struct Case {
    double newest;
    std::string credit, copper;
    double creditTone, copperTone;
  };
  // Both gauges get the same ratio change but scale it differently. Credit multiplies by 30 and
  // stops at 1 either way, so 2% gives 0.6 and 5% gives 1; copper multiplies by 12, so the same
  // changes give 0.24 and 0.6. The wording differs as well: +2% already counts as rising for
  // credit but is no clear signal for copper.
  const Case cases[] = {
      {102, "High-yield against investment-grade bonds over 20 sessions: +2.0%, risk appetite in credit is rising",
       "Copper against gold over 20 sessions: +2.0%, no clear growth signal", 0.6, 0.24},
      {101, "High-yield against investment-grade bonds over 20 sessions: +1.0%, little change",
       "Copper against gold over 20 sessions: +1.0%, no clear growth signal", 0.3, 0.12},
      {95,
       "High-yield against investment-grade bonds over 20 sessions: -5.0%, credit is being marked down, a sign of "
       "stress",
       "Copper against gold over 20 sessions: -5.0%, growth fears are outweighing industrial demand", -1, -0.6},
      {105, "High-yield against investment-grade bonds over 20 sessions: +5.0%, risk appetite in credit is rising",
       "Copper against gold over 20 sessions: +5.0%, markets are pricing stronger activity", 1, 0.6},
  };
  for (const Case& c : cases) {
    // The base is 1 throughout the paired part, so the ratio goes from 100 to `newest`, and 102 is
    // a change of +2%.
    const std::vector<double> first = endingAt(flat, c.newest);
    const std::optional<ModuleReading> credit = ModuleGauges::creditAppetite(first, base);
    const std::optional<ModuleReading> copper = ModuleGauges::copperAgainstGold(first, base);
    // Ends the test before an empty reading is dereferenced below.
    ASSERT_TRUE(credit && copper) << c.newest;
    EXPECT_EQ(credit->subject, "Credit appetite");
    EXPECT_EQ(credit->text, c.credit);
    EXPECT_NEAR(credit->tone, c.creditTone, 1e-9);
    EXPECT_EQ(copper->subject, "Copper against gold");
    EXPECT_EQ(copper->text, c.copper);
    EXPECT_NEAR(copper->tone, c.copperTone, 1e-9);
  }
  // 25 values in either series are too few, whatever the other holds.
  EXPECT_FALSE(ModuleGauges::creditAppetite(std::vector<double>(25, 80), base));
  // The short series is now the second argument, so both places are covered.
  EXPECT_FALSE(ModuleGauges::copperAgainstGold(base, std::vector<double>(25, 80)));
  // A base of 0 twenty sessions back gives no change (a pair over 0 gives a ratio of 0).
  std::vector<double> zeroed(30, 1);
  // The newest of 30 values is at index 29, and twenty sessions before it is index 9, which is 30
  // - 21.
  zeroed[30 - 21] = 0;
  EXPECT_FALSE(ModuleGauges::creditAppetite(flat, zeroed));
  // A value below 0 in the same place is turned down like 0.
  zeroed[30 - 21] = -1;
  EXPECT_FALSE(ModuleGauges::creditAppetite(flat, zeroed));
}

TEST(ModuleGaugesTest, ReadEquityFearFromTheLevelAndItsFiveSessionChange) {
  struct Case {
    double earlier, level;
    std::string text;
    double tone;
  };
  // The tone comes from the level alone, (18 - level) / 15 held between -1 and 1: 30 gives -0.8,
  // 12 gives 0.4, and 45 would give -1.8 but stops at -1. The wording goes by the unrounded level:
  // 19.99 is printed as 20.0 yet reads as calm, while 20 itself is elevated caution and 30 is
  // acute stress.
  const Case cases[] = {
      {20, 20, "VIX at 20.0, +0% over five sessions: elevated caution", -2.0 / 15},
      {20, 30, "VIX at 30.0, +50% over five sessions: acute stress", -0.8},
      {16, 12, "VIX at 12.0, -25% over five sessions: calm", 0.4},
      {20, 19.99, "VIX at 20.0, -0% over five sessions: calm", (18 - 19.99) / 15},
      {20, 45, "VIX at 45.0, +125% over five sessions: acute stress", -1},
      {20, 2, "VIX at 2.0, -90% over five sessions: calm", 1},
  };
  for (const Case& c : cases) {
    // Six values put `earlier` exactly five sessions before the newest. The 1s in between would
    // give a wildly different change if the wrong one were taken as the base.
    const std::optional<ModuleReading> reading = ModuleGauges::equityFear({c.earlier, 1, 1, 1, 1, c.level});
    ASSERT_TRUE(reading) << c.text;
    EXPECT_EQ(reading->text, c.text);
    EXPECT_NEAR(reading->tone, c.tone, 1e-12) << c.text;
    EXPECT_EQ(reading->subject, "Equity fear");
  }
  // Five values reach back only four sessions. The next line has enough values but a base of 0.
  EXPECT_FALSE(ModuleGauges::equityFear({20, 21, 22, 23, 24}));
  EXPECT_FALSE(ModuleGauges::equityFear({0, 21, 22, 23, 24, 25}));
  EXPECT_FALSE(ModuleGauges::equityFear({}));
}

TEST(ModuleGaugesTest, MeasureAProxyAgainstTheWiderMarketOnlyWithSixtyTwoClosesOfBoth) {
  // The proxy gains 10% on its last close while the market stays flat, so the whole gap comes from
  // the newest value.
  const std::vector<double> proxy = endingAt(std::vector<double>(62, 100), 110);
  const std::vector<double> market(62, 50);
  // The technicals' own text, which comes first in every reading here; a comparison is only added
  // after it.
  const std::string base = Technicals::of(proxy)->describe("Ferrari", 62);

  const std::optional<ModuleReading> ahead = ModuleGauges::proxyReading("luxury", "Ferrari", proxy, market);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->text, base + "; ahead of the wider market by 10.0% over 60 sessions");
  EXPECT_EQ(ahead->id(), "luxury/Ferrari");
  // The comparison changes the text but not the tone, which stays the proxy's own trend.
  EXPECT_EQ(ahead->tone, Technicals::of(proxy)->trend());
  // The gap is a ratio of the two growths and not their difference: 1.10 / 1.20 - 1 is -8.3%,
  // where subtracting would give 10 points.
  EXPECT_EQ(ModuleGauges::proxyReading("luxury", "Ferrari", proxy, endingAt(market, 60))->text,
            base + "; behind the wider market by 8.3% over 60 sessions");
  // Level with the market reads as ahead by 0.
  EXPECT_EQ(ModuleGauges::proxyReading("luxury", "Ferrari", proxy, endingAt(market, 55))->text,
            base + "; ahead of the wider market by 0.0% over 60 sessions");

  // No comparison: 61 closes of the proxy, 61 of the market, no market, a market base of 0,
  // or a market at 0 now.
  const std::vector<double> short61(proxy.begin() + 1, proxy.end());
  // Dropping the oldest close leaves 61, which is still enough for the technicals, so the reading
  // stays and only the comparison goes.
  EXPECT_EQ(ModuleGauges::proxyReading("luxury", "Ferrari", short61, market)->text,
            Technicals::of(short61)->describe("Ferrari", 61));
  EXPECT_EQ(ModuleGauges::proxyReading("luxury", "Ferrari", proxy, {market.begin() + 1, market.end()})->text, base);
  EXPECT_EQ(ModuleGauges::proxyReading("luxury", "Ferrari", proxy, {})->text, base);
  std::vector<double> zeroBase = market;
  // The base of the 60-session change is index 1 of the 62 closes, not the oldest one: the newest
  // is at 61, and 61 - 60 = 1.
  zeroBase[zeroBase.size() - 61] = 0;
  EXPECT_EQ(ModuleGauges::proxyReading("luxury", "Ferrari", proxy, zeroBase)->text, base);
  // With the market at 0 now its growth factor would be 0, and the proxy's growth cannot be
  // divided by that.
  EXPECT_EQ(ModuleGauges::proxyReading("luxury", "Ferrari", proxy, endingAt(market, 0))->text, base);

  // 29 closes are too few for the technicals, and without those there is no reading at all,
  // however long the market series is.
  EXPECT_FALSE(ModuleGauges::proxyReading("luxury", "Ferrari", std::vector<double>(29, 100), market));
}

TEST_F(ModuleReadingsTest, SetTheEngineAgainstTheMarketForOpenPricedQuestionsFurthestApartFirst) {
  const std::string longText =
      "Will the price of Brent crude close above $100 \u2014 on any day \u2014 before the end of the year 2027?";
  addPricedQuestion("Close call?", 0.5, 0.45);
  addPricedQuestion(longText, 0.75, 0.5);
  addPricedQuestion("Without a market price?", 0.9, std::nullopt);
  addPricedQuestion("Without a probability?", std::nullopt, 0.1);
  // Its gap of 0.98 is by far the widest, so it would head the list if resolved questions were not
  // left out.
  const std::int64_t resolved = addPricedQuestion("Resolved already?", 0.99, 0.01);
  EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(resolved, QuestionStatus::Yes));
  addPricedQuestion("Same distance, updated later?", 0.25, 0.5, "manifold");

  const std::vector<ModuleReading> readings = marketReadings(engine().store(), 8);
  // Equal distances keep the store's order: the more recently updated first.
  ASSERT_EQ(readings.size(), 3u);
  EXPECT_EQ(readings[0].subject, "Same distance, updated later?");
  EXPECT_EQ(readings[0].text, "Drovi 25% against manifold 50%: Same distance, updated later?");
  // The tone is the engine's probability less the market's, with its sign: 0.25 - 0.5 = -0.25.
  // Sorting ignores the sign, which is why this question ties with the one at +0.25.
  EXPECT_EQ(readings[0].tone, -0.25);
  EXPECT_EQ(readings[1].subject, text::prefixCharacters(longText, 70));
  // The cut is after 70 characters, not bytes. Each of the two dashes takes three bytes in UTF-8,
  // so a cut after 70 bytes would come four characters earlier, at "befo". The text of the reading
  // keeps the question whole.
  EXPECT_EQ(readings[1].subject.substr(readings[1].subject.size() - 8), "before t");
  EXPECT_EQ(readings[1].text, "Drovi 75% against polymarket 50%: " + longText);
  EXPECT_EQ(readings[1].tone, 0.25);
  EXPECT_EQ(readings[2].subject, "Close call?");
  EXPECT_EQ(readings[2].module, "prediction-markets");

  EXPECT_EQ(marketReadings(engine().store(), 1).size(), 1u);
  // A limit of 0 gives an empty list; it does not mean "no limit".
  EXPECT_TRUE(marketReadings(engine().store(), 0).empty());
}

TEST_F(ModuleReadingsTest, ReadAFieldModulesIndicatorsThenItsProxiesAgainstTheWiderMarket) {
  const ExpertModule& distress = *Modules::module("distress");
  // The module's indicators are looked up and not named, so the test keeps working when the
  // catalogue of indicators changes. The pointers refer to entries of Indicators::all(), which
  // therefore has to outlive the loop.
  std::vector<const Indicator*> own;
  for (const Indicator& indicator : Indicators::all()) {
    if (indicator.module == "distress") own.push_back(&indicator);
  }
  // Two are needed below, one with enough points and one without.
  ASSERT_GE(own.size(), 2u);
  // The first indicator has enough points, the second too few (no reading).
  storeSeries("FRED:" + own[0]->id, own[0]->name, steppedValues(500, 2, 0.01));
  // An indicator's series is stored under its id with "FRED:" in front; stored under the bare id
  // it would not be found.
  storeSeries("FRED:" + own[1]->id, own[1]->name, {1, 2, 3});
  // High-yield bonds and the wider market with 62 closes each; leveraged loans too short.
  const std::vector<double> highYield = endingAt(std::vector<double>(62, 100), 110);
  storeSeries("HYG", "High-yield", highYield);
  storeSeries("SPY", "S&P 500 fund", std::vector<double>(62, 50));
  storeSeries("BKLN", "Loans", std::vector<double>(29, 20));
  storeSeries("LQD", "Investment-grade", std::vector<double>(40, 100));

  const std::vector<ModuleReading> readings = fieldReadings(engine().store(), distress);
  // Proxies appear under the names in the module catalogue, such as "High-yield bonds", and not
  // under the names stored with the series. Those with too few closes are passed over without
  // leaving a gap.
  EXPECT_EQ(subjectsOf(readings),
            (std::vector<std::string>{own[0]->name, "High-yield bonds", "Investment-grade bonds"}));
  ASSERT_EQ(readings.size(), 3u);
  // 500 points are stored, but the reading is worked out from the newest 400, so the expected one
  // has to be as well.
  const std::optional<IndicatorReading> indicator =
      Indicators::describe(*own[0], SeriesStore(store().db()).seriesPoints("FRED:" + own[0]->id, 400));
  ASSERT_TRUE(indicator);
  EXPECT_EQ(readings[0], (ModuleReading{"distress", own[0]->name, indicator->text, indicator->tone}));
  EXPECT_EQ(readings[1],
            *ModuleGauges::proxyReading("distress", "High-yield bonds", highYield, std::vector<double>(62, 50)));
  EXPECT_NE(readings[1].text.find("; ahead of the wider market by 10.0% over 60 sessions"), std::string::npos);
  // 40 closes: technicals, but no comparison with the wider market.
  EXPECT_EQ(readings[2].text, Technicals::of(std::vector<double>(40, 100))->describe("Investment-grade bonds", 40));
}

TEST_F(ModuleReadingsTest, DispatchAModuleIDToItsFamily) {
  // The market prices run from 0.10 to 0.19 against 0.5, so question 0 is furthest apart with a
  // gap of 0.40. Ten questions are two more than the dispatch asks for, which shows its limit of
  // 8.
  for (int i = 0; i < 10; ++i) addPricedQuestion("Question " + std::to_string(i) + "?", 0.5, 0.1 + 0.01 * i);
  storeSeries("GC=F", "Gold", steppedValues(40, 100, 1), 100);
  storeSeries("^TNX", "10-year", {4.0});
  storeSeries("^IRX", "3-month", {3.0});
  storeSeries("VNQ", "REITs", steppedValues(40, 80, -0.5));

  const std::vector<ModuleReading> markets = readings(engine(), "prediction-markets");
  ASSERT_EQ(markets.size(), 8u);
  EXPECT_EQ(markets[0].subject, "Question 0?");
  // Comparing with the family's own function shows that the dispatch passes the readings on
  // unchanged and in the same order.
  EXPECT_EQ(readings(engine(), "technical-analysis"), technicalReadings(engine()));
  const std::vector<std::string> technical = subjectsOf(readings(engine(), "technical-analysis"));
  // front() and back() need at least one element, so an empty list stops the test here.
  ASSERT_FALSE(technical.empty());
  EXPECT_EQ(technical.front(), "Gold");
  EXPECT_EQ(technical.back(), "Gold volume");
  EXPECT_EQ(readings(engine(), "smart-money"), smartMoneyReadings(engine().store()));
  // Gold alone gives no copper gauge, and no other gauge has its series, so the yield curve stands
  // by itself.
  EXPECT_EQ(subjectsOf(readings(engine(), "smart-money")), (std::vector<std::string>{"Yield curve"}));
  const std::vector<ModuleReading> property = readings(engine(), "property");
  EXPECT_EQ(property, fieldReadings(engine().store(), *Modules::module("property")));
  EXPECT_EQ(subjectsOf(property), (std::vector<std::string>{"Listed property (REITs)"}));
  // The stored closes fall by 0.5 a day, from 80 to 60.5, which is the lowest trend tone.
  EXPECT_EQ(property[0].tone, -1);
  // A canon module has neither indicators nor proxies; an id outside the catalogue (the
  // lookup is case-sensitive) has no readings.
  EXPECT_TRUE(readings(engine(), "strategy").empty());
  // An unknown id, or an empty one, gives an empty list and no error.
  EXPECT_TRUE(readings(engine(), "Smart-Money").empty());
  EXPECT_TRUE(readings(engine(), "").empty());
}

// "crude" and "oil" are listed for both oil series, so a term does not identify one series and
// code that looks terms up has to expect several.
TEST(InstrumentTermsTest, NameSeventeenSeriesSomeSharingATerm) {
  const auto& terms = instrumentTerms();
  EXPECT_EQ(terms.size(), 17u);
  EXPECT_EQ(terms.at("^GSPC"), (std::vector<std::string>{"s&p", "s&p 500", "us stocks", "wall street", "equities"}));
  EXPECT_EQ(terms.at("CNY=X"), (std::vector<std::string>{"yuan", "renminbi", "usd/cny"}));
  EXPECT_EQ(terms.at("CL=F"), (std::vector<std::string>{"wti", "crude", "oil"}));
  EXPECT_EQ(terms.at("BZ=F"), (std::vector<std::string>{"brent", "crude", "oil"}));
  for (const auto& [symbol, words] : terms) {
    // Lower-casing must leave each term as it is, so a term written with a capital fails here
    // under its symbol.
    for (const std::string& word : words) EXPECT_EQ(word, text::lowercased(word)) << symbol;
  }
  // Each call returns the same table and not a fresh copy, so references into it can be kept
  // between calls.
  EXPECT_EQ(&instrumentTerms(), &terms);
}

}  // namespace
}  // namespace drovi

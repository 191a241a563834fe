// End-to-end runs of the volume command on a first-run database: the market series fetched
// from a loopback chart stub when nothing with volume is stored, one line per instrument
// whose volume reads, no second fetch once volumes are stored, and a chart service that
// refuses every connection.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/json/json_value.h"
#include "drovi/markets/market_data.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubReply;
using test::StubRequest;

constexpr double kVolumeDay = 86'400;

// The S&P 500: rising on heavy volume, falling on light.
std::vector<double> indexCloses() {
  std::vector<double> closes;
  for (int i = 0; i < 40; ++i) closes.push_back(4000 + (i % 3 == 2 ? -5 : 10) * i);
  return closes;
}
std::vector<double> indexVolumes() {
  std::vector<double> volumes;
  for (int i = 0; i < 40; ++i) volumes.push_back(i % 3 == 2 ? 1000 : 3000 + i);
  return volumes;
}

// A chart reply of these closes and volumes, one day apart, ending yesterday.
std::string volumeChart(const std::vector<double>& closes, const std::vector<double>& volumes) {
  JSONValue times(JSONValue::Array{}), values(JSONValue::Array{}), traded(JSONValue::Array{});
  const double end = std::floor(static_cast<double>(std::time(nullptr)) / kVolumeDay) * kVolumeDay - kVolumeDay;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    times.push(end - static_cast<double>(closes.size() - 1 - i) * kVolumeDay);
    values.push(closes[i]);
    traded.push(volumes[i]);
  }
  const JSONValue quote = JSONValue::object({{"close", values}, {"volume", traded}});
  const JSONValue result = JSONValue::object(
      {{"timestamp", times}, {"indicators", JSONValue::object({{"quote", JSONValue::array({quote})}})}});
  return JSONValue::object({{"chart", JSONValue::object({{"result", JSONValue::array({result})}})}}).text();
}

class VolumeCommand : public test::CliSandbox {
 protected:
  VolumeCommand() {
    useFirstRunDb();
    server_.onRequest(
        "GET", "/v8/finance/chart/",
        [](const StubRequest& request) {
          const std::string symbol = request.path.substr(std::string("/v8/finance/chart/").size());
          if (symbol == "^GSPC" || symbol == "%5EGSPC")
            return StubReply::json(200, volumeChart(indexCloses(), indexVolumes()));
          // The VIX trades no volume of its own.
          if (symbol == "^VIX" || symbol == "%5EVIX") {
            return StubReply::json(200, volumeChart(std::vector<double>(40, 15), std::vector<double>(40, 0)));
          }
          return StubReply::json(200, volumeChart(std::vector<double>(40, 10), std::vector<double>(40, 100)));
        },
        true);
  }

  CliResult volume() const { return runOnDb({"volume"}, {{"DROVI_YAHOO_URL", server_.baseURL()}}); }

  test::StubHttpServer server_;
};

TEST_F(VolumeCommand, FetchesTheSeriesWhenNoVolumeIsStoredThenPrintsAReadingPerInstrument) {
  const CliResult result = volume();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::size_t fetched = server_.requestCount();
  EXPECT_GE(fetched, MarketData::basket.size());

  const std::vector<std::string> lines = reportLines(result.out);
  // Every fetched series but the VIX, in tracked order: the basket first.
  ASSERT_EQ(lines.size(), fetched - 1) << result.out;
  const auto summary = VolumeAnalysis::summarise(indexCloses(), indexVolumes());
  ASSERT_TRUE(summary);
  EXPECT_EQ(lines[0], "  " + VolumeAnalysis::describe("S&P 500", *summary));
  EXPECT_NE(lines[0].find("volume confirms the direction of price"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1],
            "  US 10-year yield volume: last session 1.0 times its 20-session average (ordinary); 0% of 20-session "
            "volume on up days; volume is evenly split and gives no lead");
  for (const std::string& line : lines) EXPECT_EQ(line.find("VIX"), std::string::npos) << line;

  // The volumes are stored now: the next run reads them without fetching.
  server_.clearRequests();
  const CliResult again = volume();
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(reportLines(again.out), lines);
}

TEST_F(VolumeCommand, PrintsNothingButTheTapeLogWhenNoSeriesCanBeFetched) {
  const CliResult result = runOnDb({"volume"}, {{"DROVI_YAHOO_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
  bool logged = false;
  for (const std::string& line : logLines(result.out)) logged = logged || line.rfind("Market tape: ", 0) == 0;
  EXPECT_TRUE(logged) << result.out;
}

}  // namespace
}  // namespace drovi

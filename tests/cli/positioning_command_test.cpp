// End-to-end runs of the positioning command on a temporary database against loopback stubs
// of the CFTC's open data and the SEC's submissions, folders and tables: the counts line and
// one line per reading, the stored rows, the SEC requests' headers and the filings passed
// over, a table answering 500, and no contact at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/position_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/records/engine_settings.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// Nine weekly reports, newest first, the speculators ever longer.
std::string cftcReports() {
  std::string json = "[";
  for (int week = 9; week >= 1; --week) {
    if (json.size() > 1) json += ",";
    const std::string day = "2024-0" + std::to_string(week < 5 ? 1 : 2) + "-" + std::to_string(10 + week);
    json +=
        R"({"report_date_as_yyyy_mm_dd":")" + day + R"(T00:00:00.000","open_interest_all":"1000",)" +
        R"("noncomm_positions_long_all":")" + std::to_string(400 + week * 20) +
        R"(","noncomm_positions_short_all":"300","comm_positions_long_all":"200","comm_positions_short_all":"500"})";
  }
  return json + "]";
}

// Every manager's submissions: an amendment, a filing whose folder holds only its primary
// document, then the filing read.
const char* const kSubmissions = R"({"filings":{"recent":{
    "form":["13F-HR/A","13F-HR","13F-HR"],
    "accessionNumber":["0000000001-24-000001","0000000001-24-000002","0000000001-24-000003"],
    "reportDate":["2024-06-30","2024-06-30","2024-03-31"]}}})";

const char* const kTable = R"(<?xml version="1.0" encoding="UTF-8"?>
<informationTable xmlns="http://www.sec.gov/edgar/document/thirteenf/informationtable">
  <infoTable><nameOfIssuer>APPLE INC</nameOfIssuer><value>600000000</value>
    <shrsOrPrnAmt><sshPrnamt>3000000</sshPrnamt><sshPrnamtType>SH</sshPrnamtType></shrsOrPrnAmt></infoTable>
  <infoTable><nameOfIssuer>Procter &amp; Gamble Co</nameOfIssuer><value>400000000</value>
    <shrsOrPrnAmt><sshPrnamt>2500000</sshPrnamt></shrsOrPrnAmt></infoTable>
  <infoTable><nameOfIssuer>ODD DATA CORP</nameOfIssuer><value>NaN</value>
    <shrsOrPrnAmt><sshPrnamt>10</sshPrnamt></shrsOrPrnAmt></infoTable>
</informationTable>)";

// A table that declares an entity in its DTD and uses it: never expanded, so it is refused.
const char* const kTableWithDTD = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE informationTable [<!ENTITY corp "CORP">]>
<informationTable>
  <infoTable><nameOfIssuer>APPLE &corp;</nameOfIssuer><value>600000000</value>
    <shrsOrPrnAmt><sshPrnamt>3000000</sshPrnamt></shrsOrPrnAmt></infoTable>
</informationTable>)";

class PositioningCommand : public test::CliSandbox {
 protected:
  PositioningCommand() {
    useFirstRunDb();
    server_.onPrefix("GET", "/resource/", {StubReply::json(200, cftcReports())});
    server_.onPrefix("GET", "/submissions/", {StubReply::json(200, kSubmissions)});
    server_.onRequest(
        "GET", "/Archives/edgar/data/",
        [this](const StubRequest& request) {
          if (request.path.ends_with("000000000124000002/index.json")) {
            return StubReply::json(200, R"({"directory":{"item":[{"name":"primary_doc.xml","size":"900"}]}})");
          }
          if (request.path.ends_with("/index.json")) {
            return StubReply::json(
                200,
                R"({"directory":{"item":[{"name":"primary_doc.xml","size":"900"},{"name":"table.xml","size":"800"}]}})");
          }
          if (!failingFolder_.empty() && request.path.find(failingFolder_) != std::string::npos) {
            return StubReply::json(500, R"({"message":"archive unavailable"})");
          }
          if (!dtdFolder_.empty() && request.path.find(dtdFolder_) != std::string::npos) {
            return StubReply{200, kTableWithDTD, "application/xml"};
          }
          return StubReply{200, kTable, "application/xml"};
        },
        true);
  }

  void contact(const std::string& text) const {
    Store store(dbPath());
    EngineSettings settings;
    if (auto stored = SettingsStore(store.db()).get("settings")) settings = EngineSettings::fromText(*stored);
    settings.secContact = text;
    SettingsStore(store.db()).set("settings", settings.text());
  }

  CliResult positioning() const {
    return runOnDb({"positioning"}, {{"DROVI_CFTC_URL", server_.baseURL()},
                                     {"DROVI_SEC_DATA_URL", server_.baseURL()},
                                     {"DROVI_SEC_ARCHIVE_URL", server_.baseURL()}});
  }

  std::int64_t rowsOf(const char* kind) const {
    Store store(dbPath());
    return store.db().scalarInt("SELECT COUNT(*) FROM position WHERE kind = ?", {std::string(kind)});
  }

  std::vector<StubRequest> secRequests() const {
    std::vector<StubRequest> sec;
    for (const StubRequest& request : server_.requests()) {
      if (!request.path.starts_with("/resource/")) sec.push_back(request);
    }
    return sec;
  }

  StubHttpServer server_;
  std::string failingFolder_;
  std::string dtdFolder_;  // a folder whose table declares and uses an entity of its own
};

TEST_F(PositioningCommand, ReadsEveryMarketAndManagerAndPrintsTheReadings) {
  contact("me@example.org");
  const CliResult result = positioning();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> lines = reportLines(result.out);
  ASSERT_EQ(lines.size(), 1u + 17 + 10) << result.out;
  EXPECT_EQ(lines[0], "  17 futures markets, 10 fund filings");
  EXPECT_EQ(lines[1].rfind("  S&P 500 futures: large speculators net long by 28% of open interest, more long than in "
                           "100% of the past 9 weeks, near the most long in 9 weeks (crowded), adding 2.0 points on "
                           "the week (as of 2024-02-19)",
                           0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[18],
            "  Alder Holdings, holdings at 2024-03-31 worth $1.0 billion: largest Apple Inc 60%, "
            "Procter & Gamble Co 40%, Odd Data Corp 0%");
  EXPECT_EQ(rowsOf("cot"), 17 * 9 * 2);
  // The holding whose value is not a number is stored with value 0 beside the others.
  EXPECT_EQ(rowsOf("13f"), 10 * 3);

  const std::vector<StubRequest> sec = secRequests();
  ASSERT_EQ(sec.size(), 10u * 4);  // submissions, two folders, one table
  for (const StubRequest& request : sec) {
    EXPECT_EQ(request.header("User-Agent"), "Drovi forecasting app me@example.org") << request.path;
    EXPECT_EQ(request.header("Accept-Encoding"), "identity") << request.path;
    EXPECT_EQ(request.path.find("000000000124000001"), std::string::npos) << "the amendment was read";
    EXPECT_FALSE(request.path.ends_with("000000000124000002/table.xml")) << "a folder without a table was read";
  }
  EXPECT_EQ(sec[2].path, "/Archives/edgar/data/1067983/000000000124000003/index.json");
  EXPECT_EQ(sec[3].path, "/Archives/edgar/data/1067983/000000000124000003/table.xml");
}

// A table that answers 500 to its request and to the one resend leaves the archive's host for
// the rest of the refresh: the filings read before it are stored, nothing more is asked of
// the host, and the problem says why.
TEST_F(PositioningCommand, ATableAnswering500TwiceLeavesTheArchiveForTheRestOfTheRefresh) {
  contact("  me@example.org ");
  failingFolder_ = "/data/1423053/";  // Citadel Advisors
  const CliResult result = positioning();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> lines = reportLines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "  17 futures markets, 3 fund filings; problem: Network error talking to 127.0.0.1: answered 500 twice; "
            "this pass does not ask it again");
  EXPECT_EQ(lines.size(), 1u + 17 + 3);
  EXPECT_EQ(rowsOf("13f"), 3 * 3);
  Store store(dbPath());
  EXPECT_TRUE(PositionStore(store.db()).positions("13f", std::nullopt, std::string("Citadel Advisors")).empty());
  EXPECT_TRUE(PositionStore(store.db()).positions("13f", std::nullopt, std::string("Tiger Global")).empty());
  const std::vector<StubRequest> sec = secRequests();
  ASSERT_GE(sec.size(), 2u);
  for (size_t i = sec.size() - 2; i < sec.size(); ++i) {
    EXPECT_TRUE(sec[i].path.ends_with("/data/1423053/000000000124000003/table.xml")) << sec[i].path;
  }
  const std::vector<std::string> log = logLines(result.out);
  EXPECT_EQ(std::count(log.begin(), log.end(), "127.0.0.1 answered 500 twice; this pass does not ask it again"), 1)
      << result.out;
}

TEST_F(PositioningCommand, ATableThatCannotBeReadIsTheProblemNotAFilingWithoutHoldings) {
  contact("me@example.org");
  dtdFolder_ = "/data/1423053/";  // Citadel Advisors
  const CliResult result = positioning();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = reportLines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "  17 futures markets, 9 fund filings; problem: the information table at " +
                          server_.url("/Archives/edgar/data/1423053/000000000124000003/table.xml") +
                          " could not be read: Entity 'corp' not defined (line 4)");
  Store store(dbPath());
  EXPECT_TRUE(PositionStore(store.db()).positions("13f", std::nullopt, std::string("Citadel Advisors")).empty());
  EXPECT_EQ(rowsOf("13f"), 9 * 3);
}

// The futures service answering a web page for every market is a problem, not a quiet week:
// named on the counts line, and with no other service asked the command ends with status 1
// (after the stored readings); with the filings read it does not.
TEST_F(PositioningCommand, AFuturesServiceAnsweringAPageIsTheProblemAndAloneFailsTheCommand) {
  server_.onPrefix("GET", "/resource/", {StubReply::html(200, "<!doctype html><html><body>Down</body></html>")});
  const CliResult alone = positioning();
  EXPECT_EQ(alone.exitStatus, 1) << alone.out;
  EXPECT_EQ(alone.err, "Failed: the one source failed\n");
  const std::vector<std::string> lines = reportLines(alone.out);
  ASSERT_EQ(lines.size(), 1u) << alone.out;
  EXPECT_TRUE(lines[0].starts_with("  0 futures markets, 0 fund filings; problem: no futures market could be read: "))
      << lines[0];
  EXPECT_EQ(server_.requests().size(), 17u);  // every market asked, nothing else
  EXPECT_EQ(rowsOf("cot"), 0);

  contact("me@example.org");
  const CliResult withFilings = positioning();
  EXPECT_EQ(withFilings.exitStatus, 0) << withFilings.err;
  EXPECT_EQ(withFilings.err, "");
  const std::vector<std::string> more = reportLines(withFilings.out);
  ASSERT_FALSE(more.empty());
  EXPECT_TRUE(more[0].starts_with("  0 futures markets, 10 fund filings; problem: no futures market could be read: "))
      << more[0];
}

TEST_F(PositioningCommand, WithoutAContactReadsNoFilingsAndNamesNoProblem) {
  const CliResult result = positioning();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::vector<std::string> lines = reportLines(result.out);
  ASSERT_EQ(lines.size(), 1u + 17);
  EXPECT_EQ(lines[0], "  17 futures markets, 0 fund filings");
  EXPECT_TRUE(secRequests().empty());
  EXPECT_EQ(rowsOf("13f"), 0);
}

}  // namespace
}  // namespace drovi

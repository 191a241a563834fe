// Fund filings: the walk through a manager's submissions against a loopback stub (headers,
// amendments and folders without a table passed over, two filings read with a pause after
// each, arrays that hold something other than text, accession numbers and file names that
// would change the address, failed requests), the summing of a table's holdings, and the
// comparison of periods with its description.
#include "drovi/markets/fund_filings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "drovi/llm/llm.h"
#include "drovi/records/time_util.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;

// The folder drops the CIK's leading zeros, while the submissions path and the fetch keep all ten
// digits. The accession number that follows loses its dashes, so 0000950123-24-000003 becomes
// 000095012324000003.
const std::string kFolder = "/Archives/edgar/data/1067983/";

// The issuer goes in unescaped, so it must hold no markup characters. std::to_string writes six
// decimals, so a value of 900 reaches the parser as 900.000000. An empty option leaves the putCall
// element out altogether, which is how a plain holding looks.
std::string holdingXML(const std::string& issuer, double value, double shares, const std::string& option = "") {
  std::string xml = "<infoTable><nameOfIssuer>" + issuer + "</nameOfIssuer><value>" + std::to_string(value) +
                    "</value><shrsOrPrnAmt><sshPrnamt>" + std::to_string(shares) + "</sshPrnamt></shrsOrPrnAmt>";
  if (!option.empty()) xml += "<putCall>" + option + "</putCall>";
  return xml + "</infoTable>";
}

std::string tableXML(const std::string& holdings) {
  return "<?xml version=\"1.0\"?><informationTable xmlns=\"http://www.sec.gov/edgar/document/thirteenf/"
         "informationtable\">" +
         holdings + "</informationTable>";
}

// Names are quoted here but sizes are pasted in as raw JSON. A caller can therefore give a number
// with 5000 or a text with "\"5000\"", and the tests use both forms.
std::string indexJSON(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string json = R"({"directory":{"item":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) json += ",";
    json += R"({"name":")" + items[i].first + R"(","size":)" + items[i].second + "}";
  }
  return json + "]}}";
}

// Rows newest period first, then by asset, for rows that come in no particular order.
std::vector<PositionRow> filingRowsSorted(std::vector<PositionRow> rows) {
  // The date comparison is reversed so that later periods come first. Rows of one period fall back
  // to the asset name in byte order, which gives the expected lists one fixed order.
  std::sort(rows.begin(), rows.end(), [](const PositionRow& a, const PositionRow& b) {
    return a.asOf != b.asOf ? a.asOf > b.asOf : a.asset < b.asset;
  });
  return rows;
}

// Both base addresses point at the same stub, so its request log holds submissions, index and
// table requests in the one order they were made. Tests register replies first and then call
// fetch(). Registering a path again replaces its reply, which lets one test play several failures
// in turn.
class FundFilingsTest : public ::testing::Test {
 protected:
  FundFilings::Options options() {
    FundFilings::Options o;
    o.dataAPI = server_.baseURL();
    o.archive = server_.baseURL();
    // Pauses are recorded by the fake sleeper instead of being waited out, so tests run at once
    // and can check the exact lengths.
    o.http.sleeper = &sleeper_;
    return o;
  }
  // The argument is the raw JSON of the "recent" object, whose arrays run in parallel: the same
  // index in form, accessionNumber and reportDate describes one filing.
  void submissions(const std::string& recent) {
    server_.on("GET", "/submissions/CIK0001067983.json",
               {StubReply::json(200, R"({"filings":{"recent":)" + recent + "}}")});
  }
  std::vector<PositionRow> fetch() {
    return FundFilings::fetch("0001067983", "Alder Holdings", "me@example.org", options());
  }

  StubHttpServer server_;
  FakeSleeper sleeper_;
};

// Six filings are offered and two are read. The amendment and the 10-K are passed over by their
// form, the third has no table in its folder, the fourth and fifth give rows, and the sixth must
// not be asked for because two tables are enough.
TEST_F(FundFilingsTest, ReadsTheTwoNewestFilingsThatCarryATable) {
  submissions(R"({"form":["13F-HR/A","10-K","13F-HR","13F-HR","13F-HR","13F-HR"],
      "accessionNumber":["0000950123-24-000001","0000950123-24-000002","0000950123-24-000003",
                         "0000950123-24-000004","0000950123-24-000005","0000950123-24-000006"],
      "reportDate":["2024-06-30","2024-06-30","2024-06-30","2024-03-31","2023-12-31","2023-09-30"]})");
  // The newest 13F-HR's folder holds only its primary document.
  server_.on("GET", kFolder + "000095012324000003/index.json",
             {StubReply::json(200, indexJSON({{"primary_doc.xml", "2000"}, {"filing.txt", "9000"}}))});
  // The largest ".xml" other than the primary document is the table; the first of equal sizes.
  server_.on("GET", kFolder + "000095012324000004/index.json",
             {StubReply::json(200, indexJSON({{"PRIMARY_DOC.XML", "90000"},
                                              {"small.xml", "10"},
                                              {"InfoTable.XML", "\"5000\""},
                                              {"later.xml", "5000"}}))});
  // The two spellings of Apple differ in case and in a trailing space yet make one row: 900 + 100
  // = 1000 in value and 30 + 10 = 40 in shares. The put would add 50 and 5 if options counted, and
  // the holding with a blank issuer gives no row at all.
  server_.on("GET", kFolder + "000095012324000004/InfoTable.XML",
             {StubReply{200,
                        tableXML(holdingXML("Apple Inc", 900, 30) + holdingXML("apple inc ", 100, 10) +
                                 holdingXML("APPLE INC", 50, 5, "Put") + holdingXML("  ", 7, 7)),
                        "application/xml"}});
  server_.on("GET", kFolder + "000095012324000005/index.json", {StubReply::json(200, indexJSON({{"t.xml", "1"}}))});
  server_.on("GET", kFolder + "000095012324000005/t.xml", {StubReply{200, tableXML(holdingXML("ACME", 10, 1))}});

  const std::vector<PositionRow> rows = fetch();
  const TimePoint march = *TimeUtil::parseDate("2024-03-31"), december = *TimeUtil::parseDate("2023-12-31");
  // A row holds source, holder, asset, date, shares, a second count that stays 0 for fund
  // holdings, and the value. Each date comes from reportDate at the index of the filing that was
  // read, so the tableless June filing leaves no trace.
  EXPECT_EQ(rows, (std::vector<PositionRow>{{"13f", "Alder Holdings", "APPLE INC", march, 40, 0, 1000},
                                            {"13f", "Alder Holdings", "ACME", december, 1, 0, 10}}));
  std::vector<std::string> paths;
  for (const auto& request : server_.requests()) {
    paths.push_back(request.path);
    EXPECT_EQ(request.header("User-Agent"), "Drovi forecasting app me@example.org") << request.path;
    EXPECT_EQ(request.header("Accept-Encoding"), "identity") << request.path;
  }
  // The whole list is compared, so an extra request fails the test as surely as a missing one.
  // Nothing is asked for the amendment, the 10-K or the sixth filing. The table's name keeps the
  // spelling the index gave it, although its ".xml" ending is matched in either case.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/submissions/CIK0001067983.json", kFolder + "000095012324000003/index.json",
                       kFolder + "000095012324000004/index.json", kFolder + "000095012324000004/InfoTable.XML",
                       kFolder + "000095012324000005/index.json", kFolder + "000095012324000005/t.xml"}));
  // There is one pause for each table read, and the folder without a table adds none.
  EXPECT_EQ(sleeper_.sleeps(), (std::vector<double>{0.3, 0.3}));
}

// Only the last of the six filings is usable. The first has no date, the second a bad accession
// number, the third and fourth bad table names, and the fifth a number in place of its form. If
// the null or the 7 were dropped from its array, the later entries would move up one place and the
// last filing would lose its own form or date.
TEST_F(FundFilingsTest, KeepsTheArraysAlignedAndTheAddressesPlain) {
  // A null report date must not shift the later dates onto other filings; accession numbers
  // and file names that would change the address are passed over like folders without a table.
  submissions(R"({"form":["13F-HR","13F-HR","13F-HR","13F-HR",7,"13F-HR"],
      "accessionNumber":["0001-24-000001","../../../submissions","0001-24-000003","0001-24-000004","x",
                         "0001-24-000006"],
      "reportDate":[null,"2024-06-30","2024-03-31","2023-12-31","2023-09-30","2023-06-30"]})");
  const std::string folder = "/Archives/edgar/data/1067983/";
  server_.on("GET", folder + "000124000003/index.json", {StubReply::json(200, indexJSON({{"../escape.xml", "9"}}))});
  server_.on("GET", folder + "000124000004/index.json", {StubReply::json(200, indexJSON({{"t?x=1.xml", "9"}}))});
  // The prefix reply serves this folder's index, while the exact path registered next serves the
  // table.
  server_.onPrefix("GET", folder + "000124000006/", {StubReply::json(200, indexJSON({{"table.xml", "9"}}))});
  server_.on("GET", folder + "000124000006/table.xml", {StubReply{200, tableXML(holdingXML("ACME", 10, 1))}});

  const std::vector<PositionRow> rows = fetch();
  EXPECT_EQ(
      rows,
      (std::vector<PositionRow>{{"13f", "Alder Holdings", "ACME", *TimeUtil::parseDate("2023-06-30"), 1, 0, 10}}));
  // Each check belongs to one kind of bad input. The ".." covers the accession number and the file
  // name that climb out of the folder, 000124000001 is the filing without a date, and an empty
  // query shows that "t?x=1.xml" was never asked for.
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.path.find(".."), std::string::npos) << request.path;
    EXPECT_EQ(request.path.find("000124000001"), std::string::npos) << request.path;
    EXPECT_TRUE(request.query.empty()) << request.path;
  }
  EXPECT_EQ(server_.requestCount(), 5u);  // submissions, three folders, one table

  // Each text goes through both checks, because the accession check is the narrower one: "---"
  // passes as a file name but not as an accession number, which needs a digit.
  struct NameCase {
    const char* text;
    bool plainName;
    bool plainAccession;
  };
  // The refused texts are those that would alter a URL: "." and ".." are path steps, "/" adds a
  // folder, "#" starts a fragment so that "t.xml#x" would ask for t.xml, and "%2e" is an encoded
  // dot. An empty name would ask for the folder itself.
  const std::vector<NameCase> cases = {
      {"infotable.xml", true, false},
      {"0000950123-24-000004", true, true},
      {"..", false, false},
      {".", false, false},
      {"a/b.xml", false, false},
      {"t.xml#x", false, false},
      {"t%2e.xml", false, false},
      {"t .xml", false, false},
      {"", false, false},
      {"---", true, false},
      {"12345", true, true},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(FundFilings::plainFileName(c.text), c.plainName) << c.text;
    EXPECT_EQ(FundFilings::plainAccession(c.text), c.plainAccession) << c.text;
  }
}

// The stages share one server and build on each other, each replacing the replies of the stage
// before. Without their dashes the accession numbers 1-1 and 1-2 become the folders 11 and 12.
// Folder 12 has no reply, since the failure in folder 11 must stop the walk before it gets there.
TEST_F(FundFilingsTest, AFailedRequestEndsTheFetchWithItsError) {
  submissions(
      R"({"form":["13F-HR","13F-HR"],"accessionNumber":["1-1","1-2"],"reportDate":["2024-06-30","2024-03-31"]})");
  server_.on("GET", kFolder + "11/index.json", {StubReply::json(200, indexJSON({{"t.xml", "1"}}))});
  server_.on("GET", kFolder + "11/t.xml", {StubReply::json(500, R"({"message":"archive down"})")});
  try {
    fetch();
    // FAIL returns from the whole test, so the later stages do not run after it.
    FAIL() << "a table answering 500 must fail the fetch";
  } catch (const LLMError& error) {
    EXPECT_EQ(error.status(), 500);
    // The message is taken out of the JSON body's "message" field, not passed on as the raw body.
    EXPECT_EQ(error.message(), "archive down");
  }
  EXPECT_EQ(server_.requestsTo("GET", kFolder + "11/t.xml").size(), 2u);  // retried once
  // The walk does not go on to the next filing after an error, so a caller gets the exception and
  // not a partial list of rows.
  EXPECT_TRUE(server_.requestsTo("GET", kFolder + "12/index.json").empty());

  // An index that is not JSON is the archive's document, not a model's answer.
  server_.on("GET", kFolder + "11/index.json", {StubReply::html(200, "<html>busy</html>")});
  try {
    fetch();
    FAIL() << "an HTML index must fail the fetch";
  } catch (const OutsideDocumentError& error) {
    // The text names the host without its port and quotes the body. The status was 200, so only
    // the reading of the JSON can have raised this error.
    EXPECT_STREQ(error.what(), "127.0.0.1 did not return JSON: <html>busy</html>");
  }

  // A table whose reading a problem ends is refused with the parser's reason, never read as
  // a filing without holdings.
  server_.on("GET", kFolder + "11/index.json", {StubReply::json(200, indexJSON({{"t.xml", "1"}}))});
  // Each refused table holds this one good holding, so a parser that kept what it had read before
  // the problem would return a row instead of throwing.
  const std::string holding = holdingXML("ACME", 10, 1);
  const struct {
    const char* name;
    std::string table;
    std::string reason;
  } refused[] = {
      {"a DTD's parameter entity",
       "<!DOCTYPE t [<!ENTITY % remote SYSTEM \"" + server_.url("/remote.dtd") + "\"> %remote;]>" + tableXML(holding),
       "PEReference: %remote; not found (line 1)"},
      {"an internal entity", "<!DOCTYPE t [<!ENTITY big \"123\">]><t>" + holding + "<v>&big;</v></t>",
       "Entity 'big' not defined (line 1)"},
      {"malformed XML after a holding", "<t>" + holding + "<a></b></t>",
       "Opening and ending tag mismatch: a line 1 and b (line 1)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    server_.on("GET", kFolder + "11/t.xml", {StubReply{200, c.table, "application/xml"}});
    try {
      fetch();
      // ADD_FAILURE does not return, unlike FAIL, so the remaining tables are still tried. The
      // trace above names the case that failed.
      ADD_FAILURE() << "the table was taken";
    } catch (const OutsideDocumentError& error) {
      EXPECT_EQ(std::string(error.what()),
                "the information table at " + server_.url(kFolder + "11/t.xml") + " could not be read: " + c.reason);
    }
  }

  // A submissions document of the wrong shape is no error: no filings.
  server_.on("GET", "/submissions/CIK0001067983.json", {StubReply::json(200, R"({"filings":[]})")});
  EXPECT_TRUE(fetch().empty());
}

// Names are trimmed and upper-cased before they are summed, accented letters included: the two
// spellings of Société Générale give 2 + 3 = 5 shares and 4 + 6 = 10 in value. The call and the
// nameless holding are left out. NOTHING keeps its row, with its NaN value and its missing share
// count both read as 0.
TEST(FundFilingsParse, SumsPlainHoldingsPerIssuer) {
  const TimePoint period = *TimeUtil::parseDate("2024-03-31");
  const std::string table = tableXML(holdingXML("Apple Inc", 900, 30) + holdingXML(" APPLE INC\n", 100, 10) +
                                     holdingXML("Apple Inc", 5000, 500, "Call") + holdingXML("Société Générale", 4, 2) +
                                     holdingXML("SOCIÉTÉ GÉNÉRALE", 6, 3) + holdingXML("", 1, 1) +
                                     "<infoTable><nameOfIssuer>NOTHING</nameOfIssuer><value>NaN</value></infoTable>");
  // The rows are sorted first because the parser's order is not part of what is tested. They share
  // one date, so the asset name alone decides.
  EXPECT_EQ(filingRowsSorted(FundFilings::parse(table, "Tiger Global", period)),
            (std::vector<PositionRow>{{"13f", "Tiger Global", "APPLE INC", period, 40, 0, 1000},
                                      {"13f", "Tiger Global", "NOTHING", period, 0, 0, 0},
                                      {"13f", "Tiger Global", "SOCIÉTÉ GÉNÉRALE", period, 5, 0, 10}}));
}

// Rows of one period: (issuer, shares, value) each.
std::vector<PositionRow> holdingsOf(TimePoint asOf,
                                    const std::vector<std::tuple<std::string, double, double>>& holdings) {
  std::vector<PositionRow> rows;
  // The tuple gives shares before value, and the fixed 0 between them fills the row's second
  // count.
  for (const auto& [issuer, shares, value] : holdings) rows.push_back({"13f", "Scion", issuer, asOf, shares, 0, value});
  return rows;
}

std::vector<PositionRow> joinedRows(std::vector<PositionRow> a, const std::vector<PositionRow>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FundFilingsChanges, ComparesTheNewestPeriodWithTheOneBefore) {
  const TimePoint q1 = *TimeUtil::parseDate("2024-03-31"), q2 = *TimeUtil::parseDate("2024-06-30");
  EXPECT_FALSE(FundFilings::changes("Scion", {}));
  // Holdings worth 0 in total give no result, just as no rows do, because every share of the
  // portfolio is a value divided by that total.
  EXPECT_FALSE(FundFilings::changes("Scion", holdingsOf(q2, {{"A", 10, 0}, {"B", 5, 0}})));

  // One period: the top only.
  const auto single = FundFilings::changes("Scion", holdingsOf(q2, {{"A", 1, 600}, {"B", 1, 400}}));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->top, (std::vector<std::pair<std::string, double>>{{"A", 0.6}, {"B", 0.4}}));
  EXPECT_TRUE(single->opened.empty() && single->closed.empty() && single->raised.empty() && single->cut.empty());

  // The thresholds: 1,000 to 1,250 shares at 2% of the total is raised; at 0.9% it is not;
  // 1,000 to exactly 1,200 computes just below 0.2; 1,000 to 750 is cut whatever its share,
  // 1,000 to 850 is neither; an issuer gone that was 0.5% of the previous total is not sold.
  const std::vector<PositionRow> before = holdingsOf(q1, {{"RAISED", 1000, 100},
                                                          {"SMALL", 1000, 9},
                                                          {"EXACT", 1000, 100},
                                                          {"CUT", 1000, 1},
                                                          {"TRIMMED", 1000, 100},
                                                          {"SOLD", 1000, 300},
                                                          {"FADED", 1000, 5},
                                                          {"EMPTY", 0, 100},
                                                          {"CORE", 100, 389}});
  // These values add up to 1000, so a value of 10 is 1%. NEW at 5% counts as opened and TINY at
  // 0.5% does not. EMPTY goes from 0 to 50 shares and is neither opened nor raised. CORE rises
  // from 389 to 700 in value on the same 100 shares and is not raised, because changes are
  // measured in shares.
  const std::vector<PositionRow> after = holdingsOf(q2, {{"RAISED", 1250, 20},
                                                         {"SMALL", 1250, 9},
                                                         {"EXACT", 1200, 100},
                                                         {"CUT", 750, 1},
                                                         {"TRIMMED", 850, 100},
                                                         {"NEW", 10, 50},
                                                         {"TINY", 10, 5},
                                                         {"EMPTY", 50, 15},
                                                         {"CORE", 100, 700}});
  const auto change = FundFilings::changes("Scion", joinedRows(after, before));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->asOf, q2);
  EXPECT_EQ(change->total, 1000);
  // Nine issuers are held in the newer period, and the list stops at the five largest by value.
  EXPECT_EQ(change->top.size(), 5u);
  EXPECT_EQ(change->top.front(), (std::pair<std::string, double>{"CORE", 0.7}));
  EXPECT_EQ(change->opened, (std::vector<std::string>{"NEW"}));
  EXPECT_EQ(change->closed, (std::vector<std::string>{"SOLD"}));
  ASSERT_EQ(change->raised.size(), 1u);
  EXPECT_EQ(change->raised[0].first, "RAISED");
  // The change is a signed fraction of the earlier share count: 1250 / 1000 - 1 = 0.25 here, and
  // 750 / 1000 - 1 = -0.25 for the cut below.
  EXPECT_DOUBLE_EQ(change->raised[0].second, 0.25);
  ASSERT_EQ(change->cut.size(), 1u);
  EXPECT_EQ(change->cut[0].first, "CUT");
  EXPECT_DOUBLE_EQ(change->cut[0].second, -0.25);

  // An asset listed twice in one period: the first row stays.
  const auto twice = FundFilings::changes("Scion", holdingsOf(q2, {{"A", 1, 300}, {"A", 1, 700}, {"B", 1, 700}}));
  // Only the first A counts, so 300 + 700 = 1000. Keeping the second A instead would give 1400,
  // and adding both would give 1700.
  EXPECT_EQ(twice->total, 1000);
}

// The change is filled in by hand, so no threshold applies and only the wording is tested.
TEST(FundFilingsChanges, DescribesTheChangeInClauses) {
  const TimePoint q2 = *TimeUtil::parseDate("2024-06-30");
  FundFilings::Change change;
  change.manager = "Scion Asset Management";
  change.asOf = q2;
  change.total = 2.345e9;
  // Four issuers are given but the sentence names three, so OTHER must not appear.
  change.top = {{"ALPHABET INC-CL A", 0.2}, {"PROCTER & GAMBLE CO", 0.13}, {"3M CO", 0.1}, {"OTHER", 0.05}};
  // Each word keeps its first character as a capital and the rest is lowered, which turns "INC-CL"
  // into "Inc-cl" and "3M" into "3m". The total is written in billions with one decimal, and lists
  // that are empty add no clause.
  EXPECT_EQ(FundFilings::describe(change),
            "Scion Asset Management, holdings at 2024-06-30 worth $2.3 billion: largest Alphabet Inc-cl A 20%, "
            "Procter & Gamble Co 13%, 3m Co 10%");

  // Seven names are given and the first four are written, with no sign that more were left out.
  change.opened = {"A ONE", "B TWO", "C THREE", "D FOUR", "E FIVE", "F SIX", "G SEVEN"};
  change.raised = {{"RAISED CORP", 0.5}};
  // The fractions do not show in the sentence, only the names. "ÉCOLE" checks that lowering
  // handles accented letters and keeps the first one a capital.
  change.cut = {{"CUT CORP", -0.4}, {"ÉCOLE SA", -0.3}};
  change.closed = {"GONE LTD"};
  EXPECT_EQ(FundFilings::describe(change),
            "Scion Asset Management, holdings at 2024-06-30 worth $2.3 billion: largest Alphabet Inc-cl A 20%, "
            "Procter & Gamble Co 13%, 3m Co 10%; new positions in A One, B Two, C Three, D Four; added to Raised "
            "Corp; cut Cut Corp, École Sa; sold out of Gone Ltd");
}

TEST(FundFilingsManagers, HasTheTenManagers) {
  const auto& managers = FundFilings::managers();
  ASSERT_EQ(managers.size(), 10u);
  // The CIK is text with its leading zeros, the form that the submissions path needs.
  EXPECT_EQ(managers.front().cik, "0001067983");
  EXPECT_EQ(managers.back().name, "Tiger Global");
  // The contact goes into the header as given: the spaces around " a@b " survive, hence the double
  // space and the trailing one.
  EXPECT_EQ(FundFilings::headers(" a@b "),
            (HTTPHeaders{{"User-Agent", "Drovi forecasting app  a@b "}, {"Accept-Encoding", "identity"}}));
}

}  // namespace
}  // namespace drovi

// The information-table reader: a table of documents and the entries they give (prefixes,
// white space, numbers that do not read, the ampersand split by its entity, CDATA, a value
// outside a holding, a document cut in its third holding), the same documents read in
// pieces of every size, restarting, and documents that name a DTD or declare entities,
// which must neither reach the network nor be expanded.
#include "drovi/markets/info_table_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::StubHttpServer;
using test::StubReply;

// Reads a whole document through a fresh reader and gives the entries in the order they arrive. A
// pieceSize of 0 pushes the text in one call. Any other size pushes consecutive slices, so an
// empty document then makes no push at all and goes straight to finish.
std::vector<InfoTableEntry> readTable(const std::string& document, size_t pieceSize = 0) {
  std::vector<InfoTableEntry> entries;
  // The callback keeps a reference to entries, which is declared first and so outlives the reader.
  InfoTableReader reader([&](const InfoTableEntry& entry) { entries.push_back(entry); });
  if (pieceSize == 0) {
    reader.push(document);
  } else {
    // substr shortens the last slice to what is left: 10 bytes in pieces of 3 go in as 3, 3, 3 and
    // 1.
    for (size_t at = 0; at < document.size(); at += pieceSize)
      reader.push(std::string_view(document).substr(at, pieceSize));
  }
  reader.finish();
  return entries;
}

// A holding element with the given inner text, in the SEC's namespace with prefix "ns1".
std::string prefixedHolding(const std::string& inner) { return "<ns1:infoTable>" + inner + "</ns1:infoTable>"; }

// The root declares the ns1 prefix that prefixedHolding uses, so holdings built there are only
// well formed in namespace terms inside this table.
std::string prefixedTable(const std::string& holdings) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<ns1:informationTable xmlns:ns1=\"http://www.sec.gov/edgar/document/thirteenf/informationtable\">" +
         holdings + "</ns1:informationTable>";
}

struct ReaderCase {
  const char* name;
  std::string document;
  // Expected entries in document order, each written as issuer, value, amount and put or call
  // mark. A field the document lacks or that does not read is expected as empty text or 0.
  std::vector<InfoTableEntry> entries;
};

TEST(InfoTableReader, ReadsTheHoldingsOfATable) {
  const std::string appleHolding =
      "<nameOfIssuer>APPLE INC</nameOfIssuer><titleOfClass>COM</titleOfClass><cusip>037833100</cusip>"
      "<value>174300</value><shrsOrPrnAmt><sshPrnamt>915560</sshPrnamt><sshPrnamtType>SH</sshPrnamtType>"
      "</shrsOrPrnAmt><investmentDiscretion>SOLE</investmentDiscretion>"
      "<votingAuthority><Sole>915560</Sole><Shared>0</Shared><None>0</None></votingAuthority>";
  // Some of these turn on detail. "1,234" gives 0, not 1, because a number must read to its end,
  // and 1e999 is beyond a double. "3" followed by a CDATA 0 gives 3, not 30. The ampersand case
  // needs the text around each entity joined with its spaces kept. The wrong closing tag comes
  // while the second holding is open, so that holding is never given, just like the third one of
  // the cut document.
  const std::vector<ReaderCase> cases = {
      {"prefixed elements read like plain ones",
       prefixedTable(prefixedHolding("<ns1:nameOfIssuer>APPLE INC</ns1:nameOfIssuer><ns1:value>174300</ns1:value>"
                                     "<ns1:shrsOrPrnAmt><ns1:sshPrnamt>915560</ns1:sshPrnamt></ns1:shrsOrPrnAmt>")),
       {{"APPLE INC", 174300, 915560, ""}}},
      {"plain elements, the other fields ignored",
       "<informationTable><infoTable>" + appleHolding + "</infoTable></informationTable>",
       {{"APPLE INC", 174300, 915560, ""}}},
      {"names in capitals and an undeclared prefix",
       "<TABLE><X:INFOTABLE><X:NAMEOFISSUER>ACME</X:NAMEOFISSUER><X:VALUE>5</X:VALUE></X:INFOTABLE></TABLE>",
       {{"ACME", 5, 0, ""}}},
      {"white space and line breaks around text and numbers",
       "<t><infoTable><nameOfIssuer>\n  ACME CORP \t</nameOfIssuer><value>\n 1200.5\r\n</value>"
       "<sshPrnamt> 30 </sshPrnamt></infoTable></t>",
       {{"ACME CORP", 1200.5, 30, ""}}},
      {"thousands separators and words read 0, a holding without an issuer stays",
       "<t><infoTable><value>1,234</value><sshPrnamt>12 shares</sshPrnamt></infoTable></t>",
       {{"", 0, 0, ""}}},
      {"numbers that are not finite read 0",
       "<t><infoTable><nameOfIssuer>A</nameOfIssuer><value>NaN</value><sshPrnamt>inf</sshPrnamt></infoTable>"
       "<infoTable><nameOfIssuer>B</nameOfIssuer><value>1e999</value><sshPrnamt>-nan</sshPrnamt></infoTable>"
       "<infoTable><nameOfIssuer>C</nameOfIssuer><value>+7</value><sshPrnamt>2.5e3</sshPrnamt></infoTable></t>",
       {{"A", 0, 0, ""}, {"B", 0, 0, ""}, {"C", 7, 2500, ""}}},
      {"a call mark and a principal amount",
       "<t><infoTable><nameOfIssuer>TESLA INC</nameOfIssuer><value>900</value><sshPrnamt>100</sshPrnamt>"
       "<sshPrnamtType>SH</sshPrnamtType><putCall>Call</putCall></infoTable>"
       "<infoTable><nameOfIssuer>US TREASURY NOTE</nameOfIssuer><value>98000</value><sshPrnamt>100000</sshPrnamt>"
       "<sshPrnamtType>PRN</sshPrnamtType></infoTable></t>",
       {{"TESLA INC", 900, 100, "Call"}, {"US TREASURY NOTE", 98000, 100000, ""}}},
      {"the ampersand's entity splits the name and reads as a plain ampersand",
       "<t><infoTable><nameOfIssuer>PROCTER &amp; GAMBLE &#38; CO</nameOfIssuer></infoTable></t>",
       {{"PROCTER & GAMBLE & CO", 0, 0, ""}}},
      {"CDATA is not taken",
       "<t><infoTable><nameOfIssuer><![CDATA[HIDDEN]]></nameOfIssuer>"
       "<value><![CDATA[500]]></value><sshPrnamt>3<![CDATA[0]]></sshPrnamt></infoTable></t>",
       {{"", 0, 3, ""}}},
      {"a child's text never reaches its parent",
       "<t><infoTable><value><b>77</b></value></infoTable></t>",
       {{"", 0, 0, ""}}},
      {"a value outside a holding changes nothing",
       "<t><value>999</value><nameOfIssuer>STRAY</nameOfIssuer><infoTable><nameOfIssuer>A</nameOfIssuer></infoTable>"
       "<value>5</value></t>",
       {{"A", 0, 0, ""}}},
      {"a holding opened again before it closed is dropped",
       "<t><infoTable><nameOfIssuer>LOST</nameOfIssuer><infoTable><nameOfIssuer>KEPT</nameOfIssuer></infoTable>"
       "</infoTable></t>",
       {{"KEPT", 0, 0, ""}}},
      {"a document cut in its third holding gives the first two",
       "<t><infoTable><nameOfIssuer>ONE</nameOfIssuer><value>1</value></infoTable>"
       "<infoTable><nameOfIssuer>TWO</nameOfIssuer><value>2</value></infoTable>"
       "<infoTable><nameOfIssuer>THREE</nameOfIssuer><value>3",
       {{"ONE", 1, 0, ""}, {"TWO", 2, 0, ""}}},
      {"a malformed document keeps the holdings before the fault",
       "<t><infoTable><nameOfIssuer>ONE</nameOfIssuer></infoTable><infoTable><value>2</oops></infoTable></t>",
       {{"ONE", 0, 0, ""}}},
      {"an empty document gives nothing", "", {}},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading whole comes first as the reference. Pieces of 1 then split every tag, entity and
    // number: 174300 goes in as six pushes and must still come out as one number, so nothing may
    // be converted or handed over at the end of a push.
    EXPECT_EQ(readTable(c.document), c.entries);
    // The same document in small pieces, as the network hands it over.
    for (size_t piece : {1, 3, 64}) EXPECT_EQ(readTable(c.document, piece), c.entries) << "pieces of " << piece;
  }
}

// White space is refused here, though the table case with line breaks around 1200.5 reads. The
// trimming therefore has to happen outside readDecimal, and moving it inside would break the " 1"
// and "1 " cases.
TEST(InfoTableReader, ReadDecimalTakesOnlyFiniteDecimalNumbersWrittenInFull) {
  struct DecimalCase {
    const char* text;
    bool reads;
    double number;
  };
  const std::vector<DecimalCase> cases = {
      {"42", true, 42},    {"-3.5", true, -3.5}, {"+7", true, 7},  {".5", true, 0.5},   {"5.", true, 5},
      {"1e3", true, 1000}, {"", false, 0},       {"+", false, 0},  {"-", false, 0},     {"+-1", false, 0},
      {"1,000", false, 0}, {" 1", false, 0},     {"1 ", false, 0}, {"NaN", false, 0},   {"inf", false, 0},
      {"1e999", false, 0}, {"0x10", false, 0},   {"1e", false, 0}, {"12abc", false, 0},
  };
  for (const DecimalCase& c : cases) {
    // No case expects -1, so a call that returns true without writing its result fails the
    // comparison below.
    double number = -1;
    EXPECT_EQ(readDecimal(c.text, number), c.reads) << c.text;
    // After a refusal the number is not looked at; the 0 in those rows only fills the field.
    if (c.reads) {
      EXPECT_EQ(number, c.number) << c.text;
    }
  }
}

TEST(InfoTableReader, RestartForgetsTheDocumentReadSoFar) {
  std::vector<InfoTableEntry> entries;
  InfoTableReader reader([&](const InfoTableEntry& entry) { entries.push_back(entry); });
  // The push ends inside an open holding with an issuer already read, which is the state restart
  // has to clear. If any of it stayed, the next root would be nested in the old one or HALF would
  // leak into the next entry.
  reader.push("<t><infoTable><nameOfIssuer>HALF</nameOfIssuer>");
  reader.restart();
  reader.push("<t><infoTable><nameOfIssuer>WHOLE</nameOfIssuer></infoTable></t>");
  reader.finish();
  EXPECT_FALSE(reader.stopped());
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(entries, (std::vector<InfoTableEntry>{{"WHOLE", 0, 0, ""}}));

  // After a problem the reader is stopped until it restarts.
  reader.restart();
  // The closing tag does not match the open holding, and the reader must report the stop during
  // the push, before any call to finish.
  reader.push("<t><infoTable></t>");
  EXPECT_TRUE(reader.stopped());
  reader.restart();
  EXPECT_FALSE(reader.stopped());
}

TEST(InfoTableReader, ReachesNoNetworkAndExpandsNoEntity) {
  StubHttpServer server;
  // Any GET would be answered with a DTD that defines leak, so a reader that loaded it would give
  // ALEAKEDB instead of AB and also raise the request count.
  server.onPrefix("GET", "/", {StubReply{200, "<!ENTITY leak \"LEAKED\">", "application/xml-dtd"}});
  const std::string holding = "<infoTable><nameOfIssuer>SAFE</nameOfIssuer><value>1</value></infoTable>";
  struct EntityCase {
    const char* name;
    std::string document;
    std::vector<InfoTableEntry> entries;
  };
  // The holding with SAFE comes before each entity used in the content, which shows how far the
  // reading got. With a declared entity, external or internal, the holding that uses it gives no
  // entry at all, not an empty one. The parameter entity is used inside the DOCTYPE, before the
  // root, so there even SAFE is missing.
  const std::vector<EntityCase> cases = {
      {"an external DTD is not loaded; its entity stays undefined and is passed over",
       "<!DOCTYPE t SYSTEM \"" + server.url("/table.dtd") + "\"><t>" + holding +
           "<infoTable><nameOfIssuer>A&leak;B</nameOfIssuer></infoTable></t>",
       {{"SAFE", 1, 0, ""}, {"AB", 0, 0, ""}}},
      {"an external entity is not fetched",
       "<!DOCTYPE t [<!ENTITY ext SYSTEM \"" + server.url("/ext.txt") + "\">]><t>" + holding +
           "<infoTable><nameOfIssuer>&ext;</nameOfIssuer></infoTable></t>",
       {{"SAFE", 1, 0, ""}}},
      {"an internal entity is not expanded",
       "<!DOCTYPE t [<!ENTITY big \"123456789\">]><t>" + holding + "<infoTable><value>&big;</value></infoTable></t>",
       {{"SAFE", 1, 0, ""}}},
      {"a parameter entity is not fetched: its use ends the reading before the table",
       "<!DOCTYPE t [<!ENTITY % remote SYSTEM \"" + server.url("/remote.dtd") + "\"> %remote;]><t>" + holding + "</t>",
       {}},
  };
  for (const EntityCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<InfoTableEntry> entries = readTable(c.document);
    EXPECT_EQ(entries, c.entries);
    for (const InfoTableEntry& entry : entries) {
      EXPECT_EQ(entry.issuer.find("LEAKED"), std::string::npos);
      // This is the number the entity big would give if it were expanded.
      EXPECT_NE(entry.value, 123456789);
    }
  }
  // Counted once after the loop, since one server stands behind every case: a single fetch by any
  // of them fails the test.
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace drovi

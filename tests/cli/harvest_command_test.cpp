// The ingest command over a harvest folder, every feed off and the chart service on a
// loopback stub: the findings become signals with their tags, the X moods and the leads,
// the files that must not be read are not, and a second pass stores nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/records/engine_settings.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

using test::CliResult;
using test::StubReply;

// Missing parent folders are made first, so a path such as energy/run.json can be written into an
// empty sandbox. Binary mode keeps the bytes as given, carriage returns included. The stream is a
// temporary, closed at the end of its statement, so the file is complete before a pass reads it.
void writeFinding(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The constructor prepares the database and a folder with three findings that are to be stored,
// two in run.json and one in notes.md, and three files that are not. The tests add files of their
// own, run ingest() and then read the result through a Store on the same database.
class HarvestIngestCommand : public test::CliSandbox {
 protected:
  HarvestIngestCommand() {
    useFirstRunDb();
    server_.onPrefix("GET", "/v8/finance/chart/", {StubReply::json(404, R"({"error":"unknown"})")});
    Store store(dbPath());
    // With the sources off, new signals can come from the harvest folder alone, which is why the
    // summary line expected below counts 0 items from 0 sources.
    store.db().execute("UPDATE source SET enabled = 0");
    // The settings are read, changed in two fields and written back whole, so the other values of
    // the first-run database stay as they were.
    EngineSettings settings = EngineSettings::fromText(SettingsStore(store.db()).get("settings").value_or("{}"));
    settings.yahooExtras = false;
    settings.harvestFolder = harvestDir().string();
    SettingsStore(store.db()).set("settings", settings.text());

    // The two items differ on purpose. The first has a kind, a check and a lean, the second only a
    // source type, and the expected source kinds, bodies and lead origins follow from that. An
    // item's place in the array becomes the "#0" or "#1" of its URL.
    writeFinding(harvestDir() / "energy/run.json", R"({"items":[
        {"title":"Pipeline flows may fall","summary":"Engineers report persecution.","kind":"idea",
         "check":"Compare the operator's flow data","lean":"mainstream","url":"https://wire.example/pipeline"},
        {"title":"Refinery hit, says forum","summary":"Unverified: a refinery was hit overnight.",
         "source_type":"community","url":"https://forum.example/t/1"}],
      "mood":[{"question":1,"yes_share":0.3,"sample":40,"summary":"Mostly doubtful"}]})");
    writeFinding(harvestDir() / "notes.md", "# Deserters at the front\n\nMany deserters this week.");
    writeFinding(harvestDir() / ".draft.md", "Hidden draft\nnot for reading");
    std::string oversized = "Oversized finding\n";
    // The resize keeps the 18 bytes of the title line and fills up to 5,000,000 with "x". If the
    // file were read, its title would be the one the test looks for.
    oversized.resize(5'000'000, 'x');
    writeFinding(harvestDir() / "big.md", oversized);
    writeFinding(temp_.file("outside/secret.md"), "Private notes\nnever to be read");
    // The link lies inside the folder and its target outside, so a pass that followed links would
    // store "Private notes". The harvest folder must exist by now, as create_symlink makes no
    // parent folders.
    fs::create_symlink(temp_.file("outside/secret.md"), harvestDir() / "leak.md");
  }

  fs::path harvestDir() const { return temp_.file("exchange/harvest"); }

  CliResult ingest() const { return runOnDb({"ingest"}, {{"DROVI_YAHOO_URL", server_.baseURL()}}); }

  test::StubHttpServer server_;
};

// Two passes run over an unchanged folder: the first must store everything once, the second must
// leave the counts at three signals, two leads and two tags.
TEST_F(HarvestIngestCommand, FindingsBecomeSignalsTagsMoodsAndLeadsOnce) {
  const CliResult first = ingest();
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::vector<std::string> log = logLines(first.out);
  // Two items of run.json and notes.md make three; the mood entry is not counted as a finding.
  // Comparing the count with 1 also catches a line logged twice.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Harvest folder: 3 new findings"), 1) << first.out;
  EXPECT_EQ(std::count(log.begin(), log.end(), "Leads to check: 2 new"), 1) << first.out;
  EXPECT_EQ(std::count(log.begin(), log.end(), "Fetched 0 items from 0 sources, 3 new"), 1) << first.out;

  Store store(dbPath());
  // The order by URL fixes the indexes used below: run.json#0, run.json#1, then notes.md.
  const Rows signals = store.db().query(
      "SELECT source_kind, source_name, url, title, body FROM signal WHERE url LIKE 'harvest://%' ORDER BY url");
  ASSERT_EQ(signals.size(), 3u);
  EXPECT_EQ(signals[0].text("url"), "harvest://energy/run.json#0");
  EXPECT_EQ(signals[0].text("source_kind"), "harvest");
  EXPECT_EQ(signals[0].text("source_name"), "Sentrel: Energy and commodities");
  EXPECT_EQ(signals[0].text("title"), "Pipeline flows may fall");
  // The body is put together from summary, check, lean and URL, in that order. The second item has
  // no check and no lean, so its body goes straight from the summary to the source.
  EXPECT_EQ(signals[0].text("body"),
            "Engineers report persecution. How to check: Compare the operator's flow data Outlet: mainstream. "
            "Source: https://wire.example/pipeline");
  EXPECT_EQ(signals[1].text("url"), "harvest://energy/run.json#1");
  EXPECT_EQ(signals[1].text("source_kind"), "community");
  EXPECT_EQ(signals[1].text("source_name"), "Sentrel: Energy and commodities (community)");
  EXPECT_EQ(signals[1].text("body"), "Unverified: a refinery was hit overnight. Source: https://forum.example/t/1");
  EXPECT_EQ(signals[2].text("url"), "harvest://notes.md");
  EXPECT_EQ(signals[2].text("source_name"), "Sentrel");
  EXPECT_EQ(signals[2].text("title"), "Deserters at the front");
  // The blank line after the heading is left as one leading space.
  EXPECT_EQ(signals[2].text("body"), " Many deserters this week.");

  const Rows tags = store.db().query(
      "SELECT s.url, t.tag FROM signal_tag t JOIN signal s ON s.id = t.signal_id ORDER BY s.url, t.tag");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].text("url"), "harvest://energy/run.json#0");
  EXPECT_EQ(tags[0].text("tag"), "persecution");
  EXPECT_EQ(tags[1].text("url"), "harvest://notes.md");
  EXPECT_EQ(tags[1].text("tag"), "refusal");

  // The moods are one settings entry, searched piece by piece so that the order of its fields does
  // not matter. The sphere "energy" is not in the JSON text; it is the name of the folder that
  // holds run.json.
  const std::string moods = SettingsStore(store.db()).get("mood.x").value_or("");
  EXPECT_NE(moods.find(R"("questionID":1)"), std::string::npos) << moods;
  EXPECT_NE(moods.find(R"("summary":"Mostly doubtful")"), std::string::npos) << moods;
  EXPECT_NE(moods.find(R"("sphere":"energy")"), std::string::npos) << moods;

  const Rows leads = store.db().query(
      "SELECT s.url, l.origin, l.status, l.check_hint FROM lead l JOIN signal s ON s.id = l.signal_id ORDER BY s.url");
  // Only the two JSON items become leads. The one without a kind gets the origin "claim", and
  // notes.md gives none.
  ASSERT_EQ(leads.size(), 2u);
  EXPECT_EQ(leads[0].text("origin"), "idea");
  EXPECT_EQ(leads[0].text("check_hint"), "Compare the operator's flow data");
  EXPECT_EQ(leads[0].text("status"), "open");
  EXPECT_EQ(leads[1].text("url"), "harvest://energy/run.json#1");
  EXPECT_EQ(leads[1].text("origin"), "claim");

  // Neither the hidden, the oversized nor the linked file was stored.
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM signal WHERE title IN ('Hidden draft', 'Oversized finding', "
                                 "'Private notes')"),
            0);

  const CliResult second = ingest();
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  const std::vector<std::string> again = logLines(second.out);
  EXPECT_EQ(std::count(again.begin(), again.end(), "Fetched 0 items from 0 sources, 0 new"), 1) << second.out;
  // With nothing new, the two lines are left out altogether instead of being logged with a zero.
  for (const std::string& line : again) {
    EXPECT_FALSE(line.starts_with("Harvest folder: ")) << line;
    EXPECT_FALSE(line.starts_with("Leads to check: ")) << line;
  }
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM signal WHERE url LIKE 'harvest://%'"), 3);
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM lead"), 2);
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM signal_tag"), 2);
}

// A JSON file the reader cannot take, broken or nested past the JSON reader's depth limit, is
// passed over with one log line per file and pass; the other findings are stored as ever.
TEST_F(HarvestIngestCommand, JSONFilesThatCannotBeReadAreNamedAtEveryPass) {
  // The text stops right after the title's closing quote, 28 bytes in, and that is the byte the
  // expected message names.
  writeFinding(harvestDir() / "broken.json", R"({"items":[{"title":"Cut off")");
  // The brackets balance, kMaxDepth + 11 on each side, so the depth is the only thing wrong. The
  // expected message holds a fixed byte number, which has to follow if the limit is changed.
  writeFinding(harvestDir() / "deep/nested.json",
               "[" + std::string(JSONValue::kMaxDepth + 10, '[') + std::string(JSONValue::kMaxDepth + 11, ']'));
  const std::vector<std::string> expected = {
      "Harvest folder: skipped broken.json: JSON parse error at byte 28: unexpected end of text",
      "Harvest folder: skipped deep/nested.json: JSON parse error at byte 512: nesting too deep"};
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    const CliResult result = ingest();
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    std::vector<std::string> skipped;
    for (const std::string& line : logLines(result.out)) {
      if (line.starts_with("Harvest folder: skipped ")) skipped.push_back(line);
    }
    EXPECT_EQ(skipped, expected) << result.out;
  }
  Store store(dbPath());
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM signal WHERE url LIKE 'harvest://%'"), 3);
}

// A finding's title and body with BEL, escape sequences and a C1 control are stored without
// them, and nothing of them reaches the terminal.
TEST_F(HarvestIngestCommand, ControlCharactersInFindingsAreNotStored) {
  // The literal is split after \x07 and \x9B because a hex escape takes in all hex digits that
  // follow: the "a" of "at" and the "2" of "2J" would otherwise become part of it.
  writeFinding(harvestDir() / "alert.md",
               "# Alert\x07 \x1b]0;owned\x07"
               "at the \x1b[2Jfront\r\n\r\nBody \xC2\x9B"
               "2J here");
  writeFinding(harvestDir() / "energy/alert.json",
               R"({"items":[{"title":"Bell\u0007 and \u001b[1mbold\u001b[0m","summary":"Quiet\u009b summary",)"
               R"("url":"https://wire.example/bell"}]})");
  const CliResult r = ingest();
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  for (const char c : r.out + r.err) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control
    // character, hence the cast.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_FALSE((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) << static_cast<int>(b);
  }

  Store store(dbPath());
  const Rows md = store.db().query("SELECT title, body FROM signal WHERE url = 'harvest://alert.md'");
  ASSERT_EQ(md.size(), 1u);
  // Only the control bytes go, and nothing takes their place: the BEL between "owned" and "at"
  // vanishes and the words join, while the printable rest of each escape sequence stays.
  EXPECT_EQ(md[0].text("title"), "Alert ]0;ownedat the [2Jfront");
  EXPECT_EQ(md[0].text("body").find('\x1b'), std::string::npos) << md[0].text("body");
  EXPECT_EQ(md[0].text("body").find("\xC2\x9B"), std::string::npos) << md[0].text("body");
  const Rows json = store.db().query("SELECT title, body FROM signal WHERE url = 'harvest://energy/alert.json#0'");
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0].text("title"), "Bell and [1mbold[0m");
  EXPECT_EQ(json[0].text("body").find("\xC2\x9B"), std::string::npos) << json[0].text("body");
}

}  // namespace
}  // namespace drovi

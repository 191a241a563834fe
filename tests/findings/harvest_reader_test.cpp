// The harvest folder reader: what a tree of findings files becomes (signals, tags, X moods,
// lead ideas), which files are left alone (hidden, oversized, linked from outside, not UTF-8,
// a pipe), the body markers and their room, and one pass through the engine with its log,
// its second pass and the newest harvest per sphere.
#include "drovi/findings/harvest_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/findings/leads.h"
#include "drovi/findings/mood_block.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/text.h"
#include "engine/engine_fixture.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

// This time lies well in the past, so a file written while the test runs has a later modification
// time. The mood checks rely on that gap to tell the file's own time from the time of the pass.
constexpr TimePoint kPassTime = 1'700'000'000;

// The parent folders are made first, so a test can name a nested path without preparing it. Binary
// mode keeps line ends and odd bytes as given, and the stream closes on return, so the bytes are
// on disk before a reader opens the file.
void writeHarvestFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The finding of a pass with this URL, or none.
const harvest::Finding* harvestFinding(const harvest::Pass& pass, const std::string& url) {
  for (const harvest::Finding& finding : pass.findings) {
    // The pointer leads into the pass's own vector, so it stays usable only while that pass lives
    // and its findings are not changed. Callers therefore keep the pass in a local variable and
    // don't hand in a temporary.
    if (finding.signal.url == url) return &finding;
  }
  return nullptr;
}
// A URL that is not in the pass gives a null pointer here too, which lets a test check with one
// call that a file gave no finding.
const NewSignal* harvestSignal(const harvest::Pass& pass, const std::string& url) {
  const harvest::Finding* finding = harvestFinding(pass, url);
  return finding ? &finding->signal : nullptr;
}

// The signals are copied, so references into the returned vector don't depend on the pass.
std::vector<NewSignal> harvestSignals(const harvest::Pass& pass) {
  std::vector<NewSignal> signals;
  for (const harvest::Finding& finding : pass.findings) signals.push_back(finding.signal);
  return signals;
}

// The order of the findings is kept, so comparing this list with an expected one checks the
// reading order as well as which files were taken.
std::vector<std::string> harvestURLs(const harvest::Pass& pass) {
  std::vector<std::string> urls;
  for (const harvest::Finding& finding : pass.findings) urls.push_back(finding.signal.url);
  return urls;
}

// The harvest folder is a subfolder of the temporary directory and doesn't exist until a test
// first calls put. That leaves room beside it for files that count as outside, and lets a test
// start with no folder at all.
class HarvestFolderRead : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.file("harvest"); }
  void put(const std::string& relative, const std::string& bytes) const {
    writeHarvestFile(folder() / relative, bytes);
  }
  // Reads without a stored-URL callback, so no finding is filtered out. If the reader gives
  // nothing, the failure is recorded and an empty pass is returned, so the caller's own checks go
  // on without touching an empty optional.
  harvest::Pass read() const {
    std::optional<harvest::Pass> pass = harvest::readFolder(folder(), kPassTime);
    EXPECT_TRUE(pass);
    return pass.value_or(harvest::Pass{});
  }

  test::TempDir dir_;
};

TEST_F(HarvestFolderRead, AJSONDocumentGivesItsItemsWithMarkersSpheresAndIdeas) {
  // Eight entries, of which five have a title. Those at positions 1, 6 and 7 (no title, a plain
  // string, an empty object) give no finding but still use up their number, which is why the URLs
  // below run #0, #2, #3, #4, #5. The number is the place in the array, not a count of findings,
  // so a skipped entry doesn't shift the identity of the later ones.
  put("energy/run-1.json", R"({"items":[
      {"title":"Pipeline idea","summary":"Flows may fall.","kind":"Lead","check":"Compare the flow data",
       "lean":"Alternative","url":"https://alt.example/a","published":"2024-03-05T12:00:00Z"},
      {"summary":"no title"},
      {"title":"Forum says refinery hit","summary":"An unverified report.","source_type":"community",
       "outlet":"mainstream","url":"ftp://x","published":"not a date"},
      {"title":"Capital C","source_type":"Community","lean":"other","outlet":"mainstream"},
      {"title":"Unfiled","sphere":""},
      {"title":"Bare idea","kind":"idea"},
      "not an object", {}],
    "mood":[{"question":7,"yes_share":62,"summary":"Mostly yes"},{"question":"x","lean":0.2}]})");
  const harvest::Pass pass = read();

  EXPECT_EQ(harvestURLs(pass),
            (std::vector<std::string>{"harvest://energy/run-1.json#0", "harvest://energy/run-1.json#2",
                                      "harvest://energy/run-1.json#3", "harvest://energy/run-1.json#4",
                                      "harvest://energy/run-1.json#5"}));
  const std::vector<NewSignal> signals = harvestSignals(pass);
  const NewSignal& idea = signals[0];
  EXPECT_EQ(idea.sourceKind, "harvest");
  EXPECT_EQ(idea.sourceName, "Sentrel: Energy and commodities");
  EXPECT_EQ(idea.title, "Pipeline idea");
  // The parts follow a fixed order: summary, check hint, outlet, source. The lean is matched
  // without regard to case, so "Alternative" comes out as "alternative".
  EXPECT_EQ(idea.body,
            "Flows may fall. How to check: Compare the flow data Outlet: alternative. Source: https://alt.example/a");
  // Noon UTC on 5 March 2024 in Unix seconds. The item's own date wins over the time of the pass.
  EXPECT_EQ(idea.publishedAt, 1'709'640'000.0);

  const NewSignal& forum = signals[1];
  EXPECT_EQ(forum.sourceKind, "community");
  EXPECT_EQ(forum.sourceName, "Sentrel: Energy and commodities (community)");
  // "outlet" counts when "lean" is absent; an address that is no web address is left out.
  EXPECT_EQ(forum.body, "An unverified report. Outlet: mainstream.");
  // The text in "published" can't be read as a date, so the time of the pass stands in and the
  // item is kept.
  EXPECT_EQ(forum.publishedAt, kPassTime);

  // "Community" is no community item; a lean other than the two words adds no marker, and
  // "outlet" is not read when "lean" is a string.
  EXPECT_EQ(signals[2].sourceKind, "harvest");
  EXPECT_EQ(signals[2].body, "");
  // An empty "sphere" on the item still counts as an answer: it blocks the fallback to the path,
  // which would have given energy, and the source name loses its sphere part.
  EXPECT_EQ(signals[3].sourceName, "Sentrel");
  // An idea without a check hint gets no marker for it, so nothing is left to put in the body.
  EXPECT_EQ(signals[4].body, "");

  // Ideas are keyed by the finding's URL and hold the check hint. "Lead" and "idea" both mark an
  // item as an idea, and an idea without a hint is still listed, with an empty string.
  EXPECT_EQ(pass.ideas, (std::map<std::string, std::string>{{"harvest://energy/run-1.json#0", "Compare the flow data"},
                                                            {"harvest://energy/run-1.json#5", ""}}));
  // The second mood names its question with a string instead of a number and is dropped without
  // harming the first.
  ASSERT_EQ(pass.moods.size(), 1u);
  EXPECT_EQ(pass.moods[0].questionID, 7);
  // "yes_share" is a percentage in the file and a fraction in the mood: 62 becomes 0.62.
  EXPECT_EQ(pass.moods[0].yesShare, 0.62);
  // Neither the mood nor the document names a sphere, so the one from the path is used.
  EXPECT_EQ(pass.moods[0].sphere, "energy");
  // Stamped with the file's modification time, not the pass's.
  EXPECT_NE(pass.moods[0].at, kPassTime);
  EXPECT_GT(pass.moods[0].at, 1'700'000'000.0);
}

TEST_F(HarvestFolderRead, SpheresComeFromTheItemTheDocumentOrThePath) {
  // Three sources compete here. The path says energy, the document says monetary and beats the
  // path for item A, and item B's own conflict beats both.
  put("energy/monetary-run.json", R"({"sphere":"monetary","items":[{"title":"A"},{"title":"B","sphere":"conflict"}]})");
  // The file extension is matched without regard to case, while the URL keeps the name as it is on
  // disk.
  put("markets/Upper.JSON", R"([{"title":"C"}])");
  put("energy-notes.md", "Pipeline notes\nbody");
  // Leading lines that are empty or hold only blanks are skipped, so "Loose note" is the title.
  // Neither the folder nor the file name holds a sphere, which leaves the bare source name.
  put("misc/notes.txt", "\n  \t\nLoose note");
  const harvest::Pass pass = read();
  const std::map<std::string, std::string> expected = {
      {"harvest://energy-notes.md", "Sentrel: Energy and commodities"},
      {"harvest://energy/monetary-run.json#0", "Sentrel: Money and currency"},
      {"harvest://energy/monetary-run.json#1", "Sentrel: Conflict"},
      {"harvest://markets/Upper.JSON#0", "Sentrel: Markets"},
      {"harvest://misc/notes.txt", "Sentrel"},
  };
  // Keyed by URL, so this check looks at names alone and not at the order of the findings.
  std::map<std::string, std::string> names;
  for (const NewSignal& signal : harvestSignals(pass)) names[signal.url] = signal.sourceName;
  EXPECT_EQ(names, expected);
  // Both the folder and the file name hold a sphere word, and the folder, which comes first in the
  // path, decides.
  EXPECT_EQ(harvest::folderSphere("energy/monetary-run.json"), "energy");
  // An underscore separates words, and case doesn't matter.
  EXPECT_EQ(harvest::folderSphere("Notes_ENERGY.md"), "energy");
  // Only a whole word counts: "energetic" merely begins like a sphere name and gives an empty
  // result.
  EXPECT_EQ(harvest::folderSphere("energetic/notes.md"), "");
  // An array document has no mood list of its own.
  EXPECT_TRUE(pass.moods.empty());
}

TEST_F(HarvestFolderRead, AMarkdownFindingHasATrimmedTitleAndJoinedLines) {
  // The title is the first line with visible text, stripped of blanks and "#" signs at both ends.
  // The lines after it are joined with single spaces, so the empty line right after the title
  // becomes the leading space of the expected body.
  put("run.md", "\n \t\n  ## Port closed ##\t\n\nFirst line\nsecond line persecution");
  put("empty.md", " \n\t\n");
  put("hashes.md", "###\nbody");
  // The body is 4,100 letters plus " deserters", 4,110 characters in all, so the one word that
  // earns a tag lies beyond the 4,000 that are stored.
  put("long.md", "Long report\n" + std::string(4'100, 'x') + " deserters");
  const harvest::Pass pass = read();
  const NewSignal* finding = harvestSignal(pass, "harvest://run.md");
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->title, "Port closed");
  EXPECT_EQ(finding->body, " First line second line persecution");
  // A text file carries no date of its own, so its finding takes the time of the pass and not the
  // file's modification time.
  EXPECT_EQ(finding->publishedAt, kPassTime);
  // The tags are worked out from the finding and not from its signal alone, because the signal's
  // body may already be cut.
  EXPECT_EQ(harvest::tags(*harvestFinding(pass, "harvest://run.md")), std::vector<FindingTag>{FindingTag::persecution});
  // The tags read the whole body, also what the stored body loses.
  EXPECT_EQ(harvest::tags(*harvestFinding(pass, "harvest://long.md")), std::vector<FindingTag>{FindingTag::refusal});
  EXPECT_EQ(text::characterCount(harvestSignal(pass, "harvest://long.md")->body), harvest::kBodyCharacters);
  // No title line, no finding; a title of "#" signs alone is left for the store to drop.
  EXPECT_FALSE(harvestSignal(pass, "harvest://empty.md"));
  // Asserted and not just expected, because the next line dereferences the pointer.
  ASSERT_TRUE(harvestSignal(pass, "harvest://hashes.md"));
  EXPECT_EQ(harvestSignal(pass, "harvest://hashes.md")->title, "");
}

TEST_F(HarvestFolderRead, HiddenUnknownBrokenAndNonUTF8FilesAreLeftOut) {
  put(".hidden.md", "Hidden\nx");
  put(".drafts/run.md", "Draft\nx");
  // A hidden folder hides what is in it at any depth tried here, also below a visible sphere
  // folder.
  put("energy/.cache/run.json", R"([{"title":"cached"}])");
  put("notes.pdf", "Pdf\nx");
  // The document is cut off in the middle of its array. It costs only this one file, and the rest
  // of the pass goes on.
  put("broken.json", R"({"items":[)");
  // The byte 0xff can't occur in UTF-8, and the file name would become part of the finding's URL.
  // The space after it also ends the hex escape in the literal.
  put(std::string("bad\xff name.md"), "Bad name\nx");
  put("kept.md", "Kept\nx");
  // Opening a pipe for reading blocks until something opens it for writing, so a reader that
  // didn't check the file type first would hang here instead of failing.
  ASSERT_EQ(::mkfifo((folder() / "pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(harvestURLs(read()), std::vector<std::string>{"harvest://kept.md"});
}

TEST_F(HarvestFolderRead, TheSizeLimitIsCheckedBeforeReading) {
  // One size on each side of the edge: 4,999,999 bytes are still read, exactly 5,000,000 are not.
  for (const std::uintmax_t size : {std::uintmax_t{4'999'999}, std::uintmax_t{5'000'000}}) {
    const std::string name = "size-" + std::to_string(size) + ".md";
    std::string bytes = "Sized finding\n";
    // The size given to resize includes the title line already in the string, so the file on disk
    // has exactly the size its name states.
    bytes.resize(size, 'x');
    put(name, bytes);
  }
  const harvest::Pass pass = read();
  EXPECT_EQ(harvestURLs(pass), std::vector<std::string>{"harvest://size-4999999.md"});
  // A file just under the limit is read, but its single long line is still cut to the body's room.
  EXPECT_EQ(text::characterCount(harvestSignals(pass)[0].body), harvest::kBodyCharacters);
}

TEST_F(HarvestFolderRead, LinksAreFollowedOnlyToFilesInside) {
  // These files sit beside the harvest folder in the temporary directory, so only a link can lead
  // to them from inside.
  writeHarvestFile(dir_.file("outside/secret.md"), "Secret\nfrom outside");
  writeHarvestFile(dir_.file("outside/more/deep.md"), "Deep\nfrom outside");
  put("inside/real.md", "Real\ninside");
  fs::create_symlink(dir_.file("outside/secret.md"), folder() / "leak.md");
  fs::create_symlink(dir_.file("outside/more"), folder() / "linked-out");
  // A relative target is resolved from the folder that holds the link. This one stays inside, so
  // the file is read a second time under the link's own name and gives a finding of its own.
  fs::create_symlink("inside/real.md", folder() / "alias.md");
  // A link to a folder isn't entered even when its target lies inside: the expected list has no
  // entry below "linked-in".
  fs::create_symlink("inside", folder() / "linked-in");
  // A link whose target doesn't exist is passed over and doesn't fail the pass.
  fs::create_symlink("missing.md", folder() / "dangling.md");
  EXPECT_EQ(harvestURLs(read()), (std::vector<std::string>{"harvest://alias.md", "harvest://inside/real.md"}));

  // The folder itself may be a link: it is resolved first.
  fs::create_symlink(folder(), dir_.file("via-link"));
  // Every file lies outside the link's literal path once resolved, so the check for "inside" has
  // to use the resolved folder. The same two findings, the alias and the real file, must come out.
  const std::optional<harvest::Pass> viaLink = harvest::readFolder(dir_.file("via-link"), kPassTime);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(viaLink->findings.size(), 2u);
}

TEST_F(HarvestFolderRead, StoredFindingsAreLeftOutButTheirIdeasAndMoodsStay) {
  // Item #0 plays the part of a finding stored by an earlier pass. Its idea must still be
  // reported, and so must the mood, which hangs on the document and not on an item.
  put("run.json", R"({"items":[{"title":"Stored idea","kind":"idea","check":"c"},{"title":"New"}],
                     "mood":[{"question":2,"lean":0.5}]})");
  put("stored.md", "Stored note\nx");
  put("new.md", "New note\nx");
  std::vector<std::string> asked;
  // The callback receives a batch of URLs and returns those already stored. A span owns nothing,
  // so the strings are copied into the list for the checks after the call.
  const harvest::StoredURLs stored = [&](std::span<const std::string> urls) {
    asked.insert(asked.end(), urls.begin(), urls.end());
    std::unordered_set<std::string> known;
    for (const std::string& url : urls) {
      if (url == "harvest://run.json#0" || url == "harvest://stored.md") known.insert(url);
    }
    return known;
  };
  const std::optional<harvest::Pass> pass = harvest::readFolder(folder(), kPassTime, stored);
  ASSERT_TRUE(pass);
  EXPECT_EQ(harvestURLs(*pass), (std::vector<std::string>{"harvest://new.md", "harvest://run.json#1"}));
  EXPECT_EQ(pass->ideas, (std::map<std::string, std::string>{{"harvest://run.json#0", "c"}}));
  EXPECT_EQ(pass->moods.size(), 1u);
  // Every finding is asked about, text files and JSON items alike, in the order of the files and,
  // within a file, of its items.
  EXPECT_EQ(asked, (std::vector<std::string>{"harvest://new.md", "harvest://run.json#0", "harvest://run.json#1",
                                             "harvest://stored.md"}));
}

// More files than one batch of stored-URL reads takes, with text files among them: every
// finding is asked about once, and the findings keep the order of the files.
TEST_F(HarvestFolderRead, ManyFilesKeepTheirOrderAndAreAskedAboutOnce) {
  std::vector<std::string> expected;
  for (int i = 0; i < 450; ++i) {
    char name[16];
    // The zero padding makes the order by name the same as the order by number; without it "f10"
    // would sort before "f2" and the expected list would be wrong.
    std::snprintf(name, sizeof name, "f%03d", i);
    // Holds for 75, 225 and 375, which puts three text files among 447 JSON files.
    if (i % 150 == 75) {
      put(std::string(name) + ".md", "Note " + std::to_string(i) + "\nx");
      expected.push_back("harvest://" + std::string(name) + ".md");
      continue;
    }
    put(std::string(name) + ".json", R"({"items":[{"title":"A"},{"title":"B"}]})");
    // Even files keep item #0 and odd files item #1, since the callback below reports the other
    // one as stored. A mix-up between files or items would therefore show in the list.
    expected.push_back("harvest://" + std::string(name) + ".json#" + (i % 2 == 0 ? "0" : "1"));
  }
  std::vector<std::string> asked;
  const harvest::StoredURLs stored = [&](std::span<const std::string> urls) {
    asked.insert(asked.end(), urls.begin(), urls.end());
    // Of each file the item the other one of its parity is stored.
    std::unordered_set<std::string> known;
    for (const std::string& url : urls) {
      if (url.ends_with(".md")) continue;
      // Takes the three digits after the "f": "f007.json#1" gives 7, an odd file, for which #0
      // counts as stored and #1 stays new.
      const int file = std::stoi(url.substr(std::string("harvest://f").size(), 3));
      if (url.ends_with(file % 2 == 0 ? "#1" : "#0")) known.insert(url);
    }
    return known;
  };
  const std::optional<harvest::Pass> pass = harvest::readFolder(folder(), kPassTime, stored);
  ASSERT_TRUE(pass);
  EXPECT_EQ(harvestURLs(*pass), expected);
  std::vector<std::string> sortedAsked = asked;
  std::sort(sortedAsked.begin(), sortedAsked.end());
  // Sorting puts equal URLs next to each other, so finding no equal neighbours proves that none
  // was asked about twice.
  EXPECT_EQ(std::adjacent_find(sortedAsked.begin(), sortedAsked.end()), sortedAsked.end());
  // Three text files with one finding each and 447 JSON files with two: 897 URLs. With the check
  // above, this shows that none was missed.
  EXPECT_EQ(asked.size(), 3u + 447u * 2u);
}

TEST_F(HarvestFolderRead, AFolderThatCannotBeListedGivesNothing) {
  // Nothing has been put yet, so the folder is missing. An empty optional is not the same as an
  // empty pass, which is what a folder without files gives.
  EXPECT_FALSE(harvest::readFolder(folder(), kPassTime));
  writeHarvestFile(folder(), "a file, not a folder");
  EXPECT_FALSE(harvest::readFolder(folder(), kPassTime));
}

TEST(HarvestItemBody, TheSummaryMakesRoomForItsMarkers) {
  const std::string outlet = " Outlet: mainstream.";
  const std::string source = " Source: https://wire.example/story";
  const std::string check = " How to check: call the port";
  struct Case {
    std::string name;
    std::string summary;
    std::string check;
    std::string body;  // empty: the summary cut as the length says
    // Used only when the expected body is empty. It counts bytes, which equal characters here
    // because those summaries are plain ASCII.
    std::size_t summaryKept;
  };
  // The markers are never shortened in these cases; the summary gives way. The check takes 28
  // characters, the outlet 20 and the source 35, so 4,000 - 83 = 3,917 of the summary's 5,000
  // remain, or 3,945 without the check.
  const std::vector<Case> cases = {
      {"short", "Short summary.", check, "Short summary." + check + outlet + source, 0},
      {"long", std::string(5'000, 's'), check, "", 4'000 - check.size() - outlet.size() - source.size()},
      {"long without check", std::string(5'000, 's'), "", "", 4'000 - outlet.size() - source.size()},
  };
  for (const Case& c : cases) {
    const std::string body = harvest::itemBody(c.summary, c.check, outlet, source);
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body) << c.name;
      continue;
    }
    EXPECT_EQ(body, c.summary.substr(0, c.summaryKept) + c.check + outlet + source) << c.name;
    EXPECT_EQ(text::characterCount(body), harvest::kBodyCharacters) << c.name;
  }

  // Characters, not bytes: an accented summary of 3,990 characters is 7,980 bytes and keeps
  // as many characters as fit.
  std::string accented;
  // Each round adds one character of two bytes. With the 55 characters of outlet and source the
  // body would have 4,045, so 45 characters must go; a limit counted in bytes would drop about
  // half the text.
  for (int i = 0; i < 3'990; ++i) accented += "\xc3\xa9";
  const std::string body = harvest::itemBody(accented, "", outlet, source);
  EXPECT_EQ(text::characterCount(body), harvest::kBodyCharacters);
  EXPECT_TRUE(body.ends_with(outlet + source));

  // A check hint too long for the room left is cut itself; the outlet and source stay.
  const std::string hugeCheck = " How to check: " + std::string(5'000, 'c');
  // Outlet and source leave 3,945 characters. The check alone has 5,015, so it takes all of that
  // room and nothing of the summary is kept, which is why the body starts with the check.
  const std::string cutCheck = harvest::itemBody("summary", hugeCheck, outlet, source);
  EXPECT_EQ(text::characterCount(cutCheck), harvest::kBodyCharacters);
  EXPECT_TRUE(cutCheck.starts_with(" How to check: ccc"));
  EXPECT_TRUE(cutCheck.ends_with(outlet + source));
}

class HarvestIngest : public test::EngineFixture {
 protected:
  HarvestIngest() {
    // The engine takes the folder from its settings, so every test here reads the fixture's own
    // directory. The folder itself is only made by put or by the test.
    editSettings([this](EngineSettings& s) { s.harvestFolder = harvestDir().string(); });
    // What every start makes: the tag table.
    FindingTags::prepare(store());
  }
  fs::path harvestDir() const { return dir_.file("exchange/harvest"); }
  void put(const std::string& relative, const std::string& bytes) const {
    writeHarvestFile(harvestDir() / relative, bytes);
  }
  // A community signal fetched `daysAgo` days before the fixture's clock.
  void addCommunitySignal(const std::string& url, const std::string& body, double daysAgo) {
    // Written straight into the table, past the harvest reader, so that a test can choose the age
    // of the signal. The age matters for which claims become leads.
    store().db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) VALUES('community', 'Forum', ?, "
        "'Forum post', ?, ?)",
        {url, body, kNow - daysAgo * 86'400});
  }
  // Counts the rows themselves, whatever their status, so a duplicate can't hide behind a filter.
  std::int64_t leadRows() { return store().db().scalarInt("SELECT count(*) FROM lead"); }
};

TEST_F(HarvestIngest, APassStoresTagsMoodsAndLeadsAndASecondPassNothing) {
  // Each finding is there for a different result: the idea becomes a lead and carries a tag word,
  // the community item becomes a lead through its word "Unverified", and the note only earns a
  // tag.
  put("energy/run.json", R"({"items":[
      {"title":"Pipeline idea","summary":"Persecution of engineers.","kind":"idea","check":"Ask the operator",
       "url":"https://wire.example/p"},
      {"title":"Refinery rumour","summary":"Unverified: a refinery was hit.","source_type":"community"}],
    "mood":[{"question":3,"lean":-0.4,"summary":"Leaning no"}]})");
  put("notes.md", "Deserter numbers\nMany deserters this week.");

  EXPECT_EQ(ingestHarvest(engine()), 3);
  const std::vector<std::string> log = logLines();
  // The log is searched for whole lines, so their order and any other lines don't matter.
  EXPECT_NE(std::find(log.begin(), log.end(), "Harvest folder: 3 new findings"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "Leads to check: 2 new"), log.end());

  // Joined back to the signal's URL, because the tag row holds only the signal's id. The sort
  // makes the two rows come in a fixed order.
  const Rows tags = store().db().query(
      "SELECT s.url, t.tag FROM signal_tag t JOIN signal s ON s.id = t.signal_id ORDER BY s.url, t.tag");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].text("url"), "harvest://energy/run.json#0");
  EXPECT_EQ(tags[0].text("tag"), "persecution");
  EXPECT_EQ(tags[1].text("url"), "harvest://notes.md");
  EXPECT_EQ(tags[1].text("tag"), "refusal");

  const std::map<std::int64_t, XMood> moods = xMoods(engine().store());
  ASSERT_EQ(moods.count(3), 1u);
  // "lean" is stored as given, while "yes_share" in the reader test is converted.
  EXPECT_EQ(moods.at(3).lean, -0.4);
  EXPECT_EQ(moods.at(3).sphere, "energy");

  const std::vector<Lead> found = leads(engine().store(), allLeadStatuses(), std::nullopt, 10);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].origin, Lead::Origin::idea);
  EXPECT_EQ(found[0].check, "Ask the operator");
  // A lead from an idea points to the item's web address and not to its harvest URL.
  EXPECT_EQ(found[0].url, "https://wire.example/p");
  EXPECT_EQ(found[0].sphere, "energy");
  EXPECT_EQ(found[1].origin, Lead::Origin::claim);
  EXPECT_EQ(found[1].title, "Refinery rumour");
  EXPECT_EQ(found[1].sphere, "energy");

  // Cleared so that the check below sees only what the second pass writes.
  log_.clear();
  // The files haven't changed, so all three URLs are already stored. The reader still reports the
  // idea and the mood, and the lead count below shows that this adds no second row.
  EXPECT_EQ(ingestHarvest(engine()), 0);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(leadRows(), 2);
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM signal_tag"), 2);
}

TEST_F(HarvestIngest, AMissingFolderRefreshesNoClaimsAnEmptyOneDoes) {
  // The two bodies differ only in the case of one word, and the older signal has the lower-case
  // form. If just one becomes a lead, age must be the reason: one day is recent enough, fifteen
  // days are not.
  addCommunitySignal("https://forum.example/1", "It is Allegedly true.", 1);
  addCommunitySignal("https://forum.example/2", "It is allegedly true.", 15);
  // Both calls return 0, since neither finds a harvest file. Only the lead count tells a missing
  // folder from an empty one.
  EXPECT_EQ(ingestHarvest(engine()), 0);
  EXPECT_EQ(leadRows(), 0);
  fs::create_directories(harvestDir());
  EXPECT_EQ(ingestHarvest(engine()), 0);
  EXPECT_EQ(leadRows(), 1);
  const std::vector<std::string> log = logLines();
  // The log isn't cleared between the passes, so a count of one also shows that the pass without a
  // folder announced no leads.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Leads to check: 1 new"), 1);
}

TEST_F(HarvestIngest, TheNewestHarvestOfEachSphere) {
  const auto add = [&](const std::string& kind, const std::string& name, const std::string& url, double at) {
    store().db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) VALUES(?, ?, ?, 't', '', ?)",
        {kind, name, url, at});
  };
  // Two rows of one sphere, the newer with 300, which must win. Every row after them is newer
  // still but must not count: no sphere, a sphere title that doesn't exist, a community item, and
  // another kind of source. If one slipped through, its time would show in the map.
  add("harvest", "Sentrel: Money and currency", "harvest://a", 100);
  add("harvest", "Sentrel: Money and currency", "harvest://b", 300);
  add("harvest", "Sentrel", "harvest://c", 400);
  add("harvest", "Sentrel: Nowhere", "harvest://d", 500);
  add("community", "Sentrel: Energy and commodities (community)", "harvest://e", 600);
  add("rss", "Sentrel: Conflict", "https://f", 700);
  EXPECT_EQ(SignalStore(store().db(), systemClock()).lastHarvest(),
            (std::map<std::string, TimePoint>{{"monetary", 300}}));
}

}  // namespace
}  // namespace drovi

// Favourite sources: entries from typed addresses, the SOURCES.md and sources.json forms,
// the stored list with its fall-back to the file, saving into the exchange folder, and how
// often each favourite turns up in recent signals.
#include "drovi/findings/favourite_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/files.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Follows a list of favourite sources through its forms: typed address, markdown line, JSON
// document and stored setting. The pure tests convert entries and compare exact text, setting
// aside the ids, which are made afresh on each parse. The store tests use an engine with a
// database and a folder path, where saving stores the list first and then writes two files for
// other readers. Loading prefers the stored list and turns to the markdown file only when there is
// none that decodes. The last test counts recent signals that mention a host.
FavouriteSource favourite(std::string name, std::string url, std::vector<std::string> spheres, std::string note) {
  // The id is built from the name before the name is moved away; braces evaluate their items from
  // left to right, so this order is guaranteed. With parentheses it would not be.
  return FavouriteSource{"ID-" + name, std::move(name), std::move(url), std::move(spheres), std::move(note)};
}

// The parsed entries without their fresh ids.
std::vector<FavouriteSource> parsedWithoutIDs(std::string_view markdown) {
  std::vector<FavouriteSource> sources = FavouriteSources::parse(markdown);
  for (FavouriteSource& source : sources) {
    // 36 characters is the length of a UUID in text form. The id is checked here and then cleared,
    // because a fresh one could not be compared with an expected entry.
    EXPECT_EQ(source.id.size(), 36u);
    source.id.clear();
  }
  return sources;
}

TEST(FavouriteSourceEntries, FromATypedAddress) {
  struct Case {
    std::string address;
    std::optional<std::string> name;  // none: no entry
    std::string url;
  };
  const std::vector<Case> cases = {
      {"bbc.co.uk", "BBC", "https://bbc.co.uk"},
      {"  https://www.reuters.com/world \n", "Reuters", "https://www.reuters.com/world"},
      {"http://ft.com", "FT", "http://ft.com"},
      {"news.ycombinator.com", "News", "https://news.ycombinator.com"},
      {"www.abc.net.au", "ABC", "https://www.abc.net.au"},
      {"zerohedge.com/path?q=1", "Zerohedge", "https://zerohedge.com/path?q=1"},
      {"localhost", std::nullopt, ""},
      {"https://intranet/page", std::nullopt, ""},
      {"bbc .co.uk", std::nullopt, ""},
      {"   ", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"https://", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<FavouriteSource> source = FavouriteSource::from(c.address);
    ASSERT_EQ(source.has_value(), c.name.has_value());
    // For a rejected address the missing entry is the whole expected result.
    if (!source) continue;
    EXPECT_EQ(source->name, *c.name);
    EXPECT_EQ(source->url, c.url);
    EXPECT_TRUE(source->spheres.empty());
    EXPECT_TRUE(source->note.empty());
    EXPECT_EQ(source->id.size(), 36u);
  }
  // The id belongs to the entry, not to the address: adding the same address twice gives two
  // distinct entries.
  EXPECT_NE(FavouriteSource::from("bbc.co.uk")->id, FavouriteSource::from("bbc.co.uk")->id);
}

TEST(FavouriteSourceEntries, HostForDisplayAndCounting) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.Reuters.com/world", "reuters.com"},
      {"www.ft.com", "ft.com"},
      {"bbc.co.uk/news", "bbc.co.uk"},
      {"http://[::1]:8080/x", "::1"},
      {"not a url", "not a url"},
      {"WWW.SHOUTING.com", "www.shouting.com"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(favourite("n", url, {}, "").host(), host) << url;
}

TEST(FavouriteSourceFiles, MarkdownRoundTrip) {
  const std::vector<FavouriteSource> sources = {
      favourite("BBC", "bbc.co.uk", {}, ""),
      favourite("Reuters", "https://reuters.com", {"markets", "energy"}, "wire copy, fast"),
  };
  // An entry without spheres is written with the word "all" and has to read back with an empty
  // list. The comma inside the second note survives, because whatever follows the spheres is taken
  // as one note.
  const std::string text = FavouriteSources::markdown(sources);
  EXPECT_TRUE(text.starts_with("# Drovi favourite sources\n\nWritten by Drovi from the Favourite sources panel"));
  EXPECT_NE(text.find("label each item mainstream or alternative. Being on this list means \"check first\", not "
                      "\"trust\".\nOne line each: name, address, spheres (\"all\" for every sphere), a short note.\n\n"
                      "- BBC, bbc.co.uk, all\n- Reuters, https://reuters.com, markets, energy, wire copy, fast\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("fast\n"));
  // Ten lines of heading and two entries, each ended by a newline.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);

  std::vector<FavouriteSource> back = parsedWithoutIDs(text);
  ASSERT_EQ(back.size(), 2u);
  for (std::size_t i = 0; i < back.size(); ++i) {
    FavouriteSource expected = sources[i];
    // The markdown form carries no ids, so they cannot survive the round trip.
    expected.id.clear();
    EXPECT_EQ(back[i], expected);
  }
  // An empty list still gives the full heading, whose length is the position where the first entry
  // began.
  EXPECT_EQ(FavouriteSources::markdown({}).size(), text.find("- BBC"));
}

TEST(FavouriteSourceFiles, ParseCases) {
  struct Case {
    std::string line;
    std::vector<FavouriteSource> entries;  // ids left empty
  };
  const auto entry = [](std::string name, std::string url, std::vector<std::string> spheres, std::string note) {
    return FavouriteSource{"", std::move(name), std::move(url), std::move(spheres), std::move(note)};
  };
  // Fields are split at a comma followed by white space, so "site.com,markets" remains one
  // address. Fields after the address count as spheres, in any case, until one is not a known
  // sphere; from there on the rest is the note. "all" adds nothing to the list, and repeated
  // spheres are kept. A carriage return stays on the last field, so "all\r" no longer matches and
  // becomes the note. A line must begin with exactly "- " to be read as an entry.
  const std::vector<Case> cases = {
      {"- Site, site.com, all, markets, Energy, then some words",
       {entry("Site", "site.com", {"markets", "energy"}, "then some words")}},
      {"- Site, site.com, markets, markets are its beat",
       {entry("Site", "site.com", {"markets"}, "markets are its beat")}},
      {"- Site, site.com, markets, MARKETS, energy, desk",
       {entry("Site", "site.com", {"markets", "markets", "energy"}, "desk")}},
      {"- Site, site.com, conflict\r", {entry("Site", "site.com", {}, "conflict\r")}},
      {"- Site, site.com, all\r", {entry("Site", "site.com", {}, "all\r")}},
      {"-  Spaced , \tsite.com\t, note, with, commas", {entry("Spaced", "site.com", {}, "note, with, commas")}},
      {"- Site, site.com,markets", {entry("Site", "site.com,markets", {}, "")}},
      {"- Site, localhost, all", {}},
      {" - Indented, site.com", {}},
      {"-Site, site.com", {}},
      {"- Only a name", {}},
      {"* Star, site.com", {}},
      {"# - Heading, site.com", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsedWithoutIDs(c.line + "\n"), c.entries) << c.line;
}

TEST(FavouriteSourceFiles, JSONDocument) {
  const std::vector<FavouriteSource> sources = {
      favourite("BBC", "www.bbc.co.uk/news", {}, ""),
      favourite("Reuters", "https://reuters.com", {"markets"}, "wire"),
  };
  // The host is worked out for the reader while the address stays as typed. Empty spheres are
  // spelled out as "all", the id is left out, and the half second is dropped from the update time.
  EXPECT_EQ(FavouriteSources::json(sources, 1'700'000'000.5).text(),
            R"({"rule":"check these first for the listed spheres; the usual fact and claim rules still apply",)"
            R"("sources":[{"host":"bbc.co.uk","name":"BBC","note":"","spheres":["all"],"url":"www.bbc.co.uk/news"},)"
            R"({"host":"reuters.com","name":"Reuters","note":"wire","spheres":["markets"],)"
            R"("url":"https://reuters.com"}],"updated":"2023-11-14T22:13:20Z","written_by":"Drovi"})");
}

// Gives each test a folder path of its own for the exchanged files but does not create it, so a
// test can also start with the folder missing.
class FavouriteSourcesStore : public test::EngineFixture {
 protected:
  FavouriteSourcesStore() {
    root_ = dir_.file("exchange");
    // The setting names the harvest folder, but the shared files are expected one level up, in its
    // parent.
    editSettings([this](EngineSettings& s) { s.harvestFolder = (root_ / "harvest").string(); });
  }
  // Takes the fetch time as Unix seconds, so tests can place signals on either side of the
  // counting window.
  void addSignal(const std::string& url, const std::string& body, double fetched) {
    store().db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) VALUES('rss', 'x', ?, 't', ?, ?)",
        {url, body, fetched});
  }
  std::filesystem::path root_;
};

TEST_F(FavouriteSourcesStore, SavingWritesBothFilesAndTheStoredListWins) {
  std::filesystem::create_directories(root_);
  EXPECT_TRUE(favouriteSources(engine()).empty());
  // A hand-written file is read while nothing is stored.
  files::writeAtomically(root_ / "SOURCES.md", "- Hand, hand.org, belief, kept by hand\n");
  const std::vector<FavouriteSource> fromFile = favouriteSources(engine());
  ASSERT_EQ(fromFile.size(), 1u);
  EXPECT_EQ(fromFile[0].spheres, (std::vector<std::string>{"belief"}));

  const std::vector<FavouriteSource> sources = {favourite("BBC", "bbc.co.uk", {}, "")};
  // No value means that both the storing and the writing succeeded; a value would be a message for
  // the user.
  EXPECT_FALSE(saveFavouriteSources(engine(), sources));
  // Unlike the two shared files, the stored form keeps the id, and it leaves empty spheres as an
  // empty list rather than "all".
  EXPECT_EQ(SettingsStore(store().db()).get("sources.favourites"),
            R"([{"id":"ID-BBC","name":"BBC","note":"","spheres":[],"url":"bbc.co.uk"}])");
  EXPECT_EQ(files::readFile(root_ / "SOURCES.md"), FavouriteSources::markdown(sources));
  EXPECT_EQ(files::readFile(root_ / "sources.json"), FavouriteSources::json(sources, kNow).text(true));
  // The equality includes the id, which the markdown file does not carry, so this list can only
  // have come from the store.
  EXPECT_EQ(favouriteSources(engine()), sources);

  // An empty list, once stored, is the list: the file is no longer read.
  files::writeAtomically(root_ / "SOURCES.md", "- Hand, hand.org\n");
  EXPECT_FALSE(saveFavouriteSources(engine(), {}));
  // The save has just overwritten the file with a bare heading. The entry is put back so that an
  // empty result proves the file was ignored, not merely that it was empty.
  files::writeAtomically(root_ / "SOURCES.md", "- Hand, hand.org\n");
  EXPECT_TRUE(favouriteSources(engine()).empty());
  // A stored value that does not decode falls back to the file.
  SettingsStore(store().db()).set("sources.favourites", R"([{"id":"x","name":"n"}])");
  // The stored entry lacks its address, among other keys. One broken entry makes the whole value
  // unusable, and the single source found is the one in the file.
  EXPECT_EQ(favouriteSources(engine()).size(), 1u);
}

TEST_F(FavouriteSourcesStore, AMissingFolderOrAFailedWriteIsReportedAfterStoring) {
  const std::vector<FavouriteSource> sources = {favourite("FT", "ft.com", {"markets"}, "")};
  // The list is stored before the folder is looked at, so the message reports a problem with
  // sharing and not a lost edit. The next check confirms that the list can be loaded.
  EXPECT_EQ(saveFavouriteSources(engine(), sources),
            "Saved in Drovi, but the shared folder " + root_.string() +
                " is missing, so the bots cannot see it. Create it in Settings > Setup, or set the right folder in "
                "Settings > Sweep > Harvesting.");
  EXPECT_EQ(favouriteSources(engine()), sources);
  // Saving must not create the folder by itself; a wrong setting would otherwise go unnoticed.
  EXPECT_FALSE(std::filesystem::exists(root_));

  // SOURCES.md cannot be replaced (a folder holds its name): sources.json is not written.
  std::filesystem::create_directories(root_ / "SOURCES.md" / "inside");
  const std::optional<std::string> message = saveFavouriteSources(engine(), sources);
  ASSERT_TRUE(message);
  // Only the start is compared, since the rest describes the particular failure.
  EXPECT_TRUE(message->starts_with("Saved in Drovi, but the files for the bots could not be written: ")) << *message;
  // SOURCES.md is written first, and its failure ends the save before the second file is begun.
  EXPECT_FALSE(std::filesystem::exists(root_ / "sources.json"));
}

TEST_F(FavouriteSourcesStore, UseCountsRecentSignalsByAddressOrBody) {
  // Three signals mention Reuters: one by address an hour ago, one by body text in other capitals
  // six days ago, and one eight days ago, just outside a window of seven days.
  addSignal("https://www.reuters.com/a", "", kNow - 3600);
  addSignal("https://other.com/b", "via REUTERS.com today", kNow - 6 * 86'400);
  addSignal("https://reuters.com/old", "", kNow - 8 * 86'400);
  addSignal("https://ft.com/c", "", kNow - 60);
  const std::map<std::string, std::int64_t> uses =
      favouriteUse(engine().store(), engine().clock(), {"reuters.com", "", "ft.com", "reuters.com", "nowhere.org"}, 7);
  // The repeated host gives one entry with an undoubled count, the empty one is left out, and a
  // host without any signals is still listed with 0.
  EXPECT_EQ(uses, (std::map<std::string, std::int64_t>{{"reuters.com", 2}, {"ft.com", 1}, {"nowhere.org", 0}}));
  // Widening the window to ten days brings in the signal from eight days ago.
  EXPECT_EQ(favouriteUse(engine().store(), engine().clock(), {"reuters.com"}, 10).at("reuters.com"), 3);
}

}  // namespace
}  // namespace drovi

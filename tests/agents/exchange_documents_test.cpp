// The exchange folder's five documents (their fixed parts; the whole texts are the golden
// files the setup command's test compares) and the tree `bootstrap` makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/engine/exchange.h"
#include "drovi/engine/exchange_answer_formats.h"
#include "drovi/platform/files.h"
#include "drovi/platform/text.h"
#include "drovi/records/action.h"
#include "drovi/records/spheres.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

// Checks the texts that Exchange generates against the values they must agree with: the action
// kinds, the spheres and the two answer formats. The texts are cut into lines here, and the tests
// then pick out table rows or numbered lines by how they start. Several expectations span a blank
// line on purpose, because the joins between generated parts are checked too. The last test writes
// the documents to disk under a temporary home folder and runs bootstrap again to see what it
// leaves alone.
std::vector<std::string> documentLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    // Empty pieces are kept: "a\n\nb" gives "a", "" and "b". A text that ends with a line break
    // gives an empty last line.
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// substr stops at the end of the text, so one shorter than the prefix compares unequal and does
// not throw.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

TEST(ExchangeAnswerFormats, HaveTheirLengthsInCharacters) {
  // Counted in characters, not bytes. Any edit that changes the length of either text needs its
  // number here changed as well.
  EXPECT_EQ(text::characterCount(kForecastAnswerFormat), 741u);
  EXPECT_EQ(text::characterCount(kCheckSourcesAnswerFormat), 860u);
  EXPECT_TRUE(startsWith(kForecastAnswerFormat, "Write responses/<id>.json as one JSON object: {\"id\": \"<id>\""));
  EXPECT_TRUE(startsWith(kCheckSourcesAnswerFormat, "Read the principles in the items file. "));
}

TEST(ExchangeDocuments, FiveInOrderEachUnderItsHeadingAndTrueOfThisBuild) {
  // The order matters: the end of this test reads the README at index 0 and the setup guide at
  // index 4.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"README.md", "# Drovi exchange"},
      {"HARVEST-FORMAT.md", "# Harvest folder: findings for Drovi"},
      {"HARVEST-PACING.md", "# Harvest pacing"},
      {"WEBHOOK.md", "# Drovi's webhook protocol"},
      {"SENTREL-SETUP.md", "# Setting up a Sentrel fleet for Drovi"},
  };
  const auto documents = Exchange::documents();
  // Stops the test on a mismatch, since the loop below uses the same index in both lists.
  ASSERT_EQ(documents.size(), expected.size());
  for (size_t i = 0; i < documents.size(); ++i) {
    const auto& [name, text] = documents[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(name, expected[i].first);
    EXPECT_TRUE(startsWith(text, expected[i].second + "\n\n"));
    // The texts end without a line break, which the exact endings checked for the webhook document
    // also rely on.
    EXPECT_NE(text.back(), '\n');
    // Addresses and keys come from the environment or the secret store here.
    for (std::string_view untrue : {"macOS", "Settings > Webhook", "this Mac"}) {
      EXPECT_EQ(text.find(untrue), std::string::npos) << untrue;
    }
    // Prose is wrapped under 100 characters; table rows, sphere lines, the JSON example, the
    // list of sphere ids and the two answer texts are single lines.
    for (const std::string& line : documentLines(text)) {
      // Exempt lines are known by their start or by being one of the answer texts. A sphere line
      // needs a first digit from 1 to 9 and ". **" after it, so "12. **" counts too.
      if (startsWith(line, "|") || startsWith(line, "    ") || startsWith(line, "`sphere` is one of: ") ||
          line == kForecastAnswerFormat || line == kCheckSourcesAnswerFormat ||
          (!line.empty() && line[0] >= '1' && line[0] <= '9' && line.find(". **") != std::string::npos)) {
        continue;
      }
      EXPECT_LT(text::characterCount(line), 100u) << line;
    }
  }
  const std::string readme = documents[0].second;
  // The last two are searched with their quotes, so the bare words elsewhere in the prose would
  // not be enough.
  for (std::string_view named : {"DROVI_SENTREL_URL", "DROVI_SENTREL_KEY", "\"sentrel-url\"", "\"sentrel-key\""}) {
    EXPECT_NE(readme.find(named), std::string::npos) << named;
    EXPECT_NE(documents[4].second.find(named), std::string::npos) << named;
  }
}

TEST(ExchangeDocuments, WebhookRowsFollowTheActionKindsAndCarryTheAnswerTexts) {
  const std::string webhook = Exchange::webhook();
  std::vector<std::string> kinds;
  for (const std::string& line : documentLines(webhook)) {
    // The name begins after the three characters "| `" and runs to the next backtick. In "|
    // `harvest` |" that backtick is at 10, so 10 - 3 = 7 characters are taken. The header and the
    // dashed line lack the backtick and are passed over.
    if (startsWith(line, "| `")) kinds.push_back(line.substr(3, line.find('`', 3) - 3));
  }
  std::vector<std::string> expected;
  // A kind added to kAllActionKinds needs a row at the same place in the table, or this comparison
  // fails.
  for (ActionKind kind : kAllActionKinds) expected.emplace_back(toText(kind));
  EXPECT_EQ(kinds, expected);
  EXPECT_NE(webhook.find("\n| action | fields | answer |\n|---|---|---|\n| `harvest` |"), std::string::npos);
  EXPECT_NE(
      webhook.find("below) |\n\n## forecast\n\n" + std::string(kForecastAnswerFormat) + "\n\nDrovi sends at most"),
      std::string::npos);
  // One search covers the heading, the whole answer text and the start of the next section, so
  // nothing may slip in between them.
  EXPECT_NE(webhook.find("\n\n## check_sources\n\n" + std::string(kCheckSourcesAnswerFormat) +
                         "\n\n## Budget\n\nAim for no more than about 20 requests a day across all actions to begin "
                         "with."),
            std::string::npos);
  EXPECT_TRUE(webhook.ends_with("to begin with."));
}

TEST(ExchangeDocuments, PacingNumbersTheTwelveSpheresAndTheFormatNamesTheirIds) {
  std::vector<std::string> sphereLines;
  for (const std::string& line : documentLines(Exchange::pacing())) {
    // Looking for ". **" first also rules out empty lines before their first character is read.
    if (line.find(". **") != std::string::npos && line[0] >= '1' && line[0] <= '9') sphereLines.push_back(line);
  }
  const std::vector<Sphere>& spheres = Spheres::all();
  ASSERT_EQ(sphereLines.size(), 12u);
  for (size_t i = 0; i < spheres.size(); ++i) {
    // Numbers start at 1 while the list starts at 0. Title, folder and focus all come from the
    // sphere itself, so the document cannot drift from the list.
    EXPECT_EQ(sphereLines[i], std::to_string(i + 1) + ". **" + spheres[i].title + "** (`harvest/" + spheres[i].id +
                                  "/`): " + spheres[i].focus);
  }
  // The loop above compares with the same list the document describes; these written-out lines
  // also notice a change in the list. The fourth shows that the folder uses the id "monetary", not
  // the title.
  EXPECT_TRUE(startsWith(sphereLines[0], "1. **Geopolitics** (`harvest/geopolitics/`): "));
  EXPECT_TRUE(startsWith(sphereLines[3], "4. **Money and currency** (`harvest/monetary/`): "));
  EXPECT_TRUE(startsWith(sphereLines[11], "12. **Environment** (`harvest/environment/`): "));
  EXPECT_NE(Exchange::pacing().find("The spheres and what each looks for:\n\n1. **"), std::string::npos);
  // The twelfth line must be the end of the list, with a blank line before the prose goes on.
  EXPECT_NE(Exchange::pacing().find(sphereLines[11] + "\n\nHarvest requests"), std::string::npos);

  EXPECT_NE(Exchange::harvestFormat().find("\n`sphere` is one of: geopolitics, conflict, politics, monetary, markets, "
                                           "business, energy, technology, society, power, belief, environment.\n"),
            std::string::npos);
}

TEST(ExchangeBootstrap, AnotherNameForTheHarvestFolderPutsTheRestBesideIt) {
  test::TempDir dir;
  test::EnvGuard env;
  // "~" then expands into the temporary folder, so the real home is not touched.
  env.set("HOME", dir.path().string());
  // The last folder is "inbox" and not "harvest", so the root has to come from its parent, "work".
  const Exchange exchange("~/work/inbox");
  const std::vector<std::string> all = {"README.md", "HARVEST-FORMAT.md", "HARVEST-PACING.md", "WEBHOOK.md",
                                        "SENTREL-SETUP.md"};
  // bootstrap returns the names of the documents it wrote, in their fixed order.
  EXPECT_EQ(exchange.bootstrap(), all);
  for (const char* folder :
       {"work/responses", "work/requests", "work/messages", "work/inbox/geopolitics", "work/inbox/environment"}) {
    EXPECT_TRUE(fs::is_directory(dir.file(folder))) << folder;
  }
  // The shared folders belong beside the harvest folder; only the sphere folders go inside it.
  EXPECT_FALSE(fs::exists(dir.file("work/inbox/responses")));
  for (const std::string& name : all) EXPECT_TRUE(fs::is_regular_file(dir.file("work/" + name))) << name;
  // A second run finds every document in place and writes none.
  EXPECT_TRUE(exchange.bootstrap().empty());

  // A folder at a document's name is something there too.
  fs::remove(dir.file("work/README.md"));
  // The file had to be removed first, because a folder cannot be created where a regular file is.
  fs::create_directories(dir.file("work/README.md"));
  EXPECT_TRUE(exchange.bootstrap().empty());
}

}  // namespace
}  // namespace drovi

// Dealing seats to the members of a run and cutting each seat's slice of the dossier.

#include "drovi/estimation/seat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovi {
namespace {

using Seats = std::vector<Seat>;
constexpr Seat G = Seat::Generalist;
constexpr Seat H = Seat::Historian;
constexpr Seat A = Seat::Analyst;
constexpr Seat M = Seat::Markets;
constexpr Seat P = Seat::Psychologist;

TEST(SeatTest, TitlesAndStoredFormsRoundTrip) {
  const std::vector<std::string> titles = {"Generalist", "Historian", "Current-events analyst",
                                           "Markets and positioning", "Human factors"};
  const std::vector<std::string> stored = {"generalist", "historian", "analyst", "markets", "psychologist"};
  for (std::size_t i = 0; i < kAllSeats.size(); ++i) {
    EXPECT_EQ(title(kAllSeats[i]), titles[i]);
    EXPECT_EQ(toText(kAllSeats[i]), stored[i]);
    EXPECT_EQ(seatFromText(stored[i]), kAllSeats[i]);
  }
  // Only the exact stored form reads back: not the title, another case, padding or nothing.
  for (const char* other : {"Historian", "HISTORIAN", "analyst ", "Current-events analyst", "psych", ""}) {
    EXPECT_EQ(seatFromText(other), std::nullopt) << other;
  }
}

struct AssignCase {
  std::int64_t count;
  std::int64_t offset;
  bool enabled;
  Seats expected;
};

TEST(SeatTest, AssignDealsTheRotationFromTheOffset) {
  const std::vector<AssignCase> cases = {
      {0, 0, true, {}},
      {-3, 0, true, {}},
      {1, 0, true, {G}},
      {1, 4, true, {G}},
      {4, 3, false, {G, G, G, G}},
      {2, 0, true, {G, H}},
      {2, 1, true, {H, G}},
      {2, 4, true, {G, H}},
      {3, 0, true, {H, A, M}},
      {3, 2, true, {M, H, A}},
      {4, 2, true, {M, P, H, A}},
      {5, 0, true, {H, A, M, P, G}},
      {5, 3, true, {P, G, H, A, M}},
      {7, 0, true, {H, A, M, P, G, H, A}},
      // A negative offset counts back: -1 is the last entry of the rotation.
      {3, -1, true, {M, H, A}},
      {5, -6, true, {G, H, A, M, P}},
  };
  for (const AssignCase& c : cases) {
    EXPECT_EQ(assignSeats(c.count, c.offset, c.enabled), c.expected)
        << "count " << c.count << " offset " << c.offset << " enabled " << c.enabled;
  }
}

TEST(SeatTest, QuestionsWithTheSameRemainderGetTheSameSeats) {
  // The panel passes the question's id modulo 5: 12 and 17 sit alike, 13 is rotated by one.
  const Seats twelve = assignSeats(5, 12 % 5, true);
  EXPECT_EQ(assignSeats(5, 17 % 5, true), twelve);
  const Seats thirteen = assignSeats(5, 13 % 5, true);
  for (std::size_t i = 0; i + 1 < twelve.size(); ++i) EXPECT_EQ(thirteen[i], twelve[i + 1]);
}

TEST(SeatTest, HeadingLines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"MARKET TAPE (last close)", true},
      {"OUTLOOK (next week)", false},  // a head of 7 characters
      {"2026-2027 (range)", false},    // no letter in the head
      {"CPI 2026 (estimate)", true},
      {"Market tape (x)", false},  // not upper-case
      {"-MARKET TAPE", false},
      {" MARKET TAPE", false},
      {"KEY FACTS, CHECKED BY SEARCH", true},
      {"ÉVÉNEMENTS RÉCENTS", true},  // upper-case beyond ASCII
      {"TEMPO (spheres where events are arriving faster than their own recent rhythm, as salience per day)", true},
      {"TEMPO", true},
      {"TEMPO: 3 spheres", false},  // only the tempo block's own heading
      {"TEMPOS", false},
      {"", false},
  };
  for (const auto& [line, heading] : cases) EXPECT_EQ(isSectionHeading(line), heading) << line;
}

TEST(SeatTest, SectionsFollowTheDossier) {
  const std::string dossier =
      "preamble without a heading\n"
      "KEY FACTS, CHECKED BY SEARCH\n"
      "- fact one\n"
      "\n"
      "RECENT DEVELOPMENTS (newest first)\n"
      "- event\n";
  const std::vector<DossierSection> expected = {
      {"KEY FACTS, CHECKED BY SEARCH", "- fact one\n\n"},
      {"RECENT DEVELOPMENTS (newest first)", "- event\n\n"},  // the trailing line feed's empty line
  };
  EXPECT_EQ(dossierSections(dossier), expected);
  EXPECT_TRUE(dossierSections("no heading here\nat all\n").empty());
  EXPECT_TRUE(dossierSections("").empty());
}

// A dossier with one block of each kind the seats tell apart, in dossier order.
class SliceTest : public ::testing::Test {
 protected:
  static std::string block(const std::string& heading, const std::string& line) {
    return heading + "\n- " + line + " with enough words to pass the sixty character floor of a slice\n";
  }

  const std::string keyFacts = block("KEY FACTS, CHECKED BY SEARCH", "fact");
  const std::string recent = block("RECENT DEVELOPMENTS (newest first)", "development");
  const std::string historical = block("HISTORICAL ANALOGUES", "analogue");
  const std::string human = block("HUMAN FACTORS", "leader");
  const std::string tempo =
      "TEMPO (spheres where events are arriving faster than their own recent rhythm, as salience per day)\n"
      "- Energy: 2.0 in the last day against 1.0 a day over the week and 0.5 over the month\n";
  const std::string tape = block("MARKET TAPE (last close)", "oil");
  const std::string lens = block("AI DEVELOPMENTS LENS", "models");
  // The dossier joins its blocks with an empty line.
  const std::string dossier =
      keyFacts + "\n" + recent + "\n" + historical + "\n" + human + "\n" + tempo + "\n" + tape + "\n" + lens;
};

TEST_F(SliceTest, EachSeatSeesItsBlocksInDossierOrder) {
  // A kept section is rendered as its title, a line feed and its body (with the empty line
  // that ended it), the sections joined by one line feed.
  const auto kept = [](std::initializer_list<std::string> blocks) {
    std::string out;
    bool first = true;
    for (const std::string& b : blocks) {
      if (!first) out += "\n";
      first = false;
      out += b;
      out += "\n";
    }
    return out;
  };
  EXPECT_EQ(slice(Seat::Generalist, dossier), dossier);
  EXPECT_EQ(slice(Seat::Historian, dossier), kept({keyFacts, historical, tempo}));
  EXPECT_EQ(slice(Seat::Analyst, dossier), kept({keyFacts, recent, tempo}));
  // The last block ends the dossier without an empty line: its body keeps only the final
  // line feed's empty line.
  EXPECT_EQ(slice(Seat::Markets, dossier), kept({keyFacts, tape}));
  EXPECT_EQ(slice(Seat::Psychologist, dossier), kept({keyFacts, recent, human}));
}

TEST_F(SliceTest, TheTempoBlockNoLongerRidesWithThePreviousSection) {
  // Human factors precedes tempo: the psychologist does not get the tempo lines with it,
  // and the historian gets them although it is not shown human factors.
  EXPECT_EQ(slice(Seat::Psychologist, dossier).find("Energy:"), std::string::npos);
  EXPECT_NE(slice(Seat::Historian, dossier).find("Energy:"), std::string::npos);
  EXPECT_EQ(slice(Seat::Markets, dossier).find("Energy:"), std::string::npos);
}

TEST_F(SliceTest, AShoutedLineInsideABlockOpensASectionOfItsOwn) {
  const std::string shouted = block("HUMAN FACTORS", "leader") + "WE WILL NEVER SURRENDER\n- after the quote\n";
  const std::string cut = slice(Seat::Psychologist, keyFacts + shouted);
  EXPECT_NE(cut.find("- leader"), std::string::npos);
  EXPECT_EQ(cut.find("after the quote"), std::string::npos);
}

TEST_F(SliceTest, ThinOrMissingSlicesFallBackToTheWholeDossier) {
  EXPECT_EQ(slice(Seat::Historian, "no headings at all\njust lines\n"), "no headings at all\njust lines\n");
  // None of the markets blocks is present.
  const std::string noMarkets = recent + "\n" + historical;
  EXPECT_EQ(slice(Seat::Markets, noMarkets), noMarkets);
  // The kept block is under 60 characters once trimmed.
  const std::string thin = "MARKET TAPE\n- oil up\n\n" + recent;
  EXPECT_EQ(slice(Seat::Markets, thin), thin);
  // A section that matches two prefixes of a list is kept once (with the empty line that
  // the dossier's final line feed ends in).
  const std::string twice = block("EXPERT RULES AND EXPERT MODULE READINGS", "rule");
  EXPECT_EQ(slice(Seat::Markets, twice), twice + "\n");
}

}  // namespace
}  // namespace drovi

// The tempo block of the dossier.
#include "drovi/estimation/tempo.h"
#include "drovi/database/evidence_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace drovi {
namespace {

const std::string kHeading =
    "\nTEMPO (spheres where events are arriving faster than their own recent rhythm, as salience per day)\n";

TEST(TempoTest, ASphereQualifiesWhenItsLastDayOutrunsItsMonth) {
  struct Case {
    double day;
    double month;
    bool kept;
  };
  const Case cases[] = {
      {2.0, 1.0, true},      // 2.0 >= 1.5
      {2.0, 1.5, false},     // 2.0 < 2.25
      {0.08, 0.01, true},    // a quiet month is measured against 0.05
      {0.075, 0.01, false},  // 1.5 × 0.05 in double arithmetic is just above 0.075
      {0.0, 0.0, false},     // no day, whatever the month
      {0.0, -1.0, false},
  };
  for (const Case& c : cases) {
    const std::string block = tempoBlock({{"conflict", {c.day, 0.5, c.month}}});
    EXPECT_EQ(!block.empty(), c.kept) << c.day << " against " << c.month;
  }
}

TEST(TempoTest, TheBlockNamesAtMostFourSpheresFastestFirst) {
  // Ratios 9, 7, 5, 3, 2 and 1.6 of the day against max(month, 0.05).
  const std::map<std::string, EvidenceStore::Tempo> tempo = {
      {"energy", {0.35, 0.2, 0.05}},     // 7
      {"markets", {3.2, 1.0, 2.0}},      // 1.6
      {"", {0.45, 0.1, 0.01}},           // 9 (no sphere)
      {"my sphere", {0.25, 0.04, 0.0}},  // 5 (an id of no sphere)
      {"conflict", {6.0, 2.5, 2.0}},     // 3
      {"politics", {1.0, 0.7, 0.5}},     // 2
      {"belief", {0.04, 0.0, 0.0}},      // too little
  };
  EXPECT_EQ(tempoBlock(tempo),
            kHeading +
                "- Unfiled: 0.5 in the last day against 0.1 a day over the week and 0.0 over the month\n"
                "- Energy and commodities: 0.3 in the last day against 0.2 a day over the week and "
                "0.1 over the month\n"
                "- My Sphere: 0.2 in the last day against 0.0 a day over the week and 0.0 over the "
                "month\n"
                "- Conflict: 6.0 in the last day against 2.5 a day over the week and 2.0 over the "
                "month\n");
  EXPECT_EQ(tempoBlock({}), "");
}

}  // namespace
}  // namespace drovi

// A module reading's id, and its equality and hash over all four fields, with a tone of -0
// the same as one of 0.
#include "drovi/records/module_reading.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace drovi {
namespace {

TEST(ModuleReading, IsKnownByAllFourFieldsAndNamedByModuleAndSubject) {
  const ModuleReading reading{"smart-money", "Gold futures positioning", "Gold futures: ...", 0};
  EXPECT_EQ(reading.id(), "smart-money/Gold futures positioning");

  ModuleReading negativeZero = reading;
  negativeZero.tone = -0.0;
  EXPECT_EQ(negativeZero, reading);
  EXPECT_EQ(std::hash<ModuleReading>{}(negativeZero), std::hash<ModuleReading>{}(reading));

  std::unordered_set<ModuleReading> set = {reading, negativeZero};
  ModuleReading otherText = reading;
  otherText.text = "Gold futures: else";
  ModuleReading otherTone = reading;
  otherTone.tone = 0.5;
  set.insert(otherText);
  set.insert(otherTone);
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace drovi

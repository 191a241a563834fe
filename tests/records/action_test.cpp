/*
 * Checks that an action kind survives the trip through its stored text, and that its display label
 * is a separate wording.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "drovi/records/action.h"

namespace drovi {
namespace {

TEST(ActionKindText, StoredTextsReadBackExactlyAndNothingElseDoes) {
  for (ActionKind kind : kAllActionKinds) EXPECT_EQ(actionKindFromText(toText(kind)), kind) << toText(kind);
  EXPECT_EQ(actionKindFromText("deep_dive"), ActionKind::DeepDive);
  EXPECT_EQ(actionKindFromText("check_sources"), ActionKind::CheckSources);
  // Camel case, a capital, a label's wording and a leading blank all fail: reading neither trims
  // nor folds case.
  for (std::string_view other : {"deepDive", "Forecast", "harvest schedule", "", " note"}) {
    EXPECT_EQ(actionKindFromText(other), std::nullopt) << other;
  }
  EXPECT_EQ(label(ActionKind::DeepDive), "Deep dive");
  EXPECT_EQ(label(ActionKind::Schedule), "Harvest schedule");
  EXPECT_EQ(label(ActionKind::CheckSources), "Check sources");
}

}  // namespace
}  // namespace drovi

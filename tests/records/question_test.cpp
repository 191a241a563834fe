/*
 * Covers how a question finds its sphere from its category text, how statuses read back from
 * stored text, and how usage records form ids and totals.
 */
#include "drovi/records/question.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "drovi/records/spheres.h"
#include "drovi/records/usage.h"

namespace drovi {
namespace {

TEST(QuestionSphere, ReadsTheFirstPartOfTheCategory) {
  struct Case {
    const char* category;
    std::optional<std::string> sphere;
  };
  // The separator is a blank, a middle dot (UTF-8 bytes C2 B7) and a blank. The part before the
  // first one loses its outer spaces and tabs and must then equal a sphere id, so "  markets  ·
  // rates · us" gives markets, while "markets·rates" stays one unknown word.
  const Case cases[] = {
      {"markets \xC2\xB7 rates", "markets"},
      {"markets", "markets"},
      {" \tmarkets\t ", "markets"},
      {"  markets  \xC2\xB7 rates \xC2\xB7 us", "markets"},
      {"environment", "environment"},
      {"Markets", std::nullopt},               // case-sensitive
      {"markets\xC2\xB7rates", std::nullopt},  // no blanks around the dot
      {"markets\n", std::nullopt},             // line breaks are not trimmed
      {"", std::nullopt},
      {" \xC2\xB7 markets", std::nullopt},  // the first part is empty
      {"market", std::nullopt},
  };
  for (const Case& c : cases) {
    Question q;
    q.category = c.category;
    EXPECT_EQ(q.sphere(), c.sphere) << "category \"" << c.category << "\"";
  }
}

TEST(QuestionSphere, EverySphereIdIsASphere) {
  // Stops on a wrong count, since front and index 3 need a filled list.
  ASSERT_EQ(Spheres::all().size(), 12u);
  EXPECT_EQ(Spheres::all().front().id, "geopolitics");
  EXPECT_EQ(Spheres::all()[3].title, "Money and currency");
  for (const Sphere& s : Spheres::all()) {
    Question q;
    q.category = s.id + " \xC2\xB7 detail";
    EXPECT_EQ(q.sphere(), s.id);
  }
}

TEST(QuestionStatusText, RoundTripsOnlyExactRawValues) {
  for (QuestionStatus s : kAllQuestionStatuses) EXPECT_EQ(questionStatusFromText(toText(s)), s);
  EXPECT_EQ(label(QuestionStatus::Yes), "Resolved YES");
  EXPECT_EQ(label(QuestionStatus::Void), "Voided");
  for (const char* text : {"YES", "Open", " no", "", "resolved"}) {
    EXPECT_EQ(questionStatusFromText(text), std::nullopt) << text;
  }
}

TEST(UsageRecords, IdsAndTotals) {
  // The id joins provider and model with a slash and changes neither: an empty model leaves the
  // slash at the end, and blanks stay.
  EXPECT_EQ((UsageSummary{.provider = "xai", .model = ""}).id(), "xai/");
  EXPECT_EQ((UsageSummary{.provider = " a ", .model = "m/1"}).id(), " a /m/1");
  // Without counted kinds the sum is 0; with 3 events and 4 patterns it is 7.
  EXPECT_EQ(GraphStats{}.totalNodes(), 0);
  GraphStats stats;
  stats.nodesByKind[NodeKind::Event] = 3;
  stats.nodesByKind[NodeKind::Pattern] = 4;
  EXPECT_EQ(stats.totalNodes(), 7);
}

}  // namespace
}  // namespace drovi

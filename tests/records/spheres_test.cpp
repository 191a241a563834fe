// The twelve spheres and their display titles.
#include "drovi/records/spheres.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace drovi {
namespace {

TEST(Spheres, TwelveInOrderWithUniqueIds) {
  const std::vector<Sphere>& spheres = Spheres::all();
  ASSERT_EQ(spheres.size(), 12u);
  EXPECT_EQ(spheres.front().id, "geopolitics");
  EXPECT_EQ(spheres.back().id, "environment");
  std::set<std::string> ids;
  for (const Sphere& sphere : spheres) EXPECT_TRUE(ids.insert(sphere.id).second) << sphere.id;
}

TEST(Spheres, TitlesOfKnownAndUnknownIds) {
  const struct {
    const char* id;
    const char* title;
  } cases[] = {
      {"monetary", "Money and currency"},
      {"power", "Power structures"},
      {"environment", "Environment"},
      // Ids compare exactly; any other id is title-cased word by word.
      {"Monetary", "Monetary"},
      {"MONETARY", "Monetary"},
      {"EU", "Eu"},
      {"middle east", "Middle East"},
      {"the  arctic\tcircle", "The  Arctic\tCircle"},
      {"\xc3\xa9nergie verte", "\xc3\x89nergie Verte"},  // énergie verte -> Énergie Verte
      {"", "Unfiled"},
  };
  for (const auto& c : cases) EXPECT_EQ(Spheres::title(c.id), c.title) << c.id;
}

}  // namespace
}  // namespace drovi

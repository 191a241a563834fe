/*
 * Checks the dot product and the scaling to unit length on float vectors. Both are total:
 * mismatched lengths give a dot product of 0, and a vector without a usable length comes back as
 * it went in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "drovi/records/vector.h"

namespace drovi {
namespace {

TEST(VectorMathTest, DotIsZeroForEmptyOrMismatchedAndExactOverEveryTailLength) {
  EXPECT_EQ(Vector::dot(std::vector<float>{}, std::vector<float>{}), 0.0f);
  EXPECT_EQ(Vector::dot(std::vector<float>{}, std::vector<float>{1.0f}), 0.0f);
  EXPECT_EQ(Vector::dot(std::vector<float>{1.0f, 2.0f}, std::vector<float>{1.0f}), 0.0f);
  // Lengths around the kernel's lane count, with values whose products and sums are exact.
  for (size_t n : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 512u, 769u}) {
    // The products are multiples of 0.5 no larger than 3, so even 769 of them sum exactly in a
    // float, in whatever order the lanes are added. That is why the result can be compared without
    // a tolerance.
    std::vector<float> a(n), b(n);
    double expected = 0;
    for (size_t i = 0; i < n; ++i) {
      a[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
      b[i] = static_cast<float>(static_cast<int>(i % 5) - 2) * 0.5f;
      expected += static_cast<double>(a[i]) * b[i];
    }
    EXPECT_EQ(Vector::dot(a, b), static_cast<float>(expected)) << n;
  }
}

TEST(VectorMathTest, NormalizedGivesUnitLengthAndLeavesZeroAndEmptyAlone) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  // Two components of equal size each become the square root of one half.
  const float h = static_cast<float>(std::sqrt(0.5));
  const Case cases[] = {
      {{}, {}},
      {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
      {{3.0f, 4.0f}, {0.6f, 0.8f}},
      {{-2.0f}, {-1.0f}},
      // Squares that overflow or underflow single precision still give the direction.
      {{1e30f, -1e30f}, {h, -h}},
      {{1e-30f, 1e-30f}, {h, h}},
  };
  for (const Case& c : cases) {
    const std::vector<float> got = Vector::normalized(c.in);
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]) << c.in.size() << " " << i;
  }
}

TEST(VectorMathTest, NormalizedLeavesNonFiniteVectorsUnchanged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> got = Vector::normalized(std::vector<float>{nan, 1.0f});
  ASSERT_EQ(got.size(), 2u);
  // NaN never equals itself, so it needs isnan.
  EXPECT_TRUE(std::isnan(got[0]));
  EXPECT_EQ(got[1], 1.0f);
}

}  // namespace
}  // namespace drovi

/*
 * Checks how float vectors turn into stored bytes and back: four bytes a float, lowest byte first,
 * with nothing in front, so the length follows from the byte count alone.
 */
#include "drovi/records/vector.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace drovi {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(VectorTest, StoredFormIsLittleEndianFloatsWithoutHeader) {
  const std::vector<float> v = {1.0f, -2.5f};
  EXPECT_EQ(Vector::data(v), (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  EXPECT_EQ(Vector::data(std::vector<float>{}), Bytes{});
}

TEST(VectorTest, ReadingKeepsWholeFloatsAndIgnoresTrailingBytes) {
  struct Case {
    Bytes blob;
    std::vector<float> floats;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x00, 0x00, 0x80}, {}},  // shorter than one float
      {{0x00, 0x00, 0x80, 0x3F}, {1.0f}},
      {{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0, 0xFF, 0xFF}, {1.0f, -2.5f}},
  };
  for (const Case& c : cases) EXPECT_EQ(Vector::floats(c.blob), c.floats) << c.blob.size() << " bytes";
}

TEST(VectorTest, RoundTripKeepsEveryBit) {
  // A quiet NaN with payload bits of its own, to show that they survive the trip.
  const float nan = std::bit_cast<float>(std::uint32_t{0x7FC01234});
  const std::vector<float> v = {
      0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(), nan, 0.1f};
  const std::vector<float> back = Vector::floats(Vector::data(v));
  ASSERT_EQ(back.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Bits are compared because 0.0f equals -0.0f and NaN differs from itself, so comparing floats
    // would miss a lost sign and reject an intact NaN.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(v[i])) << i;
  }
}

}  // namespace
}  // namespace drovi

// Vectors: the stored blob form.
#include "drovi/graph/vector.h"

#include <bit>
#include <cstring>
#include <limits>

namespace drovi {

// Converts between floats and little-endian bytes, with a plain copy on little-endian machines and
// byte shifts elsewhere; both directions rely on the float layout asserted here.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "floats must be IEEE-754 single precision");

std::vector<std::uint8_t> Vector::data(std::span<const float> floats) {
  std::vector<std::uint8_t> blob(floats.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!floats.empty()) std::memcpy(blob.data(), floats.data(), blob.size());
  } else {
    for (std::size_t i = 0; i < floats.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(floats[i]);
      // Lowest byte first: 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
      for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
  return blob;
}

std::vector<float> Vector::floats(std::span<const std::uint8_t> blob) {
  std::vector<float> floats(blob.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    // Sized by the result, not the blob: 10 bytes give 2 floats and copy 8.
    if (!floats.empty()) std::memcpy(floats.data(), blob.data(), floats.size() * 4);
  } else {
    for (std::size_t i = 0; i < floats.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= std::uint32_t{blob[i * 4 + b]} << (8 * b);
      floats[i] = std::bit_cast<float>(bits);
    }
  }
  return floats;
}

}  // namespace drovi

// Vectors: the stored blob form.
#include "drovi/records/vector.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace drovi {

// Both directions treat a float as one 32-bit word, so a platform with another float format must
// fail to build rather than write blobs that other machines cannot read.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "floats must be IEEE-754 single precision");

std::vector<std::uint8_t> Vector::data(std::span<const float> floats) {
  std::vector<std::uint8_t> blob(floats.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span or vector may hold a null pointer, which memcpy must not be given even for a
    // length of zero.
    if (!floats.empty()) std::memcpy(blob.data(), floats.data(), blob.size());
  } else {
    for (std::size_t i = 0; i < floats.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(floats[i]);
      // Lowest byte first: 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F, the same
      // bytes the memcpy branch gives.
      for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
  return blob;
}

std::vector<float> Vector::floats(std::span<const std::uint8_t> blob) {
  std::vector<float> floats(blob.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    // The length comes from the whole floats, not from the blob: 10 bytes make 2 floats and copy 8
    // bytes, where copying all 10 would write past the end.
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

float Vector::dot(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  return dot(a.data(), b.data(), a.size());
}

float Vector::dot(const float* __restrict a, const float* __restrict b, std::size_t n) {
  // Sixteen independent partial sums: the compiler keeps them in vector registers, and the
  // additions of one lane never wait on another's.
  constexpr std::size_t kLanes = 16;
  float acc[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) acc[j] += a[i + j] * b[i + j];
  }
  // The remainder goes to the first lanes: with n = 20 one block covers 0 to 15, and components 16
  // to 19 are added to lanes 0 to 3.
  for (std::size_t j = 0; i < n; ++i, ++j) acc[j] += a[i] * b[i];
  // Folds the upper half onto the lower with w = 8, 4, 2 and 1, until lane 0 holds the total.
  for (std::size_t w = kLanes / 2; w > 0; w /= 2) {
    for (std::size_t j = 0; j < w; ++j) acc[j] += acc[j + w];
  }
  return acc[0];
}

void Vector::normalize(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
  const double length = std::sqrt(sum);
  // Written as a negation so that a NaN length also returns here, as a plain test for length <= 0
  // would let it through.
  if (!(length > 0) || !std::isfinite(length)) return;
  const double scale = 1.0 / length;
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) * scale);
}

std::vector<float> Vector::normalized(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.end());
  normalize(out);
  return out;
}

}  // namespace drovi

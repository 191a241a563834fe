#pragma once
// Vectors of 32-bit floats and their stored form.
//
// Every stored vector (the embedding columns of nodes, questions, rules and reference cases)
// is a blob of its components as IEEE-754 single-precision values, four bytes each,
// little-endian, one after another, with nothing before, between or after them. The empty
// vector is the empty blob; a NULL column means "no vector yet" and is the caller's business.
//
// Arithmetic: `dot` and `normalized` are plain loops written so that the compiler turns them
// into vector instructions; they are the kernels of every similarity in the system.
//
// Thread safety: pure functions without state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace drovi {

struct Vector {
  Vector() = delete;

  // The stored form of `floats`: 4 × size bytes (empty for the empty vector). Bits are kept
  // exactly, NaN payloads included.
  static std::vector<std::uint8_t> data(std::span<const float> floats);

  // The vector stored in `blob`: floor(size / 4) components; trailing bytes beyond a multiple
  // of four are ignored, so a blob shorter than four bytes gives the empty vector. Never fails.
  static std::vector<float> floats(std::span<const std::uint8_t> blob);

  // The single-precision sum of the products of the components of `a` and `b`; 0 when `a`
  // is empty or the two lengths differ. For unit vectors this is their cosine similarity.
  static float dot(std::span<const float> a, std::span<const float> b);

  // The same sum over `n` components of two arrays, without any length check.
  static float dot(const float* a, const float* b, std::size_t n);

  // `v` divided by its Euclidean length when that length is above 0 (and finite); otherwise
  // `v` unchanged, so the empty and the all-zero vector come back as they were. The length
  // is summed in double precision, so very large or very small components neither overflow
  // nor vanish.
  static std::vector<float> normalized(std::span<const float> v);
  static void normalize(std::vector<float>& v);
};

}  // namespace drovi

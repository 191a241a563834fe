#pragma once
// Vectors of 32-bit floats and their stored form.
//
// Every stored vector (the embedding columns of nodes, questions, rules and reference cases)
// is a blob of its components as IEEE-754 single-precision values, four bytes each,
// little-endian, one after another, with nothing before, between or after them. The empty
// vector is the empty blob; a NULL column means "no vector yet" and is the caller's business.
//
// Thread safety: pure functions without state.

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
};

}  // namespace drovi

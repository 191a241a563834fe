#pragma once
// Small non-cryptographic hashes: folding one hash value into another (for std::hash of a
// record of several fields) and 64-bit FNV-1a over bytes. SHA-256 is in sha256.h.
//
// Thread safety: pure functions, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drovi {

// Folds `value` into `seed` (the golden-ratio mix that Boost's hash_combine made common):
// seed ^= value + 0x9e3779b97f4a7c15 + (seed << 6) + (seed >> 2). The result depends on the
// order of the values folded in. For in-memory hashing only (std::hash specialisations):
// std::hash itself is not stable across builds, so nothing hashed this way is stored.
constexpr void hashCombine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (seed << 6) + (seed >> 2);
}

// The offset basis and prime of 64-bit FNV-1a.
inline constexpr std::uint64_t kFNV1aOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFNV1aPrime = 0x100000001b3ULL;

// 64-bit FNV-1a of `bytes`, continuing from `hash` (the offset basis for a fresh hash, or
// the result of an earlier call to hash the concatenation without building it). Stable: the
// embedder's feature-hashing vectors, which are stored, and the dashboard's entity tags are
// made from it.
constexpr std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = kFNV1aOffsetBasis) noexcept {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFNV1aPrime;
  }
  return hash;
}

}  // namespace drovi

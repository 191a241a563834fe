#pragma once
// SHA-256 digests, and the comparison of secrets in constant time, through libcrypto.
//
// libcrypto is loaded with dlopen at the first digest or comparison, not linked: most runs
// need neither, and loading it at every start cost a short command a noticeable part of its
// time. Its headers give the types only.
//
// Thread safety: may be called from any thread. Throws CryptoLibraryUnavailable when the
// library cannot be loaded (the next call tries again), and std::runtime_error when the
// crypto library itself fails.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace drovi {

// libcrypto could not be loaded. what(): "The crypto library libcrypto.so.3 cannot be loaded: "
// followed by the loader's reason.
class CryptoLibraryUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// Whether the `size` bytes at `a` and at `b` are the same, in a time that does not depend on
// where they differ (for secrets a caller offers).
bool sameBytesInConstantTime(const void* a, const void* b, std::size_t size);

namespace detail {
// Loads the library file `name` and resolves every function used; throws
// CryptoLibraryUnavailable. For the tests of the failure path.
void loadCryptoLibrary(const std::string& name);
}  // namespace detail

}  // namespace drovi

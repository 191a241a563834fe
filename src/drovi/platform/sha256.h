#pragma once
// SHA-256 digests.
//
// Thread safety: may be called from any thread. Throws std::runtime_error only when the
// crypto library itself fails.

#include <string>
#include <string_view>

namespace drovi {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace drovi

#include "drovi/platform/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "drovi/platform/loaded_library.h"

namespace drovi {

namespace {

// The library, by the name its package installs for programs that load it.
constexpr const char* kCryptoLibrary = "libcrypto.so.3";

// The functions used, looked up in the loaded library.
struct CryptoLibrary : LibraryFunctions {
  using LibraryFunctions::LibraryFunctions;
  decltype(&EVP_MD_CTX_new) contextNew = function("EVP_MD_CTX_new");
  decltype(&EVP_MD_CTX_free) contextFree = function("EVP_MD_CTX_free");
  decltype(&EVP_sha256) sha256 = function("EVP_sha256");
  decltype(&EVP_DigestInit_ex) digestInit = function("EVP_DigestInit_ex");
  decltype(&EVP_DigestUpdate) digestUpdate = function("EVP_DigestUpdate");
  decltype(&EVP_DigestFinal_ex) digestFinal = function("EVP_DigestFinal_ex");
  decltype(&CRYPTO_memcmp) memcmp = function("CRYPTO_memcmp");
};

CryptoLibrary loadCrypto(const std::string& name) {
  return loadLibrary<CryptoLibrary, CryptoLibraryUnavailable>("The crypto library", name);
}

// The library, loaded at the first call, once, and kept for the life of the process; a
// failure leaves nothing behind and the next call tries again.
const CryptoLibrary& crypto() {
  static LoadedOnce<CryptoLibrary> library;
  return library.get([] { return loadCrypto(kCryptoLibrary); });
}

}  // namespace

namespace detail {

void loadCryptoLibrary(const std::string& name) { loadCrypto(name); }

}  // namespace detail

std::string sha256Hex(std::string_view bytes) {
  const CryptoLibrary& api = crypto();
  std::unique_ptr<EVP_MD_CTX, decltype(api.contextFree)> context(api.contextNew(), api.contextFree);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context || api.digestInit(context.get(), api.sha256(), nullptr) != 1 ||
      api.digestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      api.digestFinal(context.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

bool sameBytesInConstantTime(const void* a, const void* b, std::size_t size) {
  return crypto().memcmp(a, b, size) == 0;
}

}  // namespace drovi

#include "drovi/net/curl_library.h"

#include "drovi/platform/loaded_library.h"

namespace drovi {

namespace {

// The library, by the name its package installs for programs that load it.
constexpr const char* kCurlLibrary = "libcurl.so.4";

}  // namespace

namespace detail {

CurlLibrary loadCurlLibrary(const std::string& name) {
  return loadLibrary<CurlLibrary, CurlUnavailable>("The HTTP library", name);
}

}  // namespace detail

const CurlLibrary& curl() {
  static LoadedOnce<CurlLibrary> library;
  return library.get([] {
    CurlLibrary api = detail::loadCurlLibrary(kCurlLibrary);
    // curl_global_init is not thread-safe: done once, here, under the loading lock, before
    // any other call can get the table.
    api.globalInit(CURL_GLOBAL_DEFAULT);
    return api;
  });
}

}  // namespace drovi

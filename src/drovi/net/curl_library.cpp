#include "drovi/net/curl_library.h"

#include "drovi/platform/loaded_library.h"

namespace drovi {

namespace {

// The library, by the name its package installs for programs that load it.
constexpr const char* kCurlLibrary = "libcurl.so.4";

}  // namespace

namespace detail {

CurlLibrary loadCurlLibrary(const std::string& name) {
  LibraryLoader<CurlUnavailable> library("The HTTP library", name);
  CurlLibrary api;
  library.resolve("curl_global_init", api.globalInit);
  library.resolve("curl_easy_init", api.easyInit);
  library.resolve("curl_easy_setopt", api.easySetopt);
  library.resolve("curl_easy_getinfo", api.easyGetinfo);
  library.resolve("curl_easy_perform", api.easyPerform);
  library.resolve("curl_easy_cleanup", api.easyCleanup);
  library.resolve("curl_easy_strerror", api.easyStrerror);
  library.resolve("curl_share_init", api.shareInit);
  library.resolve("curl_share_setopt", api.shareSetopt);
  library.resolve("curl_slist_append", api.slistAppend);
  library.resolve("curl_slist_free_all", api.slistFreeAll);
  library.resolve("curl_url", api.url);
  library.resolve("curl_url_set", api.urlSet);
  library.resolve("curl_url_get", api.urlGet);
  library.resolve("curl_url_cleanup", api.urlCleanup);
  library.resolve("curl_free", api.free);
  library.keep();
  return api;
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

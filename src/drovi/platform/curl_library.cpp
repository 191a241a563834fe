#include "drovi/platform/curl_library.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace drovi {

namespace {

// The library, by the name its package installs for programs that load it.
constexpr const char* kCurlLibrary = "libcurl.so.4";

template <typename Fn>
void resolveCurl(void* library, const std::string& name, const char* symbol, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(library, symbol));
  if (out == nullptr) {
    throw CurlUnavailable("The HTTP library " + name + " cannot be loaded: it has no function " + symbol);
  }
}

}  // namespace

namespace detail {

CurlLibrary loadCurlLibrary(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    throw CurlUnavailable("The HTTP library " + name + " cannot be loaded: " + (reason ? reason : "unknown reason"));
  }
  CurlLibrary api;
  try {
    resolveCurl(handle, name, "curl_global_init", api.globalInit);
    resolveCurl(handle, name, "curl_easy_init", api.easyInit);
    resolveCurl(handle, name, "curl_easy_setopt", api.easySetopt);
    resolveCurl(handle, name, "curl_easy_getinfo", api.easyGetinfo);
    resolveCurl(handle, name, "curl_easy_perform", api.easyPerform);
    resolveCurl(handle, name, "curl_easy_cleanup", api.easyCleanup);
    resolveCurl(handle, name, "curl_easy_strerror", api.easyStrerror);
    resolveCurl(handle, name, "curl_share_init", api.shareInit);
    resolveCurl(handle, name, "curl_share_setopt", api.shareSetopt);
    resolveCurl(handle, name, "curl_slist_append", api.slistAppend);
    resolveCurl(handle, name, "curl_slist_free_all", api.slistFreeAll);
    resolveCurl(handle, name, "curl_url", api.url);
    resolveCurl(handle, name, "curl_url_set", api.urlSet);
    resolveCurl(handle, name, "curl_url_get", api.urlGet);
    resolveCurl(handle, name, "curl_url_cleanup", api.urlCleanup);
    resolveCurl(handle, name, "curl_free", api.free);
  } catch (...) {
    ::dlclose(handle);
    throw;
  }
  return api;
}

}  // namespace detail

const CurlLibrary& curl() {
  static std::atomic<const CurlLibrary*> ready{nullptr};
  if (const CurlLibrary* api = ready.load(std::memory_order_acquire)) return *api;
  // Loaded under the lock, so that concurrent first calls load it once; a failure leaves
  // nothing behind and the next call tries again.
  static std::mutex mutex;
  static CurlLibrary loaded;
  std::lock_guard lock(mutex);
  if (ready.load(std::memory_order_relaxed) == nullptr) {
    loaded = detail::loadCurlLibrary(kCurlLibrary);
    // curl_global_init is not thread-safe: done once, here, under the lock, before any
    // other call can get the table.
    loaded.globalInit(CURL_GLOBAL_DEFAULT);
    ready.store(&loaded, std::memory_order_release);
  }
  return loaded;
}

}  // namespace drovi

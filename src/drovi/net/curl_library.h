#pragma once
// libcurl, loaded with dlopen at its first use instead of linked. Loading it (and the TLS,
// Kerberos, LDAP, SSH and IDN libraries it pulls in) cost a short command most of its
// start-up time, and most commands never make a request nor parse an address. Its header
// gives the types and constants; every call goes through the table below.
//
// Failure: when the library cannot be loaded, or lacks one of the functions, curl() throws
// CurlUnavailable with the reason; the next call tries again.
//
// Thread safety: curl() may be called from any thread; the library is loaded once and stays
// loaded for the life of the process.

#include <curl/curl.h>

#include <stdexcept>
#include <string>

#include "drovi/platform/loaded_library.h"

namespace drovi {

// The library could not be loaded. what(): "The HTTP library libcurl.so.4 cannot be loaded: "
// followed by the loader's reason.
class CurlUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The functions this program uses, looked up in the loaded library.
struct CurlLibrary : LibraryFunctions {
  using LibraryFunctions::LibraryFunctions;
  decltype(&curl_global_init) globalInit = function("curl_global_init");
  decltype(&curl_easy_init) easyInit = function("curl_easy_init");
  decltype(&curl_easy_setopt) easySetopt = function("curl_easy_setopt");
  decltype(&curl_easy_getinfo) easyGetinfo = function("curl_easy_getinfo");
  decltype(&curl_easy_perform) easyPerform = function("curl_easy_perform");
  decltype(&curl_easy_cleanup) easyCleanup = function("curl_easy_cleanup");
  decltype(&curl_easy_strerror) easyStrerror = function("curl_easy_strerror");
  decltype(&curl_share_init) shareInit = function("curl_share_init");
  decltype(&curl_share_setopt) shareSetopt = function("curl_share_setopt");
  decltype(&curl_slist_append) slistAppend = function("curl_slist_append");
  decltype(&curl_slist_free_all) slistFreeAll = function("curl_slist_free_all");
  decltype(&curl_url) url = function("curl_url");
  decltype(&curl_url_set) urlSet = function("curl_url_set");
  decltype(&curl_url_get) urlGet = function("curl_url_get");
  decltype(&curl_url_cleanup) urlCleanup = function("curl_url_cleanup");
  decltype(&curl_free) free = function("curl_free");
};

// The library, loaded at the first call. Throws CurlUnavailable.
const CurlLibrary& curl();

namespace detail {
// Loads the library file `name` and resolves every function. Throws CurlUnavailable. For the
// tests of the failure path; the program uses curl().
CurlLibrary loadCurlLibrary(const std::string& name);
}  // namespace detail

}  // namespace drovi

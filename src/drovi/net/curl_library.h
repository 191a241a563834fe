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

namespace drovi {

// The library could not be loaded. what(): "The HTTP library libcurl.so.4 cannot be loaded: "
// followed by the loader's reason.
class CurlUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The functions this program uses, resolved from the loaded library.
struct CurlLibrary {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_share_init) shareInit = nullptr;
  decltype(&curl_share_setopt) shareSetopt = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_free) free = nullptr;
};

// The library, loaded at the first call. Throws CurlUnavailable.
const CurlLibrary& curl();

namespace detail {
// Loads the library file `name` and resolves every function. Throws CurlUnavailable. For the
// tests of the failure path; the program uses curl().
CurlLibrary loadCurlLibrary(const std::string& name);
}  // namespace detail

}  // namespace drovi

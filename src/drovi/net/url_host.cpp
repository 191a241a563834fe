/*
 * Turns an address into its parts by loading it into a libcurl URL handle and reading the pieces
 * back one by one. The host lookup runs the same split and keeps one field, so the two agree on
 * which texts are addresses.
 */
#include "drovi/net/url_host.h"

#include <memory>
#include <utility>

#include "drovi/net/curl_library.h"

namespace drovi {

std::optional<AddressParts> splitAddress(std::string_view url) {
  const CurlLibrary& api = curl();
  std::unique_ptr<CURLU, decltype(api.urlCleanup)> handle(api.url(), api.urlCleanup);
  // libcurl reads a C string: an address with a NUL byte in it is none.
  if (!handle || url.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(url);
  if (api.urlSet(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string result;
    if (api.urlGet(handle.get(), which, &value, flags) == CURLUE_OK && value != nullptr) result = value;
    // The text was copied into result above, so libcurl's buffer can go. A part that cannot be
    // read comes back empty and does not fail the split.
    api.free(value);
    return result;
  };
  AddressParts parts;
  parts.scheme = part(CURLUPART_SCHEME, 0);
  parts.host = part(CURLUPART_HOST, 0);
  // "[::1]" becomes "::1". The size test keeps front() and back() off an empty host.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  parts.path = part(CURLUPART_PATH, CURLU_URLDECODE);
  return parts;
}

std::optional<std::string> addressHost(std::string_view url) {
  std::optional<AddressParts> parts = splitAddress(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  return std::move(parts->host);
}

}  // namespace drovi

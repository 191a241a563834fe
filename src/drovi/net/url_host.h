#pragma once
// The one reader of an address's parts (scheme, host, port, path), by libcurl's URL parser
// (net/curl_library.h, loaded at the first address read). Any scheme is accepted, one libcurl
// does not know included ("ftp", "x-app"), as long as the text is an absolute address.
//
// Thread safety: pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace drovi {

// The parts of an absolute address. The host is as written (libcurl keeps its case), with the
// brackets of an IPv6 address taken off; the port is the one written, else the scheme's
// usual one as libcurl knows it ("" for a scheme it does not know, "0" for "file"); the path is
// percent-decoded ("" when it cannot be).
struct AddressParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
};

// The parts of `url`; none when it is not an absolute address (a relative one, a bare word,
// a text with spaces or control characters). Throws CurlUnavailable when libcurl cannot be
// loaded.
std::optional<AddressParts> splitAddress(std::string_view url);

// The host of `url` as splitAddress gives it; none when the address does not parse or has no
// host ("file:///tmp/x"). Throws CurlUnavailable when libcurl cannot be loaded.
std::optional<std::string> addressHost(std::string_view url);

}  // namespace drovi

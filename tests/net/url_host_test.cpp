// The one reader of an address's parts: what is an absolute address, the host as written
// (IPv6 without brackets), the usual port of a scheme, the decoded path.
#include "drovi/net/url_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace drovi {
namespace {

struct AddressCase {
  std::string url;
  std::optional<std::string> scheme;  // none: not an absolute address
  std::string host;
  std::string port;
  std::string path;
};

TEST(URLHostTest, SplitsAnAbsoluteAddressIntoItsParts) {
  const std::vector<AddressCase> cases = {
      {"https://Example.COM/News/a", "https", "Example.COM", "443", "/News/a"},
      {"http://127.0.0.1:11434/v1", "http", "127.0.0.1", "11434", "/v1"},
      {"http://[::1]:8080/", "http", "::1", "8080", "/"},
      {"https://user:secret@host.example/x", "https", "host.example", "443", "/x"},
      {"https://example.org/caf%C3%A9%20au%20lait", "https", "example.org", "443", "/caf\u00e9 au lait"},
      {"https://example.org", "https", "example.org", "443", "/"},
      // A scheme libcurl does not know is still an address, without a usual port.
      {"x-app://thing.example/path", "x-app", "thing.example", "", "/path"},
      {"file:///tmp/feed.xml", "file", "", "0", "/tmp/feed.xml"},
      // No address: relative, a bare word, a path, spaces, a line break, a NUL byte.
      {"localhost:11434", std::nullopt, "", "", ""},
      {"example.com/news", std::nullopt, "", "", ""},
      {"~/.local/bin/claude", std::nullopt, "", "", ""},
      {"not an address", std::nullopt, "", "", ""},
      {"", std::nullopt, "", "", ""},
      {"http://exa mple.com/", std::nullopt, "", "", ""},
      {"http://example.com/\r\nX-Injected: 1", std::nullopt, "", "", ""},
      {std::string("http://example.com\0.evil.net/", 30), std::nullopt, "", "", ""},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<AddressParts> parts = splitAddress(c.url);
    ASSERT_EQ(parts.has_value(), c.scheme.has_value());
    if (!parts) {
      EXPECT_EQ(addressHost(c.url), std::nullopt);
      continue;
    }
    EXPECT_EQ(parts->scheme, *c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->path, c.path);
    // The host alone: none for an address without one.
    EXPECT_EQ(addressHost(c.url), c.host.empty() ? std::nullopt : std::optional<std::string>(c.host));
  }
}

}  // namespace
}  // namespace drovi

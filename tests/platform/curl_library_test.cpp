// libcurl loaded at run time: the table of functions, and the errors of a library that cannot
// be loaded or is not libcurl.

#include <gtest/gtest.h>

#include <string>

#include "drovi/platform/curl_library.h"

namespace drovi {
namespace {

TEST(CurlLibraryTest, TheInstalledLibraryLoadsOnceWithEveryFunction) {
  const CurlLibrary& api = curl();
  EXPECT_EQ(&api, &curl());
  EXPECT_STREQ(api.easyStrerror(CURLE_OK), "No error");
  // An address parsed through the loaded library.
  CURLU* url = api.url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(api.urlSet(url, CURLUPART_URL, "http://Example.COM:8080/a?b=c", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(api.urlGet(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "Example.COM");
  api.free(host);
  api.urlCleanup(url);
}

TEST(CurlLibraryTest, ALibraryThatCannotBeLoadedOrIsNotLibcurlFailsWithItsReason) {
  struct Case {
    const char* file;
    std::string messageStart;
    bool whole;  // the message is exactly messageStart, else the loader's reason follows it
  };
  const Case cases[] = {
      {"libdrovi-absent-library.so.4", "The HTTP library libdrovi-absent-library.so.4 cannot be loaded: ", false},
      // A library that loads but has none of libcurl's functions.
      {"libc.so.6", "The HTTP library libc.so.6 cannot be loaded: it has no function curl_global_init", true},
  };
  for (const Case& c : cases) {
    try {
      detail::loadCurlLibrary(c.file);
      ADD_FAILURE() << c.file << " loaded";
    } catch (const CurlUnavailable& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
      if (c.whole) {
        EXPECT_EQ(message, c.messageStart);
      } else {
        EXPECT_GT(message.size(), c.messageStart.size()) << message;
      }
    }
  }
}

}  // namespace
}  // namespace drovi

// libcurl loaded at run time: the table of functions, resolved from the installed library.

#include <gtest/gtest.h>

#include <string>

#include "drovi/net/curl_library.h"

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

}  // namespace
}  // namespace drovi

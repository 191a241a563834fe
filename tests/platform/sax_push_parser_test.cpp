// The SAX push parser on libxml2 loaded at run time: a document read through the callbacks,
// the parser's own names, and the errors of a library that cannot be loaded or is not libxml2.

#include "drovi/platform/sax_push_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovi {
namespace {

struct SaxTrail {
  SAXPushParser* parser = nullptr;
  std::vector<std::string> events;
  bool namesOwned = true;
};

SaxTrail& trailOf(void* user) { return *static_cast<SaxTrail*>(user); }

void onSaxStart(void* user, const xmlChar* name, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                const xmlChar**) {
  SaxTrail& trail = trailOf(user);
  trail.events.push_back(std::string("<") + reinterpret_cast<const char*>(name));
  trail.namesOwned = trail.namesOwned && trail.parser->ownsName(name);
}

void onSaxEnd(void* user, const xmlChar* name, const xmlChar*, const xmlChar*) {
  trailOf(user).events.push_back(std::string("/") + reinterpret_cast<const char*>(name));
}

void onSaxText(void* user, const xmlChar* data, int length) {
  trailOf(user).events.push_back(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
}

TEST(SaxPushParserTest, ADocumentFedInPiecesReachesTheCallbacksWithTheParsersOwnNames) {
  SaxTrail trail;
  SAXPushParser parser({&onSaxStart, &onSaxEnd, &onSaxText}, &trail);
  trail.parser = &parser;
  EXPECT_TRUE(parser.feed("<feed><title>Oil", false));
  EXPECT_TRUE(parser.feed(" up</title></feed>", true));
  std::string text;
  std::vector<std::string> tags;
  for (const std::string& event : trail.events) {
    if (event.starts_with("<") || event.starts_with("/")) {
      tags.push_back(event);
    } else {
      text += event;
    }
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"<feed", "<title", "/title", "/feed"}));
  EXPECT_EQ(text, "Oil up");
  EXPECT_TRUE(trail.namesOwned);
  EXPECT_FALSE(parser.ownsName(reinterpret_cast<const xmlChar*>("title")));
  // A broken document stops the reading.
  SaxTrail broken;
  SAXPushParser second({&onSaxStart, &onSaxEnd, &onSaxText}, &broken);
  broken.parser = &second;
  EXPECT_FALSE(second.feed("<a><b></a>", true));
}

TEST(SaxPushParserTest, ALibraryThatCannotBeLoadedOrIsNotLibxml2FailsWithItsReason) {
  struct Case {
    const char* file;
    std::string messageStart;
    bool whole;  // the message is exactly messageStart, else the loader's reason follows it
  };
  const Case cases[] = {
      {"libdrovi-absent-library.so.2", "The XML library libdrovi-absent-library.so.2 cannot be loaded: ", false},
      // A library that loads but has none of libxml2's functions.
      {"libc.so.6", "The XML library libc.so.6 cannot be loaded: it has no function xmlInitParser", true},
  };
  for (const Case& c : cases) {
    try {
      detail::loadXMLLibrary(c.file);
      ADD_FAILURE() << c.file << " loaded";
    } catch (const XMLLibraryUnavailable& error) {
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

// The SAX push parser on libxml2 loaded at run time: a document read through the callbacks,
// and the parser's own names.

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

}  // namespace
}  // namespace drovi
